#pragma once

// The application's task kinds. Each kind binds its name to its argument,
// result and update records (the store's task payloads), the constants the
// manager copies into its requests, and a runner that checks the arguments
// and runs the kind's body in a task-worker process. Kinds whose body this
// process has not installed answer every request with an error that says so.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quorel_store/task_payloads.hpp"
#include "quorel_task/context.hpp"

// The updates of kinds without progress are enumerations without values.
namespace quorel_store {
enum class ComputeThumbnailTaskUpdate : std::uint8_t;
enum class ComputeWaveformTaskUpdate : std::uint8_t;
enum class SourceThumbnailTaskUpdate : std::uint8_t;
enum class CheckPermissionsTaskUpdate : std::uint8_t;
enum class RequestPermissionsTaskUpdate : std::uint8_t;
}  // namespace quorel_store

namespace quorel::tasks {

struct RegisteredTask {
    std::string_view kind;
    quorel_task::TaskRunner run;
};

// The kinds in registration order; test builds add "debug_echo" last.
std::span<const RegisteredTask> registered_tasks();
// By exact, case-sensitive name; null for a kind that is not registered.
const RegisteredTask* find_task(std::string_view kind);

// The bodies of the media kinds (all but "export_timeline" and "debug_echo")
// need the media libraries, which only the media module (quorel-media.so)
// and the application link: they install them, by kind, before any request.
// Until then such a kind answers that it cannot run here.
void install_task_bodies(std::span<const RegisteredTask> bodies);

// A kind's constants, for callers that know the kind by its name only.
struct KindTraits {
    std::string_view kind;
    std::size_t max_concurrency = 1;
    bool poisonous = false;
    bool cacheable = false;
};
// Null for a kind that is not registered.
const KindTraits* find_kind_traits(std::string_view kind);

// A task type as the manager takes it (quorel_task::TaskManager).
template <typename ArgsT, typename ResultT, typename UpdateT>
struct TaskType {
    using Args = ArgsT;
    using Result = ResultT;
    using Update = UpdateT;
    static std::unique_ptr<quorel_task::TaskArgs> make_args(Args args) {
        return quorel_store::make_args(std::move(args));
    }
};

// The concrete update of a kind with progress, or "update is not of type
// <task type>::Update".
template <typename Task>
std::expected<typename Task::Update, std::string> downcast_update(const quorel_task::SharedUpdate& update) {
    return quorel_task::take_update<typename Task::Update>(update, Task::kTypePath);
}

namespace export_video {
struct ExportVideoTask : TaskType<quorel_store::ExportVideoTaskArgs, quorel_store::ExportVideoTaskResult,
                                  quorel_store::ExportVideoTaskUpdate> {
    static constexpr std::string_view kKind = "export_video";
    static constexpr std::string_view kTypePath = quorel_store::kExportVideoTask;
    static constexpr std::size_t kMaxConcurrency = 4;
    static constexpr bool kPoisonous = false;
    static constexpr bool kCacheable = false;
};
}  // namespace export_video

namespace export_recordings {
struct ExportRecordingsTask
    : TaskType<quorel_store::ExportRecordingsTaskArgs, quorel_store::ExportRecordingsTaskResult,
               quorel_store::ExportRecordingsTaskUpdate> {
    static constexpr std::string_view kKind = "export_recordings";
    static constexpr std::string_view kTypePath = quorel_store::kExportRecordingsTask;
    static constexpr std::size_t kMaxConcurrency = 4;
    static constexpr bool kPoisonous = false;
    static constexpr bool kCacheable = false;
};
}  // namespace export_recordings

namespace export_timeline {
struct ExportTimelineTask : TaskType<quorel_store::ExportTimelineTaskArgs, quorel_store::ExportTimelineTaskResult,
                                     quorel_store::ExportTimelineTaskUpdate> {
    static constexpr std::string_view kKind = "export_timeline";
    static constexpr std::string_view kTypePath = quorel_store::kExportTimelineTask;
    static constexpr std::size_t kMaxConcurrency = 4;
    static constexpr bool kPoisonous = false;
    static constexpr bool kCacheable = false;
};
}  // namespace export_timeline

namespace check_permissions {
struct CheckPermissionsTask
    : TaskType<quorel_store::CheckPermissionsTaskArgs, quorel_store::CheckPermissionsTaskResult,
               quorel_store::CheckPermissionsTaskUpdate> {
    static constexpr std::string_view kKind = "check_permissions";
    static constexpr std::size_t kMaxConcurrency = 4;
    static constexpr bool kPoisonous = true;
    static constexpr bool kCacheable = false;
};
}  // namespace check_permissions

namespace request_permissions {
struct RequestPermissionsTask
    : TaskType<quorel_store::RequestPermissionsTaskArgs, quorel_store::RequestPermissionsTaskResult,
               quorel_store::RequestPermissionsTaskUpdate> {
    static constexpr std::string_view kKind = "request_permissions";
    static constexpr std::size_t kMaxConcurrency = 4;
    static constexpr bool kPoisonous = false;
    static constexpr bool kCacheable = false;
};
}  // namespace request_permissions

namespace compute_waveform {
struct ComputeWaveformTask : TaskType<quorel_store::ComputeWaveformTaskArgs, quorel_store::ComputeWaveformTaskResult,
                                      quorel_store::ComputeWaveformTaskUpdate> {
    static constexpr std::string_view kKind = "compute_waveform";
    static constexpr std::size_t kMaxConcurrency = 2;
    static constexpr bool kPoisonous = false;
    static constexpr bool kCacheable = true;
};
}  // namespace compute_waveform

namespace compute_thumbnail {
struct ComputeThumbnailTask
    : TaskType<quorel_store::ComputeThumbnailTaskArgs, quorel_store::ComputeThumbnailTaskResult,
               quorel_store::ComputeThumbnailTaskUpdate> {
    static constexpr std::string_view kKind = "compute_thumbnail";
    static constexpr std::size_t kMaxConcurrency = 2;
    static constexpr bool kPoisonous = false;
    static constexpr bool kCacheable = true;
};
}  // namespace compute_thumbnail

namespace recover_media {
struct RecoverMediaTask : TaskType<quorel_store::RecoverMediaTaskArgs, quorel_store::RecoverMediaTaskResult,
                                   quorel_store::RecoverMediaTaskUpdate> {
    static constexpr std::string_view kKind = "recover_media";
    static constexpr std::size_t kMaxConcurrency = 4;
    static constexpr bool kPoisonous = false;
    static constexpr bool kCacheable = false;
};
}  // namespace recover_media

namespace source_thumbnail {
struct SourceThumbnailTask
    : TaskType<quorel_store::SourceThumbnailTaskArgs, quorel_store::SourceThumbnailTaskResult,
               quorel_store::SourceThumbnailTaskUpdate> {
    static constexpr std::string_view kKind = "source_thumbnail";
    static constexpr std::size_t kMaxConcurrency = 1;
    static constexpr bool kPoisonous = false;
    static constexpr bool kCacheable = true;
};
}  // namespace source_thumbnail

namespace transcribe_media {
struct TranscribeMediaTask
    : TaskType<quorel_store::TranscribeMediaTaskArgs, quorel_store::TranscribeMediaTaskResult,
               quorel_store::TranscribeMediaTaskUpdate> {
    static constexpr std::string_view kKind = "transcribe_media";
    static constexpr std::string_view kTypePath = quorel_store::kTranscribeMediaTask;
    static constexpr std::size_t kMaxConcurrency = 1;
    static constexpr bool kPoisonous = false;
    static constexpr bool kCacheable = true;
};
}  // namespace transcribe_media

}  // namespace quorel::tasks
