// quorel-media waveform: the waveform of one media file as hex bytes.

#include "quorel_waveform/waveform.hpp"

#include <iostream>

#include <fmt/format.h>

#include "options.hpp"
#include "subcommands.hpp"

namespace quorel_media_tool {

// Computes the waveform of one file and prints its byte count and the bytes in hex. The optional
// second argument sets the buckets per second; without it the default in the options stands.
int run_waveform(Args args) {
    if (args.empty() || args.size() > 2) {
        return kUsageStatus;
    }
    quorel_waveform::WaveformOptions options{.path = std::string(args[0])};
    if (args.size() == 2) {
        const auto buckets = parse_number<std::uint64_t>(args[1]);
        if (!buckets) {
            return kUsageStatus;
        }
        options.buckets_per_second = *buckets;
    }
    const auto waveform = quorel_waveform::compute(std::move(options));
    if (!waveform) {
        std::cout << "error " << waveform.error().message << std::endl;
        return 1;
    }
    std::string hex;
    for (const std::uint8_t byte : *waveform) {
        // Two digits for every byte, so 10 becomes "0a" and the text is twice the byte count long.
        hex += fmt::format("{:02x}", byte);
    }
    std::cout << "waveform " << waveform->size() << ' ' << hex << std::endl;
    return 0;
}

}  // namespace quorel_media_tool
