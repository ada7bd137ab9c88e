// quorel-audio-out: the audio sink and its buffer, one piece at a time.
//
//   quorel-audio-out select '<ranges JSON>'
//       runs the sink's choice (formats in order, then the configuration
//       passes) over a device listing the ranges ({"channels", "min_sample_rate",
//       "max_sample_rate", "sample_format"}): `config <format> <channels> <rate>`
//   quorel-audio-out convert <format> <values...>
//       the values ("nan" too) converted to the device format, on one line
//   quorel-audio-out buffer <rate> <channels>
//       a buffer of that output; reads lines `write <rate> <channels> <frames>`
//       (a ramp block: value i is i / 65536) and `read <count>`, printing `ok`,
//       `read <n>` or `error <text>` for each
//   quorel-audio-out play [--seconds S] [--freq F]
//       opens the default output device and writes a sine of F Hz (440) at
//       48 kHz stereo in real time for S seconds (2)
//
// A failure prints `error <text>` and ends with status 1. Log records go to
// standard error.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio_block.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_audio_sink/sink.hpp"
#include "quorel_json/read.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"

namespace {

using quorel_audio_sink::output::OutputSampleFormat;
using quorel_audio_sink::output::SupportedOutputRange;
namespace sink = quorel_audio_sink::sink;

// Writes to standard output, where the results go too, and returns the exit status so that a
// command can end with `return fail(...)`.
int fail(std::string_view text) {
    std::cout << "error " << text << std::endl;
    return 1;
}

template <class Number>
std::optional<Number> number_of(std::string_view text) {
    Number value{};
    // from_chars skips no leading space and takes no plus sign, and the check of `end` refuses
    // anything left over: "48000Hz" gives nothing, as do an empty text and 4294967296 for a 32-bit
    // Number. For a double it does read "inf" and "nan", which the caller has to rule out.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A device that lists the given ranges and opens no stream.
class ListedDevice final : public quorel_audio_sink::output::OutputDevice {
public:
    explicit ListedDevice(std::vector<SupportedOutputRange> ranges) : ranges_(std::move(ranges)) {}
    std::expected<std::vector<SupportedOutputRange>, quorel_audio_sink::output::OutputError> supported_output_configs()
        const override {
        return ranges_;
    }
    std::expected<std::unique_ptr<quorel_audio_sink::output::OutputStream>, quorel_audio_sink::output::OutputError>
    build_output_stream(const quorel_audio_sink::output::OutputConfig&, OutputSampleFormat,
                        quorel_audio_sink::output::DataCallback, quorel_audio_sink::output::ErrorCallback) override {
        // The select command ends with the choice and needs no stream; whoever asks for one gets
        // this error instead of a null stream.
        return std::unexpected(quorel_audio_sink::output::OutputError{"a listed device opens no stream"});
    }

private:
    std::vector<SupportedOutputRange> ranges_;
};

// A missing member and one that is not an unsigned integer both give nullopt, as select() answers
// both with the same message.
std::optional<std::uint64_t> member_u64(const quorel_json::JsonObject& object, std::string_view name) {
    const auto* value = object.find(name);
    if (value == nullptr || value->as_u64() == nullptr) {
        return std::nullopt;
    }
    return *value->as_u64();
}

// All entries are read before the choice is made, and one bad entry fails the command: skipping it
// could let another range win and print a misleading result. An empty array passes the parsing and
// leaves the error to choose_output.
int select(std::string_view text) {
    auto tree = quorel_json::parse_text(text);
    if (!tree || tree->as_array() == nullptr) {
        return fail(tree ? "the ranges must be a JSON array" : tree.error().to_string());
    }
    std::vector<SupportedOutputRange> ranges;
    for (const auto& entry : *tree->as_array()) {
        // For an entry that is not an object this is null, and the lookups below then all give
        // nullopt. The one check after them thus covers wrong types, missing members and unknown
        // format names.
        const auto* object = entry.as_object();
        const auto* format_value = object != nullptr ? object->find("sample_format") : nullptr;
        const auto format = format_value != nullptr && format_value->as_string() != nullptr
                                ? quorel_audio_sink::output::format_named(format_value->as_string()->view())
                                : std::nullopt;
        const auto channels = object != nullptr ? member_u64(*object, "channels") : std::nullopt;
        const auto min_rate = object != nullptr ? member_u64(*object, "min_sample_rate") : std::nullopt;
        const auto max_rate = object != nullptr ? member_u64(*object, "max_sample_rate") : std::nullopt;
        // The limits are tested on the 64-bit values, before the casts below narrow them: 65537
        // channels would otherwise become 1. The empty optionals are ruled out first, so the
        // dereferences after them are valid.
        if (!format || !channels || !min_rate || !max_rate || *channels > 0xFFFF || *min_rate > 0xFFFFFFFF ||
            *max_rate > 0xFFFFFFFF) {
            return fail("a range needs channels, min_sample_rate, max_sample_rate and a sample_format name");
        }
        ranges.push_back(SupportedOutputRange{static_cast<std::uint16_t>(*channels), static_cast<std::uint32_t>(*min_rate),
                                              static_cast<std::uint32_t>(*max_rate), std::nullopt, *format});
    }
    auto chosen = sink::choose_output(ListedDevice(std::move(ranges)));
    if (!chosen) {
        return fail(chosen.error().text());
    }
    std::cout << "config " << quorel_audio_sink::output::format_name(chosen->format) << ' ' << chosen->config.channels
              << ' ' << chosen->config.sample_rate << std::endl;
    return 0;
}

template <class T>
std::string converted(float value) {
    // Floating results print as the shortest text that reads back as the same value, so -0.00001
    // becomes -1e-05. Integers are widened to 64 bits with their own signedness, so one branch
    // each serves I8 to I64 and U8 to U64 without losing either end.
    const T result = sink::convert_value<T>(value);
    if constexpr (std::is_floating_point_v<T>) {
        return fmt::format("{}", result);
    } else if constexpr (std::is_signed_v<T>) {
        return std::to_string(static_cast<std::int64_t>(result));
    } else {
        return std::to_string(static_cast<std::uint64_t>(result));
    }
}

int convert(std::string_view format_text, const std::vector<std::string>& values) {
    const auto format = quorel_audio_sink::output::format_named(format_text);
    if (!format) {
        return fail("unknown format " + std::string(format_text));
    }
    // The results are gathered here and printed after the last value, so a bad value in the middle
    // leaves only the error line on standard output. Without any values the output is an empty
    // line.
    std::string line;
    for (const auto& text : values) {
        char* end = nullptr;
        // strtof takes "nan" and "inf" and leaves `end` at the first character it did not use, so
        // "1.0x" is refused. An empty text leaves `end` on the terminating zero and would pass as
        // 0, hence the check of its own.
        const float value = std::strtof(text.c_str(), &end);
        if (text.empty() || *end != '\0') {
            return fail("not a number: " + text);
        }
        std::string out;
        // convert_value needs its type at compile time, so the format known only at run time is
        // mapped to one instantiation for each case.
        switch (*format) {
            case OutputSampleFormat::I8: out = converted<std::int8_t>(value); break;
            case OutputSampleFormat::I16: out = converted<std::int16_t>(value); break;
            case OutputSampleFormat::I32: out = converted<std::int32_t>(value); break;
            case OutputSampleFormat::I64: out = converted<std::int64_t>(value); break;
            case OutputSampleFormat::U8: out = converted<std::uint8_t>(value); break;
            case OutputSampleFormat::U16: out = converted<std::uint16_t>(value); break;
            case OutputSampleFormat::U32: out = converted<std::uint32_t>(value); break;
            case OutputSampleFormat::U64: out = converted<std::uint64_t>(value); break;
            case OutputSampleFormat::F32: out = converted<float>(value); break;
            case OutputSampleFormat::F64: out = converted<double>(value); break;
        }
        line += (line.empty() ? "" : " ") + out;
    }
    std::cout << line << std::endl;
    return 0;
}

quorel_sample::AudioSampleChannelLayout layout_of(std::uint32_t channels) {
    if (channels == 1) {
        return quorel_sample::AudioSampleChannelLayout::mono();
    }
    if (channels == 2) {
        return quorel_sample::AudioSampleChannelLayout::stereo();
    }
    return quorel_sample::AudioSampleChannelLayout::custom(channels);
}

// One buffer serves the whole input, so each line works on what the lines before it left. A
// malformed line or a failed write or read prints its error and the loop goes on; the end of the
// input still gives status 0.
int buffer(std::uint32_t rate, std::uint32_t channels) {
    quorel_audio_buffer::AudioBuffer buffer(rate, channels);
    auto runtime = quorel_async::Runtime::current_thread("audio-out");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "write") {
            std::uint32_t block_rate = 0;
            std::uint32_t block_channels = 0;
            std::uint64_t frames = 0;
            if (!(words >> block_rate >> block_channels >> frames)) {
                std::cout << "error usage: write <rate> <channels> <frames>" << std::endl;
                continue;
            }
            std::vector<float> values(frames * block_channels);
            // The ramp starts over after 65536 values: value 65535 is 65535 / 65536, just below 1,
            // and value 65536 is 0 again. Dividing by a power of two keeps each step exact in a
            // float. Values count across channels, so the samples of one frame differ.
            for (std::size_t i = 0; i < values.size(); ++i) {
                values[i] = static_cast<float>(i % 65536) / 65536;
            }
            auto block = std::make_shared<quorel_media_tool::BlockAudioSample>(
                layout_of(block_channels), block_rate, frames, quorel_time::Time{0, 1}, std::move(values));
            // block_on runs the write to its end on this thread before the next line is read,
            // which keeps writes and reads in the order of the input.
            auto written = runtime.block_on(buffer.write(std::move(block)));
            std::cout << (written ? "ok" : "error " + written.error().text()) << std::endl;
        } else if (command == "read") {
            // Counted in values, not frames: `read 882` asks for 441 stereo frames. The printed
            // number is what the buffer delivered, which is less when less is queued.
            std::size_t count = 0;
            if (!(words >> count)) {
                std::cout << "error usage: read <count>" << std::endl;
                continue;
            }
            std::vector<float> target(count);
            auto read = buffer.read_blocking(target);
            std::cout << (read ? "read " + std::to_string(*read) : "error " + read.error().text()) << std::endl;
        } else if (!command.empty()) {
            std::cout << "error unknown command " << command << std::endl;
        }
    }
    return 0;
}

// Plays blocks of 10 ms, each written when it is nearly due. The pace comes from the sleeps alone,
// as the blocks all carry time 0.
int play(double seconds, double frequency) {
    auto opened = sink::AudioSink::create();
    if (!opened) {
        return fail(opened.error().text());
    }
    constexpr std::uint32_t kRate = 48000;
    // 480 frames, or 10 ms. The block count (seconds * 100) and the sleeps (10 * n) rest on the
    // same length, so the three have to change together.
    constexpr std::uint64_t kFrames = kRate / 100;
    // Written a little ahead of the clock, as a playback session's blocks are.
    constexpr auto kLead = std::chrono::milliseconds(50);
    auto runtime = quorel_async::Runtime::current_thread("audio-out");
    // Cut to whole blocks: 0.255 s gives 25 of them, and less than 0.01 s gives none.
    const auto blocks = static_cast<std::uint64_t>(seconds * 100);
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t n = 0; n < blocks; ++n) {
        // Each deadline is counted from `start` and not from the block before, so late wake-ups do
        // not add up. With the lead of 50 ms, blocks 0 to 5 are written without waiting (50 - 50 =
        // 0) and block 6 is due 10 ms after the start.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * n) - kLead);
        std::vector<float> values(kFrames * 2);
        for (std::uint64_t f = 0; f < kFrames; ++f) {
            // The time follows from the frame's place in the whole tone, so the sine runs on
            // smoothly from block to block: block 3 begins at frame 1440, or 0.03 s. Starting each
            // block at zero would break the wave at frequencies that are not multiples of 100 Hz.
            const double t = static_cast<double>(n * kFrames + f) / kRate;
            values[f * 2] = values[f * 2 + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * t));
        }
        auto block = std::make_shared<quorel_media_tool::BlockAudioSample>(
            quorel_sample::AudioSampleChannelLayout::stereo(), kRate, kFrames, quorel_time::Time{0, 1}, std::move(values));
        if (auto written = runtime.block_on(opened->write(std::move(block))); !written) {
            return fail(written.error().text());
        }
    }
    // What is still queued plays before the stream stops.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * blocks) + kLead * 2);
    // Returning destroys the sink and with it the stream, so the wait has to come first. For one
    // second of tone, the last block is due at 940 ms and the return at 1100 ms.
    return 0;
}

// A known command with the wrong number of arguments falls through to the general usage line at
// the end. Only play takes any number and reports its own usage.
int run(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string command = args.empty() ? "" : args[0];
    if (command == "select" && args.size() == 2) {
        return select(args[1]);
    }
    if (command == "convert" && args.size() >= 2) {
        return convert(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    }
    if (command == "buffer" && args.size() == 3) {
        const auto rate = number_of<std::uint32_t>(args[1]);
        const auto channels = number_of<std::uint32_t>(args[2]);
        if (!rate || !channels) {
            return fail("usage: quorel-audio-out buffer <rate> <channels>");
        }
        return buffer(*rate, *channels);
    }
    if (command == "play") {
        double seconds = 2;
        double frequency = 440;
        // Options come as name and value, hence the step of two. A name without a value gives
        // nullopt and ends in the usage error; of a repeated option the last value counts.
        for (std::size_t i = 1; i < args.size(); i += 2) {
            const auto value = i + 1 < args.size() ? number_of<double>(args[i + 1]) : std::nullopt;
            // Infinity and NaN do parse as doubles, and they or a negative length would make the
            // cast to an unsigned block count in play() undefined.
            if (!value || !std::isfinite(*value) || *value < 0 || (args[i] != "--seconds" && args[i] != "--freq")) {
                return fail("usage: quorel-audio-out play [--seconds S] [--freq F]");
            }
            (args[i] == "--seconds" ? seconds : frequency) = *value;
        }
        return play(seconds, frequency);
    }
    return fail("usage: quorel-audio-out select|convert|buffer|play ...");
}

}  // namespace

// The logger is installed before the command runs, so that what the sink logs while opening is not
// lost. It writes to standard error, which leaves standard output to the results alone.
int main(int argc, char** argv) {
    using quorel_log::logger::terminal::ColorStream;
    using quorel_log::logger::terminal::TerminalLogger;
    static_cast<void>(quorel_log::set_logger(std::make_unique<TerminalLogger>(
        quorel_log::LevelFilter::Debug, "quorel-audio-out", ColorStream(STDERR_FILENO, false),
        ColorStream(STDERR_FILENO, false))));
    quorel_log::set_max_level(quorel_log::LevelFilter::Debug);
    // The status is kept rather than returned at once, so that the log is flushed after the
    // command's last record and before the process ends.
    const int status = run(argc, argv);
    quorel_log::flush();
    return status;
}
