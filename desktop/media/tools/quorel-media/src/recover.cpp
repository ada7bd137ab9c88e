// quorel-media recover: rewrites a damaged recording, printing each progress
// value as it is sent and the duration of what was saved.

#include <iostream>

#include <fmt/format.h>

#include "progress_printer.hpp"
#include "quorel_recovery/recovery.hpp"
#include "subcommands.hpp"

namespace quorel_media_tool {

int run_recover(Args args) {
    if (args.size() != 2) {
        return kUsageStatus;
    }
    ProgressPrinter printer;
    auto duration = quorel_recovery::recovery::recover(
        {.input = std::string(args[0]), .output = std::string(args[1]), .progress = printer.sender()});
    printer.finish();
    if (!duration) {
        std::cout << "error " << duration.error().message << std::endl;
        return 1;
    }
    std::cout << fmt::format("duration {}", duration->duration) << std::endl;
    if (duration->skipped_bytes > 0) {
        std::cout << fmt::format("skipped {} of {} bytes", duration->skipped_bytes, duration->input_bytes) << std::endl;
    }
    return 0;
}

}  // namespace quorel_media_tool
