// The recorder driven through the headless application alone, with no page
// previewing its sources: open it, record a take of an X server of the
// test's own, stop, and the take's file plays; kill the capture service or
// the main process during a take, and the take is recovered.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_store/model.hpp"
#include "quorel_store_persistence/project_database.hpp"
#include "run_process.hpp"
#include "sound_server.hpp"
#include "xvfb_display.hpp"

namespace recorder_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 120s;

// The text after `key` up to the next quote, in the first line of `text`
// from `from` that holds `marker`; empty when there is none.
std::string value_after(const std::string& text, const std::string& marker, const std::string& key,
                        std::size_t from = 0) {
    const std::size_t line = text.find(marker, from);
    if (line == std::string::npos) {
        return {};
    }
    const std::size_t start = text.rfind('\n', line);
    const std::size_t end = text.find('\n', line);
    const std::string whole = text.substr(start == std::string::npos ? 0 : start + 1, end - start);
    const std::size_t at = whole.find(key);
    if (at == std::string::npos) {
        return {};
    }
    return whole.substr(at + key.size(), whole.find('"', at + key.size()) - at - key.size());
}

// The newest recorded time of a recorder status in `out` after `from`, or -1.
double recorded_time(const std::string& out, std::size_t from) {
    const std::string marker = R"("status":{"kind":"Recording","time":)";
    const std::size_t at = out.rfind(marker);
    return at == std::string::npos || at < from ? -1 : std::strtod(out.c_str() + at + marker.size(), nullptr);
}

// Waits for a recorder status of at least `seconds` recorded after `from`.
// A status comes about once a second, but a busy machine can hold one up
// and send two at once, so no whole second is sure to be seen.
bool wait_recorded(quorel::testing::LiveProcess& app, double seconds, std::size_t from) {
    const std::string marker = R"("status":{"kind":"Recording","time":)";
    for (;;) {
        if (!app.wait_for_output(marker, kLimit, from)) {
            return false;
        }
        const std::string out = app.out();
        const std::size_t at = out.find(marker, from) + marker.size();
        if (std::strtod(out.c_str() + at, nullptr) >= seconds) {
            return true;
        }
        from = at;
    }
}

// The headless program on an X server of the test's own, with a project
// whose scene "s1" records the display; `record` opens the recorder (with
// nothing previewed) and starts a take.
struct HeadlessTake {
    // `medias_size`: the bundle's recordings go to a file system of that
    // size ("2m") of the test's own. `all_sources`: the scene records a test
    // camera and the sine microphone of a sound server of the test's own
    // too.
    // `env`: more of the program's environment.
    explicit HeadlessTake(const std::optional<std::string>& medias_size = std::nullopt, bool all_sources = false,
                          std::map<std::string, std::string> env = {})
        : display("640x480"), extra_env(std::move(env)) {
        fs::create_directories(project);
        if (medias_size) {
            medias.emplace(project / "medias", *medias_size);
        }
        if (all_sources) {
            sound.emplace();
        }
        start();
    }

    // Starts the program on the project (again, after a kill).
    void start() {
        auto env = quorel::testing::headless_main_env(home.path());
        env.insert(extra_env.begin(), extra_env.end());
        env["DISPLAY"] = display.name;
        if (sound) {
            env["PULSE_SERVER"] = sound->address();
            env["QUOREL_TEST_CAMERAS"] =
                R"([{"id":"test-cam","name":"Test Camera","types":[{"format":"NV12","width":320,"height":240,"intervals":[[1,30]]}]}])";
        }
        app.emplace(quorel::testing::quorel_binary().string(),
                    std::vector<std::string>{project.string(), "--create-if-not-exist", "--template", "empty"}, env);
    }

    std::string dump() const { return app->out() + app->err(); }
    void send(const std::string& line) { app->write_input(line + "\n"); }

    ::testing::AssertionResult record() {
        if (display.name.empty()) {
            return ::testing::AssertionFailure() << "no X server";
        }
        if (sound && !sound->error().empty()) {
            return ::testing::AssertionFailure() << "no sound server: " << sound->error();
        }
        // The display is listed and bound to the project's screen source;
        // with all sources, the camera and the microphone to theirs too.
        const std::string bound = R"("kind":"project.source.binding.batch_update")";
        if (!app->wait_for_output(bound, kLimit)) {
            return ::testing::AssertionFailure() << dump();
        }
        const std::string id = value_after(app->out(), bound, R"("project_id":")");
        std::string screen = value_after(app->out(), bound, R"("project_source":")");
        if (sound) {
            const auto deadline = std::chrono::steady_clock::now() + kLimit;
            for (std::vector<std::string> bound_sources; bound_sources.size() < 3;) {
                if (std::chrono::steady_clock::now() > deadline) {
                    return ::testing::AssertionFailure() << "not all sources were bound\n" << dump();
                }
                app->wait_for_output("\x01", 100ms, app->out().size());
                bound_sources.clear();
                const std::string out = app->out();
                const std::string key = R"("project_source":")";
                for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
                    std::string source = out.substr(at + key.size(), out.find('"', at + key.size()) - at - key.size());
                    if (std::ranges::find(bound_sources, source) == bound_sources.end()) {
                        bound_sources.push_back(std::move(source));
                    }
                }
                screen.clear();
                for (const std::string& source : bound_sources) {
                    screen += (screen.empty() ? "" : "\",\"") + source;
                }
            }
        }
        if (id.empty() || screen.empty()) {
            return ::testing::AssertionFailure() << dump();
        }
        const std::string scope = R"("scope":{"kind":"Project","project_id":")" + id + R"("})";
        send(R"({"kind":{"kind":"project.scene.create","scene":{"id":"s1","seq":"a","takes":{},"timeline":)"
             R"({"segments":{}}}},)" +
             scope + "}");
        if (!app->wait_for_output(R"("kind":"project.scene.create")", kLimit)) {
            return ::testing::AssertionFailure() << dump();
        }
        project_id = id;
        recorded_sources = screen;
        if (auto opened = open(); !opened) {
            return opened;
        }
        started_at = app->out().size();
        send(R"({"kind":{"kind":"request.recorder.start_recording"}})");
        return ::testing::AssertionSuccess();
    }

    // Opens the recorder on the scene's screen and waits until it is ready.
    ::testing::AssertionResult open() {
        const std::size_t from = app->out().size();
        send(R"({"kind":{"kind":"request.recorder.open","target":{"project_id":")" + project_id +
             R"(","scene_id":"s1","sources":[")" + recorded_sources + R"("]}}})");
        if (!app->wait_for_output(kRecorderReady, kLimit, from)) {
            return ::testing::AssertionFailure() << dump();
        }
        // Kept for the recorder although nothing previews it.
        if (app->err().find("Dropping expired local capture session") != std::string::npos) {
            return ::testing::AssertionFailure() << dump();
        }
        return ::testing::AssertionSuccess();
    }

    // The take's file: the program names a recording after its media.
    fs::path file_of(const std::string& media) const {
        for (const char* extension : {".mov", ".wav"}) {
            if (fs::path file = project / "medias" / (media + extension); fs::exists(file)) {
                return file;
            }
        }
        return project / "medias" / (media + ".mp4");
    }

    static inline const std::string kRecorderReady = R"("kind":"recorder.status.update","status":{"kind":"Ready"})";
    static inline const std::string kMediaReady = R"("kind":"media.status.update","status":{"kind":"Ready"})";

    quorel::testing::XvfbDisplay display;
    std::map<std::string, std::string> extra_env;
    quorel::testing::TempDir home;
    const fs::path project = home.path() / "Quorel Projects" / "Take.qxprojbundle";
    // Unmounted after the program ended, before the folder is removed.
    std::optional<quorel::testing::SmallFileSystem> medias;
    std::optional<quorel_sound_test::SoundServer> sound;
    std::optional<quorel::testing::LiveProcess> app;
    std::string project_id;
    std::string recorded_sources;
    std::size_t started_at = 0;
};

// What ffprobe says a file's container lasts.
double probed_duration(const fs::path& file) {
    quorel::testing::LiveProcess ffprobe(
        "/usr/bin/ffprobe",
        {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file.string()}, {});
    return ffprobe.wait(60s) == 0 ? std::strtod(ffprobe.out().c_str(), nullptr) : -1;
}

// Waits until the program (its output from `from` on) has recovered the
// take's media: `Ready`, never `Error`, its file there at every moment of
// the recovery (the original until the recovered copy replaced it), the
// file as long as the duration the program gives and no copy left over.
// Returns that duration, or -1 after a failed assertion.
double wait_recovered(HeadlessTake& take, std::size_t from) {
    auto& app = *take.app;
    double duration = -1;
    [&] {
        const std::string recovering = R"("kind":"project.recovery_dialog.medias.add","medias":[")";
        ASSERT_TRUE(app.wait_for_output(recovering, kLimit, from)) << take.dump();
        const std::string media = value_after(app.out(), recovering, recovering, from);
        ASSERT_FALSE(media.empty()) << take.dump();
        const fs::path file = take.file_of(media);
        const auto deadline = std::chrono::steady_clock::now() + 3 * kLimit;
        while (!app.wait_for_output(HeadlessTake::kMediaReady, 20ms, from)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << take.dump();
            ASSERT_TRUE(fs::is_regular_file(file)) << take.dump();
            ASSERT_EQ(app.out().find(R"("kind":"media.status.update","status":{"error")", from), std::string::npos)
                << take.dump();
        }
        // The recovered duration follows the status.
        const std::size_t ready = app.out().find(HeadlessTake::kMediaReady, from);
        const std::string duration_update = R"("kind":{"duration":)";
        ASSERT_TRUE(app.wait_for_output(duration_update, kLimit, ready)) << take.dump();
        const std::string out = app.out();
        duration = std::strtod(out.c_str() + out.find(duration_update, ready) + duration_update.size(), nullptr);
        EXPECT_NEAR(probed_duration(file), duration, 0.1) << take.dump();
        for (const auto& entry : fs::directory_iterator(take.project / "medias")) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("recovery-")) << entry.path();
        }
    }();
    return duration;
}

TEST(HeadlessRecorder, RecordsATakeWithNothingPreviewed) {
    HeadlessTake take;
    ASSERT_TRUE(take.record());
    auto& app = *take.app;
    ASSERT_TRUE(wait_recorded(app, 3.0, take.started_at)) << take.dump();
    const std::size_t from = app.out().size();
    take.send(R"({"kind":{"kind":"request.recorder.stop_recording"}})");
    ASSERT_TRUE(app.wait_for_output(HeadlessTake::kMediaReady, kLimit, from)) << take.dump();
    const std::string media = value_after(app.out(), HeadlessTake::kMediaReady, R"("media_id":")", from);
    ASSERT_FALSE(media.empty()) << take.dump();
    ASSERT_TRUE(fs::is_regular_file(take.file_of(media))) << take.dump();
    EXPECT_GE(probed_duration(take.file_of(media)), 3.0);

    take.send(R"({"kind":{"kind":"request.exit"}})");
    EXPECT_EQ(app.wait(kLimit), 0) << app.err();
}

// A kill of the capture service during a take: the program stops the take,
// recovers it from what reached the disk and records again. The
// media becomes `Ready` (not `Error`) with a duration within a second of the
// time recorded, its file is there at every moment of the recovery (the
// original until the recovered copy replaced it) and no copy is left over.
TEST(HeadlessRecorder, ATakeWhoseCaptureServiceIsKilledIsRecovered) {
    HeadlessTake take;
    ASSERT_TRUE(take.record());
    auto& app = *take.app;
    ASSERT_TRUE(wait_recorded(app, 4.0, take.started_at)) << take.dump();
    // The main process has seen this much recorded at least.
    const double killed_at = recorded_time(app.out(), take.started_at);
    const auto services = quorel::testing::service_children(app.pid(), "local_capture");
    ASSERT_EQ(services.size(), 1u) << take.dump();
    const std::size_t from = app.out().size();
    ASSERT_EQ(::kill(services[0].first, SIGKILL), 0);

    const double duration = wait_recovered(take, from);
    std::printf("killed at %.2f s recorded, recovered %.2f s\n", killed_at, duration);
    EXPECT_NEAR(duration, killed_at, 1.0) << take.dump();
    // The take's stop closes the recorder; opened again after that, a
    // service of its own makes it ready for the next take.
    ASSERT_TRUE(app.wait_for_output(R"("kind":"request.recorder.close")", kLimit, from)) << take.dump();
    ASSERT_TRUE(take.open());

    take.send(R"({"kind":{"kind":"request.exit"}})");
    EXPECT_EQ(app.wait(kLimit), 0) << app.err();
}

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const std::size_t state = line.rfind(')');
    return state == std::string::npos || line.compare(state, 3, ") Z") == 0;
}

// A kill of the main process during a take: the capture service, left
// alone, ends its files, and the program's next start on the project
// recovers the take from them, to within a second of the time recorded.
TEST(HeadlessRecorder, ATakeWhoseMainProcessIsKilledIsRecoveredAtTheNextStart) {
    HeadlessTake take;
    ASSERT_TRUE(take.record());
    ASSERT_TRUE(wait_recorded(*take.app, 4.0, take.started_at)) << take.dump();
    const double killed_at = recorded_time(take.app->out(), take.started_at);
    const auto services = quorel::testing::service_children(take.app->pid(), "local_capture");
    ASSERT_EQ(services.size(), 1u) << take.dump();
    ASSERT_EQ(::kill(take.app->pid(), SIGKILL), 0);
    EXPECT_EQ(take.app->wait(kLimit), 128 + SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!ended(services[0].first)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the capture service outlived its main process";
        std::this_thread::sleep_for(20ms);
    }

    take.start();
    const double duration = wait_recovered(take, 0);
    std::printf("main process killed at %.2f s recorded, recovered %.2f s\n", killed_at, duration);
    // The service records on until it sees its main process gone.
    EXPECT_GE(duration, killed_at - 1.0) << take.dump();
    EXPECT_LE(duration, killed_at + 3.0) << take.dump();

    take.send(R"({"kind":{"kind":"request.exit"}})");
    EXPECT_EQ(take.app->wait(kLimit), 0) << take.app->err();
}

// SIGTERM or SIGINT during a take of the display, a camera and a microphone
// ends the take as the stop does before the program quits: the project file
// holds the take with its end time and each media `Ready` with the length
// its file plays, not the state a crash leaves for the next open's recovery.
// A take that cannot end within the quit's bound (none here) does not hold
// the quit up: it is left as before, for the recovery, unless the service
// ended it before the quit looked (a busy machine's order of events).
TEST(HeadlessRecorder, ASignalDuringATakeEndsItAsTheStopDoesBeforeTheQuit) {
    struct Case {
        const char* name;
        int signal;
        std::map<std::string, std::string> env;
        bool ended;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, {}, true},
        {"SIGINT", SIGINT, {}, true},
        {"SIGTERM, no time to end the take", SIGTERM, {{"QUOREL_TIMINGS", "exit_take_wait=0s"}}, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        HeadlessTake take(std::nullopt, true, test.env);
        ASSERT_TRUE(take.record());
        auto& app = *take.app;
        ASSERT_TRUE(wait_recorded(app, 3.0, take.started_at)) << take.dump();
        const double signalled_at = recorded_time(app.out(), take.started_at);
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(app.pid(), test.signal), 0);
        ASSERT_EQ(app.wait(kLimit), 0) << take.dump();
        std::printf("%s: the program ended %.2f s after the signal\n", test.name,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count());
        if (test.ended) {
            EXPECT_EQ(take.dump().find("did not end within"), std::string::npos);
        }

        auto database =
            quorel_store_persistence::project::open_database((take.project / "project.qxproj").string());
        ASSERT_TRUE(database.has_value()) << database.error().message;
        auto project = quorel_store_persistence::project::load(*database);
        ASSERT_TRUE(project.has_value()) << project.error().message;
        const auto scene = project->scenes.find("s1");
        ASSERT_NE(scene, project->scenes.end());
        ASSERT_EQ(scene->second.takes.size(), 1u);
        const quorel_store::Take& stored = scene->second.takes.begin()->second;
        if (test.ended) {
            EXPECT_TRUE(stored.ended_at.has_value()) << take.dump();
        }
        EXPECT_EQ(stored.clips.size(), 3u);
        for (const auto& [id, clip] : stored.clips) {
            const auto media = project->medias.find(clip.media);
            ASSERT_NE(media, project->medias.end()) << clip.media;
            const fs::path file = take.file_of(clip.media);
            SCOPED_TRACE(file.string());
            // Left for the recovery, or ended whole: never anything between.
            if (!test.ended && media->second.status.holds<quorel_store::MediaStatus::Recording>()) {
                continue;
            }
            EXPECT_TRUE(media->second.status.holds<quorel_store::MediaStatus::Ready>())
                << quorel_store::debug_text(media->second.status) << "\n"
                << take.dump();
            ASSERT_TRUE(media->second.duration.has_value()) << take.dump();
            const double duration = *media->second.duration;
            std::printf("signalled at %.2f s recorded: %s lasts %.2f s\n", signalled_at, file.extension().c_str(),
                        duration);
            EXPECT_GE(duration, signalled_at - 1.0);
            EXPECT_NEAR(probed_duration(file), duration, 0.1);
        }
    }
}

// From the first frame to the end of the last, in seconds, by the packets'
// times; -1 when nothing reads.
double played_span(const fs::path& file) {
    quorel::testing::LiveProcess ffprobe(
        "/usr/bin/ffprobe",
        {"-v", "error", "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", file.string()}, {});
    ffprobe.wait(60s);
    double first = 1e9;
    double last = -1e9;
    for (const std::string& line : quorel::testing::lines_of(ffprobe.out())) {
        const std::size_t comma = line.find(',');
        if (comma == std::string::npos || line.starts_with("N/A")) {
            continue;
        }
        const double pts = std::strtod(line.c_str(), nullptr);
        first = std::min(first, pts);
        last = std::max(last, pts + std::strtod(line.c_str() + comma + 1, nullptr));
    }
    return last > first ? last - first : -1;
}

// What FFmpeg says while it decodes the whole file: empty when all of it decodes.
std::string decode_errors(const fs::path& file) {
    quorel::testing::LiveProcess ffmpeg("/usr/bin/ffmpeg",
                                        {"-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"}, {});
    return ffmpeg.wait(kLimit) == 0 ? ffmpeg.err() : "ffmpeg failed: " + ffmpeg.err();
}

// Fills the file system of `folder` up: what is written after this finds no room.
void fill(const fs::path& folder) {
    std::FILE* file = std::fopen((folder / "filler").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::setvbuf(file, nullptr, _IONBF, 0);
    const std::vector<char> block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
    }
    // A last write smaller than a block takes what is left of it.
    while (std::fwrite(block.data(), 1, 1, file) == 1) {
    }
    std::fclose(file);
}

// The media ids and durations of the "media.duration.update" commands in
// `out` from `from` on.
std::vector<std::pair<std::string, double>> durations_in(const std::string& out, std::size_t from) {
    std::vector<std::pair<std::string, double>> found;
    const std::string marker = R"("kind":"media.duration.update")";
    for (std::size_t at = out.find(marker, from); at != std::string::npos; at = out.find(marker, at + 1)) {
        const std::string line = out.substr(out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at) - 1);
        const std::size_t duration = line.find(R"("duration":)");
        if (!line.starts_with("command ") || duration == std::string::npos) {
            continue;
        }
        const std::string key = R"("media_id":")";
        const std::size_t media = line.find(key) + key.size();
        found.emplace_back(line.substr(media, line.find('"', media) - media),
                           std::strtod(line.c_str() + duration + 11, nullptr));
    }
    return found;
}

// The recordings' disk fills during a take of the display, a camera and a
// microphone: the take stops by itself once no source can write, each media
// is `Ready` (not `Error`) with the length its file plays to its end, the
// user is told once, by one advice that names the full disk, and nothing
// asks whether to stop; the next start on the project finds the medias as
// they were left, with nothing to recover.
TEST(HeadlessRecorder, ATakeWhoseDiskFillsStopsAndKeepsWhatReachedTheDisk) {
    HeadlessTake take("8m", true);
    ASSERT_TRUE(take.medias->mounted) << "cannot mount a tmpfs (run as root)";
    ASSERT_TRUE(take.record());
    auto& app = *take.app;
    ASSERT_TRUE(wait_recorded(app, 3.0, take.started_at)) << take.dump();
    const double filled_at = recorded_time(app.out(), take.started_at);
    const std::size_t from = app.out().size();
    fill(take.project / "medias");

    // The take stops by itself (the test asks for no stop) and the advice
    // comes with the take's closing updates.
    const std::string stop = R"("kind":"request.recorder.stop_recording")";
    ASSERT_TRUE(app.wait_for_output(stop, kLimit, from)) << take.dump();
    const std::string advised = R"("kind":"advice.create")";
    ASSERT_TRUE(app.wait_for_output(advised, kLimit, from)) << take.dump();
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (durations_in(app.out(), from).size() < 3) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << take.dump();
        app.wait_for_output("\x01", 100ms, app.out().size());
    }
    ASSERT_TRUE(app.wait_for_output(HeadlessTake::kRecorderReady, kLimit, app.out().find(stop, from))) << take.dump();
    const std::string out = app.out();
    const auto durations = durations_in(out, from);
    ASSERT_EQ(durations.size(), 3u) << take.dump();
    EXPECT_EQ(quorel::testing::count_of(out, stop, from), 1u) << take.dump();
    EXPECT_EQ(quorel::testing::count_of(out, HeadlessTake::kMediaReady, from), 3u) << take.dump();
    for (const auto& [media, duration] : durations) {
        const fs::path file = take.file_of(media);
        SCOPED_TRACE(file.string());
        const double played = played_span(file);
        std::printf("%s: disk filled at %.2f s recorded; the file plays %.2f s, its media lasts %.2f s\n",
                    file.extension().c_str(), filled_at, played, duration);
        EXPECT_GT(duration, 0.0) << take.dump();
        EXPECT_NEAR(played, duration, 0.05) << take.dump();
        EXPECT_EQ(decode_errors(file), "");
    }
    const std::string advice = value_after(out, advised, R"("message":")", from);
    EXPECT_NE(advice.find("No space left on device"), std::string::npos) << take.dump();
    EXPECT_EQ(quorel::testing::count_of(out, advised, from), 1u) << take.dump();
    EXPECT_EQ(out.find(R"("status":{"kind":"Error")", from), std::string::npos) << take.dump();
    EXPECT_EQ(out.find("Quorel recording error"), std::string::npos) << take.dump();
    take.send(R"({"kind":{"kind":"request.exit"}})");
    ASSERT_EQ(app.wait(kLimit), 0) << app.err();

    // Opened again on the full disk: the medias are found as they were left.
    take.start();
    const std::string located = R"("kind":"media.location.update")";
    const auto reopened = std::chrono::steady_clock::now() + kLimit;
    while (quorel::testing::count_of(take.app->out(), located) < 3) {
        ASSERT_LT(std::chrono::steady_clock::now(), reopened) << take.dump();
        take.app->wait_for_output("\x01", 100ms, take.app->out().size());
    }
    take.send(R"({"kind":{"kind":"request.exit"}})");
    ASSERT_EQ(take.app->wait(kLimit), 0) << take.app->err();
    EXPECT_EQ(take.app->out().find(R"("status":{"kind":"Error")"), std::string::npos) << take.dump();
    EXPECT_EQ(take.app->out().find(R"("kind":"project.recovery_dialog.medias.add")"), std::string::npos) << take.dump();
    for (const auto& [media, duration] : durations) {
        EXPECT_NEAR(played_span(take.file_of(media)), duration, 0.05) << media;
    }
}

}  // namespace
}  // namespace recorder_test
