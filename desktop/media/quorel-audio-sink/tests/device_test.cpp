// The sink on PulseAudio: the default device of the test's own server, no
// server at all, and a server that goes while the stream plays.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorel_audio_sink/sink.hpp"
#include "quorel_log_testing/capture.hpp"
#include "sound_server_test.hpp"

namespace {

using namespace std::chrono_literals;
using quorel_audio_sink::output::OutputSampleFormat;
using quorel_audio_sink::sink::AudioSink;

using SoundServer = quorel_sound_test::SoundServerTest;

TEST(DefaultOutputDevice, WithoutAServerThereIsNone) {
    const auto folder = std::filesystem::temp_directory_path() / "quorel-no-sound-server";
    ::setenv("PULSE_SERVER", ("unix:" + (folder / "native").string()).c_str(), 1);
    EXPECT_EQ(quorel_audio_sink::output::default_output_device(), nullptr);
    auto sink = AudioSink::create();
    ::unsetenv("PULSE_SERVER");
    ASSERT_FALSE(sink.has_value());
    EXPECT_EQ(sink.error().message, "Default output device is not available");
}

// The null sink offers its own channels and rate in the three formats.
TEST_F(SoundServer, TheDefaultSinkIsTheDevice) {
    auto device = quorel_audio_sink::output::default_output_device();
    ASSERT_NE(device, nullptr);
    auto ranges = device->supported_output_configs();
    ASSERT_TRUE(ranges.has_value()) << ranges.error().description;
    ASSERT_EQ(ranges->size(), 3u);
    const OutputSampleFormat formats[] = {OutputSampleFormat::F32, OutputSampleFormat::I32, OutputSampleFormat::I16};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*ranges)[i].sample_format, formats[i]);
        EXPECT_EQ((*ranges)[i].channels, 2);
        EXPECT_EQ((*ranges)[i].min_sample_rate, (*ranges)[i].max_sample_rate);
        EXPECT_GT((*ranges)[i].min_sample_rate, 0u);
    }
}

bool wait_for_line(quorel_log::testing::CapturingLogger& log, std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& line : log.take()) {
            if (line.message == text) {
                return true;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A sink on the default device of `server`.
std::expected<AudioSink, quorel_audio_sink::sink::AudioError> sink_on(const quorel_sound_test::SoundServer& server) {
    ::setenv("PULSE_SERVER", server.address().c_str(), 1);
    auto sink = AudioSink::create();
    ::unsetenv("PULSE_SERVER");
    return sink;
}

// The stream of a server that ends fails; the sink logs the error and does
// nothing else, and goes without trouble.
TEST(DefaultOutputDevice, AServerThatGoesEndsTheStreamWithAnError) {
    auto& log = quorel_log::testing::captured_log();
    auto server = std::make_unique<quorel_sound_test::SoundServer>();
    ASSERT_EQ(server->error(), "");
    auto sink = sink_on(*server);
    ASSERT_TRUE(sink.has_value()) << sink.error().text();
    log.take();
    server.reset();
    EXPECT_TRUE(wait_for_line(log, "Error building output sound stream: Connection terminated"));
}

// The played position, read around the steady clock's: `before` and
// `after` bound the reading.
struct Reading {
    std::chrono::steady_clock::time_point before;
    std::optional<quorel_audio_sink::output::PlayedPosition> played;
    std::chrono::steady_clock::time_point after;
};

Reading read_played(const AudioSink& sink) {
    const auto before = std::chrono::steady_clock::now();
    auto played = sink.played();
    return Reading{before, played, std::chrono::steady_clock::now()};
}

// The device's played position: there once the server has reported the
// stream's timing, and gone once the server is. A new stream's first
// seconds are uneven (the null sink asks for nothing for a while, and the
// position stands until the server's next report); from then on, over two
// seconds of the machine's time, the position moves as far as the null sink's
// clock, which is the machine's, within what a busy machine's reports allow.
TEST(DefaultOutputDevice, ThePlayedPositionMovesWithTheDeviceAndEndsWithIt) {
    auto& log = quorel_log::testing::captured_log();
    auto server = std::make_unique<quorel_sound_test::SoundServer>();
    ASSERT_EQ(server->error(), "");
    auto sink = sink_on(*server);
    ASSERT_TRUE(sink.has_value()) << sink.error().text();
    // The position at the moment of reading, by its report's age.
    const auto at_reading = [](const Reading& reading) {
        return std::chrono::duration<double>(reading.played->played).count() +
               std::chrono::duration<double>(reading.before - reading.played->at).count();
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    Reading first = read_played(*sink);
    std::string last_window = "no position";
    bool kept_pace = false;
    while (!kept_pace && std::chrono::steady_clock::now() < deadline) {
        if (!first.played) {
            std::this_thread::sleep_for(10ms);
            first = read_played(*sink);
            continue;
        }
        // A report is never from the future.
        ASSERT_LE(first.played->at, first.after);
        Reading last = read_played(*sink);
        while (last.before - first.after < 2s) {
            std::this_thread::sleep_for(10ms);
            last = read_played(*sink);
        }
        ASSERT_TRUE(last.played.has_value());
        const double moved = at_reading(last) - at_reading(first);
        const double shortest = std::chrono::duration<double>(last.before - first.after).count();
        const double longest = std::chrono::duration<double>(last.after - first.before).count();
        kept_pace = moved > shortest * 0.9 && moved < longest * 1.1;
        last_window = std::to_string(moved) + " s in " + std::to_string(shortest) + " to " + std::to_string(longest);
        first = last;
    }
    EXPECT_TRUE(kept_pace) << last_window;

    log.take();
    server.reset();
    ASSERT_TRUE(wait_for_line(log, "Error building output sound stream: Connection terminated"));
    EXPECT_FALSE(sink->played().has_value());
}

// The stream's thread holds the layer's lock while the data callback runs,
// and the sink's callback waits there for its queue, whose writer may be the
// task that reads the position: reading it must not wait for that thread.
TEST_F(SoundServer, ThePlayedPositionIsThereWhileTheDataCallbackWaits) {
    auto device = quorel_audio_sink::output::default_output_device();
    ASSERT_NE(device, nullptr);
    auto ranges = device->supported_output_configs();
    ASSERT_TRUE(ranges.has_value() && !ranges->empty());
    std::atomic<bool> hold{false};
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto stream = device->build_output_stream(
        quorel_audio_sink::output::OutputConfig{ranges->front().channels, ranges->front().max_sample_rate},
        OutputSampleFormat::F32,
        [&](std::span<std::byte> bytes, std::optional<std::chrono::microseconds>) {
            std::memset(bytes.data(), 0, bytes.size());
            if (hold.exchange(false)) {
                held.set_value();
                released.wait();
            }
        },
        [](const quorel_audio_sink::output::OutputError&) {});
    ASSERT_TRUE(stream.has_value()) << stream.error().description;
    // Let go before the stream goes, whatever fails.
    bool let_go = false;
    const auto let_go_once = [&] {
        if (!std::exchange(let_go, true)) {
            release.set_value();
        }
    };
    const std::unique_ptr<void, std::function<void(void*)>> finally(&let_go, [&](void*) { let_go_once(); });
    ASSERT_TRUE((*stream)->play().has_value());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!(*stream)->played() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE((*stream)->played().has_value());
    hold = true;
    ASSERT_EQ(held.get_future().wait_for(60s), std::future_status::ready);
    auto reading = std::async(std::launch::async, [&] { return (*stream)->played(); });
    const auto status = reading.wait_for(30s);
    let_go_once();
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_TRUE(reading.get().has_value());
}

// A new stream's data callback is told, from its first call on, how long
// until what it is handed is heard: as long as the played position, once
// the server's reports have settled, says. Only sound that can still be
// heard in time is placed: a call held up past the buffer (a busy machine)
// hands out sound that is already late.
TEST_F(SoundServer, EachCallIsToldWhenWhatItIsHandedIsHeard) {
    auto device = quorel_audio_sink::output::default_output_device();
    ASSERT_NE(device, nullptr);
    auto ranges = device->supported_output_configs();
    ASSERT_TRUE(ranges.has_value() && !ranges->empty());
    const std::uint16_t channels = ranges->front().channels;
    const double rate = ranges->front().max_sample_rate;
    struct Call {
        double written = 0;
        std::chrono::steady_clock::time_point at;
        std::chrono::steady_clock::time_point heard;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    double written = 0;
    auto stream = device->build_output_stream(
        quorel_audio_sink::output::OutputConfig{channels, ranges->front().max_sample_rate}, OutputSampleFormat::F32,
        [&](std::span<std::byte> bytes, std::optional<std::chrono::microseconds> delay) {
            std::memset(bytes.data(), 0, bytes.size());
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(mutex);
            if (delay) {
                calls.push_back({written, now, now + *delay});
            }
            written += static_cast<double>(bytes.size() / (channels * sizeof(float))) / rate;
        },
        [](const quorel_audio_sink::output::OutputError&) {});
    ASSERT_TRUE(stream.has_value()) << stream.error().description;
    ASSERT_TRUE((*stream)->play().has_value());
    const auto settled = [&] {
        std::lock_guard lock(mutex);
        return !calls.empty() && std::chrono::steady_clock::now() - calls.front().at > 3s;
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(settled());
    const auto position = (*stream)->played();
    ASSERT_TRUE(position.has_value());
    std::vector<Call> told;
    {
        std::lock_guard lock(mutex);
        told = calls;
    }
    std::size_t placed = 0;
    double worst = 0;
    std::string where;
    for (std::size_t i = 0; i < told.size(); ++i) {
        const auto heard = position->at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(told[i].written) - position->played);
        if (heard <= told[i].at || heard > position->at) {
            continue;
        }
        ++placed;
        const double off = std::chrono::duration<double>(told[i].heard - heard).count();
        if (std::abs(off) > std::abs(worst)) {
            worst = off;
            where = "call " + std::to_string(i) + ", " +
                    std::to_string(std::chrono::duration<double>(told[i].at - told.front().at).count()) +
                    " s after the first";
        }
    }
    EXPECT_GT(placed, told.size() / 2);
    EXPECT_NEAR(worst, 0.0, 0.015) << where << " was told its sound is heard " << worst
                                   << " s off where the played position places it";
}

}  // namespace
