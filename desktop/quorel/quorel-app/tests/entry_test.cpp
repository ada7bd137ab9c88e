#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "run_process.hpp"

namespace {

using quorel::testing::run_quorel;
using quorel::testing::TempDir;

// Standard output without the logger's terminal lines ("12:00:01 [INFO ] ...").
std::string without_log_lines(const std::string& out) {
    std::string kept;
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string_view line(out.data() + at, end - at);
        if (!(line.size() > 10 && line[2] == ':' && line[5] == ':' && line.substr(8, 2) == " [")) {
            kept += line;
        }
        at = end;
    }
    return kept;
}

// Every run gets its own home so no folder lands in the real one, and its
// own lock folder and no display: a main process started here is alone in
// its scope and ends at once, unable to open a window.
class EntryTest : public ::testing::Test {
protected:
    EntryTest() {
        std::filesystem::create_directories(home_.path() / "run");
        std::filesystem::permissions(home_.path() / "run", std::filesystem::perms::owner_all);
    }

    std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) const {
        auto environment = quorel::testing::test_env(home_.path());
        environment["XDG_RUNTIME_DIR"] = (home_.path() / "run").string();
        environment["DISPLAY"] = "";
        environment["WAYLAND_DISPLAY"] = "";
        environment["QUOREL_HEADLESS"] = "";
        for (const auto& [name, value] : extra) {
            environment[name] = value;
        }
        return environment;
    }

    TempDir home_;
};

TEST_F(EntryTest, ExitStatusesAndOutputs) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> extra_env;
        int status;
        std::string out;  // exact standard output; "*" to skip
        std::string err_contains;
    };
    const Case cases[] = {
        // The fallback to `main` reaches the main process, which needs a display.
        {{}, {}, 101, "", "Failed to create window manager"},
        {{"/some/project.qxprojbundle"}, {}, 101, "", "Failed to create window manager"},
        {{"quorel://open"}, {}, 101, "", "Failed to create window manager"},
        {{"--ui", "dev"}, {}, 101, "", "Failed to create window manager"},
        {{"--ui", "Dev"}, {}, 101, "", "Invalid ui target"},
        {{"--version"}, {}, 2, "", "--version"},
        {{"service", "--service", "player"}, {}, 2, "", "unexpected arguments"},
        {{"main", "a", "b"}, {}, 2, "", "unexpected arguments"},
        {{"dump-build-info"}, {{"QUOREL_EXECUTION_SCOPE", "Dev"}}, 101, "", "Invalid execution scope: Dev"},
        {{"dump-build-info"},
         {{"QUOREL_EXECUTION_SCOPE", "dev"}, {"PATH", "C:\\bin;/usr/bin"}},
         0,
         "{\n  \"Path\": \"C:\\\\bin;/usr/bin\"\n}\n",
         ""},
        {{"screen-picker", "--mode", "Region"}, {}, 101, "", "Invalid mode: Region"},
        // Without a display the picker cannot open its windows.
        {{"screen-picker", "--mode", "region"}, {}, 1, "{\"Error\":\"No display found\"}\n", ""},
        {{"screen-overlay", "--target", "window", "--target-id", "158010"}, {}, 0, "", ""},
        {{"screen-overlay", "--target", "screen", "--target-id", "1", "--region-x=-10"}, {}, 0, "", ""},
        {{"screen-overlay", "--target", "Screen", "--target-id", "1"}, {}, 101, "", "Invalid target: Screen"},
        {{"screen-overlay", "--target", "screen", "--target-id", "4294967296"}, {}, 2, "", ""},
        {{"service", "--service", "playback", "--ipc", "x"},
         {},
         101,
         "",
         "Failed to create IPC port: Invalid IPC port format"},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& arg : c.args) {
            trace += arg + " ";
        }
        SCOPED_TRACE(trace);
        const auto result = run_quorel(c.args, env(c.extra_env));
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.out != "*") {
            EXPECT_EQ(without_log_lines(result.out), c.out);
        }
        EXPECT_NE(result.err.find(c.err_contains), std::string::npos) << result.err;
    }
}

// Help is answered as asked, never taken for a project path: nothing starts,
// nothing is logged, and no "Injecting" line shows.
TEST_F(EntryTest, HelpListsTheSubcommandsOrShowsOneSubcommandsOptions) {
    const std::vector<std::string> subcommands{"main",           "service",      "log", "dump-build-info",
                                               "screen-overlay", "screen-picker"};
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                 {"-h"},
                                                 {"help"},
                                                 {"/some/project.qxprojbundle", "--help"},
                                                 {"--ui", "dev", "-h"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const auto result = run_quorel(args, env());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.out.starts_with("Usage: quorel [OPTIONS] SUBCOMMAND")) << result.out;
        for (const std::string& name : subcommands) {
            // One line each: the name, then its description.
            EXPECT_NE(result.out.find("\n  " + name + " "), std::string::npos) << name << "\n" << result.out;
        }
        EXPECT_EQ(result.out.find("Injecting"), std::string::npos) << result.out;
    }
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "data" / "quorel" / "logs"));
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "Quorel Projects"));

    struct Case {
        std::vector<std::string> args;
        std::string own;      // an option only this subcommand has
        std::string foreign;  // one it does not
    };
    for (const Case& c : {Case{{"log", "--help"}, "--override-log-path", "--preview-first-take"},
                          Case{{"help", "log"}, "--override-log-path", "--preview-first-take"},
                          Case{{"main", "--help"}, "--create-if-not-exist", "--session"},
                          Case{{"screen-picker", "-h"}, "--mode", "--target-id"}}) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto result = run_quorel(c.args, env());
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("Usage: quorel " + c.args[c.args.front() == "help" ? 1 : 0] + " "), std::string::npos)
            << result.out;
        EXPECT_NE(result.out.find(c.own), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find(c.foreign), std::string::npos) << result.out;
    }
    const auto main_help = run_quorel({"main", "--help"}, env());
    EXPECT_NE(main_help.out.find("must already exist"), std::string::npos) << main_help.out;
}

TEST_F(EntryTest, InvalidUtf8ArgumentIsFatal) {
    const auto result = run_quorel({"dump-build-info", "\xff"}, env());
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.out, "");
}

TEST_F(EntryTest, CreatesTheLogsFolderUnderTheDataHome) {
    ASSERT_EQ(run_quorel({"screen-overlay", "--target", "screen", "--target-id", "1"}, env()).status, 0);
    EXPECT_TRUE(std::filesystem::is_directory(home_.path() / "data" / "quorel" / "logs"));
}

TEST_F(EntryTest, UnusableLogsFolderIsFatal) {
    std::filesystem::create_directories(home_.path() / "data");
    // A file where the base folder would be: the logs folder cannot be made inside it.
    { std::ofstream(home_.path() / "data" / "quorel") << "x"; }
    const auto result = run_quorel({"dump-build-info"}, env());
    EXPECT_EQ(result.status, 101);
    EXPECT_NE(result.err.find("Failed to obtain log directory: Failed to create log directory: \""), std::string::npos)
        << result.err;
}

}  // namespace

namespace {

TEST_F(EntryTest, MainLogsItsScopeAndNeedsADisplay) {
    for (const std::string scope : {"", "dev", "velsarin"}) {
        SCOPED_TRACE(scope);
        const auto result = run_quorel({}, env({{"QUOREL_EXECUTION_SCOPE", scope}}));
        EXPECT_EQ(result.status, 101);
        EXPECT_NE(result.out.find("Using execution scope: " + (scope.empty() ? std::string("prod") : scope)),
                  std::string::npos)
            << result.out;
        EXPECT_NE((result.out + result.err).find("Failed to create window manager"), std::string::npos) << result.err;
        // The fallback to `main` is a debug record, shown only where debug records are.
        EXPECT_EQ(result.out.find("Injecting 'main' subcommand") != std::string::npos, scope == "dev") << result.out;
    }
}

}  // namespace

// The media services and the task workers of media kinds run from the media
// module beside the executable; a copy of the executable without it cannot
// start them, and the other services still start (the IPC port is checked at
// their start). A worker whose kind is not named may get any kind, so it
// needs the module too.
TEST_F(EntryTest, MediaRolesNeedTheirModuleBesideTheExecutable) {
    TempDir folder;
    const auto copy = folder.path() / "quorel";
    std::filesystem::copy_file(quorel::testing::quorel_binary(), copy);
    const std::string missing = "Cannot load the media module " + (folder.path() / "quorel-media.so").string() + ": ";
    const struct {
        std::string service;
        std::optional<std::string> kind;
        bool needs_module;
    } cases[] = {
        {"playback", std::nullopt, true},
        {"player", std::nullopt, true},
        {"local_capture", std::nullopt, true},
        {"source_detect", std::nullopt, true},
        {"task_worker", std::nullopt, true},
        {"task_worker", "compute_thumbnail", true},
        {"task_worker", "no_such_kind", true},
        {"task_worker", "debug_echo", false},
        {"task_worker", "export_timeline", false},
        {"debug_echo", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service + " " + c.kind.value_or("(no kind)"));
        quorel::testing::LiveProcess service(copy.string(), {"service", "--service", c.service, "--ipc", "x"},
                                             c.kind ? env({{"QUOREL_TASK_WORKER_KIND", *c.kind}}) : env());
        service.close_input();
        EXPECT_EQ(service.wait(std::chrono::minutes(2)), c.needs_module ? 1 : 101);
        EXPECT_EQ(service.err().find(missing) != std::string::npos, c.needs_module) << service.err();
        EXPECT_EQ(service.err().find("Failed to create IPC port") != std::string::npos, !c.needs_module)
            << service.err();
    }
}
