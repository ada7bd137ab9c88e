// Takes through a real desktop's screen sharing: a headless GNOME session
// (mutter or gnome-shell, PipeWire, xdg-desktop-portal-gnome) started by
// stack.sh for each test, as a user of its own, with the capture service and
// source detection run as that user through `quorel-ipc spawn`, and the
// portal's prompt answered through the accessibility bus (a11y.py).

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run_process.hpp"

namespace {

using namespace std::chrono_literals;
using quorel::testing::LiveProcess;

const std::string kStackDir = QUOREL_DESKTOP_STACK_DIR;
const std::string kStack = kStackDir + "/stack.sh";
constexpr const char* kUser = "wl5";
using Settings = std::map<std::string, std::string>;

// A stack of the test's own, stopped with it; `error()` says why it did not
// start. `settings` are stack.sh's variables (WL_SIZE, WL_COMPOSITOR).
class DesktopStack {
public:
    explicit DesktopStack(const Settings& settings = {}) {
        char pattern[] = "/tmp/quorel-desktop-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            error_ = "cannot make the stack's folder";
            return;
        }
        folder_ = pattern;
        // The user reaches the stack's folder inside it.
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
        env_ = settings;
        env_["WL_STATE"] = (folder_ / "stack").string();
        env_["WL_USER"] = kUser;
        LiveProcess start(kStack, {"start"}, env_);
        if (start.wait(120s) != 0) {
            error_ = "the desktop did not start: " + start.out() + start.err();
            return;
        }
        const passwd* user = ::getpwnam(kUser);
        if (user == nullptr) {
            error_ = "no user " + std::string(kUser);
            return;
        }
        uid_ = user->pw_uid;
        gid_ = user->pw_gid;
        // The user's folder for the program's files and the takes.
        std::filesystem::create_directories(home());
        if (::chown(folder_.c_str(), uid_, gid_) != 0 || ::chown(home().c_str(), uid_, gid_) != 0) {
            error_ = "cannot hand the test's folder to the user";
        }
        // The capture service runs from this build as the user. A build in a
        // folder that only its owner enters (a checkout in root's home) is
        // linked into the test's folder, which the user reaches; the programs
        // find their modules and resources beside themselves.
        bin_ = QUOREL_BIN_DIR;
        scripts_ = kStackDir;
        if (error_.empty() && !user_reaches(bin_ / "quorel-ipc")) {
            bin_ = folder_ / "bin";
            scripts_ = folder_ / "scripts";
            if (!link_or_copy(QUOREL_BIN_DIR, bin_) || !link_or_copy(kStackDir, scripts_)) {
                error_ = "cannot link the build into the test's folder";
            }
        }
        if (error_.empty() && !user_reaches(bin_ / "quorel-ipc")) {
            error_ = "the user cannot run the programs in " + bin_.string();
        }
    }
    ~DesktopStack() {
        LiveProcess stop(kStack, {"stop"}, env_);
        stop.wait(60s);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    DesktopStack(const DesktopStack&) = delete;
    DesktopStack& operator=(const DesktopStack&) = delete;

    const std::string& error() const { return error_; }
    // Where the user runs the build's programs and the stack's scripts from.
    std::string program(const std::string& name) const { return (bin_ / name).string(); }
    std::string script(const std::string& name) const { return (scripts_ / name).string(); }
    std::filesystem::path home() const { return folder_ / "home"; }

    // `program` run as the user in the session, with the program's test
    // settings and `more` in its environment.
    std::unique_ptr<LiveProcess> run(const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& more = {}) const {
        std::vector<std::string> command{"run", "env"};
        std::map<std::string, std::string> env = quorel::testing::test_env(home());
        env["QUOREL_SCREEN_PATH_FILE"] = (home() / "screen-path").string();
        env["QUOREL_EXECUTION_SCOPE"] = "dev";
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "OPENBLAS_NUM_THREADS"}) {
            if (const char* value = std::getenv(name)) {
                env[name] = value;
            }
        }
        if (bin_ != QUOREL_BIN_DIR) {
            // The build's run path names the folder the user cannot enter.
            env["LD_LIBRARY_PATH"] = bin_.string();
        }
        for (const auto& [name, value] : more) {
            env[name] = value;
        }
        // As for any child of the tests, an empty value unsets a variable.
        for (const auto& [name, value] : env) {
            if (!value.empty()) {
                command.push_back(name + "=" + value);
            }
        }
        command.push_back(program);
        command.insert(command.end(), args.begin(), args.end());
        return std::make_unique<LiveProcess>(kStack, command, env_);
    }
    // The portal's prompt answered: "share" (the first row, or the first
    // whose name holds `row`) or "cancel".
    std::unique_ptr<LiveProcess> answer(const std::string& how, const std::string& row = "") const {
        return run("/usr/bin/python3", {script("a11y.py"), how, "120", row});
    }
    pid_t pid(const std::string& part) const {
        LiveProcess asked(kStack, {"pid", part}, env_);
        asked.wait(30s);
        return static_cast<pid_t>(std::atoi(asked.out().c_str()));
    }
    // A client of the session in the background, ended with the stack.
    bool client(const std::string& name, const std::vector<std::string>& command) const {
        std::vector<std::string> args{"bg", name};
        args.insert(args.end(), command.begin(), command.end());
        LiveProcess started(kStack, args, env_);
        return started.wait(30s) == 0;
    }

private:
    bool user_reaches(const std::filesystem::path& program) const {
        LiveProcess reach(kStack, {"run", "test", "-x", program.string()}, env_);
        return reach.wait(30s) == 0;
    }
    static bool link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
        namespace fs = std::filesystem;
        std::error_code error;
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links, error);
        if (error) {
            fs::remove_all(to, error);
            fs::copy(from, to, fs::copy_options::recursive, error);
        }
        return !error;
    }

    std::filesystem::path folder_;
    std::filesystem::path bin_;
    std::filesystem::path scripts_;
    std::map<std::string, std::string> env_;
    std::string error_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

// The capture service of `sources` (ids) beside the stack's sine
// microphone, its messages one a line on standard output.
struct CaptureService {
    CaptureService(const DesktopStack& stack, const std::vector<std::string>& sources,
                   const std::map<std::string, std::string>& env = {})
        : stack(stack) {
        std::string list;
        for (const std::string& id : sources) {
            list += R"({"source":")" + id + R"("},)";
        }
        tool = stack.run(stack.program("quorel-ipc"),
                         {"spawn", "local_capture",
                          R"({"sources":[)" + list + R"({"source":"wl_sine"}],"queue_configuration":"Balanced"})"},
                         env);
    }
    ::testing::AssertionResult ready() {
        if (!tool->wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 120s)) {
            return ::testing::AssertionFailure() << tool->out() << tool->err();
        }
        return ::testing::AssertionSuccess();
    }
    // Starts a take of `screen` into screen.mov and of the microphone into
    // mic.wav, and waits until both recorded.
    ::testing::AssertionResult start(const std::string& screen) {
        const std::size_t from = tool->out().size();
        const auto path = [&](const char* name) { return (stack.home() / name).string(); };
        const std::string ids = screen.empty() ? R"("wl_sine")" : "\"" + screen + R"(","wl_sine")";
        const std::string medias = screen.empty() ? R"("wl_sine":"m2")" : "\"" + screen + R"(":"m1","wl_sine":"m2")";
        tool->write_input(R"({"StartRecording":[[)" + ids + R"(],{"context":{"project_id":"p","scene_id":"s","take_id":"t"},)"
                          R"("destination_ids":{)" + medias + R"(},"destination_paths":{"m1":")" + path("screen.mov") +
                          R"(","m2":")" + path("mic.wav") + R"("},"preferred_video_encoder":{"kind":"Hardware"}}]})" "\n");
        for (const std::string media : {"m1", "m2"}) {
            if (media == "m1" && screen.empty()) {
                continue;
            }
            if (!tool->wait_for_output(R"("media_id":")" + media + R"(","offset":)", 60s, from)) {
                return ::testing::AssertionFailure() << "no offset of " << media << "\n" << tool->out().substr(from);
            }
        }
        return ::testing::AssertionSuccess();
    }
    // Ready, then a take of `screen` (or of the microphone alone) `length`
    // long, then the service's end.
    ::testing::AssertionResult record(const std::string& screen, std::chrono::seconds length) {
        if (auto readied = ready(); !readied) {
            return readied;
        }
        if (auto started = start(screen); !started) {
            return started;
        }
        std::this_thread::sleep_for(length);  // recording time, no wait for a state
        return stop();
    }
    ::testing::AssertionResult stop() {
        const std::size_t from = tool->out().size();
        tool->write_input("\"StopRecording\"\n");
        if (!tool->wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 60s, from)) {
            return ::testing::AssertionFailure() << tool->out().substr(from) << tool->err();
        }
        tool->close_input();
        if (tool->wait(60s) != 0) {
            return ::testing::AssertionFailure() << "the service did not end well\n" << tool->err();
        }
        return ::testing::AssertionSuccess();
    }

    const DesktopStack& stack;
    std::unique_ptr<LiveProcess> tool;
};

// The service's failure reports; a source below its rate (a busy machine)
// records on and is none.
std::size_t failures(const std::string& out) {
    std::size_t count = 0;
    for (const char* head : {R"("ErrorPacket":{"error":{"Other")", R"("ErrorPacket":{"error":")"}) {
        for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
            ++count;
        }
    }
    return count;
}

// Waits until the tool's output or its log records (standard error) hold
// `text`.
bool logged(LiveProcess& tool, const std::string& text, std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while ((tool.out() + tool.err()).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Reads both streams for a while; the text is never printed.
        tool.wait_for_output("\x01", 100ms, tool.out().size());
    }
    return true;
}

std::size_t count_in(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The portal's display source the way source detection lists it.
std::string portal_display(const DesktopStack& stack) {
    auto probe = stack.run(stack.program("quorel-capture-probe"), {"list"});
    probe->wait(120s);
    const std::string out = probe->out();
    const std::size_t at = out.find("portal-");
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t end = out.find_first_of("\" \n,", at);
    return out.substr(at, end - at);
}

// What ffprobe says of a file's first stream and length, "key=value" lines.
std::string probe(const std::filesystem::path& file) {
    LiveProcess ffprobe("/usr/bin/ffprobe",
                        {"-v", "error", "-count_frames", "-show_entries",
                         "format=duration:stream=width,height,nb_read_frames", "-of", "default=nw=1", file.string()},
                        {});
    ffprobe.wait(60s);
    return ffprobe.out();
}

double value_of(const std::string& probed, const std::string& key) {
    const std::size_t at = probed.find(key + "=");
    return at == std::string::npos ? -1 : std::atof(probed.c_str() + at + key.size() + 1);
}

// The file's pictures, `width` x `height` RGB.
std::vector<std::string> pictures(const std::filesystem::path& file, int width, int height) {
    const std::string command = "ffmpeg -v error -i '" + file.string() + "' -f rawvideo -pix_fmt rgb24 -";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::vector<std::string> all;
    std::string picture(static_cast<std::size_t>(width) * height * 3, '\0');
    while (pipe != nullptr && std::fread(picture.data(), 1, picture.size(), pipe) == picture.size()) {
        all.push_back(picture);
    }
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    return all;
}

// How many distinct colours a picture holds, up to `limit`.
std::size_t colours(const std::string& picture, std::size_t limit = 16) {
    std::vector<std::string> seen;
    for (std::size_t at = 0; at + 3 <= picture.size() && seen.size() < limit; at += 3 * 97) {
        const std::string colour = picture.substr(at, 3);
        if (std::find(seen.begin(), seen.end(), colour) == seen.end()) {
            seen.push_back(colour);
        }
    }
    return seen.size();
}

// A monitor showing a moving picture (weston-simple-shm): its take holds the
// compositor's screen at the monitor's size, changing from frame to frame,
// beside the microphone.
TEST(ScreenCastDesktop, AMonitorTakeRecordsTheCompositorsMovingScreen) {
    DesktopStack stack(Settings{{"WL_SIZE", "1280x720"}});
    ASSERT_EQ(stack.error(), "");
    ASSERT_TRUE(stack.client("shm", {"weston-simple-shm"}));
    const std::string display = portal_display(stack);
    ASSERT_NE(display, "");
    CaptureService service(stack, {display});
    auto answer = stack.answer("share");
    ASSERT_TRUE(service.record(display, 3s));
    EXPECT_EQ(failures(service.tool->out()), 0u) << service.tool->out();
    const std::string probed = probe(stack.home() / "screen.mov");
    EXPECT_EQ(value_of(probed, "width"), 1280) << probed;
    EXPECT_EQ(value_of(probed, "height"), 720) << probed;
    // A busy machine may keep few of the frames.
    EXPECT_GT(value_of(probed, "nb_read_frames"), 10) << probed;
    const auto all = pictures(stack.home() / "screen.mov", 1280, 720);
    ASSERT_GT(all.size(), 10u);
    EXPECT_GT(colours(all.back()), 2u);
    EXPECT_NE(all[all.size() / 2], all.back());
    EXPECT_GT(value_of(probe(stack.home() / "mic.wav"), "duration"), 2.5);
}

// A window of the whole shell's window list (the portal lists windows
// through gnome-shell), recorded as the compositor's crop region of it: the
// file is the window's size, not the monitor's, and shows the window.
TEST(ScreenCastDesktop, AWindowTakeRecordsTheWindowAtItsOwnSize) {
    DesktopStack stack(Settings{{"WL_SIZE", "1280x720"}, {"WL_COMPOSITOR", "gnome-shell"}});
    ASSERT_EQ(stack.error(), "");
    ASSERT_TRUE(stack.client("shm", {"weston-simple-shm"}));
    CaptureService service(stack, {"portal-window"});
    auto answer = stack.answer("share");
    ASSERT_TRUE(service.record("portal-window", 3s));
    EXPECT_EQ(failures(service.tool->out()), 0u) << service.tool->out();
    const std::string probed = probe(stack.home() / "screen.mov");
    // weston-simple-shm's window is 250 x 250.
    EXPECT_EQ(value_of(probed, "width"), 250) << probed << answer->out();
    EXPECT_EQ(value_of(probed, "height"), 250) << probed;
    const auto all = pictures(stack.home() / "screen.mov", 250, 250);
    ASSERT_GT(all.size(), 10u);
    EXPECT_GT(colours(all.back()), 2u);
    EXPECT_NE(all[all.size() / 2], all.back());
}

// A window that grows mid-take goes on in the file's first size, scaled
// with black bars beside it: the file lasts the take, its source never
// fails.
TEST(ScreenCastDesktop, AWindowResizedMidTakeGoesOnInTheFilesFirstSize) {
    DesktopStack stack(Settings{{"WL_SIZE", "1280x720"}, {"WL_COMPOSITOR", "gnome-shell"}});
    ASSERT_EQ(stack.error(), "");
    // A GTK window of 400 x 300 that becomes 800 x 300 when its file goes.
    const auto grow = stack.home() / "grow";
    const auto shown = stack.home() / "shown";
    std::ofstream(grow) << "";
    const std::string script =
        "import gi, os\n"
        "gi.require_version('Gtk', '3.0')\n"
        "from gi.repository import Gtk, GLib\n"
        "w = Gtk.Window(title='quorel-resized')\n"
        "w.set_default_size(400, 300)\n"
        "w.add(Gtk.DrawingArea())\n"
        "w.connect('map-event', lambda *_: open('" + shown.string() + "', 'w').close())\n"
        "w.show_all()\n"
        "def check():\n"
        "    if not os.path.exists('" + grow.string() + "'):\n"
        "        w.resize(800, 300)\n"
        "        return False\n"
        "    return True\n"
        "GLib.timeout_add(100, check)\n"
        "w.connect('destroy', Gtk.main_quit)\n"
        "Gtk.main()\n";
    ASSERT_TRUE(stack.client("gtk", {"/usr/bin/python3", "-c", script}));
    // On the screen before the prompt lists the windows.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!std::filesystem::exists(shown) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(std::filesystem::exists(shown));
    // A still window's first picture waits for the compositor to paint it
    // into the stream, which on a loaded machine took longer than the 5 s a
    // source has to start: the size is what this test checks.
    CaptureService service(stack, {"portal-window"}, {{"QUOREL_TIMINGS", "initializing_source_timeout=60s"}});
    auto answer = stack.answer("share", "quorel-resized");
    ASSERT_TRUE(service.ready());
    ASSERT_TRUE(service.start("portal-window"));
    std::this_thread::sleep_for(2s);  // recording time, no wait for a state
    std::filesystem::remove(grow);
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(service.stop());
    EXPECT_EQ(failures(service.tool->out()), 0u) << service.tool->out();
    const std::string probed = probe(stack.home() / "screen.mov");
    const int width = static_cast<int>(value_of(probed, "width"));
    const int height = static_cast<int>(value_of(probed, "height"));
    // The first size (the window with its frame, if any) stays the file's.
    EXPECT_LT(width, 700) << probed;
    EXPECT_GT(value_of(probed, "duration"), 4.0) << probed;
    const auto all = pictures(stack.home() / "screen.mov", width, height);
    ASSERT_GT(all.size(), 20u);
    // After the change the wider window fills the width: black above and
    // below, where the first pictures showed the window.
    const auto row_black = [&](const std::string& picture, int y) {
        for (int x = 0; x < width; x += 7) {
            const auto* at = reinterpret_cast<const unsigned char*>(picture.data()) + (std::size_t(y) * width + x) * 3;
            if (at[0] > 24 || at[1] > 24 || at[2] > 24) {
                return false;
            }
        }
        return true;
    };
    EXPECT_FALSE(row_black(all.front(), height / 8));
    EXPECT_TRUE(row_black(all.back(), 2));
    EXPECT_FALSE(row_black(all.back(), height / 2));
}

// The user's Cancel fails the screen alone, named: the microphone beside it
// records the take.
TEST(ScreenCastDesktop, ACancelledPromptFailsOnlyTheScreenWithTheReason) {
    DesktopStack stack(Settings{{"WL_SIZE", "1280x720"}});
    ASSERT_EQ(stack.error(), "");
    const std::string display = portal_display(stack);
    ASSERT_NE(display, "");
    CaptureService service(stack, {display});
    auto answer = stack.answer("cancel");
    ASSERT_TRUE(service.tool->wait_for_output(
        R"(message {"ErrorPacket":{"error":{"Other":"Screen sharing was cancelled"},"source":")" + display + "\"}}\n",
        120s))
        << service.tool->out() << answer->out();
    ASSERT_TRUE(service.record("", 2s));
    EXPECT_GT(value_of(probe(stack.home() / "mic.wav"), "duration"), 1.5);
}

// PipeWire killed mid-take ends the screen's stream, named, and its file
// where it got; the microphone records on to the end of the take.
TEST(ScreenCastDesktop, PipeWireKilledMidTakeEndsOnlyTheScreen) {
    DesktopStack stack(Settings{{"WL_SIZE", "1280x720"}});
    ASSERT_EQ(stack.error(), "");
    const std::string display = portal_display(stack);
    ASSERT_NE(display, "");
    CaptureService service(stack, {display});
    auto answer = stack.answer("share");
    ASSERT_TRUE(service.ready());
    ASSERT_TRUE(service.start(display));
    std::this_thread::sleep_for(2s);  // recording time, no wait for a state
    const std::size_t killed_at = service.tool->out().size();
    ASSERT_EQ(::kill(stack.pid("pipewire"), SIGKILL), 0);
    ASSERT_TRUE(service.tool->wait_for_output(R"("Other":"Screen sharing stream ended: )", 60s, killed_at))
        << service.tool->out().substr(killed_at);
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(service.stop());
    const std::string screen = probe(stack.home() / "screen.mov");
    EXPECT_GT(value_of(screen, "nb_read_frames"), 5) << screen;
    EXPECT_GT(value_of(probe(stack.home() / "mic.wav"), "duration"), 3.5);
}

// A portal that answers after 7 s (its front-end held up): source detection
// and the capture service wait for it and take the same path, the portal's;
// the take records its screen.
TEST(ScreenCastDesktop, APortalThatAnswersLateStillServesBothDetectionAndTheTake) {
    DesktopStack stack(Settings{{"WL_SIZE", "1280x720"}});
    ASSERT_EQ(stack.error(), "");
    const std::string display = portal_display(stack);
    ASSERT_NE(display, "");
    std::filesystem::remove(stack.home() / "screen-path");
    const pid_t portal = stack.pid("portal");
    ASSERT_GT(portal, 0);
    ASSERT_EQ(::kill(portal, SIGSTOP), 0);
    // A home of its own (each quorel-ipc listens in its home), the file of
    // the screen path the same.
    const auto detect_home = stack.home() / "detect";
    ASSERT_EQ(stack.run("/bin/mkdir", {detect_home.string()})->wait(30s), 0);
    auto detect = stack.run(stack.program("quorel-ipc"), {"spawn", "source_detect", "{}"},
                            {{"HOME", detect_home.string()}, {"XDG_DATA_HOME", (detect_home / "data").string()}});
    CaptureService service(stack, {display});
    std::this_thread::sleep_for(7s);  // the portal held up, as a busy desktop's is
    ASSERT_EQ(::kill(portal, SIGCONT), 0);
    ASSERT_TRUE(detect->wait_for_output("SourcesUpdated", 120s)) << detect->out() << detect->err();
    EXPECT_NE(detect->out().find("\"" + display + "\""), std::string::npos) << detect->out();
    auto answer = stack.answer("share");
    ASSERT_TRUE(service.record(display, 2s));
    EXPECT_EQ(failures(service.tool->out()), 0u) << service.tool->out();
    EXPECT_GT(value_of(probe(stack.home() / "screen.mov"), "nb_read_frames"), 5);
    detect->close_input();
    detect->wait(30s);
}

// A take asked for while the desktop's "share your screen" prompt is open
// waits for it, said once; the stop then ends it at once: the prompt goes,
// the screen fails in words, nothing is recorded, and the service is ready.
TEST(ScreenCastDesktop, AStopWhileThePromptIsOpenEndsTheTakeAndClosesThePrompt) {
    DesktopStack stack(Settings{{"WL_SIZE", "1280x720"}});
    ASSERT_EQ(stack.error(), "");
    const std::string display = portal_display(stack);
    ASSERT_NE(display, "");
    CaptureService service(stack, {display});
    auto& tool = *service.tool;
    auto shown = stack.answer("shown");
    ASSERT_EQ(shown->wait(180s), 0) << shown->out() << tool.out() << tool.err();
    const std::string waits = "Source " + display + " waits for the desktop's screen-sharing prompt to be answered";
    ASSERT_TRUE(logged(tool, waits)) << tool.out() << tool.err();
    const std::string screen_file = (stack.home() / "screen.mov").string();
    const std::string mic_file = (stack.home() / "mic.wav").string();
    tool.write_input(R"({"StartRecording":[[")" + display + R"(","wl_sine"],{"context":{"project_id":"p","scene_id":"s","take_id":"t"},)"
                     R"("destination_ids":{")" + display + R"(":"m1","wl_sine":"m2"},"destination_paths":{"m1":")" +
                     screen_file + R"(","m2":")" + mic_file + R"("},"preferred_video_encoder":{"kind":"Hardware"}}]})" "\n");
    ASSERT_TRUE(logged(tool, "Cannot start recording session, status is not ready. Trying to delay it...")) << tool.err();
    const std::size_t stopped_at = tool.out().size();
    tool.write_input("\"StopRecording\"\n");
    ASSERT_TRUE(tool.wait_for_output(
        R"(message {"ErrorPacket":{"error":{"Other":"Screen sharing was stopped while the desktop asked what to share"},"source":")" +
            display + "\"}}\n",
        120s, stopped_at))
        << tool.out().substr(stopped_at) << tool.err();
    ASSERT_TRUE(tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 60s, stopped_at))
        << tool.out().substr(stopped_at);
    auto gone = stack.answer("gone");
    EXPECT_EQ(gone->wait(180s), 0) << gone->out();
    tool.close_input();
    EXPECT_EQ(tool.wait(60s), 0) << tool.err();
    const std::string all = tool.out() + tool.err();
    EXPECT_TRUE(logged(tool, "Start recording request cancelled by a stop request")) << all;
    EXPECT_EQ(all.find(R"(","offset":)"), std::string::npos) << all;
    EXPECT_FALSE(std::filesystem::exists(screen_file));
    EXPECT_FALSE(std::filesystem::exists(mic_file));
    EXPECT_EQ(count_in(all, waits), 1u) << all;
    EXPECT_EQ(all.find("InitializationSourceTimeout"), std::string::npos) << all;
}

// The portal's back-end killed mid-take (the desktop's sharing ends under
// the program): the screen's file ends where its stream did, told with the
// reason, while the microphone records to the take's end.
TEST(ScreenCastDesktop, ABackEndKilledMidTakeEndsTheScreensFileWithItsStream) {
    DesktopStack stack(Settings{{"WL_SIZE", "1280x720"}});
    ASSERT_EQ(stack.error(), "");
    ASSERT_TRUE(stack.client("shm", {"weston-simple-shm"}));
    const std::string display = portal_display(stack);
    ASSERT_NE(display, "");
    CaptureService service(stack, {display}, {{"QUOREL_TIMINGS", "local_capture_status_period=250ms"}});
    auto& tool = *service.tool;
    auto answer = stack.answer("share");
    ASSERT_TRUE(service.ready());
    ASSERT_TRUE(service.start(display));
    std::this_thread::sleep_for(2s);  // recording time, no wait for a state
    const pid_t backend = stack.pid("backend");
    ASSERT_GT(backend, 0);
    const std::size_t killed_at = tool.out().size();
    ASSERT_EQ(::kill(backend, SIGKILL), 0);
    const std::string ended = R"({"ErrorPacket":{"error":{"Other":"Screen sharing stream ended: )";
    ASSERT_TRUE(tool.wait_for_output(ended, 60s, killed_at)) << tool.out().substr(killed_at) << tool.err();
    const std::size_t told_at = tool.out().find(ended, killed_at);
    // The take's time when the end was told, from the statuses before it.
    const std::string recording = R"({"StatusUpdate":{"status":{"Recording":{"time":)";
    const std::size_t status = tool.out().rfind(recording, told_at);
    ASSERT_NE(status, std::string::npos);
    const double told_time = std::atof(tool.out().c_str() + status + recording.size());
    std::this_thread::sleep_for(3s);  // the take goes on without the screen
    ASSERT_TRUE(service.stop());
    const std::string screen = probe(stack.home() / "screen.mov");
    // Ended with its stream, not held to the stop as a frozen picture.
    EXPECT_LT(value_of(screen, "duration"), told_time + 0.5) << screen << "\n" << tool.out().substr(killed_at, 2000)
                                                                << tool.err();
    EXPECT_GT(value_of(screen, "nb_read_frames"), 5) << screen;
    EXPECT_GT(value_of(probe(stack.home() / "mic.wav"), "duration"), told_time + 2.5);
    // The service ends well after a stop that found the screen's session gone.
    const std::string log = tool.out() + tool.err();
    EXPECT_EQ(log.find("failed with error"), std::string::npos) << log;
}

// GNOME's portal back-end ends when a session is closed while its prompt is
// open; the bus starts it anew for the next take, which may reach it before
// it serves screen sharing (here about one run in three): its screen is then
// waited for until the new back-end serves it, and recorded.
TEST(ScreenCastDesktop, ATakeAfterThePortalsBackEndRestartedRecordsItsScreen) {
    DesktopStack stack(Settings{{"WL_SIZE", "1280x720"}});
    ASSERT_EQ(stack.error(), "");
    ASSERT_TRUE(stack.client("shm", {"weston-simple-shm"}));
    const std::string display = portal_display(stack);
    ASSERT_NE(display, "");
    CaptureService first(stack, {display});
    auto shown = stack.answer("shown");
    ASSERT_EQ(shown->wait(180s), 0) << shown->out();
    first.tool->write_input("\"StopRecording\"\n");
    ASSERT_TRUE(first.tool->wait_for_output("Screen sharing was stopped while the desktop asked what to share", 120s))
        << first.tool->out() << first.tool->err();
    // At once, as a user's next take: the back-end is gone or new. A home
    // of its own (each quorel-ipc listens in its home).
    const auto second_home = stack.home() / "second";
    ASSERT_EQ(stack.run("/bin/mkdir", {second_home.string()})->wait(30s), 0);
    CaptureService second(stack, {display},
                          {{"HOME", second_home.string()}, {"XDG_DATA_HOME", (second_home / "data").string()}});
    auto answer = stack.answer("share");
    ASSERT_TRUE(second.record(display, 2s)) << answer->out();
    EXPECT_EQ(failures(second.tool->out()), 0u) << second.tool->out() << second.tool->err();
    EXPECT_GT(value_of(probe(stack.home() / "screen.mov"), "nb_read_frames"), 5);
    first.tool->close_input();
    EXPECT_EQ(first.tool->wait(60s), 0) << first.tool->err();
}

}  // namespace
