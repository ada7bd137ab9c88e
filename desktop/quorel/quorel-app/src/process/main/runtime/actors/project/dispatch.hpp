#pragma once

// Sending the project actor's commands (for its own sources only: this header
// brings in the store model).

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::project {

// Queues the command with no transaction, interaction or source window,
// waiting while the channel is full; fails only when the channel is closed.
// Takes its own copy of the sender, so that a caller may hand the awaitable on
// without awaiting it at once.
boost::asio::awaitable<std::expected<void, std::string>> dispatch(CommandSender sender,
                                                                  quorel_store::CommandKind kind,
                                                                  std::optional<quorel_store::Scope> scope);

// Optional already, so that it initialises a `dispatch` argument without a
// temporary inside the co_await expression.
std::optional<quorel_store::Scope> project_scope(const std::string& project_id);

}  // namespace quorel::process::main::runtime::actors::project
