#pragma once

// The one fatal path of the program. A broken invariant or invalid start-up
// input ends in `panic`: the message is reported through the installed hooks
// (the logger writes it as an error record with the target "panic", crash
// reporting sends it); with no hook installed it goes to standard error.
// On the main thread the process then ends with status 101; on any other
// thread a `Panic` is thrown, which ends only that thread when it was started
// through `quorel_sys::spawn_thread` (or fails the task that threw it).

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorel_panic {

inline constexpr int kPanicExitStatus = 101;

// Thrown on threads other than the main one once the hooks have run.
class Panic : public std::exception {
public:
    explicit Panic(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

using Hook = std::function<void(std::string_view message)>;

// Hooks run in the order they were added, on the panicking thread.
void add_hook(Hook hook);
// Removes every hook (tests only).
void clear_hooks();

// Runs the hooks (or writes to standard error) without ending anything; used
// for exceptions that escaped a thread and for the terminate handler.
void report(std::string_view message);

[[noreturn]] void panic(std::string message);

template <typename... Args>
[[noreturn]] void panic(fmt::format_string<Args...> format, Args&&... args) {
    panic(fmt::format(format, std::forward<Args>(args)...));
}

// True on the process's initial thread.
bool is_main_thread();

// Installs a terminate handler that reports an escaping exception as a panic
// and ends the process with status 101.
void install_terminate_handler();

}  // namespace quorel_panic
