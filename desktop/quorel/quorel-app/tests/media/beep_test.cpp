// The countdown beep: the stored WAV and its reader, and the player against
// a PulseAudio server with a null sink that the test starts itself, whose
// monitor it records to hear the beeps.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "run_process.hpp"
#include "quorel/process/main/runtime/actors/sound_effect/actor.hpp"
#include "quorel_log_testing/capture.hpp"
#include "monitor_recorder.hpp"
#include "sound_server_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace sound_effect = quorel::process::main::runtime::actors::sound_effect;
using quorel::testing::LiveProcess;
using namespace std::chrono_literals;

TEST(BeepSound, TheStoredWavDecodesToTheTone) {
    auto sound = sound_effect::decode_wav(sound_effect::beep_wav());
    ASSERT_TRUE(sound.has_value()) << sound.error();
    EXPECT_EQ(sound->sample_rate, 44100u);
    EXPECT_EQ(sound->channels, 1u);
    ASSERT_EQ(sound->samples.size(), 4872u);
    float peak = 0;
    std::size_t first = 0;
    std::size_t last = 0;
    for (std::size_t i = 0; i < sound->samples.size(); ++i) {
        peak = std::max(peak, std::abs(sound->samples[i]));
        if (sound->samples[i] != 0) {
            first = first == 0 ? i : first;
            last = i;
        }
    }
    EXPECT_NEAR(peak, 0.31, 0.001);
    EXPECT_EQ(first, 312u);  // the sine starts at zero on sample 311
    EXPECT_LT(last, 4872u - 151u);

    std::vector<std::uint8_t> wav(sound_effect::beep_wav().begin(), sound_effect::beep_wav().end());
    struct Case {
        std::string name;
        std::function<void(std::vector<std::uint8_t>&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"not riff", [](auto& b) { b[0] = 'X'; }, "not a RIFF/WAVE file"},
        {"pcm", [](auto& b) { b[20] = 1; }, "unsupported sample format: 1 with 32 bits"},
        {"truncated", [](auto& b) { b.resize(b.size() - 10); }, "truncated chunk"},
        {"no data", [](auto& b) { b.resize(48); }, "missing data chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = wav;
        c.change(bytes);
        EXPECT_EQ(sound_effect::decode_wav(bytes).error(), c.error);
    }
}

using SoundServer = quorel_sound_test::SoundServerTest;

TEST_F(SoundServer, EightQueuedBeepsPlayTogetherInTheMixer) {
    auto& capture = quorel_log::testing::captured_log();
    // One beep peaks at 0.31, and so would beeps played one after another:
    // louder shows two or more sounding at once. The beeps start a server
    // round trip apart, each at its own phase of the tone, so their sum's
    // peak varies from round to round; the margin is for the resampler.
    constexpr float kTogether = 0.4f;
    // A null sink renders on a timer, and a loaded machine can drop a short
    // sound from its monitor: a few rounds, of which one must be heard.
    float loudest = 0;
    for (int round = 0; round < 5 && loudest <= kTogether; ++round) {
        auto [sender, receiver] =
            quorel_async::mpsc::channel<sound_effect::BeepRequest>(sound_effect::kRequestCapacity);
        for (int i = 0; i < 8; ++i) {
            EXPECT_TRUE(sender.try_send(sound_effect::BeepRequest{}).has_value()) << i;
        }
        EXPECT_FALSE(sender.try_send(sound_effect::BeepRequest{}).has_value());
        quorel_sound_test::MonitorRecorder recorder(server_.address(), 25);
        ASSERT_TRUE(recorder.error().empty()) << recorder.error();
        ASSERT_TRUE(recorder.wait_until_recording()) << recorder.error();
        capture.take();
        std::thread player([receiver = std::move(receiver)]() mutable { sound_effect::play_beep(std::move(receiver)); });
        // The player stays connected, as in the application, until the
        // recording ends.
        loudest = std::max(loudest, recorder.peak());
        { auto dropped = std::move(sender); }
        player.join();
        EXPECT_TRUE(recorder.error().empty()) << recorder.error();
        for (const auto& line : capture.take()) {
            ADD_FAILURE() << line.message;
        }
    }
    // The beep waits in the server's sample cache.
    LiveProcess samples("/usr/bin/pactl", {"list", "samples", "short"}, {{"PULSE_SERVER", server_.address()}});
    EXPECT_EQ(samples.wait(10s), 0);
    EXPECT_NE(samples.out().find("quorel-countdown-beep\tfloat32le 1ch 44100Hz"), std::string::npos) << samples.out();
    EXPECT_GT(loudest, kTogether);
}

TEST_F(SoundServer, HandleRequestsReachThePlayerAndEndWithIt) {
    auto runtime = quorel_async::Runtime::multi_thread("beep-test", 1);
    std::optional<sound_effect::SoundEffectActorHandle> handle(sound_effect::spawn(runtime.executor()));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(runtime.block_on(handle->request_beep()).has_value());
    }
    handle.reset();
}

TEST(SoundWithoutServer, ThePlayerLogsOnceAndRequestsFail) {
    quorel::testing::TempDir dir;
    ::setenv("PULSE_SERVER", ("unix:" + (dir.path() / "none").string()).c_str(), 1);
    auto& capture = quorel_log::testing::captured_log();
    capture.take();
    auto runtime = quorel_async::Runtime::multi_thread("beep-none-test", 1);
    auto handle = sound_effect::spawn(runtime.executor());
    std::vector<std::string> errors;
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        std::this_thread::sleep_for(20ms);
        refused = !runtime.block_on(handle.request_beep()).has_value();
    }
    for (const auto& line : capture.take()) {
        if (line.target == "quorel::process::main::runtime::actors::sound_effect") {
            errors.push_back(line.message);
        }
    }
    ::unsetenv("PULSE_SERVER");
    EXPECT_TRUE(refused);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to create audio stream: ", 0), 0u) << errors[0];
}

}  // namespace
