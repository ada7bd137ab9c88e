// The renderer through `quorel-render-probe`: frames and audio blocks of
// timelines over media made by the ffmpeg command.

#include <sstream>
#include <string>
#include <vector>

#include "probe_support.hpp"

namespace {

// A count of zero or less gives an empty text.
std::string repeat(const std::string& line, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += line;
    }
    return text;
}

class RendererProbe : public quorel_render::test::ProbeRun {
protected:
    std::string make(const std::string& name, const std::string& arguments) {
        const std::string path = (folder_ / name).string();
        const std::string command = "ffmpeg -v error -y " + arguments + " " + path;
        // An ASSERT would not compile here, since it returns without a value. A failed command is
        // recorded and the path is returned all the same.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return path;
    }
    // The rate is fixed at 30, so a duration of 2 gives 60 frames. Both sides of `size` must be
    // even for yuv420p.
    std::string video(const std::string& name, const std::string& size, const std::string& duration) {
        return make(name, "-f lavfi -i testsrc2=size=" + size + ":rate=30:duration=" + duration +
                              " -c:v libx264 -pix_fmt yuv420p");
    }
    // The rate is set because ffmpeg's sine source defaults to 44100, while the audio graph takes
    // 48 kHz.
    std::string tone(const std::string& name, const std::string& duration) {
        return make(name, "-f lavfi -i sine=sample_rate=48000:duration=" + duration);
    }
};

std::string renderer_line(const std::string& options) { return R"({"op":"renderer","options":{)" + options + "}}\n"; }

// One video layer "Screen:0" of `path` over [0, end) and one audio layer
// "Microphone:0" of `audio` over [0, audio_end), shown fullscreen when
// `layout` is set.
std::string timeline_line(const std::string& path, const std::string& end, const std::string& audio,
                          const std::string& audio_end, bool layout = true) {
    // `end` and `audio_end` are pasted in as JSON numbers. An empty path leaves its layer out
    // altogether, and the end that belongs to it is then unused.
    std::string line = R"({"op":"set_timeline","timeline":{"video_layers":[)";
    if (!path.empty()) {
        line += R"({"name":"Screen:0","segments":[{"kind":"Video","path":")" + path +
                R"(","media_start_time":0,"segment_start_time":0,"segment_end_time":)" + end + "}]}";
    }
    line += R"(],"audio_layers":[)";
    if (!audio.empty()) {
        line += R"({"name":"Microphone:0","segments":[{"path":")" + audio +
                R"(","media_start_time":0,"segment_start_time":0,"segment_end_time":)" + audio_end +
                R"(,"volume":0,"noise_cancelling_strength":0,"noise_cancelling_mode":0}]})";
    }
    line += R"(],"layouts":[)";
    if (layout) {
        // The layout runs to 100 s, past any clip used here. That does not lengthen the timeline:
        // the duration answers follow the clips.
        line += R"({"kind":{"kind":"ScreenFullscreen","layer":"Screen:0"},"start":0,"end":100,"transition":false})";
    }
    return line + R"(],"backgrounds":[]}})" + "\n";
}

const std::string kVideo = "{\"op\":\"video\"}\n";
const std::string kAudio = "{\"op\":\"audio\"}\n";
// Asks for whichever comes next in time, a frame or an audio block, where the two requests above
// name the kind.
const std::string kNext = "{\"op\":\"next\"}\n";

// Takes the text between `"index":`, eight characters long, and the next comma: `video
// {"index":30,"framerate":...` gives 30. A line without an index comes back whole, so a failed
// comparison shows the `none` or the error.
std::string index_of(const std::string& line) {
    const auto start = line.find("\"index\":");
    return start == std::string::npos ? line : line.substr(start + 8, line.find(',', start) - start - 8);
}

TEST_F(RendererProbe, RendersEveryFrameOfTheTimelineAndSeeks) {
    const std::string take = video("take.mp4", "64x36", "2");
    // Two seconds at 30 fps hold 60 frames, so the last two of the 62 requests ask beyond the end.
    // The seek comes after them to show that reaching the end is not final.
    const std::string script = renderer_line(R"("framerate":30,"width":320,"height":180,"mode":"Video")") +
                               timeline_line(take, "2", "", "") + repeat(kVideo, 61) + kVideo +
                               R"({"op":"seek","t":1.0})"
                               "\n" +
                               kVideo;
    const auto lines = quorel_render::test::lines_of(run(script));
    ASSERT_EQ(lines.size(), 66U) << errors_;
    EXPECT_EQ(lines[0], "ok");
    EXPECT_EQ(lines[1], "duration 2");
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(index_of(lines[2 + i]), std::to_string(i)) << lines[2 + i];
    }
    EXPECT_EQ(lines[2], R"(video {"index":0,"framerate":30,"width":320,"height":180,"metadata":{"layers":[)"
                        R"({"layer":"Screen:0","x":0,"y":0,"width":320,"height":180,"border_radius":0}]}})");
    EXPECT_EQ(lines[62], "none");
    EXPECT_EQ(lines[63], "none");
    EXPECT_EQ(lines[64], "ok");
    // 1.0 s * 30 fps is frame 30.
    EXPECT_EQ(index_of(lines[65]), "30");
}

TEST_F(RendererProbe, AudioComesInBlocksOf1024UpToTheRoundedEnd) {
    const std::string microphone = tone("tone.wav", "1");
    const std::string script = renderer_line(R"("sample_rate":48000,"mode":"Audio")") +
                               timeline_line("", "", microphone, "0.05") + repeat(kAudio, 5) + kVideo +
                               R"({"op":"seek","t":0.02})"
                               "\n" +
                               kAudio;
    const auto lines = quorel_render::test::lines_of(run(script));
    ASSERT_EQ(lines.size(), 10U) << errors_;
    EXPECT_EQ(lines[1], "duration 0.05");
    EXPECT_EQ(lines[2], R"(audio {"start":0,"frames":1024})");
    EXPECT_EQ(lines[3], R"(audio {"start":1024,"frames":1024})");
    // The clip has 0.05 * 48000 = 2400 samples; after two full blocks 2400 - 2048 = 352 are left.
    EXPECT_EQ(lines[4], R"(audio {"start":2048,"frames":352})");
    EXPECT_EQ(lines[5], "none");
    EXPECT_EQ(lines[6], "none");
    // In `Audio` mode a video request is an error and not `none`, which stands for the end of the
    // timeline.
    EXPECT_EQ(lines[7], "error Video renderer is not enabled");
    // A seek goes to the exact sample, 0.02 * 48000 = 960, and not to a multiple of 1024. A full
    // block still fits, as 960 + 1024 = 1984 lies below 2400.
    EXPECT_EQ(lines[9], R"(audio {"start":960,"frames":1024})");
}

TEST_F(RendererProbe, InterleavesVideoAndAudioInTimeOrder) {
    const std::string take = video("take.mp4", "64x36", "1");
    const std::string microphone = tone("tone.wav", "1");
    const std::string script = renderer_line(R"("framerate":30,"sample_rate":48000,"width":64,"height":36)") +
                               timeline_line(take, "0.1", microphone, "0.08") + repeat(kNext, 12);
    const auto lines = quorel_render::test::lines_of(run(script));
    ASSERT_EQ(lines.size(), 14U) << errors_;
    // The later of the two ends counts: the video's 0.1 s, not the audio's 0.08 s.
    EXPECT_EQ(lines[1], "duration 0.1");
    // At time 0 the frame goes before the block. Frame 1 falls on sample 1600, after the blocks
    // starting at 0 and 1024, and frame 2 on sample 3200, after the one at 3072. The blocks run to
    // the timeline's end at 0.1 * 48000 = 4800 samples, so the last has 4800 - 4096 = 704. Frames
    // asked for with `next` are answered without their layer boxes.
    const std::vector<std::string> expected = {
        R"(video {"index":0,"framerate":30,"width":64,"height":36})",
        R"(audio {"start":0,"frames":1024})",
        R"(audio {"start":1024,"frames":1024})",
        R"(video {"index":1,"framerate":30,"width":64,"height":36})",
        R"(audio {"start":2048,"frames":1024})",
        R"(audio {"start":3072,"frames":1024})",
        R"(video {"index":2,"framerate":30,"width":64,"height":36})",
        // The audio ends first (3840 samples); the video goes on alone.
        R"(audio {"start":4096,"frames":704})",
        R"(none)",
        R"(none)",
        R"(none)",
        R"(none)",
    };
    // Frame 2 is the last: 3 / 30 s reaches the end of 0.1 s.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[2 + i], expected[i]) << i;
    }
}

TEST_F(RendererProbe, NegativeSeeksEmptyTimelinesAndTheErrorsOfMissingParts) {
    // The order matters: the first two requests come before any timeline is set, which is an
    // error, while the same requests on an empty timeline give `none`. The later `renderer`
    // requests test an option that is refused and a mode without audio.
    const std::string script =
        renderer_line(R"("framerate":30,"sample_rate":48000,"width":64,"height":36)") + kVideo + kAudio +
        R"({"op":"seek","t":-1})"
        "\n" +
        timeline_line("", "", "", "") + kVideo + kAudio + kNext + renderer_line(R"("stereo":true)") +
        renderer_line(R"("mode":"Video","width":64,"height":36)") + kAudio +
        R"({"op":"skip_transitions","value":true})"
        "\n";
    const auto lines = quorel_render::test::lines_of(run(script));
    const std::vector<std::string> expected = {
        "ok",
        "error Unable to render video without a timeline",
        "error Unable to render audio without a timeline",
        "ok",
        "duration 0",
        "none",
        "none",
        "none",
        "error AudioRenderer only supports mono audio at the moment",
        "ok",
        "error Audio renderer is not enabled",
        "ok",
    };
    // Comparing the whole list checks the number and the order of the answers at once.
    EXPECT_EQ(lines, expected) << errors_;
    // A seek below zero is still answered with `ok`. The video part and the audio part each log a
    // warning of their own, so both texts are looked for.
    EXPECT_NE(errors_.find("Time must be >= 0 for rendering, but received -1\n"), std::string::npos) << errors_;
    EXPECT_NE(errors_.find("Time must be >= 0 for audio decoding, but received -1\n"), std::string::npos) << errors_;
}

TEST_F(RendererProbe, LayerBoxesAreInPixelsOfTheUnscaledFrame) {
    const std::string take = video("take.mp4", "64x36", "1");
    const std::string script =
        renderer_line(R"("framerate":30,"scale":2.0,"mode":"Video")") + timeline_line(take, "1", "", "") + kVideo;
    const auto lines = quorel_render::test::lines_of(run(script));
    ASSERT_EQ(lines.size(), 3U) << errors_;
    // The frame is 960 x 540 at a scale of 2, and the box is multiplied back: 960 * 2 = 1920 and
    // 540 * 2 = 1080.
    EXPECT_EQ(lines[2], R"(video {"index":0,"framerate":30,"width":960,"height":540,"metadata":{"layers":[)"
                        R"({"layer":"Screen:0","x":0,"y":0,"width":1920,"height":1080,"border_radius":0}]}})");
}

TEST_F(RendererProbe, FramesWithoutALayoutRenderAndAMissingMediaFailsTheFrame) {
    const std::string missing = (folder_ / "missing.mp4").string();
    // The position survives a new timeline: the first frame renders and moves on to index 1, so
    // the second request is for 1 / 10 = 0.1 s, the time named in the error.
    const std::string script = renderer_line(R"("framerate":10,"width":64,"height":36,"mode":"Video")") +
                               timeline_line(missing, "1", "", "", false) + kVideo +
                               timeline_line(missing, "1", "", "") + kVideo;
    const auto lines = quorel_render::test::lines_of(run(script));
    ASSERT_EQ(lines.size(), 5U) << errors_;
    // Without a layout no layer is asked for, so the missing file does no harm and the frame comes
    // out with no boxes.
    EXPECT_EQ(lines[2], R"(video {"index":0,"framerate":10,"width":64,"height":36,"metadata":{"layers":[]}})");
    EXPECT_NE(errors_.find("Unable to find layout at time 0\n"), std::string::npos) << errors_;
    // No picture stands in for the file that cannot be opened: the frame
    // fails, naming it and the part of the timeline it was to fill.
    EXPECT_TRUE(lines[4].starts_with("error Failed to render video frame: Failed to render layers at time 0.1: "
                                     "The media " + missing + " cannot be read from 0.1 s to 1 s of the timeline: "))
        << lines[4];
    // The innermost cause closes the message, after the frame, the time and the file have been
    // named.
    EXPECT_TRUE(lines[4].ends_with(": Input file does not exist")) << lines[4];
    EXPECT_NE(errors_.find("Failed to get frame at time 0.1 for clip VideoSegment"), std::string::npos) << errors_;
}

}  // namespace
