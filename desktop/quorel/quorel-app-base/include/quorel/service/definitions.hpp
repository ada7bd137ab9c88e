#pragma once

// The services the main process starts: the name written after
// `--service` and the three message types of each (arguments, main process
// to service, service to main process). Only declared here; whoever spawns
// or runs a service includes its types' own headers
// (quorel_store/model_service_records.hpp, quorel_store/model_service_messages.hpp,
// quorel_task/worker_messages.hpp).

#include <cstdint>
#include <string_view>

namespace quorel_store {
struct LocalCaptureArgs;
struct LocalCaptureMainMessage;
struct LocalCaptureServiceMessage;
struct PlaybackArgs;
struct PlaybackMainMessage;
struct PlaybackServiceMessage;
struct PlayerArgs;
struct PlayerMainMessage;
struct PlayerServiceMessage;
struct SourceDetectArgs;
enum class SourceDetectMainMessage : std::uint8_t;
struct SourceDetectServiceMessage;
struct TaskWorkerArgs;
}  // namespace quorel_store

namespace quorel_task {
struct TaskWorkerMainMessage;
struct TaskWorkerServiceMessage;
}  // namespace quorel_task

namespace quorel::service::definitions {

struct LocalCaptureService {
    static constexpr std::string_view kName = "local_capture";
    using Args = quorel_store::LocalCaptureArgs;
    using Main = quorel_store::LocalCaptureMainMessage;
    using Service = quorel_store::LocalCaptureServiceMessage;
};

// Spawned with `enable_gpu`.
struct PlaybackService {
    static constexpr std::string_view kName = "playback";
    using Args = quorel_store::PlaybackArgs;
    using Main = quorel_store::PlaybackMainMessage;
    using Service = quorel_store::PlaybackServiceMessage;
};

struct PlayerService {
    static constexpr std::string_view kName = "player";
    using Args = quorel_store::PlayerArgs;
    using Main = quorel_store::PlayerMainMessage;
    using Service = quorel_store::PlayerServiceMessage;
};

// Its main-message type has no values: it is sent nothing but its
// arguments and `Exit`.
struct SourceDetectService {
    static constexpr std::string_view kName = "source_detect";
    using Args = quorel_store::SourceDetectArgs;
    using Main = quorel_store::SourceDetectMainMessage;
    using Service = quorel_store::SourceDetectServiceMessage;
};

struct TaskWorkerService {
    static constexpr std::string_view kName = "task_worker";
    using Args = quorel_store::TaskWorkerArgs;
    using Main = quorel_task::TaskWorkerMainMessage;
    using Service = quorel_task::TaskWorkerServiceMessage;
};

}  // namespace quorel::service::definitions
