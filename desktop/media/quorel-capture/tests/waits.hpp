#pragma once

// What capture tests wait for, with a generous time-out: a packet of a
// broadcast, a line of the log.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorel_async/broadcast.hpp"
#include "quorel_log_testing/capture.hpp"

namespace quorel_capture_test {

// The next packet of `receiver` that `accept` takes, within ten seconds.
template <class T, class Accept>
std::optional<T> next(quorel_async::broadcast::Receiver<T>& receiver, Accept accept) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto packet = receiver.try_recv();
        if (packet && accept(*packet)) {
            return std::move(*packet);
        }
        if (!packet && packet.error().kind != quorel_async::broadcast::TryRecvError::Kind::Lagged) {
            std::this_thread::sleep_for(2ms);
        }
    }
    return std::nullopt;
}

// Waits, within thirty seconds, until `done` says so.
template <class Done>
bool eventually(Done done) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Waits, within a minute, until no thread of this process has a name that
// starts with `prefix` (the kernel keeps 15 bytes of a name).
inline bool threads_ended(const std::string& prefix) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        bool left = false;
        std::error_code gone;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", gone)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            left = left || (std::getline(comm, name) && name.starts_with(prefix));
        }
        if (!left) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The log lines read so far.
class LogWatch {
public:
    // Waits until `times` lines hold `text`, within ten seconds.
    bool logged(const std::string& text, std::size_t times = 1) {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(text) >= times) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // How many lines read until now hold `text`.
    std::size_t count(const std::string& text) {
        for (auto& line : quorel_log::testing::captured_log().take()) {
            lines_.push_back(line.message);
        }
        return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }

    const std::vector<std::string>& lines() const { return lines_; }
    void clear() { lines_.clear(); }

private:
    std::vector<std::string> lines_;
};

}  // namespace quorel_capture_test
