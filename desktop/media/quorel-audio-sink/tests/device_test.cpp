// The sink on PulseAudio: the default device of the test's own server, no
// server at all, and a server that goes while the stream plays.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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

}  // namespace
