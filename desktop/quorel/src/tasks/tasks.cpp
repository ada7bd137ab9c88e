/*
 * Builds, at compile time, the table that maps each task kind to the function that runs it, and a
 * second table with the traits of each kind. Every row of `kKindSpecs` first gets a runner that
 * refuses the request; `kKindTasks` then lays the implemented runners over these by kind. Video
 * export goes through a pointer that `install_export_video` sets at run time. The lookups scan the
 * finished tables and hand out pointers to static data.
 */
#include "tasks/tasks.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "tasks/check_permissions/check_permissions.hpp"
#include "tasks/compute_thumbnail/compute_thumbnail.hpp"
#include "tasks/compute_waveform/compute_waveform.hpp"
#include "tasks/debug_echo.hpp"
#include "tasks/export_recordings/export_recordings.hpp"
#include "tasks/export_timeline/export_timeline.hpp"
#include "tasks/recover_media/recover_media.hpp"
#include "tasks/request_permissions/request_permissions.hpp"
#include "tasks/source_thumbnail.hpp"
#include "tasks/transcribe_media.hpp"

namespace quorel::tasks {
namespace {

struct KindSpec {
    std::string_view kind;
    // The registration name of the kind's argument record.
    std::string_view args_name;
};

// The row order is the registration order, and the row index picks the `run_unavailable` instance.
// Apart from the debug task, a kind without a row here isn't registered even if
// `kImplementedTasks` names it, because the overlay only replaces the runners of existing rows.
constexpr KindSpec kKindSpecs[] = {
    {"export_video", "ExportVideoTaskArgs"},
    {"check_permissions", "CheckPermissionsTaskArgs"},
    {"request_permissions", "RequestPermissionsTaskArgs"},
    {"compute_waveform", "ComputeWaveformTaskArgs"},
    {"compute_thumbnail", "ComputeThumbnailTaskArgs"},
    {"recover_media", "RecoverMediaTaskArgs"},
    {"export_timeline", "ExportTimelineTaskArgs"},
    {"export_recordings", "ExportRecordingsTaskArgs"},
    {"source_thumbnail", "SourceThumbnailTaskArgs"},
    {"transcribe_media", "TranscribeMediaTaskArgs"},
};

quorel_task::TaskError other_task_error(std::string message) {
    return quorel_task::TaskError{quorel_task::TaskError::Kind::Other, std::move(message)};
}

// The bodies of the kinds not in kImplementedTasks come with their
// subsystems. Registration names are unique within the argument family, so
// the name stands for the type.
boost::asio::awaitable<quorel_task::RunResult> refuse_unavailable(KindSpec spec, quorel_task::SharedRequest request) {
    // The argument type is checked first: a "compute_waveform" request that carries another record
    // gets the invalid-arguments error, not the unavailable one.
    if (request->args->type_name() != spec.args_name) {
        co_return std::unexpected(other_task_error("Invalid task arguments for task '" + std::string(spec.kind) + "'"));
    }
    co_return std::unexpected(
        other_task_error("Task '" + std::string(spec.kind) + "' is not available in this build"));
}

// A runner is a bare function pointer and can't carry a spec, so the index is a template argument
// and each kind gets a function of its own. It is no coroutine itself and just passes on the
// awaitable of `refuse_unavailable`.
template <std::size_t I>
boost::asio::awaitable<quorel_task::RunResult> run_unavailable(std::shared_ptr<quorel_task::TaskContext>,
                                                               quorel_task::SharedRequest request) {
    return refuse_unavailable(kKindSpecs[I], std::move(request));
}

template <std::size_t... I>
constexpr auto unavailable_runners(std::index_sequence<I...>) {
    // Expands to one entry per index: the kind of row 0 with `run_unavailable<0>`, the kind of row
    // 1 with `run_unavailable<1>`, and so on.
    return std::array<RegisteredTask, sizeof...(I)>{RegisteredTask{kKindSpecs[I].kind, &run_unavailable<I>}...};
}

constexpr auto kUnavailableTasks = unavailable_runners(std::make_index_sequence<std::size(kKindSpecs)>{});

// Null until `install_export_video` is called; atomic, so that an install and a starting task may
// be on different threads.
std::atomic<quorel_task::TaskRunner> export_video_runner{nullptr};

boost::asio::awaitable<quorel_task::RunResult> run_export_video(std::shared_ptr<quorel_task::TaskContext> context,
                                                                quorel_task::SharedRequest request) {
    // Read once, so that the pointer checked is the pointer called even if another is installed in
    // between.
    const quorel_task::TaskRunner run = export_video_runner.load();
    if (run == nullptr) {
        co_return std::unexpected(
            other_task_error("Task 'export_video' needs the render engine, which this process has not loaded"));
    }
    co_return co_await run(std::move(context), std::move(request));
}

// Matched to `kKindSpecs` by kind, so the order here is free.
constexpr RegisteredTask kImplementedTasks[] = {
    {export_video::ExportVideoTask::kKind, &run_export_video},
    {export_timeline::ExportTimelineTask::kKind, &export_timeline::run},
    {transcribe_media::TranscribeMediaTask::kKind, &transcribe_media::run},
    {check_permissions::CheckPermissionsTask::kKind, &check_permissions::run},
    {request_permissions::RequestPermissionsTask::kKind, &request_permissions::run},
    {compute_waveform::ComputeWaveformTask::kKind, &compute_waveform::run},
    {compute_thumbnail::ComputeThumbnailTask::kKind, &compute_thumbnail::run},
    {recover_media::RecoverMediaTask::kKind, &recover_media::run},
    {export_recordings::ExportRecordingsTask::kKind, &export_recordings::run},
    {source_thumbnail::SourceThumbnailTask::kKind, &source_thumbnail::run},
};

// Registration order stays that of kKindSpecs.
constexpr auto kKindTasks = [] {
    // Starts from the refusing runners; a kind that finds no match keeps its refusal.
    auto all = kUnavailableTasks;
    for (auto& task : all) {
        for (const auto& implemented : kImplementedTasks) {
            if (task.kind == implemented.kind) {
                task.run = implemented.run;
            }
        }
    }
    return all;
}();

#ifdef QUOREL_DEBUG_TASKS
constexpr auto kRegisteredTasks = [] {
    // One slot more than the kinds have, filled by the debug task, which therefore comes last.
    std::array<RegisteredTask, kKindTasks.size() + 1> all{};
    std::copy(kKindTasks.begin(), kKindTasks.end(), all.begin());
    all.back() = RegisteredTask{debug_echo::DebugEchoTask::kKind, &debug_echo::run};
    return all;
}();
#else
constexpr auto kRegisteredTasks = kKindTasks;
#endif

template <typename Task>
constexpr KindTraits traits_of() {
    return KindTraits{Task::kKind, Task::kMaxConcurrency, Task::kPoisonous, Task::kCacheable};
}

// Separate from the runners: a new kind needs a row here too, or `find_kind_traits` returns null
// for a kind that `find_task` knows.
constexpr KindTraits kKindTraits[] = {
    traits_of<export_video::ExportVideoTask>(),
    traits_of<check_permissions::CheckPermissionsTask>(),
    traits_of<request_permissions::RequestPermissionsTask>(),
    traits_of<compute_waveform::ComputeWaveformTask>(),
    traits_of<compute_thumbnail::ComputeThumbnailTask>(),
    traits_of<recover_media::RecoverMediaTask>(),
    traits_of<export_timeline::ExportTimelineTask>(),
    traits_of<export_recordings::ExportRecordingsTask>(),
    traits_of<source_thumbnail::SourceThumbnailTask>(),
    traits_of<transcribe_media::TranscribeMediaTask>(),
#ifdef QUOREL_DEBUG_TASKS
    traits_of<debug_echo::DebugEchoTask>(),
#endif
};

}  // namespace

// Applies to runs that begin afterwards; one that has already loaded the pointer keeps it. Storing
// null brings the refusal back.
void install_export_video(quorel_task::TaskRunner run) { export_video_runner.store(run); }

// Null for an unknown kind. The match is exact, and the pointer stays valid for the life of the
// program.
const KindTraits* find_kind_traits(std::string_view kind) {
    for (const auto& traits : kKindTraits) {
        if (traits.kind == kind) {
            return &traits;
        }
    }
    return nullptr;
}

std::span<const RegisteredTask> registered_tasks() { return kRegisteredTasks; }

const RegisteredTask* find_task(std::string_view kind) {
    for (const auto& task : kRegisteredTasks) {
        if (task.kind == kind) {
            return &task;
        }
    }
    return nullptr;
}

}  // namespace quorel::tasks
