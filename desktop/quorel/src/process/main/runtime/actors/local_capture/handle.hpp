/*
 * Gives other components their grip on the local-capture service through channels, without
 * exposing the actor behind it. Restart requests go in through a bounded mpsc sender, and preview
 * packets come out through a broadcast that each interested party subscribes to. The handle also
 * carries two cancellation tokens, which it hands out by reference. It has no task of its own:
 * whoever spawns the actor makes the channel ends and passes them in.
 */
#pragma once

// The local-capture actor's handle: the capture service's driver.

#include <cstddef>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "process/main/runtime/actors/request.hpp"
#include "quorel_async/broadcast.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors::local_capture {

inline constexpr std::size_t kRequestCapacity = 8;
inline constexpr std::size_t kPreviewCapacity = 32;

namespace request {
// Carries no data: its type alone tells the actor what to do.
struct RestartService {};
}  // namespace request

using LocalCaptureActorRequest = std::variant<request::RestartService>;

// A frame or sample of a previewed source, as the capture service sends it.
struct PreviewPacket;
using SharedPreviewPacket = std::shared_ptr<const PreviewPacket>;

class LocalCaptureActorHandle {
public:
    LocalCaptureActorHandle(quorel_async::mpsc::Sender<LocalCaptureActorRequest> requests,
                            quorel_async::broadcast::Sender<SharedPreviewPacket> previews,
                            quorel_async::CancellationToken stop, quorel_async::CancellationToken stopped)
        : requests_(std::move(requests)),
          previews_(std::move(previews)),
          stop_(std::move(stop)),
          stopped_(std::move(stopped)) {}

    boost::asio::awaitable<SendResult> restart_service() const;

    // Every call makes a new receiver. Packets travel as shared pointers to const, so receivers of
    // one packet share a single object and none can change it through its pointer.
    quorel_async::broadcast::Receiver<SharedPreviewPacket> subscribe_previews() const { return previews_.subscribe(); }
    // A reference into the handle: copy the token if it must outlive the handle.
    const quorel_async::CancellationToken& stop_token() const { return stop_; }
    const quorel_async::CancellationToken& stopped_token() const { return stopped_; }

private:
    quorel_async::mpsc::Sender<LocalCaptureActorRequest> requests_;
    quorel_async::broadcast::Sender<SharedPreviewPacket> previews_;
    quorel_async::CancellationToken stop_;
    quorel_async::CancellationToken stopped_;
};

// The printing stand-in, until the actor exists.
LocalCaptureActorHandle spawn_stand_in(const quorel_async::Executor& executor);

}  // namespace quorel::process::main::runtime::actors::local_capture
