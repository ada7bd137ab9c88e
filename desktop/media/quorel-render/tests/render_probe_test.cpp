// The developer tool `quorel-render-probe`, run as a process.

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "probe_support.hpp"

#include "quorel_json/read.hpp"
#include "quorel_json/value.hpp"

namespace {

using quorel_render::test::lines_of;

// The values of a `block ` answer, after checking its start and frame count.
std::vector<double> block_values(const std::string& line, std::int64_t start, std::uint64_t frames) {
    std::vector<double> values;
    // The expectation records a failure but lets the function go on, hence the early return after
    // it. An answer such as `error ...` then gives no values, and since all_near accepts an empty
    // list, the failure of the test comes from here.
    EXPECT_EQ(line.rfind("block ", 0), 0U) << line;
    if (line.rfind("block ", 0) != 0) {
        return values;
    }
    // Cuts off the six characters of "block "; what is left is one JSON object with `start`,
    // `frames` and `values`.
    const auto parsed = quorel_json::parse_text(std::string_view(line).substr(6));
    EXPECT_TRUE(parsed);
    const auto& block = *parsed->as_object();
    // The start is read as an unsigned number first and as a signed one when that gives nothing,
    // so a start below zero can be compared too.
    const auto* unsigned_start = block.find("start")->as_u64();
    EXPECT_EQ(unsigned_start ? static_cast<std::int64_t>(*unsigned_start) : *block.find("start")->as_i64(), start);
    EXPECT_EQ(*block.find("frames")->as_u64(), frames);
    for (const auto& value : *block.find("values")->as_array()) {
        // A sample written without a fraction, such as 0 or 1, may be held as an integer. When
        // as_f64 gives nothing, the sample is read as an unsigned number.
        values.push_back(value.as_f64() ? *value.as_f64() : static_cast<double>(*value.as_u64()));
    }
    // Blocks are mono, one value a frame: 1024 frames carry 1024 values.
    EXPECT_EQ(values.size(), frames);
    return values;
}

// Every value within 1e-6 of `expected`.
testing::AssertionResult all_near(const std::vector<double>& values, double expected) {
    // Stops at the first value that is off, so the failure names its index. The tolerance is
    // absolute, which suits the levels from 0 to 1.2 compared below.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::abs(values[i] - expected) > 1e-6) {
            return testing::AssertionFailure() << "value " << i << " is " << values[i] << ", not " << expected;
        }
    }
    return testing::AssertionSuccess();
}

using quorel_render::test::read_file;

// The tests hand run a script of one JSON request a line and compare the answers it returns. The
// files they make go into folder_, and errors_ is read after run for what the tool logged.
class RenderProbe : public quorel_render::test::ProbeRun {};

TEST_F(RenderProbe, PlacesLayoutsAndReportsTheirErrors) {
    // The second line is empty and gets no answer, so six requests give six answers. A request
    // that fails is answered with `error` and the next one is still read. The `Round` request
    // carries no sizes, so its answer also shows that the kind is looked at before them.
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
    // The corner box is 288 pixels wide with a margin of 38 at 1920 x 1080. Here 288 * 768 / 1080
    // = 204.8 is cut to 204 and the margin becomes 27, so x = 1366 - 27 - 204 = 1135 and y = 768 -
    // 27 - 204 = 537. The source is the middle square of 1280 x 720, starting at (1280 - 720) / 2
    // = 280.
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
    // The details after "Invalid request: " are left open, so the comparison covers just the
    // expected prefix, and the next check wants the last answer closed by a newline.
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    EXPECT_EQ(out.back(), '\n');
}

TEST_F(RenderProbe, AnswersTheTimelineLookups) {
    // The two video segments meet at 1.5 s and the layouts leave a gap from 1 s to 2 s; the
    // lookups below aim at these edges.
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
    // The first request sets the timeline that the lookups after it use. A segment holds its start
    // but not its end: 1.5 finds the image that starts there, and 3 finds nothing. The range from
    // 0.5 to 1.5 touches both audio segments, which gives [0,1].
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
    // `layout 1 0` gives the layout found and the one before it in the list, although a gap lies
    // between the two. Segment times are in ticks, 10000 a second, so 1.5 s reads 15000.
    EXPECT_EQ(run(script),
              "ok\n"
              "layout 1 0\n"
              "layout null null\n"
              "segment VideoSegment { kind: Image { path: None }, media_start_time: 0, segment_start_time: 15000, "
              "segment_end_time: 30000 }\n"
              "none\n"
              "segments [0,1]\n"
              "segments []\n"
              "error missing field `audio_layers`\n");
    // A layer the timeline does not have is no error in the answers, where it gives an empty list;
    // the warning shows up in errors_ instead.
    EXPECT_NE(errors_.find("Layer Camera:0 not found"), std::string::npos) << errors_;
    EXPECT_NE(errors_.find("WARN"), std::string::npos) << errors_;
}

// A timeline of audio layers, each a list of segments {path or null,
// segment start and end in seconds, volume, strength}, media from 0.
struct Clip {
    // The tests fill these fields by position, as in {six, 0.0, 3.0, -10.0}, so their order must
    // stay and a new field belongs at the end.
    std::string path;  // empty: none
    double start = 0.0;
    // The length of the WAV files the mix test makes.
    double end = 3.0;
    // 0 keeps the level; -10 is expected to multiply it by 0.1, as 10^(volume / 10) does.
    double volume = 0.0;
    // 0 leaves the samples as they are; 0.5 brings in the noise filter, which the mix test expects
    // to fail on its model file.
    double strength = 0.0;
};

// Layer i is named `Microphone:i`. Paths are written into the JSON unescaped, so they must hold no
// quote or backslash.
std::string audio_timeline(const std::vector<std::vector<Clip>>& layers) {
    std::string text = R"({"video_layers":[],"audio_layers":[)";
    for (std::size_t i = 0; i < layers.size(); ++i) {
        // One operand has to be a std::string, as + does not join two string literals.
        text += (i > 0 ? "," : "") + std::string(R"({"name":"Microphone:)") + std::to_string(i) + R"(","segments":[)";
        for (std::size_t j = 0; j < layers[i].size(); ++j) {
            const Clip& clip = layers[i][j];
            std::ostringstream segment;
            // Seventeen digits bring a double back exactly. With the default six, the start 500 /
            // 48000 would be written as 0.0104167, slightly past sample 500.
            segment.precision(17);
            // An empty path becomes a bare `null`, which plays as silence, and any other path a
            // quoted string.
            segment << (j > 0 ? "," : "") << R"({"path":)" << (clip.path.empty() ? "null" : '"' + clip.path + '"')
                    << R"(,"media_start_time":0,"segment_start_time":)" << clip.start << R"(,"segment_end_time":)"
                    << clip.end << R"(,"volume":)" << clip.volume << R"(,"noise_cancelling_strength":)"
                    << clip.strength << R"(,"noise_cancelling_mode":0})";
            text += segment.str();
        }
        text += "]}";
    }
    // The lists stay in the text even when empty: the lookup test shows that a timeline without
    // `audio_layers` is refused.
    return text + R"(],"layouts":[],"backgrounds":[]})";
}

std::string mix(const std::vector<std::vector<Clip>>& layers, std::int64_t start, std::int64_t end) {
    // Both bounds count samples and the end is left out, so 0 and 1024 ask for 1024 values. The
    // whole timeline travels with the request, which lets a script change a clip between two
    // blocks.
    return R"({"op":"mix","timeline":)" + audio_timeline(layers) + R"(,"start":)" + std::to_string(start) +
           R"(,"end":)" + std::to_string(end) + "}\n";
}

TEST_F(RenderProbe, MixesTheAudioLayersOfWavFiles) {
    // Three seconds of one value each, 48 kHz, 32-bit float.
    for (const auto& [name, level] : {std::pair{"six.wav", "0.6"}, std::pair{"one.wav", "1.0"}}) {
        // The path goes into a shell command without quotes, so it must be a single word.
        const std::string command = "ffmpeg -v error -y -f lavfi -i aevalsrc=" + std::string(level) +
                                    ":s=48000:d=3 -c:a pcm_f32le " + (folder_ / name).string();
        // The answers checked below depend on these files, so the test stops here when ffmpeg
        // cannot be run or fails.
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    const std::string six = (folder_ / "six.wav").string();
    const std::string one = (folder_ / "one.wav").string();
    const std::vector<std::vector<Clip>> two_sixes = {{{six}}, {{six}}};
    const std::string stats = R"({"op":"audio_stats"})"
                              "\n";
    // One process answers the whole script: the pipeline, its cached chunks and its list of seeks
    // carry over from one request to the next, so moving a line changes the later `stats` answers.
    // The first mix comes before any `pipeline` request on purpose, to get the error.
    const std::string script =
        mix(two_sixes, 0, 1024) + R"({"op":"pipeline","rate":48000,"auto_noise_cancelling_speed":true})"
                                  "\n" +
        mix(two_sixes, 0, 1024) + mix(two_sixes, 1024, 2048) + mix(two_sixes, 2048, 3072) + stats +
        // A volume change drops the cached chunks and repositions.
        mix({{{six, 0.0, 3.0, -10.0}}}, 3072, 4096) + stats +
        mix({{{one, 0.0, 3.0, -10.0}}}, 0, 1024) +
        mix({{{"", 0.0, 3.0}}, {{one, 500.0 / 48000.0, 3.0}}}, 0, 1024) + mix({{{one}}}, 96000, 97024) + stats +
        mix({{{one, 0.0, 3.0, 0.0, 0.5}}}, 4096, 5120) + mix({{{(folder_ / "none.wav").string()}}}, 0, 1024) +
        R"({"op":"pipeline","rate":44100,"auto_noise_cancelling_speed":false})"
        "\n" +
        mix({{{""}}}, 0, 4) + mix({{{one}}}, 0, 1024);
    const std::string out = run(script);
    const auto lines = lines_of(out);
    // The answers are picked by index below, so a wrong count has to end the test first.
    ASSERT_EQ(lines.size(), 17U) << out << errors_;
    EXPECT_EQ(lines[0], "error no audio pipeline: send `pipeline` first");
    EXPECT_EQ(lines[1], "ok");
    // Two layers at 0.6 add up to 1.2: the sum is not clipped at 1.0.
    EXPECT_TRUE(all_near(block_values(lines[2], 0, 1024), 1.2));
    EXPECT_TRUE(all_near(block_values(lines[3], 1024, 1024), 1.2));
    EXPECT_TRUE(all_near(block_values(lines[4], 2048, 1024), 1.2));
    // The list covers all seeks since the pipeline was made. A single one serves both layers,
    // which play the same file, and the three blocks that follow each other.
    EXPECT_EQ(lines[5], R"(stats {"seeks":[0]})");
    // 0.6 at volume -10 is 0.6 * 0.1 = 0.06.
    EXPECT_TRUE(all_near(block_values(lines[6], 3072, 1024), 0.06));
    // A seek lands 2000 samples ahead of the block it is for, but not below 0: 3072 - 2000 = 1072.
    EXPECT_EQ(lines[7], R"(stats {"seeks":[0,1072]})");
    EXPECT_TRUE(all_near(block_values(lines[8], 0, 1024), 0.1));
    // The second layer starts at 500 / 48000 s, which is sample 500. The 500 values before it come
    // from the silent layer alone and the other 524 have the full level.
    const auto from_500 = block_values(lines[9], 0, 1024);
    EXPECT_TRUE(all_near({from_500.begin(), from_500.begin() + 500}, 0.0));
    EXPECT_TRUE(all_near({from_500.begin() + 500, from_500.end()}, 1.0));
    EXPECT_TRUE(all_near(block_values(lines[10], 96000, 1024), 1.0));
    // Three more blocks, three more seeks: two for blocks at the start of the file, then 96000 -
    // 2000 = 94000.
    EXPECT_EQ(lines[11], R"(stats {"seeks":[0,1072,0,0,94000]})");
    // Strength 0.5 in Auto mode of a renderer whose default is the RNNoise
    // stage: it opens its model at the default path, which has no file here.
    EXPECT_EQ(lines[12],
              "error Failed to get audio frame in range: Failed to read frame when finding samples in range: "
              "\"desktop/media/quorel-audio-filter-noise-cancelling/models/nnnoiseless.rnn\": No such file or "
              "directory (os error 2)");
    EXPECT_EQ(lines[13], "error Input file does not exist");
    // A pipeline at 44100 is accepted when it is made; the rate is refused later, when a block has
    // to read a media file.
    EXPECT_EQ(lines[14], "ok");
    // Silence needs no graph; a media file needs 48 kHz.
    EXPECT_TRUE(all_near(block_values(lines[15], 0, 4), 0.0));
    EXPECT_EQ(lines[16],
              "error AudioGraph only supports 48kHz sample rate, because the noise removal filter currently only "
              "supports 48kHz");
}

}  // namespace

namespace {

// One `draw` line of the probe; `fields` go in after the sizes.
std::string draw_line(int width, int height, const std::string& fields) {
    // The base size equals the frame size, so layout boxes come out unscaled. `fields` must be
    // JSON members without a comma at either end.
    return R"({"op":"draw","width":)" + std::to_string(width) + R"(,"height":)" + std::to_string(height) +
           R"(,"base_width":)" + std::to_string(width) + R"(,"base_height":)" + std::to_string(height) + "," + fields +
           "}\n";
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(RenderProbe, DrawsTransitionsLayersAndBackgrounds) {
    // The fill follows the order of the frame's own format. The probed pixels come back as BGRA,
    // so this red reads [0,0,255,255].
    const std::string red_camera =
        R"({"name":"Camera:0","width":1920,"height":1080,"format":"RGBA","fill":[255,0,0,255]})";
    const std::string blue_screen =
        R"({"name":"Screen:0","width":1920,"height":1080,"format":"RGBA","fill":[0,0,255,255]})";
    // The text ends right after `"progress":` so that the script can append 0.25, 0 or 1 to the
    // same scene.
    const std::string to_corner =
        R"("background":null,"layout":{"kind":"CornerOverlay","main_layer":"Screen:0","overlay_layer":"Camera:0",)"
        R"("corner":"TopRight"},"previous":{"kind":"CameraFullscreen","layer":"Camera:0"},"frames":[)" +
        red_camera + "," + blue_screen + R"(],"pool":null,"ppm":null,"probe":[[960,540]],"progress":)";
    // The same source moves from x = 0 to x = 300 in boxes 100 wide, so the old and the new box do
    // not overlap.
    const std::string apart =
        R"("background":null,"previous":{"kind":"Custom","sources":[{"id":"a","x":0,"y":0,"width":100,"height":100,)"
        R"("border_radius":0}]},"layout":{"kind":"Custom","sources":[{"id":"a","x":300,"y":0,"width":100,"height":100,)"
        R"("border_radius":0}]},"progress":0.5,"frames":[{"name":"a","width":100,"height":100,"format":"BGRA",)"
        R"("fill":[0,0,255,255]}],"pool":null,"probe":[],"ppm":null)";
    // The box covers x 100 to 500 and y 100 to 400. The probes are its centre, a point cut off by
    // the rounded corner (55 pixels from the arc's centre at 140,140, with a radius of 40), a
    // point 10 pixels below the box, and one far away.
    const std::string layer =
        R"("background":{"kind":"Solid","color":[117,58,136]},"layout":{"kind":"Custom","sources":[{"id":"a","x":100,)"
        R"("y":100,"width":400,"height":300,"border_radius":40}]},"previous":null,"frames":[{"name":"a","width":640,)"
        R"("height":480,"format":"RGBA","fill":[255,0,0,255]}],"probe":[[300,250],[101,101],[300,410],[900,600]],)";
    // The process id keeps the pool names of test runs side by side apart.
    const std::string pool = "probepool" + std::to_string(getpid());
    const std::string ppm = (folder_ / "frame.ppm").string();
    const std::string script =
        draw_line(1920, 1080, to_corner + "0.25") + draw_line(1920, 1080, to_corner + "0") +
        draw_line(1920, 1080, to_corner + "1") + draw_line(640, 480, apart) +
        draw_line(1280, 720, layer + R"("pool":")" + pool + R"(","ppm":")" + ppm + "\"") +
        draw_line(64, 64,
                  R"("background":null,"layout":{"kind":"ScreenFullscreen","layer":"s"},"previous":null,"frames":[)"
                  R"({"name":"s","width":64,"height":64,"format":"NV12","fill":[16,128,128]}],"pool":null,"probe":[],)"
                  R"("ppm":null)");
    const std::string out = run(script);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = out.find('\n', start);
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 21U) << out;

    // p = 0.25: the camera on its way to the corner, blurred towards it; the
    // screen fading in; the reported placements the corner layout's.
    EXPECT_TRUE(has(lines[0], R"({"layer":"Screen:0","x":0,"y":0,"width":1920,"height":1080,)")) << lines[0];
    EXPECT_TRUE(has(lines[0], R"("opacity":0.25,"zoom":null})")) << lines[0];
    // The box has gone 0.0625 of the way at p = 0.25, while the opacity follows p itself: x = 1594
    // * 0.0625 = 99.6, cut to 99, and the width is 1920 - 1632 * 0.0625 = 1818.
    EXPECT_TRUE(has(lines[0], R"({"layer":"Camera:0","x":99,"y":2,"width":1818,"height":1030,)")) << lines[0];
    // The centre is the point with the same relative place in both boxes: x / 1920 = (x - 1594) /
    // 288 gives 1875.29, and y / 1080 = (y - 38) / 288 gives 51.81.
    EXPECT_TRUE(has(lines[0], R"("opacity":1,"zoom":{"center":[1875.29)")) << lines[0];
    EXPECT_TRUE(has(lines[0], R"(,51.81)")) << lines[0];
    EXPECT_TRUE(has(lines[0], R"("factor":0.0833)")) << lines[0];
    EXPECT_TRUE(has(lines[1], R"({"layer":"Camera:0","x":1594,"y":38,"width":288,"height":288,)")) << lines[1];
    // Rows are 1920 * 4 = 7680 bytes. Without a pool the frame owns its memory; the draw that
    // names one reports `Pooled`.
    EXPECT_EQ(lines[2], R"(frame {"width":1920,"height":1080,"bytes_per_row":7680,"format":"BGRA","storage":"Owned"})");
    // p = 0 and 1: the fades at their ends, no zoom.
    EXPECT_TRUE(has(lines[4], R"("opacity":0,"zoom":null},{"layer":"Camera:0","x":0,"y":0,"width":1920,)")) << lines[4];
    EXPECT_TRUE(has(lines[4], R"("factor":0})")) << lines[4];
    EXPECT_EQ(lines[7], "pixels [[0,0,255,255]]");  // red camera over the whole frame, read back as BGRA
    EXPECT_TRUE(has(lines[8], R"("opacity":1,"zoom":null},{"layer":"Camera:0","x":1594,"y":38,"width":288,)"))
        << lines[8];
    EXPECT_TRUE(has(lines[8], R"("factor":0})")) << lines[8];
    EXPECT_EQ(lines[11], "pixels [[255,0,0,255]]");  // the blue screen
    // Rectangles apart: the centre of the old one mirrored through the new.
    EXPECT_TRUE(has(lines[12], R"("zoom":{"center":[650,50],)")) << lines[12];

    // A layer on a solid background, read back into the pool.
    EXPECT_EQ(lines[18],
              R"(frame {"width":1280,"height":720,"bytes_per_row":5120,"format":"BGRA","storage":"Pooled"})");
    const std::string& pixels = lines[19];
    EXPECT_TRUE(pixels.starts_with("pixels [[0,0,255,255],[")) << pixels;  // red inside
    EXPECT_TRUE(has(pixels, "],[136,58,117,255]]")) << pixels;             // the background far away
    // The rounded corner shows the background (a little shaded); the band
    // below the layer is darker.
    std::array<int, 12> values{};
    // The `%*d` items skip the first pixel and are not counted, so 12 means that the other three
    // were read in full: values 0 to 3 are the corner, 4 to 7 the band below, 8 to 11 the
    // background, in BGRA order.
    ASSERT_EQ(std::sscanf(pixels.c_str(), "pixels [[%*d,%*d,%*d,%*d],[%d,%d,%d,%d],[%d,%d,%d,%d],[%d,%d,%d,%d]",
                          &values[0], &values[1], &values[2], &values[3], &values[4], &values[5], &values[6],
                          &values[7], &values[8], &values[9], &values[10], &values[11]),
              12)
        << pixels;
    // Red at the corner: the background has 117, whereas the layer itself would give 255.
    EXPECT_NEAR(values[2], 117, 12);
    EXPECT_LE(values[0], 136);
    EXPECT_EQ(values[3], 255);
    // The background's red is 117 and its blue 136; both must drop clearly in the shadow under the
    // layer.
    EXPECT_LT(values[6], 100);
    EXPECT_LT(values[4], 120);
    EXPECT_EQ(values[7], 255);
    const std::string image = read_file(ppm);
    EXPECT_TRUE(image.starts_with("P6\n1280 720\n255\n"));
    // Three bytes a pixel after the header: the file has neither alpha nor row padding.
    EXPECT_EQ(image.size(), std::string("P6\n1280 720\n255\n").size() + 1280 * 720 * 3);

    EXPECT_EQ(lines[20], "error NV12 format is not supported");
    // The frames above come from the CPU surface manager. The log has to show that the GPU one
    // could not be set up and that the tool fell back, so these checks need a machine without a
    // usable adapter.
    EXPECT_TRUE(has(errors_, "failed to initialize gpu surface manager: Failed to get hardware adapter and device"))
        << errors_;
    EXPECT_TRUE(has(errors_, "falling back to cpu surface manager, this will result in slow rendering")) << errors_;
}

}  // namespace
