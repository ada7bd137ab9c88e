#include "process/main/signals.hpp"

#include <signal.h>

#include <utility>

#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_sys/thread.hpp"

namespace quorel::process::main::signals {
namespace {

constexpr std::string_view kSignalsTarget = "quorel::process::main";

}  // namespace

// The signals are blocked in every thread (the process left them at its start,
// and each thread inherits that) and waited for here, never handled: under
// ThreadSanitizer a handler runs only when its thread next enters the runtime,
// which a thread asleep in a system call may never do.
void handle_exit_signals(runtime::actors::CommandSender commands, std::function<void()> end_loop) {
    quorel_sys::leave_exit_signals();
    // No owner joins it: it waits in `sigwait` until the process ends, and
    // nothing but a signal could wake it.
    quorel_sys::spawn_thread("signals", [commands = std::move(commands), end_loop = std::move(end_loop)] {
        sigset_t waited;
        sigemptyset(&waited);
        sigaddset(&waited, SIGTERM);
        sigaddset(&waited, SIGINT);
        int received = 0;
        for (;;) {
            int number = 0;
            if (::sigwait(&waited, &number) != 0) {
                continue;
            }
            ++received;
            if (received == 1) {
                quorel_log::info(kSignalsTarget, "Received signal {}, requesting exit", number);
                quorel_store::GenericCommand exit;
                exit.kind = quorel_store::CommandKind{quorel_store::CommandKind::RequestExit{}};
                if (!commands.blocking_send(std::move(exit))) {
                    quorel_log::error(kSignalsTarget, "Unable to request exit: command channel closed");
                    end_loop();
                }
            } else {
                quorel_log::info(kSignalsTarget, "Received signal {} again, ending the event loop", number);
                end_loop();
            }
        }
    }).detach();
}

}  // namespace quorel::process::main::signals
