/*
 * Runs the settings, activity and account databases against SQLite files in temporary folders. A
 * typical test opens and migrates a database, saves a value or plants raw rows, and then compares
 * both what load returns and the text the table holds, so that the stored form is fixed as well as
 * the round trip. The account tests also pass a token protector to save, load and clear, since the
 * session row holds a protected form of the token or a reference to it. The protector must
 * therefore match the one that wrote the row, or share its key file or keyring.
 */
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_log_testing/capture.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_persistence/account.hpp"
#include "quorel_store_persistence/key_value_databases.hpp"
#include "test_support.hpp"

namespace {

using namespace quorel_store;
using quorel_log::testing::captured_log;
using quorel_sqlite_manager::DatabasePool;
using quorel_store_persistence::testing::TempFolder;
namespace settings_db = quorel_store_persistence::settings;
namespace activity_db = quorel_store_persistence::activity;
namespace account_db = quorel_store_persistence::account;

// The check is an EXPECT because GoogleTest's ASSERT macros return without a value, which a
// function returning a pool cannot do.
DatabasePool open(const std::string& path, std::vector<std::string> migrations) {
    auto pool = quorel_sqlite_manager::open_and_migrate(path, std::move(migrations));
    EXPECT_TRUE(pool.has_value());
    return std::move(*pool);
}

// Runs the statements in order in one transaction. A failing ASSERT leaves only this helper, not
// the test that called it, so the test goes on after the failure is recorded.
void run_sql(const DatabasePool& pool, const std::vector<std::string>& statements) {
    auto transaction = quorel_sqlite_manager::begin(pool);
    for (const std::string& sql : statements) {
        auto ran = transaction->execute(sql);
        ASSERT_TRUE(ran.has_value()) << sql << ": " << ran.error().message;
    }
    ASSERT_TRUE(transaction->commit().has_value());
}

// Rows come in rowid order, so that an index into the result stands for a place in the order of
// writing; the tests below count on that. The table name is pasted into the statement because
// SQLite cannot bind a name as an argument.
std::vector<std::pair<std::string, std::string>> rows_of(const DatabasePool& pool, const std::string& table) {
    auto transaction = quorel_sqlite_manager::begin(pool);
    auto rows = transaction->fetch_all("SELECT key, value FROM " + table + " ORDER BY rowid");
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : *rows) {
        out.emplace_back(*row.text("key"), *row.text("value"));
    }
    return out;
}

TEST(SettingsDatabase, ANewDatabaseLoadsTheDefaults) {
    TempFolder folder;
    const DatabasePool pool = open(folder / "settings.db", settings_db::migrations());
    auto settings = settings_db::load(pool);
    ASSERT_TRUE(settings.has_value()) << settings.error().message;
    Settings expected = Settings::initial();
    // Load marks its result as loaded even when the table has no rows, so the expected value must
    // carry the flag.
    expected.loaded = true;
    EXPECT_EQ(*settings, expected);
    // Some defaults are spelled out too: the comparison with `initial()` alone would still pass if
    // a default changed there.
    EXPECT_FALSE(settings->show_timeline_diagnostics);
    EXPECT_TRUE(settings->use_source_timestamps_synchronization);
    EXPECT_EQ(settings->playback_quality, PlaybackQuality::Balanced);
    EXPECT_EQ(settings->preferred_video_encoder, VideoEncoderKind::HardwareLegacy);
    EXPECT_EQ(settings->teleprompter_transparency, std::nullopt);
}

TEST(SettingsDatabase, SaveWritesEveryKeyInOrderAndLoadsItBack) {
    TempFolder folder;
    const DatabasePool pool = open(folder / "settings.db", settings_db::migrations());
    Settings settings = Settings::initial();
    settings.show_timeline_diagnostics = true;
    settings.playback_quality = PlaybackQuality::Fastest;
    settings.show_recorder_preview_grid = true;
    settings.teleprompter_transparency = 0.5;
    settings.preferred_video_encoder = VideoEncoderKind::Hardware;
    ASSERT_TRUE(settings_db::save(pool, settings).has_value());
    // The second save must replace the rows of the first: the table is expected to hold seven
    // afterwards, not fourteen, and in the same order.
    ASSERT_TRUE(settings_db::save(pool, settings).has_value());
    // The list includes settings this test never changed, such as `show_floating_recorder_labels`,
    // so save has to write defaults as well. Flags and numbers are bare JSON values, while the
    // enums are objects with a `kind`.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"show_timeline_diagnostics", "true"},
        {"use_source_timestamps_synchronization", "true"},
        {"playback_quality", R"({"kind":"Fastest"})"},
        {"show_floating_recorder_labels", "true"},
        {"show_recorder_preview_grid", "true"},
        {"teleprompter_transparency", "0.5"},
        {"preferred_video_encoder", R"({"kind":"Hardware"})"},
    };
    EXPECT_EQ(rows_of(pool, "settings"), expected);
    auto loaded = settings_db::load(pool);
    ASSERT_TRUE(loaded.has_value());
    // The flag has no row of its own; load sets it, so the saved value is brought in line before
    // the comparison.
    settings.loaded = true;
    EXPECT_EQ(*loaded, settings);

    // No transparency, or one that is not a number, is written as null.
    settings.teleprompter_transparency = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(settings_db::save(pool, settings).has_value());
    // Index 5 is the transparency, the sixth key in the order of `expected` above.
    EXPECT_EQ(rows_of(pool, "settings")[5].second, "null");
    EXPECT_EQ(settings_db::load(pool)->teleprompter_transparency, std::nullopt);
}

TEST(SettingsDatabase, AnOlderEncoderNameLoadsAsHardwareAndIsRewritten) {
    TempFolder folder;
    const DatabasePool pool = open(folder / "settings.db", settings_db::migrations());
    // The rows are planted by hand because save writes the current name. The five other keys have
    // no row, which load accepts.
    run_sql(pool, {R"(INSERT INTO settings VALUES ('preferred_video_encoder', '{"kind":"Native"}'))",
                   R"(INSERT INTO settings VALUES ('teleprompter_transparency', 'null'))"});
    auto loaded = settings_db::load(pool);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->preferred_video_encoder, VideoEncoderKind::Hardware);
    EXPECT_EQ(loaded->teleprompter_transparency, std::nullopt);
    ASSERT_TRUE(settings_db::save(pool, *loaded).has_value());
    // The encoder's row was planted first but is looked for at index 6, so save must leave the
    // rows in its own key order whatever order they had before.
    EXPECT_EQ(rows_of(pool, "settings")[6].second, R"({"kind":"Hardware"})");
}

TEST(SettingsDatabase, AFailingSaveKeepsEveryPreviousRow) {
    TempFolder folder;
    const DatabasePool pool = open(folder / "settings.db", settings_db::migrations());
    Settings settings = Settings::initial();
    settings.playback_quality = PlaybackQuality::Best;
    ASSERT_TRUE(settings_db::save(pool, settings).has_value());
    const auto before = rows_of(pool, "settings");
    // The trigger refuses the fifth of the seven keys, so save fails with earlier keys already
    // written. RAISE(ABORT) undoes just the statement that hit it, so bringing back the earlier
    // rows takes a rollback of the whole save.
    run_sql(pool, {"CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'show_recorder_preview_grid' "
                   "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END"});
    // This key is the third in the order of writing, ahead of the refused one, so a save kept
    // halfway would show up as a changed row.
    settings.playback_quality = PlaybackQuality::Fast;
    auto saved = settings_db::save(pool, settings);
    ASSERT_FALSE(saved.has_value());
    // The text raised by the trigger must come through with nothing added.
    EXPECT_EQ(saved.error().message, "disk trouble");
    EXPECT_EQ(rows_of(pool, "settings"), before);
}

TEST(SettingsDatabase, ABadValueFailsTheLoadNamingItsKeyInTheErrorAndTheLog) {
    // Drops what earlier tests in the same process logged, so that the lines taken below belong to
    // this one.
    captured_log().take();
    TempFolder folder;
    const DatabasePool pool = open(folder / "settings.db", settings_db::migrations());
    ASSERT_TRUE(settings_db::save(pool, Settings::initial()).has_value());
    run_sql(pool, {"UPDATE settings SET value = 'yes' WHERE key = 'show_recorder_preview_grid'"});
    auto loaded = settings_db::load(pool);
    ASSERT_FALSE(loaded.has_value());
    // The line and column count within the stored value, not the statement or the table: the
    // reader stops at the `y` of `yes`.
    const std::string expected =
        "Cannot read the settings key \"show_recorder_preview_grid\": expected value at line 1 column 1";
    EXPECT_EQ(loaded.error().message, expected);
    const auto lines = captured_log().take();
    // An ASSERT, because `back()` below needs at least one line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().target, "quorel_store_persistence::settings");
    EXPECT_EQ(lines.back().message, expected);
    // The good rows are still there for the next load.
    run_sql(pool, {"UPDATE settings SET value = 'true' WHERE key = 'show_recorder_preview_grid'"});
    EXPECT_TRUE(settings_db::load(pool).has_value());
}

// Only the transparency and the encoder may be stored as null; whitespace
// around a value is no part of it; a key the table does not know is ignored,
// and the next save leaves only the seven.
TEST(SettingsDatabase, StoredValuesFollowTheRulesOfTheirKey) {
    captured_log();
    struct Case {
        const char* key;
        const char* value;
        bool loads;
    };
    // Besides the nulls, the refused values are a JSON string where a boolean is due and a valid
    // object followed by more text, so the reader must use up the whole value. The last key shows
    // that the value of an unknown key is not even parsed.
    const Case cases[] = {
        {"show_recorder_preview_grid", " true\n", true},
        {"show_recorder_preview_grid", "null", false},
        {"show_recorder_preview_grid", "\"true\"", false},
        {"playback_quality", "null", false},
        {"playback_quality", R"({"kind":"Fast"} x)", false},
        {"teleprompter_transparency", " 0.25 ", true},
        {"preferred_video_encoder", "null", true},
        {"an_older_key", "not json", true},
    };
    for (const Case& c : cases) {
        // A new database for each case keeps the planted row the only one, so no other row can
        // decide whether the load succeeds.
        TempFolder folder;
        const DatabasePool pool = open(folder / "settings.db", settings_db::migrations());
        // Key and value go between single quotes in the statement, so a case must not contain one.
        run_sql(pool, {std::string("INSERT INTO settings VALUES ('") + c.key + "', '" + c.value + "')"});
        auto loaded = settings_db::load(pool);
        ASSERT_EQ(loaded.has_value(), c.loads) << c.key << " = " << c.value;
        if (loaded.has_value()) {
            ASSERT_TRUE(settings_db::save(pool, *loaded).has_value());
            const auto rows = rows_of(pool, "settings");
            // Starting from a single row, save must fill in the missing keys; for `an_older_key`
            // it must also remove that row, or there would be eight.
            ASSERT_EQ(rows.size(), 7u) << c.key;
            // A second load must give the same settings, so rewriting a value such as ` 0.25 ` in
            // save's own form loses nothing.
            EXPECT_EQ(*settings_db::load(pool), *loaded) << c.key;
        }
    }
}

TEST(ActivityDatabase, SaveAndLoadKeepFlagsSourceConfigsAndRecentProjects) {
    TempFolder folder;
    const DatabasePool pool = open(folder / "activity.db", activity_db::migrations());
    auto fresh = activity_db::load(pool);
    ASSERT_TRUE(fresh.has_value());
    Activity expected_fresh = Activity::initial();
    // As with the settings, an empty database loads as the initial value with the flag set.
    expected_fresh.loaded = true;
    EXPECT_EQ(*fresh, expected_fresh);

    Activity activity = Activity::initial();
    activity.loaded = true;
    activity.has_clicked_get_started = true;
    activity.has_skipped_microphone_permissions = true;
    // The two entries differ in shape: a screen with its own member and one affinity, and a camera
    // with neither, which fixes how an empty list is written.
    activity.latest_project_sources_configs = {
        LatestProjectSourceConfig{SourceKind{SourceKind::Screen{true}}, {"Display 1"}},
        LatestProjectSourceConfig{SourceKind{SourceKind::Camera{}}, {}}};
    activity.recent_projects.emplace("p1", RecentProject{"p1", "Launch", "/home/u/Launch.qxprojbundle", 1.5});
    // One project has a name and the other has none, so both states of the nullable column make
    // the round trip.
    activity.recent_projects.emplace("p2", RecentProject{"p2", std::nullopt, "/home/u/Other.qxprojbundle", 2.25});
    ASSERT_TRUE(activity_db::save(pool, activity).has_value());
    // Saving the same record twice must not fail on projects already in their table, nor add to
    // the six rows counted below.
    ASSERT_TRUE(activity_db::save(pool, activity).has_value());
    EXPECT_EQ(*activity_db::load(pool), activity);
    const auto rows = rows_of(pool, "activity");
    // Two recent projects were saved, yet the count stays at six: they are kept in the
    // `recent_projects` table, one row each, not as a key here.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"has_clicked_get_started", "true"}));
    // The source configurations share one row, the last, as a JSON array in the order of the
    // vector.
    EXPECT_EQ(rows[5].second,
              R"([{"project_source_kind":{"kind":"Screen","is_window":true},"preferred_source_affinities":["Display 1"]},)"
              R"({"project_source_kind":{"kind":"Camera"},"preferred_source_affinities":[]}])");

    // A project gone from the record is gone from the table.
    activity.recent_projects.erase("p1");
    // Save must delete as well as write: a save that only inserted or updated would leave `p1` in
    // the table, and the load below would bring it back.
    ASSERT_TRUE(activity_db::save(pool, activity).has_value());
    EXPECT_EQ(*activity_db::load(pool), activity);
}

TEST(ActivityDatabase, ABadRecentProjectRowFailsTheLoadNamingItsProject) {
    captured_log();
    struct Case {
        const char* row;
        const char* error;
    };
    // The bad rows do get into the table: SQLite keeps text it cannot convert to a number as text,
    // even in a numeric column, so the type has to be checked on reading. In the last case there
    // is no id to name the row by, and the message puts `?` in its place.
    const Case cases[] = {
        {"('p7', NULL, '/x', 'yesterday')",
         "Cannot read the recent project key \"p7\": column `last_opened_at` holds TEXT, expected REAL"},
        // Only the name may be NULL.
        {"('p7', 'A', NULL, 1.0)", "Cannot read the recent project key \"p7\": column `path` holds NULL"},
        {"('p7', 'A', '/x', NULL)", "Cannot read the recent project key \"p7\": column `last_opened_at` holds NULL"},
        {"(NULL, 'A', '/x', 1.0)", "Cannot read the recent project key \"?\": column `project_id` holds NULL"},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        const DatabasePool pool = open(folder / "activity.db", activity_db::migrations());
        // The rows give their values without column names, so they must follow the order in which
        // the migrations declare the columns.
        run_sql(pool, {std::string("INSERT INTO recent_projects VALUES ") + c.row});
        auto loaded = activity_db::load(pool);
        ASSERT_FALSE(loaded.has_value()) << c.row;
        EXPECT_EQ(loaded.error().message, c.error);
    }
}

TEST(AccountDatabase, TheSessionTokenIsStoredProtectedAndReadBack) {
    TempFolder folder;
    const std::string key_file = folder / "account.key";
    auto protector = quorel_store_persistence::key_file_protector(key_file);
    const DatabasePool pool = open(folder / "account.db", account_db::migrations());
    // The three values after the token are absent and must leave no row, hence the single row
    // expected below.
    ASSERT_TRUE(account_db::save_session(pool, *protector, "secret-token", std::nullopt, std::nullopt, std::nullopt)
                    .has_value());
    auto rows = rows_of(pool, "account_values");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, "account_session");
    EXPECT_EQ(rows[0].second.find("secret-token"), std::string::npos);
    // The stored value is a JSON string, so the protector's prefix comes after an opening quote.
    EXPECT_TRUE(rows[0].second.starts_with("\"secretbox:")) << rows[0].second;
    struct stat info {};
    ASSERT_EQ(stat(key_file.c_str(), &info), 0);
    // The mask drops the file type bits that `st_mode` also holds, which would make the comparison
    // fail.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);

    // With all four values given there are four rows, and the session's row is replaced rather
    // than joined by a second one.
    ASSERT_TRUE(account_db::save_session(pool, *protector, "token-2", "acc-1", "a@example.com", "https://x/p.png")
                    .has_value());
    // Another protector over the same key file reads it.
    auto other = quorel_store_persistence::key_file_protector(key_file);
    auto loaded = account_db::load(pool, *other);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(*loaded, (account_db::AccountValues{"token-2", "acc-1", "a@example.com", "https://x/p.png"}));
    EXPECT_EQ(rows_of(pool, "account_values").size(), 4u);

    // Clear takes the protector as well as the pool because a protected token may have a part
    // outside the database, such as an item in the keyring.
    ASSERT_TRUE(account_db::clear(pool, *protector).has_value());
    EXPECT_TRUE(rows_of(pool, "account_values").empty());
}

TEST(AccountDatabase, ASessionIsProtectedAgainOnlyWhenItChanged) {
    TempFolder folder;
    auto protector = quorel_store_persistence::key_file_protector(folder / "account.key");
    const DatabasePool pool = open(folder / "account.db", account_db::migrations());
    ASSERT_TRUE(account_db::save_session(pool, *protector, "same", "acc", std::nullopt, std::nullopt).has_value());
    // Index 0 is the session's row; its stored text is kept to see whether later saves touch it.
    const std::string first = rows_of(pool, "account_values").at(0).second;
    // A refresh: the same session, newer user data.
    ASSERT_TRUE(account_db::save_session(pool, *protector, "same", "acc", "new@example.com", std::nullopt).has_value());
    auto rows = rows_of(pool, "account_values");
    // Session, account id and the newly given e-mail make three; the absent last value adds none.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].second, first);
    ASSERT_TRUE(account_db::save_session(pool, *protector, "other", "acc", std::nullopt, std::nullopt).has_value());
    // A changed token must change the stored text, or the next load would return the old session.
    EXPECT_NE(rows_of(pool, "account_values").at(0).second, first);
    EXPECT_EQ(account_db::load(pool, *protector)->session_token, "other");

    // A plain token of an older file is protected, even when unchanged.
    run_sql(pool, {"DELETE FROM account_values",
                   R"(INSERT INTO account_values VALUES ('account_session', '"plain-token"'))"});
    // The token equals the stored one, so comparing tokens alone would leave the row as it is.
    // Save must also look at the form of the stored value, and rewrite a plain one.
    ASSERT_TRUE(account_db::save_session(pool, *protector, "plain-token", std::nullopt, std::nullopt, std::nullopt)
                    .has_value());
    EXPECT_TRUE(rows_of(pool, "account_values").at(0).second.starts_with("\"secretbox:"));
}

// The database and its journal files are the user's alone before SQLite
// opens them: created 0600, loosened ones closed, a link refused.
TEST(AccountDatabase, TheFilesArePreparedForTheUserAlone) {
    TempFolder folder;
    const std::string db = folder / "account.db";
    const auto mode = [](const std::string& path) {
        struct stat info {};
        // `lstat` does not follow links, so the mode is that of the path itself and not of a file
        // it points to.
        EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
        // The mask is 07777, wider than the permission bits, so the set-user-id, set-group-id and
        // sticky bits must be clear too.
        return info.st_mode & 07777;
    };
    ASSERT_TRUE(account_db::prepare_file(db).has_value());
    EXPECT_EQ(mode(db), 0600u);
    // Preparing the database must not create a journal file that was not there.
    EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
    // The journal file is made empty by hand because SQLite never opens the database in this test.
    // The modes are then set explicitly, since the umask decides those of a new file.
    std::ofstream(db + "-wal") << "";
    std::filesystem::permissions(db, std::filesystem::perms(0644));
    std::filesystem::permissions(db + "-wal", std::filesystem::perms(0666));
    ASSERT_TRUE(account_db::prepare_file(db).has_value());
    EXPECT_EQ(mode(db), 0600u);
    EXPECT_EQ(mode(db + "-wal"), 0600u);

    const std::string linked = folder / "linked.db";
    std::filesystem::create_symlink(db, linked);
    // The link points to a database that was prepared just above and has the right mode, so the
    // refusal can only be about the link.
    EXPECT_FALSE(account_db::prepare_file(linked).has_value());
}

// The default protector of a session without a bus: the key file.
std::unique_ptr<quorel_store_persistence::TokenProtector> protector_without_bus(const TempFolder& folder) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied before the variable is removed, because the pointer from `getenv` may no longer be
    // valid after the environment changes.
    const std::string saved_bus = bus != nullptr ? bus : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The variable is missing just for this call and is back before the protector is used, so the
    // helper relies on the choice of protector being made here.
    auto protector = quorel_store_persistence::default_protector(folder.path().string());
    // When the variable was not set at the start it stays unset, which is not the same as setting
    // it to an empty string.
    if (bus != nullptr) {
        setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
    }
    return protector;
}

// A session whose protection is out of reach is no failure to load: the
// caller learns why, and the other values still read.
TEST(AccountDatabase, AnUnreadableSessionIsReportedWithItsCause) {
    struct Case {
        std::string_view what;
        std::string stored;  // none: sealed under the folder's key file, which is then removed
        std::string cause;
    };
    // Each cause is a fragment looked for in the reported message, so the rest of the wording may
    // change. The keyring case holds a reference of the kind a keyring protector stores, read
    // where no bus can be reached.
    const Case cases[] = {
        {"key file gone", "", "is missing"},
        {"keyring out of reach", "secret-service:0123abcd", "keyring that is not available"},
        {"damaged", "secretbox:AAAA", "damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const DatabasePool pool = open(folder / "account.db", account_db::migrations());
        {
            // The sealing protector lives in its own block and is gone before the key file is
            // removed, so a key it may hold in memory cannot help the load below.
            auto sealing = quorel_store_persistence::key_file_protector(folder / "account.key");
            ASSERT_TRUE(account_db::save_session(pool, *sealing, "tok", "acc", std::nullopt, std::nullopt).has_value());
        }
        if (c.stored.empty()) {
            std::filesystem::remove(folder / "account.key");
        } else {
            // The quotes around the text make it a JSON string, as save would store it, so the
            // load gets past the JSON and fails at the protection.
            run_sql(pool, {"UPDATE account_values SET value = '\"" + c.stored + "\"' WHERE key = 'account_session'"});
        }
        // Made after the row or the key file was changed, so it meets the folder as the case left
        // it.
        auto protector = protector_without_bus(folder);
        auto loaded = account_db::load(pool, *protector);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        // An absent token alone could also mean that nobody is signed in; `unreadable_session`
        // tells the two apart.
        EXPECT_EQ(loaded->session_token, std::nullopt);
        EXPECT_EQ(loaded->account_id, "acc");
        ASSERT_TRUE(loaded->unreadable_session.has_value());
        EXPECT_NE(loaded->unreadable_session->find(c.cause), std::string::npos) << *loaded->unreadable_session;
        // Clearing it reaches no keyring and leaves nothing stored.
        ASSERT_TRUE(account_db::clear(pool, *protector).has_value());
        EXPECT_TRUE(rows_of(pool, "account_values").empty());
    }
}

TEST(AccountDatabase, PlainTokensOfOlderFilesAreAcceptedAndDamagedOnesRefused) {
    TempFolder folder;
    auto protector = quorel_store_persistence::key_file_protector(folder / "account.key");
    const DatabasePool pool = open(folder / "account.db", account_db::migrations());
    // Text with neither protector's prefix is taken as the token itself.
    run_sql(pool, {R"(INSERT INTO account_values VALUES ('account_session', '"plain-token"'))"});
    auto loaded = account_db::load(pool, *protector);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(loaded->session_token, "plain-token");
    EXPECT_EQ(loaded->account_id, std::nullopt);

    auto sealed = protector->protect("token");
    ASSERT_TRUE(sealed.has_value());
    std::string damaged = *sealed;
    // Swaps the last character between A and B, so the text differs from the sealed one whatever
    // it ended in: `...A` becomes `...B`, and `...x` becomes `...A`.
    damaged.back() = damaged.back() == 'A' ? 'B' : 'A';
    EXPECT_FALSE(protector->unprotect(damaged).has_value());
    // A key that is not the one that sealed it opens nothing.
    TempFolder elsewhere;
    auto stranger = quorel_store_persistence::key_file_protector(elsewhere / "account.key");
    // Protecting something first gives the stranger a key file of its own. Without it, the refusal
    // below could come from a missing key instead of a wrong one.
    ASSERT_TRUE(stranger->protect("x").has_value());
    EXPECT_FALSE(stranger->unprotect(*sealed).has_value());
}

TEST(AccountDatabase, WithoutASessionBusTheDefaultProtectorUsesTheKeyFile) {
    TempFolder folder;
    auto protector = protector_without_bus(folder);
    auto sealed = protector->protect("token");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
    EXPECT_TRUE(sealed->starts_with("secretbox:"));
    // The default protector picks this file name itself, within the folder it was given; the
    // unreadable session cases above depend on the same name.
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "account.key"));
    EXPECT_EQ(*protector->unprotect(*sealed), "token");
    // A keyring reference must be refused by its form, not returned as if it were a plain token.
    EXPECT_FALSE(protector->unprotect("secret-service:abc").has_value());
}

// Run by tests/secret_service_test.sh inside a session bus with an unlocked
// keyring: the token goes to the keyring, the database holds its slot.
TEST(SecretServiceDriver, TheTokenIsKeptInTheKeyring) {
    TempFolder folder;
    auto protector = quorel_store_persistence::default_protector(folder.path().string());
    const DatabasePool pool = open(folder / "account.db", account_db::migrations());
    ASSERT_TRUE(account_db::save_session(pool, *protector, "keyring-token", "acc", std::nullopt, std::nullopt)
                    .has_value());
    const auto rows = rows_of(pool, "account_values");
    // One row for the session and one for the account id.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].second.starts_with("\"secret-service:")) << rows[0].second;
    // With a keyring in reach, no key file may be left in the folder as a second place for the
    // token.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "account.key"));
    // A new protector on the same folder stands in for a restart: it has just the stored slot and
    // the keyring to find the token with.
    auto again = quorel_store_persistence::default_protector(folder.path().string());
    auto loaded = account_db::load(pool, *again);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_EQ(loaded->session_token, "keyring-token");
    // A newer session replaces the older slot.
    ASSERT_TRUE(account_db::save_session(pool, *protector, "second", std::nullopt, std::nullopt, std::nullopt)
                    .has_value());
    // `again` was made before this save and still finds the new token, so it must follow the slot
    // in the row and not what it read earlier.
    EXPECT_EQ(account_db::load(pool, *again)->session_token, "second");
    // `substr` strips the JSON quotes, which the protector does not expect: from `"abc"`, five
    // characters long, it takes three starting at index 1. The older slot must lead to nothing, or
    // replaced tokens would pile up in the keyring.
    EXPECT_FALSE(again->unprotect(rows[0].second.substr(1, rows[0].second.size() - 2)).has_value());
}

// Two data folders of one user (another XDG_DATA_HOME, another scope) share
// the keyring: each replaces and drops only its own item.
TEST(SecretServiceDriver, EachDataFolderKeepsItsOwnItem) {
    TempFolder first;
    TempFolder second;
    // The folder is the one thing that differs between the two protectors, so it has to be part of
    // what tells their items apart.
    auto first_protector = quorel_store_persistence::default_protector(first.path().string());
    auto second_protector = quorel_store_persistence::default_protector(second.path().string());
    const DatabasePool first_pool = open(first / "account.db", account_db::migrations());
    const DatabasePool second_pool = open(second / "account.db", account_db::migrations());
    ASSERT_TRUE(account_db::save_session(first_pool, *first_protector, "first-token", "a", std::nullopt, std::nullopt)
                    .has_value());
    ASSERT_TRUE(
        account_db::save_session(second_pool, *second_protector, "second-token", "b", std::nullopt, std::nullopt)
            .has_value());
    // Read after the second folder has saved, so an item shared by both would show here as
    // `second-token`.
    EXPECT_EQ(account_db::load(first_pool, *first_protector)->session_token, "first-token");
    // A refresh of the same session keeps its item.
    const std::string stored = rows_of(first_pool, "account_values").at(0).second;
    ASSERT_TRUE(
        account_db::save_session(first_pool, *first_protector, "first-token", "a", "e@example.com", std::nullopt)
            .has_value());
    // The e-mail is new but the token is not, so the row must keep its slot. The load below checks
    // that the item behind it is still there.
    EXPECT_EQ(rows_of(first_pool, "account_values").at(0).second, stored);
    EXPECT_EQ(account_db::load(first_pool, *first_protector)->session_token, "first-token");

    // Signing out of the first drops its item, not the second's.
    ASSERT_TRUE(account_db::clear(first_pool, *first_protector).has_value());
    // Asks the keyring through the old slot, without its JSON quotes: the row is already gone, so
    // a load would not show whether the item was left behind.
    EXPECT_FALSE(first_protector->unprotect(stored.substr(1, stored.size() - 2)).has_value());
    EXPECT_EQ(account_db::load(second_pool, *second_protector)->session_token, "second-token");
}

}  // namespace
