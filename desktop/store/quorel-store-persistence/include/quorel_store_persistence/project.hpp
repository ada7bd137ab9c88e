#pragma once

// The JSON columns of the project database: the persisted records of layouts,
// segment kinds, transcription statuses, project sources and medias, their
// conversions to and from the store's types, and the texts the columns hold.
//
// Every column text is the record's compact JSON; reading takes exactly one
// JSON value (whitespace around it allowed) and fails with the JSON reader's
// message and position, which ends the loading of the whole project.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_json/read.hpp"
#include "quorel_store/model_persisted.hpp"
#include "quorel_store_persistence/write_error.hpp"

namespace quorel_store_persistence::project {

// A project as the project actor names it; it has no JSON form and is kept in
// no column.
struct ProjectMetadata {
    std::string id;
    // Where the project lies: its bundle folder.
    quorel_store::FilePath path;
    std::string name;

    friend bool operator==(const ProjectMetadata&, const ProjectMetadata&) = default;
};

// Conversions. From the store, every position, size, radius, corner and side
// of a layout is none; to the store they are dropped.
quorel_store::PersistedLayoutKind to_persisted(const quorel_store::LayoutKind& value);
quorel_store::LayoutKind from_persisted(const quorel_store::PersistedLayoutKind& value);
quorel_store::PersistedSceneTimelineSegmentKind to_persisted(const quorel_store::SceneTimelineSegmentKind& value);
// Taken by value: a segment kind just read gives up its texts.
quorel_store::SceneTimelineSegmentKind from_persisted(quorel_store::PersistedSceneTimelineSegmentKind value);
quorel_store::PersistedTranscriptionStatus to_persisted(const quorel_store::TranscriptionStatus& value);
quorel_store::TranscriptionStatus from_persisted(const quorel_store::PersistedTranscriptionStatus& value);
quorel_store::PersistedSourceKind to_persisted(const quorel_store::SourceKind& value);
quorel_store::SourceKind from_persisted(const quorel_store::PersistedSourceKind& value);
quorel_store::PersistedSourceConfiguration to_persisted(const quorel_store::SourceConfiguration& value);
quorel_store::SourceConfiguration from_persisted(const quorel_store::PersistedSourceConfiguration& value);
quorel_store::PersistedMediaKind to_persisted(quorel_store::MediaKind value);
quorel_store::MediaKind from_persisted(quorel_store::PersistedMediaKind value);
quorel_store::PersistedMediaStatus to_persisted(const quorel_store::MediaStatus& value);
quorel_store::MediaStatus from_persisted(const quorel_store::PersistedMediaStatus& value);

// `scene_timeline_segments`.`kind`.
std::expected<std::string, WriteError> write_segment_kind(const quorel_store::SceneTimelineSegmentKind& value);
quorel_json::Result<quorel_store::SceneTimelineSegmentKind> read_segment_kind(std::string_view text);

// `medias`.`transcription_status`: NULL (none) for a media without one, and
// for every media of a database written before the column existed.
std::expected<std::optional<std::string>, WriteError> write_transcription_status(
    const std::optional<quorel_store::TranscriptionStatus>& value);
quorel_json::Result<std::optional<quorel_store::TranscriptionStatus>> read_transcription_status(
    std::optional<std::string_view> column);

// `medias`.`kind` and `medias`.`status`.
std::string write_media_kind(quorel_store::MediaKind value);
quorel_json::Result<quorel_store::MediaKind> read_media_kind(std::string_view text);
std::expected<std::string, WriteError> write_media_status(const quorel_store::MediaStatus& value);
quorel_json::Result<quorel_store::MediaStatus> read_media_status(std::string_view text);

// `project_sources`.`kind`, `preferred_source_affinities` (always written as
// an array; NULL reads as the empty list) and `preferred_source_configuration`
// (NULL for none).
std::string write_source_kind(const quorel_store::SourceKind& value);
quorel_json::Result<quorel_store::SourceKind> read_source_kind(std::string_view text);
std::string write_source_affinities(const std::vector<std::string>& value);
quorel_json::Result<std::vector<std::string>> read_source_affinities(std::optional<std::string_view> column);
std::expected<std::optional<std::string>, WriteError> write_source_configuration(
    const std::optional<quorel_store::SourceConfiguration>& value);
quorel_json::Result<std::optional<quorel_store::SourceConfiguration>> read_source_configuration(
    std::optional<std::string_view> column);

}  // namespace quorel_store_persistence::project
