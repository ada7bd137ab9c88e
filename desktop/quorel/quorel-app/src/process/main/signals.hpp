#pragma once

// SIGTERM and SIGINT in the main process, taken on the thread "signals": the
// first asks the application to quit as the user does ("request.exit" into
// the command channel: projects are saved and closed), a second ends the
// event loop at once.

#include <functional>

#include "quorel/process/main/runtime/actors/command/channel.hpp"

namespace quorel::process::main::signals {

// Starts the thread that waits for the signals; once per process, best
// before any other thread starts (see quorel_sys::leave_exit_signals).
// `end_loop` runs on that thread.
void handle_exit_signals(runtime::actors::CommandSender commands, std::function<void()> end_loop);

}  // namespace quorel::process::main::signals
