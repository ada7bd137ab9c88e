/*
 * Turns SIGTERM and SIGINT into an orderly exit. The handler passes the signal's number through a
 * pipe to a detached thread, which may log, block and send as a handler may not. The first signal
 * requests the exit by command; a later one, or a closed command channel, ends the event loop
 * directly.
 */
#include "process/main/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_store/model.hpp"
#include "quorel_sys/thread.hpp"

namespace quorel::process::main::signals {
namespace {

constexpr std::string_view kSignalsTarget = "quorel::process::main";

// The handler only writes the signal's number to this pipe: any thread may
// take the signal, and a handler may do nothing more.
int g_pipe[2] = {-1, -1};

// Restores errno, because the interrupted code may be about to read it after a failed call of its
// own.
extern "C" void on_exit_signal(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    (void)!::write(g_pipe[1], &number, 1);
    errno = saved;
}

}  // namespace

void handle_exit_signals(runtime::actors::CommandSender commands, std::function<void()> end_loop) {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
        quorel_panic::panic("Failed to create the signal pipe: errno {}", errno);
    }
    // end_loop runs on this thread, once for each repeated signal, so it has to accept calls from
    // outside the loop's thread and more than one of them.
    quorel_sys::spawn_thread("signals", [commands = std::move(commands), end_loop = std::move(end_loop)] {
        quorel_sys::take_exit_signals();
        int received = 0;
        for (;;) {
            unsigned char number = 0;
            const ssize_t read = ::read(g_pipe[0], &number, 1);
            if (read < 0 && errno == EINTR) {
                continue;
            }
            if (read != 1) {
                return;
            }
            ++received;
            if (received == 1) {
                quorel_log::info(kSignalsTarget, "Received signal {}, requesting exit", static_cast<int>(number));
                quorel_store::GenericCommand exit;
                exit.kind = quorel_store::CommandKind{quorel_store::CommandKind::RequestExit{}};
                if (!commands.blocking_send(std::move(exit))) {
                    quorel_log::error(kSignalsTarget, "Unable to request exit: command channel closed");
                    end_loop();
                }
            } else {
                quorel_log::info(kSignalsTarget, "Received signal {} again, ending the event loop",
                                 static_cast<int>(number));
                end_loop();
            }
        }
    }).detach();
    // The handlers go in last, when the pipe exists: before that g_pipe holds -1 and the write
    // would lose the signal.
    struct sigaction action = {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace quorel::process::main::signals
