// The developer tool `quorel-render-probe`, run as a process.

#include <string>

#include "probe_support.hpp"

namespace {

class RenderProbe : public quorel_render::test::ProbeRun {};

TEST_F(RenderProbe, PlacesLayoutsAndReportsTheirErrors) {
    const std::string script =
        R"({"op":"layout","kind":{"kind":"CornerOverlay","main_layer":"Screen:0","overlay_layer":"Camera:0",)"
        R"("corner":"BottomRight"},"width":1366,"height":768,"base_width":1920,"base_height":1080,)"
        R"("layers":[{"name":"Camera:0","width":1280,"height":720}]})"
        "\n"
        "\n"
        R"({"op":"layout","kind":{"kind":"Custom","sources":[{"id":"x","x":0,"y":0,"width":1,"height":1,)"
        R"("border_radius":0}]},"width":10,"height":10,"base_width":10,"base_height":10,"layers":[]})"
        "\n"
        R"({"op":"layout","kind":{"kind":"ScreenFullscreen","layer":null},"width":10,"height":10,)"
        R"("base_width":10,"base_height":10,"layers":[]})"
        "\n"
        R"({"op":"layers","kind":{"kind":"Side","main_layer":"Screen:0","side_layer":null,"side_position":"After"}})"
        "\n"
        R"({"op":"layout","kind":{"kind":"Round"}})"
        "\n"
        "[1,\n";
    const std::string expected =
        R"(placements [{"layer":"Camera:0","x":1135,"y":537,"width":204,"height":204,"source_x":280,)"
        R"("source_y":0,"source_width":720,"source_height":720,"border_radius":13}])"
        "\n"
        "error Source 'x' not found\n"
        "error Invalid layout kind for screen fullscreen: ScreenFullscreen { layer: None }\n"
        "names [\"Screen:0\"]\n"
        "error unknown layout kind `Round`\n"
        "error Invalid request: ";
    const std::string out = run(script);
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    EXPECT_EQ(out.back(), '\n');
}

TEST_F(RenderProbe, AnswersTheTimelineLookups) {
    const std::string timeline =
        R"({"video_layers":[{"name":"Screen:0","segments":[)"
        R"({"kind":"Video","path":"a.mp4","media_start_time":2,"segment_start_time":0,"segment_end_time":1.5},)"
        R"({"kind":"Image","path":null,"media_start_time":0,"segment_start_time":1.5,"segment_end_time":3}]}],)"
        R"("audio_layers":[{"name":"Microphone:0","segments":[)"
        R"({"path":"a.wav","media_start_time":0,"segment_start_time":0,"segment_end_time":1,"volume":0,)"
        R"("noise_cancelling_strength":0,"noise_cancelling_mode":0},)"
        R"({"path":null,"media_start_time":0,"segment_start_time":1,"segment_end_time":2,"volume":-6,)"
        R"("noise_cancelling_strength":0.5,"noise_cancelling_mode":2}]}],)"
        R"("layouts":[{"kind":null,"start":0,"end":1,"transition":false},)"
        R"({"kind":{"kind":"CameraFullscreen","layer":"Camera:0"},"start":2,"end":3,"transition":true}],)"
        R"("backgrounds":[{"start":0,"end":3,"background":{"kind":"Gradient","from":[0,0,0],"to":[255,255,255]}}]})";
    const std::string script = R"({"op":"timeline","timeline":)" + timeline + "}\n" +
                               R"({"op":"layout_at","t":2.5})"
                               "\n"
                               R"({"op":"layout_at","t":1.5})"
                               "\n"
                               R"({"op":"video_segment_at","t":1.5,"layer":"Screen:0"})"
                               "\n"
                               R"({"op":"video_segment_at","t":3,"layer":"Screen:0"})"
                               "\n"
                               R"({"op":"audio_segments_in","start":0.5,"end":1.5,"layer":"Microphone:0"})"
                               "\n"
                               R"({"op":"audio_segments_in","start":0,"end":1,"layer":"Camera:0"})"
                               "\n"
                               R"({"op":"timeline","timeline":{"video_layers":[]}})"
                               "\n";
    EXPECT_EQ(run(script),
              "ok\n"
              "layout 1 0\n"
              "layout null null\n"
              "segment VideoSegment { kind: Image { path: None }, media_start_time: 0.0, segment_start_time: 1.5, "
              "segment_end_time: 3.0 }\n"
              "none\n"
              "segments [0,1]\n"
              "segments []\n"
              "error missing field `audio_layers`\n");
    EXPECT_NE(errors_.find("Layer Camera:0 not found"), std::string::npos) << errors_;
    EXPECT_NE(errors_.find("WARN"), std::string::npos) << errors_;
}

}  // namespace
