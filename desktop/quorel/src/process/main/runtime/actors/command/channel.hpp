#pragma once

// The sending end of the command channel: every state change an actor wants
// travels as a command to the command actor, which applies it to the store.

#include <cstddef>

#include "quorel_async/mpsc.hpp"

namespace quorel_store {
struct GenericCommand;
}

namespace quorel::process::main::runtime::actors {

using CommandSender = quorel_async::mpsc::Sender<quorel_store::GenericCommand>;
using CommandReceiver = quorel_async::mpsc::Receiver<quorel_store::GenericCommand>;

inline constexpr std::size_t kCommandChannelCapacity = 10000;

}  // namespace quorel::process::main::runtime::actors
