// The project actor, its bundles and the launcher, driven through the
// developer tool quorel-actor-sim under a temporary HOME; the bundle folder
// naming called directly; and the actor in this process where a test must
// hold it still while the store moves on.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "made_id.hpp"
#include "quorel/process/main/runtime/actors/path.hpp"
#include "quorel/process/main/runtime/actors/project/actor.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_json/read.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_store_persistence/project_database.hpp"
#include "run_process.hpp"

namespace {

namespace fs = std::filesystem;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;
using namespace std::chrono_literals;

std::string sim_program() { return std::string(QUOREL_BIN_DIR) + "/quorel-actor-sim"; }

// Reads the bytes as they are, with no newline translation. A file that cannot be opened gives an
// empty string instead of an error, so a comparison with the expected text fails and shows the
// difference.
std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Puts a text into a JSON string, escaping only the quote and the backslash: `a"b` becomes
// `"a\"b"` with the outer quotes included. Control characters pass through unchanged, so callers
// must hand in text without newlines, which would also split the one-line request.
std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// What one finished run of the tool left behind. `lines` holds its standard output with the
// newlines cut off and commands, replies and errors mixed in the order they were printed; `err` is
// the whole log as one text. The methods pick out one sort of line and leave the order as it is.
struct SimRun {
    std::vector<std::string> lines;
    std::string err;

    // The `reply` and `error` lines in order.
    std::vector<std::string> results() const {
        // Successes and refusals stay in one list, so the index of a result matches the index of
        // the request that gave it. Commands written straight to the tool, such as a rename, get
        // no line here and do not count.
        std::vector<std::string> out;
        for (const auto& line : lines) {
            if (line.starts_with("reply ") || line.starts_with("error ")) {
                out.push_back(line);
            }
        }
        return out;
    }
    // The kinds of the commands sent, in order ("project.create", ...).
    std::vector<std::string> command_kinds() const {
        std::vector<std::string> out;
        for (const auto& line : lines) {
            if (!line.starts_with("command ")) {
                continue;
            }
            // The prefix "command " is eight characters long; what follows it is the command as
            // JSON.
            auto value = quorel_json::parse_text(line.substr(8));
            // The outer "kind" is an object that carries its own "kind" as the command's name, the
            // same shape rename_command writes. Nothing is checked on the way, so this relies on
            // each command line having that shape.
            const auto* kind = value->as_object()->find("kind")->as_object()->find("kind")->as_string();
            out.push_back(kind->str());
        }
        return out;
    }
    // Searches the commands as well as the replies, and matches any part of a line. Callers that
    // mean a whole JSON value include its quotes in `text`.
    bool has(const std::string& text) const {
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// One member of a metadata reply.
std::string reply_member(const std::string& reply, const char* name) {
    // "reply " is six characters. The `min` matters for a shorter line: `substr` throws when its
    // start lies past the end, and create() can hand out empty replies after a run that went
    // wrong.
    auto value = quorel_json::parse_text(reply.substr(std::min<std::size_t>(6, reply.size())));
    const auto* object = value ? value->as_object() : nullptr;
    const auto* member = object != nullptr ? object->find(name) : nullptr;
    if (member == nullptr || member->as_string() == nullptr) {
        // The function returns a value, so the fatal ASSERT macros cannot be used here. The
        // failure is recorded and the empty result lets the test run on, which may bring further
        // failures after this one.
        ADD_FAILURE() << "no text " << name << " in the reply: " << reply;
        return {};
    }
    return member->as_string()->str();
}

// Gives the project of a closed bundle a media of that id.
void add_media(const fs::path& bundle, const std::string& media_id) {
    // Writes through the persistence library and not through the tool, so a test can store an id
    // that the tool refuses to open. The assertions here leave only this helper; the calling test
    // goes on.
    auto database = quorel_store_persistence::project::open_database((bundle / "project.qxproj").string());
    ASSERT_TRUE(database.has_value()) << database.error().message;
    auto project = quorel_store_persistence::project::load(*database);
    ASSERT_TRUE(project.has_value()) << project.error().message;
    quorel_store::Media media;
    media.id = media_id;
    media.source = "camera";
    media.project_source = "camera";
    // The map key repeats the media's own id. `emplace` leaves an entry that already has this key
    // as it was.
    project->medias.emplace(media_id, media);
    ASSERT_TRUE(quorel_store_persistence::project::save_project(*database, *project).has_value());
}

// The name stored in a bundle's database.
std::string stored_name(const fs::path& bundle) {
    // An error comes back as text and not as a failure. A comparison then fails with the cause in
    // its message, and a test that polls for a name simply tries again.
    auto database = quorel_store_persistence::project::open_database((bundle / "project.qxproj").string());
    if (!database) {
        return "error: " + database.error().message;
    }
    auto name = quorel_store_persistence::project::load_name(*database);
    return name ? *name : "error: " + name.error().message;
}

// Builds a bare store command instead of an "op" request: the tool passes it on and prints no
// reply for it. The line has no newline at its end, so the caller adds one or gives it to run(),
// which does.
std::string rename_command(const std::string& id, const std::string& name) {
    return R"({"kind":{"kind":"project.name.update","name":)" + json_text(name) +
           R"(},"scope":{"kind":"Project","project_id":)" + json_text(id) + "}}";
}

// Saves every few hundred milliseconds instead of every five seconds, and a
// database another writer holds fails its statement after a second instead of
// five.
constexpr const char* kShortAutoSave = "auto_save=300ms";
constexpr const char* kShortBusyWait = "sqlite_busy_timeout=1s";

// Every test gets a fresh object and so a fresh home folder, while each run of the tool within a
// test is a process of its own on that same home. Tests use this to make bundles in one run,
// change them on disk while no tool holds them, and open them again in the next run. Only files
// carry state from one run to another.
class ProjectActorSim : public ::testing::Test {
protected:
    // `timings`: the QUOREL_TIMINGS of the tool, none when empty.
    std::map<std::string, std::string> env(const std::string& timings = "") const {
        auto env = quorel::testing::test_env(home_.path());
        // New bundles are named after the time, so the zone is fixed instead of taken from the
        // machine.
        env["TZ"] = "UTC";
        env["DBUS_SESSION_BUS_ADDRESS"] = "";
        // The home's own `bin` comes first, so a program a test puts there is found before the
        // system's program of the same name. The launcher test replaces xdg-open this way; for the
        // other tests the folder need not exist.
        env["PATH"] = (home_.path() / "bin").string() + ":" + std::getenv("PATH");
        if (!timings.empty()) {
            env["QUOREL_TIMINGS"] = timings;
        }
        return env;
    }

    // Feeds all input at once, lets the tool work it off and returns only after it has ended. A
    // test that has to act between two requests cannot use this and drives a LiveProcess itself.
    SimRun run(const std::vector<std::string>& input, const std::string& timings = "") const {
        LiveProcess sim(sim_program(), {}, env(timings));
        for (const auto& line : input) {
            sim.write_input(line + "\n");
        }
        // The end of the input is what lets the tool finish, so this has to come before the wait.
        // Without it the wait would run into its limit.
        sim.close_input();
        // Not fatal, so the output of a run that failed is still collected and returned.
        EXPECT_EQ(sim.wait(120s), 0) << sim.err();
        SimRun result;
        std::string out = sim.out();
        // "a\nb\n" gives the lines "a" and "b": after the last newline `start` equals the size, so
        // no empty line is added. For a last line without a newline `find` returns npos; `substr`
        // then takes what is left and `start` is set to the end.
        for (std::size_t start = 0; start < out.size();) {
            std::size_t end = out.find('\n', start);
            result.lines.push_back(out.substr(start, end - start));
            start = end == std::string::npos ? out.size() : end + 1;
        }
        result.err = sim.err();
        return result;
    }

    // A new project; its reply line.
    std::string create() const { return create(1).at(0); }

    // `count` new projects made by one run of the tool; their reply lines.
    std::vector<std::string> create(std::size_t count) const {
        // All requests go to the same process, so several creates can fall in one second and get
        // numbered names.
        auto result = run(std::vector<std::string>(count, R"({"op":"create"})")).results();
        EXPECT_EQ(result.size(), count);
        // Keeps the promised length even when the tool printed too little, so callers can index
        // the list. The missing entries are empty strings, which reply_member reports as failures.
        result.resize(count);
        return result;
    }

    // Nothing in the fixture makes this folder: it appears with the first bundle, and listing it
    // before then fails.
    fs::path projects() const { return home_.path() / "Quorel Projects"; }
    const fs::path& home() const { return home_.path(); }

    TempDir home_;
};

// The last two requests differ from known template names only by a capital letter and by a leading
// blank, so they show that a template name is compared exactly.
TEST_F(ProjectActorSim, CreateNamesBundlesByTimeAndNumbersTakenNames) {
    auto run_result = run({R"({"op":"create"})", R"({"op":"create","template":"example"})",
                           R"({"op":"create","template":"Empty"})", R"({"op":"create","template":" empty"})"});
    auto results = run_result.results();
    ASSERT_EQ(results.size(), 4u) << run_result.err;
    const fs::path first = reply_member(results[0], "path");
    const fs::path second = reply_member(results[1], "path");
    EXPECT_EQ(first.parent_path(), projects());
    EXPECT_EQ(reply_member(results[0], "name"), "Untitled");
    EXPECT_NE(reply_member(results[0], "id"), reply_member(results[1], "id"));
    // "YYYY-MM-DD HH-MM-SS.qxprojbundle"; a second create in the same second
    // takes the number 2.
    const std::string name = first.filename().string();
    // The date takes ten characters, the blank one and the time eight, 19 in all. The size is
    // asserted first because the checks below index into the name: 4 is the first dash of the
    // date, 10 the blank and 13 the dash between hours and minutes.
    ASSERT_EQ(name.size(), 19 + std::string(".qxprojbundle").size()) << name;
    EXPECT_EQ(name[4], '-');
    EXPECT_EQ(name[10], ' ');
    EXPECT_EQ(name[13], '-');
    // The clock may move on between the two creates. The second bundle then has a time of its own
    // and no number, so the numbered name is checked only when the first 19 characters agree.
    if (second.filename().string().substr(0, 19) == name.substr(0, 19)) {
        EXPECT_EQ(second.filename(), name.substr(0, 19) + " 2.qxprojbundle");
    }
    EXPECT_TRUE(fs::is_regular_file(first / "project.qxproj"));
    EXPECT_TRUE(fs::is_directory(first / "medias"));
    // Built under hidden names, the bundles leave nothing else behind.
    std::set<fs::path> listed;
    // A directory is listed in no particular order, so the paths are collected in a set. Any
    // hidden folder left over would be an extra member and fail the comparison.
    for (const auto& entry : fs::directory_iterator(projects())) {
        listed.insert(entry.path());
    }
    EXPECT_EQ(listed, (std::set<fs::path>{first, second}));
    EXPECT_EQ(results[2], "error Failed to create project: Unknown project template: Empty");
    // Two blanks follow the colon: one belongs to the message and one to the name, which shows
    // that the name is reported untrimmed.
    EXPECT_EQ(results[3], "error Failed to create project: Unknown project template:  empty");
    EXPECT_TRUE(run_result.err.find("Creating new project from template None") != std::string::npos);
    EXPECT_TRUE(run_result.err.find("Creating new project from template Some(\"example\")") != std::string::npos);
    // Each request stands in a loading session; a failed one stays with its error.
    EXPECT_EQ(run_result.command_kinds(),
              (std::vector<std::string>{"project_loading_session.create", "project.create",
                                        "project_loading_session.close", "project_loading_session.create",
                                        "project.create", "project_loading_session.close",
                                        "project_loading_session.create", "project_loading_session.status.update",
                                        "project_loading_session.create", "project_loading_session.status.update"}));
    // The template's three sources.
    for (const char* source : {"\"Camera\"", "\"Microphone\"", "\"Screen\"", "\"youtube\""}) {
        EXPECT_TRUE(run_result.has(source)) << source;
    }
}

TEST_F(ProjectActorSim, UniquePathsStopAfterAHundredTakenNames) {
    ::setenv("HOME", home().c_str(), 1);
    namespace path = quorel::process::main::runtime::actors::path;
    // The call makes the folder as well as naming it, which is why asking for the same name again
    // leads to the next number. HOME has to be set before it, since this code runs in the test's
    // own process and not in the tool.
    auto first = path::unique_project_bundle_path("Demo");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(*first, projects() / "Demo.qxprojbundle");
    // A plain file takes a name just as a folder does, so the next answer is number 2.
    std::ofstream(projects() / "File.qxprojbundle") << "taken by a file";
    EXPECT_EQ(path::unique_project_bundle_path("File").value(), projects() / "File 2.qxprojbundle");
    // The call above took the bare name and these 99 take the numbers 2 to 100, so a hundred names
    // are gone when the loop ends. Number 1 is not used, and the next call is the first to fail.
    for (int number = 2; number <= 100; ++number) {
        ASSERT_TRUE(path::unique_project_bundle_path("Demo").has_value());
    }
    EXPECT_TRUE(fs::is_directory(projects() / "Demo 100.qxprojbundle"));
    EXPECT_FALSE(fs::exists(projects() / "Demo 1.qxprojbundle"));
    auto full = path::unique_project_bundle_path("Demo");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), "Failed to generate a unique project path for: Demo");
    EXPECT_FALSE(fs::exists(projects() / "Demo 101.qxprojbundle"));
}

TEST_F(ProjectActorSim, ABundleBuiltHiddenTakesTheFirstFreeNameAndNeverReplacesOne) {
    ::setenv("HOME", home().c_str(), 1);
    namespace path = quorel::process::main::runtime::actors::path;
    // This makes the folder too, as the write into it below needs. The name starts with a dot and
    // ends in a part that is not fixed after the last dash, so the check covers only the
    // beginning: `rfind` with position 0 finds a text only at the very start.
    auto hidden = path::hidden_project_bundle_path("Demo");
    ASSERT_TRUE(hidden.has_value()) << hidden.error();
    EXPECT_EQ(hidden->parent_path(), projects());
    EXPECT_EQ(hidden->filename().string().rfind(".Demo.qxprojbundle-", 0), 0u) << *hidden;
    std::ofstream(*hidden / "project.qxproj") << "built";
    // An empty folder and a file hold the first two names.
    fs::create_directories(projects() / "Demo.qxprojbundle");
    std::ofstream(projects() / "Demo 2.qxprojbundle") << "taken by a file";
    auto published = path::publish_project_bundle(*hidden, "Demo");
    ASSERT_TRUE(published.has_value()) << published.error();
    EXPECT_EQ(*published, projects() / "Demo 3.qxprojbundle");
    EXPECT_TRUE(fs::is_regular_file(*published / "project.qxproj"));
    EXPECT_FALSE(fs::exists(*hidden));
    // The empty folder is the hard case. A plain POSIX rename of a folder onto an empty folder
    // succeeds and replaces it, and it would then hold project.qxproj. Still being empty shows
    // that the name was passed over.
    EXPECT_TRUE(fs::is_empty(projects() / "Demo.qxprojbundle"));
    EXPECT_TRUE(fs::is_regular_file(projects() / "Demo 2.qxprojbundle"));
}

TEST_F(ProjectActorSim, OpenResolvesFilesFocusesOpenProjectsAndRefusesOthers) {
    const std::string created = create();
    const fs::path bundle = reply_member(created, "path");
    const std::string id = reply_member(created, "id");
    fs::create_symlink(bundle, home() / "link");
    fs::create_directories(home() / "plain");
    std::ofstream(home() / "notes.txt") << "x";
    // The copy has the same project file and therefore the same project id. That id, and not the
    // path, is what the third request is refused for while the first bundle is open.
    fs::copy(bundle, home() / "copy.qxprojbundle", fs::copy_options::recursive);

    auto result = run({
        R"({"op":"open","project_path":)" + json_text((bundle / "project.qxproj").string()) + "}",
        R"({"op":"open","project_path":)" + json_text((home() / "link").string()) + "}",
        R"({"op":"open","project_path":)" + json_text((home() / "copy.qxprojbundle").string()) + "}",
        R"({"op":"open","project_path":)" + json_text((home() / "plain").string()) + "}",
        R"({"op":"open","project_path":)" + json_text((home() / "notes.txt").string()) + "}",
        R"({"op":"open","project_path":)" + json_text((home() / "missing").string()) + "}",
        R"({"op":"open","project_path":)" + json_text((home() / "plain").string()) +
            R"(,"template":"empty","create_if_not_exist":true})",
    });
    auto results = result.results();
    ASSERT_EQ(results.size(), 7u) << result.err;
    EXPECT_EQ(reply_member(results[0], "path"), bundle.string());
    EXPECT_TRUE(result.err.find("Actualized project path to: " + bundle.string() + "\n") != std::string::npos);
    // The same folder through a link: focused, not opened twice.
    EXPECT_EQ(reply_member(results[1], "id"), id);
    // The reply repeats the path that was asked for, with the link unresolved, although the
    // project is the one already open.
    EXPECT_EQ(reply_member(results[1], "path"), (home() / "link").string());
    EXPECT_EQ(reply_member(results[1], "name"), "Untitled");
    EXPECT_TRUE(result.err.find("Requested to open project that is already open, focusing it instead") !=
                std::string::npos);
    EXPECT_EQ(results[2], "error Failed to open project: Project with id " + id +
                              " is already open from another bundle");
    EXPECT_EQ(results[3], "error Failed to open project: Project does not exist in path: " +
                              (home() / "plain").string());
    EXPECT_EQ(results[4],
              "error Failed to open project: Project path must be a directory or a file with the .qxproj extension");
    EXPECT_EQ(results[5], "error Failed to open project: Project does not exist in path: " +
                              (home() / "missing").string());
    // The same folder was refused three requests earlier. Only the template and the create flag
    // make the difference.
    EXPECT_EQ(reply_member(results[6], "path"), (home() / "plain").string());
    EXPECT_TRUE(fs::is_regular_file(home() / "plain" / "project.qxproj"));
    auto kinds = result.command_kinds();
    // One belongs to the bundle opened first and one to the project made in "plain". The open
    // through the link sends only the focus, and the four refused requests add neither kind.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "project.create"), 2);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "project.focus"), 1);
}

// A media id names the media's files in the bundle: a project file holding
// one of another form is refused, on open and on duplicate, before any path
// is made of it, and what the id points at stays as it was.
TEST_F(ProjectActorSim, AMediaIdOfAnotherFormRefusesTheFile) {
    const fs::path bundle = reply_member(create(1)[0], "path");
    fs::create_directories(home() / "Videos");
    std::ofstream(home() / "Videos" / "talk.mp4") << "mine";
    const std::string id = "../../Videos/talk";
    add_media(bundle, id);
    // Both requests name the bundle by its path, so the duplicate reads the file itself and does
    // not depend on an open project.
    auto result = run({
        R"({"op":"open","project_path":)" + json_text(bundle.string()) + "}",
        R"({"op":"duplicate","project_path":)" + json_text(bundle.string()) + "}",
    });
    const std::string refusal = "Project file is malformed: " + (bundle / "project.qxproj").string() +
                                ": the media id \"" + id + "\" is not one the program makes";
    EXPECT_EQ(result.results(), (std::vector<std::string>{"error Failed to open project: " + refusal,
                                                          "error Failed to duplicate project: " + refusal}))
        << result.err;
    EXPECT_EQ(read_text(home() / "Videos" / "talk.mp4"), "mine");
}

// The template is checked before anything is made: an unknown one is named,
// whether the folder is there or not, and leaves the folder as it was.
TEST_F(ProjectActorSim, CreatingFromAnUnknownTemplateSaysSoAndMakesNothing) {
    fs::create_directories(home() / "empty");
    auto result = run({
        R"({"op":"open","project_path":)" + json_text((home() / "absent").string()) +
            R"(,"template":"Nope","create_if_not_exist":true})",
        R"({"op":"open","project_path":)" + json_text((home() / "empty").string()) +
            R"(,"template":"Nope","create_if_not_exist":true})",
        R"({"op":"open","project_path":)" + json_text((home() / "absent").string()) +
            R"(,"template":"empty","create_if_not_exist":true})",
    });
    auto results = result.results();
    ASSERT_EQ(results.size(), 3u) << result.err;
    // This request has two faults, an unknown template and a folder that is not there. The
    // template is the one named, so it is checked first; the third request, with a known template,
    // gets as far as the folder.
    EXPECT_EQ(results[0], "error Failed to open project: Unknown project template: Nope");
    EXPECT_EQ(results[1], "error Failed to open project: Unknown project template: Nope");
    EXPECT_TRUE(fs::is_empty(home() / "empty"));
    // A known template in a folder that is not there: the folder must exist.
    EXPECT_EQ(results[2], "error Failed to open project: Project root directory does not exist: " +
                              (home() / "absent").string());
}

TEST_F(ProjectActorSim, AnOpenProjectWhoseFolderVanishedDoesNotBlockOtherOpens) {
    const auto created = create(2);
    const fs::path first = reply_member(created[0], "path");
    const fs::path second = reply_member(created[1], "path");
    fs::create_directories(home() / "away");
    // Moved away while open, then another project is opened.
    LiveProcess sim(sim_program(), {}, env());
    sim.write_input(R"({"op":"open","project_path":)" + json_text(first.string()) + "}\n");
    // The reply shows that the project is open. Moving the folder any earlier could make this open
    // fail, and the test would then not reach the case it is about.
    ASSERT_TRUE(sim.wait_for_output("reply ", 30s));
    fs::rename(first, home() / "away" / "first.qxprojbundle");
    sim.write_input(R"({"op":"open","project_path":)" + json_text(second.string()) + "}\n");
    sim.close_input();
    ASSERT_EQ(sim.wait(60s), 0) << sim.err();
    EXPECT_NE(sim.out().find("\"path\":" + json_text(second.string())), std::string::npos) << sim.out();
}

TEST_F(ProjectActorSim, CloseSavesThenUnregistersAndASecondCloseFails) {
    const std::string id = reply_member(create(), "id");
    // Works because exactly one bundle was made: the first entry of the listing is the only one.
    const fs::path bundle = projects() / fs::directory_iterator(projects())->path().filename();
    auto result = run({
        R"({"op":"open","project_path":)" + json_text(bundle.string()) + "}",
        R"({"op":"medias_path","project_id":)" + json_text(id) + "}",
        R"({"op":"close","project_id":)" + json_text(id) + "}",
        R"({"op":"close","project_id":)" + json_text(id) + "}",
        R"({"op":"medias_path","project_id":)" + json_text(id) + "}",
        R"({"op":"close_all"})",
    });
    auto results = result.results();
    ASSERT_EQ(results.size(), 6u) << result.err;
    EXPECT_EQ(results[1], "reply " + json_text((bundle / "medias").string()));
    EXPECT_EQ(results[2], "reply null");
    EXPECT_EQ(results[3], "error Failed to close project: Project not found: " + id);
    EXPECT_EQ(results[4], "error Project not found");
    // With no project left open, closing all of them is a success and not an error.
    EXPECT_EQ(results[5], "reply null");
    const auto closing = result.err.find("Closing project... (" + id + ")");
    const auto saving = result.err.find("Saving project... (" + id + ")");
    const auto saved = result.err.find("Project saved. (" + id + ")");
    // Only the last position needs this check. A missing line gives npos, the largest possible
    // value, so a missing first or second line already fails one of the comparisons below, while a
    // missing third one would pass.
    ASSERT_NE(saved, std::string::npos);
    EXPECT_LT(closing, saving);
    EXPECT_LT(saving, saved);
    auto kinds = result.command_kinds();
    std::vector<std::string> tail(kinds.end() - 3, kinds.end());
    // The second close: closing flag set; the project is not open, so
    // nothing to take back.
    EXPECT_EQ(tail, (std::vector<std::string>{"project.closing.update", "project.close", "project.closing.update"}));
}

TEST_F(ProjectActorSim, DuplicateCopiesFilesButNotSubFolders) {
    const std::string created = create();
    const fs::path bundle = reply_member(created, "path");
    std::ofstream(bundle / "medias" / "take one.mp4") << "video";
    fs::create_directories(bundle / "medias" / "sub");
    // A file inside the sub-folder makes the difference visible between copying only the files
    // directly in "medias" and copying the whole tree.
    std::ofstream(bundle / "medias" / "sub" / "inner.mp4") << "inner";
    auto result = run({
        R"({"op":"open","project_path":)" + json_text(bundle.string()) + "}",
        R"({"op":"duplicate","project_id":)" + json_text(reply_member(created, "id")) + "}",
        R"({"op":"duplicate"})",
        R"({"op":"duplicate","project_id":"nope"})",
    });
    auto results = result.results();
    ASSERT_EQ(results.size(), 4u) << result.err;
    EXPECT_EQ(reply_member(results[1], "name"), "Copy of Untitled");
    EXPECT_NE(reply_member(results[1], "id"), reply_member(created, "id"));
    const fs::path copy = reply_member(results[1], "path");
    // The copy is a bundle of its own with a new id, so original and copy can be open at the same
    // time, which two folders with one id cannot.
    EXPECT_NE(copy, bundle);
    EXPECT_EQ(read_text(copy / "medias" / "take one.mp4"), "video");
    EXPECT_FALSE(fs::exists(copy / "medias" / "sub"));
    EXPECT_EQ(results[2], "error Failed to duplicate project: Either project path or project id must be provided");
    EXPECT_EQ(results[3], "error Failed to duplicate project: Project with id nope not found");
}

TEST_F(ProjectActorSim, DeleteRemovesOnlyProjectBundles) {
    const auto created = create(2);
    const std::string& open_reply = created[0];
    const fs::path open_bundle = reply_member(open_reply, "path");
    const fs::path closed_bundle = reply_member(created[1], "path");
    // The id must have the form the program makes, or opening the bundle below would be refused.
    // The media's file carries the id as its name, which is how the deletion finds it; notes.txt
    // and the folder "keep" match no media.
    add_media(open_bundle, quorel::testing::made_id("m-a"));
    std::ofstream(open_bundle / "medias" / (quorel::testing::made_id("m-a") + ".mp4")) << "a";
    std::ofstream(open_bundle / "medias" / "notes.txt") << "mine";
    fs::create_directories(open_bundle / "medias" / "keep");
    const std::string id = reply_member(open_reply, "id");
    // A project made in the home folder itself: its folder is no bundle.
    auto home_project = run({R"({"op":"open","project_path":)" + json_text(home().string()) +
                             R"(,"template":null,"create_if_not_exist":true})"});
    ASSERT_EQ(home_project.results().size(), 1u);
    ASSERT_TRUE(home_project.results()[0].starts_with("reply ")) << home_project.results()[0];

    auto by_path = run({R"({"op":"delete","project_path":)" + json_text(closed_bundle.string()) + "}"});
    EXPECT_EQ(by_path.results(), std::vector<std::string>{"reply null"});
    // The project is not open in this run, so there is nothing to close and the deletion is the
    // only command. Compare the end of the test, where deleting an open project closes it first.
    EXPECT_EQ(by_path.command_kinds(), std::vector<std::string>{"project.delete"});
    EXPECT_FALSE(fs::exists(closed_bundle));

    auto medias = run({
        R"({"op":"open","project_path":)" + json_text(open_bundle.string()) + "}",
        R"({"op":"delete_medias","project_id":)" + json_text(id) + "}",
        R"({"op":"delete_medias","project_id":"nope"})",
    });
    EXPECT_EQ(medias.results().at(1), "reply null");
    EXPECT_EQ(medias.results().at(2), "error Project handle not found for project: nope");
    // Only the files of the project's own medias go.
    EXPECT_FALSE(fs::exists(open_bundle / "medias" / (quorel::testing::made_id("m-a") + ".mp4")));
    EXPECT_EQ(read_text(open_bundle / "medias" / "notes.txt"), "mine");
    EXPECT_TRUE(fs::exists(open_bundle / "medias" / "keep"));
    EXPECT_TRUE(medias.err.find("Deleting media: " +
                                (open_bundle / "medias" / (quorel::testing::made_id("m-a") + ".mp4")).string()) !=
                std::string::npos);

    auto result = run({
        R"({"op":"open","project_path":)" + json_text(open_bundle.string()) + "}",
        R"({"op":"open","project_path":)" + json_text(home().string()) + "}",
        R"({"op":"medias_path","project_id":)" + json_text(id) + "}",
        R"({"op":"delete","project_path":)" + json_text(home().string()) + "}",
        R"({"op":"delete","project_path":)" + json_text((home() / "Quorel Projects").string()) + "}",
        R"({"op":"delete"})",
        R"({"op":"delete","project_id":)" + json_text(id) + "}",
    });
    auto results = result.results();
    ASSERT_EQ(results.size(), 7u) << result.err;
    EXPECT_EQ(results[2], "reply " + json_text((open_bundle / "medias").string()));
    // The home folder holds a real and open project, but its name is not that of a bundle.
    // Deleting it would take everything else in the folder along, so the project file must still
    // be there afterwards.
    EXPECT_EQ(results[3], "error Failed to delete project: unable to delete project, not a project bundle: " +
                              home().string());
    EXPECT_TRUE(fs::exists(home() / "project.qxproj"));
    // The projects folder holds bundles but no project file of its own, so this request fails for
    // another reason than the one before.
    EXPECT_EQ(results[4], "error Failed to delete project: unable to delete project, project not found in path: " +
                              (home() / "Quorel Projects").string());
    EXPECT_EQ(results[5], "error Failed to delete project: Either project path or project id must be provided");
    EXPECT_EQ(results[6], "reply null");
    EXPECT_FALSE(fs::exists(open_bundle));
    auto kinds = result.command_kinds();
    std::vector<std::string> tail(kinds.end() - 3, kinds.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"project.closing.update", "project.close", "project.delete"}));
}

// The storage statuses sent for `id`, in order.
std::vector<std::string> storage_statuses(const std::string& out, const std::string& id) {
    // A plain text match that relies on the member order in which the tool prints its JSON. With
    // another order nothing would match and the lists would be empty.
    const std::string head = R"("kind":"project.storage_status.update","status":{"kind":")";
    std::vector<std::string> statuses;
    for (const std::string& line : quorel::testing::lines_of(out)) {
        const std::size_t at = line.find(head);
        if (at != std::string::npos && line.find(json_text(id)) != std::string::npos) {
            // Takes what stands between the end of `head` and the next quote: a line with
            // `"status":{"kind":"Saving"` yields "Saving". The id is matched with its quotes, so
            // an id that merely begins with the same characters does not count.
            statuses.push_back(line.substr(at + head.size(), line.find('"', at + head.size()) - at - head.size()));
        }
    }
    return statuses;
}

// The statuses without the saves that only repeated the one before them: a
// tick that comes while a project's Save still waits in the queue finds the
// project dirty and queues another, which saves the clean project again.
std::vector<std::string> without_repeated_saves(const std::vector<std::string>& statuses) {
    // For example Dirty, Saving, Saved, Saving, Saved becomes Dirty, Saving, Saved. A pair that
    // follows a Dirty stays, because the last kept status is then not Saved, and so does a Saving
    // at the end that no Saved follows.
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        if (!kept.empty() && kept.back() == "Saved" && i + 1 < statuses.size() && statuses[i] == "Saving" &&
            statuses[i + 1] == "Saved") {
            // Together with the step of the loop this passes over both halves of the pair.
            ++i;
            continue;
        }
        kept.push_back(statuses[i]);
    }
    return kept;
}

TEST_F(ProjectActorSim, ChangesAreSavedAtTheNextAutoSaveAndSurviveAKill) {
    const auto created = create(3);
    const fs::path bundle = reply_member(created[0], "path");
    const std::string id = reply_member(created[0], "id");
    // The first change of another, clean project sends its Dirty at once,
    // and the actor takes the store's updates in order: once that Dirty is
    // out, so are the statuses of the changes before it.
    std::vector<std::pair<fs::path, std::string>> markers;
    for (int i = 1; i <= 2; ++i) {
        markers.emplace_back(reply_member(created[i], "path"), reply_member(created[i], "id"));
    }
    auto open_line = [](const fs::path& path) { return R"({"op":"open","project_path":)" + json_text(path.string()) + "}"; };
    auto active_tool = R"({"kind":{"kind":"select.active_project_tool","tool":{"kind":"Edit"}},"scope":{"kind":"Project","project_id":)" +
                       json_text(id) + "}}";
    std::vector<std::string> statuses;
    {
        LiveProcess sim(sim_program(), {}, env(kShortAutoSave));
        // The tool change goes in before the rename of the first marker. Once that marker has been
        // saved, an auto-save has also had its chance to act on the tool change.
        sim.write_input(open_line(bundle) + "\n" + open_line(markers[0].first) + "\n" + open_line(markers[1].first) +
                        "\n" + active_tool + "\n" + rename_command(markers[0].second, "M") + "\n");
        const auto marked = [&](const std::string& marker) { return !storage_statuses(sim.out(), marker).empty(); };
        // The first marker saved: an auto-save came after the tool change.
        const auto marker_saved = [&] {
            const auto statuses = storage_statuses(sim.out(), markers[0].second);
            return std::find(statuses.begin(), statuses.end(), "Saved") != statuses.end();
        };
        // The tool prints the actors' commands while it waits; the line
        // after each wait, which it cannot read, tells that the wait is over.
        const std::string over = "error unknown op: waited";
        // Each round lets the tool wait 0.3 seconds, so 200 rounds allow it about a minute. The
        // unknown op is deliberate: its error line is the sign that the wait before it has ended.
        for (int i = 0; i < 200 && !marker_saved(); ++i) {
            sim.write_input(std::string(R"({"op":"wait","seconds":0.3})") + "\n" + R"({"op":"waited"})" + "\n");
            // The search starts one character past the last such line, so an old one does not end
            // the wait. In the first round `rfind` returns npos, and adding one wraps it to 0, the
            // start of the output.
            ASSERT_TRUE(sim.wait_for_output(over, 30s, sim.out().rfind(over) + 1)) << sim.err();
        }
        ASSERT_TRUE(marker_saved()) << sim.out() << sim.err();
        // The tool change is not saved data.
        EXPECT_EQ(storage_statuses(sim.out(), id), std::vector<std::string>{});
        // The long wait at the end keeps the tool running with its input open, so the renames are
        // saved by an auto-save and not by a close. The test kills the tool long before the wait
        // is over.
        sim.write_input(rename_command(id, "First") + "\n" + rename_command(id, "Second") + "\n" +
                        rename_command(markers[1].second, "M") + "\n" + R"({"op":"wait","seconds":120})" + "\n");
        // Both renames are in by the second marker: the save that holds them
        // is the next Saved, unless one came already.
        const auto saved = [&] {
            const auto own = storage_statuses(sim.out(), id);
            // Having the marker's status alone is not enough, since the last save may still be
            // running, and a Saved alone could belong to the first rename. Both together mean that
            // the second name is in the file.
            return marked(markers[1].second) && !own.empty() && own.back() == "Saved";
        };
        for (int i = 0; i < 900 && !saved(); ++i) {
            // A byte that is not expected in the output turns this into a pause of up to 100 ms,
            // so 900 rounds bound the wait at about 90 seconds.
            sim.wait_for_output("\x01", 100ms, sim.out().size());
        }
        ASSERT_TRUE(saved()) << sim.out() << sim.err();
        statuses = storage_statuses(sim.out(), id);
        // Marks where the output stood at the kill, so what arrived afterwards can be looked at on
        // its own.
        const std::size_t saved_at = sim.out().size();
        ::kill(sim.pid(), SIGKILL);
        sim.wait(10s);
        // Saves queued before then may still run until the kill, but no
        // change is left to make the project dirty again.
        const auto later = storage_statuses(sim.out().substr(saved_at), id);
        EXPECT_EQ(std::count(later.begin(), later.end(), "Dirty"), 0) << ::testing::PrintToString(later);
    }
    // Two renames make one Dirty, unless a save fell between them.
    const auto reported = without_repeated_saves(statuses);
    EXPECT_TRUE(reported == (std::vector<std::string>{"Dirty", "Saving", "Saved"}) ||
                reported == (std::vector<std::string>{"Dirty", "Saving", "Saved", "Dirty", "Saving", "Saved"}))
        << ::testing::PrintToString(statuses);
    // Read from the file by this process after the tool was killed, so the name comes from an
    // auto-save: the tool had no chance to save on its way out.
    EXPECT_EQ(stored_name(bundle), "Second");

    // Killed while saving: the bundle still opens, with the last save or the one before.
    LiveProcess sim(sim_program(), {}, env(kShortAutoSave));
    sim.write_input(R"({"op":"open","project_path":)" + json_text(bundle.string()) + "}\n");
    ASSERT_TRUE(sim.wait_for_output("reply ", 30s)) << sim.err();
    sim.write_input(rename_command(id, "Third") + "\n" + R"({"op":"wait","seconds":30})" + "\n");
    // The status is sent when a save starts, so the kill falls somewhere between the start of the
    // writing and shortly after its end. That is why both names are accepted below.
    ASSERT_TRUE(sim.wait_for_output(R"("status":{"kind":"Saving"})", 30s)) << sim.err();
    ::kill(sim.pid(), SIGKILL);
    sim.wait(10s);
    auto reopened = run({R"({"op":"open","project_path":)" + json_text(bundle.string()) + "}"});
    ASSERT_EQ(reopened.results().size(), 1u);
    const std::string name = reply_member(reopened.results()[0], "name");
    EXPECT_TRUE(name == "Second" || name == "Third") << name;
}

TEST_F(ProjectActorSim, AFailedSaveReportsErrorAndKeepsTheProjectDirty) {
    const std::string created = create();
    const fs::path bundle = reply_member(created, "path");
    const std::string id = reply_member(created, "id");
    // Another writer holds the database: every save fails after the busy wait.
    auto database = quorel_store_persistence::project::open_database((bundle / "project.qxproj").string());
    ASSERT_TRUE(database.has_value()) << database.error().message;
    auto writer = quorel_sqlite_manager::begin(database->pool);
    ASSERT_TRUE(writer.has_value());
    // Setting the name to itself changes no data, but as a write it makes SQLite take the write
    // lock. The transaction is not committed and `writer` lives to the end of the test, so the
    // lock also holds against the second run.
    ASSERT_TRUE(writer->execute("UPDATE projects SET name = name").has_value());
    {
        // Several timings go into one variable, separated by a comma. The short busy wait lets a
        // save fail after about a second, so that two failures fit into the limits below.
        LiveProcess sim(sim_program(), {}, env(std::string(kShortAutoSave) + "," + kShortBusyWait));
        sim.write_input(R"({"op":"open","project_path":)" + json_text(bundle.string()) + "}\n" +
                        R"({"kind":{"kind":"project.name.update","name":"Locked"},"scope":{"kind":"Project","project_id":)" +
                        json_text(id) + "}}\n" + R"({"op":"wait","seconds":120})" + "\n");
        // Saving, Error, and again at a later tick: the project stays dirty.
        ASSERT_TRUE(sim.wait_for_output(R"("status":{"kind":"Error"})", 90s)) << sim.err();
        // The second search starts just past the first error, so it needs a new one. That one
        // shows that the project was tried again at a later tick without a further edit.
        const std::size_t first = sim.out().find(R"("status":{"kind":"Error"})");
        ASSERT_TRUE(sim.wait_for_output(R"("status":{"kind":"Error"})", 90s, first + 1)) << sim.err();
        EXPECT_NE(sim.err().find("Failed to save project: "), std::string::npos);
        ::kill(sim.pid(), SIGKILL);
        sim.wait(10s);
    }
    // No rename is sent here: closing saves even an unchanged project, and that save meets the
    // lock still held above.
    auto result = run(
        {
            R"({"op":"open","project_path":)" + json_text(bundle.string()) + "}",
            R"({"op":"close","project_id":)" + json_text(id) + "}",
        },
        kShortBusyWait);
    auto results = result.results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[1].starts_with("error Failed to close project: ")) << results[1];
    // The project stays open, so its closing flag is taken back.
    auto kinds = result.command_kinds();
    EXPECT_EQ(kinds.back(), "project.closing.update");
    // The flag was set when the close began. Left set, it would mark a project as closing that
    // stays open, so the last command has to carry the value false.
    EXPECT_TRUE(result.lines.back().find("\"closing\":false") != std::string::npos) << result.lines.back();
}

TEST_F(ProjectActorSim, LauncherRunsXdgOpenWithCanonicalPathsOnly) {
    fs::create_directories(home() / "bin");
    const fs::path log = home() / "xdg-open.log";
    {
        std::ofstream script(home() / "bin" / "xdg-open");
        // Writes each argument on a line of its own to the log, then fails if a file named "fail"
        // is there. One script thus serves both halves of the test: the file is created only after
        // the successful calls have been checked.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log.string()
               << "'; done\n[ -e '" << (home() / "fail").string() << "' ] && exit 1\nexit 0\n";
    }
    fs::permissions(home() / "bin" / "xdg-open", fs::perms::owner_all);
    fs::create_directories(home() / "my videos");
    std::ofstream(home() / "my videos" / "clip one.mp4") << "x";
    fs::create_symlink(home() / "my videos", home() / "videos link");
    auto result = run({
        R"({"op":"open_file_in_folder","path":)" + json_text((home() / "videos link" / "clip one.mp4").string()) + "}",
        R"({"op":"open_file_in_folder","path":)" + json_text((home() / "missing.mp4").string()) + "}",
        R"({"op":"open_folder","path":)" + json_text((home() / "videos link").string()) + "}",
        R"({"op":"open_folder","path":)" + json_text((home() / "my videos" / "clip one.mp4").string()) + "}",
        R"({"op":"open_folder","path":"--help"})",
    });
    auto results = result.results();
    ASSERT_EQ(results.size(), 5u) << result.err;
    EXPECT_EQ(results[0], "reply null");
    EXPECT_EQ(results[1], "error Failed to open file in folder: No such file or directory (os error 2)");
    EXPECT_EQ(results[2], "reply null");
    EXPECT_EQ(results[3], "error Failed to open folder: Not a folder: " +
                              (home() / "my videos" / "clip one.mp4").string());
    // A text that looks like an option is treated as a path and refused, so xdg-open does not get
    // to see it as an option.
    EXPECT_EQ(results[4], "error Failed to open folder: Not a folder: --help");
    const std::string canonical = fs::canonical(home() / "my videos").string();
    // Two lines mean two calls with one argument each. Both are the real folder behind the link,
    // and for the file it is the folder around it and not the file itself. The three refused
    // requests added nothing, so the script was not run for them.
    EXPECT_EQ(read_text(log), canonical + "\n" + canonical + "\n");

    std::ofstream(home() / "fail") << "";
    auto failing = run({R"({"op":"open_folder","path":)" + json_text(home().string()) + "}",
                        R"({"op":"open_file_in_folder","path":)" + json_text((home() / "fail").string()) + "}"});
    // The paths are valid and the script does run; it is its exit status of 1 that turns into
    // these errors.
    EXPECT_EQ(failing.results(), (std::vector<std::string>{"error Failed to open folder: Failed to open folder",
                                                           "error Failed to open file in folder: Failed to open "
                                                           "file in folder"}));
}

// Quitting closes every project: a project whose save fails does not keep
// the others from being saved, and the failure names its bundle.
TEST_F(ProjectActorSim, CloseAllSavesEveryProjectPastAFailure) {
    std::vector<fs::path> bundles;
    std::vector<std::string> ids;
    for (const std::string& created : create(3)) {
        bundles.push_back(reply_member(created, "path"));
        ids.push_back(reply_member(created, "id"));
    }
    std::vector<std::string> input;
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        input.push_back(R"({"op":"open","project_path":)" + json_text(bundles[i].string()) + "}");
        input.push_back(rename_command(ids[i], "Edited"));
    }
    // The failing bundle is opened first, so stopping at the first failure would leave the other
    // two with their old names.
    input.push_back(R"({"op":"close_all"})");
    SimRun result;
    {
        // Another writer holds the first database: its save fails.
        auto database = quorel_store_persistence::project::open_database((bundles[0] / "project.qxproj").string());
        ASSERT_TRUE(database.has_value()) << database.error().message;
        auto writer = quorel_sqlite_manager::begin(database->pool);
        ASSERT_TRUE(writer.has_value());
        // This takes the write lock without changing the data. It is released at the end of the
        // enclosing block, before the stored names are read.
        ASSERT_TRUE(writer->execute("UPDATE projects SET name = name").has_value());
        result = run(input, kShortBusyWait);
    }
    const auto results = result.results();
    // Three opens and the closing of all; the renames between them give no reply.
    ASSERT_EQ(results.size(), 4u) << result.err;
    EXPECT_TRUE(results[3].starts_with("error " + bundles[0].string() + ": Failed to close project: ")) << results[3];
    EXPECT_NE(result.err.find("Failed to close project " + bundles[0].string() + ": "), std::string::npos);
    // The rename reached the store but not the file, so the bundle keeps the name it was created
    // with.
    EXPECT_EQ(stored_name(bundles[0]), "Untitled");
    EXPECT_EQ(stored_name(bundles[1]), "Edited");
    EXPECT_EQ(stored_name(bundles[2]), "Edited");
}

// Killed at any moment of a creation, the projects folder holds bundles that
// open, or folders without a project that a create-if-missing open fills.
TEST_F(ProjectActorSim, AnInterruptedCreateNeverLeavesABundleThatCannotOpen) {
    auto folders_made = [&] {
        std::error_code error;
        // The error code keeps this from throwing before the first creation, when the projects
        // folder is not there yet; it then counts as empty. Hidden entries are counted too, since
        // a new bundle first shows up under a hidden name.
        fs::directory_iterator entries(projects(), error);
        return error ? 0 : std::distance(entries, fs::directory_iterator());
    };
    for (int attempt = 0; attempt < 16; ++attempt) {
        const auto before = folders_made();
        LiveProcess sim(sim_program(), {}, env());
        sim.write_input(R"({"op":"create"})" "\n");
        // The creation starts when its folder appears; each attempt is
        // killed a little later into it.
        const auto limit = std::chrono::steady_clock::now() + 60s;
        // Polling every millisecond keeps the kill close to the start of the creation. The time
        // limit ends the loop if the tool makes nothing, and the assertion after it then fails.
        while (folders_made() == before && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_GT(folders_made(), before) << "attempt " << attempt;
        // The delays run from 0 to 30 ms in steps of 2, so the sixteen kills fall at different
        // stages of the creation.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * attempt));
        ::kill(sim.pid(), SIGKILL);
        sim.wait(10s);
    }
    std::vector<std::string> opens;
    std::vector<std::string> creates;
    std::size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(projects())) {
        // Hidden folders are leftovers of creations that were cut short before the bundle got its
        // real name. What has to open are the folders a user would see.
        if (entry.path().filename().string().starts_with(".")) {
            continue;
        }
        ++folders;
        opens.push_back(R"({"op":"open","project_path":)" + json_text(entry.path().string()) + "}");
        creates.push_back(R"({"op":"open","project_path":)" + json_text(entry.path().string()) +
                          R"(,"template":"empty","create_if_not_exist":true})");
    }
    // The plain opens run first and in a process of their own. The creating run would fill the
    // folders without a project, and the plain open could then no longer tell what the kill had
    // left.
    for (const std::string& result : run(opens).results()) {
        EXPECT_TRUE(result.starts_with("reply ") ||
                    result.starts_with("error Failed to open project: Project does not exist in path: "))
            << result;
    }
    const auto created = run(creates).results();
    // One result for each visible folder. A folder that already has its project is simply opened,
    // so a refusal here means a folder that can be neither opened nor filled.
    ASSERT_EQ(created.size(), folders);
    for (const std::string& result : created) {
        EXPECT_TRUE(result.starts_with("reply ")) << result;
    }
}

// Opening reads a project file without writing to it: a file without a
// project stays as it is, and a damaged one is named in the error.
TEST_F(ProjectActorSim, OpenNeverWritesAFileWithoutAProject) {
    struct Case {
        const char* folder;
        std::string bytes;
        std::string error;
    };
    // SQLite takes a file of no bytes for a new, empty database, so opening it for writing would
    // succeed and could fill it. The 2048 letters are no database at all and fail in another way.
    const std::vector<Case> cases{
        {"zero.qxprojbundle", "", "was never finished"},
        {"text.qxprojbundle", std::string(2048, 'x'), "/project.qxproj: file is not a database"},
    };
    std::vector<std::string> input;
    for (const Case& c : cases) {
        fs::create_directories(home() / c.folder / "medias");
        std::ofstream(home() / c.folder / "project.qxproj", std::ios::binary) << c.bytes;
        input.push_back(R"({"op":"open","project_path":)" + json_text((home() / c.folder).string()) + "}");
    }
    // A bundle whose creation an older version left unfinished: a migrated
    // database without a project.
    ASSERT_TRUE(quorel_store_persistence::project::open_database(
                    (fs::create_directories(home() / "old.qxprojbundle" / "medias"), home() / "old.qxprojbundle" /
                                                                                          "project.qxproj")
                        .string())
                    .has_value());
    // The same folder is asked for twice: the first request has to refuse it and say what to do,
    // the second follows that advice and gets a new project.
    input.push_back(R"({"op":"open","project_path":)" + json_text((home() / "old.qxprojbundle").string()) + "}");
    input.push_back(R"({"op":"open","project_path":)" + json_text((home() / "old.qxprojbundle").string()) +
                    R"(,"template":"empty","create_if_not_exist":true})");
    const auto results = run(input).results();
    ASSERT_EQ(results.size(), 4u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].folder);
        EXPECT_TRUE(results[i].starts_with("error Failed to open project: ")) << results[i];
        EXPECT_NE(results[i].find(cases[i].error), std::string::npos) << results[i];
        // The check that matters: a migration or even a fresh header would change these bytes.
        EXPECT_EQ(read_text(home() / cases[i].folder / "project.qxproj"), cases[i].bytes);
        // The two entries are "medias" and the project file. SQLite keeps its journal files beside
        // the database, so a third entry would betray an attempt to write.
        EXPECT_EQ(std::distance(fs::directory_iterator(home() / cases[i].folder), fs::directory_iterator()), 2);
    }
    EXPECT_EQ(results[2], "error Failed to open project: The project in " + (home() / "old.qxprojbundle").string() +
                              " was never finished: its database holds no project and no media. Open it with "
                              "--create-if-not-exist to make it a new project, or delete the folder");
    EXPECT_EQ(reply_member(results[3], "name"), "Untitled");
}

// A folder whose "medias" already holds files is not taken over: deleting
// the project's medias would remove them.
TEST_F(ProjectActorSim, CreateRefusesAFolderWhoseMediasHoldFiles) {
    fs::create_directories(home() / "Documents" / "medias");
    std::ofstream(home() / "Documents" / "medias" / "notes.txt") << "mine";
    // The folder exists and the template is known, so the file inside "medias" is the only thing
    // left to refuse for.
    const auto results = run({R"({"op":"open","project_path":)" + json_text((home() / "Documents").string()) +
                              R"(,"template":"empty","create_if_not_exist":true})"})
                             .results();
    EXPECT_EQ(results, std::vector<std::string>{"error Failed to open project: Cannot create a project in " +
                                                (home() / "Documents").string() +
                                                ": its \"medias\" folder already holds files"});
    EXPECT_FALSE(fs::exists(home() / "Documents" / "project.qxproj"));
    EXPECT_EQ(read_text(home() / "Documents" / "medias" / "notes.txt"), "mine");
}

// A bundle that cannot be written is refused at open, before any edit can be
// lost. Root writes anywhere, so the tool then runs as "nobody".
TEST_F(ProjectActorSim, ReadOnlyAndUnreadableBundlesAreRefusedAtOpen) {
    std::vector<fs::path> bundles;
    for (const std::string& created : create(4)) {
        bundles.push_back(reply_member(created, "path"));
    }
    const bool root = ::geteuid() == 0;
    if (root) {
        for (const auto& entry : fs::recursive_directory_iterator(home())) {
            // `lchown` changes a link itself and not what it points at. The iterator lists what is
            // below the home folder but not the home folder itself, which is therefore changed
            // separately after the loop.
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
        }
        ASSERT_EQ(::chown(home().c_str(), 65534, 65534), 0);
        // A bundle of another user.
        ASSERT_EQ(::chown(bundles[3].c_str(), 0, 0), 0);
        ASSERT_EQ(::chown((bundles[3] / "project.qxproj").c_str(), 0, 0), 0);
    }
    // The four bundles differ in one respect each: here the folder can be read but not written,
    // though its project file could be. SQLite creates its journal files beside the database, so a
    // writable file alone is not enough to save.
    fs::permissions(bundles[0], fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(bundles[1] / "project.qxproj", fs::perms::owner_read);
    // Without any right on the folder the tool cannot even reach the file, hence "cannot be read"
    // in place of "read-only".
    fs::permissions(bundles[2], fs::perms::none);
    std::vector<std::string> args{"--reuid=65534", "--regid=65534", "--clear-groups", sim_program()};
    // run() starts the tool directly, so the switch of user needs its own process here. The groups
    // are cleared as well, because the rights of root's groups would otherwise stay with the tool.
    LiveProcess sim(root ? "/usr/bin/setpriv" : sim_program(), root ? args : std::vector<std::string>{}, env());
    for (const auto& bundle : bundles) {
        sim.write_input(R"({"op":"open","project_path":)" + json_text(bundle.string()) + "}\n");
    }
    sim.close_input();
    EXPECT_EQ(sim.wait(120s), 0) << sim.err();
    std::vector<std::string> results;
    for (const auto& line : quorel::testing::lines_of(sim.out())) {
        if (line.starts_with("reply ") || line.starts_with("error ")) {
            results.push_back(line);
        }
    }
    // Without their rights the folders could not be emptied when the temporary home is removed.
    // This comes before the assertion on purpose, which would otherwise leave the test first. The
    // read-only file needs no change, since deleting a file takes rights on its folder.
    fs::permissions(bundles[0], fs::perms::owner_all);
    fs::permissions(bundles[2], fs::perms::owner_all);
    ASSERT_EQ(results.size(), 4u) << sim.err();
    EXPECT_EQ(results[0], "error Failed to open project: Project is read-only: " + bundles[0].string() +
                              " (Permission denied)");
    EXPECT_EQ(results[1], "error Failed to open project: Project is read-only: " +
                              (bundles[1] / "project.qxproj").string() + " (Permission denied)");
    EXPECT_EQ(results[2], "error Failed to open project: Project cannot be read: " +
                              (bundles[2] / "project.qxproj").string() + ": Permission denied");
    // Only root can give a bundle to another user. Without root the fourth bundle was left
    // untouched and has to open normally.
    if (root) {
        EXPECT_EQ(results[3], "error Failed to open project: Project is read-only: " + bundles[3].string() +
                                  " (Permission denied)");
    } else {
        EXPECT_TRUE(results[3].starts_with("reply ")) << results[3];
    }
}

// Applies every command as the command actor would.
boost::asio::awaitable<void> play_commands(quorel::process::main::runtime::actors::CommandReceiver commands,
                                           std::shared_ptr<quorel_store_core::StoreManager> store) {
    // Ends when `recv` yields no more command. Channel end and store are taken by value, so the
    // coroutine keeps both for as long as it runs. A refused command is dropped silently; the test
    // checks the outcome in the store and in the files.
    while (auto command = co_await commands.recv()) {
        (void)co_await store->apply_command(std::move(*command));
    }
}

// The same command as rename_command builds as text, made here as a value for a store in this
// process.
quorel_store::GenericCommand rename_in_store(const std::string& id, std::string name) {
    quorel_store::GenericCommand command;
    command.kind = quorel_store::CommandKind{quorel_store::CommandKind::ProjectNameUpdate{std::move(name)}};
    command.scope = quorel_store::Scope{quorel_store::ProjectScope{id}};
    return command;
}

// Polls for at most a minute.
bool within_a_minute(const std::function<bool()>& done) {
    // The condition is tried before the clock is looked at, so it runs at least once, and it is
    // tried again about every 20 ms. It runs on the calling thread, so it may block on the
    // runtime.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The actor takes the store updates one at a time, and every patch it takes
// waits for the handle table before the next: while the test holds the
// table, the actor stays at the first rename of B, and the rename of A
// behind it is pushed out of the broadcast by a full channel of renames of B.
// Nothing else ever tells the actor that A changed.
TEST(ProjectActorInProcess, AnEditHiddenByALagOfTheStoreUpdatesIsStillSaved) {
    namespace project = quorel::process::main::runtime::actors::project;
    // Empties the log of what was captured before, so that the search at the end finds only lines
    // of this test.
    quorel_log::testing::captured_log().take();
    TempDir folder;
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("project-lag-test", 2);
    auto store = quorel_store_core::StoreManager::create();
    auto [commands, received] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(
        quorel::process::main::runtime::actors::kCommandChannelCapacity);
    // Has to run before the first open: the actor's commands reach the store only through this
    // coroutine.
    quorel_async::spawn(runtime.executor(), play_commands(std::move(received), store));
    auto actor = project::spawn(runtime.executor(), commands, store, 300ms);

    std::vector<project::ProjectMetadata> opened;
    for (const char* name : {"a.qxprojbundle", "b.qxprojbundle"}) {
        fs::create_directory(folder.path() / name);
        // With no template and the create flag set, the empty folder made just before becomes a
        // new project. The folder has to exist, since opening does not make it.
        auto metadata = runtime.block_on(actor.open(folder.path() / name, std::nullopt, true));
        ASSERT_TRUE(metadata.has_value()) << metadata.error();
        opened.push_back(*metadata);
    }
    const project::ProjectMetadata& a = opened[0];
    const project::ProjectMetadata& b = opened[1];
    // The store gets the projects by way of the command channel, so the reply to an open does not
    // prove that they are in it. The renames below go straight to the store and need both projects
    // there.
    ASSERT_TRUE(within_a_minute([&] {
        auto view = runtime.block_on(store->snapshot());
        return view.root.projects.contains(a.id) && view.root.projects.contains(b.id);
    }));

    // The capacity rounded up to a power of two, as 100 would become 128, so that the channel is
    // overrun even if it rounds its size up the same way.
    const std::size_t kept = std::bit_ceil(quorel_store_core::StoreManager::kBroadcastCapacity);
    auto edit = [&]() -> boost::asio::awaitable<void> {
        // Held until the coroutine ends, that is, through all the renames below.
        auto table = co_await actor.handles()->write();
        std::size_t failed = 0;
        failed += !(co_await store->apply_command(rename_in_store(b.id, "B 0")));
        // With a channel of four, the updates would be B 0, Renamed, B 1, B 2, B 3, B 4. Only the
        // last four are still there when the actor reads on, and the one for A is gone.
        failed += !(co_await store->apply_command(rename_in_store(a.id, "Renamed")));
        for (std::size_t i = 1; i <= kept; ++i) {
            failed += !(co_await store->apply_command(rename_in_store(b.id, "B " + std::to_string(i))));
        }
        // Failures are counted and checked once, after all the renames. The fatal ASSERT macros
        // cannot be used here, because they contain a plain `return`, which a coroutine does not
        // allow.
        EXPECT_EQ(failed, 0u);
    };
    runtime.block_on(edit());

    // Read from the file and not from the store, which has had the name all along. The actor can
    // have learned of the change only by looking at the store again after the lag.
    EXPECT_TRUE(within_a_minute([&] { return stored_name(a.path) == "Renamed"; })) << stored_name(a.path);
    EXPECT_TRUE(within_a_minute([&] { return stored_name(b.path) == "B " + std::to_string(kept); }))
        << stored_name(b.path);
    // Without this the test could pass for the wrong reason: had the actor kept up, it would have
    // seen the rename of A like any other.
    bool lagged = false;
    for (const auto& line : quorel_log::testing::captured_log().take()) {
        lagged = lagged || line.message.starts_with("Project actor lagged store updates: ");
    }
    EXPECT_TRUE(lagged);
}

}  // namespace
