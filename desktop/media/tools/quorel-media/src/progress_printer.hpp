#pragma once

// Prints `progress <value>` for each value a library sends on its progress
// channel, from a thread of its own while the library runs, so that the
// values' spacing shows; every value sent is printed before `finish` returns.

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "quorel_async/broadcast.hpp"

namespace quorel_media_tool {

class ProgressPrinter {
public:
    // The values come at most about twice a second: a small channel never
    // drops one.
    ProgressPrinter() : channel_(quorel_async::broadcast::channel<float>(64)) {
        thread_ = std::thread([this] {
            while (true) {
                const bool last_round = done_.load();
                while (auto value = channel_.second.try_recv()) {
                    std::cout << fmt::format("progress {}", *value) << std::endl;
                }
                if (last_round) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ProgressPrinter(const ProgressPrinter&) = delete;
    ProgressPrinter& operator=(const ProgressPrinter&) = delete;
    ~ProgressPrinter() { finish(); }

    quorel_async::broadcast::Sender<float> sender() const { return channel_.first; }

    void finish() {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::pair<quorel_async::broadcast::Sender<float>, quorel_async::broadcast::Receiver<float>> channel_;
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

}  // namespace quorel_media_tool
