#include "quorel_sys/thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <array>

#include "quorel_panic/panic.hpp"

namespace quorel_sys {

using quorel_panic::Panic;
using quorel_panic::report;

namespace {

// The name as given: the kernel keeps only its first 15 bytes, logs the whole.
thread_local std::string g_thread_name;

// An exit signal that the kernel hands to a helper thread just as it ends is
// never handled under ThreadSanitizer, which runs a handler only when the
// thread next enters the runtime: so the threads the program starts, and the
// short-lived ones libraries start from them (a resolver's), block them.
sigset_t exit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Blocks the exit signals in the calling thread while it starts one: the new
// thread begins with them blocked, and the caller's mask comes back after.
class ExitSignalsBlocked {
public:
    ExitSignalsBlocked() {
        const sigset_t blocked = exit_signals();
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ExitSignalsBlocked(const ExitSignalsBlocked&) = delete;
    ExitSignalsBlocked& operator=(const ExitSignalsBlocked&) = delete;
    ~ExitSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_{};
};

}  // namespace

void set_current_thread_name(std::string_view name) {
    g_thread_name = name;
    // The kernel keeps 15 bytes and a terminator.
    std::string truncated(name.substr(0, 15));
    pthread_setname_np(pthread_self(), truncated.c_str());
}

std::string current_thread_name() {
    if (!g_thread_name.empty()) {
        return g_thread_name;
    }
    std::array<char, 16> buffer{};
    if (pthread_getname_np(pthread_self(), buffer.data(), buffer.size()) != 0) {
        return {};
    }
    return std::string(buffer.data());
}

void run_thread_body(std::string_view name, const std::function<void()>& body) {
    set_current_thread_name(name);
    try {
        body();
    } catch (const Panic&) {
        // Reported when it was raised; the thread ends here.
    } catch (const std::exception& error) {
        report(error.what());
    } catch (...) {
        report("thread ended by an unknown exception");
    }
}

std::jthread spawn_thread(std::string name, std::function<void()> body) {
    const ExitSignalsBlocked blocked;
    return std::jthread([name = std::move(name), body = std::move(body)] { run_thread_body(name, body); });
}

void leave_exit_signals() {
    const sigset_t left = exit_signals();
    pthread_sigmask(SIG_BLOCK, &left, nullptr);
}

void take_exit_signals() {
    const sigset_t taken = exit_signals();
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
}

}  // namespace quorel_sys
