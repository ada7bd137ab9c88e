// The developer tool `quorel-vad`: one detection of the Silero detector from
// the command line. The answer goes to standard output, the log to standard
// error.
//
//   quorel-vad <model> [--in <file>]   reads raw 32-bit float mono samples at
//                                      16 kHz (standard input without --in)
//                                      and prints "segment <start> <end>" per
//                                      segment (1/10 000 s) and
//                                      "duration <seconds>"
//
// Errors print as "error <text>" with status 1; a wrong command line prints
// the usage on standard error with status 2.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_vad/silero.hpp"

namespace {

constexpr int kUsageStatus = 2;
constexpr std::string_view kUsage = "usage: quorel-vad <model> [--in <file>]";

int fail(std::string_view message) {
    std::cout << "error " << message << '\n';
    return 1;
}

std::string shortest(double value) {
    std::array<char, 32> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    return {text.data(), result.ptr};
}

int detect(const std::vector<std::string_view>& args) {
    if (args.size() != 1 && !(args.size() == 3 && args[1] == "--in")) {
        return kUsageStatus;
    }
    auto detector = quorel_vad::Silero::create(args[0]);
    if (!detector) {
        return fail(detector.error().message);
    }
    std::string bytes;
    if (args.size() == 3) {
        const std::string path(args[2]);
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            return fail("Could not read " + path + ": " + quorel_sys::errno_text(errno));
        }
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            return fail("Could not read " + path);
        }
    } else {
        bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    std::vector<float> samples(bytes.size() / sizeof(float));
    if (!samples.empty()) {
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    }

    const auto found = detector->speech_segments(samples);
    if (!found) {
        return fail(found.error().message);
    }
    for (const auto& [start, end] : found->segments) {
        std::cout << "segment " << start << ' ' << end << '\n';
    }
    std::cout << "duration " << shortest(found->duration) << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using quorel_log::logger::terminal::ColorStream;
    using quorel_log::logger::terminal::TerminalLogger;
    static_cast<void>(quorel_log::set_logger(
        std::make_unique<TerminalLogger>(quorel_log::LevelFilter::Info, "quorel-vad",
                                         ColorStream(STDERR_FILENO, false), ColorStream(STDERR_FILENO, false))));
    quorel_log::set_max_level(quorel_log::LevelFilter::Info);

    std::ios::sync_with_stdio(false);
    const int status = detect(std::vector<std::string_view>(argv + 1, argv + argc));
    if (status == kUsageStatus) {
        std::cerr << kUsage << '\n';
    }
    std::cout.flush();
    quorel_log::flush();
    return status;
}
