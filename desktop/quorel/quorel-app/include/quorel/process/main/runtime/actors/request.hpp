#pragma once

// Sending a request into an actor's bounded channel, as the handles do:
// waiting for room, failing only when the actor is gone.

#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/mpsc.hpp"

namespace quorel::process::main::runtime::actors {

using SendResult = std::expected<void, std::string>;

// Takes its own sender and request, so that a handle's operation may return
// the awaitable without awaiting it.
template <class R>
boost::asio::awaitable<SendResult> send_request(quorel_async::mpsc::Sender<R> sender, R request) {
    auto sent = co_await sender.send(std::move(request));
    if (!sent) {
        co_return std::unexpected(std::string(sent.error().message()));
    }
    co_return SendResult();
}

}  // namespace quorel::process::main::runtime::actors
