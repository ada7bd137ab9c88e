#pragma once

// Starting a printing stand-in over an actor's own typed request channel:
// what the stand-ins' sources share.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/mpsc.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_stand_in/stand_in.hpp"

namespace quorel_store {
struct SourceSpec;
}

namespace quorel::process::main::runtime::actors::stand_in {

inline Call plain(std::string_view request) { return Call{request, {}, {}}; }
inline Call with(std::string_view request, Fields& fields) { return Call{request, fields.finish(), {}}; }

// The sources of a request as a JSON array.
std::string sources_json(const std::vector<quorel_store::SourceSpec>& sources);

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// The loop's `Next` over a typed channel. The loop keeps a sender of its own
// channel, so the channel stays open as long as the loop runs.
template <class R, class Describe>
Next next_of(quorel_async::mpsc::Receiver<R> receiver, quorel_async::mpsc::Sender<R> own, Describe describe) {
    return [receiver = std::move(receiver), own = std::move(own),
            describe]() mutable -> boost::asio::awaitable<std::optional<Call>> {
        auto request = co_await receiver.recv();
        if (!request) {
            co_return std::nullopt;
        }
        co_return describe(std::move(*request));
    };
}

// Starts the loop of `actor` over a new channel of `capacity` requests, each
// turned into a `Call` by `describe`; returns the channel's sender.
template <class R, class Describe>
quorel_async::mpsc::Sender<R> start(const quorel_async::Executor& executor, std::string_view actor,
                                    std::size_t capacity, Describe describe,
                                    std::optional<StopTokens> tokens = std::nullopt) {
    auto [sender, receiver] = quorel_async::mpsc::channel<R>(capacity);
    spawn(executor, actor, next_of(std::move(receiver), sender, describe), std::move(tokens),
          [counted = sender] { return counted.sent_count(); });
    return sender;
}

}  // namespace quorel::process::main::runtime::actors::stand_in
