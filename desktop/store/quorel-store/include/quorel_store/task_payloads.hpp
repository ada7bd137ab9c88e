#pragma once

// The task payload types of the schema (tasks.qs) as typed payloads of the
// task framework, registered under their own names: the arguments, results
// and updates of every task kind. Each export's arguments prefer the worker
// that already has their kind and project (affinity: the kind with "true",
// "project" with the project's id); thumbnails, waveforms and recoveries the
// workers of their file (the kind with the path as text); the other kinds
// one scope each (the kind with "true").

#include <memory>
#include <span>
#include <string_view>

#include "quorel_json/tool.hpp"
#include "quorel_task/payload.hpp"

namespace quorel_store {

struct ExportVideoTaskArgs;
struct ExportVideoTaskResult;
struct ExportVideoTaskUpdate;
struct ExportTimelineTaskArgs;
struct ExportTimelineTaskResult;
struct ExportTimelineTaskUpdate;
struct ExportRecordingsTaskArgs;
struct ExportRecordingsTaskResult;
struct ExportRecordingsTaskUpdate;
struct ComputeThumbnailTaskArgs;
struct ComputeThumbnailTaskResult;
struct ComputeWaveformTaskArgs;
struct ComputeWaveformTaskResult;
struct SourceThumbnailTaskArgs;
struct SourceThumbnailTaskResult;
struct RecoverMediaTaskArgs;
struct RecoverMediaTaskResult;
struct RecoverMediaTaskUpdate;
struct TranscribeMediaTaskArgs;
struct TranscribeMediaTaskResult;
struct TranscribeMediaTaskUpdate;
struct CheckPermissionsTaskArgs;
struct CheckPermissionsTaskResult;
enum class RequestPermissionsTaskArgs : std::uint8_t;
struct RequestPermissionsTaskResult;

// The full names of the task types, which failures to take out an update name.
inline constexpr std::string_view kExportVideoTask = "quorel::tasks::export_video::ExportVideoTask";
inline constexpr std::string_view kExportRecordingsTask = "quorel::tasks::export_recordings::ExportRecordingsTask";
inline constexpr std::string_view kExportTimelineTask = "quorel::tasks::export_timeline::ExportTimelineTask";
inline constexpr std::string_view kTranscribeMediaTask = "quorel::tasks::transcribe_media::TranscribeMediaTask";

std::unique_ptr<quorel_task::TaskArgs> make_args(ExportVideoTaskArgs value);
std::unique_ptr<quorel_task::TaskArgs> make_args(ExportTimelineTaskArgs value);
std::unique_ptr<quorel_task::TaskArgs> make_args(ExportRecordingsTaskArgs value);
std::unique_ptr<quorel_task::TaskArgs> make_args(ComputeThumbnailTaskArgs value);
std::unique_ptr<quorel_task::TaskArgs> make_args(ComputeWaveformTaskArgs value);
std::unique_ptr<quorel_task::TaskArgs> make_args(SourceThumbnailTaskArgs value);
std::unique_ptr<quorel_task::TaskArgs> make_args(RecoverMediaTaskArgs value);
std::unique_ptr<quorel_task::TaskArgs> make_args(TranscribeMediaTaskArgs value);
std::unique_ptr<quorel_task::TaskArgs> make_args(CheckPermissionsTaskArgs value);
std::unique_ptr<quorel_task::TaskArgs> make_args(RequestPermissionsTaskArgs value);

std::unique_ptr<quorel_task::TaskResult> make_result(ExportVideoTaskResult value);
std::unique_ptr<quorel_task::TaskResult> make_result(ExportTimelineTaskResult value);
std::unique_ptr<quorel_task::TaskResult> make_result(ExportRecordingsTaskResult value);
std::unique_ptr<quorel_task::TaskResult> make_result(ComputeThumbnailTaskResult value);
std::unique_ptr<quorel_task::TaskResult> make_result(ComputeWaveformTaskResult value);
std::unique_ptr<quorel_task::TaskResult> make_result(SourceThumbnailTaskResult value);
std::unique_ptr<quorel_task::TaskResult> make_result(RecoverMediaTaskResult value);
std::unique_ptr<quorel_task::TaskResult> make_result(TranscribeMediaTaskResult value);
std::unique_ptr<quorel_task::TaskResult> make_result(CheckPermissionsTaskResult value);
std::unique_ptr<quorel_task::TaskResult> make_result(RequestPermissionsTaskResult value);

// The kinds whose update enumerations have variants; the others send none.
std::unique_ptr<quorel_task::TaskUpdate> make_update(ExportVideoTaskUpdate value);
std::unique_ptr<quorel_task::TaskUpdate> make_update(ExportTimelineTaskUpdate value);
std::unique_ptr<quorel_task::TaskUpdate> make_update(ExportRecordingsTaskUpdate value);
std::unique_ptr<quorel_task::TaskUpdate> make_update(RecoverMediaTaskUpdate value);
std::unique_ptr<quorel_task::TaskUpdate> make_update(TranscribeMediaTaskUpdate value);

// The developer tool's entries for the payload families and the task
// framework's records: TaskArgs, TaskResult, TaskUpdate, TaskRequest,
// TaskPriority, TaskError, VoidTaskUpdate.
std::span<const quorel_json::ToolType> task_tool_types();

}  // namespace quorel_store
