#pragma once

// The playback actor's handle and constructor: the editor's preview of the
// registered project.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quorel/ipc/manager.hpp"
#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/request.hpp"
#include "quorel/process/main/runtime/actors/restart_back_off.hpp"
#include "quorel/process/main/runtime/actors/window/handle.hpp"
#include "quorel_async/mpsc_instances.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_shared_pool/consumer.hpp"

namespace quorel_store {
struct PlaybackServiceMessage;
}

namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::runtime::actors::playback {

inline constexpr std::size_t kRequestCapacity = 100;

namespace request {
struct Register {
    std::string project_id;
};
struct Unregister {
    std::string project_id;
};
struct Play {};
struct Pause {};
struct Seek {
    double time = 0;
};
// One message of the running service, forwarded by its watcher. Held by
// pointer so that the handle's users need not parse the service's messages.
struct ServiceMessage {
    std::shared_ptr<quorel_store::PlaybackServiceMessage> message;
};
struct SetParameter {
    std::string key;
    std::string value;
};
struct Restart {
    // Asked for by the watcher of a service that crashed, not by a command.
    bool after_crash = false;
};
}  // namespace request

using PlaybackActorRequest =
    std::variant<request::Register, request::Unregister, request::Play, request::Pause, request::Seek,
                 request::ServiceMessage, request::Restart, request::SetParameter>;

using RestartBackOff = actors::RestartBackOff;

class PlaybackActorHandle {
public:
    explicit PlaybackActorHandle(quorel_async::mpsc::Sender<PlaybackActorRequest> requests)
        : requests_(std::move(requests)) {}

    boost::asio::awaitable<SendResult> play() const;
    boost::asio::awaitable<SendResult> pause() const;
    boost::asio::awaitable<SendResult> restart() const;
    boost::asio::awaitable<SendResult> seek(double time) const;
    boost::asio::awaitable<SendResult> set_parameter(std::string key, std::string value) const;

    const quorel_async::mpsc::Sender<PlaybackActorRequest>& requests() const { return requests_; }

private:
    quorel_async::mpsc::Sender<PlaybackActorRequest> requests_;
};

struct PlaybackInputs {
    quorel::ipc::IpcManager ipc;
    quorel_shared_pool::ConsumerPool pool;
    std::shared_ptr<quorel_store_core::StoreManager> store;
    CommandSender commands;
    window::WindowActorHandle window;
    // The program the actor's services run as; empty means the running
    // executable.
    std::string executable = {};
};

// Starts the actor on `executor`, its services from `inputs.executable`;
// never fails.
PlaybackActorHandle spawn(const quorel_async::Executor& executor, PlaybackInputs inputs);

}  // namespace quorel::process::main::runtime::actors::playback

// Sent to by the runtime, the handlers and the tests: the channel's code
// compiles once, beside the actor that makes it.
QUOREL_MPSC_EXTERN(quorel::process::main::runtime::actors::playback::PlaybackActorRequest);
