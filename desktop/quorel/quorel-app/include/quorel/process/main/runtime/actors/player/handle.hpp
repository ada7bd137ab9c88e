#pragma once

// The player actor's handle and constructor: single medias previewed in the
// pages.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/playback/handle.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/mpsc_instances.hpp"
#include "quorel_store/model.hpp"

namespace quorel_store {
struct PlayerServiceMessage;
}

namespace quorel::process::main::runtime::actors::player {

inline constexpr std::size_t kRequestCapacity = 100;

namespace request {
struct Register {
    std::string project_id;
    std::string session_id;
    std::vector<quorel_store::PlayerMedia> medias;
    std::optional<bool> autoplay;
};
struct Unregister {
    std::string session_id;
};
struct Play {
    std::string session_id;
};
struct Pause {
    std::string session_id;
};
struct Seek {
    std::string session_id;
    double time = 0;
};
// From the session's readiness ticker: announce the medias that have become
// ready since.
struct MediasReadyCheck {};
// One message of the session's service, from its watcher. Held by pointer so
// that the handle's users need not parse the service messages.
struct ServiceMessage {
    std::shared_ptr<quorel_store::PlayerServiceMessage> message;
};
// From the watcher of a crashed service, once the back-off's pause is over:
// `start` tells which of the actor's service starts it ran on, so that a
// session started since is not restarted.
struct Restart {
    std::uint64_t start = 0;
};
}  // namespace request

using PlayerActorRequest = std::variant<request::Register, request::Unregister, request::Play, request::Pause,
                                        request::Seek, request::MediasReadyCheck, request::ServiceMessage,
                                        request::Restart>;

class PlayerActorHandle {
public:
    PlayerActorHandle(quorel_async::mpsc::Sender<PlayerActorRequest> requests, quorel_async::CancellationToken stop,
                      quorel_async::CancellationToken stopped)
        : requests_(std::move(requests)), stop_(std::move(stop)), stopped_(std::move(stopped)) {}

    boost::asio::awaitable<SendResult> play(std::string session_id) const;
    boost::asio::awaitable<SendResult> pause(std::string session_id) const;
    boost::asio::awaitable<SendResult> seek(std::string session_id, double time) const;

    const quorel_async::mpsc::Sender<PlayerActorRequest>& requests() const { return requests_; }
    const quorel_async::CancellationToken& stop_token() const { return stop_; }
    const quorel_async::CancellationToken& stopped_token() const { return stopped_; }

private:
    quorel_async::mpsc::Sender<PlayerActorRequest> requests_;
    quorel_async::CancellationToken stop_;
    quorel_async::CancellationToken stopped_;
};

// What the effect handlers hold of the player actor.
using PlayerHandlerDeps = PlayerActorHandle;

// Starts the actor on `executor`; never fails. Takes the same inputs as the
// playback actor; each registered session runs a `player` service of its own.
PlayerActorHandle spawn(const quorel_async::Executor& executor, playback::PlaybackInputs inputs);

}  // namespace quorel::process::main::runtime::actors::player

// Sent to by the runtime, the handlers and the tests: the channel's code
// compiles once, beside the actor that makes it.
QUOREL_MPSC_EXTERN(quorel::process::main::runtime::actors::player::PlayerActorRequest);
