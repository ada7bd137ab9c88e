#pragma once

// The frame every effect handler runs in: the dispatch starts handlers
// through it, and handlers that start others of their own use it too, so
// that no handler reaches back into the dispatch.

#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors::command {

using HandlerResult = std::expected<void, std::string>;

// Starts a handler as a detached task; an error it ends with is logged as
// "Failed to dispatch command: " and its message.
void spawn_effect_handler(const quorel_async::Executor& executor, boost::asio::awaitable<HandlerResult> handler);

// Effect handlers started and not yet ended.
std::size_t running_effect_handlers();

}  // namespace quorel::process::main::runtime::actors::command
