// The headless program fed command lines with numbers out of every range:
// random lines of the commands that carry numbers, and those lines mutated.
// Each line gets an answer or a clear error, and the services it drives
// (the preview of a project with a picture and a sound, a player) stay up.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "made_id.hpp"
#include "quorel_export_timeline_testing/project.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_persistence/project_database.hpp"
#include "run_process.hpp"
#include "sound_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorel::testing::LiveProcess;

constexpr auto kLimit = 120s;
constexpr std::string_view kProjectId = "00000000-0000-4000-8000-0000000000d1";

// Numbers at the edges of what a field or the reader can hold, and past them.
constexpr std::array<std::string_view, 24> kEdgeNumbers = {
    "0",     "-0.0",   "0.5",     "-1",      "30",       "59.94",  "1e10",    "-1e10",
    "1e300", "-1e300", "1e308",   "-1e308",  "1.8e19",   "9.3e14", "-9.3e14", "5e-324",
    "1e400", "NaN",    "Infinity", "-Infinity", "18446744073709551615", "-9223372036854775809",
    "2147483648", "-2147483649",
};

// The project's two recordings, with ids of the program's form.
std::string screen_id() { return quorel::testing::made_id("screen"); }
std::string mic_id() { return quorel::testing::made_id("mic"); }

// One command with a number in each `#`: the commands whose numbers reach an
// actor, a service or the store. None of them ends the program, deletes or
// opens anything.
const std::vector<std::string>& command_shapes() {
    const std::string project = R"("scope":{"kind":"Project","project_id":")" + std::string(kProjectId) + R"("})";
    const std::string scene =
        R"("scope":{"kind":"Scene","project_id":")" + std::string(kProjectId) + R"(","scene_id":"s1"})";
    static const std::vector<std::string> shapes = {
        R"({"kind":{"kind":"request.playback.seek","time":#}})",
        R"({"kind":{"kind":"request.playback.seek","time":#}})",
        R"({"kind":{"kind":"request.playback.play"}})",
        R"({"kind":{"kind":"request.playback.pause"}})",
        R"({"kind":{"kind":"request.player.seek","session_id":"fz","time":#}})",
        R"({"kind":{"kind":"request.player.register","session_id":"fz","medias":[{"id":")" + screen_id() +
            R"(","kind":{"kind":"Video"},"start_offset":#}],"autoplay":false},)" +
            project + "}",
        R"({"kind":{"kind":"request.player.play","session_id":"fz"}})",
        R"({"kind":{"kind":"request.sources.prepare","sources":[{"source":"cam","configuration":{"kind":"Camera","width":#,"height":#,"framerate":#}}]}})",
        R"({"kind":{"kind":"request.sources.prepare","sources":[{"source":"screen","configuration":{"kind":"Screen","region":{"x":#,"y":#,"width":#,"height":#}}}]}})",
        R"({"kind":{"kind":"teleprompter.font_size.update","font_size":#}})",
        R"({"kind":{"kind":"settings.teleprompter_transparency.update","teleprompter_transparency":#}})",
        R"({"kind":{"kind":"recorder.countdown.update","countdown":#}})",
        R"({"kind":{"kind":"player.update","time":#,"duration":#,"status":{"kind":"Paused"}}})",
        R"({"kind":{"kind":"project.timeline.audio.volume.update","volume":#,"selection":[{"scene_id":"s1","segment_id":"a"}]},)" +
            project + "}",
        R"({"kind":{"kind":"project.timeline.audio.noise_cancelling.strength.update","strength":#,"selection":[{"scene_id":"s1","segment_id":"a"}]},)" +
            project + "}",
        R"({"kind":{"kind":"project.timeline.split","position":{"kind":"Absolute","project_time":#},"selection":null},)" +
            project + "}",
        R"({"kind":{"kind":"project.timeline_range.update","range":{"start":{"kind":"Absolute","project_time":#},"end":{"kind":"Relative","scene_id":"s1","scene_time":#},"source":null}},)" +
            project + "}",
        R"({"kind":{"kind":"request.project.scene.split","position":#},)" + scene + "}",
        R"({"kind":{"kind":"request.project.export_video.cancel","task_id":#}})",
    };
    return shapes;
}

class Lines {
public:
    explicit Lines(std::uint64_t seed) : random_(seed) {}

    // A command of a random shape, its numbers edges or random magnitudes;
    // half of them mutated once to three times.
    std::string next() {
        const auto& shapes = command_shapes();
        const std::string& shape = shapes[pick(shapes.size())];
        std::string line;
        for (char c : shape) {
            line += c == '#' ? number() : std::string(1, c);
        }
        if (pick(2) == 0) {
            for (std::size_t n = 1 + pick(3); n > 0; --n) {
                mutate(line);
            }
        }
        // A mutation may write a line feed; the line stays one line.
        std::replace(line.begin(), line.end(), '\n', ' ');
        return line;
    }

private:
    std::size_t pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); }

    std::string number() {
        switch (pick(3)) {
            case 0:
                return std::string(kEdgeNumbers[pick(kEdgeNumbers.size())]);
            case 1: {
                const double magnitude = std::pow(10.0, std::uniform_real_distribution<double>(-12.0, 308.0)(random_));
                return fmt::format("{}", pick(2) == 0 ? magnitude : -magnitude);
            }
            default:
                return std::to_string(static_cast<std::int64_t>(random_()));
        }
    }

    void mutate(std::string& line) {
        if (line.empty()) {
            return;
        }
        const std::size_t at = pick(line.size());
        switch (pick(5)) {
            case 0:
                line[at] = static_cast<char>(line[at] ^ (1 << pick(8)));
                break;
            case 1:
                line.erase(at, 1 + pick(8));
                break;
            case 2:
                line.insert(at, line.substr(at, 1 + pick(16)));
                break;
            case 3:
                line.insert(at, kEdgeNumbers[pick(kEdgeNumbers.size())]);
                break;
            default: {
                // A number of the line, wherever one starts, by an edge.
                const std::size_t start = line.find_first_of("-0123456789", at);
                if (start == std::string::npos) {
                    line.resize(at);
                    break;
                }
                const std::size_t end = line.find_first_not_of("-+.0123456789eE", start);
                line.replace(start, end == std::string::npos ? std::string::npos : end - start,
                             kEdgeNumbers[pick(kEdgeNumbers.size())]);
            }
        }
    }

    std::mt19937_64 random_;
};

// A project with a second of picture and of sound on its timeline.
void write_project(const fs::path& bundle) {
    fs::create_directories(bundle / "medias");
    const auto ffmpeg = [](const std::string& args) {
        const std::string command = "ffmpeg -nostdin -loglevel error -y " + args;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    };
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=30 -t 1 -pix_fmt yuv420p '" +
           (bundle / "medias" / (screen_id() + ".mp4")).string() + "'");
    ffmpeg("-f lavfi -i sine=sample_rate=48000 -t 1 '" + (bundle / "medias" / (mic_id() + ".wav")).string() + "'");
    using quorel_export_timeline::testing::ClipSegment;
    quorel_export_timeline::testing::ProjectBuilder builder("Door");
    builder.scene("s1", "A")
        .source("src-screen", "Screen")
        .source("src-mic", "Mic")
        .media(screen_id(), std::nullopt, 1.0, "src-screen")
        .media(mic_id(), std::nullopt, 1.0, "src-mic")
        .clip("s1", "c-screen", screen_id())
        .clip("s1", "c-mic", mic_id())
        .video(ClipSegment{"v", 0, 1.0, "s1", "t", "c-screen"}, quorel_store::VideoContentKind::Screen)
        .audio(ClipSegment{"a", 0, 1.0, "s1", "t", "c-mic"})
        .layout("s1", "l", 0, 1.0);
    quorel_store::Project project = builder.project();
    project.id = std::string(kProjectId);
    project.medias.at(screen_id()).kind = quorel_store::MediaKind::Video;
    project.medias.at(mic_id()).kind = quorel_store::MediaKind::Audio;
    project.render_target.width = 320;
    project.render_target.height = 240;
    auto database = quorel_store_persistence::project::open_database((bundle / "project.qxproj").string());
    ASSERT_TRUE(database.has_value()) << database.error().message;
    ASSERT_TRUE(quorel_store_persistence::project::save_project(*database, project).has_value());
}

std::vector<pid_t> pids_of(pid_t parent, const std::string& service) {
    std::vector<pid_t> pids;
    for (const auto& [pid, args] : quorel::testing::service_children(parent, service)) {
        pids.push_back(pid);
    }
    return pids;
}

TEST(CommandDoor, TenThousandRandomAndMutatedLinesLeaveEveryServiceUpAndEachLineAnswered) {
    quorel::testing::TempDir home;
    const fs::path bundle = home.path() / "Door.qxprojbundle";
    ASSERT_NO_FATAL_FAILURE(write_project(bundle));
    // The player and the preview play on the default output device.
    quorel_sound_test::SoundServer sound;
    ASSERT_EQ(sound.error(), "");
    auto environment = quorel::testing::headless_main_env(home.path());
    environment["PULSE_SERVER"] = sound.address();
    LiveProcess main(quorel::testing::quorel_binary().string(), {"main"}, environment);
    main.write_input(R"({"kind":{"kind":"request.project.open","project_path":")" + bundle.string() +
                     R"(","template":null,"create_if_not_exist":false}})" "\n");
    ASSERT_TRUE(main.wait_for_output(R"("kind":"project.create")", kLimit)) << main.out() << main.err();
    const std::string project = R"("scope":{"kind":"Project","project_id":")" + std::string(kProjectId) + R"("})";
    main.write_input(R"({"kind":{"kind":"request.playback.register"},)" + project + "}\n");
    main.write_input(
        R"({"kind":{"kind":"request.player.register","session_id":"fz","medias":[{"id":")" + screen_id() +
        R"(","kind":{"kind":"Video"},"start_offset":0}],"autoplay":false},)" +
        project + "}\n");
    ASSERT_TRUE(main.wait_for_output(R"("kind":"playback.update")", kLimit)) << main.out() << main.err();
    ASSERT_TRUE(main.wait_for_output(R"("kind":"player.update")", kLimit)) << main.out() << main.err();
    const std::vector<pid_t> playback = pids_of(main.pid(), "playback");
    ASSERT_EQ(playback.size(), 1U);

    // The seek that once ended the preview, then a play; a camera's frame
    // rate its arguments could not hold.
    const std::size_t start = main.out().size();
    std::vector<std::string> lines = {
        R"({"kind":{"kind":"request.playback.seek","time":-1e300}})",
        R"({"kind":{"kind":"request.playback.play"}})",
        R"({"kind":{"kind":"request.sources.prepare","sources":[{"source":"cam","configuration":{"kind":"Camera","width":1280,"height":720,"framerate":1e300}}]}})",
    };
    Lines random(20261230);
    while (lines.size() < 10'000) {
        lines.push_back(random.next());
    }
    // In batches, each ended by a line whose command is waited for: the
    // program's output is read while it works through them.
    constexpr std::size_t kBatch = 100;
    for (std::size_t first = 0; first < lines.size(); first += kBatch) {
        std::string batch;
        for (std::size_t i = first; i < std::min(first + kBatch, lines.size()); ++i) {
            batch += lines[i] + "\n";
        }
        const std::string marker = fmt::format("door-batch-{}", first / kBatch);
        batch += R"({"kind":{"kind":"request.event.track","name":")" + marker + R"(","params":null}})" "\n";
        const std::size_t from = main.out().size();
        main.write_input(batch);
        ASSERT_TRUE(main.wait_for_output(marker, kLimit, from)) << first << "\n" << main.err();
    }

    // Each line was taken as a command or refused as text that does not read,
    // in words.
    std::size_t answered = 0;
    for (const std::string& line : quorel::testing::lines_of(main.out().substr(start))) {
        if (line.starts_with("command ")) {
            ++answered;
        } else if (line.starts_with("error ")) {
            ++answered;
            EXPECT_GT(line.size(), 6U);
        }
    }
    EXPECT_GE(answered, lines.size());
    const std::string& err = main.err();
    for (const char* refused : {
             "Failed to handle command: request.playback.seek: time is out of range: -1e+300",
             "Failed to handle command: request.sources.prepare: sources[0].configuration of a camera, 1280x720 at "
             "1e+300 frames a second, is out of range: each side must be from 1 to 16384 and the frame rate above 0 "
             "and at most 1000",
         }) {
        EXPECT_NE(err.find(refused), std::string::npos) << refused;
    }
    // No process broke, and no service ended on its own: a service replaced
    // while it starts may be killed, as asked.
    for (const char* fault : {"runtime error:", "AddressSanitizer", "has crashed", "service crashed", "crashed again",
                              "could not read its arguments", "exit code: "}) {
        const std::size_t at = err.find(fault);
        EXPECT_EQ(at, std::string::npos) << fault << "\n" << err.substr(at - std::min<std::size_t>(at, 2000), 4000);
    }

    // The same preview service still answers: a seek moves it.
    EXPECT_EQ(pids_of(main.pid(), "playback"), playback);
    // Requests that came while the session was busy may have been dropped
    // (its queue is short by design), so the seek is asked again until an
    // update shows the preview there.
    const std::size_t before_seek = main.out().size();
    bool moved = false;
    for (const auto deadline = std::chrono::steady_clock::now() + kLimit;
         !moved && std::chrono::steady_clock::now() < deadline;) {
        main.write_input(R"({"kind":{"kind":"request.playback.seek","time":0.25}})" "\n");
        moved = main.wait_for_output(R"("time":0.25,"video_metadata")", 2s, before_seek);
    }
    EXPECT_TRUE(moved) << main.out().substr(main.out().rfind(R"("kind":"playback.update")")) << err;
    main.write_input(R"({"kind":{"kind":"request.exit"}})" "\n");
    EXPECT_EQ(main.wait(kLimit), 0) << main.err();
}

}  // namespace
