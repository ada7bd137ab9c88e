#include "quorel_sys/thread.hpp"

#include <pthread.h>

#include <array>

#include "quorel_panic/panic.hpp"

namespace quorel_sys {

using quorel_panic::Panic;
using quorel_panic::report;

namespace {

// The name as given: the kernel keeps only its first 15 bytes, logs the whole.
thread_local std::string g_thread_name;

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
    return std::jthread([name = std::move(name), body = std::move(body)] { run_thread_body(name, body); });
}

}  // namespace quorel_sys
