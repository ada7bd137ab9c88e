#pragma once

// The command channel: every state change travels as a command to the
// command actor, the one writer of the store, which holds its only receiver.

#include <cstddef>

#include "quorel_async/mpsc.hpp"
#include "quorel_async/mpsc_instances.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors {

using CommandSender = quorel_async::mpsc::Sender<quorel_store::GenericCommand>;
using CommandReceiver = quorel_async::mpsc::Receiver<quorel_store::GenericCommand>;

inline constexpr std::size_t kCommandChannelCapacity = 10000;

}  // namespace quorel::process::main::runtime::actors

// Nearly every actor sends commands and many tests receive them: the
// channel's code for them compiles once, beside the command actor.
QUOREL_MPSC_EXTERN(quorel_store::GenericCommand);
