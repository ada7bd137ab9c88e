// Saving and loading a project of 10,000 timeline segments, each save one
// transaction of about 10,000 inserts made durable once; and a project of many
// scenes (200 scenes, 200 takes, 400 clips, 1,000 segments), loaded and saved
// beside plain SQLite reading every table of the same file with one SELECT
// and writing the same rows with the same statements; and the same shape at
// 1,000 scenes.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "quorel_bench/ratio.hpp"

#include "quorel_store/model.hpp"
#include "quorel_store_persistence/project_database.hpp"

namespace {

using namespace quorel_store;
namespace project_db = quorel_store_persistence::project;

// Keep this a multiple of 10: bench_project spreads it over ten scenes by integer division, and
// the item counts below report the full number.
constexpr int kSegments = 10'000;

// Ten scenes of 1,000 segments, alternating video and audio clips, so that both kinds are written
// and read. The values are fixed, which makes runs comparable.
Project bench_project() {
    Project project = Project::initial();
    project.id = "p";
    project.name = "Benchmark";
    for (int s = 0; s < 10; ++s) {
        Scene scene;
        scene.id = "scene-" + std::to_string(s);
        // One letter for each scene, A to J, so the keys sort in the order the scenes are made.
        scene.seq = LSeq{std::string(1, static_cast<char>('A' + s))};
        Take take;
        take.id = scene.id + "-take";
        take.started_at = 1700000000.0;
        take.ended_at = 1700000600.0;
        // The clip lasts 600 seconds, which the scene's 1,000 segments of 0.6 seconds fill
        // exactly.
        take.clips.emplace(take.id + "-clip", Clip{take.id + "-clip", "media", "source", 0.0, 600.0});
        // The take is copied in, not moved, because the segments below still read take.id.
        scene.takes.emplace(take.id, take);
        for (int i = 0; i < kSegments / 10; ++i) {
            SceneTimelineSegment segment;
            segment.id = scene.id + "-segment-" + std::to_string(i);
            segment.start = i * 0.6;
            segment.duration = 0.6;
            segment.edited = (i % 3) == 0;
            segment.order = i;
            segment.created_at = 1700000000.0 + i;
            using K = SceneTimelineSegmentKind;
            if (i % 2 == 0) {
                segment.kind = K{K::VideoClip{std::string(scene.id), std::string(take.id), take.id + "-clip", i * 0.6, "group",
                                              VideoContentKind::Screen}};
            } else {
                segment.kind = K{K::AudioClip{std::string(scene.id), std::string(take.id), take.id + "-clip", i * 0.6, std::nullopt, 1.0, 0.5,
                                              NoiseCancellingMode::Auto, AudioContentKind::Microphone}};
            }
            scene.timeline.segments.emplace(segment.id, std::move(segment));
        }
        project.scenes.emplace(scene.id, std::move(scene));
    }
    return project;
}

// A temporary directory that lives as long as the object. Declare it before a database in it:
// locals are destroyed in reverse order, so the database goes before its files are removed.
struct BenchFolder {
    BenchFolder() {
        // mkdtemp replaces the six X characters in place with a unique suffix, so the pattern has
        // to be a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "quorel-db-bench-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~BenchFolder() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// Times save_project alone; opening the database and building the project happen before the loop.
// The same project is saved each time, so from the second iteration on the save meets the rows of
// the one before.
void BM_SaveProject10kSegments(benchmark::State& state) {
    BenchFolder folder;
    auto database = project_db::open_database((folder.path / "project.qxproj").string());
    const Project project = bench_project();
    for (auto _ : state) {
        auto saved = project_db::save_project(*database, project);
        if (!saved.has_value()) {
            // SkipWithError only marks the run as failed; a range-for loop has to be left by hand.
            state.SkipWithError(saved.error().message.c_str());
            break;
        }
    }
    // Turns the result into segments per second: 100 iterations count as 1,000,000 items.
    state.SetItemsProcessed(state.iterations() * kSegments);
}
BENCHMARK(BM_SaveProject10kSegments)->Unit(benchmark::kMillisecond);

// The project is saved once before timing starts, then loaded whole in each iteration. The loaded
// value is destroyed at the end of the loop body, so freeing it is part of the measured time.
void BM_LoadProject10kSegments(benchmark::State& state) {
    BenchFolder folder;
    auto database = project_db::open_database((folder.path / "project.qxproj").string());
    (void)project_db::save_project(*database, bench_project());
    for (auto _ : state) {
        auto loaded = project_db::load(*database);
        if (!loaded.has_value()) {
            state.SkipWithError(loaded.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(loaded);
    }
    state.SetItemsProcessed(state.iterations() * kSegments);
}
BENCHMARK(BM_LoadProject10kSegments)->Unit(benchmark::kMillisecond);

// `scenes` scenes of one take with two clips and five segments each.
Project many_scenes_project(int scenes) {
    // Every scene adds one take, two clips and five segments, so 200 scenes give 200 takes, 400
    // clips and 1,000 segments. BM_SaveManyScenesPlainSqlite relies on the fields set here: scene
    // names, take ends and clip durations must stay filled.
    Project project = Project::initial();
    project.id = "p";
    project.name = "Many scenes";
    for (int s = 0; s < scenes; ++s) {
        Scene scene;
        scene.id = fmt::format("scene-{}", s);
        // Starting at 1000 keeps the number at four digits, so text order equals scene order:
        // a1000 to a1199 for 200 scenes. That holds up to 9,000 scenes.
        scene.seq = LSeq{fmt::format("a{}", 1000 + s)};
        scene.name = fmt::format("Scene {}", s);
        Take take;
        take.id = fmt::format("{}-take", scene.id);
        take.started_at = 1700000000.0 + s;
        take.ended_at = 1700000060.0 + s;
        for (int c = 0; c < 2; ++c) {
            const std::string clip_id = fmt::format("{}-clip-{}", take.id, c);
            // Both clips of a scene name the same media, and no media entry is added to the
            // project, which the row count in the plain load depends on.
            take.clips.emplace(clip_id, Clip{clip_id, fmt::format("media-{}", s), "source", 0.0, 60.0});
        }
        scene.takes.emplace(take.id, take);
        for (int i = 0; i < 5; ++i) {
            SceneTimelineSegment segment;
            segment.id = fmt::format("{}-segment-{}", scene.id, i);
            // Five segments of 12 seconds cover the clip's 60 seconds without a gap. They all
            // point at clip 0; clip 1 only adds a row.
            segment.start = i * 12.0;
            segment.duration = 12.0;
            segment.order = i;
            segment.created_at = 1700000000.0 + i;
            using K = SceneTimelineSegmentKind;
            segment.kind = K{K::VideoClip{std::string(scene.id), std::string(take.id), fmt::format("{}-clip-0", take.id), i * 12.0, "group",
                                          VideoContentKind::Screen}};
            scene.timeline.segments.emplace(segment.id, std::move(segment));
        }
        project.scenes.emplace(scene.id, std::move(scene));
    }
    return project;
}

// A plain SQLite connection of the benchmark's own to the same file, with the
// application's pragmas.
class PlainDatabase {
public:
    explicit PlainDatabase(const std::filesystem::path& path) {
        // Without SQLITE_OPEN_CREATE a missing file is an error, so the application has to create
        // the database first. NOMUTEX leaves out the connection's lock, which limits it to one
        // thread at a time.
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        // The synchronous setting belongs to a connection and is not stored in the file, so it has
        // to be set again here. A weaker level would make the plain save look faster than a
        // durable one.
        sqlite3_exec(db_, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    }
    ~PlainDatabase() {
        // Statements go first: sqlite3_close_v2 would otherwise keep the connection alive until
        // the last of them is finalized.
        for (sqlite3_stmt* statement : statements_) {
            sqlite3_finalize(statement);
        }
        sqlite3_close_v2(db_);
    }
    // A copy would finalize the same statements and close the same connection a second time.
    PlainDatabase(const PlainDatabase&) = delete;
    PlainDatabase& operator=(const PlainDatabase&) = delete;

    // The returned statement belongs to this object, so callers reset it but never finalize it.
    // PERSISTENT tells SQLite that the statement will be kept and used many times.
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        statements_.push_back(statement);
        return statement;
    }
    bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;
};

// A column copied out the way any reader keeps it: texts into strings.
struct PlainValue {
    // type says which of the other fields holds the value; the rest keep their defaults, and for a
    // null all of them do.
    int type = SQLITE_NULL;
    double real = 0.0;
    sqlite3_int64 integer = 0;
    std::string text;
};

void BM_LoadManyScenes(benchmark::State& state) {
    // The scene count comes from Arg, so one function serves both the 200 and the 1,000 scene
    // runs.
    const int scenes = static_cast<int>(state.range(0));
    BenchFolder folder;
    auto database = project_db::open_database((folder.path / "project.qxproj").string());
    (void)project_db::save_project(*database, many_scenes_project(scenes));
    for (auto _ : state) {
        auto loaded = project_db::load(*database);
        // Checking the scene count keeps a load that dropped scenes from passing as a fast one.
        if (!loaded.has_value() || loaded->scenes.size() != static_cast<std::size_t>(scenes)) {
            state.SkipWithError("the load failed");
            break;
        }
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_LoadManyScenes)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_LoadManyScenesPlainSqlite(benchmark::State& state) {
    const int scenes = static_cast<int>(state.range(0));
    BenchFolder folder;
    const auto path = folder.path / "project.qxproj";
    (void)project_db::save_project(*project_db::open_database(path.string()), many_scenes_project(scenes));
    // The database handle used for the save above was a temporary, gone at the end of that
    // statement, so this connection opens after the data is written.
    PlainDatabase plain(path);
    // Prepared once before the loop, so parsing the SQL is not part of the measured time.
    std::vector<sqlite3_stmt*> selects;
    for (const char* sql :
         {"SELECT id, name FROM projects", "SELECT id, seq, name, script FROM scenes",
          "SELECT id, scene_id, name, started_at, ended_at FROM takes",
          "SELECT id, take_id, media, source, start_offset, duration FROM clips",
          "SELECT id, scene_id, start, duration, edited, segment_group, kind, segment_order, created_at "
          "FROM scene_timeline_segments",
          "SELECT id, kind, status, source, project_source, duration, transcription_status FROM medias",
          "SELECT id, name, kind, seq, enabled, preferred_source_affinities, preferred_source_configuration "
          "FROM project_sources"}) {
        selects.push_back(plain.prepare(sql));
    }
    for (auto _ : state) {
        std::vector<std::vector<PlainValue>> rows;
        // One transaction around all the selects gives them the same snapshot and spares each one
        // from starting its own.
        plain.exec("BEGIN");
        for (sqlite3_stmt* select : selects) {
            const int columns = sqlite3_column_count(select);
            while (sqlite3_step(select) == SQLITE_ROW) {
                // The reference stays valid while this row is filled; the next emplace_back may
                // move the rows.
                std::vector<PlainValue>& row = rows.emplace_back(static_cast<std::size_t>(columns));
                for (int i = 0; i < columns; ++i) {
                    PlainValue& value = row[static_cast<std::size_t>(i)];
                    value.type = sqlite3_column_type(select, i);
                    if (value.type == SQLITE_TEXT) {
                        // SQLite's text pointer is good only until the next step or reset, so the
                        // bytes are copied, using the length SQLite reports.
                        value.text.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, i)),
                                          static_cast<std::size_t>(sqlite3_column_bytes(select, i)));
                    } else if (value.type == SQLITE_FLOAT) {
                        value.real = sqlite3_column_double(select, i);
                    } else if (value.type == SQLITE_INTEGER) {
                        value.integer = sqlite3_column_int64(select, i);
                    }
                }
            }
            // Rewinds the statement; the next iteration runs it again from its first row.
            sqlite3_reset(select);
        }
        plain.exec("COMMIT");
        // One project row, and for each scene 1 scene, 1 take, 2 clips and 5 segments: 1 + 9 * 200
        // = 1801. The media and source tables add none. Adjust the 9 when many_scenes_project
        // changes.
        if (rows.size() != static_cast<std::size_t>(1 + 9 * scenes)) {
            state.SkipWithError("the plain read missed rows");
            break;
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_LoadManyScenesPlainSqlite)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);
// A run is named by its function and its Arg value after a slash, so these strings have to change
// together with the names and Args registered above.
QUOREL_BENCHMARK_RATIO("BM_LoadManyScenes/200", "BM_LoadManyScenesPlainSqlite/200");
QUOREL_BENCHMARK_RATIO("BM_LoadManyScenes/1000", "BM_LoadManyScenesPlainSqlite/1000");

// Counterpart of the plain save below: both store the same project again and again, so apart from
// the first application save, old rows are replaced in each iteration.
void BM_SaveManyScenes(benchmark::State& state) {
    const int scenes = static_cast<int>(state.range(0));
    BenchFolder folder;
    auto database = project_db::open_database((folder.path / "project.qxproj").string());
    const Project project = many_scenes_project(scenes);
    for (auto _ : state) {
        auto saved = project_db::save_project(*database, project);
        if (!saved.has_value()) {
            state.SkipWithError(saved.error().message.c_str());
            break;
        }
    }
}
BENCHMARK(BM_SaveManyScenes)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The rows the application writes, as plain SQLite writes them: the same
// deletes and inserts in one durable transaction, from values already at hand
// (the segments' kinds as the text the application stores).
void BM_SaveManyScenesPlainSqlite(benchmark::State& state) {
    const int scenes = static_cast<int>(state.range(0));
    BenchFolder folder;
    const auto path = folder.path / "project.qxproj";
    const Project project = many_scenes_project(scenes);
    (void)project_db::save_project(*project_db::open_database(path.string()), project);
    PlainDatabase plain(path);
    std::vector<std::string> kinds;
    {
        // The insert loop takes kinds by a running index, so it must meet the segments in this
        // same id order. Byte order of the keys agrees: scene-1, scene-10, scene-2 sorts like
        // scene-1-segment-0, scene-10-segment-0, scene-2-segment-0, because a hyphen comes before
        // the digits.
        sqlite3_stmt* select = plain.prepare("SELECT kind FROM scene_timeline_segments ORDER BY id");
        while (sqlite3_step(select) == SQLITE_ROW) {
            kinds.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
        }
        sqlite3_reset(select);
    }
    std::vector<sqlite3_stmt*> deletes;
    for (const char* sql : {"DELETE FROM projects", "DELETE FROM scenes", "DELETE FROM takes", "DELETE FROM clips",
                            "DELETE FROM scene_timeline_segments", "DELETE FROM medias",
                            "DELETE FROM project_sources"}) {
        deletes.push_back(plain.prepare(sql));
    }
    sqlite3_stmt* insert_project = plain.prepare("INSERT INTO projects (id, name) VALUES (?, ?)");
    sqlite3_stmt* insert_scene =
        plain.prepare("INSERT INTO scenes (id, project_id, seq, name, script) VALUES (?, ?, ?, ?, ?)");
    sqlite3_stmt* insert_take =
        plain.prepare("INSERT INTO takes (id, scene_id, name, started_at, ended_at) VALUES (?, ?, ?, ?, ?)");
    sqlite3_stmt* insert_clip = plain.prepare(
        "INSERT INTO clips (id, take_id, media, source, start_offset, duration) VALUES (?, ?, ?, ?, ?, ?)");
    sqlite3_stmt* insert_segment = plain.prepare(
        "INSERT INTO scene_timeline_segments (id, scene_id, start, duration, edited, segment_group, kind, "
        "segment_order, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the value must stay alive
    // and unchanged until the statement has run. The project and kinds outlive the loop. Parameter
    // indexes start at 1.
    auto text = [](sqlite3_stmt* statement, int index, std::string_view value) {
        sqlite3_bind_text64(statement, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
    };
    // A delete or insert returns no rows, so success is SQLITE_DONE at the first step. The reset
    // has to come before new values can be bound, and clearing the bindings drops the borrowed
    // text pointers.
    auto run = [](sqlite3_stmt* statement) {
        const bool done = sqlite3_step(statement) == SQLITE_DONE;
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return done;
    };
    for (auto _ : state) {
        bool ok = plain.exec("BEGIN");
        for (sqlite3_stmt* statement : deletes) {
            // run stands on the left so that the statement runs even after an earlier failure,
            // while ok stays false once it has been false.
            ok = run(statement) && ok;
        }
        text(insert_project, 1, project.id);
        text(insert_project, 2, project.name);
        ok = run(insert_project) && ok;
        // Counts across all scenes, not within one, and starts again at 0 in each iteration, in
        // step with kinds.
        std::size_t segment_index = 0;
        for (const auto& [scene_key, scene] : project.scenes) {
            text(insert_scene, 1, scene.id);
            text(insert_scene, 2, project.id);
            text(insert_scene, 3, scene.seq.value);
            // Reading the optional name directly relies on many_scenes_project setting it; the
            // script is left unset there and so is bound as null.
            text(insert_scene, 4, *scene.name);
            sqlite3_bind_null(insert_scene, 5);
            ok = run(insert_scene) && ok;
            for (const auto& [take_key, take] : scene.takes) {
                text(insert_take, 1, take.id);
                text(insert_take, 2, scene.id);
                sqlite3_bind_null(insert_take, 3);
                sqlite3_bind_double(insert_take, 4, take.started_at);
                // many_scenes_project gives every take an end and every clip a duration, which is
                // what allows these optionals to be read unchecked.
                sqlite3_bind_double(insert_take, 5, *take.ended_at);
                ok = run(insert_take) && ok;
                for (const auto& [clip_key, clip] : take.clips) {
                    text(insert_clip, 1, clip.id);
                    text(insert_clip, 2, take.id);
                    text(insert_clip, 3, clip.media);
                    text(insert_clip, 4, clip.source);
                    sqlite3_bind_double(insert_clip, 5, clip.start_offset);
                    sqlite3_bind_double(insert_clip, 6, *clip.duration);
                    ok = run(insert_clip) && ok;
                }
            }
            for (const auto& [segment_key, segment] : scene.timeline.segments) {
                text(insert_segment, 1, segment.id);
                text(insert_segment, 2, scene.id);
                sqlite3_bind_double(insert_segment, 3, segment.start);
                sqlite3_bind_double(insert_segment, 4, segment.duration);
                sqlite3_bind_int(insert_segment, 5, segment.edited ? 1 : 0);
                sqlite3_bind_null(insert_segment, 6);
                text(insert_segment, 7, kinds[segment_index++]);
                sqlite3_bind_int(insert_segment, 8, segment.order);
                sqlite3_bind_double(insert_segment, 9, segment.created_at);
                ok = run(insert_segment) && ok;
            }
        }
        // COMMIT is on the left for the same reason as run above: it is sent even when a statement
        // failed, so the transaction does not stay open.
        ok = plain.exec("COMMIT") && ok;
        if (!ok) {
            state.SkipWithError("the plain save failed");
            break;
        }
    }
}
BENCHMARK(BM_SaveManyScenesPlainSqlite)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);
QUOREL_BENCHMARK_RATIO("BM_SaveManyScenes/200", "BM_SaveManyScenesPlainSqlite/200");
QUOREL_BENCHMARK_RATIO("BM_SaveManyScenes/1000", "BM_SaveManyScenesPlainSqlite/1000");

}  // namespace
