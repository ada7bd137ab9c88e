#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "noisy_speech.hpp"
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

// A preview paused and sought twice over a take whose file is both the
// camera layer and its sound: the preview, its full-size frame and the
// sound share one opening of the file.
TEST_F(RenderersProbe, APausedAndSoughtPreviewOpensEachFileOnce) {
    const auto take = folder_ / "take.mp4";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x36:rate=30:duration=1 -f lavfi "
                           "-i sine=duration=1 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
                           take.string() + "'")
                              .c_str()),
              0);
    std::string script =
        R"({"op":"renderers","resolution":[64,36],"quality":{"kind":"Fast"},"timeline":)"
        R"({"video_layers":[{"name":"Camera:0","segments":[{"kind":"Video","path":")" +
        take.string() +
        R"(","media_start_time":0,"segment_start_time":0,"segment_end_time":1}]}],)"
        R"("audio_layers":[{"name":"Camera:0","segments":[{"path":")" +
        take.string() +
        R"(","media_start_time":0,"segment_start_time":0,"segment_end_time":1,"volume":0,)"
        R"("noise_cancelling_strength":0,"noise_cancelling_mode":0}]}],"layouts":[{"kind":{"kind":"CameraFullscreen",)"
        R"("layer":"Camera:0"},"start":0,"end":1,"transition":false}],"backgrounds":[]}})"
        "\n";
    for (const auto& [time, id] : {std::pair{"0.5", "1"}, std::pair{"0.2", "2"}}) {
        script += std::string(R"({"op":"rseek","kind":"Video","time":)") + time + R"(,"seek_id":)" + id + "}\n" +
                  R"({"op":"rseek","kind":"Audio","time":)" + time + R"(,"seek_id":)" + id + "}\n" +
                  R"({"op":"rrender","kind":"HdVideo","time":)" + time + "}\n" +
                  R"({"op":"rdrain","min":{"video":1,"audio":1,"hd":1}})" "\n";
    }
    const auto lines = lines_of(run(script));
    ASSERT_GE(lines.size(), 3U) << errors_;
    for (const auto& line : lines) {
        ASSERT_EQ(line.rfind("error", 0), std::string::npos) << line << errors_;
    }
    const auto opened = [&](const std::string& what) {
        const std::string part = "Decoding " + what + " of asset: " + take.string();
        std::size_t found = 0;
        for (auto at = errors_.find(part); at != std::string::npos; at = errors_.find(part, at + part.size())) {
            ++found;
        }
        return found;
    };
    EXPECT_EQ(opened("pictures"), 0U) << errors_;
    EXPECT_EQ(opened("sound"), 0U) << errors_;
    EXPECT_EQ(opened("pictures and sound"), 1U) << errors_;
}

// The preview's audio with noise cancelling as a fresh install has it (the
// RNNoise weights ship, no DeepFilterNet model does), each mode in renderer
// threads of its own within one process: `Speed` and `Auto` play the speech
// denoised; `Quality` plays it as it is, says so once, and the renderers go
// on; that `Auto` takes the RNNoise stage is said once.
TEST_F(RenderersProbe, NoiseCancellingPreviewsWithTheShippedModelAndQualityPlaysOn) {
    const auto fixture = quorel_nc_test::noisy_speech();
    ASSERT_FALSE(fixture.clean.empty()) << "espeak-ng or ffmpeg failed";
    const auto raw = folder_ / "noisy.f32";
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(fixture.noisy.data()),
               static_cast<std::streamsize>(fixture.noisy.size() * sizeof(float)));
    const auto wav = folder_ / "mic.wav";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f f32le -ar 48000 -ac 1 -i '" + raw.string() +
                           "' -c:a pcm_f32le '" + wav.string() + "'")
                              .c_str()),
              0);
    const std::string length = std::to_string(static_cast<double>(fixture.noisy.size()) / quorel_nc_test::kRate);
    std::string script;
    for (const auto& [mode, name] : {std::pair{1, "speed"}, {0, "auto"}, {2, "quality"}}) {
        script += R"({"op":"renderers","resolution":[64,36],"quality":{"kind":"Fastest"},"timeline":)"
                  R"({"video_layers":[],"audio_layers":[{"name":"Microphone:0","segments":[{"path":")" +
                  wav.string() + R"(","media_start_time":0,"segment_start_time":0,"segment_end_time":)" + length +
                  R"(,"volume":0,"noise_cancelling_strength":1,"noise_cancelling_mode":)" + std::to_string(mode) +
                  R"(}]}],"layouts":[],"backgrounds":[]}})" "\n"
                  R"({"op":"rseek","kind":"Audio","time":0,"seek_id":1})" "\n";
        // Rendered as the session asks for it, a lane's room at a time, to
        // the end and past it (each request then brings an `End`).
        for (int i = 0; i < 400; ++i) {
            script += R"({"op":"rdrain","min":{"audio":1},"audio_file":")" + (folder_ / name).string() +
                      R"("})" "\n"
                      R"({"op":"rrender","kind":"Audio","time":0})" "\n";
        }
    }
    const auto lines = lines_of(run(script));
    for (const auto& line : lines) {
        ASSERT_EQ(line.rfind("error", 0), std::string::npos) << line << errors_;
    }
    const auto played = [&](const char* name) {
        const std::string bytes = quorel_render::test::read_file(folder_ / name);
        std::vector<float> values(bytes.size() / sizeof(float));
        std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
        return values;
    };
    for (const char* name : {"speed", "auto"}) {
        SCOPED_TRACE(name);
        const auto values = played(name);
        ASSERT_GE(values.size(), fixture.noisy.size());
        // The RNNoise stage is one 480-sample frame late.
        const auto measures =
            quorel_nc_test::measure(fixture, std::span<const float>(values).subspan(480, fixture.noisy.size()));
        EXPECT_GE(measures.noise_drop_db, 10.0);
        EXPECT_LE(std::abs(measures.speech_change_db), 3.0);
    }
    const auto quality = played("quality");
    ASSERT_GE(quality.size(), fixture.noisy.size());
    EXPECT_TRUE(std::equal(fixture.noisy.begin(), fixture.noisy.end(), quality.begin()));
    const auto count_of = [&](const std::string& part) {
        std::size_t found = 0;
        for (auto at = errors_.find(part); at != std::string::npos; at = errors_.find(part, at + part.size())) {
            ++found;
        }
        return found;
    };
    const std::string resources = std::filesystem::canonical(QUOREL_BIN_DIR).string() + "/resources";
    EXPECT_EQ(count_of("Noise cancelling \"Quality\" needs the model deepfilternet.tar.gz in " + resources +
                       ", which is not installed; choose \"Speed\": playing without noise cancelling"),
              1U)
        << errors_;
    EXPECT_EQ(count_of("deepfilternet.tar.gz is not installed: noise cancelling"), 1U) << errors_;
}

}  // namespace
