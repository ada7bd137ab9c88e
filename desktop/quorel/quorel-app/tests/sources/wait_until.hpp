#pragma once

// Waiting in a test's own thread until a condition the actors make true
// holds, for at most a generous limit.

#include <chrono>
#include <thread>

namespace quorel::testing {

template <class Condition>
bool wait_until(Condition condition, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace quorel::testing
