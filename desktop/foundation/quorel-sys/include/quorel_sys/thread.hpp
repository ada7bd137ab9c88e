#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace quorel_sys {

// Names the calling thread; Linux keeps at most 15 characters of it.
void set_current_thread_name(std::string_view name);

// The name the calling thread was given (empty when it has none).
std::string current_thread_name();

// Runs `body` under the project's thread entry wrapper: the thread is named,
// and a panic or an exception that escapes `body` is reported as a panic and
// ends this thread only.
void run_thread_body(std::string_view name, const std::function<void()>& body);

// Starts a named thread whose body runs under the entry wrapper. The thread,
// and every thread it or a library on it starts, leaves SIGTERM and SIGINT
// to the threads that wait for them (see take_exit_signals).
std::jthread spawn_thread(std::string name, std::function<void()> body);

// Lets the calling thread, started by spawn_thread, take SIGTERM and SIGINT.
void take_exit_signals();

// Leaves SIGTERM and SIGINT to the threads that take them, in the calling
// thread and in every thread started from it from here on (a library's too).
// Called first thing, before any thread starts, by a process that takes them
// on a thread of its own.
void leave_exit_signals();

}  // namespace quorel_sys
