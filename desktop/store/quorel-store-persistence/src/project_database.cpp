#include "quorel_store_persistence/project_database.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorel_interval_utils/fixed_time.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_persistence/project.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"
#include "written_segment_kind.hpp"

namespace quorel_store_persistence::project {

using namespace quorel_store;
using quorel_sqlite_manager::Column;
using quorel_sqlite_manager::RowView;

namespace {

// The error of a column of a row, with the table and the row's id.
Error column_error(std::string_view table, std::string_view id, std::string_view column, std::string_view cause) {
    return Error{fmt::format("Cannot read `{}`.`{}` of the row `{}`: {}", table, column, id, cause)};
}

// A REAL column may hold ±Inf (or anything a bad writer put there): a time
// beyond the limit is refused as it enters, naming the table, row and column.
Result<double> time_value(Result<double> value, std::string_view table, std::string_view id,
                          std::string_view column) {
    if (value.has_value() && !quorel_interval_utils::time_in_range(*value)) {
        return std::unexpected(column_error(table, id, column, fmt::format("{} is not a time", *value)));
    }
    return value;
}

Result<std::optional<double>> time_value(Result<std::optional<double>> value, std::string_view table,
                                         std::string_view id, std::string_view column) {
    if (value.has_value() && value->has_value() && !quorel_interval_utils::time_in_range(**value)) {
        return std::unexpected(column_error(table, id, column, fmt::format("{} is not a time", **value)));
    }
    return value;
}

// Reads a JSON column through `read`, naming the row in the error.
template <typename Read>
auto read_json_column(std::string_view table, std::string_view id, std::string_view column, Read read)
    -> Result<typename decltype(read())::value_type> {
    auto value = read();
    if (!value.has_value()) {
        return std::unexpected(column_error(table, id, column, value.error().to_string()));
    }
    return std::move(*value);
}

// A column value with the row it belongs to, for the error.
template <typename T>
Result<T> named(Result<T> value, std::string_view table, std::string_view id) {
    if (!value.has_value()) {
        return std::unexpected(Error{fmt::format("Cannot read the row `{}` of `{}`: {}", id, table,
                                                 value.error().message)});
    }
    return value;
}

// A time column read in one step when it holds a REAL within the limit, as
// nearly every row does; any other value goes through the row's rules and
// the limit, which name what is wrong. The one step is inlined where a
// reader calls it, the rest kept out of its way.
[[gnu::noinline]] Result<double> time_column_checked(const RowView& row, Column column, std::string_view table,
                                                      std::string_view id, std::string_view name) {
    return time_value(named(row.real(column), table, id), table, id, name);
}

[[gnu::always_inline]] inline Result<double> time_column(const RowView& row, Column column, std::string_view table,
                                                          std::string_view id, std::string_view name) {
    const quorel_sqlite_manager::ValueRef value = row.value(column);
    if (value.type == quorel_sqlite_manager::Value::Type::Real && quorel_interval_utils::time_in_range(value.real)) {
        return value.real;
    }
    return time_column_checked(row, column, table, id, name);
}

[[gnu::noinline]] Result<std::optional<double>> optional_time_column_checked(const RowView& row, Column column,
                                                                              std::string_view table,
                                                                              std::string_view id,
                                                                              std::string_view name) {
    return time_value(named(row.optional_real(column), table, id), table, id, name);
}

[[gnu::always_inline]] inline Result<std::optional<double>> optional_time_column(const RowView& row, Column column,
                                                                                  std::string_view table,
                                                                                  std::string_view id,
                                                                                  std::string_view name) {
    const quorel_sqlite_manager::ValueRef value = row.value(column);
    if (value.type == quorel_sqlite_manager::Value::Type::Null) {
        return std::nullopt;
    }
    if (value.type == quorel_sqlite_manager::Value::Type::Real && quorel_interval_utils::time_in_range(value.real)) {
        return value.real;
    }
    return optional_time_column_checked(row, column, table, id, name);
}

// Integer columns likewise, in one step when they hold an INTEGER (within
// 32 bits where the field has them).
[[gnu::noinline]] Result<bool> boolean_column_checked(const RowView& row, Column column, std::string_view table,
                                                       std::string_view id) {
    return named(row.boolean(column), table, id);
}

[[gnu::always_inline]] inline Result<bool> boolean_column(const RowView& row, Column column, std::string_view table,
                                                           std::string_view id) {
    const quorel_sqlite_manager::ValueRef value = row.value(column);
    if (value.type == quorel_sqlite_manager::Value::Type::Integer) {
        return value.integer != 0;
    }
    return boolean_column_checked(row, column, table, id);
}

[[gnu::noinline]] Result<std::int32_t> int32_column_checked(const RowView& row, Column column,
                                                             std::string_view table, std::string_view id) {
    return named(row.int32(column), table, id);
}

[[gnu::always_inline]] inline Result<std::int32_t> int32_column(const RowView& row, Column column,
                                                                 std::string_view table, std::string_view id) {
    const quorel_sqlite_manager::ValueRef value = row.value(column);
    if (value.type == quorel_sqlite_manager::Value::Type::Integer &&
        value.integer >= std::numeric_limits<std::int32_t>::min() &&
        value.integer <= std::numeric_limits<std::int32_t>::max()) {
        return static_cast<std::int32_t>(value.integer);
    }
    return int32_column_checked(row, column, table, id);
}

// Text columns likewise, in one step when they hold valid UTF-8 (or NULL,
// where they may).
bool plain_text(const quorel_sqlite_manager::ValueRef& value) {
    return value.type == quorel_sqlite_manager::Value::Type::Text && quorel_sys::is_valid_utf8(value.bytes);
}

[[gnu::noinline]] Result<std::string_view> text_view_column_checked(const RowView& row, Column column) {
    return row.text_view(column);
}

[[gnu::always_inline]] inline Result<std::string_view> text_view_column(const RowView& row, Column column) {
    const quorel_sqlite_manager::ValueRef value = row.value(column);
    if (plain_text(value)) {
        return value.bytes;
    }
    return text_view_column_checked(row, column);
}

[[gnu::noinline]] Result<std::string> text_column_checked(const RowView& row, Column column, std::string_view table,
                                                           std::string_view id) {
    return named(row.text(column), table, id);
}

[[gnu::always_inline]] inline Result<std::string> text_column(const RowView& row, Column column,
                                                               std::string_view table, std::string_view id) {
    const quorel_sqlite_manager::ValueRef value = row.value(column);
    if (plain_text(value)) {
        return std::string(value.bytes);
    }
    return text_column_checked(row, column, table, id);
}

[[gnu::noinline]] Result<std::optional<std::string>> optional_text_column_checked(const RowView& row, Column column,
                                                                                   std::string_view table,
                                                                                   std::string_view id) {
    return named(row.optional_text(column), table, id);
}

[[gnu::always_inline]] inline Result<std::optional<std::string>> optional_text_column(const RowView& row,
                                                                                       Column column,
                                                                                       std::string_view table,
                                                                                       std::string_view id) {
    const quorel_sqlite_manager::ValueRef value = row.value(column);
    if (value.type == quorel_sqlite_manager::Value::Type::Null) {
        return std::nullopt;
    }
    if (plain_text(value)) {
        return std::string(value.bytes);
    }
    return optional_text_column_checked(row, column, table, id);
}

// The readers of a row fill the entity already in its map, under the id
// read first: a failed read fails the whole load, so a half-filled entity
// is never seen. Each query's columns are found by name once and read by
// place on every row, in the order of its names.

template <std::size_t N>
using Columns = std::array<Column, N>;

constexpr std::array<std::string_view, 6> kClipColumns{"take_id", "id", "media", "source", "start_offset", "duration"};

Result<void> read_clip(const RowView& row, const Columns<6>& columns, Clip& clip) {
    const auto& [take_id, id_column, media_column, source_column, start_offset_column, duration_column] = columns;
    const std::string_view id = clip.id;
    auto media = TRY(text_column(row, media_column, "clips", id));
    auto source = TRY(text_column(row, source_column, "clips", id));
    auto start_offset = TRY(time_column(row, start_offset_column, "clips", id, "start_offset"));
    auto duration = TRY(optional_time_column(row, duration_column, "clips", id, "duration"));
    clip.media = std::move(media);
    clip.source = std::move(source);
    clip.start_offset = start_offset;
    clip.duration = duration;
    return {};
}

constexpr std::array<std::string_view, 9> kSegmentColumns{
    "scene_id", "id", "start", "duration", "edited", "segment_group", "kind", "segment_order", "created_at"};

Result<void> read_segment(const RowView& row, const Columns<9>& columns, SceneTimelineSegment& segment) {
    const auto& [scene_id, id_column, start_column, duration_column, edited_column, group_column, kind_column,
                 order_column, created_at_column] = columns;
    constexpr std::string_view kTable = "scene_timeline_segments";
    const std::string_view id = segment.id;
    auto start = TRY(time_column(row, start_column, kTable, id, "start"));
    auto duration = TRY(time_column(row, duration_column, kTable, id, "duration"));
    auto edited = TRY(boolean_column(row, edited_column, kTable, id));
    auto group = TRY(optional_text_column(row, group_column, kTable, id));
    // The writer's clip form is ASCII, so a text the scanner takes needs no
    // UTF-8 check; any other goes through the column's rules and the general
    // reader, which name what is wrong in their own order.
    const quorel_sqlite_manager::ValueRef kind_value = row.value(kind_column);
    const bool scanned = kind_value.type == quorel_sqlite_manager::Value::Type::Text &&
                         read_written_segment_kind(kind_value.bytes, segment.kind);
    std::string_view kind_text;
    if (!scanned) {
        auto text = TRY(named(row.text_view(kind_column), kTable, id));
        kind_text = text;
    }
    auto order = TRY(int32_column(row, order_column, kTable, id));
    auto created_at = TRY(time_column(row, created_at_column, kTable, id, "created_at"));
    if (!scanned) {
        auto kind = TRY(read_json_column(kTable, id, "kind", [&] { return read_segment_kind(kind_text); }));
        segment.kind = std::move(kind);
    }
    segment.start = start;
    segment.duration = duration;
    segment.edited = edited;
    segment.group = std::move(group);
    segment.order = order;
    segment.created_at = created_at;
    return {};
}

constexpr std::array<std::string_view, 5> kTakeColumns{"scene_id", "id", "name", "started_at", "ended_at"};

Result<void> read_take(const RowView& row, const Columns<5>& columns, Take& take) {
    const auto& [scene_id, id_column, name_column, started_at_column, ended_at_column] = columns;
    const std::string_view id = take.id;
    auto name = TRY(optional_text_column(row, name_column, "takes", id));
    auto started_at = TRY(time_column(row, started_at_column, "takes", id, "started_at"));
    auto ended_at = TRY(optional_time_column(row, ended_at_column, "takes", id, "ended_at"));
    take.name = std::move(name);
    take.started_at = started_at;
    take.ended_at = ended_at;
    return {};
}

constexpr std::array<std::string_view, 4> kSceneColumns{"id", "seq", "name", "script"};

Result<void> read_scene(const RowView& row, const Columns<4>& columns, Scene& scene) {
    const auto& [id_column, seq_column, name_column, script_column] = columns;
    const std::string_view id = scene.id;
    auto seq = TRY(text_column(row, seq_column, "scenes", id));
    auto name = TRY(optional_text_column(row, name_column, "scenes", id));
    auto script_text = TRY(named(row.optional_text_view(script_column), "scenes", id));
    if (script_text.has_value()) {
        auto script =
            TRY(read_json_column("scenes", id, "script", [&] { return from_json_text<RichText>(*script_text); }));
        scene.script = std::move(script);
    }
    scene.seq = LSeq{std::move(seq)};
    scene.name = std::move(name);
    return {};
}

// The parents of a table's rows, found by the id in the row's parent column:
// a row whose parent is not loaded (another project's, or none) is not part
// of the project and is not read, whatever its columns hold. The rows of one
// parent come together, and the parents mostly in the order of their rows,
// so the last parent found is tried first and then the one after it. A text
// equal to a loaded id is that valid text already; any other, a NULL or a
// value of another type finds no parent.
template <typename Map>
class Parents {
public:
    explicit Parents(Map& map) : map_(map), last_(map.end()) {}

    typename Map::mapped_type* of(const RowView& row, Column column) {
        const quorel_sqlite_manager::ValueRef raw = row.value(column);
        if (raw.type != quorel_sqlite_manager::Value::Type::Text) {
            return nullptr;
        }
        if (last_ != map_.end()) {
            if (raw.bytes == last_->first) {
                return &last_->second;
            }
            if (const auto next = std::next(last_); next != map_.end() && raw.bytes == next->first) {
                last_ = next;
                return &last_->second;
            }
        }
        const auto found = map_.find(raw.bytes);
        if (found == map_.end()) {
            return nullptr;
        }
        last_ = found;
        return &last_->second;
    }

private:
    Map& map_;
    typename Map::iterator last_;
};

// Takes by id, for their clips to find: a list sorted once all are in, in
// place of a tree of one allocation per take. The takes come in their
// scenes' order, mostly sorted already; of two of one id the later counts.
class TakeIndex {
public:
    using Entry = std::pair<std::string_view, Take*>;
    using mapped_type = Take*;
    using iterator = std::vector<Entry>::iterator;

    void add(std::string_view id, Take* take) { entries_.emplace_back(id, take); }

    void sort() {
        const auto by_id = [](const Entry& a, const Entry& b) { return a.first < b.first; };
        if (std::adjacent_find(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                return a.first >= b.first;
            }) == entries_.end()) {
            return;
        }
        std::stable_sort(entries_.begin(), entries_.end(), by_id);
        std::vector<Entry> last;
        last.reserve(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (i + 1 == entries_.size() || entries_[i + 1].first != entries_[i].first) {
                last.push_back(entries_[i]);
            }
        }
        entries_ = std::move(last);
    }

    iterator find(std::string_view id) {
        const auto found = std::lower_bound(entries_.begin(), entries_.end(), id,
                                            [](const Entry& entry, std::string_view key) { return entry.first < key; });
        return found != entries_.end() && found->first == id ? found : entries_.end();
    }
    iterator end() { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

// The entity of the row's id, in the map and emptied if the map held one.
// Rows come in the order they were saved, which is the order of the maps, so
// each entity is put at the end first, where it then goes without a search.
template <typename Map>
Result<typename Map::iterator> entry_of(const RowView& row, Column id_column, Map& map) {
    auto id = TRY(text_view_column(row, id_column));
    const std::size_t size = map.size();
    const auto entry = map.try_emplace(map.end(), Id(id));
    if (map.size() == size) {
        entry->second = typename Map::mapped_type{};
    }
    entry->second.id = entry->first;
    return entry;
}

// Every table is read once, each row straight from the query into its entity
// under its parent: the tables have no index on their parent's column, so a
// query per scene and per take would scan the whole table each time.
Result<void> read_scenes(DatabaseTransaction& transaction, const std::string& project_id,
                         IdMap<Scene>& scenes) {
    TRY(transaction.for_each_row("SELECT id, seq, name, script FROM scenes WHERE project_id = ?", {project_id},
                                 kSceneColumns, [&](const RowView& row, const Columns<4>& columns) -> Result<void> {
                                     auto scene = TRY(entry_of(row, columns[0], scenes));
                                     return read_scene(row, columns, scene->second);
                                 }));

    // A take's entry in its scene's map stays where it is while the map
    // grows.
    TakeIndex takes;
    Parents take_scenes(scenes);
    TRY(transaction.for_each_row("SELECT scene_id, id, name, started_at, ended_at FROM takes", {}, kTakeColumns,
                                 [&](const RowView& row, const Columns<5>& columns) -> Result<void> {
                                     Scene* scene = take_scenes.of(row, columns[0]);
                                     if (scene == nullptr) {
                                         return {};
                                     }
                                     auto take = TRY(entry_of(row, columns[1], scene->takes));
                                     takes.add(take->first, &take->second);
                                     return read_take(row, columns, take->second);
                                 }));

    takes.sort();
    Parents clip_takes(takes);
    TRY(transaction.for_each_row("SELECT take_id, id, media, source, start_offset, duration FROM clips", {},
                                 kClipColumns, [&](const RowView& row, const Columns<6>& columns) -> Result<void> {
                                     Take** take = clip_takes.of(row, columns[0]);
                                     if (take == nullptr) {
                                         return {};
                                     }
                                     auto clip = TRY(entry_of(row, columns[1], (*take)->clips));
                                     return read_clip(row, columns, clip->second);
                                 }));

    Parents segment_scenes(scenes);
    return transaction.for_each_row(
        "SELECT scene_id, id, start, duration, edited, segment_group, kind, segment_order, created_at "
        "FROM scene_timeline_segments",
        {}, kSegmentColumns, [&](const RowView& row, const Columns<9>& columns) -> Result<void> {
            Scene* scene = segment_scenes.of(row, columns[0]);
            if (scene == nullptr) {
                return {};
            }
            auto segment = TRY(entry_of(row, columns[1], scene->timeline.segments));
            return read_segment(row, columns, segment->second);
        });
}

constexpr std::array<std::string_view, 7> kMediaColumns{"id", "kind", "status", "source", "project_source",
                                                        "duration", "transcription_status"};

Result<void> read_media(const RowView& row, const Columns<7>& columns, Media& media) {
    const auto& [id_column, kind_column, status_column, source_column, project_source_column, duration_column,
                 transcription_column] = columns;
    constexpr std::string_view kTable = "medias";
    const std::string_view id = media.id;
    auto kind_text = TRY(named(row.text_view(kind_column), kTable, id));
    auto status_text = TRY(named(row.text_view(status_column), kTable, id));
    auto source = TRY(text_column(row, source_column, kTable, id));
    auto project_source = TRY(text_column(row, project_source_column, kTable, id));
    auto duration = TRY(optional_time_column(row, duration_column, kTable, id, "duration"));
    auto transcription_text = TRY(named(row.optional_text_view(transcription_column), kTable, id));
    auto kind = TRY(read_json_column(kTable, id, "kind", [&] { return read_media_kind(kind_text); }));
    auto status = TRY(read_json_column(kTable, id, "status", [&] { return read_media_status(status_text); }));
    auto transcription = TRY(read_json_column(kTable, id, "transcription_status",
                                              [&] { return read_transcription_status(transcription_text); }));
    media.kind = kind;
    media.status = std::move(status);
    media.source = std::move(source);
    media.project_source = std::move(project_source);
    media.duration = duration;
    media.transcription_status = std::move(transcription);
    return {};
}

constexpr std::array<std::string_view, 7> kSourceColumns{"id",      "name",
                                                         "kind",    "seq",
                                                         "enabled", "preferred_source_affinities",
                                                         "preferred_source_configuration"};

Result<void> read_project_source(const RowView& row, const Columns<7>& columns, ProjectSource& source) {
    const auto& [id_column, name_column, kind_column, seq_column, enabled_column, affinities_column,
                 configuration_column] = columns;
    constexpr std::string_view kTable = "project_sources";
    const std::string_view id = source.id;
    auto name = TRY(text_column(row, name_column, kTable, id));
    auto kind_text = TRY(named(row.text_view(kind_column), kTable, id));
    auto seq = TRY(text_column(row, seq_column, kTable, id));
    auto enabled = TRY(named(row.boolean(enabled_column), kTable, id));
    auto kind = TRY(read_json_column(kTable, id, "kind", [&] { return read_source_kind(kind_text); }));
    auto affinities_text = TRY(named(row.optional_text_view(affinities_column), kTable, id));
    auto affinities = TRY(read_json_column(kTable, id, "preferred_source_affinities",
                                           [&] { return read_source_affinities(affinities_text); }));
    auto configuration_text = TRY(named(row.optional_text_view(configuration_column), kTable, id));
    auto configuration = TRY(read_json_column(kTable, id, "preferred_source_configuration",
                                              [&] { return read_source_configuration(configuration_text); }));
    source.seq = LSeq{std::move(seq)};
    source.name = std::move(name);
    source.kind = std::move(kind);
    source.enabled = enabled;
    source.preferred_source_affinities = std::move(affinities);
    source.preferred_source_configuration = std::move(configuration);
    return {};
}

}  // namespace

std::vector<std::string> migrations() {
    return {
        "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT)",
        "CREATE TABLE scenes (id TEXT PRIMARY KEY, project_id TEXT, seq TEXT, name TEXT, script TEXT)",
        "CREATE TABLE takes (id TEXT PRIMARY KEY, scene_id TEXT, name TEXT, started_at REAL, ended_at REAL)",
        "CREATE TABLE clips (id TEXT PRIMARY KEY, take_id TEXT, media TEXT, source TEXT, start_offset REAL, "
        "duration REAL)",
        "CREATE TABLE medias (id TEXT PRIMARY KEY, project_id TEXT, kind TEXT, status TEXT, source TEXT, "
        "project_source TEXT, duration REAL)",
        "CREATE TABLE project_sources (id TEXT PRIMARY KEY, project_id TEXT, name TEXT, kind TEXT, seq TEXT, "
        "preferred_source TEXT, enabled INTEGER)",
        "CREATE TABLE scene_timeline_segments (id TEXT PRIMARY KEY, scene_id TEXT, start REAL, duration REAL, "
        "edited INTEGER, segment_group TEXT, kind TEXT, segment_order INTEGER, created_at REAL)",
        "ALTER TABLE medias ADD COLUMN transcription_status TEXT",
        "ALTER TABLE project_sources DROP COLUMN preferred_source",
        "ALTER TABLE project_sources ADD COLUMN preferred_source_affinities TEXT",
        "ALTER TABLE project_sources ADD COLUMN preferred_source_configuration TEXT",
    };
}

Result<ProjectDatabase> open_database(const std::string& path) {
    auto pool = TRY(quorel_sqlite_manager::open_and_migrate(path, migrations()));
    return ProjectDatabase{path, std::move(pool)};
}

Result<Project> load_project(DatabaseTransaction& transaction) {
    auto project_row = TRY(transaction.fetch_optional("SELECT id, name FROM projects"));
    if (!project_row.has_value()) {
        return std::unexpected(Error{"The project database holds no project"});
    }
    auto id = TRY(project_row->text("id"));
    auto name = TRY(named(project_row->text("name"), "projects", id));

    Project project = Project::initial();
    TRY(read_scenes(transaction, id, project.scenes));
    TRY(transaction.for_each_row(
        "SELECT id, kind, status, source, project_source, duration, transcription_status FROM medias "
        "WHERE project_id = ?",
        {id}, kMediaColumns, [&](const RowView& row, const Columns<7>& columns) -> Result<void> {
            auto media = TRY(entry_of(row, columns[0], project.medias));
            return read_media(row, columns, media->second);
        }));
    TRY(transaction.for_each_row(
        "SELECT id, name, kind, seq, enabled, preferred_source_affinities, preferred_source_configuration "
        "FROM project_sources WHERE project_id = ?",
        {id}, kSourceColumns, [&](const RowView& row, const Columns<7>& columns) -> Result<void> {
            auto source = TRY(entry_of(row, columns[0], project.sources));
            return read_project_source(row, columns, source->second);
        }));
    project.id = std::move(id);
    project.name = std::move(name);
    return project;
}

Result<Project> load(const ProjectDatabase& database) {
    auto transaction = TRY(quorel_sqlite_manager::begin(database.pool));
    // Dropped without a commit: a load never writes.
    return load_project(transaction);
}

Result<std::string> load_name(const ProjectDatabase& database) {
    auto transaction = TRY(quorel_sqlite_manager::begin(database.pool));
    auto row = TRY(transaction.fetch_optional("SELECT name FROM projects"));
    if (!row.has_value()) {
        return std::unexpected(Error{"The project database holds no project"});
    }
    return row->text("name");
}

}  // namespace quorel_store_persistence::project
