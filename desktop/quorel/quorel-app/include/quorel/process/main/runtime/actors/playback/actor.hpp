#pragma once

// The playback actor's loop with the start of its service processes named,
// for its tests and tools: `spawn` (handle.hpp) starts `playback` services
// as child processes, `start` with whatever `SpawnProcess` does.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/playback/handle.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/model_service_records.hpp"
#include "quorel/service/handle.hpp"

namespace quorel::process::main::runtime::actors::playback {

inline constexpr std::string_view kPlaybackTarget = "quorel::process::main::runtime::actors::playback";

// One running service process. Dropping the last reference terminates it
// (`Exit`, then a kill after 3 s, in the background).
class PlaybackServiceProcess {
public:
    virtual ~PlaybackServiceProcess() = default;
    // Waits for room in the service's queue; fails once it has ended.
    virtual boost::asio::awaitable<std::expected<void, std::string>> send(
        const quorel_store::PlaybackMainMessage& message) const = 0;
    // The service's messages, once; the stream ends when the process has
    // ended and its status is final.
    virtual boost::asio::awaitable<
        std::expected<quorel_async::mpsc::Receiver<quorel_store::PlaybackServiceMessage>, std::string>>
    take_receiver() const = 0;
    virtual boost::asio::awaitable<service::handle::ServiceStatus> state() const = 0;
};

using SpawnProcess = std::function<boost::asio::awaitable<
    std::expected<std::shared_ptr<const PlaybackServiceProcess>, std::string>>(quorel_store::PlaybackArgs)>;

// `playback` services of `executable` (empty: the running one), with the
// GPU switched on.
SpawnProcess service_processes(ipc::IpcManager ipc, std::string executable);

// Starts the actor on `executor`; `spawn_process` starts each service, in
// place of `inputs.ipc` and `inputs.executable`.
PlaybackActorHandle start(const quorel_async::Executor& executor, PlaybackInputs inputs, SpawnProcess spawn_process);

}  // namespace quorel::process::main::runtime::actors::playback
