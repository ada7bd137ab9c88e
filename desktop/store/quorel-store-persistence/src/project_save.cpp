/*
 * Replaces the whole content of a project database with one project held in memory. `save_project`
 * first has `build_rows` flatten the project's nested maps into one list per table, checking ids
 * and times and converting values to text on the way. Only then does it begin a transaction, in
 * which `write_rows` empties the tables and inserts the lists. The rows point into the `Project`,
 * so it must stay alive and unchanged until the save returns, and the order of the lists is what
 * ties children to their parents.
 */
#include "quorel_store_persistence/project_database.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorel_interval_utils/fixed_time.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_persistence/project.hpp"
#include "quorel_sys/try.hpp"
#include "written_segment_kind.hpp"

namespace quorel_store_persistence::project {

using namespace quorel_store;
using quorel_sqlite_manager::Column;
using quorel_sqlite_manager::RowView;

namespace {

// Saving: every row is built, checked and turned into text before the
// transaction starts, so a refused project writes nothing.

struct SceneRow {
    // Borrowed from the project, as are the pointers in the other row types; only converted text
    // is owned by a row.
    const Scene* scene;
    std::optional<std::string> script;
};
struct SegmentRow {
    const SceneTimelineSegment* segment;
    // Points at the owning scene's own `id` member. `write_rows` compares this address, not the
    // text, so it must not point at a copy.
    const Id* scene_id;
    std::string kind;
};
struct TakeRow {
    const Take* take;
    const Id* scene_id;
};
struct ClipRow {
    const Clip* clip;
    // The address of the owning take's `id`, compared in the same way as `scene_id`.
    const Id* take_id;
};
struct SourceRow {
    const ProjectSource* source;
    std::string kind;
    std::string affinities;
    // Empty when `write_source_configuration` yields no text for the source.
    std::optional<std::string> configuration;
};
struct MediaRow {
    const Media* media;
    std::string kind;
    std::string status;
    std::optional<std::string> transcription;
};

// One flat list per table. Takes, clips and segments stand in the order in which their parents
// were visited; `write_rows` relies on this and would leave out children that are out of order.
struct ProjectRows {
    std::vector<SceneRow> scenes;
    std::vector<TakeRow> takes;
    std::vector<ClipRow> clips;
    std::vector<SegmentRow> segments;
    std::vector<SourceRow> sources;
    std::vector<MediaRow> medias;
};

// Refuses a second entity of one id in a table: its insert would violate the
// table's primary key halfway through the save. Only a table whose ids are
// known to repeat is checked row by row, so that the error names the row the
// save meets first.
class IdCheck {
public:
    IdCheck(std::string_view table, bool repeats) : table_(table), repeats_(repeats) {}

    Result<void> add(std::string_view id) {
        // Without known repeats this returns before touching the set, so the usual save pays
        // nothing for the check.
        if (repeats_ && !seen_.insert(id).second) {
            return std::unexpected(
                Error{fmt::format("Cannot save the project: two rows of `{}` have the id `{}`", table_, id)});
        }
        return {};
    }

private:
    std::string_view table_;
    bool repeats_;
    // Views of ids inside the project, not copies.
    std::set<std::string_view> seen_;
};

// Whether an id of `ids` repeats. Ids mostly rise in the order of the maps,
// which shows them unique without a sort.
bool has_repeats(std::vector<std::string_view>& ids) {
    // Looks for a neighbour pair in which the left id is not smaller than the right. For "a", "b",
    // "c" there is none, so the ids rise strictly and must be unique.
    if (std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end()) {
        return false;
    }
    // Sorting brings equal ids together: "b", "a", "b" fails the first test, becomes "a", "b", "b"
    // and is reported as repeating. The caller's list stays reordered, so afterwards only its size
    // is meaningful.
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
}

// The ids of the project's rows, table by table.
struct TableIds {
    std::vector<std::string_view> scenes, takes, clips, segments, sources, medias;
};

// Walks the same maps as `build_rows`, so each list has exactly as many entries as the table will
// get rows. It collects the `id` members rather than the map keys, because the ids are what is
// inserted, and two keys may hold entities with one id.
TableIds table_ids(const Project& project) {
    TableIds ids;
    ids.scenes.reserve(project.scenes.size());
    for (const auto& [key, scene] : project.scenes) {
        ids.scenes.push_back(scene.id);
        for (const auto& [take_key, take] : scene.takes) {
            ids.takes.push_back(take.id);
            for (const auto& [clip_key, clip] : take.clips) {
                ids.clips.push_back(clip.id);
            }
        }
        for (const auto& [segment_key, segment] : scene.timeline.segments) {
            ids.segments.push_back(segment.id);
        }
    }
    ids.sources.reserve(project.sources.size());
    for (const auto& [key, source] : project.sources) {
        ids.sources.push_back(source.id);
    }
    ids.medias.reserve(project.medias.size());
    for (const auto& [key, media] : project.medias) {
        ids.medias.push_back(media.id);
    }
    return ids;
}

// Despite its name this also refuses finite values that `time_in_range` rejects. The two messages
// tell a number that is too large or small apart from one that is no number.
Result<void> check_finite(std::string_view table, std::string_view id, std::string_view field, double value) {
    if (quorel_interval_utils::time_in_range(value)) {
        return {};
    }
    if (std::isfinite(value)) {
        return std::unexpected(Error{fmt::format("Cannot save the row `{}` of `{}`: `{}` is out of range: {}", id,
                                                 table, field, value)});
    }
    // NaN has to be tested first: `value > 0` is false for it, which would label it "-inf".
    const std::string_view what = std::isnan(value) ? "NaN" : value > 0 ? "inf" : "-inf";
    return std::unexpected(Error{fmt::format("Cannot save the row `{}` of `{}`: `{}` is {}, not a finite number",
                                             id, table, field, what)});
}

// An absent value passes, since there is no number to check. The inner call passes a plain double
// and so reaches the overload above.
Result<void> check_finite(std::string_view table, std::string_view id, std::string_view field,
                          const std::optional<double>& value) {
    return value.has_value() ? check_finite(table, id, field, *value) : Result<void>();
}

// Unwraps a converted value, or turns its `WriteError` into an `Error` that says which table,
// column and row could not be written.
template <typename T>
Result<T> written(std::expected<T, WriteError> value, std::string_view table, std::string_view id,
                  std::string_view column) {
    if (!value.has_value()) {
        return std::unexpected(
            Error{fmt::format("Cannot save `{}`.`{}` of the row `{}`: {}", table, column, id, value.error().message)});
    }
    return std::move(*value);
}

Result<ProjectRows> build_rows(const Project& project) {
    ProjectRows rows;
    // The ids are gathered before any row is built, because each `IdCheck` must know from the
    // start whether its table has repeats. The list sizes then serve to reserve the rows.
    TableIds ids = table_ids(project);
    IdCheck scene_ids("scenes", has_repeats(ids.scenes)), take_ids("takes", has_repeats(ids.takes)),
        clip_ids("clips", has_repeats(ids.clips)), segment_ids("scene_timeline_segments", has_repeats(ids.segments)),
        source_ids("project_sources", has_repeats(ids.sources)), media_ids("medias", has_repeats(ids.medias));
    rows.scenes.reserve(ids.scenes.size());
    rows.takes.reserve(ids.takes.size());
    rows.clips.reserve(ids.clips.size());
    rows.segments.reserve(ids.segments.size());
    rows.sources.reserve(ids.sources.size());
    rows.medias.reserve(ids.medias.size());
    // The order of the checks decides which error is reported when a project has several: scene by
    // scene, with the id of a row before its numbers and a take before its clips.
    for (const auto& [key, scene] : project.scenes) {
        TRY(scene_ids.add(scene.id));
        SceneRow scene_row{&scene, std::nullopt};
        if (scene.script.has_value()) {
            // A scene without a script keeps an empty optional, which stays distinct from a script
            // that is present but empty.
            scene_row.script = to_json_text(*scene.script);
        }
        rows.scenes.push_back(std::move(scene_row));
        for (const auto& [take_key, take] : scene.takes) {
            TRY(take_ids.add(take.id));
            TRY(check_finite("takes", take.id, "started_at", take.started_at));
            TRY(check_finite("takes", take.id, "ended_at", take.ended_at));
            // `take` and `scene` are references into the project's maps, so these addresses stay
            // valid after the loop ends.
            rows.takes.push_back(TakeRow{&take, &scene.id});
            for (const auto& [clip_key, clip] : take.clips) {
                TRY(clip_ids.add(clip.id));
                TRY(check_finite("clips", clip.id, "start_offset", clip.start_offset));
                TRY(check_finite("clips", clip.id, "duration", clip.duration));
                rows.clips.push_back(ClipRow{&clip, &take.id});
            }
        }
        // Segments come after all takes of the scene, but have a list of their own, so only their
        // order among themselves matters to `write_rows`.
        for (const auto& [segment_key, segment] : scene.timeline.segments) {
            constexpr std::string_view kTable = "scene_timeline_segments";
            TRY(segment_ids.add(segment.id));
            TRY(check_finite(kTable, segment.id, "start", segment.start));
            TRY(check_finite(kTable, segment.id, "duration", segment.duration));
            TRY(check_finite(kTable, segment.id, "created_at", segment.created_at));
            // The conversion can fail, and it does so here, while the database is still untouched.
            auto kind = TRY(written(write_segment_kind(segment.kind), kTable, segment.id, "kind"));
            rows.segments.push_back(SegmentRow{&segment, &scene.id, std::move(kind)});
        }
    }
    for (const auto& [key, source] : project.sources) {
        constexpr std::string_view kTable = "project_sources";
        TRY(source_ids.add(source.id));
        auto configuration = TRY(written(write_source_configuration(source.preferred_source_configuration), kTable,
                                         source.id, "preferred_source_configuration"));
        rows.sources.push_back(SourceRow{&source, write_source_kind(source.kind),
                                         write_source_affinities(source.preferred_source_affinities),
                                         std::move(configuration)});
    }
    for (const auto& [key, media] : project.medias) {
        constexpr std::string_view kTable = "medias";
        TRY(media_ids.add(media.id));
        TRY(check_finite(kTable, media.id, "duration", media.duration));
        auto status = TRY(written(write_media_status(media.status), kTable, media.id, "status"));
        auto transcription = TRY(
            written(write_transcription_status(media.transcription_status), kTable, media.id, "transcription_status"));
        rows.medias.push_back(
            MediaRow{&media, write_media_kind(media.kind), std::move(status), std::move(transcription)});
    }
    return rows;
}

// Expects rows built from this same `project`. It stops at the first failing statement and leaves
// the commit to the caller, so the deletes and inserts take effect together or not at all.
Result<void> write_rows(DatabaseTransaction& transaction, const Project& project, const ProjectRows& rows) {
    // Everything is cleared first, so entities removed from the project since the last save do not
    // linger and ids that are kept do not collide with their old rows.
    for (const char* table : {"DELETE FROM projects", "DELETE FROM scenes", "DELETE FROM takes", "DELETE FROM clips",
                              "DELETE FROM scene_timeline_segments", "DELETE FROM medias",
                              "DELETE FROM project_sources"}) {
        TRY(transaction.execute(table));
    }
    TRY(transaction.execute("INSERT INTO projects (id, name) VALUES (?, ?)", {project.id, project.name}));
    // Rows go in scene by scene: the scene, its takes each followed by their
    // clips, then its segments.
    std::size_t take = 0;
    // These positions run through the full lists and are not reset per scene. With takes T1 and T2
    // in scene S1 and T3 in S2, the list is T1, T2, T3: S1 stops at position 2, and S2 goes on
    // from there.
    std::size_t clip = 0;
    std::size_t segment = 0;
    for (const SceneRow& row : rows.scenes) {
        const Scene& scene = *row.scene;
        TRY(transaction.execute("INSERT INTO scenes (id, project_id, seq, name, script) VALUES (?, ?, ?, ?, ?)",
                                {scene.id, project.id, scene.seq.value, scene.name, row.script}));
        // The address test ends the run at the first take of another scene. A scene without takes
        // fails it at once and leaves the position for the next scene.
        for (; take < rows.takes.size() && rows.takes[take].scene_id == &scene.id; ++take) {
            const Take& value = *rows.takes[take].take;
            // Both branches of the conditional must have one type, so the number and the null are
            // each wrapped in `Arg`; the clip and media durations below do the same.
            TRY(transaction.execute(
                "INSERT INTO takes (id, scene_id, name, started_at, ended_at) VALUES (?, ?, ?, ?, ?)",
                {value.id, scene.id, value.name, value.started_at,
                 value.ended_at.has_value() ? quorel_sqlite_manager::Arg(*value.ended_at)
                                            : quorel_sqlite_manager::Arg(std::nullopt)}));
            // Nested in the take loop because `clip` must move past this take's clips before the
            // next take is compared.
            for (; clip < rows.clips.size() && rows.clips[clip].take_id == &value.id; ++clip) {
                const Clip& c = *rows.clips[clip].clip;
                TRY(
                    transaction.execute("INSERT INTO clips (id, take_id, media, source, start_offset, duration) "
                                        "VALUES (?, ?, ?, ?, ?, ?)",
                                        {c.id, value.id, c.media, c.source, c.start_offset,
                                         c.duration.has_value() ? quorel_sqlite_manager::Arg(*c.duration)
                                                                : quorel_sqlite_manager::Arg(std::nullopt)}));
            }
        }
        for (; segment < rows.segments.size() && rows.segments[segment].scene_id == &scene.id; ++segment) {
            const SegmentRow& s = rows.segments[segment];
            const SceneTimelineSegment& value = *s.segment;
            TRY(transaction.execute(
                "INSERT INTO scene_timeline_segments (id, scene_id, start, duration, edited, "
                "segment_group, kind, segment_order, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {value.id, scene.id, value.start, value.duration, value.edited, value.group, s.kind, value.order,
                 value.created_at}));
        }
    }
    // Sources and medias hang directly on the project, so plain loops do, without positions to
    // keep in step.
    for (const SourceRow& row : rows.sources) {
        const ProjectSource& source = *row.source;
        TRY(
            transaction.execute("INSERT INTO project_sources (id, project_id, name, kind, seq, enabled, "
                                "preferred_source_affinities, preferred_source_configuration) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                {source.id, project.id, source.name, row.kind, source.seq.value, source.enabled,
                                 row.affinities, row.configuration}));
    }
    // `kind`, `status` and `transcription_status` come from the row as text that was converted
    // earlier; the other values are read from the media itself.
    for (const MediaRow& row : rows.medias) {
        const Media& media = *row.media;
        TRY(
            transaction.execute("INSERT INTO medias (id, project_id, kind, status, source, project_source, duration, "
                                "transcription_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                {media.id, project.id, row.kind, row.status, media.source, media.project_source,
                                 media.duration.has_value() ? quorel_sqlite_manager::Arg(*media.duration)
                                                            : quorel_sqlite_manager::Arg(std::nullopt),
                                 row.transcription}));
    }
    return {};
}

}  // namespace

// The rows are built before the transaction begins, so a refused project does not even open one. A
// failed commit is returned to the caller like any other error.
Result<void> save_project(const ProjectDatabase& database, const Project& project) {
    auto rows = TRY(build_rows(project));
    auto transaction = TRY(quorel_sqlite_manager::begin(database.pool));
    TRY(write_rows(transaction, project, rows));
    return transaction.commit();
}

}  // namespace quorel_store_persistence::project
