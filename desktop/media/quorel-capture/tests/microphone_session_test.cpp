// Capturing microphones: the choice of format, and sessions against a
// PulseAudio server of the test's own whose sine source is the microphone.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>

#include "quorel_capture/capture.hpp"
#include "quorel_capture/microphone_session.hpp"
#include "quorel_log_testing/capture.hpp"
#include "sound_server_test.hpp"
#include "waits.hpp"

namespace {

using namespace std::chrono_literals;
namespace capture = quorel_capture::linux::capture;
namespace mic = capture::microphone;
using capture::CaptureErrorPacket;
using capture::CapturePacket;
using mic::source::NativeMicrophoneSource;
using mic::source::SupportedConfig;
using quorel_capture::linux::SharedSource;
using quorel_capture_test::next;

quorel_shared_pool::SharedPoolConfig microphone_pool_config() {
    return {.drop_delay_ms = 100, .name = "microphonetest-" + std::to_string(::getpid()), .delayed_drop = false};
}

TEST(MicrophoneFormat, TheBestConfigurationPrefers48kThen44kThenTheHighestRate) {
    struct Case {
        std::vector<SupportedConfig> offered;
        SupportedConfig chosen;
    };
    const Case cases[] = {
        {{{2, 96000}, {1, 48000}}, {1, 48000}},
        {{{2, 44100}, {2, 48000}}, {2, 48000}},
        {{{1, 22050}, {2, 16000}}, {1, 22050}},
        {{{1, 48000}, {2, 48000}}, {2, 48000}},
        {{{1, 44100}, {2, 96000}, {1, 88200}}, {1, 44100}},
    };
    for (const Case& c : cases) {
        const auto chosen = mic::session::best_supported_config(c.offered);
        ASSERT_TRUE(chosen) << chosen.error().message;
        EXPECT_EQ(*chosen, c.chosen) << mic::session::debug_text(c.chosen);
    }
    EXPECT_EQ(mic::session::best_supported_config({}).error().message, "No supported configs found");
}

class MicrophoneCapture : public quorel_sound_test::SoundServerTest {
protected:
    void SetUp() override {
        SoundServerTest::SetUp();
        quorel_log::testing::captured_log().take();
    }

    static SharedSource sine(std::vector<SupportedConfig> configs, std::string id = "quorel_sine") {
        return std::make_shared<NativeMicrophoneSource>(std::move(id), "Sine source at 440 Hz", std::move(configs));
    }
    static std::shared_ptr<const quorel_sample::AudioSample> next_block(capture::PacketReceiver& receiver) {
        auto packet = next(receiver, [](const CapturePacket&) { return true; });
        return packet ? std::get<CapturePacket::Audio>(packet->value).sample : nullptr;
    }
    static std::optional<CaptureErrorPacket> next_error(capture::ErrorReceiver& receiver) {
        return next(receiver, [](const CaptureErrorPacket&) { return true; });
    }

    // Waits, within ten seconds, for the shared-memory segment of the pool
    // buffer `name` (the folder's entries add a prefix of the user's).
    static bool segment_made(const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code unreadable;
            for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", unreadable)) {
                if (entry.path().filename().string().ends_with(name)) {
                    return true;
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    quorel_capture_test::LogWatch logs_;
};

TEST_F(MicrophoneCapture, TheSineArrivesIn10msBlocksOnTheMonotonicClock) {
    // Room for the 2 s that the test server's sine source sends at once.
    auto started = capture::start_in_pool(
        {.microphones = {{sine({{1, 44100}, {1, 48000}, {1, 96000}})}}, .microphone_capacity = 1000},
        microphone_pool_config());
    ASSERT_TRUE(started) << started.error().message;
    auto audio = started->subscribe_microphone();
    auto errors = started->subscribe_errors();
    const auto before = quorel_time::Time::now().value().value;
    ASSERT_TRUE(started->start_sessions());

    // The first blocks may hold the stream's start; the tone has settled after a few.
    std::shared_ptr<const quorel_sample::AudioSample> block;
    for (int i = 0; i < 10; ++i) {
        block = next_block(audio);
        ASSERT_TRUE(block);
    }
    EXPECT_EQ(block->samples(), 480u);
    EXPECT_EQ(block->sample_rate(), 48000u);
    EXPECT_EQ(block->channel_layout(), quorel_sample::AudioSampleChannelLayout::mono());
    EXPECT_EQ(block->format(), quorel_sample::AudioSampleFormat::PackedF32);
    EXPECT_NEAR(block->peak(), 0.5, 0.05);
    // Recorded before it was read, and after the first block was asked for,
    // less the stream's latency: the test server's sine source reports up to
    // its configured 2 s (a loaded machine saw 1.2 s), so 3 s before; any
    // other clock would be far off.
    const auto now = quorel_time::Time::now().value().value;
    EXPECT_LT(block->time().value, now);
    EXPECT_GT(block->time().value, before - 3'000'000'000);
    EXPECT_TRUE(logs_.logged(
        "Using config SupportedConfig { channels: 1, sample_rate: 48000 } for microphone source Sine source at 440 Hz"));

    // The source sends 2 s at a time; the blocks still follow each other
    // 10 ms apart, by their samples, across its chunks. The clock was set
    // right, wherever in a chunk the stream first ran empty: for ten seconds,
    // past a window of the clock's comparisons, nothing is corrected.
    std::int64_t previous = block->time().value;
    for (int i = 0; i < 1000; ++i) {
        const auto later = next_block(audio);
        ASSERT_TRUE(later) << i;
        ASSERT_EQ(later->time().value - previous, 10'000'000) << i;
        previous = later->time().value;
    }
    EXPECT_EQ(logs_.count("Microphone Sine source at 440 Hz"), 0u);
    EXPECT_LT(previous, quorel_time::Time::now().value().value);

    ASSERT_TRUE(started->stop());
    EXPECT_TRUE(logs_.logged("Stopping microphone capture thread"));
    EXPECT_EQ(errors.try_recv().error().kind, quorel_async::broadcast::TryRecvError::Kind::Empty);
}

// A stop must not wait for the device's next block: a source that sends
// nothing (here one suspended from the start) would keep the thread, and a
// service that ends after its sessions, for as long as it stays silent.
TEST_F(MicrophoneCapture, AStopEndsTheSessionWhileItsSourceSendsNothing) {
    ASSERT_EQ(server_.pactl({"suspend-source", "quorel_sine", "1"}), 0);
    {
        auto started = capture::start_in_pool({.microphones = {{sine({{1, 48000}})}}}, microphone_pool_config());
        ASSERT_TRUE(started) << started.error().message;
        auto audio = started->subscribe_microphone();
        ASSERT_TRUE(started->start_sessions());
        // The thread takes the buffer of its first block after it last
        // looked for a stop, just before it waits for the block.
        ASSERT_TRUE(segment_made(microphone_pool_config().name + "_1920_0"));
        ASSERT_TRUE(started->stop());
        EXPECT_TRUE(logs_.logged("Stopping microphone capture thread"));
        EXPECT_EQ(audio.try_recv().error().kind, quorel_async::broadcast::TryRecvError::Kind::Empty);
        // The stop alone ends the thread, before the capture is dropped.
        EXPECT_TRUE(quorel_capture_test::threads_ended("microphone-ses"));
    }
    EXPECT_EQ(logs_.count("Error running microphone capture"), 0u);
    // Dropped after its stop, the capture sends no second one into a
    // closed channel: a healthy stop logs no error.
    EXPECT_EQ(logs_.count("Error sending stop request to microphone session"), 0u);
}

TEST_F(MicrophoneCapture, AStereoBlockFillsOneSharedBufferOf3840Bytes) {
    auto started = capture::start_in_pool({.microphones = {{sine({{2, 48000}})}}}, microphone_pool_config());
    ASSERT_TRUE(started) << started.error().message;
    auto audio = started->subscribe_microphone();
    ASSERT_TRUE(started->start_sessions());
    const auto block = next_block(audio);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->samples(), 480u);
    EXPECT_EQ(block->channel_layout(), quorel_sample::AudioSampleChannelLayout::stereo());
    const auto data = block->data();
    EXPECT_EQ(data->samples().size(), 960u);
    ASSERT_TRUE(data->shared());
    EXPECT_EQ(data->shared()->size, 3840u);
}

TEST_F(MicrophoneCapture, AMissingOrUnloadedSourceEndsTheSessionWithOneErrorPacket) {
    ASSERT_EQ(server_.pactl({"load-module", "module-sine-source", "source_name=quorel_going", "rate=48000"}), 0);
    auto started = capture::start_in_pool(
        {.microphones = {{sine({{1, 48000}}, "quorel_going")}, {sine({{1, 48000}}, "quorel_absent")}}},
        microphone_pool_config());
    ASSERT_TRUE(started) << started.error().message;
    // The absent source's set-up fails before anybody listens: its packet
    // must still come after the subscription, and the start reach it.
    EXPECT_TRUE(logs_.logged("Error running microphone capture: Device invalidated"));
    auto audio = started->subscribe_microphone();
    auto errors = started->subscribe_errors();
    ASSERT_TRUE(started->start_sessions());

    const auto absent = next_error(errors);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->source->id(), "quorel_absent");
    EXPECT_EQ(absent->error->message, "Device invalidated");

    ASSERT_TRUE(next_block(audio));
    ASSERT_EQ(server_.pactl({"unload-module", "module-sine-source"}), 0);
    const auto gone = next_error(errors);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->source->id(), "quorel_going");
    EXPECT_TRUE(gone->error->message.starts_with("Error getting buffer for microphone capture: ")) << gone->error->message;
    EXPECT_TRUE(logs_.logged("Error running microphone capture: Error getting buffer for microphone capture: "));
    EXPECT_EQ(errors.try_recv().error().kind, quorel_async::broadcast::TryRecvError::Kind::Empty);
}

TEST_F(MicrophoneCapture, AStopBeforeTheStartEndsQuietlyAndLaterStopsAreLogged) {
    const quorel_shared_pool::ProducerPool pool(microphone_pool_config());
    auto microphones = quorel_async::broadcast::channel<CapturePacket>(4).first;
    auto errors = quorel_async::broadcast::channel<CaptureErrorPacket>(4).first;
    auto audio = microphones.subscribe();
    auto error_packets = errors.subscribe();
    auto session = mic::session::spawn({sine({{1, 48000}})}, pool, microphones, errors);
    ASSERT_TRUE(session) << session.error().message;
    mic::session::stop(*session);

    // Once the thread has ended, its control channel is closed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (session->send(true) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    mic::session::stop(*session);
    EXPECT_TRUE(logs_.logged("Error sending stop request to microphone session: sending on a closed channel"));
    EXPECT_TRUE(mic::start_sessions({}));
    std::vector<mic::MicrophoneSession> sessions;
    sessions.push_back(std::move(*session));
    EXPECT_EQ(mic::start_sessions(sessions).error().message, "sending on a closed channel");
    EXPECT_EQ(audio.try_recv().error().kind, quorel_async::broadcast::TryRecvError::Kind::Empty);
    EXPECT_EQ(error_packets.try_recv().error().kind, quorel_async::broadcast::TryRecvError::Kind::Empty);
}

}  // namespace
