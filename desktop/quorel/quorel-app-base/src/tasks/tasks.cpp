/*
 * Ties each task kind's name to the coroutine that runs it and to its limits. The kinds share one
 * index, their position in kKindSpecs, which also picks the slot in installed_bodies that
 * install_task_bodies fills. The tables of runners are fixed at compile time: for a kind whose
 * body comes from the media module, find_task gives a small runner that loads the slot when it is
 * called and fails the task if the slot is still empty. The timeline export and the debug echo
 * point straight at their bodies.
 */
#include "quorel/tasks/tasks.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "quorel/tasks/debug_echo.hpp"
#include "quorel/tasks/export_timeline/export_timeline.hpp"
#include "quorel/tasks/worker_kind.hpp"

namespace quorel::tasks {
namespace {

struct KindSpec {
    std::string_view kind;
    // The registration name of the kind's argument record.
    std::string_view args_name;
};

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

constexpr std::size_t kKindCount = std::size(kKindSpecs);

// Gives kKindCount, one past the last index, for a kind not in the table, so a caller must compare
// with it before indexing.
constexpr std::size_t index_of(std::string_view kind) {
    for (std::size_t i = 0; i < kKindCount; ++i) {
        if (kKindSpecs[i].kind == kind) {
            return i;
        }
    }
    return kKindCount;
}

// The one kind whose body the executable itself runs; the others' bodies are
// installed by the media module.
constexpr std::size_t kExportTimeline = index_of(export_timeline::ExportTimelineTask::kKind);

// By the index of the kind in kKindSpecs. Installed before the runtime
// starts, read from its threads.
std::array<std::atomic<quorel_task::TaskRunner>, kKindCount> installed_bodies{};

// Registration names are unique within the argument family, so the name
// stands for the type.
boost::asio::awaitable<quorel_task::RunResult> refuse_uninstalled(KindSpec spec, quorel_task::SharedRequest request) {
    // The argument record is checked first, so a request that does not fit its kind gets that
    // error rather than word of a missing module.
    if (request->args->type_name() != spec.args_name) {
        co_return std::unexpected(other_task_error("Invalid task arguments for task '" + std::string(spec.kind) + "'"));
    }
    co_return std::unexpected(other_task_error("Task '" + std::string(spec.kind) +
                                               "' needs the media module, which this process has not loaded"));
}

// One instance for each index turns a slot number into a function pointer that RegisteredTask can
// hold. It is no coroutine itself but returns the awaitable of the chosen body, so the slot is
// read at the call, not at the first resume.
template <std::size_t I>
boost::asio::awaitable<quorel_task::RunResult> run_installed(std::shared_ptr<quorel_task::TaskContext> context,
                                                             quorel_task::SharedRequest request) {
    const quorel_task::TaskRunner run = installed_bodies[I].load();
    if (run == nullptr) {
        return refuse_uninstalled(kKindSpecs[I], std::move(request));
    }
    return run(std::move(context), std::move(request));
}

// Expands to one entry per index: 0 gives "export_video" with run_installed<0>, 1 gives
// "check_permissions" with run_installed<1>.
template <std::size_t... I>
constexpr auto installed_runners(std::index_sequence<I...>) {
    return std::array<RegisteredTask, sizeof...(I)>{RegisteredTask{kKindSpecs[I].kind, &run_installed<I>}...};
}

// Registration order stays that of kKindSpecs.
constexpr auto kKindTasks = [] {
    auto all = installed_runners(std::make_index_sequence<kKindCount>{});
    // The timeline export gets its real body here and never consults its slot. Were its kind
    // absent from kKindSpecs, the index would be past the end and this constant expression would
    // not compile.
    all[kExportTimeline].run = &export_timeline::run;
    return all;
}();

#ifdef QUOREL_DEBUG_TASKS
// The debug task goes last, so the indexes of the kinds before it still match kKindSpecs.
constexpr auto kRegisteredTasks = [] {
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

// Searched by name, so the order carries no meaning. A new kind needs a row here as well as in
// kKindSpecs, or find_kind_traits gives null for it.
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

void install_task_bodies(std::span<const RegisteredTask> bodies) {
    for (const RegisteredTask& body : bodies) {
        const std::size_t index = index_of(body.kind);
        // Kinds outside the table are skipped, and so is the timeline export, whose body is fixed.
        // If a kind occurs twice in the span, the later body stays.
        if (index != kKindCount && index != kExportTimeline) {
            installed_bodies[index].store(body.run);
        }
    }
}

// A name that is not registered at all also gives true.
bool needs_media_module(std::string_view kind) {
    return kind != export_timeline::ExportTimelineTask::kKind
#ifdef QUOREL_DEBUG_TASKS
           && kind != debug_echo::DebugEchoTask::kKind
#endif
        ;
}

// A kind absent from kKindSpecs is answered like transcription, with true.
bool uses_blas_threads(std::string_view kind) {
    return kind == transcribe_media::TranscribeMediaTask::kKind || index_of(kind) == kKindCount;
}

// The result points into a static table, so it stays valid while the program runs; null means an
// unknown kind.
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
