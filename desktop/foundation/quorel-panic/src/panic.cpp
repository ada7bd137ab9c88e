#include "quorel_panic/panic.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace quorel_panic {
namespace {

// Guards the hook list: any thread adds or clears hooks, and a thread that
// reports copies the list under it and runs the copy outside it.
std::mutex& hooks_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<Hook>& hooks() {
    static std::vector<Hook> list;
    return list;
}

thread_local bool panicking = false;

}  // namespace

void add_hook(Hook hook) {
    std::lock_guard lock(hooks_mutex());
    hooks().push_back(std::move(hook));
}

void clear_hooks() {
    std::lock_guard lock(hooks_mutex());
    hooks().clear();
}

void report(std::string_view message) {
    std::vector<Hook> current;
    {
        std::lock_guard lock(hooks_mutex());
        current = hooks();
    }
    // A hook that panics itself must not recurse; the message still reaches
    // standard error.
    if (current.empty() || panicking) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
        std::fflush(stderr);
        return;
    }
    panicking = true;
    for (const Hook& hook : current) {
        try {
            hook(message);
        } catch (...) {
        }
    }
    panicking = false;
}

void panic(std::string message) {
    report(message);
    if (is_main_thread()) {
        std::fflush(stdout);
        std::fflush(stderr);
        // Other threads may still run: static destructors must not.
        std::_Exit(kPanicExitStatus);
    }
    throw Panic(std::move(message));
}

bool is_main_thread() { return gettid() == getpid(); }

void install_terminate_handler() {
    std::set_terminate([] {
        std::string message = "terminate called without an active exception";
        if (std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const Panic&) {
                // Already reported when it was raised.
                std::_Exit(kPanicExitStatus);
            } catch (const std::exception& error) {
                message = error.what();
            } catch (...) {
                message = "unknown exception";
            }
        }
        report(message);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(kPanicExitStatus);
    });
}

}  // namespace quorel_panic
