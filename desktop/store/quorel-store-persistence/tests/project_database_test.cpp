/*
 * Drives the project database through real files in a TempFolder: open, save, alter by raw SQL,
 * load, compare with persisted_part of what was saved. The first tests pin the schema and how
 * recorded migrations are checked; the middle ones run tables of cases, each on its own freshly
 * saved fixture, so one case cannot disturb the next. The last tests fork a child that dies inside
 * a write transaction, then reopen the file and expect a whole project. Handles that must be gone
 * before a reopen, a byte comparison or a fork are closed by inner blocks.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_store/model.hpp"
#include "quorel_store_persistence/project_database.hpp"
#include "quorel_store_persistence/project_file.hpp"
#include "test_support.hpp"

namespace {

using namespace quorel_store;
using quorel_store_persistence::testing::file_bytes;
using quorel_store_persistence::testing::fixture_project;
using quorel_store_persistence::testing::persisted_part;
using quorel_store_persistence::testing::TempFolder;
namespace project_db = quorel_store_persistence::project;

// Ids on both sides of what an id keeps in place, as another writer may
// leave them.
const std::string kUuid = "3f2b8c1e-9d4a-4e7b-8f6a-2c5d7e9b1a03";
// One character more than an id keeps in place, which makes it the shortest length that has to be
// stored elsewhere.
const std::string kIdOnHeap(Id::kInPlace + 1, 't');
const std::string kLongId(300, 's');

// NaN compares unequal even to itself, so a saved NaN could not be checked by comparing projects;
// the tests that use it look at the error text instead.
constexpr double kProjectNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kProjectInf = std::numeric_limits<double>::infinity();

// Runs `sql` statements on the database in one committed transaction.
void run_sql(const project_db::ProjectDatabase& database, const std::vector<std::string>& statements) {
    // The ASSERT macros return from the enclosing function, which is why this one is void. A
    // failed statement therefore ends this helper before the commit and marks the test failed, but
    // the calling test still goes on to its next line.
    auto transaction = quorel_sqlite_manager::begin(database.pool);
    ASSERT_TRUE(transaction.has_value());
    for (const std::string& sql : statements) {
        auto ran = transaction->execute(sql);
        ASSERT_TRUE(ran.has_value()) << sql << ": " << ran.error().message;
    }
    ASSERT_TRUE(transaction->commit().has_value());
}

// Gives the stored CREATE text of each table in the order the tables were made. The type filter
// matters: SQLite also lists the automatic index of each TEXT PRIMARY KEY, and those rows have a
// NULL `sql` that could not be dereferenced below. Nothing is asserted here because the function
// returns a value, so a failed query is not reported gracefully.
std::vector<std::string> schema_texts(const project_db::ProjectDatabase& database) {
    auto transaction = quorel_sqlite_manager::begin(database.pool);
    auto rows = transaction->fetch_all("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    std::vector<std::string> out;
    for (const auto& row : *rows) {
        out.push_back(*row.text("sql"));
    }
    return out;
}

TEST(ProjectDatabase, NewFileGetsTheSevenTablesAndElevenRecordedScripts) {
    TempFolder folder;
    auto database = project_db::open_database(folder / "project.qxproj");
    ASSERT_TRUE(database.has_value()) << database.error().message;
    // The comparison is on exact text, blanks and line breaks included. It lists eight tables: the
    // seven of the project and the one that records migrations. SQLite rewrites the stored text
    // when a column is added or dropped, so these strings show the state after all the scripts and
    // not the text of any single one.
    EXPECT_EQ(schema_texts(*database),
              (std::vector<std::string>{
                  "CREATE TABLE _quorel_migrations (\n            id INTEGER PRIMARY KEY,\n            sql TEXT NOT "
                  "NULL\n        )",
                  "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT)",
                  "CREATE TABLE scenes (id TEXT PRIMARY KEY, project_id TEXT, seq TEXT, name TEXT, script TEXT)",
                  "CREATE TABLE takes (id TEXT PRIMARY KEY, scene_id TEXT, name TEXT, started_at REAL, ended_at REAL)",
                  "CREATE TABLE clips (id TEXT PRIMARY KEY, take_id TEXT, media TEXT, source TEXT, start_offset REAL, "
                  "duration REAL)",
                  "CREATE TABLE medias (id TEXT PRIMARY KEY, project_id TEXT, kind TEXT, status TEXT, source TEXT, "
                  "project_source TEXT, duration REAL, transcription_status TEXT)",
                  "CREATE TABLE project_sources (id TEXT PRIMARY KEY, project_id TEXT, name TEXT, kind TEXT, seq TEXT, "
                  "enabled INTEGER, preferred_source_affinities TEXT, preferred_source_configuration TEXT)",
                  "CREATE TABLE scene_timeline_segments (id TEXT PRIMARY KEY, scene_id TEXT, start REAL, duration "
                  "REAL, edited INTEGER, segment_group TEXT, kind TEXT, segment_order INTEGER, created_at REAL)",
              }));
    // Scripts are recorded under their position counted from 0, so the eleven rows have the ids 0
    // to 10 and row i holds script i word for word. That makes the order of migrations() part of
    // the file format: inserting or reordering a script would change what existing files are
    // compared with.
    auto transaction = quorel_sqlite_manager::begin(database->pool);
    auto recorded = transaction->fetch_all("SELECT id, sql FROM _quorel_migrations ORDER BY id");
    const auto scripts = project_db::migrations();
    ASSERT_EQ(recorded->size(), 11u);
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        EXPECT_EQ(*(*recorded)[i].int64("id"), static_cast<std::int64_t>(i));
        EXPECT_EQ(*(*recorded)[i].text("sql"), scripts[i]);
    }
}

TEST(ProjectDatabase, AnOlderDatabaseGainsTheLaterMigrationsAndItsRowsLoad) {
    TempFolder folder;
    const std::string path = folder / "old.qxproj";
    auto scripts = project_db::migrations();
    // Keeps scripts 0 to 6. The later open_database then finds seven recorded scripts and has 7 to
    // 10 left to run.
    scripts.resize(7);
    {
        // open_database would apply every script, so the old file is made with the pool function
        // directly and wrapped by hand for run_sql. The block ends the old pool before the file is
        // opened again.
        auto pool = quorel_sqlite_manager::open_and_migrate(path, scripts);
        ASSERT_TRUE(pool.has_value());
        project_db::ProjectDatabase old{path, std::move(*pool)};
        // The INSERTs name no columns, so they must match the tables as they stand after seven
        // scripts. `medias` takes seven values here, without `transcription_status`, and
        // `project_sources` takes 'dev0' between `seq` and `enabled`, a value that has no column
        // in the final schema.
        run_sql(old, {"INSERT INTO projects VALUES ('p', 'Old')",
                      "INSERT INTO medias VALUES ('m', 'p', '{\"kind\":\"Video\"}', '{\"kind\":\"Ready\"}', 's', 'ps', "
                      "NULL)",
                      "INSERT INTO project_sources VALUES ('ps', 'p', 'Cam', '{\"kind\":\"Camera\"}', 'M', 'dev0', 1)"});
    }
    auto database = project_db::open_database(path);
    ASSERT_TRUE(database.has_value()) << database.error().message;
    auto project = project_db::load(*database);
    ASSERT_TRUE(project.has_value()) << project.error().message;
    EXPECT_EQ(project->name, "Old");
    // Columns that arrive with later scripts are NULL in old rows. They must load as absent or
    // empty values: no transcription status, no affinities and no configuration, while `enabled`
    // keeps the 1 it was inserted with.
    EXPECT_EQ(project->medias.at("m").transcription_status, std::nullopt);
    const ProjectSource& source = project->sources.at("ps");
    EXPECT_TRUE(source.preferred_source_affinities.empty());
    EXPECT_EQ(source.preferred_source_configuration, std::nullopt);
    EXPECT_TRUE(source.enabled);
}

TEST(ProjectDatabase, AChangedRecordedScriptIsRefusedAndTheFileUnchanged) {
    TempFolder folder;
    const std::string path = folder / "changed.qxproj";
    {
        auto database = project_db::open_database(path);
        ASSERT_TRUE(database.has_value());
        // One added blank in script 3 is enough, since the recorded text has to equal the
        // program's text exactly. The block closes this database before the bytes are read, so the
        // snapshot already contains the change.
        run_sql(*database, {"UPDATE _quorel_migrations SET sql = sql || ' ' WHERE id = 3"});
    }
    const std::string before = file_bytes(path);
    auto reopened = project_db::open_database(path);
    ASSERT_FALSE(reopened.has_value());
    EXPECT_EQ(reopened.error().message, "Inconsistent migration");
    // The refusal has to come before any write, otherwise a file this program cannot handle would
    // be altered by the attempt to open it.
    EXPECT_EQ(file_bytes(path), before);
}

TEST(ProjectDatabase, SaveThenLoadGivesBackEverySavedField) {
    TempFolder folder;
    auto database = project_db::open_database(folder / "project.qxproj");
    ASSERT_TRUE(database.has_value());
    const Project project = fixture_project();
    ASSERT_TRUE(project_db::save_project(*database, project).has_value());
    auto loaded = project_db::load(*database);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    // The expected value is persisted_part(project) and not the project itself, because the
    // comparison covers just what the tables hold. The tree text is compared first, so a mismatch
    // shows up in readable form as well.
    EXPECT_EQ(to_tree_text(*loaded), to_tree_text(persisted_part(project)));
    EXPECT_EQ(*loaded, persisted_part(project));
    // Exact equality is meant here: a REAL column stores the eight bytes of a double, so the value
    // comes back without rounding.
    EXPECT_EQ(loaded->scenes.at("s1").timeline.segments.at("g1").start, 12.34567);
    EXPECT_EQ(*project_db::load_name(*database), "Launch video");

    // Saving again leaves the same rows; NULLs and flags are written as told.
    ASSERT_TRUE(project_db::save_project(*database, *loaded).has_value());
    // This reads the file after the second save, which wrote the loaded project over the first
    // one. Had that save added rows instead of replacing them, the counts would exceed those of
    // the fixture. All answers come back as columns of a single row.
    auto transaction = quorel_sqlite_manager::begin(database->pool);
    auto counts = transaction->fetch_optional(
        "SELECT (SELECT count(*) FROM projects) AS p, (SELECT count(*) FROM scenes) AS s, "
        "(SELECT count(*) FROM takes) AS t, (SELECT count(*) FROM clips) AS c, "
        "(SELECT count(*) FROM scene_timeline_segments) AS g, (SELECT count(*) FROM medias) AS m, "
        "(SELECT count(*) FROM project_sources) AS ps, "
        "(SELECT script IS NULL FROM scenes WHERE id = 's2') AS no_script, "
        "(SELECT preferred_source_affinities FROM project_sources WHERE id = 'src-mic') AS affinities, "
        "(SELECT typeof(enabled) || enabled FROM project_sources WHERE id = 'src-camera') AS enabled, "
        "(SELECT transcription_status IS NULL FROM medias WHERE id = 'm3') AS no_status");
    // The outer has_value says that the query ran, the inner one that it gave a row; `**counts`
    // needs both.
    ASSERT_TRUE(counts.has_value() && counts->has_value());
    const auto& row = **counts;
    EXPECT_EQ(*row.int64("p"), 1);
    EXPECT_EQ(*row.int64("s"), 2);
    EXPECT_EQ(*row.int64("t"), 2);
    EXPECT_EQ(*row.int64("c"), 2);
    EXPECT_EQ(*row.int64("g"), 5);
    EXPECT_EQ(*row.int64("m"), 3);
    EXPECT_EQ(*row.int64("ps"), 3);
    EXPECT_EQ(*row.int64("no_script"), 1);
    // An empty list is written as the JSON text [] and not as NULL, although NULL is read back as
    // an empty list too.
    EXPECT_EQ(*row.text("affinities"), "[]");
    // The query joins type and value into one string, so this checks at once that the flag is
    // stored as an integer and that it is 0.
    EXPECT_EQ(*row.text("enabled"), "integer0");
    EXPECT_EQ(*row.int64("no_status"), 1);
}

TEST(ProjectDatabase, AnEmptyProjectLeavesOneRowAndRowsOfOtherProjectsGo) {
    TempFolder folder;
    auto database = project_db::open_database(folder / "project.qxproj");
    ASSERT_TRUE(database.has_value());
    // These rows belong to a project the save knows nothing about. A file holds one project, so
    // saving has to clear them as well and not just the rows with the saved project's id.
    run_sql(*database, {"INSERT INTO projects VALUES ('other', 'Other')",
                        "INSERT INTO scenes VALUES ('os', 'other', 'M', NULL, NULL)"});
    Project empty = Project::initial();
    empty.id = "p";
    empty.name = "Empty";
    ASSERT_TRUE(project_db::save_project(*database, empty).has_value());
    auto transaction = quorel_sqlite_manager::begin(database->pool);
    auto rows = transaction->fetch_optional(
        "SELECT (SELECT count(*) FROM projects) AS p, (SELECT count(*) FROM scenes) AS s");
    EXPECT_EQ(*(*rows)->int64("p"), 1);
    EXPECT_EQ(*(*rows)->int64("s"), 0);
}

// Edits of a saved fixture and what loading it then gives.
TEST(ProjectDatabase, LoadReadsColumnsByTheirRulesAndFailsWholeOnABadOne) {
    // Each case saves the fixture, runs `edits` on the file and loads it. With an `error` the
    // whole load must fail with exactly that message; without one, `check` looks at the result,
    // and a null `check` means that loading at all is enough.
    struct Case {
        std::string name;
        // SQLite column types do not keep wrong values out: 'soon' cannot be converted, so it
        // stays TEXT in a REAL column, and a BLOB stays a BLOB in a TEXT column. The literal 9e999
        // is beyond the largest double and becomes infinity, while -1e300 is finite and still
        // refused as a time, so the load checks a range and not just finiteness.
        std::vector<std::string> edits;
        std::string error;  // empty: loads, and `check` holds
        std::function<void(const Project&)> check;
    };
    // Columns in the JSON messages count from 1. {"kind":"Video"} has 16 characters, so an x after
    // a text of that length is reported at column 17; `videoclip` is reported at 19, the place of
    // its closing quote in {"kind":"videoclip"; and "cam" with its quotes ends at 5. An empty text
    // fails at column 0, and NULL in a required JSON column gives the same message. The optional
    // `script` differs: NULL means no script, but an empty text is an error.
    const std::vector<Case> cases{
        {"json followed by blanks", {"UPDATE medias SET kind = kind || ' \t\r\n' WHERE id = 'm1'"}, "", nullptr},
        {"json followed by a character",
         {"UPDATE medias SET kind = kind || 'x' WHERE id = 'm1'"},
         "Cannot read `medias`.`kind` of the row `m1`: trailing characters at line 1 column 17",
         nullptr},
        {"empty script",
         {"UPDATE scenes SET script = '' WHERE id = 's1'"},
         "Cannot read `scenes`.`script` of the row `s1`: EOF while parsing a value at line 1 column 0",
         nullptr},
        {"text in a real column",
         {"UPDATE takes SET started_at = 'soon' WHERE id = 't1'"},
         "Cannot read the row `t1` of `takes`: column `started_at` holds TEXT, expected REAL",
         nullptr},
        {"null in a json column",
         {"UPDATE scene_timeline_segments SET kind = NULL WHERE id = 'g2'"},
         "Cannot read `scene_timeline_segments`.`kind` of the row `g2`: EOF while parsing a value at line 1 column 0",
         nullptr},
        {"lower-case variant",
         {"UPDATE scene_timeline_segments SET kind = replace(kind, 'VideoClip', 'videoclip') WHERE id = 'g1'"},
         "Cannot read `scene_timeline_segments`.`kind` of the row `g1`: unknown variant `videoclip`, expected one "
         "of `VideoClip`, `AudioClip`, `Layout` at line 1 column 19",
         nullptr},
        {"nulls in required columns read as zero values",
         {"UPDATE takes SET started_at = NULL, name = NULL WHERE id = 't1'",
          "UPDATE scene_timeline_segments SET edited = NULL, segment_order = NULL WHERE id = 'g1'",
          "UPDATE project_sources SET preferred_source_affinities = NULL WHERE id = 'src-screen'"},
         "",
         [](const Project& p) {
             // A NULL in a required plain column reads as that type's zero: 0.0, false or 0. In
             // the optional `name` it reads as absent, so the two cases must not be merged in the
             // loader.
             EXPECT_EQ(p.scenes.at("s1").takes.at("t1").started_at, 0.0);
             EXPECT_EQ(p.scenes.at("s1").takes.at("t1").name, std::nullopt);
             EXPECT_FALSE(p.scenes.at("s1").timeline.segments.at("g1").edited);
             EXPECT_EQ(p.scenes.at("s1").timeline.segments.at("g1").order, 0);
             EXPECT_TRUE(p.sources.at("src-screen").preferred_source_affinities.empty());
         }},
        {"orphans and other projects are left out",
         {"INSERT INTO projects VALUES ('zz', 'Second')", "INSERT INTO scenes VALUES ('zs', 'zz', 'A', NULL, NULL)",
          "INSERT INTO takes VALUES ('orphan', 'gone', NULL, 1.0, NULL)",
          "INSERT INTO medias VALUES ('zm', 'zz', 'bad json', 'bad', '', '', NULL, NULL)",
          // Rows under the other project's scene or no scene are not read,
          // whatever their columns hold.
          "INSERT INTO takes VALUES ('zt', 'zs', NULL, 'soon', NULL)",
          "INSERT INTO takes VALUES ('unnamed', NULL, NULL, 'soon', NULL)",
          "INSERT INTO takes VALUES ('bytes', x'7331', NULL, 'soon', NULL)",
          "INSERT INTO clips VALUES ('zc', 'zt', 'm', 's', 'bad', NULL)",
          "INSERT INTO clips VALUES ('oc', 'orphan', 'm', 's', 'bad', NULL)",
          "INSERT INTO scene_timeline_segments VALUES ('zg', 'zs', 0, 1, 0, NULL, 'bad json', 0, 0)"},
         "",
         [](const Project& p) {
             // The values 'soon', 'bad' and 'bad json' would each fail the load if their row were
             // read, so the fact that it succeeds already shows they were skipped. A take whose
             // scene id is held as bytes belongs to no scene, because SQLite never treats a BLOB
             // as equal to a TEXT.
             EXPECT_EQ(p.id, "p1");
             EXPECT_EQ(p.scenes.size(), 2u);
             EXPECT_EQ(p.medias.size(), 3u);
             std::size_t takes = 0, clips = 0, segments = 0;
             for (const auto& [id, scene] : p.scenes) {
                 takes += scene.takes.size();
                 segments += scene.timeline.segments.size();
                 for (const auto& [take_id, take] : scene.takes) {
                     clips += take.clips.size();
                 }
             }
             // The totals are those of the untouched fixture, so none of the inserted rows was
             // attached to a scene or take of this project.
             EXPECT_EQ(takes, 2u);
             EXPECT_EQ(clips, 2u);
             EXPECT_EQ(segments, 5u);
         }},
        {"rows of one parent apart from each other",
         {"INSERT INTO takes VALUES ('t0', 's2', NULL, 2.0, NULL)",
          "INSERT INTO takes VALUES ('t3', 's1', 'late', 3.0, NULL)",
          "INSERT INTO clips VALUES ('c3', 't0', 'm', 's', 0.0, NULL)",
          "INSERT INTO clips VALUES ('c0', 't1', 'm', 's', 0.0, NULL)",
          "INSERT INTO clips VALUES ('c4', 't3', 'm', 's', 0.0, NULL)",
          "INSERT INTO scene_timeline_segments VALUES ('h1', 's2', 0, 1, 0, NULL, "
          "'{\"kind\":\"Layout\",\"layout_kind\":null}', 0, 0)",
          "INSERT INTO scene_timeline_segments VALUES ('h2', 's1', 0, 1, 0, NULL, "
          "'{\"kind\":\"Layout\",\"layout_kind\":null}', 0, 0)"},
         "",
         [](const Project& p) {
             // Returns the ids in the order the map gives them, so the comparisons below check the
             // sorting along with the membership.
             const auto keys = [](const auto& map) {
                 std::vector<std::string> out;
                 for (const auto& [id, value] : map) {
                     out.emplace_back(id);
                 }
                 return out;
             };
             // The inserts split up the rows of one parent: in insertion order the takes run t1,
             // t2 for s1, then t0 for s2, then t3 for s1 again, and h1 of s2 sits between g5 and
             // h2 of s1. A loader that assumes the rows of a parent follow each other would lose
             // or misplace the later ones. Clip c3 of t0 separates c0 from c1 and c2 in the same
             // way.
             const Scene& s1 = p.scenes.at("s1");
             const Scene& s2 = p.scenes.at("s2");
             EXPECT_EQ(keys(s1.takes), (std::vector<std::string>{"t1", "t2", "t3"}));
             EXPECT_EQ(keys(s2.takes), (std::vector<std::string>{"t0"}));
             EXPECT_EQ(keys(s1.takes.at("t1").clips), (std::vector<std::string>{"c0", "c1", "c2"}));
             EXPECT_EQ(keys(s2.takes.at("t0").clips), (std::vector<std::string>{"c3"}));
             EXPECT_EQ(keys(s1.takes.at("t3").clips), (std::vector<std::string>{"c4"}));
             EXPECT_EQ(keys(s1.timeline.segments), (std::vector<std::string>{"g1", "g2", "g3", "g4", "g5", "h2"}));
             EXPECT_EQ(keys(s2.timeline.segments), (std::vector<std::string>{"h1"}));
         }},
        {"affinities as a string",
         {"UPDATE project_sources SET preferred_source_affinities = '\"cam\"' WHERE id = 'src-camera'"},
         "Cannot read `project_sources`.`preferred_source_affinities` of the row `src-camera`: invalid type: "
         "string \"cam\", expected a sequence at line 1 column 5",
         nullptr},
        // Values a writer of ours never leaves: each is read by the column's
        // rules and named.
        {"text that is not UTF-8",
         {"UPDATE clips SET media = CAST(x'ff' AS TEXT) WHERE id = 'c1'"},
         "Cannot read the row `c1` of `clips`: column `media` holds text that is not valid UTF-8",
         nullptr},
        {"bytes in an optional text column",
         {"UPDATE scene_timeline_segments SET segment_group = x'67' WHERE id = 'g1'"},
         "Cannot read the row `g1` of `scene_timeline_segments`: column `segment_group` holds BLOB, expected TEXT",
         nullptr},
        {"an id held as bytes", {"UPDATE scenes SET id = CAST(id AS BLOB) WHERE id = 's2'"},
         "column `id` holds BLOB, expected TEXT", nullptr},
        {"a clip kind held as bytes",
         {"UPDATE scene_timeline_segments SET kind = CAST(kind AS BLOB) WHERE id = 'g1'"},
         "Cannot read the row `g1` of `scene_timeline_segments`: column `kind` holds BLOB, expected TEXT",
         nullptr},
        {"a clip kind that is not UTF-8",
         {"UPDATE scene_timeline_segments SET kind = replace(kind, 'VideoClip\",', 'VideoClip\",' || "
          "CAST(x'ff' AS TEXT)) WHERE id = 'g1'"},
         "Cannot read the row `g1` of `scene_timeline_segments`: column `kind` holds text that is not valid UTF-8",
         nullptr},
        {"ids of every length",
         {"UPDATE scenes SET id = '" + kLongId + "' WHERE id = 's1'",
          "UPDATE takes SET scene_id = '" + kLongId + "' WHERE scene_id = 's1'",
          "UPDATE scene_timeline_segments SET scene_id = '" + kLongId + "' WHERE scene_id = 's1'",
          "UPDATE takes SET id = '" + kIdOnHeap + "' WHERE id = 't1'",
          "UPDATE clips SET take_id = '" + kIdOnHeap + "' WHERE take_id = 't1'",
          "UPDATE clips SET id = '" + kUuid + "' WHERE id = 'c1'",
          "UPDATE scene_timeline_segments SET id = '' WHERE id = 'g1'"},
         "",
         [](const Project& p) {
             // The edits rename parents and then the references held by their children one by one,
             // since the schema declares no foreign keys that would carry a new id along.
             std::vector<std::string> scenes;
             for (const auto& [id, scene] : p.scenes) {
                 scenes.emplace_back(id);
             }
             // Ids sort by their characters whatever their length: `s2` comes before the 300 times
             // repeated `s` because 2 is less than s at the second position.
             EXPECT_EQ(scenes, (std::vector<std::string>{"s2", kLongId}));
             const Scene& scene = p.scenes.at(kLongId);
             // An id is held twice, as the map key and in the value's `id` field, and both must
             // survive the load at each length.
             EXPECT_EQ(scene.id, kLongId);
             const Take& take = scene.takes.at(kIdOnHeap);
             EXPECT_EQ(take.id, kIdOnHeap);
             EXPECT_EQ(take.clips.at(kUuid).id, kUuid);
             EXPECT_EQ(take.clips.at("c2").id, "c2");
             // The empty id is accepted as an ordinary one and sorts before all others.
             EXPECT_EQ(scene.timeline.segments.begin()->first, "");
             EXPECT_EQ(scene.timeline.segments.at("").id, "");
             EXPECT_EQ(scene.timeline.segments.size(), 5u);
         }},
        {"no project", {"DELETE FROM projects"}, "The project database holds no project", nullptr},
        // SQLite keeps ±Inf in a REAL column; such times are refused as they enter.
        {"infinite segment start", {"UPDATE scene_timeline_segments SET start = 9e999 WHERE id = 'g1'"},
         "Cannot read `scene_timeline_segments`.`start` of the row `g1`: inf is not a time", nullptr},
        {"huge take end", {"UPDATE takes SET ended_at = -1e300 WHERE id = 't1'"},
         "Cannot read `takes`.`ended_at` of the row `t1`: -1e+300 is not a time", nullptr},
        {"infinite media duration", {"UPDATE medias SET duration = 9e999 WHERE id = 'm2'"},
         "Cannot read `medias`.`duration` of the row `m2`: inf is not a time", nullptr},
    };
    const Project project = fixture_project();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets a new folder and file, so its edits start from an unmodified fixture.
        TempFolder folder;
        auto database = project_db::open_database(folder / "project.qxproj");
        ASSERT_TRUE(database.has_value());
        ASSERT_TRUE(project_db::save_project(*database, project).has_value());
        run_sql(*database, test.edits);
        auto loaded = project_db::load(*database);
        if (!test.error.empty()) {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error().message, test.error);
            // An expected failure ends the case here, as there is no project to check.
            continue;
        }
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        // Calling an empty std::function throws, so cases without a check have to be skipped.
        if (test.check) {
            test.check(*loaded);
        }
    }
}

// A project the save refuses before anything is written: the file keeps its
// bytes, and the error names what was refused.
TEST(ProjectDatabase, SaveRefusesNonFiniteFloatsAndCollidingIdsBeforeWriting) {
    // `edit` changes an in-memory copy of a project that is already saved, and `error` is the full
    // message expected from saving that copy.
    struct Case {
        std::string name;
        std::function<void(Project&)> edit;
        std::string error;
    };
    // The reference in the return type is needed. Without it the lambda would return a copy, the
    // edits below would change that copy, and the project would be saved unaltered.
    auto segment = [](Project& p, const char* id) -> SceneTimelineSegment& {
        return p.scenes.at("s1").timeline.segments.at(id);
    };
    // Two kinds of bad number have their own wording: NaN and the infinities are "not a finite
    // number", while 1e300 is finite and reported as out of range. The cases cover plain REAL
    // columns as well as numbers inside the JSON texts of `kind` and `status`, where the message
    // names the stored variant too.
    const std::vector<Case> cases{
        {"take start", [](Project& p) { p.scenes.at("s1").takes.at("t1").started_at = kProjectNaN; },
         "Cannot save the row `t1` of `takes`: `started_at` is NaN, not a finite number"},
        {"clip offset", [](Project& p) { p.scenes.at("s1").takes.at("t1").clips.at("c1").start_offset = kProjectInf; },
         "Cannot save the row `c1` of `clips`: `start_offset` is inf, not a finite number"},
        {"take end", [](Project& p) { p.scenes.at("s1").takes.at("t1").ended_at = kProjectInf; },
         "Cannot save the row `t1` of `takes`: `ended_at` is inf, not a finite number"},
        {"huge segment start", [&](Project& p) { segment(p, "g1").start = 1e300; },
         "Cannot save the row `g1` of `scene_timeline_segments`: `start` is out of range: 1e+300"},
        {"media duration", [](Project& p) { p.medias.at("m2").duration = kProjectInf; },
         "Cannot save the row `m2` of `medias`: `duration` is inf, not a finite number"},
        {"segment duration", [&](Project& p) { segment(p, "g2").duration = -kProjectInf; },
         "Cannot save the row `g2` of `scene_timeline_segments`: `duration` is -inf, not a finite number"},
        {"segment creation", [&](Project& p) { segment(p, "g3").created_at = kProjectNaN; },
         "Cannot save the row `g3` of `scene_timeline_segments`: `created_at` is NaN, not a finite number"},
        {"clip start in a segment kind",
         [&](Project& p) {
             // get_if gives a pointer into the segment itself, so the assignment changes the
             // project. It relies on g1 being a VideoClip in the fixture.
             segment(p, "g1").kind.get_if<SceneTimelineSegmentKind::VideoClip>()->clip_start = kProjectNaN;
         },
         "Cannot save `scene_timeline_segments`.`kind` of the row `g1`: Cannot store "
         "PersistedSceneTimelineSegmentKind::VideoClip: `clip_start` is NaN, not a finite number"},
        {"recovery progress",
         [](Project& p) { p.medias.at("m2").status = MediaStatus{MediaStatus::Recovering{kProjectInf}}; },
         "Cannot save `medias`.`status` of the row `m2`: Cannot store PersistedMediaStatus::Recovering: `progress` "
         "is inf, not a finite number"},
        {"two takes of one id",
         [](Project& p) {
             // Each scene has its own map of takes, so two scenes can hold t2 in memory without
             // conflict. In the file all takes share one table with `id` as its primary key, so
             // the collision must be found across scenes.
             Take copy = p.scenes.at("s1").takes.at("t2");
             p.scenes.at("s2").takes.emplace("t2", copy);
         },
         "Cannot save the project: two rows of `takes` have the id `t2`"},
        {"two clips of one id",
         [](Project& p) {
             // The same clash one level down: the clips of different takes share a single table.
             Clip copy = p.scenes.at("s1").takes.at("t1").clips.at("c1");
             p.scenes.at("s1").takes.at("t2").clips.emplace("c1", copy);
         },
         "Cannot save the project: two rows of `clips` have the id `c1`"},
        {"two segments of one id",
         [&](Project& p) { p.scenes.at("s2").timeline.segments.emplace("g4", segment(p, "g4")); },
         "Cannot save the project: two rows of `scene_timeline_segments` have the id `g4`"},
        {"a media whose id is not its key",
         [](Project& p) {
             // The row's id comes from the value and not from its map key. The copy sits under m9
             // but still carries m1, so two rows would have the id m1.
             Media copy = p.medias.at("m1");
             p.medias.emplace("m9", copy);
         },
         "Cannot save the project: two rows of `medias` have the id `m1`"},
    };
    const Project previous = fixture_project();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempFolder folder;
        auto database = project_db::open_database(folder / "project.qxproj");
        ASSERT_TRUE(database.has_value());
        ASSERT_TRUE(project_db::save_project(*database, previous).has_value());
        // Taken after the first save, so any write by the refused save would show as a difference.
        const std::string before = file_bytes(database->path);
        Project edited = previous;
        // The new name is part of each refused save, so a project row written before the check
        // would be noticed in the bytes and in the load.
        edited.name = "Edited";
        test.edit(edited);
        auto saved = project_db::save_project(*database, edited);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().message, test.error);
        EXPECT_EQ(file_bytes(database->path), before);
        EXPECT_EQ(*project_db::load(*database), persisted_part(previous));
    }
}

TEST(ProjectDatabase, AFailureMidwayLeavesThePreviousProject) {
    TempFolder folder;
    auto database = project_db::open_database(folder / "project.qxproj");
    ASSERT_TRUE(database.has_value());
    const Project previous = fixture_project();
    ASSERT_TRUE(project_db::save_project(*database, previous).has_value());
    // The last table written refuses one row, after every other was written.
    run_sql(*database, {"CREATE TRIGGER refuse BEFORE INSERT ON medias WHEN NEW.id = 'm3' "
                        "BEGIN SELECT RAISE(ABORT, 'no room'); END"});
    // The edit renames the project and drops a scene, so both a rewritten row and deleted rows
    // have to come back. RAISE(ABORT) undoes just the failing statement and leaves the transaction
    // open, so the earlier tables are restored only if the save does not commit after the error.
    Project edited = previous;
    edited.name = "Edited";
    edited.scenes.erase("s2");
    auto saved = project_db::save_project(*database, edited);
    ASSERT_FALSE(saved.has_value());
    // SQLite's own message reaches the caller unchanged.
    EXPECT_EQ(saved.error().message, "no room");
    EXPECT_EQ(*project_db::load(*database), persisted_part(previous));
}

// Gives the fixture plus `segments` copies of g2 in scene s1, with ids that clash with none of the
// fixture's. With 4000 they run from bulk-0 to bulk-3999, the last one starting at 3999 * 0.5 =
// 1999.5.
Project large_project(std::size_t segments, const std::string& name) {
    Project project = fixture_project();
    project.name = name;
    auto& timeline = project.scenes.at("s1").timeline.segments;
    // A copy and not a reference, so the pattern does not depend on what the growing map does with
    // its elements.
    const SceneTimelineSegment model = timeline.at("g2");
    for (std::size_t i = 0; i < segments; ++i) {
        SceneTimelineSegment segment = model;
        segment.id = "bulk-" + std::to_string(i);
        segment.start = static_cast<double>(i) * 0.5;
        segment.order = static_cast<std::int32_t>(i);
        timeline.emplace(segment.id, segment);
    }
    return project;
}

// A process killed in the middle of a save leaves a file that loads as the
// project before the save or the one after it, never a mixture. The kill
// comes once the save's rollback journal exists, so it lands inside the
// write transaction (or, after the longer waits, past its commit).
TEST(ProjectDatabase, KilledWhileSavingLeavesTheOldOrTheNewProject) {
    TempFolder folder;
    const std::string path = folder / "project.qxproj";
    const std::string journal = path + "-journal";
    const Project old_project = fixture_project();
    // The extra segments make the save long enough for a kill to land inside it. The project is
    // built before the fork, so the child starts writing without first building it.
    const Project new_project = large_project(4000, "New");
    std::size_t killed_inside = 0;
    for (int delay_us : {0, 0, 200, 1000, 5000, 20000, 100000}) {
        SCOPED_TRACE(delay_us);
        {
            // Saving the old project again resets the file, because an earlier round may have
            // ended with the new one. The block closes the connection before the fork, since an
            // SQLite connection must not be carried into a child process.
            auto database = project_db::open_database(path);
            ASSERT_TRUE(database.has_value());
            ASSERT_TRUE(project_db::save_project(*database, old_project).has_value());
        }
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child opens its own connection and uses plain conditions instead of ASSERT, which
        // would return from the test body and let the child run on as a second test program. _exit
        // ends it without unwinding the stack or running exit handlers, so it never runs the
        // destructor of the TempFolder it shares with its parent.
        if (child == 0) {
            auto database = project_db::open_database(path);
            if (database.has_value()) {
                (void)project_db::save_project(*database, new_project);
            }
            _exit(0);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The wait ends when the journal appears, when the child has already finished, or after 60
        // seconds, so a child that never writes cannot hang the test.
        while (!std::filesystem::exists(journal) && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // With WNOHANG the call returns 0 while the child is still running, and the child's
            // pid once it has ended.
            if (waitpid(child, &status, WNOHANG) == child) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        kill(child, SIGKILL);
        // If the loop above has already collected the child, the second waitpid fails and the
        // status stays 0, which does not count as killed by a signal.
        int status = 0;
        waitpid(child, &status, 0);
        // By default SQLite deletes the journal at commit, so a journal left by a killed child
        // means the save had not committed. This must be looked at before the next open, which may
        // roll the journal back and remove it.
        if (WIFSIGNALED(status) && std::filesystem::exists(journal)) {
            ++killed_inside;
        }
        auto database = project_db::open_database(path);
        ASSERT_TRUE(database.has_value()) << database.error().message;
        auto loaded = project_db::load(*database);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        // The name just picks which project to compare with; the full comparison is what would
        // expose a mixture of the two.
        if (loaded->name == "New") {
            EXPECT_EQ(*loaded, persisted_part(new_project));
        } else {
            EXPECT_EQ(*loaded, persisted_part(old_project));
        }
    }
    // Without this the test would also pass if each kill came after the commit, and would then say
    // nothing about interrupted saves.
    EXPECT_GT(killed_inside, 0u);
}

// A writer that died once its changes spilled into the file leaves a hot
// journal: inspecting the file rolls it back, as any writer's next open
// would, instead of refusing it as a read-only database.
TEST(ProjectDatabase, AFileAWriterDiedInIsInspectedAfterItsRollback) {
    TempFolder folder;
    const std::string path = folder / "project.qxproj";
    {
        auto database = project_db::open_database(path);
        ASSERT_TRUE(database.has_value());
        ASSERT_TRUE(project_db::save_project(*database, fixture_project()).has_value());
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto database = project_db::open_database(path);
        // The parent cannot see test failures recorded in the child, so the child reports through
        // its exit status: 1 if any step failed, 0 once the rows are written.
        if (!database) {
            _exit(1);
        }
        // The rows amount to 2000 blobs of 1000 bytes, about 2 MB, far more than two pages can
        // hold, so changed pages reach the file while the transaction is still open.
        auto writer = quorel_sqlite_manager::begin(database->pool);
        // A cache of two pages spills the transaction's pages into the file.
        if (writer && writer->execute("PRAGMA cache_size = 2") && writer->execute("CREATE TABLE filler(x)") &&
            writer->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                            "INSERT INTO filler SELECT randomblob(1000) FROM n")) {
            // Ending here with neither commit nor rollback, and without running destructors,
            // leaves the file half changed and its journal in place, as a crash would.
            _exit(0);
        }
        _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Makes sure the journal is really there; otherwise the inspection below would see an ordinary
    // file and prove nothing.
    ASSERT_TRUE(std::filesystem::exists(path + "-journal"));
    // inspect_file has to be the first to touch the file after the child's death. An open_database
    // before it would do the rollback itself and hide whether the inspection can.
    auto contents = project_db::inspect_file(path);
    ASSERT_TRUE(contents.has_value()) << contents.error().message;
    EXPECT_EQ(*contents, project_db::FileContents::Project);
    auto database = project_db::open_database(path);
    ASSERT_TRUE(database.has_value()) << database.error().message;
    auto loaded = project_db::load(*database);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    // The saved project is back in full, with nothing of the unfinished transaction in it.
    EXPECT_EQ(*loaded, persisted_part(fixture_project()));
}

}  // namespace
