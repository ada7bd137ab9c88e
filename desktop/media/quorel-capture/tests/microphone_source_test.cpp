// Microphones: the sources of a PulseAudio server of the test's own (a null
// sink, whose monitor is no microphone, and a sine source, which is one).

#include <gtest/gtest.h>

#include <cstdlib>

#include "quorel_capture/microphone_source.hpp"
#include "quorel_log_testing/capture.hpp"
#include "sound_server_test.hpp"

namespace {

namespace microphone = quorel_capture::linux::capture::microphone::source;
using microphone::NativeMicrophoneSource;
using microphone::PulseSourceInfo;
using microphone::SupportedConfig;
using quorel_capture::linux::ServerWatch;
using quorel_capture::linux::SourceKind;

// Pairs one channel count with each probe rate, in the order of kProbeRates. The tests compare
// whole vectors, so a missing, extra or reordered rate fails them.
std::vector<SupportedConfig> at_every_rate(std::uint16_t channels) {
    std::vector<SupportedConfig> configs;
    for (std::uint32_t rate : microphone::kProbeRates) {
        configs.push_back({channels, rate});
    }
    return configs;
}

TEST(MicrophoneRules, MonitorsAndUnpluggedSourcesAreNoMicrophones) {
    // Two of the four must drop out: the first has its first flag set, the last its second. The
    // two with both flags clear stay, in the order given here.
    const std::vector<PulseSourceInfo> sources = {
        {"speakers.monitor", "Monitor of Speakers", 2, true, false},
        {"headset", "Headset", 1, false, false},
        {"array", "Mic Array", 6, false, false},
        {"jack", "Line In", 2, false, true},
    };
    const auto microphones = microphone::microphones_from(sources);
    ASSERT_EQ(microphones.size(), 2u);
    EXPECT_EQ(microphones[0]->id(), "headset");
    EXPECT_EQ(microphones[1]->name(), "Mic Array");
    const auto& array = dynamic_cast<const NativeMicrophoneSource&>(*microphones[1]);
    // The array has six channels, yet its configurations are expected with two.
    EXPECT_EQ(array.supported_configs(), at_every_rate(2));
}

class SoundServer : public quorel_sound_test::SoundServerTest {
protected:
    // GoogleTest builds a new fixture for each test, so the watch starts with no memory of an
    // earlier outage. Within a test, successive enumerate calls share it, which is how a repeated
    // state can stay quiet.
    ServerWatch watch_{std::string(microphone::kTarget), "away", "back"};
};

TEST_F(SoundServer, TheSineSourceIsTheOneMicrophone) {
    auto microphones = microphone::enumerate(watch_);
    ASSERT_TRUE(microphones.has_value()) << microphones.error().message;
    ASSERT_EQ(microphones->size(), 1u);
    const auto& sine = dynamic_cast<const NativeMicrophoneSource&>(*microphones->front());
    EXPECT_EQ(sine.id(), "quorel_sine");
    EXPECT_EQ(sine.name(), "Sine source at 440 Hz");
    EXPECT_EQ(sine.kind(), SourceKind::microphone());
    // The two lists differ: this one is empty for a microphone, while supported_configs() holds
    // the sine source's single channel at each probe rate.
    EXPECT_TRUE(sine.supported_configurations().empty());
    EXPECT_EQ(sine.supported_configs(), at_every_rate(1));
}

TEST_F(SoundServer, NoReachableServerListsNothingAndWarnsOnChange) {
    auto& log = quorel_log::testing::captured_log();
    // Takes out what was logged earlier, so the comparison at the end sees this test's lines
    // alone.
    log.take();
    ::setenv("PULSE_SERVER", "unix:/nonexistent/quorel/native", 1);
    // Two passes while the server is away: each returns an empty list rather than an error, and
    // the second must not log again.
    for (int i = 0; i < 2; ++i) {
        auto microphones = microphone::enumerate(watch_);
        ASSERT_TRUE(microphones.has_value()) << microphones.error().message;
        EXPECT_TRUE(microphones->empty());
    }
    ::setenv("PULSE_SERVER", server_.address().c_str(), 1);
    // With the address of the fixture's server set again, the source returns through the same
    // watch. Four calls in all must leave two lines, one for each change.
    for (int i = 0; i < 2; ++i) {
        auto microphones = microphone::enumerate(watch_);
        ASSERT_TRUE(microphones.has_value()) << microphones.error().message;
        EXPECT_EQ(microphones->size(), 1u);
    }
    std::vector<std::string> lines;
    for (const auto& line : log.take()) {
        if (line.target == microphone::kTarget) {
            lines.push_back(std::string(quorel_log::level_name(line.level)) + " " + line.message);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"WARN away: Connection refused", "INFO back"}));
}

}  // namespace
