// Quitting the main process with a project that cannot be saved: the other
// projects are saved all the same, and the program ends only when the user
// chooses to lose the changes (a box that is not answered keeps it running).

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

#include "quorel_store/model.hpp"
#include "quorel_store_persistence/project_database.hpp"
#include "run_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace project_db = quorel_store_persistence::project;
using namespace std::chrono_literals;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;

// Bounds each wait on the main process. The open and rename steps of start_editing share one such
// limit between them.
constexpr auto kQuitLimit = 60s;

// Each search resumes one character after the last match, so overlapping matches count too: "aa"
// is found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

std::string file_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Every test starts with three bundles on disk whose project is named "Untitled". start_editing
// renames them to "Edited" in a running main process, so the name read back by stored_name tells
// whether a project was saved. Project 0 is the one lock_first can hold; projects 1 and 2 stay
// free to be saved.
class QuitTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            const fs::path bundle = home_.path() / ("p" + std::to_string(i) + ".qxprojbundle");
            fs::create_directories(bundle / "medias");
            // The handle lives for one pass of the loop, so the test holds no database of its own
            // when the main process opens the bundles.
            auto database = project_db::open_database((bundle / "project.qxproj").string());
            ASSERT_TRUE(database.has_value()) << database.error().message;
            quorel_store::Project project = quorel_store::Project::initial();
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
        // The transaction comes from this database's pool, so both move into members and the lock
        // outlasts this call.
        locked_.emplace(std::move(*database));
        auto writer = quorel_sqlite_manager::begin(locked_->pool);
        ASSERT_TRUE(writer.has_value());
        writer_.emplace(std::move(*writer));
        // Setting the name to itself changes no data but is still a write, so the open transaction
        // keeps SQLite's write lock until unlock_first.
        ASSERT_TRUE(writer_->execute("UPDATE projects SET name = name").has_value());
    }

    void unlock_first() {
        // The transaction ends before the pool it came from goes away. Its update changed nothing,
        // so the stored name is the same whether or not it is kept.
        writer_.reset();
        locked_.reset();
    }

    // A main process with every project open and renamed "Edited".
    std::unique_ptr<LiveProcess> start_editing(const std::map<std::string, std::string>& extra = {}) {
        auto env = quorel::testing::headless_main_env(home_.path());
        // The save of the held database fails after a second's wait for its
        // lock instead of five.
        env["QUOREL_TIMINGS"] = "sqlite_busy_timeout=1s";
        // Applied last, so a test's own variables win over the defaults above.
        for (const auto& [key, value] : extra) {
            env[key] = value;
        }
        auto main = std::make_unique<LiveProcess>(quorel::testing::quorel_binary().string(),
                                                  std::vector<std::string>{"main"}, env);
        for (const auto& bundle : bundles_) {
            main->write_input(R"({"kind":{"kind":"request.project.open","project_path":")" + bundle.string() +
                              R"(","template":null,"create_if_not_exist":false}})"
                              "\n");
        }
        // One deadline serves both loops below: time spent opening the projects is taken from the
        // time left for the renames.
        const auto until = std::chrono::steady_clock::now() + kQuitLimit;
        while (occurrences(main->out(), R"("kind":"project.create")") < bundles_.size() &&
               std::chrono::steady_clock::now() < until) {
            // Searching from the current end of the output waits for new text only. The short
            // limit lets the loop look at the count and the deadline again.
            main->wait_for_output("\n", 100ms, main->out().size());
        }
        // An EXPECT, because the fatal ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_EQ(occurrences(main->out(), R"("kind":"project.create")"), bundles_.size()) << main->out();
        for (const auto& id : ids_) {
            main->write_input(
                R"({"kind":{"kind":"project.name.update","name":"Edited"},"scope":{"kind":"Project","project_id":")" +
                id + "\"}}\n");
        }
        // The quit may only be asked for once every rename has made its project dirty; before that
        // there could be nothing to save, and the save under test would not happen.
        while (occurrences(main->out(), R"("status":{"kind":"Dirty"})") < bundles_.size() &&
               std::chrono::steady_clock::now() < until) {
            main->wait_for_output("\n", 100ms, main->out().size());
        }
        EXPECT_EQ(occurrences(main->out(), R"("status":{"kind":"Dirty"})"), bundles_.size()) << main->out();
        return main;
    }

    // Reads through a connection of its own, so it sees what is committed and not what the main
    // process has in memory. An error comes back as the text, which makes the caller's comparison
    // fail and show the reason.
    std::string stored_name(std::size_t index) const {
        auto database = project_db::open_database((bundles_[index] / "project.qxproj").string());
        if (!database) {
            return database.error().message;
        }
        auto name = project_db::load_name(*database);
        return name ? *name : name.error().message;
    }

    TempDir home_;
    std::vector<fs::path> bundles_;
    std::vector<std::string> ids_;
    std::optional<project_db::ProjectDatabase> locked_;
    // Declared after locked_ and so destroyed before it, which keeps the right order even when a
    // failed ASSERT leaves a test before unlock_first.
    std::optional<quorel_sqlite_manager::DatabaseTransaction> writer_;
};

TEST_F(QuitTest, AFailedSaveKeepsTheProgramOpenUntilEveryProjectIsSaved) {
    lock_first();
    auto main = start_editing();
    main->write_input(R"({"kind":{"kind":"request.exit"}})"
                      "\n");
    // No dialog can be shown headless: the box answers Cancel.
    ASSERT_TRUE(main->wait_for_output("Exit cancelled: projects that could not be saved stay open", kQuitLimit))
        << main->out() << main->err();
    const std::string logs = main->out() + main->err();
    EXPECT_NE(logs.find("Failed to close project " + bundles_[0].string() + ": "), std::string::npos) << logs;
    // Checked while the program still runs: the failure of project 0 must not have kept the other
    // two from being saved.
    EXPECT_EQ(stored_name(1), "Edited");
    EXPECT_EQ(stored_name(2), "Edited");

    unlock_first();
    // The same process is asked again with only the lock gone, so status 0 and three "Edited"
    // names show that the cancelled exit kept the change to project 0.
    main->write_input(R"({"kind":{"kind":"request.exit"}})"
                      "\n");
    EXPECT_EQ(main->wait(kQuitLimit), 0) << main->out() << main->err();
    for (std::size_t i = 0; i < bundles_.size(); ++i) {
        EXPECT_EQ(stored_name(i), "Edited") << bundles_[i];
    }
}

TEST_F(QuitTest, TheUserMayQuitWithoutSavingAndOtherwiseTheStatusTellsOfTheLoss) {
    lock_first();
    {
        // Answered "Ok": the program ends, with status 0.
        const fs::path answers = home_.path() / "answers";
        const fs::path log = home_.path() / "dialogs.log";
        // The temporary stream closes at the end of this statement, so the answer is on disk
        // before the process starts.
        std::ofstream(answers) << "Ok\n";
        auto main = start_editing({{"QUOREL_DIALOG_ANSWERS", answers.string()}, {"QUOREL_DIALOG_LOG", log.string()}});
        main->write_input(R"({"kind":{"kind":"request.exit"}})"
                          "\n");
        EXPECT_EQ(main->wait(kQuitLimit), 0) << main->out() << main->err();
        EXPECT_NE((main->out() + main->err()).find("Quitting without saving: " + bundles_[0].string()),
                  std::string::npos)
            << main->out() << main->err();
        // The dialog log shows that the question was put, and that the program did not simply drop
        // the change.
        EXPECT_NE(file_text(log).find(R"("title":"Quit without saving?")"), std::string::npos) << file_text(log);
        EXPECT_EQ(stored_name(0), "Untitled");
        EXPECT_EQ(stored_name(1), "Edited");
    }
    {
        // Ended by a second signal with the change unsaved: a failure status.
        auto main = start_editing();
        ::kill(main->pid(), SIGTERM);
        // The second signal must wait for this line: two SIGTERMs sent together can merge into one
        // while the first is pending.
        ASSERT_TRUE(main->wait_for_output("Exit cancelled", kQuitLimit)) << main->out() << main->err();
        ::kill(main->pid(), SIGTERM);
        EXPECT_EQ(main->wait(kQuitLimit), 1) << main->out() << main->err();
        EXPECT_NE((main->out() + main->err()).find("Exiting with unsaved changes in project " + ids_[0]),
                  std::string::npos)
            << main->out() << main->err();
    }
    unlock_first();
    EXPECT_EQ(stored_name(0), "Untitled");
}

}  // namespace
