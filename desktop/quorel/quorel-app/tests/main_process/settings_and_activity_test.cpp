// The settings and activity actors: loaded into the store once at start,
// saved after every change of their record, in-process over a store manager
// and through the headless main process over the real database files.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quorel/process/main/runtime/actors/activity/actor.hpp"
#include "quorel/process/main/runtime/actors/settings/actor.hpp"
#include "quorel_async/rw_lock.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_sqlite_manager/manager.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_store_persistence/key_value_databases.hpp"
#include "run_process.hpp"

namespace quorel::records_test {
namespace {

namespace fs = std::filesystem;
namespace actors = process::main::runtime::actors;
using namespace std::chrono_literals;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;
using quorel_sqlite_manager::DatabasePool;
using quorel_store::CommandKind;

// An upper bound for the polling loops. They return as soon as their condition holds, so a passing
// test does not wait this long.
constexpr auto kLimit = 30s;

// Migrates as well as opens, so the tables exist even when no actor has written the file yet. That
// is why rows_of can report an untouched database as empty instead of failing on a missing table.
DatabasePool open_database(const fs::path& path, std::vector<std::string> migrations) {
    auto pool = quorel_sqlite_manager::open_and_migrate(path.string(), std::move(migrations));
    EXPECT_TRUE(pool.has_value()) << pool.error().message;
    return std::move(*pool);
}

// Each statement is committed in a transaction of its own, so an actor started afterwards finds
// it. The assertions end only this function, not the test that called it.
void run_sql(const DatabasePool& pool, const std::string& sql) {
    auto transaction = quorel_sqlite_manager::begin(pool);
    ASSERT_TRUE(transaction.has_value());
    auto ran = transaction->execute(sql);
    ASSERT_TRUE(ran.has_value()) << sql << ": " << ran.error().message;
    ASSERT_TRUE(transaction->commit().has_value());
}

// Every row of `columns` of `table`, in order, each quoted as SQL quotes it
// (NULL for a NULL).
std::vector<std::string> rows_of(const fs::path& path, const std::string& table, const std::string& columns) {
    // Opens the file through a pool of its own, so it reports what has been committed, not what an
    // actor still holds in memory. Any table but "settings" is taken to belong to the activity
    // database.
    const DatabasePool pool =
        open_database(path, table == "settings" ? quorel_store_persistence::settings::migrations()
                                                : quorel_store_persistence::activity::migrations());
    auto transaction = quorel_sqlite_manager::begin(pool);
    // `columns` is pasted in as an SQL expression, so callers can join columns into one text, such
    // as key || '=' || value. Sorting by that first result column keeps the order fixed, which
    // tests that pick a row by its index rely on.
    auto rows = transaction->fetch_all("SELECT quote(" + columns + ") AS r FROM " + table + " ORDER BY 1");
    EXPECT_TRUE(rows.has_value()) << rows.error().message;
    std::vector<std::string> out;
    for (const auto& row : *rows) {
        // quote() turns even a NULL into the text NULL, so the value is there for every row.
        out.push_back(*row.text("r"));
    }
    return out;
}

// --- In-process, over a store manager -----------------------------------------

class RecordActors : public ::testing::Test {
protected:
    RecordActors() {
        capture.take();
        ::setenv("XDG_DATA_HOME", home.path().string().c_str(), 1);
        // The folder is made up front because some tests open a database in it before any actor
        // has run.
        fs::create_directories(folder());
    }
    ~RecordActors() override { ::unsetenv("XDG_DATA_HOME"); }

    fs::path folder() const { return home.path() / "quorel"; }

    // Applies the next command the actor sends, as the command actor would.
    std::string apply_sent() {
        // Polls with try_recv because the test's thread is no coroutine. After the limit it
        // returns an empty text, in which the callers' searches find nothing.
        auto command = receiver.try_recv();
        const auto until = std::chrono::steady_clock::now() + kLimit;
        while (!command && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
            command = receiver.try_recv();
        }
        if (!command) {
            return "";
        }
        // Rendered to text first, since applying the command moves it away.
        std::string text = quorel_store::to_json_text(*command);
        EXPECT_TRUE(runtime.block_on(store->apply_command(std::move(*command))).has_value());
        return text;
    }
    // Goes straight to the store, past the actor's channel: the actor learns of the change only
    // from the store's broadcast.
    void apply(CommandKind kind) {
        quorel_store::GenericCommand command;
        command.kind = std::move(kind);
        ASSERT_TRUE(runtime.block_on(store->apply_command(std::move(command))).has_value());
    }
    // Waits until `count` lines with `message` were logged by `target`, and
    // returns every line of `target` so far.
    std::vector<std::string> wait_for(std::string_view target, const std::string& message, std::size_t count = 1) {
        const auto until = std::chrono::steady_clock::now() + kLimit;
        for (;;) {
            // Taking the log empties it, so the target's lines are gathered in the member `lines`
            // and counts run over the whole test: the first save is waited for with 1, the next
            // with 2. Lines of other targets are dropped.
            for (auto& line : capture.take()) {
                if (line.target == target) {
                    lines.push_back(line.message);
                }
            }
            std::size_t seen = 0;
            for (const auto& line : lines) {
                seen += line.starts_with(message) ? 1 : 0;
            }
            if (seen >= count || std::chrono::steady_clock::now() > until) {
                return lines;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    // Compares beginnings, so a message that ends in a number or an error text is counted without
    // knowing that ending.
    static std::size_t count(const std::vector<std::string>& lines, const std::string& message) {
        std::size_t seen = 0;
        for (const auto& line : lines) {
            seen += line.starts_with(message) ? 1 : 0;
        }
        return seen;
    }
    static quorel_store::GenericPatchRecord record_of(quorel_store::GenericPatch patch) {
        quorel_store::GenericPatchRecord record;
        record.patch = quorel_store::Shared<quorel_store::GenericPatch>(std::move(patch));
        return record;
    }

    // Declared first and so destroyed last: the store goes before the runtime, and the runtime,
    // whose actors write here, goes before the folder.
    TempDir home;
    quorel_log::testing::CapturingLogger& capture = quorel_log::testing::captured_log();
    std::vector<std::string> lines;
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("records-test", 2);
    std::shared_ptr<quorel_store_core::StoreManager> store = quorel_store_core::StoreManager::create();
    std::pair<actors::CommandSender, actors::CommandReceiver> channel =
        quorel_async::mpsc::channel<quorel_store::GenericCommand>(8);
    // Bound to the second half of the pair above, so it has to stay declared after it.
    actors::CommandReceiver& receiver = channel.second;
};

quorel_store::GenericPatch settings_patch() {
    quorel_store::SettingsPatch settings;
    settings.show_timeline_diagnostics = true;
    quorel_store::GenericPatch patch;
    patch.kind = std::move(settings);
    return patch;
}

TEST_F(RecordActors, SettingsLoadOnceAndABatchOfPatchesOrALagSavesOnceAndHistoryNever) {
    const std::string target(actors::settings::kTarget);
    actors::persisted_record::spawn(runtime.executor(), actors::settings::record(), store, channel.first);
    // The load command must be applied before any patch is sent: until then the record does not
    // count as loaded and the actor skips its saves.
    const std::string loaded = apply_sent();
    EXPECT_NE(loaded.find(R"("kind":"settings.update","settings":{"loaded":true,"show_timeline_diagnostics":false)"),
              std::string::npos)
        << loaded;
    // Nothing is written before a change.
    EXPECT_TRUE(rows_of(folder() / "settings.db", "settings", "key").empty());

    // Three settings patches in a single send make one batch, hence one save. That save writes the
    // whole record, all seven keys, and not just the changed one.
    store->send_patches({record_of(settings_patch()), record_of(settings_patch()), record_of(settings_patch())});
    auto seen = wait_for(target, "Settings updated and saved to storage.");
    EXPECT_EQ(count(seen, "Persisting settings to storage..."), 1U);
    EXPECT_EQ(rows_of(folder() / "settings.db", "settings", "key").size(), 7U);

    // Sent before the settings change on purpose. By the time the second save is logged the actor
    // has passed the history update, so a save caused by it would show up as a third one.
    store->send_history_update("p", quorel_store_core::History{});
    apply(CommandKind{CommandKind::SettingsPlaybackQualityUpdate{quorel_store::PlaybackQuality::Fast}});
    seen = wait_for(target, "Settings updated and saved to storage.", 2);
    EXPECT_EQ(count(seen, "Persisting settings to storage..."), 2U);  // the history update saved nothing
    // The first row in sorted order: "playback_quality" comes before "preferred_video_encoder" and
    // the rest.
    EXPECT_EQ(rows_of(folder() / "settings.db", "settings", "key || '=' || value")[0],
              "'playback_quality={\"kind\":\"Fast\"}'");

    // Held behind the state's lock in a save, the actor falls behind.
    {
        // The order here matters. With the write lock held, a settings patch starts a third save,
        // which logs its first line and then cannot get at the state. Only when that line was seen
        // does the flood begin, as an actor still receiving might keep up with it.
        auto state = runtime.block_on(store->view()->write());
        store->send_patches({record_of(settings_patch())});
        wait_for(target, "Persisting settings to storage...", 3);
        quorel_store::GenericPatch other;
        // Not a settings patch, so the flood alone gives no reason to save. The fourth save can
        // come only from the lag, after which the actor cannot know whether it missed a settings
        // change.
        other.kind = quorel_store::AppPatch{};
        // Twice what the broadcast holds, so the waiting actor is sure to lose some of the
        // updates.
        for (std::size_t i = 0; i < quorel_store_core::StoreManager::kBroadcastCapacity * 2; ++i) {
            store->send_patches({record_of(other)});
        }
    }
    // The four saves are the batch, the playback quality, the one held behind the lock and the one
    // after the lag. The lock was released at the end of the block above; without that the actor
    // could not go on.
    seen = wait_for(target, "Settings updated and saved to storage.", 4);
    ASSERT_EQ(count(seen, "Settings actor lagged store updates: "), 1U);
    EXPECT_EQ(count(seen, "Persisting settings to storage..."), 4U);
    for (const auto& line : seen) {
        if (line.starts_with("Settings actor lagged store updates: ")) {
            // The number after the last space depends on timing, so it is only required to be
            // above zero.
            EXPECT_GT(std::stoul(line.substr(line.rfind(' ') + 1)), 0U) << line;
        }
    }

    // The broadcast closes with the store manager: one line and the end.
    store.reset();
    // This works only if the actor keeps no lasting reference to the store. One would hold the
    // broadcast open after the reset, and the wait would run into its limit.
    seen = wait_for(target, "Failed to receive store update in settings actor: ");
    EXPECT_EQ(count(seen, "Failed to receive store update in settings actor: channel closed"), 1U);
}

TEST_F(RecordActors, APatchBeforeTheRecordIsLoadedIsNotSaved) {
    const std::string target(actors::settings::kTarget);
    actors::persisted_record::spawn(runtime.executor(), actors::settings::record(), store, channel.first);
    const auto until = std::chrono::steady_clock::now() + kLimit;
    // A broadcast reaches only those already subscribed, so a change applied earlier would pass
    // the actor by and the skip would never be logged.
    while (store->subscriber_count() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    // Applied before the actor's own command: the state holds defaults.
    apply(CommandKind{CommandKind::SettingsShowTimelineDiagnosticsToggle{}});
    auto seen = wait_for(target, "Settings not loaded yet, skipping save");
    EXPECT_EQ(count(seen, "Settings not loaded yet, skipping save"), 1U);
    EXPECT_TRUE(rows_of(folder() / "settings.db", "settings", "key").empty());
    // The actor's load command has lain in the channel until here, which is what kept the record
    // unloaded during the change.
    apply_sent();
}

TEST_F(RecordActors, AnUnreadableStoredValueEndsTheActorWithoutACommand) {
    // The actor stores booleans as true and false, so '1' is a value it cannot read.
    run_sql(open_database(folder() / "settings.db", quorel_store_persistence::settings::migrations()),
            "INSERT INTO settings VALUES ('show_timeline_diagnostics', '1')");
    // Run to its end on this thread instead of being spawned: once block_on returns the actor is
    // finished, so the empty channel below is final and needs no waiting.
    runtime.block_on(actors::persisted_record::run_logged(actors::settings::record(), store, channel.first));
    auto seen = wait_for(actors::settings::kTarget, "Failed to initialize settings actor: ");
    EXPECT_EQ(
        count(seen, "Failed to initialize settings actor: Cannot read the settings key \"show_timeline_diagnostics\""),
        1U);
    EXPECT_FALSE(receiver.try_recv().has_value());
    EXPECT_FALSE(runtime.block_on(store->snapshot()).root.settings.loaded);
}

TEST_F(RecordActors, AFailingActivitySaveLeavesBothTablesAsTheyWere) {
    const fs::path path = folder() / "activity.db";
    {
        // The block closes this pool before the actor opens the file.
        const DatabasePool pool = open_database(path, quorel_store_persistence::activity::migrations());
        run_sql(pool, "INSERT INTO activity VALUES ('has_clicked_get_started', 'true')");
        run_sql(pool, "INSERT INTO recent_projects VALUES ('p1', NULL, '/p1', 1.5)");
        // The trigger is stored in the database file and so also applies to the actor's
        // connection. It refuses only the project "bad", which makes a save fail partway, and its
        // text "refused" comes back in the logged error.
        run_sql(pool,
                "CREATE TRIGGER refuse BEFORE INSERT ON recent_projects WHEN NEW.project_id = 'bad' "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    const std::string target(actors::activity::kTarget);
    actors::persisted_record::spawn(runtime.executor(), actors::activity::record(), store, channel.first);
    const std::string loaded = apply_sent();
    EXPECT_NE(loaded.find(R"("has_clicked_get_started":true)"), std::string::npos) << loaded;
    EXPECT_NE(loaded.find(R"("p1":{"id":"p1","name":null,"path":"/p1","last_opened_at":1.5})"), std::string::npos)
        << loaded;

    // The store takes the change although the file refuses it, so from here on the state holds a
    // project that cannot be saved.
    apply(
        CommandKind{CommandKind::AppActivityRecentProjectsInsert{quorel_store::RecentProject{"bad", "B", "/b", 2.0}}});
    auto seen = wait_for(target, "Failed to save activity to storage: ");
    EXPECT_EQ(count(seen, "Failed to save activity to storage: "), 1U);
    // A save that went through would leave all six activity keys here. The single row put in by
    // hand shows that the part written to this table was undone together with the refused insert.
    EXPECT_EQ(rows_of(path, "activity", "key || '=' || value"),
              std::vector<std::string>{"'has_clicked_get_started=true'"});
    EXPECT_EQ(rows_of(path, "recent_projects", "project_id"), std::vector<std::string>{"'p1'"});

    // The actor goes on: the next change tries again.
    apply(CommandKind{CommandKind::AppWizardDialogCameraSkip{}});
    // Skipping the camera step is harmless in itself. It fails with the same error because each
    // save writes the whole record, and that still contains "bad".
    seen = wait_for(target, "Failed to save activity to storage: ", 2);
    EXPECT_EQ(count(seen, "Failed to save activity to storage: refused"), 2U);
}

// --- The headless main process over the real files ----------------------------

class RecordFiles : public ::testing::Test {
protected:
    // Starts the main process, waits for each of `ready` in its output,
    // sends `commands`, then asks it to exit; returns its output.
    std::string run_main(const std::vector<std::string>& ready, const std::vector<std::string>& commands) {
        // Starts the real program as a process of its own, so the log capture of the other tests
        // is of no use here: everything is read from its output streams.
        LiveProcess main(quorel::testing::quorel_binary().string(), {"main"},
                         quorel::testing::headless_main_env(home.path(), ""));
        EXPECT_TRUE(main.wait_for_output("Service IPC listener started on: ", 60s)) << main.out() << main.err();
        // Commands go in once the records are loaded (or have failed to):
        // the text is looked for in both streams, the log's errors going to
        // standard error.
        const auto until = std::chrono::steady_clock::now() + 60s;
        // One deadline covers all the texts together. They may turn up in any order, since each is
        // looked for in everything printed so far.
        for (const auto& text : ready) {
            while (main.out().find(text) == std::string::npos && main.err().find(text) == std::string::npos &&
                   std::chrono::steady_clock::now() < until) {
                // Serves as a pause of at most 100 ms between checks; the loop's condition, which
                // looks at both streams, decides.
                main.wait_for_output(text, 100ms, main.out().size());
            }
            EXPECT_LT(std::chrono::steady_clock::now(), until) << text << "\n" << main.out() << main.err();
        }
        for (const auto& command : commands) {
            main.write_input(command + "\n");
        }
        // The exit request goes in last, behind the commands. The function returns only after the
        // process has ended, so callers read the files when nothing is writing to them any more.
        main.write_input(R"({"kind":{"kind":"request.exit"}})"
                         "\n");
        EXPECT_EQ(main.wait(60s), 0) << main.out() << main.err();
        // Joined so that callers can search both streams at once; the order of lines between the
        // two is lost.
        return main.out() + main.err();
    }
    // Follows the data folder the process is given under the temporary home. An empty name gives
    // the folder itself.
    fs::path file(const std::string& name) const { return home.path() / "data" / "quorel" / name; }

    TempDir home;
};

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t seen = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++seen;
    }
    return seen;
}

// With its closing quote this matches only the command that loads the whole record. The commands
// for single settings, such as "settings.playback_quality.update", do not contain it, so counting
// it counts loads.
constexpr const char* kSettingsLoaded = R"("kind":"settings.update")";
constexpr const char* kActivityLoaded = R"("kind":"app.activity.update")";
const std::vector<std::string> kBothLoaded{kSettingsLoaded, kActivityLoaded};
constexpr const char* kFastQuality =
    R"({"kind":{"kind":"settings.playback_quality.update","playback_quality":{"kind":"Fast"}}})";

TEST_F(RecordFiles, ChangesSurviveARestartAndAnOlderEncoderNameIsRewritten) {
    // Two changes for each of the two records, so both files get written in the first run.
    const std::string first = run_main(
        kBothLoaded,
        {kFastQuality, R"({"kind":{"kind":"settings.teleprompter_transparency.update","teleprompter_transparency":1}})",
         R"({"kind":{"kind":"app.wizard_dialog.camera.skip"}})",
         R"({"kind":{"kind":"app.activity.recent_projects.insert","project":{"id":"p1","name":null,"path":"/home/u/P1.qxprojbundle","last_opened_at":2.5}}})"});
    // All seven settings are there although only two were changed: the others are saved with their
    // defaults. The transparency was sent as 1 and is stored as 1.0.
    EXPECT_EQ(rows_of(file("settings.db"), "settings", "key || '=' || value"),
              (std::vector<std::string>{
                  "'playback_quality={\"kind\":\"Fast\"}'",
                  "'preferred_video_encoder={\"kind\":\"HardwareLegacy\"}'",
                  "'show_floating_recorder_labels=true'",
                  "'show_recorder_preview_grid=false'",
                  "'show_timeline_diagnostics=false'",
                  "'teleprompter_transparency=1.0'",
                  "'use_source_timestamps_synchronization=true'",
              }))
        << first;
    EXPECT_EQ(rows_of(file("activity.db"), "activity", "key || '=' || value"),
              (std::vector<std::string>{
                  "'has_clicked_get_started=false'",
                  "'has_skipped_accessibility_permissions=false'",
                  "'has_skipped_camera_permissions=true'",
                  "'has_skipped_microphone_permissions=false'",
                  "'has_skipped_screen_recording_permissions=false'",
                  "'latest_project_sources_configs=[]'",
              }))
        << first;
    // Joining a NULL with || makes the whole text NULL, so the missing name is replaced first. The
    // row then reads p1, NULL and the path, which shows that the name was stored as NULL and not
    // as an empty text.
    EXPECT_EQ(
        rows_of(file("activity.db"), "recent_projects", "project_id || '|' || coalesce(name, 'NULL') || '|' || path"),
        std::vector<std::string>{"'p1|NULL|/home/u/P1.qxprojbundle'"});

    // An older encoder name, as an earlier release wrote it.
    run_sql(open_database(file("settings.db"), quorel_store_persistence::settings::migrations()),
            R"(UPDATE settings SET value = '{"kind":"FFmpeg"}' WHERE key = 'preferred_video_encoder')");
    // The quality is already Fast in the file, yet the command is needed: loading alone writes
    // nothing, and only a save after a change puts the new encoder name into the database.
    const std::string second = run_main(kBothLoaded, {kFastQuality});
    EXPECT_EQ(occurrences(second, kSettingsLoaded), 1U) << second;
    EXPECT_EQ(occurrences(second, kActivityLoaded), 1U) << second;
    // The loaded record already carries the new name, so the old one is translated on reading,
    // before any save.
    EXPECT_NE(second.find(
                  R"("loaded":true,"playback_quality":{"kind":"Fast"},"preferred_video_encoder":{"kind":"Hardware"})"),
              std::string::npos)
        << second;
    EXPECT_NE(second.find(R"("has_skipped_camera_permissions":true)"), std::string::npos) << second;
    // The keys stand in alphabetical order here, with last_opened_at before name, unlike in the
    // in-process text of the same command, so the expected strings cannot be swapped between the
    // two.
    EXPECT_NE(second.find(R"("p1":{"id":"p1","last_opened_at":2.5,"name":null,"path":"/home/u/P1.qxprojbundle"})"),
              std::string::npos)
        << second;
    // Index 1 is the encoder's row, right after playback_quality in sorted order.
    EXPECT_EQ(rows_of(file("settings.db"), "settings", "key || '=' || value")[1],
              "'preferred_video_encoder={\"kind\":\"Hardware\"}'");
}

// No commands besides the exit request: both records load and the process ends, so even the
// defaults it loaded must not be in the files.
TEST_F(RecordFiles, AFreshStartWritesNothingUntilAChange) {
    const std::string out = run_main(kBothLoaded, {});
    EXPECT_TRUE(rows_of(file("settings.db"), "settings", "key").empty()) << out;
    EXPECT_TRUE(rows_of(file("activity.db"), "activity", "key").empty()) << out;
}

TEST_F(RecordFiles, UnreadableRowsEndTheActorAndLaterChangesLeaveTheFileAlone) {
    // The main process has not run yet in this test, so the folder has to be made before a
    // database can be opened in it.
    fs::create_directories(file(""));
    run_sql(open_database(file("settings.db"), quorel_store_persistence::settings::migrations()),
            "INSERT INTO settings VALUES ('show_timeline_diagnostics', '1')");
    // The missing path is what this row has wrong: the row of the restart test differs in that it
    // has one, and a missing name is accepted there.
    run_sql(open_database(file("activity.db"), quorel_store_persistence::activity::migrations()),
            "INSERT INTO recent_projects VALUES ('p1', 'A', NULL, 1.0)");
    // Waits for the two failures instead of the load commands, which never come here. The changes
    // are thus sent when both actors have already given up.
    const std::string out = run_main({"Failed to initialize settings actor: ", "Failed to initialize activity actor: "},
                                     {kFastQuality, R"({"kind":{"kind":"app.wizard_dialog.camera.skip"}})"});
    EXPECT_EQ(occurrences(out, kSettingsLoaded), 0U) << out;
    EXPECT_EQ(occurrences(out, kActivityLoaded), 0U) << out;
    // Still the one unreadable value, as it was put in: a save would have replaced it and added
    // the other six keys.
    EXPECT_EQ(rows_of(file("settings.db"), "settings", "key || '=' || value"),
              std::vector<std::string>{"'show_timeline_diagnostics=1'"});
    // The camera step was skipped in the store, but with its actor gone nothing carried the change
    // into this table.
    EXPECT_TRUE(rows_of(file("activity.db"), "activity", "key").empty());
}

}  // namespace
}  // namespace quorel::records_test
