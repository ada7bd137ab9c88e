#include "quorel_store_core/scene_names.hpp"

#include <gtest/gtest.h>

namespace quorel_store_core {
namespace {

TEST(NextSceneName, Table) {
    struct Case {
        std::optional<std::string> base;
        std::vector<std::string> existing;
        std::string expected;
    };
    for (const Case& c : {
             Case{{}, {}, "Scene 2"},
             Case{{}, {"Scene 1", "Scene 4"}, "Scene 5"},
             Case{"Intro", {}, "Intro 2"},
             Case{"Intro 2", {"Intro 2", "Intro 5", "Outro 9"}, "Intro 6"},
             Case{"Take 2 final", {}, "Take 3"},
             Case{"Intro2", {}, "Intro3"},
             Case{"12", {"12", "Intro 5"}, "13"},
             Case{"Intro", {"Introduction 9"}, "Intro 10"},   // only the start and the last word count
             Case{"Intro", {"Intro", "Intro x"}, "Intro 2"},  // no number: does not count
             Case{"Intro", {"Intro +7", "Intro -3"}, "Intro 8"},
             Case{"  Intro 3  ", {}, "Intro 4"},
             Case{"", {"a 4", "b"}, " 5"},  // the stem of one space: every name counts
             Case{" \t", {}, " 2"},
             Case{"Caf\u00e92", {}, "Caf\u00e93"},
             Case{"Part \uff13", {"Part 4"}, "Part 5"},         // full-width digit: starts from 1, stem kept
             Case{"x\u00b2", {}, "x2"},                         // superscript two is numeric, not a number
             Case{"Scene 99999999999", {}, "Scene 2"},          // beyond 32 bits: starts from 1
             Case{"Scene 2147483647", {}, "Scene 2147483648"},  // written in full past the range
             Case{"Nr\u00a07", {"Nr\u00a09"}, "Nr\u00a010"},    // no-break space is white space
         }) {
        SCOPED_TRACE(c.base.value_or("<none>"));
        EXPECT_EQ(next_scene_name(c.base, c.existing), c.expected);
    }
}

TEST(AudioTrackLabel, KindAndIndex) {
    EXPECT_EQ(audio_track_label(quorel_store::AudioContentKind::Microphone, 0), "Microphone:0");
    EXPECT_EQ(audio_track_label(std::nullopt, 3), "Unknown:3");
    EXPECT_EQ(audio_track_label(std::nullopt, -1), "Unknown:-1");
}

}  // namespace
}  // namespace quorel_store_core
