// The developer tool `quorel-transcribe`: the tiny test model and one
// transcription from the command line. Answers go to standard output, the log
// to standard error.
//
//   quorel-transcribe gen-model <out> [--seed N]
//       writes a tiny random-weight whisper model (seed 0 by default)
//   quorel-transcribe --whisper <model> --vad <model> --in <file>
//                     [--abort] [--abort-after-progress]
//       reads raw 32-bit float mono 16 kHz samples in blocks as the
//       transcription task does; prints "progress <fraction>" per report, then
//       "result <JSON>" (segments with their text and timed words). --abort
//       asks to stop from the start, --abort-after-progress once a progress
//       report has arrived.
//
// Errors print as "error <text>" with status 1; a wrong command line prints
// the usage on standard error with status 2.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_transcribe/whisper.hpp"
#include "quorel_whisper_testing/tiny_model.hpp"

namespace {

constexpr int kUsageStatus = 2;
constexpr std::string_view kUsage =
    "usage: quorel-transcribe gen-model <out> [--seed N]\n"
    "       quorel-transcribe --whisper <model> --vad <model> --in <file> [--abort] [--abort-after-progress]";

int fail(std::string_view message) {
    std::cout << "error " << message << '\n';
    return 1;
}

int gen_model(const std::vector<std::string_view>& args) {
    std::uint64_t seed = 0;
    if (args.size() == 3 && args[1] == "--seed") {
        const auto [end, status] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), seed);
        if (status != std::errc() || end != args[2].data() + args[2].size()) {
            return kUsageStatus;
        }
    } else if (args.size() != 1) {
        return kUsageStatus;
    }
    if (auto written = quorel_whisper_testing::write_tiny_model(std::string(args[0]), seed); !written) {
        return fail(written.error());
    }
    return 0;
}

std::string result_json(const std::vector<quorel_transcribe::TranscriptSegment>& segments) {
    std::string out = "[";
    for (const auto& segment : segments) {
        if (out.size() > 1) {
            out += ',';
        }
        out += "{\"text\":";
        quorel_json::write_string(out, segment.text);
        out += ",\"tokens\":[";
        for (std::size_t i = 0; i < segment.tokens.size(); ++i) {
            const auto& token = segment.tokens[i];
            out += i == 0 ? "{\"text\":" : ",{\"text\":";
            quorel_json::write_string(out, token.text);
            out += ",\"start\":";
            quorel_json::write_f64(out, token.start);
            out += ",\"end\":";
            quorel_json::write_f64(out, token.end);
            out += '}';
        }
        out += "]}";
    }
    out += ']';
    return out;
}

int transcribe(const std::vector<std::string_view>& args) {
    std::optional<std::string> whisper;
    std::optional<std::string> vad;
    std::optional<std::string> in;
    bool abort_at_once = false;
    bool abort_after_progress = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--whisper" && has_value) {
            whisper = std::string(args[++i]);
        } else if (args[i] == "--vad" && has_value) {
            vad = std::string(args[++i]);
        } else if (args[i] == "--in" && has_value) {
            in = std::string(args[++i]);
        } else if (args[i] == "--abort") {
            abort_at_once = true;
        } else if (args[i] == "--abort-after-progress") {
            abort_after_progress = true;
        } else {
            return kUsageStatus;
        }
    }
    if (!whisper || !vad || !in) {
        return kUsageStatus;
    }
    std::ifstream file(*in, std::ios::binary);
    if (!file) {
        return fail("Could not read " + *in + ": " + quorel_sys::errno_text(errno));
    }
    auto transcriber = quorel_transcribe::WhisperTranscriber::create(*whisper, *vad);
    if (!transcriber) {
        return fail(transcriber.error().message);
    }

    // Progress arrives on whisper.cpp's threads.
    std::mutex output;
    std::atomic<bool> progressed = false;
    quorel_transcribe::TranscribeOptions options{
        .reader = [&](std::span<float> buffer) -> std::expected<std::size_t, std::string> {
            file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size_bytes()));
            if (file.bad()) {
                return std::unexpected("Could not read " + *in);
            }
            return static_cast<std::size_t>(file.gcount()) / sizeof(float);
        },
        .progress =
            [&](float fraction) {
                {
                    const std::lock_guard guard(output);
                    std::string line = "progress ";
                    quorel_json::write_f32(line, fraction);
                    std::cout << line << '\n' << std::flush;
                }
                progressed = true;
            },
        .abort = [&] { return abort_at_once || (abort_after_progress && progressed.load()); },
    };
    auto segments = transcriber->transcribe_media(std::move(options));
    if (!segments) {
        return fail(segments.error().message);
    }
    std::cout << "result " << result_json(*segments) << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using quorel_log::logger::terminal::ColorStream;
    using quorel_log::logger::terminal::TerminalLogger;
    static_cast<void>(quorel_log::set_logger(std::make_unique<TerminalLogger>(
        quorel_log::LevelFilter::Info, "quorel-transcribe", ColorStream(STDERR_FILENO, false),
        ColorStream(STDERR_FILENO, false))));
    quorel_log::set_max_level(quorel_log::LevelFilter::Info);

    std::ios::sync_with_stdio(false);
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    int status = kUsageStatus;
    if (!args.empty() && args[0] == "gen-model") {
        status = gen_model({args.begin() + 1, args.end()});
    } else if (!args.empty()) {
        status = transcribe(args);
    }
    if (status == kUsageStatus) {
        std::cerr << kUsage << '\n';
    }
    std::cout.flush();
    quorel_log::flush();
    return status;
}
