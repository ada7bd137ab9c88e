#pragma once

// The audio output layer under the sink: the default output device, what it
// supports, and output streams whose data callback runs on a thread of the
// layer's own, filling each device buffer the device asks for. On this
// platform the device is the PulseAudio server's default sink.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorel_audio_sink::output {

// The sample format of a device buffer. Unsigned formats are silent at the
// middle of their range.
enum class OutputSampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "F32", "I16", ...
std::string_view format_name(OutputSampleFormat format);
std::optional<OutputSampleFormat> format_named(std::string_view name);

// What a stream is built with. The buffer size is always the layer's own
// choice.
struct OutputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;

    std::string text() const;
    friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
};

struct BufferSizeRange {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
};

// One entry of what a device supports; both rate bounds are included.
struct SupportedOutputRange {
    std::uint16_t channels = 0;
    std::uint32_t min_sample_rate = 0;
    std::uint32_t max_sample_rate = 0;
    // Unknown when empty.
    std::optional<BufferSizeRange> buffer_size;
    OutputSampleFormat sample_format = OutputSampleFormat::F32;

    std::string text() const;
};

// The layer's error, in its own words.
struct OutputError {
    std::string description;
};

// Fills one device buffer completely: frames x channels values of the
// stream's format, interleaved. `delay`: how long after the call the
// buffer's first frame is heard (what the device still holds before it);
// empty where the layer cannot say.
using DataCallback =
    std::move_only_function<void(std::span<std::byte>, std::optional<std::chrono::microseconds> delay)>;
// Errors that occur while the stream runs.
using ErrorCallback = std::move_only_function<void(const OutputError&)>;

// Where a playing stream stood: how much of it the device had played
// (silence included, latency taken off what was written) at an instant of
// the steady clock.
struct PlayedPosition {
    std::chrono::microseconds played{};
    std::chrono::steady_clock::time_point at;
    friend bool operator==(const PlayedPosition&, const PlayedPosition&) = default;
};

// Dropping a stream stops it; the callbacks, and what they own, go with it.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual std::expected<void, OutputError> play() = 0;
    // The position the layer's thread reported last; nothing before it
    // reported one, or where the layer cannot say. Never waits for the
    // layer's thread, which may itself be waiting for the data callback's
    // queue: a reader that drives asynchronous tasks must not block on it.
    virtual std::optional<PlayedPosition> played() const { return std::nullopt; }
};

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    // Asks the device afresh on every call.
    virtual std::expected<std::vector<SupportedOutputRange>, OutputError> supported_output_configs() const = 0;
    virtual std::expected<std::unique_ptr<OutputStream>, OutputError> build_output_stream(const OutputConfig& config,
                                                                                          OutputSampleFormat format,
                                                                                          DataCallback data,
                                                                                          ErrorCallback error) = 0;
};

// The default sink of the PulseAudio server of the environment (never a
// server started for the call); null without a server or a default sink.
std::unique_ptr<OutputDevice> default_output_device();

}  // namespace quorel_audio_sink::output
