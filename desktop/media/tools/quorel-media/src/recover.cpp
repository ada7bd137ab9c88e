// quorel-media recover: rewrites a damaged recording, printing each progress
// value as it is sent and the duration of what was saved.

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "quorel_recovery/recovery.hpp"
#include "subcommands.hpp"

namespace quorel_media_tool {

int run_recover(Args args) {
    if (args.size() != 2) {
        return kUsageStatus;
    }
    // Sent at most twice a second: a small channel never drops one.
    auto [sender, receiver] = quorel_async::broadcast::channel<float>(64);
    std::atomic<bool> done = false;
    // Prints values while recovery runs, so that their spacing shows.
    std::thread printer([&receiver, &done] {
        while (true) {
            const bool last_round = done.load();
            while (auto value = receiver.try_recv()) {
                std::cout << fmt::format("progress {}", *value) << std::endl;
            }
            if (last_round) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    auto duration = quorel_recovery::recovery::recover(
        {.input = std::string(args[0]), .output = std::string(args[1]), .progress = std::move(sender)});
    done = true;
    printer.join();
    if (!duration) {
        std::cout << "error " << duration.error().message << std::endl;
        return 1;
    }
    std::cout << fmt::format("duration {}", *duration) << std::endl;
    return 0;
}

}  // namespace quorel_media_tool
