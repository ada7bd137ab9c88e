// The main process as a user starts it, without a display
// (QUOREL_HEADLESS=1): single instance, start-up commands, standard input,
// and the ways it ends.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "made_id.hpp"
#include "quorel_export_timeline_testing/project.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_persistence/project_database.hpp"
#include "run_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;

constexpr const char* kListening = "Service IPC listener started on: ";
constexpr const char* kSecondary = "Secondary instance detected, sending relevant control requests to main instance...";
constexpr auto kLimit = 60s;

// Every process of a test shares one home, data folder and lock folder.
class MainProcessTest : public ::testing::Test {
protected:
    std::map<std::string, std::string> env(const std::string& scope = "") const {
        return quorel::testing::headless_main_env(home_.path(), scope);
    }

    LiveProcess start(const std::vector<std::string>& args, const std::string& scope = "") const {
        std::vector<std::string> all{"main"};
        all.insert(all.end(), args.begin(), args.end());
        return LiveProcess(quorel::testing::quorel_binary().string(), all, env(scope));
    }

    fs::path socket(const std::string& scope) const {
        return home_.path() / "data" / "quorel" / "ipc" / (scope + "-quorel_main.sock");
    }

    TempDir home_;
};

std::size_t position(const std::string& text, const std::string& part) {
    const std::size_t at = text.find(part);
    EXPECT_NE(at, std::string::npos) << part << "\nin:\n" << text;
    return at;
}

// The `command` lines printed, in order, but for the settings' and the
// activity's loads, which their actors send at every start.
std::vector<std::string> command_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        end = end == std::string::npos ? out.size() : end;
        const std::string line = out.substr(start, end - start);
        if (line.starts_with("command ") && line.find(R"("kind":"settings.update")") == std::string::npos &&
            line.find(R"("kind":"app.activity.update")") == std::string::npos) {
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

// The threads of `pid` that may take SIGTERM or SIGINT, by name, one a line.
// A thread inside `sigwait` shows the signals it waits for unblocked.
std::string threads_taking_exit_signals(pid_t pid) {
    constexpr unsigned long long kExitSignals = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1));
    std::string names;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        std::string name;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:\t")) {
                name = line.substr(6);
            } else if (line.starts_with("SigBlk:\t") &&
                       (std::stoull(line.substr(8), nullptr, 16) & kExitSignals) != kExitSignals) {
                names += name + "\n";
            }
        }
    }
    return names;
}

// Whichever thread is up when the signal comes, the signal thread takes it:
// no other thread of the process, nor one a library started as it loaded,
// may. Each signal, at several starts, quits as the user does, with status 0.
TEST_F(MainProcessTest, StartsListeningAndEndsOnASignalOrAnExitRequest) {
    for (int round = 0; round < 6; ++round) {
        const int signal = round % 2 == 0 ? SIGTERM : SIGINT;
        SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(signal));
        LiveProcess main = start({});
        ASSERT_TRUE(main.wait_for_output(kListening, kLimit)) << main.out() << main.err();
        const std::string taking = threads_taking_exit_signals(main.pid());
        EXPECT_TRUE(taking.empty() || taking == "signals\n") << taking;
        if (round == 0) {
            const std::string& out = main.out();
            const std::size_t ui =
                position(out, "Loading UI from target: Bundled (Ok(Bundle(\"" +
                                  (quorel::testing::quorel_binary().parent_path() / "resources" / "ui").string() +
                                  "\")))");
            EXPECT_LT(ui, position(out, kListening));
            EXPECT_TRUE(fs::exists(socket("prod")));
        }
        ::kill(main.pid(), signal);
        EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
        const std::string& out = main.out();
        EXPECT_LT(position(out, "Received signal " + std::to_string(signal) + ", requesting exit"),
                  position(out, "Eventloop ended, waiting for clean runtime shutdown..."));
        EXPECT_LT(position(out, "Eventloop ended, waiting for clean runtime shutdown..."),
                  position(out, "Exiting the main process"));
        // One exit request; a slow start may still send what its loading
        // found (the activity, the settings) beside it.
        const auto commands = command_lines(out);
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                                [](const std::string& line) { return line.find("\"request.exit\"") != std::string::npos; }),
                  1)
            << out;
    }
    {
        LiveProcess main = start({});
        ASSERT_TRUE(main.wait_for_output(kListening, kLimit)) << main.out() << main.err();
        main.write_input("{\"kind\":{\"kind\":\"request.exit\"}}\n");
        EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
        EXPECT_LT(position(main.out(), "Eventloop ended, waiting for clean runtime shutdown..."),
                  position(main.out(), "Exiting the main process"));
        const auto commands = command_lines(main.out());
        ASSERT_EQ(commands.size(), 1U) << main.out();
        EXPECT_NE(commands[0].find("\"request.exit\""), std::string::npos) << commands[0];
    }
}

TEST_F(MainProcessTest, ASecondInstanceHandsOverItsTargetAndExits) {
    LiveProcess main = start({});
    ASSERT_TRUE(main.wait_for_output(kListening, kLimit)) << main.out() << main.err();

    {
        LiveProcess second = start({});
        EXPECT_EQ(second.wait(kLimit), 0) << second.out() << second.err();
        EXPECT_NE(second.out().find(kSecondary), std::string::npos) << second.out();
    }
    {
        const auto start_time = std::chrono::steady_clock::now();
        LiveProcess second = start({(home_.path() / "Demo.qxprojbundle").string()});
        EXPECT_EQ(second.wait(kLimit), 0) << second.out() << second.err();
        EXPECT_GE(std::chrono::steady_clock::now() - start_time, 1s);
        EXPECT_NE(second.out().find(kSecondary), std::string::npos) << second.out();
    }
    {
        // A main process of another scope runs beside this one.
        LiveProcess dev = start({}, "dev");
        EXPECT_TRUE(dev.wait_for_output(kListening, kLimit)) << dev.out() << dev.err();
        EXPECT_TRUE(fs::exists(socket("dev")));
        ::kill(dev.pid(), SIGTERM);
        EXPECT_EQ(dev.wait(kLimit), 0) << dev.out() << dev.err();
    }
    {
        // The lock is held but nobody listens.
        fs::remove(socket("prod"));
        LiveProcess second = start({"quorel://open?x=1"});
        EXPECT_EQ(second.wait(kLimit), 3) << second.out() << second.err();
        EXPECT_NE((second.out() + second.err()).find("Failed to send control requests to main instance: "),
                  std::string::npos)
            << second.out() << second.err();
    }

    // A killed main process leaves its lock behind for the next start.
    ::kill(main.pid(), SIGKILL);
    EXPECT_EQ(main.wait(kLimit), 128 + SIGKILL);
    LiveProcess next = start({});
    ASSERT_TRUE(next.wait_for_output(kListening, kLimit)) << next.out() << next.err();
    EXPECT_EQ(next.out().find(kSecondary), std::string::npos);
    next.close_input();
    ::kill(next.pid(), SIGTERM);
    EXPECT_EQ(next.wait(kLimit), 0) << next.out() << next.err();
}

// A data folder whose socket path passes the 107 bytes a socket address
// holds: the main process still listens and a second start reaches it.
TEST_F(MainProcessTest, ALongDataFolderStillListensAndIsReached) {
    fs::path data = home_.path() / "d";
    while (data.string().size() < 120) {
        data /= "long-folder-name";
    }
    data = fs::path(data.string().substr(0, 120));
    ASSERT_EQ(data.string().size(), 120U);
    auto env = this->env();
    env["XDG_DATA_HOME"] = data.string();
    LiveProcess main(quorel::testing::quorel_binary().string(), {"main"}, env);
    ASSERT_TRUE(main.wait_for_output(kListening, kLimit)) << main.out() << main.err();
    {
        LiveProcess second(quorel::testing::quorel_binary().string(), {"main", "quorel://open?x=1"}, env);
        EXPECT_EQ(second.wait(kLimit), 0) << second.out() << second.err();
        EXPECT_NE(second.out().find(kSecondary), std::string::npos) << second.out();
    }
    EXPECT_TRUE(main.wait_for_output("quorel://open?x=1", kLimit)) << main.out();
    ::kill(main.pid(), SIGTERM);
    EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
}

// A second start in another folder hands over the project it names by a
// relative path as the path from that folder.
TEST_F(MainProcessTest, ASecondStartHandsOverARelativeProjectPathFromItsOwnFolder) {
    LiveProcess main = start({});
    ASSERT_TRUE(main.wait_for_output(kListening, kLimit)) << main.out() << main.err();
    const fs::path elsewhere = home_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    {
        LiveProcess second(quorel::testing::quorel_binary().string(), {"main", "Demo.qxprojbundle"}, env(), elsewhere);
        EXPECT_EQ(second.wait(kLimit), 0) << second.out() << second.err();
    }
    EXPECT_TRUE(main.wait_for_output("Opening project from path: " + (elsewhere / "Demo.qxprojbundle").string(), kLimit))
        << main.out();
    ::kill(main.pid(), SIGTERM);
    EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
}

// A browser that `xdg-open` became may run on for good: quitting does not
// wait for it.
TEST_F(MainProcessTest, QuittingDoesNotWaitForAnOpenedBrowser) {
    const fs::path bin = home_.path() / "bin";
    const fs::path started = home_.path() / "browser-pid";
    fs::create_directories(bin);
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\necho $$ > '" << started.string() << ".tmp'\nmv '" << started.string() << ".tmp' '"
               << started.string() << "'\nexec sleep 600 >/dev/null 2>&1\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    auto env = this->env();
    env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    LiveProcess main(quorel::testing::quorel_binary().string(), {"main"}, env);
    ASSERT_TRUE(main.wait_for_output(kListening, kLimit)) << main.out() << main.err();
    main.write_input(R"({"kind":{"kind":"request.open_url","url":"https://example.org/"}})" "\n");
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fs::exists(started)) << main.out() << main.err();
    std::ifstream pid_file(started);
    pid_t browser = 0;
    pid_file >> browser;
    ASSERT_GT(browser, 0);
    main.write_input("{\"kind\":{\"kind\":\"request.exit\"}}\n");
    EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
    // Shutdown used to join the thread waiting on the child, until the main
    // process gave up on its runtime: the runtime now stops on its own while
    // the browser still runs.
    EXPECT_EQ(::kill(browser, 0), 0);
    const std::string log = main.out() + main.err();
    EXPECT_EQ(log.find("Runtime did not stop"), std::string::npos) << log;
    EXPECT_NE(log.find("Exiting the main process"), std::string::npos) << log;
    ::kill(browser, SIGKILL);
}

TEST_F(MainProcessTest, TheCommandLineBecomesStartUpCommandsAndInputLinesAreApplied) {
    {
        LiveProcess main = start({"--tool", "edit"});
        // The settings and activity records are sent at start too: the input
        // goes only once the start-up command is through.
        ASSERT_TRUE(main.wait_for_output("\"request.project.active_tool.update\"", kLimit))
            << main.out() << main.err();
        main.write_input("{\"kind\":{\"kind\":\"app.active_screen.update\",\"screen\":{\"kind\":\"Settings\"}}}\n");
        ASSERT_TRUE(main.wait_for_output("patch ", kLimit)) << main.out() << main.err();
        main.write_input("not json\n");
        ASSERT_TRUE(main.wait_for_output("error ", kLimit)) << main.out() << main.err();
        ::kill(main.pid(), SIGTERM);
        EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
        const auto commands = command_lines(main.out());
        ASSERT_GE(commands.size(), 2U) << main.out();
        EXPECT_NE(commands[0].find("\"request.project.active_tool.update\""), std::string::npos) << commands[0];
        EXPECT_NE(commands[0].find("\"Edit\""), std::string::npos) << commands[0];
        EXPECT_EQ(commands[0].find("\"scope\":{"), std::string::npos) << commands[0];
        EXPECT_NE(commands[1].find("\"app.active_screen.update\""), std::string::npos) << commands[1];
        EXPECT_NE(main.out().find("\npatch "), std::string::npos);
    }
    {
        LiveProcess main = start({"--tool", "Edit"});
        ASSERT_TRUE(main.wait_for_output(kListening, kLimit)) << main.out() << main.err();
        main.write_input("{\"kind\":{\"kind\":\"request.exit\"}}\n");
        EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
        EXPECT_NE((main.out() + main.err()).find("Unknown tool: Edit"), std::string::npos) << main.err();
        const auto commands = command_lines(main.out());
        ASSERT_EQ(commands.size(), 1U) << main.out();
        EXPECT_NE(commands[0].find("\"request.exit\""), std::string::npos);
    }
    {
        const std::string path = (home_.path() / "New.qxprojbundle").string();
        LiveProcess main = start({path, "--template", "empty", "--create-if-not-exist"});
        ASSERT_TRUE(main.wait_for_output("\"request.project.open\"", kLimit)) << main.out() << main.err();
        ::kill(main.pid(), SIGTERM);
        EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
        const auto commands = command_lines(main.out());
        ASSERT_GE(commands.size(), 1U);
        EXPECT_NE(commands[0].find("\"project_path\":\"" + path + "\""), std::string::npos) << commands[0];
        EXPECT_NE(commands[0].find("\"template\":\"empty\""), std::string::npos) << commands[0];
        EXPECT_NE(commands[0].find("\"create_if_not_exist\":true"), std::string::npos) << commands[0];
    }
    {
        // The condition's time-out, 3 s, shortened.
        auto environment = env();
        environment["QUOREL_TIMINGS"] = "preview_first_take_timeout=300ms";
        LiveProcess main(quorel::testing::quorel_binary().string(), {"main", "--preview-first-take"}, environment);
        const std::string text = "Unable to preview first take: Unable to wait for condition, timed out";
        const auto start_time = std::chrono::steady_clock::now();
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() - start_time < kLimit) {
            main.wait_for_output("\n", 100ms, main.out().size());
            seen = (main.out() + main.err()).find(text) != std::string::npos;
        }
        EXPECT_TRUE(seen) << main.out() << main.err();
        ::kill(main.pid(), SIGTERM);
        EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
    }
}

// A video export asked for by the page runs through the export actor: its
// notification, and its outcome once the task has ended.
TEST_F(MainProcessTest, AVideoExportRequestShowsTheExportNotification) {
    const fs::path answers = home_.path() / "answers";
    const fs::path output = home_.path() / "Export.mp4";
    std::ofstream(answers) << output.string() << "\n";
    auto environment = env();
    environment["QUOREL_DIALOG_ANSWERS"] = answers.string();
    const std::string path = (home_.path() / "Exported.qxprojbundle").string();
    fs::create_directories(path);
    LiveProcess main(quorel::testing::quorel_binary().string(),
                     {"main", path, "--template", "empty", "--create-if-not-exist"}, environment);
    ASSERT_TRUE(main.wait_for_output("\"app.activity.recent_projects.insert\"", kLimit)) << main.out() << main.err();
    const std::string& out = main.out();
    const std::string key = R"("project":{"id":")";
    const std::size_t at = out.find(key, out.find("\"app.activity.recent_projects.insert\""));
    ASSERT_NE(at, std::string::npos) << out;
    const std::string id = out.substr(at + key.size(), 36);
    main.write_input(R"({"kind":{"kind":"request.project.export_video"},"scope":{"kind":"Project","project_id":")" + id +
                     "\"}}\n");
    ASSERT_TRUE(main.wait_for_output(R"("title":"Exporting video...")", kLimit)) << main.out() << main.err();
    // The outcome, whatever it is, ends the notification's progress.
    ASSERT_TRUE(main.wait_for_output(R"("kind":"notification.update")", kLimit)) << main.out() << main.err();
    main.write_input("{\"kind\":{\"kind\":\"request.exit\"}}\n");
    EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
    // The export actor itself, not a stand-in, took the path the dialog answered.
    EXPECT_NE((main.out() + main.err()).find("Starting video export for project " + id + " in path " + output.string()),
              std::string::npos)
        << main.out() << main.err();
    // The permission checks take task ids too: the export's is not known.
    EXPECT_NE(main.out().find("\"request.project.export_video.cancel\",\"task_id\":"), std::string::npos)
        << main.out();
}

// A bundle "Recorded.qxprojbundle" in `home` whose one scene plays a screen
// and a microphone recording of `seconds` (`rate` pictures a second) from
// its medias folder, with project id `id`, rendered at 320 x 240.
fs::path recorded_bundle(const fs::path& home, const std::string& id, int seconds, int rate) {
    const fs::path bundle = home / "Recorded.qxprojbundle";
    fs::create_directories(bundle / "medias");
    const std::string screen = quorel::testing::made_id("screen");
    const std::string mic = quorel::testing::made_id("mic");
    const auto ffmpeg = [](const std::string& args) {
        const std::string command = "ffmpeg -nostdin -loglevel error -y " + args;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    };
    const std::string length = std::to_string(seconds);
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=" + std::to_string(rate) + " -t " + length + " -pix_fmt yuv420p '" +
           (bundle / "medias" / (screen + ".mp4")).string() + "'");
    ffmpeg("-f lavfi -i sine=sample_rate=48000 -t " + length + " '" + (bundle / "medias" / (mic + ".wav")).string() + "'");
    using quorel_export_timeline::testing::ClipSegment;
    quorel_export_timeline::testing::ProjectBuilder builder("Recorded");
    const double span = seconds;
    // Where the files were when they were recorded: a location is never
    // saved, so the opened project has none.
    builder.scene("s1", "A")
        .source("src-screen", "Screen")
        .source("src-mic", "Mic")
        .media(screen, std::nullopt, span, "src-screen")
        .media(mic, std::nullopt, span, "src-mic")
        .clip("s1", "c-screen", screen)
        .clip("s1", "c-mic", mic)
        .video(ClipSegment{"v", 0, span, "s1", "t", "c-screen"}, quorel_store::VideoContentKind::Screen)
        .audio(ClipSegment{"a", 0, span, "s1", "t", "c-mic"})
        .layout("s1", "l", 0, span);
    quorel_store::Project project = builder.project();
    project.id = id;
    project.medias.at(screen).kind = quorel_store::MediaKind::Video;
    project.medias.at(mic).kind = quorel_store::MediaKind::Audio;
    project.render_target.width = 320;
    project.render_target.height = 240;
    auto database = quorel_store_persistence::project::open_database((bundle / "project.qxproj").string());
    EXPECT_TRUE(database.has_value()) << database.error().message;
    if (database) {
        EXPECT_TRUE(quorel_store_persistence::project::save_project(*database, project).has_value());
    }
    return bundle;
}

// Opens `bundle` in `main` and asks for its video export.
void open_and_export(LiveProcess& main, const fs::path& bundle, const std::string& id) {
    main.write_input(R"({"kind":{"kind":"request.project.open","project_path":")" + bundle.string() +
                     R"(","template":null,"create_if_not_exist":false}})"
                     "\n");
    ASSERT_TRUE(main.wait_for_output(R"("kind":"project.create")", kLimit)) << main.out() << main.err();
    main.write_input(R"({"kind":{"kind":"request.project.export_video"},"scope":{"kind":"Project","project_id":")" + id +
                     "\"}}\n");
}

// A video export asked for as soon as the opened project is in the store,
// before the media actor has written where its recordings are: the export
// finds them in the bundle all the same and ends complete.
TEST_F(MainProcessTest, AVideoExportRightAfterOpeningAProjectFindsItsRecordings) {
    const std::string id = "00000000-0000-4000-8000-0000000000e1";
    const fs::path bundle = recorded_bundle(home_.path(), id, 1, 30);
    const fs::path answers = home_.path() / "answers";
    const fs::path output = home_.path() / "Recorded.mp4";
    std::ofstream(answers) << output.string() << "\n";
    auto environment = env();
    environment["QUOREL_DIALOG_ANSWERS"] = answers.string();
    LiveProcess main(quorel::testing::quorel_binary().string(), {"main"}, environment);
    open_and_export(main, bundle, id);
    // A render under ASan on a busy machine takes its time.
    ASSERT_TRUE(main.wait_for_output(R"("title":"Export )", 4 * kLimit)) << main.out() << main.err();
    EXPECT_NE(main.out().find(R"("title":"Export complete")"), std::string::npos) << main.out() << main.err();
    main.write_input("{\"kind\":{\"kind\":\"request.exit\"}}\n");
    EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
    EXPECT_EQ(main.err().find("recording screen is missing"), std::string::npos) << main.err();
    EXPECT_TRUE(fs::is_regular_file(output));
}

// A quit while a video export runs ends the export without asking, and
// what it staged beside the chosen file goes with it: the folder is left as
// it was.
TEST_F(MainProcessTest, AQuitDuringAVideoExportLeavesNothingOfIt) {
    const std::string id = "00000000-0000-4000-8000-0000000000e2";
    // Many times longer to export than the quit takes to come.
    const fs::path bundle = recorded_bundle(home_.path(), id, 120, 10);
    const fs::path folder = home_.path() / "exports";
    fs::create_directories(folder);
    const fs::path answers = home_.path() / "answers";
    std::ofstream(answers) << (folder / "Recorded.mp4").string() << "\n";
    auto environment = env();
    environment["QUOREL_DIALOG_ANSWERS"] = answers.string();
    LiveProcess main(quorel::testing::quorel_binary().string(), {"main"}, environment);
    open_and_export(main, bundle, id);
    // Under way once its first progress has reached the notification.
    ASSERT_TRUE(main.wait_for_output(R"("kind":"notification.update")", 4 * kLimit)) << main.out() << main.err();
    ASSERT_FALSE(fs::is_empty(folder));
    main.write_input("{\"kind\":{\"kind\":\"request.exit\"}}\n");
    EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
    // The worker ends its export after the main process has gone.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!fs::is_empty(folder) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// The window manager's own loop, under an X server of the test's own: the
// main process's pid comes from its log lines ("[main:<pid>]").
TEST_F(MainProcessTest, UnderADisplayTheWindowManagerRunsAndSigtermEndsIt) {
    auto environment = env();
    environment["QUOREL_HEADLESS"] = "";
    LiveProcess main("/usr/bin/xvfb-run", {"-a", "-s", "-screen 0 1280x800x24", quorel::testing::quorel_binary().string(), "main"},
                     environment);
    ASSERT_TRUE(main.wait_for_output(kListening, kLimit)) << main.out() << main.err();
    const std::size_t at = main.out().find("[main:");
    ASSERT_NE(at, std::string::npos) << main.out();
    const pid_t pid = static_cast<pid_t>(std::stol(main.out().substr(at + 6)));
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    EXPECT_EQ(main.wait(kLimit), 0) << main.out() << main.err();
    EXPECT_LT(position(main.out(), "Eventloop ended, waiting for clean runtime shutdown..."),
              position(main.out(), "Exiting the main process"));
}

}  // namespace
