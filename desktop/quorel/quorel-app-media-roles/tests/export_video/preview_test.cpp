// The editor's preview (the playback service in its own process, through
// `quorel-ipc spawn`, on a PulseAudio server of the test's own) beside the
// export of the same project (`quorel-tasks`): the sound it plays into the
// null sink and where its layout puts the layers, against the exported
// frame's pixels. The medias' files reach the preview after its snapshot, as
// when a project opens and its medias are resolved.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "monitor_recorder.hpp"
#include "quorel_export_timeline_testing/project.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_patches.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_store/task_payloads.hpp"
#include "run_process.hpp"
#include "sound_server.hpp"

// Named: the export tests' unit has helpers of the same names.
namespace quorel_preview_test {
namespace {

namespace fs = std::filesystem;
namespace qs = quorel_store;
using namespace std::chrono_literals;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;
using quorel_export_timeline::testing::ClipSegment;

void ffmpeg(const std::string& args) {
    const std::string command = "ffmpeg -nostdin -loglevel error -y " + args;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

std::ostream& operator<<(std::ostream& out, const Box& box) {
    return out << box.width << "x" << box.height << " at (" << box.x << "," << box.y << ")";
}

// A screen ("screen.mp4", blue), a camera ("camera.mp4", red) and a
// microphone ("mic.wav") of one take, `length` seconds, in one layout.
qs::Project take_project(const fs::path& folder, double length, qs::LayoutKind layout, int width, int height) {
    quorel_export_timeline::testing::ProjectBuilder builder("Take");
    builder.scene("s1", "A")
        .source("src-screen", "Screen")
        .source("src-camera", "Camera")
        .source("src-mic", "Mic")
        .media("screen", (folder / "screen.mp4").string(), length, "src-screen")
        .media("camera", (folder / "camera.mp4").string(), length, "src-camera")
        .media("mic", (folder / "mic.wav").string(), length, "src-mic")
        .clip("s1", "c-screen", "screen")
        .clip("s1", "c-camera", "camera")
        .clip("s1", "c-mic", "mic")
        .video(ClipSegment{"v", 0, length, "s1", "t", "c-screen"}, qs::VideoContentKind::Screen)
        .video(ClipSegment{"c", 0, length, "s1", "t", "c-camera"}, qs::VideoContentKind::Camera)
        .audio(ClipSegment{"a", 0, length, "s1", "t", "c-mic"});
    qs::Project project = builder.project();
    project.render_target.width = width;
    project.render_target.height = height;
    qs::SceneTimelineSegment segment;
    segment.id = "l";
    segment.start = 0;
    segment.duration = length;
    segment.kind = qs::SceneTimelineSegmentKind{qs::SceneTimelineSegmentKind::Layout{std::move(layout)}};
    project.scenes.at("s1").timeline.segments.insert_or_assign("l", std::move(segment));
    return project;
}

class Preview : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sound_.error(), "");
        env_ = quorel::testing::test_env(home_.path());
        env_["PULSE_SERVER"] = sound_.address();
    }

    // The preview of `project` at its render target; with `files_later`,
    // its medias' files come in a patch after the snapshot. `first`: its
    // processes come before the machine's other work, where the test may, so
    // that a busy machine does not hold the preview's clock up (a held-up
    // clock stops and moves the sound with it, which leaves nothing to time
    // the sound against).
    std::unique_ptr<LiveProcess> start(const qs::Project& project, bool files_later,
                                       const std::string& quality = "Balanced", bool first = false) {
        const std::string args = R"({"project_id":"p","quality":{"kind":")" + quality + R"("},"resolution":[)" +
                                 std::to_string(project.render_target.width) + "," +
                                 std::to_string(project.render_target.height) + "]}";
        std::vector<std::string> command{std::string(QUOREL_BIN_DIR) + "/quorel-ipc", "spawn", "playback", args};
        if (first) {
            // Without the privilege `nice` says so and runs the tool as it is.
            command.insert(command.begin(), {"/usr/bin/nice", "-n", "-20"});
        }
        auto started = std::make_unique<LiveProcess>(
            command.front(), std::vector<std::string>(command.begin() + 1, command.end()), env_);
        LiveProcess& tool = *started;
        EXPECT_TRUE(tool.wait_for_output("ready\n", 60s)) << tool.out() << tool.err();
        qs::Project snapshot_project = project;
        std::vector<qs::GenericPatchRecord> located;
        for (auto& [id, media] : snapshot_project.medias) {
            if (!files_later) {
                break;
            }
            qs::MediaPatch patch;
            patch.location = *media.location;
            located.push_back({static_cast<std::uint32_t>(located.size() + 1),
                               qs::GenericPatch{qs::PatchKind{std::move(patch)}, qs::Scope{qs::MediaScope{"p", std::string(id)}}}});
            media.location.reset();
        }
        qs::StoreView view;
        view.root.projects.emplace("p", std::move(snapshot_project));
        const qs::PlaybackMainMessage snapshot{qs::PlaybackMainMessage::StoreSnapshot{std::move(view)}};
        tool.write_input(qs::to_json_text(snapshot) + "\n");
        EXPECT_TRUE(tool.wait_for_output(R"(message {"UpdatePlayback")", 60s)) << tool.out() << tool.err();
        if (!located.empty()) {
            const qs::PlaybackMainMessage patch{qs::PlaybackMainMessage::StorePatch{std::move(located)}};
            tool.write_input(qs::to_json_text(patch) + "\n");
        }
        return started;
    }

    struct Playing {
        std::unique_ptr<LiveProcess> tool;
        std::unique_ptr<quorel_sound_test::MonitorRecorder> recorder;
        std::size_t from = 0;
    };

    // The preview of `project` at its smallest quality (a video renderer
    // that lags stops the clock, and the sound with it), playing, while the
    // sink is recorded for `tenths` of a second.
    void play(const qs::Project& project, int tenths, Playing& playing) {
        playing.tool = start(project, true, "Fastest", true);
        LiveProcess& tool = *playing.tool;
        ASSERT_FALSE(boxes(tool, "Camera:0", 0).empty()) << tool.out() << tool.err();
        ASSERT_NO_FATAL_FAILURE(record_and_play(tenths, playing));
    }

    // The same preview from the start again: paused, sought back to 0 and
    // playing afresh, with a recording of its own.
    void play_again(int tenths, Playing& playing) {
        LiveProcess& tool = *playing.tool;
        const std::size_t from = tool.out().size();
        tool.write_input("\"Pause\"\n");
        tool.write_input(qs::to_json_text(qs::PlaybackMainMessage{qs::PlaybackMainMessage::Seek{0.0}}) + "\n");
        ASSERT_TRUE(tool.wait_for_output(R"("status":{"kind":"Paused"},"time":0)", 60s, from))
            << tool.out().substr(from) << tool.err();
        ASSERT_NO_FATAL_FAILURE(record_and_play(tenths, playing));
    }

    void record_and_play(int tenths, Playing& playing) {
        LiveProcess& tool = *playing.tool;
        playing.recorder = std::make_unique<quorel_sound_test::MonitorRecorder>(sound_.address(), tenths);
        ASSERT_TRUE(playing.recorder->wait_until_recording()) << playing.recorder->error();
        playing.from = tool.out().size();
        tool.write_input("\"Play\"\n");
        ASSERT_TRUE(tool.wait_for_output(R"("status":{"kind":"Playing"})", 60s, playing.from))
            << tool.out() << tool.err();
    }

    // The layers' boxes of the first state after `from` that has `layer`.
    static std::map<std::string, Box> boxes(LiveProcess& tool, const std::string& layer, std::size_t from) {
        const std::regex box(R"re(\{"border_radius":\d+,"height":(\d+),"id":"([^"]+)","width":(\d+),"x":(-?\d+),"y":(-?\d+)\})re");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& line : quorel::testing::lines_of(tool.out().substr(from))) {
                if (line.find(R"("id":")" + layer + "\"") == std::string::npos) {
                    continue;
                }
                std::map<std::string, Box> found;
                for (std::sregex_iterator it(line.begin(), line.end(), box), end; it != end; ++it) {
                    found[(*it)[2]] = Box{std::stoi((*it)[4]), std::stoi((*it)[5]), std::stoi((*it)[3]),
                                          std::stoi((*it)[1])};
                }
                return found;
            }
            static_cast<void>(tool.wait_for_output(layer, 1s, tool.out().size()));
        }
        return {};
    }

    quorel_sound_test::SoundServer sound_{quorel_sound_test::SoundServer::Priority::High};
    TempDir home_;
    TempDir media_;
    std::map<std::string, std::string> env_;
};

// The preview's clock as it reported it: the time it told, and when the
// test saw the report, on the test's steady clock.
struct Reading {
    std::chrono::steady_clock::time_point seen;
    double time = 0;
};

// The preview's reports after `from`, until one at `at_least` or later
// (a minute at most).
std::vector<Reading> clock_readings(LiveProcess& tool, std::size_t from, double at_least) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<Reading> readings;
    double latest = -1;
    // Each whole line is read once, without a regular expression: a test
    // that is slow to read places the reports late, and must not take the
    // processor from the preview it listens to.
    std::size_t scanned = from;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto seen = std::chrono::steady_clock::now();
        const std::string& out = tool.out();
        for (std::size_t end = out.find('\n', scanned); end != std::string::npos; end = out.find('\n', scanned)) {
            const std::string_view line(out.data() + scanned, end - scanned);
            scanned = end + 1;
            constexpr std::string_view kTime = "\"time\":";
            const std::size_t at = line.rfind(kTime);
            if (!line.contains("\"UpdatePlayback\"") || at == std::string_view::npos) {
                continue;
            }
            const double time = std::strtod(line.data() + at + kTime.size(), nullptr);
            readings.push_back({seen, time});
            latest = std::max(latest, time);
        }
        if (latest >= at_least) {
            break;
        }
        static_cast<void>(tool.wait_for_output("UpdatePlayback", 1s, tool.out().size()));
    }
    return readings;
}

// The latest playback time the preview reported after `from`, waiting up to
// a minute for one at `at_least` or later; -1 when none came.
double played_to(LiveProcess& tool, std::size_t from, double at_least) {
    const auto readings = clock_readings(tool, from, at_least);
    return readings.empty() ? -1 : std::ranges::max(readings, {}, &Reading::time).time;
}

// The instant at which the preview's clock stood at 0, on the test's steady
// clock, as its reports of times within half a second of `around` place it.
// A report reaches the test a moment after its time (the pipes, the
// processes' turns), never before: the earliest-placing one is kept.
std::optional<std::chrono::steady_clock::time_point> clock_origin(const std::vector<Reading>& readings,
                                                                  double around) {
    std::optional<std::chrono::steady_clock::time_point> origin;
    for (const Reading& reading : readings) {
        if (std::abs(reading.time - around) > 0.5) {
            continue;
        }
        const auto placed = reading.seen - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(reading.time));
        origin = origin ? std::min(*origin, placed) : placed;
    }
    return origin;
}

// Where the microphone sounds: 10 ms windows above the threshold, grouped
// into bursts; each burst's start and length in seconds.
std::vector<std::pair<double, double>> bursts(const std::vector<float>& samples, unsigned rate) {
    const std::size_t window = rate / 100;
    std::vector<std::pair<double, double>> found;
    std::optional<std::size_t> started;
    std::size_t quiet = 0;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        float peak = 0;
        for (std::size_t i = at; i < at + window; ++i) {
            peak = std::max(peak, std::abs(samples[i]));
        }
        if (peak > 0.05F) {
            if (!started) {
                // The first sample above it, not the window.
                std::size_t first = at;
                while (std::abs(samples[first]) <= 0.05F) {
                    ++first;
                }
                started = first;
            }
            quiet = 0;
            continue;
        }
        // A burst ends after 250 ms of quiet: a machine that holds the
        // output up drops the sound that came too late, inside a tone too,
        // and the tones are a second apart.
        if (started && ++quiet == 25) {
            found.emplace_back(static_cast<double>(*started) / rate,
                               static_cast<double>(at - 24 * window - *started) / rate);
            started.reset();
        }
    }
    return found;
}

// The microphone's two tones (at 1.0 s and 2.5 s of the take, 0.5 s each)
// come out of the null sink when the preview's clock, as it reports it with
// its frames, reaches them, within 50 ms, and as long as they are: on the
// first play and on each play after a pause and a seek back to the start.
// The sink's own timing places the sound on the test's clock; the sound
// server's, the recorder's and the preview's threads come before the
// machine's other work, so every play must be right.
TEST_F(Preview, PlaysTheMicrophoneIntoTheSinkAtItsTime) {
    const fs::path folder = media_.path();
    ffmpeg("-f lavfi -i testsrc=size=320x180:rate=10 -t 5 -c:v mpeg4 -q:v 5 '" + (folder / "screen.mp4").string() + "'");
    ffmpeg("-f lavfi -i testsrc2=size=160x90:rate=10 -t 5 -c:v mpeg4 -q:v 5 '" + (folder / "camera.mp4").string() + "'");
    // Sample by sample: a filter's timeline would move the tones' edges to
    // its frames'.
    ffmpeg("-f lavfi -i \"aevalsrc=0.125*sin(2*PI*440*t)*(between(t\\,1\\,1.5)+between(t\\,2.5\\,3)):s=48000:d=5\" '" +
           (folder / "mic.wav").string() + "'");
    const auto project =
        take_project(folder, 5.0, qs::LayoutKind{qs::LayoutKind::ScreenWithCameraCorner{std::nullopt, std::nullopt}},
                     320, 180);
    constexpr double kTones[] = {1.0, 2.5};
    constexpr int kPlays = 3;
    Playing playing;
    for (int play_number = 1; play_number <= kPlays; ++play_number) {
        SCOPED_TRACE("play " + std::to_string(play_number));
        if (play_number == 1) {
            ASSERT_NO_FATAL_FAILURE(play(project, 150, playing));
        } else {
            ASSERT_NO_FATAL_FAILURE(play_again(150, playing));
        }
        LiveProcess& tool = *playing.tool;
        // The tones end 3 s into the take: by 4.5 s of the preview's clock
        // they have reached the sink, and the recording ends there.
        const auto readings = clock_readings(tool, playing.from, 4.5);
        ASSERT_FALSE(readings.empty()) << tool.out() << tool.err();
        ASSERT_GE(std::ranges::max(readings, {}, &Reading::time).time, 4.5) << tool.out() << tool.err();
        playing.recorder->stop();
        const auto heard = bursts(playing.recorder->samples(), quorel_sound_test::MonitorRecorder::kRate);
        const auto first_played = playing.recorder->first_played();
        ASSERT_EQ(playing.recorder->error(), "");
        ASSERT_TRUE(first_played.has_value());
        std::string tones = "tones heard at (start+length, s of the recording):";
        for (const auto& [start, length] : heard) {
            tones += " " + std::to_string(start) + "+" + std::to_string(length);
        }
        ASSERT_EQ(heard.size(), std::size(kTones)) << tones << "\n" << tool.err();
        for (std::size_t i = 0; i < heard.size(); ++i) {
            const auto origin = clock_origin(readings, kTones[i]);
            ASSERT_TRUE(origin.has_value()) << tool.out().substr(playing.from);
            const auto heard_at = *first_played + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(heard[i].first));
            const double late =
                std::chrono::duration<double>(heard_at - *origin).count() - kTones[i];
            EXPECT_NEAR(late, 0.0, 0.05) << "the tone at " << kTones[i] << " s of the take sounds " << late
                                         << " s after the preview's clock reached it; " << tones;
            EXPECT_NEAR(heard[i].second, 0.5, 0.05) << tones;
        }
    }
    LiveProcess& tool = *playing.tool;
    tool.close_input();
    EXPECT_TRUE(tool.wait_for_output("exit 0\n", 60s)) << tool.out() << tool.err();
    EXPECT_EQ(tool.wait(20s), 0);
}

// The sound server goes while the preview waits, and comes back while it
// plays: the picture plays on without it in the same service process (no
// failure, no respawn), and the microphone sounds in the sink again within a
// few seconds of the server's return.
TEST_F(Preview, PlaysOnWithoutTheSoundServerAndSoundsAgainOnceItIsBack) {
    const fs::path folder = media_.path();
    ffmpeg("-f lavfi -i testsrc=size=320x180:rate=10 -t 30 -c:v mpeg4 -q:v 5 '" + (folder / "screen.mp4").string() + "'");
    ffmpeg("-f lavfi -i testsrc2=size=160x90:rate=10 -t 30 -c:v mpeg4 -q:v 5 '" + (folder / "camera.mp4").string() +
           "'");
    ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=30 '" + (folder / "mic.wav").string() + "'");
    const auto project =
        take_project(folder, 30.0, qs::LayoutKind{qs::LayoutKind::ScreenWithCameraCorner{std::nullopt, std::nullopt}},
                     320, 180);
    auto started = start(project, true, "Fastest");
    LiveProcess& tool = *started;
    ASSERT_FALSE(boxes(tool, "Camera:0", 0).empty()) << tool.out() << tool.err();
    sound_.stop();
    const std::size_t from = tool.out().size();
    tool.write_input("\"Play\"\n");
    ASSERT_TRUE(tool.wait_for_output(R"("status":{"kind":"Playing"})", 60s, from)) << tool.out() << tool.err();
    // The service's log is on the tool's standard output.
    ASSERT_TRUE(tool.wait_for_output("No audio output, the preview plays without sound", 60s, from)) << tool.out();
    // The picture goes on without a device.
    const double silent = played_to(tool, from, 1.0);
    ASSERT_GE(silent, 1.0) << tool.out() << tool.err();

    ASSERT_TRUE(sound_.restart()) << sound_.error();
    ASSERT_TRUE(tool.wait_for_output("Audio output available again", 60s, from)) << tool.out();
    float peak = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (peak <= 0.05F && std::chrono::steady_clock::now() < deadline) {
        quorel_sound_test::MonitorRecorder recorder(sound_.address(), 5);
        ASSERT_TRUE(recorder.wait_until_recording()) << recorder.error();
        peak = recorder.peak();
        ASSERT_EQ(recorder.error(), "");
    }
    EXPECT_GT(peak, 0.05F) << tool.out() << tool.err();
    // Still the same service, still playing.
    EXPECT_GT(played_to(tool, from, silent + 1.0), silent + 1.0) << tool.out();
    EXPECT_EQ(tool.out().find("\nexit "), std::string::npos) << tool.out();
    tool.close_input();
    EXPECT_TRUE(tool.wait_for_output("exit 0\n", 60s)) << tool.out() << tool.err();
    EXPECT_EQ(tool.wait(20s), 0);
}

// Noise cancelling "Quality" as a fresh install has it, without the
// DeepFilterNet model: the preview plays the microphone as it is, says so
// once, and plays to the end in the same service process.
TEST_F(Preview, AQualityDenoisedSegmentWithoutItsModelPlaysAsItIs) {
    const fs::path folder = media_.path();
    ffmpeg("-f lavfi -i testsrc=size=320x180:rate=10 -t 5 -c:v mpeg4 -q:v 5 '" + (folder / "screen.mp4").string() + "'");
    ffmpeg("-f lavfi -i testsrc2=size=160x90:rate=10 -t 5 -c:v mpeg4 -q:v 5 '" + (folder / "camera.mp4").string() + "'");
    ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=5 '" + (folder / "mic.wav").string() + "'");
    auto project =
        take_project(folder, 5.0, qs::LayoutKind{qs::LayoutKind::ScreenWithCameraCorner{std::nullopt, std::nullopt}},
                     320, 180);
    auto* clip = project.scenes.at("s1").timeline.segments.at("a").kind.get_if<qs::SceneTimelineSegmentKind::AudioClip>();
    ASSERT_NE(clip, nullptr);
    clip->noise_cancelling_filter = 1.0;
    clip->noise_cancelling_mode = qs::NoiseCancellingMode::Quality;
    Playing playing;
    ASSERT_NO_FATAL_FAILURE(play(project, 30, playing));
    LiveProcess& tool = *playing.tool;
    EXPECT_GT(playing.recorder->peak(), 0.05F) << tool.err();
    ASSERT_EQ(playing.recorder->error(), "");
    EXPECT_GE(played_to(tool, playing.from, 4.5), 4.5) << tool.out() << tool.err();
    const std::string missing = "Noise cancelling \"Quality\" needs the model deepfilternet.tar.gz";
    const std::string out = tool.out();
    const auto first = out.find(missing);
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(missing, first + missing.size()), std::string::npos) << out;
    EXPECT_EQ(out.find("\nexit "), std::string::npos) << out;
    tool.close_input();
    EXPECT_TRUE(tool.wait_for_output("exit 0\n", 60s)) << tool.out() << tool.err();
    EXPECT_EQ(tool.wait(20s), 0);
}

// One frame of the export as RGB bytes.
std::vector<unsigned char> exported_frame(const fs::path& video, int width, int height) {
    const fs::path raw = video.parent_path() / "frame.rgb";
    ffmpeg("-ss 1 -i '" + video.string() + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + raw.string() + "'");
    std::ifstream file(raw, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>(width) * height * 3);
    return bytes;
}

// The box that holds every pixel of one colour (red or blue, by the channel
// that stands out).
Box box_of(const std::vector<unsigned char>& rgb, int width, int height, int channel) {
    int left = width;
    int top = height;
    int right = -1;
    int bottom = -1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const unsigned char* pixel = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            if (pixel[channel] > 160 && pixel[(channel + 1) % 3] < 90 && pixel[(channel + 2) % 3] < 90) {
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
            }
        }
    }
    return Box{left, top, right - left + 1, bottom - top + 1};
}

// The preview's boxes are where the export draws the layers: a blue screen
// and a red camera, whose pixels bound them (within 3 px: rounded corners,
// the preview's scale, the encoder).
TEST_F(Preview, PutsTheLayersWhereTheExportDrawsThem) {
    const fs::path folder = media_.path();
    // The frame compared is 1 s into the export: a take of 1.5 s holds it.
    ffmpeg("-f lavfi -i color=c=0x0000ff:size=640x360:rate=10 -t 1.5 -c:v mpeg4 -q:v 2 '" +
           (folder / "screen.mp4").string() + "'");
    ffmpeg("-f lavfi -i color=c=0xff0000:size=320x180:rate=10 -t 1.5 -c:v mpeg4 -q:v 2 '" +
           (folder / "camera.mp4").string() + "'");
    ffmpeg("-f lavfi -i anullsrc=r=48000:cl=mono -t 1.5 '" + (folder / "mic.wav").string() + "'");
    constexpr int kWidth = 640;
    constexpr int kHeight = 360;
    struct Case {
        std::string name;
        qs::LayoutKind layout;
    };
    const Case cases[] = {
        {"corner", qs::LayoutKind{qs::LayoutKind::ScreenWithCameraCorner{std::nullopt, std::nullopt}}},
        {"side", qs::LayoutKind{qs::LayoutKind::ScreenWithCameraSide{std::nullopt, std::nullopt}}},
        {"camera", qs::LayoutKind{qs::LayoutKind::CameraFullscreen{std::nullopt}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto project = take_project(folder, 1.5, test.layout, kWidth, kHeight);

        const fs::path output = folder / ("export-" + test.name + ".mp4");
        auto payload = quorel_task::payload_text(*qs::make_args(
            qs::ExportVideoTaskArgs{project, qs::FilePath{output.string()}, qs::VideoEncoderKind::Hardware}));
        ASSERT_TRUE(payload.has_value());
        LiveProcess exporter(std::string(QUOREL_BIN_DIR) + "/quorel-tasks", {}, env_);
        exporter.write_input("export_video " + *payload + "\n");
        exporter.close_input();
        ASSERT_EQ(exporter.wait(280s), 0) << exporter.out() << exporter.err();
        const auto rgb = exported_frame(output, kWidth, kHeight);

        auto started = start(project, false);
        LiveProcess& tool = *started;
        const auto shown = boxes(tool, "Camera:0", 0);
        ASSERT_TRUE(shown.contains("Camera:0")) << tool.out() << tool.err();
        const auto expect_near = [](const Box& preview, const Box& pixels) {
            EXPECT_NEAR(preview.x, pixels.x, 3) << preview << " / " << pixels;
            EXPECT_NEAR(preview.y, pixels.y, 3) << preview << " / " << pixels;
            EXPECT_NEAR(preview.width, pixels.width, 3) << preview << " / " << pixels;
            EXPECT_NEAR(preview.height, pixels.height, 3) << preview << " / " << pixels;
        };
        expect_near(shown.at("Camera:0"), box_of(rgb, kWidth, kHeight, 0));
        if (test.name != "camera") {
            ASSERT_TRUE(shown.contains("Screen:0")) << tool.out();
            // The camera lies over the screen: the blue box is still the
            // screen's.
            expect_near(shown.at("Screen:0"), box_of(rgb, kWidth, kHeight, 2));
        }
        tool.close_input();
        EXPECT_TRUE(tool.wait_for_output("exit 0\n", 60s)) << tool.out() << tool.err();
        EXPECT_EQ(tool.wait(20s), 0);
    }
}

}  // namespace
}  // namespace quorel_preview_test
