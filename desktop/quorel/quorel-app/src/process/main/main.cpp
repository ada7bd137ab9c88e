/*
 * Decides whether this process is the first of its execution scope. `run` tries a named lock: the
 * holder goes on as the primary instance, while a process that finds it taken passes its project
 * path and deep link to the running one and returns. `wait_for_runtime` is a polling wait whose
 * clock is passed in, so that it can be driven without real time.
 */
#include "quorel/process/main/main.hpp"

#include <string>
#include <string_view>
#include <thread>

#include "quorel/process/exit.hpp"
#include "process/main/primary.hpp"
#include "quorel/process/main/secondary.hpp"
#include "quorel_execution_scope/execution_scope.hpp"
#include "quorel_log/log.hpp"
#include "quorel_named_lock/named_lock.hpp"
#include "quorel_panic/panic.hpp"

namespace quorel::process::main {
namespace {

using quorel_execution_scope::ExecutionScope;

constexpr std::string_view kMainTarget = "quorel::process::main";
constexpr std::string_view kRuntimeTarget = "quorel::process::main::runtime";

// With nothing to hand over it returns without connecting. A failed hand-over ends the process
// with code 3, distinct from the 2 of a lock failure.
void run_secondary(const MainOptions& options) {
    quorel_log::info(kMainTarget,
                     "Secondary instance detected, sending relevant control requests to main instance...");
    if (!options.project_path && !options.deep_link) {
        return;
    }
    auto sent = secondary::send_control_requests(options.project_path, options.deep_link);
    if (!sent) {
        quorel_log::error(kMainTarget, "Failed to send control requests to main instance: {}", sent.error());
        exit_now(3);
    }
}

}  // namespace

WaitClock WaitClock::steady() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

// `finished` is asked before the clock, so work that ends during the last pause still counts, and
// a limit of zero allows one check. With a limit of 100 ms and a poll of 40 ms, the checks fall at
// about 0, 40, 80 and 120 ms, and the last gives up.
bool wait_for_runtime(const std::function<bool()>& finished, std::chrono::milliseconds limit,
                      std::chrono::milliseconds poll, const WaitClock& clock) {
    const auto start = clock.now();
    for (;;) {
        if (finished()) {
            return true;
        }
        if (clock.now() - start >= limit) {
            return false;
        }
        quorel_log::info(kRuntimeTarget, "Waiting for runtime to shutdown...");
        clock.pause(poll);
    }
}

void run(const MainOptions& options) {
    const ExecutionScope scope = ExecutionScope::current();
    // The scope is part of the name, so instances of different scopes don't block each other.
    auto lock = quorel_named_lock::NamedLock::create("quorel-" + std::string(scope.as_str()), false);
    if (!lock) {
        quorel_panic::panic("Failed to create named lock: {}", lock.error().message());
    }
    // `guard` has to live until `run_primary` returns: releasing it sooner would let a second
    // process become primary too.
    auto guard = lock->try_lock();
    if (!guard) {
        if (guard.error() == quorel_named_lock::NamedLockError::Kind::WouldBlock) {
            run_secondary(options);
            return;
        }
        quorel_log::error(kMainTarget, "Failed to lock named lock: {}", guard.error().message());
        exit_now(2);
    }
    run_primary(options, scope);
}

}  // namespace quorel::process::main
