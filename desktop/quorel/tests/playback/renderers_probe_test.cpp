#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe_support.hpp"

namespace {

using quorel_render::test::lines_of;

// One second of a screen layer without a file (blank frames) and silence.
constexpr const char* kOneSecond =
    R"({"video_layers":[{"name":"Screen:0","segments":[{"kind":"Video","path":null,"media_start_time":0,)"
    R"("segment_start_time":0,"segment_end_time":1}]}],"audio_layers":[{"name":"Microphone:0","segments":[{"path":)"
    R"(null,"media_start_time":0,"segment_start_time":0,"segment_end_time":1,"volume":0,)"
    R"("noise_cancelling_strength":0,"noise_cancelling_mode":0}]}],"layouts":[{"kind":{"kind":"ScreenFullscreen",)"
    R"("layer":"Screen:0"},"start":0,"end":1,"transition":true}],"backgrounds":[]})";

using RenderersProbe = quorel_render::test::ProbeRun;

TEST_F(RenderersProbe, ThreeThreadsAnswerSeeksAndRendersIntoTheLanes) {
    const std::string script =
        std::string(R"({"op":"renderers","resolution":[640,360],"quality":{"kind":"Fast"},"timeline":)") + kOneSecond +
        "}\n"
        R"({"op":"threads"})"
        "\n"
        // The last applied seek id starts at 0: this seek is dropped.
        R"({"op":"rseek","kind":"Video","time":0.5,"seek_id":0})"
        "\n"
        R"({"op":"rparam","key":"skip_transitions","value":"true"})"
        "\n"
        R"({"op":"rdrain"})"
        "\n"
        R"({"op":"rseek","kind":"Video","time":0,"seek_id":1})"
        "\n"
        R"({"op":"rseek","kind":"Audio","time":0,"seek_id":1})"
        "\n"
        R"({"op":"rrender","kind":"HdVideo","time":0.5})"
        "\n"
        R"({"op":"rdrain","min":{"video":1,"audio":1,"hd":1}})"
        "\n"
        // At the end: each render sends one end.
        R"({"op":"rseek","kind":"Video","time":1,"seek_id":2})"
        "\n"
        R"({"op":"rrender","kind":"Video","time":1})"
        "\n"
        R"({"op":"rdrain","ends":{"video":2}})"
        "\n";
    const auto lines = lines_of(run(script));
    ASSERT_GE(lines.size(), 9U) << errors_;
    EXPECT_EQ(lines[0], "ok");
    ASSERT_EQ(lines[1].rfind("threads ", 0), 0U);
    const std::string& threads = lines[1];
    const auto count = [&](const std::string& name) {
        std::size_t found = 0;
        for (auto at = threads.find(name); at != std::string::npos; at = threads.find(name, at + 1)) {
            ++found;
        }
        return found;
    };
    // Threads the renderers start take their names until they rename
    // themselves: at least these.
    EXPECT_GE(count("\"video_renderer\""), 2U) << threads;
    EXPECT_GE(count("\"audio_renderer\""), 1U) << threads;
    EXPECT_EQ(lines[2], "ok");
    EXPECT_EQ(lines[3], "ok");
    EXPECT_EQ(lines[4], "drained");

    std::vector<std::string> rest(lines.begin() + 5, lines.end());
    const auto find = [&](const std::string& line) { return std::find(rest.begin(), rest.end(), line) != rest.end(); };
    // The preview at half size from time 0, the HD frame at full size at
    // exactly the time asked.
    EXPECT_TRUE(find("item video 1 0 320x180")) << errors_;
    EXPECT_TRUE(find("item audio 1 0 1024"));
    EXPECT_TRUE(find("item hd 0.5 640x360"));
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "end video 2"), 2);
    std::size_t hd_frames = 0;
    for (const auto& line : rest) {
        hd_frames += line.rfind("item hd ", 0) == 0 ? 1 : 0;
        EXPECT_EQ(line.find("item video 0 "), std::string::npos) << line;
    }
    EXPECT_EQ(hd_frames, 1U);
}

}  // namespace
