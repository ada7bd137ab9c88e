// Quitting the main process with a project that cannot be saved: the other
// projects are saved all the same, and the program ends only when the user
// chooses to lose the changes; with no one to ask it ends with a failure
// status. A damaged project file is refused on open.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "quorel_store/model.hpp"
#include "quorel_store_persistence/project_database.hpp"
#include "run_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace project_db = quorel_store_persistence::project;
using namespace std::chrono_literals;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;

// Upper bound for each wait on the process. start_editing spends one such span on opening and
// renaming together, so it is a ceiling for slow machines and not an expected time.
constexpr auto kQuitLimit = 60s;

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// A file that cannot be opened reads as an empty string, so a caller looking for text in it fails
// on the missing text.
std::string file_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Renames clip `from` to `to` behind the back of the clips' primary key:
// the table and its index are stated without it for the change, then as
// before, so that the index holds the id twice.
void duplicate_clip_id(const fs::path& file, const std::string& from, const std::string& to) {
    const auto run = [&file](const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        const int done = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(done, SQLITE_OK) << sql << ": " << (error != nullptr ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    };
    std::string table;
    {
        // The declaration is read from the file itself, so that the last step can put back exactly
        // the same text.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = 'clips'", -1, &statement, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        // The text belongs to the statement and is gone once that is finalized, so it is copied
        // first.
        table = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }
    std::string plain = table;
    const std::string key = "id TEXT PRIMARY KEY";
    // The edit depends on this exact wording of the column. If the schema comes to declare it
    // differently, the helper stops here and prints the declaration it found.
    ASSERT_NE(plain.find(key), std::string::npos) << table;
    plain.replace(plain.find(key), key.size(), "id TEXT");
    // Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'. The table
    // declaration passes through here and may contain quotes of its own.
    const auto quoted = [](const std::string& text) {
        std::string out = "'";
        for (char c : text) {
            out += c == '\'' ? std::string("''") : std::string(1, c);
        }
        return out + "'";
    };
    // The index behind a primary key has a reserved name and no SQL text. Here it gets an ordinary
    // name and a declaration without UNIQUE, while its root page is left alone, so the same stored
    // index stays in use and is still maintained by the update that follows.
    run("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = " + quoted(plain) +
        " WHERE name = 'clips'; UPDATE sqlite_master SET name = 'clips_id', sql = 'CREATE INDEX clips_id ON "
        "clips(id)' WHERE name = 'sqlite_autoindex_clips_1';");
    // This updates the row and its index entry together. The index therefore agrees with the table
    // and differs from a sound one only in holding the same key twice.
    run("UPDATE clips SET id = " + quoted(to) + " WHERE id = " + quoted(from) + ";");
    // With the old texts back, the file again declares the id unique while its rows break that.
    // The index needs its old name as well, since the integrity check reports it by name.
    run("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = " + quoted(table) +
        " WHERE name = 'clips'; UPDATE sqlite_master SET name = 'sqlite_autoindex_clips_1', sql = NULL WHERE name = "
        "'clips_id';");
}

// Gives each test three saved projects, p0 to p2, all named "Untitled". A test may hold p0's write
// lock, starts the real program on all three, and then reads the names back from disk: "Edited"
// means the save went through, "Untitled" that it did not.
class QuitTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            const fs::path bundle = home_.path() / ("p" + std::to_string(i) + ".qxprojbundle");
            fs::create_directories(bundle / "medias");
            // The connection is local to the loop body, so each database is closed again before a
            // test opens it elsewhere.
            auto database = project_db::open_database((bundle / "project.qxproj").string());
            ASSERT_TRUE(database.has_value()) << database.error().message;
            quorel_store::Project project = quorel_store::Project::initial();
            // The index fills the last digit of the id, giving endings 0, 1 and 2. A single digit
            // keeps the last group at twelve characters.
            project.id = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
            project.name = "Untitled";
            ASSERT_TRUE(project_db::save_project(*database, project).has_value());
            bundles_.push_back(bundle);
            ids_.push_back(project.id);
        }
    }

    // Holds the first project's database, so that its save fails.
    void lock_first() {
        auto database = project_db::open_database((bundles_[0] / "project.qxproj").string());
        ASSERT_TRUE(database.has_value()) << database.error().message;
        // The database moves into the fixture because the lock has to outlast this function. The
        // transaction is begun only afterwards, from the pool in its final place.
        locked_.emplace(std::move(*database));
        auto writer = quorel_sqlite_manager::begin(locked_->pool);
        ASSERT_TRUE(writer.has_value());
        writer_.emplace(std::move(*writer));
        // Any write statement makes the transaction take SQLite's write lock and keep it until it
        // ends. Setting the name to itself leaves the stored value as it was.
        ASSERT_TRUE(writer_->execute("UPDATE projects SET name = name").has_value());
    }

    void unlock_first() {
        // The transaction goes before the database whose pool it was begun from.
        writer_.reset();
        locked_.reset();
    }

    // The environment in which the user answers every box with `answer`.
    std::map<std::string, std::string> answering(const std::string& answer) const {
        const fs::path answers = home_.path() / "answers";
        // The temporary stream is closed at the end of this statement, so the answer is in the
        // file before its path is handed out. A later call replaces the earlier answer.
        std::ofstream(answers) << answer << "\n";
        return {{"QUOREL_DIALOG_ANSWERS", answers.string()}};
    }

    // A main process with every project open and renamed "Edited".
    std::unique_ptr<LiveProcess> start_editing(const std::map<std::string, std::string>& extra = {}) {
        auto env = quorel::testing::headless_main_env(home_.path());
        // The save of the held database fails after a second's wait for its
        // lock instead of five.
        env["QUOREL_TIMINGS"] = "sqlite_busy_timeout=1s";
        // Applied last and by assignment, so a caller's value wins over the defaults above.
        for (const auto& [key, value] : extra) {
            env[key] = value;
        }
        auto main = std::make_unique<LiveProcess>(quorel::testing::quorel_binary().string(),
                                                  std::vector<std::string>{"main"}, env);
        for (const auto& bundle : bundles_) {
            // Each request is one line of JSON. The line break stands in an ordinary literal,
            // since a raw one would send a backslash and an n.
            main->write_input(R"({"kind":{"kind":"request.project.open","project_path":")" + bundle.string() +
                              R"(","template":null,"create_if_not_exist":false}})"
                              "\n");
        }
        // One deadline covers both loops below.
        const auto until = std::chrono::steady_clock::now() + kQuitLimit;
        while (occurrences(main->out(), R"("kind":"project.create")") < bundles_.size() &&
               std::chrono::steady_clock::now() < until) {
            main->wait_for_output("\n", 100ms, main->out().size());
        }
        // EXPECT and not ASSERT, as the ASSERT macros return without a value and cannot be used in
        // a function that returns one.
        EXPECT_EQ(occurrences(main->out(), R"("kind":"project.create")"), bundles_.size()) << main->out();
        // The renames are addressed by project id, so they are sent only after the wait for the
        // projects to be open.
        for (const auto& id : ids_) {
            main->write_input(
                R"({"kind":{"kind":"project.name.update","name":"Edited"},"scope":{"kind":"Project","project_id":")" +
                id + "\"}}\n");
        }
        // Waiting for the dirty status makes sure there is something unsaved when a test asks the
        // program to quit.
        while (occurrences(main->out(), R"("status":{"kind":"Dirty"})") < bundles_.size() &&
               std::chrono::steady_clock::now() < until) {
            main->wait_for_output("\n", 100ms, main->out().size());
        }
        EXPECT_EQ(occurrences(main->out(), R"("status":{"kind":"Dirty"})"), bundles_.size()) << main->out();
        return main;
    }

    // Reads through a connection of its own, so it sees what is committed on disk and not what the
    // running program holds. An error message is returned in place of the name, and the failed
    // comparison then shows the cause.
    std::string stored_name(std::size_t index) const {
        auto database = project_db::open_database((bundles_[index] / "project.qxproj").string());
        if (!database) {
            return database.error().message;
        }
        auto name = project_db::load_name(*database);
        return name ? *name : name.error().message;
    }

    // Declared first and so destroyed last, after the members below that hold a database open in
    // this directory.
    TempDir home_;
    std::vector<fs::path> bundles_;
    // Parallel to bundles_: the same index means the same project.
    std::vector<std::string> ids_;
    std::optional<project_db::ProjectDatabase> locked_;
    // Declared after locked_, so it is destroyed before it, even when a failed ASSERT ends a test
    // ahead of unlock_first.
    std::optional<quorel_sqlite_manager::DatabaseTransaction> writer_;
};

TEST_F(QuitTest, AFailedSaveKeepsTheProgramOpenUntilEveryProjectIsSaved) {
    // Taken before the program starts: opening and renaming p0 still succeed under the lock, and
    // only its save fails.
    lock_first();
    // The user answers Cancel.
    auto main = start_editing(answering("Cancel"));
    main->write_input(R"({"kind":{"kind":"request.exit"}})"
                      "\n");
    ASSERT_TRUE(main->wait_for_output("Exit cancelled: projects that could not be saved stay open", kQuitLimit))
        << main->out() << main->err();
    const std::string logs = main->out() + main->err();
    EXPECT_NE(logs.find("Failed to close project " + bundles_[0].string() + ": "), std::string::npos) << logs;
    // Checked while the program is still running with p0 unsaved, which shows that the other saves
    // did not wait for p0.
    EXPECT_EQ(stored_name(1), "Edited");
    EXPECT_EQ(stored_name(2), "Edited");

    // The lock must go before the second request, or the save would fail again and the box be
    // answered with Cancel once more.
    unlock_first();
    main->write_input(R"({"kind":{"kind":"request.exit"}})"
                      "\n");
    EXPECT_EQ(main->wait(kQuitLimit), 0) << main->out() << main->err();
    for (std::size_t i = 0; i < bundles_.size(); ++i) {
        EXPECT_EQ(stored_name(i), "Edited") << bundles_[i];
    }
}

TEST_F(QuitTest, TheUserMayQuitWithoutSavingAndOtherwiseTheStatusTellsOfTheLoss) {
    // Held across both runs below, so p0 stays unsaved in each.
    lock_first();
    {
        // Answered "Ok": the program ends, with status 0.
        const fs::path answers = home_.path() / "answers";
        const fs::path log = home_.path() / "dialogs.log";
        std::ofstream(answers) << "Ok\n";
        auto main = start_editing({{"QUOREL_DIALOG_ANSWERS", answers.string()}, {"QUOREL_DIALOG_LOG", log.string()}});
        main->write_input(R"({"kind":{"kind":"request.exit"}})"
                          "\n");
        EXPECT_EQ(main->wait(kQuitLimit), 0) << main->out() << main->err();
        EXPECT_NE((main->out() + main->err()).find("Quitting without saving: " + bundles_[0].string()),
                  std::string::npos)
            << main->out() << main->err();
        // The dialog log shows that the box was really put up, and that the program did not just
        // quit by itself.
        EXPECT_NE(file_text(log).find(R"("title":"Quit without saving?")"), std::string::npos) << file_text(log);
        // Readable although the lock is still held: the name is the last committed one.
        EXPECT_EQ(stored_name(0), "Untitled");
        EXPECT_EQ(stored_name(1), "Edited");
    }
    {
        // Ended by a second signal with the change unsaved: a failure status.
        auto main = start_editing(answering("Cancel"));
        ::kill(main->pid(), SIGTERM);
        // The second signal has to wait until the first quit is cancelled. Two sent back to back
        // could merge into one, as pending signals of the same kind do not queue.
        ASSERT_TRUE(main->wait_for_output("Exit cancelled", kQuitLimit)) << main->out() << main->err();
        ::kill(main->pid(), SIGTERM);
        EXPECT_EQ(main->wait(kQuitLimit), 1) << main->out() << main->err();
        EXPECT_NE((main->out() + main->err()).find("Exiting with unsaved changes in project " + ids_[0]),
                  std::string::npos)
            << main->out() << main->err();
    }
    unlock_first();
    // Read again after the release, to show that no late write reached the file.
    EXPECT_EQ(stored_name(0), "Untitled");
}

// Headless, no box reaches anyone: a quit whose save fails ends the program
// at once, the failure logged and the status 1, rather than waiting for an
// answer that never comes.
TEST_F(QuitTest, WithNoOneToAskAFailedSaveEndsTheProgramWithAFailureStatus) {
    lock_first();
    // No answers file is passed here, unlike in the other quit tests.
    auto main = start_editing();
    main->write_input(R"({"kind":{"kind":"request.exit"}})"
                      "\n");
    EXPECT_EQ(main->wait(kQuitLimit), 1) << main->out() << main->err();
    const std::string logs = main->out() + main->err();
    EXPECT_NE(logs.find("Quitting without saving, no one can be asked: " + bundles_[0].string() +
                        ": Failed to close project: "),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find("Exiting with unsaved changes in project " + ids_[0]), std::string::npos) << logs;
    // A cancelled exit would leave the program waiting, so this message must not appear at all.
    EXPECT_EQ(logs.find("Exit cancelled"), std::string::npos) << logs;
    unlock_first();
    EXPECT_EQ(stored_name(0), "Untitled");
    EXPECT_EQ(stored_name(1), "Edited");
    EXPECT_EQ(stored_name(2), "Edited");
}

// One clip id in two takes, as a damaged index lets a file hold: SQLite's
// integrity check finds it, and the project is refused on open, where it
// would otherwise open normally and fail every save.
TEST_F(QuitTest, ADamagedProjectFileIsRefusedOnOpen) {
    const fs::path bundle = home_.path() / "damaged.qxprojbundle";
    const fs::path file = bundle / "project.qxproj";
    fs::create_directories(bundle / "medias");
    {
        // Saved while still sound and closed at the end of the block, before the file is altered
        // directly.
        auto database = project_db::open_database(file.string());
        ASSERT_TRUE(database.has_value()) << database.error().message;
        quorel_store::Project project = quorel_store::Project::initial();
        project.id = "00000000-0000-4000-8000-0000000000d0";
        project.name = "Damaged";
        auto& scene = project.scenes["s"];
        scene.id = "s";
        for (const char* take : {"t1", "t2"}) {
            auto& made = scene.takes[take];
            made.id = take;
            // The clips get different ids, "c-t1" and "c-t2", because the save has to satisfy the
            // primary key.
            made.clips[std::string("c-") + take].id = std::string("c-") + take;
        }
        ASSERT_TRUE(project_db::save_project(*database, project).has_value());
    }
    duplicate_clip_id(file, "c-t2", "c-t1");

    // Started directly, as start_editing waits for projects to open and a refused one never does.
    auto main =
        std::make_unique<LiveProcess>(quorel::testing::quorel_binary().string(), std::vector<std::string>{"main"},
                                      quorel::testing::headless_main_env(home_.path()));
    main->write_input(R"({"kind":{"kind":"request.project.open","project_path":")" + bundle.string() +
                      R"(","template":null,"create_if_not_exist":false}})"
                      "\n");
    const std::string refusal = "Project file is malformed: " + file.string() +
                                ": the database is damaged (non-unique entry in index sqlite_autoindex_clips_1)";
    EXPECT_TRUE(main->wait_for_output(refusal, kQuitLimit)) << main->out() << main->err();
    main->write_input(R"({"kind":{"kind":"request.exit"}})"
                      "\n");
    // No project is open, so nothing is unsaved and the exit succeeds.
    EXPECT_EQ(main->wait(kQuitLimit), 0) << main->out() << main->err();
    // Checked after the process has ended, when no further output can follow.
    EXPECT_EQ(main->out().find(R"("kind":"project.create")"), std::string::npos) << main->out();
}

}  // namespace
