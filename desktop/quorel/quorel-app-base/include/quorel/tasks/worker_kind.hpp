#pragma once

// What a task-worker process knows of its kind before it connects: the main
// process names the kind of a worker's requests in its environment (a worker
// only ever runs requests of its first one's affinity, which names the kind),
// and the executable starts a worker of a media kind from the media module.

#include <string_view>

namespace quorel::tasks {

inline constexpr const char* kWorkerKindVariable = "QUOREL_TASK_WORKER_KIND";

// Whether a kind's body needs the media libraries: every kind but
// "export_timeline" and "debug_echo", and a kind that is not registered.
bool needs_media_module(std::string_view kind);
// Whether a worker of this kind may multiply matrices on OpenBLAS's threads:
// "transcribe_media" (the speech recogniser's), and a kind that is not
// registered, whose worker runs every kind.
bool uses_blas_threads(std::string_view kind);

}  // namespace quorel::tasks
