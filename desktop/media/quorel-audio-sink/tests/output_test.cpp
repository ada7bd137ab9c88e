// What the data callback hands the device: converted values, silence where
// nothing is queued, and the sink's stream on a device of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "audio_block.hpp"
#include "fake_device.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_audio_sink/sink.hpp"
#include "quorel_log_testing/capture.hpp"

namespace {

using namespace quorel_audio_sink_test;
using quorel_audio_sink::sink::AudioSink;
using quorel_audio_sink::sink::convert_value;
using quorel_audio_sink::sink::OutputCallbackState;
using quorel_audio_sink::sink::silence_value;
using quorel_audio_sink::sink::write_output;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

template <class T>
std::vector<T> converted(std::initializer_list<float> values) {
    std::vector<T> out;
    for (float value : values) {
        out.push_back(convert_value<T>(value));
    }
    return out;
}

TEST(OutputConversion, ScalesLimitsAndTruncates) {
    const auto values = {1.0f, -1.0f, 0.5f, 1.5f, -0.00001f, kNan};
    EXPECT_EQ(converted<std::int16_t>(values), (std::vector<std::int16_t>{32767, -32768, 16384, 32767, 0, 0}));
    EXPECT_EQ(converted<std::uint16_t>(values), (std::vector<std::uint16_t>{65535, 0, 49152, 65535, 32768, 32768}));
    EXPECT_EQ(converted<std::int8_t>(values), (std::vector<std::int8_t>{127, -128, 64, 127, 0, 0}));
    EXPECT_EQ(converted<std::uint8_t>(values), (std::vector<std::uint8_t>{255, 0, 192, 255, 128, 128}));
    EXPECT_EQ(converted<std::int32_t>(values),
              (std::vector<std::int32_t>{2147483647, -2147483647 - 1, 1073741824, 2147483647, -21474, 0}));
    EXPECT_EQ(converted<std::uint32_t>(values),
              (std::vector<std::uint32_t>{4294967295u, 0, 3221225472u, 4294967295u, 2147462174u, 2147483648u}));
    EXPECT_EQ(converted<std::int64_t>({1.0f, -1.0f, 0.5f, kNan}),
              (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max(),
                                         std::numeric_limits<std::int64_t>::min(), std::int64_t{1} << 62, 0}));
    EXPECT_EQ(converted<std::uint64_t>({1.0f, -1.0f, kNan}),
              (std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max(), 0, std::uint64_t{1} << 63}));
    EXPECT_EQ(converted<float>({1.5f, -0.00001f}), (std::vector<float>{1.5f, -0.00001f}));
    EXPECT_TRUE(std::isnan(convert_value<float>(kNan)));
    EXPECT_EQ(convert_value<double>(0.1f), static_cast<double>(0.1f));
}

template <class T>
void expect_silence_before_any_write(T silence) {
    SCOPED_TRACE(typeid(T).name());
    OutputCallbackState state{.buffer = quorel_audio_buffer::AudioBuffer(48000, 2)};
    std::vector<T> out(64, T{1});
    write_output<T>(state, out);
    EXPECT_EQ(out, std::vector<T>(64, silence));
    EXPECT_EQ(silence_value<T>(), silence);
}

TEST(OutputCallback, APeriodBeforeAnyWriteIsSilence) {
    expect_silence_before_any_write<std::int8_t>(0);
    expect_silence_before_any_write<std::int16_t>(0);
    expect_silence_before_any_write<std::int32_t>(0);
    expect_silence_before_any_write<std::int64_t>(0);
    expect_silence_before_any_write<std::uint8_t>(128);
    expect_silence_before_any_write<std::uint16_t>(32768);
    expect_silence_before_any_write<std::uint32_t>(2147483648u);
    expect_silence_before_any_write<std::uint64_t>(9223372036854775808u);
    expect_silence_before_any_write<float>(0.0f);
    expect_silence_before_any_write<double>(0.0);
}

std::shared_ptr<const quorel_sample::AudioSample> constant_block(std::uint32_t rate, std::uint64_t frames, float value,
                                                                  quorel_time::Time time = {0, 1}) {
    return std::make_shared<quorel_media_tool::BlockAudioSample>(quorel_sample::AudioSampleChannelLayout::stereo(), rate,
                                                                 frames, time, std::vector<float>(frames * 2, value));
}

std::expected<void, quorel_audio_buffer::AudioError> write(const AudioSink& sink,
                                                           std::shared_ptr<const quorel_sample::AudioSample> block) {
    auto runtime = quorel_async::Runtime::current_thread("sink-test");
    return runtime.block_on(sink.write(std::move(block)));
}

// The sink on a device that offers I16 stereo at 48 kHz: its stream plays
// silence, then the written values converted, then silence for what a
// period asks beyond them; the scratch grows once, to the largest period.
TEST(OutputCallback, TheSinkPlaysItsBufferThroughTheStream) {
    auto device = std::make_unique<FakeDevice>(std::vector{range(2, 48000, 48000, OutputSampleFormat::I16)});
    auto* fake = device.get();
    auto stream = fake->stream;
    auto sink = AudioSink::open(std::move(device));
    ASSERT_TRUE(sink.has_value()) << sink.error().text();
    EXPECT_EQ(fake->built_format, OutputSampleFormat::I16);
    EXPECT_EQ(sink->config(), (OutputConfig{2, 48000}));
    ASSERT_TRUE(stream->playing);

    std::vector<std::int16_t> period(2048, 7);
    stream->data(std::as_writable_bytes(std::span(period)), std::nullopt);
    EXPECT_EQ(period, std::vector<std::int16_t>(2048, 0));

    ASSERT_TRUE(write(*sink, constant_block(48000, 1024, 0.5f)).has_value());
    std::vector<std::int16_t> larger(3000, 7);
    stream->data(std::as_writable_bytes(std::span(larger)), std::nullopt);
    EXPECT_EQ(std::vector<std::int16_t>(larger.begin(), larger.begin() + 2048), std::vector<std::int16_t>(2048, 16384));
    EXPECT_EQ(std::vector<std::int16_t>(larger.begin() + 2048, larger.end()), std::vector<std::int16_t>(952, 0));

    // A block of another rate is the writer's error; the stream goes on.
    auto refused = write(*sink, constant_block(44100, 1024, 0.25f));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "unable to resample audio");

    auto& log = quorel_log::testing::captured_log();
    log.take();
    stream->error(OutputError{"Connection terminated"});
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, quorel_log::Level::Error);
    EXPECT_EQ(lines[0].message, "Error building output sound stream: Connection terminated");

    { auto dropped = std::move(*sink); }
    EXPECT_TRUE(stream->dropped);
}

TEST(OutputCallback, TheScratchGrowsToTheLargestPeriodOnly) {
    OutputCallbackState state{.buffer = quorel_audio_buffer::AudioBuffer(48000, 2)};
    EXPECT_EQ(state.scratch.size(), 1024u);
    std::vector<float> small(512);
    write_output<float>(state, small);
    EXPECT_EQ(state.scratch.size(), 1024u);
    std::vector<float> large(2048);
    write_output<float>(state, large);
    EXPECT_EQ(state.scratch.size(), 2048u);
    write_output<float>(state, small);
    EXPECT_EQ(state.scratch.size(), 2048u);
}

// A period handed out; its frames of `value` at its start.
std::size_t leading_frames(FakeStreamCallbacks& stream, std::size_t frames, float value) {
    std::vector<float> period(frames * 2, 7.0f);
    stream.data(std::as_writable_bytes(std::span(period)), std::nullopt);
    std::size_t count = 0;
    while (count < period.size() && period[count] == value) {
        ++count;
    }
    EXPECT_TRUE(std::all_of(period.begin() + static_cast<std::ptrdiff_t>(count), period.end(),
                            [](float rest) { return rest == 0.0f; }));
    return count / 2;
}

// A block that comes after the stream padded silence in its place is late by
// that silence: as much of it is dropped but the first 30 ms (1440 frames),
// less what the producer dropped itself (a gap in the times), and nothing in
// a new run.
TEST(OutputCallback, SilenceHandedOutInPlaceOfSoundIsTakenFromTheSoundThatFollows) {
    constexpr std::int64_t kRate = 48000;
    enum class Then { Follows, Skips200, Seeks, Restarts };
    struct Case {
        const char* name;
        bool sounded;
        std::size_t padded;
        Then then;
        std::size_t dropped;
    };
    const Case cases[] = {
        {"a hold-up", true, 2400, Then::Follows, 960},
        {"a short hold-up", true, 1000, Then::Follows, 0},
        {"a hold-up in which the producer dropped late sound", true, 2400, Then::Skips200, 760},
        {"a seek", true, 2400, Then::Seeks, 0},
        {"a play after a pause", true, 2400, Then::Restarts, 0},
        {"a wait longer than the most owed", true, 12000, Then::Follows, 0},
        {"silence before the first sound", false, 2400, Then::Follows, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = std::make_unique<FakeDevice>(std::vector{range(2, 48000, 48000, OutputSampleFormat::F32)});
        auto stream = device->stream;
        auto sink = AudioSink::open(std::move(device));
        ASSERT_TRUE(sink.has_value()) << sink.error().text();
        std::int64_t next = 0;
        if (c.sounded) {
            ASSERT_TRUE(write(*sink, constant_block(48000, 1024, 0.5f, {0, kRate})).has_value());
            EXPECT_EQ(leading_frames(*stream, 1024, 0.5f), 1024u);
            next = 1024;
        }
        EXPECT_EQ(leading_frames(*stream, c.padded, 0.5f), 0u);
        switch (c.then) {
            case Then::Follows: break;
            case Then::Skips200: next += 200; break;
            case Then::Seeks: next = 10 * kRate; break;
            case Then::Restarts: sink->restart(); break;
        }
        ASSERT_TRUE(write(*sink, constant_block(48000, 1024, 0.25f, {next, kRate})).has_value());
        ASSERT_TRUE(write(*sink, constant_block(48000, 1024, 0.25f, {next + 1024, kRate})).has_value());
        EXPECT_EQ(leading_frames(*stream, 2048, 0.25f), 2048 - c.dropped);
    }
}

// A run's first sound, 0.1 s ahead of the clock that was read after it was
// written, is heard when the clock reaches its time: a device that holds
// 40 ms before what it is handed is given 60 ms (2880 frames) of silence
// first; one that holds 150 ms loses the 50 ms (2400 frames) it would play
// late from the block's start. Until that reading comes the block waits;
// a producer that never reads its clock out is played at once. Within a
// millisecond, less what the test's own steps between the clock's reading
// and the device's call took (the block is placed by the reading's instant,
// and that much later on the device's buffer): a busy machine holds them up
// by milliseconds.
TEST(OutputCallback, ARunsFirstBlockIsHeardWhenTheClockReachesIt) {
    constexpr std::int64_t kRate = 48000;
    struct Case {
        const char* name;
        bool clock_read;
        std::chrono::milliseconds delay;
        std::size_t silence;
        std::size_t sound;
    };
    const Case cases[] = {
        {"a device that holds less than the lead", true, std::chrono::milliseconds(40), 2880, 9600 - 2880},
        {"a device that holds more than the lead", true, std::chrono::milliseconds(150), 0, 10240 - 2400},
        {"a producer without a clock", false, std::chrono::milliseconds(40), 0, 9600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = std::make_unique<FakeDevice>(std::vector{range(2, 48000, 48000, OutputSampleFormat::F32)});
        auto stream = device->stream;
        auto sink = AudioSink::open(std::move(device));
        ASSERT_TRUE(sink.has_value()) << sink.error().text();
        if (c.clock_read) {
            sink->clock_at(0.0);
        }
        sink->restart();
        // Ten whole blocks of the buffer's.
        ASSERT_TRUE(write(*sink, constant_block(48000, 10240, 0.5f, {kRate / 10, kRate})).has_value());
        std::vector<float> period(9600 * 2, 7.0f);
        const auto read = std::chrono::steady_clock::now();
        if (c.clock_read) {
            stream->data(std::as_writable_bytes(std::span(period)), c.delay);
            EXPECT_TRUE(std::all_of(period.begin(), period.end(), [](float value) { return value == 0.0f; }));
            sink->clock_at(0.0);
        }
        stream->data(std::as_writable_bytes(std::span(period)), c.delay);
        const double steps =
            c.clock_read ? std::chrono::duration<double>(std::chrono::steady_clock::now() - read).count() * kRate : 0.0;
        const auto silence = static_cast<std::size_t>(
            std::find_if(period.begin(), period.end(), [](float value) { return value != 0.0f; }) - period.begin());
        const auto sound = static_cast<std::size_t>(std::count(period.begin(), period.end(), 0.5f));
        // As many frames as wanted, or fewer by up to the steps' time.
        const auto placed = [steps](std::size_t got, std::size_t want) {
            const auto value = static_cast<double>(got);
            const auto wanted = static_cast<double>(want);
            return value <= wanted + 48 && value >= wanted - steps - 48;
        };
        EXPECT_PRED2(placed, silence / 2, c.silence) << "steps: " << steps << " frames";
        // The sound follows the silence: what the steps took from the
        // silence is sound, up to the period's end.
        EXPECT_PRED2(placed, sound / 2, std::min(c.silence + c.sound - silence / 2, 9600 - silence / 2))
            << "steps: " << steps << " frames";
    }
}

// A clock read at either end of the timeline's range, far from the run's
// first block, and nothing overflows: a run a day or more ahead of its clock
// waits in silence until a reading places it; one as far behind is late by
// all its length, which the output drops.
TEST(OutputCallback, AClockFarFromTheRunPlacesItAtADayAtMost) {
    struct Case {
        double clock;
        bool heard;
    };
    for (const Case& c : {Case{-1e10, true}, Case{1e10, false}, Case{9.2e12, false}}) {
        SCOPED_TRACE(c.clock);
        auto device = std::make_unique<FakeDevice>(std::vector{range(2, 48000, 48000, OutputSampleFormat::F32)});
        auto stream = device->stream;
        auto sink = AudioSink::open(std::move(device));
        ASSERT_TRUE(sink.has_value()) << sink.error().text();
        sink->clock_at(0.0);
        sink->restart();
        ASSERT_TRUE(write(*sink, constant_block(48000, 10240, 0.5f, {0, 48000})).has_value());
        sink->clock_at(c.clock);
        std::vector<float> period(480 * 2, 7.0f);
        stream->data(std::as_writable_bytes(std::span(period)), std::chrono::milliseconds(40));
        EXPECT_TRUE(std::all_of(period.begin(), period.end(), [](float value) { return value == 0.0f; }));
        sink->clock_at(0.0);
        bool heard = false;
        for (int i = 0; i < 3 && !heard; ++i) {
            std::vector<float> next(9600 * 2, 7.0f);
            stream->data(std::as_writable_bytes(std::span(next)), std::chrono::milliseconds(40));
            heard = std::find(next.begin(), next.end(), 0.5f) != next.end();
        }
        EXPECT_EQ(heard, c.heard);
    }
}

TEST(OutputCallback, TheDevicesFailuresAreTheSinksErrors) {
    auto& log = quorel_log::testing::captured_log();
    {
        auto device = std::make_unique<FakeDevice>(std::vector{range(2, 48000, 48000, OutputSampleFormat::F32)});
        device->build_error = OutputError{"The stream cannot be built"};
        auto sink = AudioSink::open(std::move(device));
        ASSERT_FALSE(sink.has_value());
        EXPECT_EQ(sink.error().message, "The stream cannot be built");
    }
    {
        auto device = std::make_unique<FakeDevice>(std::vector{range(2, 48000, 48000, OutputSampleFormat::F32)});
        device->play_error = OutputError{"Access denied"};
        auto stream = device->stream;
        log.take();
        auto sink = AudioSink::open(std::move(device));
        ASSERT_FALSE(sink.has_value());
        EXPECT_EQ(sink.error().message, "Access denied");
        EXPECT_TRUE(stream->dropped);
        const auto lines = log.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, quorel_log::Level::Info);
        EXPECT_EQ(lines[0].message,
                  "Using audio output configuration: { channels: 2, sample_rate: 48000, buffer_size: Default } with "
                  "format: F32");
    }
}

}  // namespace
