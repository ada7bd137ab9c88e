// The player service in its own process, started through `quorel-ipc spawn`
// on a PulseAudio server of the test's own, over files that ffmpeg makes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "monitor_recorder.hpp"
#include "run_process.hpp"
#include "sound_server.hpp"

namespace {

using namespace std::chrono_literals;

// A 320x240 picture at 30 frames a second and a 1 kHz tone, two seconds each.
struct Fixtures {
    // The members are set in declaration order, so both paths exist before the body builds its
    // commands from them. The folder must already be there, as ffmpeg is not asked to make it.
    explicit Fixtures(const std::filesystem::path& folder)
        : video(folder / "video.mp4"), audio(folder / "tone.wav") {
        const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i ";
        // The && stops at the first failure, so the tone is made once the video command has
        // returned 0. ffmpeg's -y overwrites files left at these paths instead of asking.
        ok = std::system((ffmpeg + "testsrc=size=320x240:rate=30:duration=2 -c:v mpeg4 -q:v 5 " + video.string()).c_str()) == 0 &&
             std::system((ffmpeg + "sine=frequency=1000:sample_rate=48000:duration=2 " + audio.string()).c_str()) == 0;
    }
    std::filesystem::path video;
    std::filesystem::path audio;
    // A constructor cannot use gtest's fatal assertions, so the outcome is kept here for SetUp to
    // check; it stays false unless both commands returned 0.
    bool ok = false;
};

// Builds one message as a single line of JSON, and the closing newline ends it. The id and path go
// in without escaping, so they must hold no quotes or backslashes. std::to_string writes six
// decimals: an offset of 0.5 becomes 0.500000.
std::string media_update(const std::string& id, const std::filesystem::path& location, double start_offset,
                         double duration) {
    return R"({"MediaUpdate":{"id":")" + id + R"(","location":")" + location.string() +
           R"(","start_offset":)" + std::to_string(start_offset) + R"(,"duration":)" + std::to_string(duration) + "}}\n";
}

// The times come as text because the match is by exact characters: the service prints 0.0 where
// std::to_string would give 0.000000. The order of the keys matters for the same reason.
std::string update_player(const std::string& status, const std::string& time, const std::string& duration) {
    return R"(message {"UpdatePlayer":{"duration":)" + duration + R"(,"status":{"kind":")" + status +
           R"("},"time":)" + time + "}}";
}

// Polls for up to 30 seconds until a thread of that name shows up. The newline added to the name
// marks its end, so decoder-m1 does not match decoder-m10.
bool wait_for_thread(pid_t tool, const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (quorel::testing::child_thread_names(tool).find(name + "\n") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The session times of the frames in the tool's output, in order.
std::vector<double> frame_times(const std::string& out) {
    std::vector<double> times;
    for (const auto& line : quorel::testing::lines_of(out)) {
        if (line.rfind(R"(message {"VideoPacket")", 0) != 0) {
            continue;
        }
        const std::string key = R"("time":{"timescale":)";
        const auto at = line.find(key);
        if (at == std::string::npos) {
            continue;
        }
        std::size_t used = 0;
        const double timescale = std::stod(line.substr(at + key.size()), &used);
        // The search goes on from the time key, so a "value" earlier in the line is not taken; 8
        // is the length of the quoted word with its colon. A timescale of 1000 and a value of 500
        // give 0.5 seconds.
        const auto value_at = line.find(R"("value":)", at) + 8;
        times.push_back(std::stod(line.substr(value_at)) / timescale);
    }
    return times;
}

// Like wait_for_thread, but the name has to occur twice in one listing, which tells two live
// threads from one seen in two polls.
bool eventually_two_threads(pid_t tool, const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string names = quorel::testing::child_thread_names(tool);
        const auto first = names.find(name + "\n");
        // Starting one past the first match keeps that match from being counted a second time.
        if (first != std::string::npos && names.find(name + "\n", first + 1) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class PlayerService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sound_.error(), "");
        env_ = quorel::testing::test_env(home_.path());
        env_["PULSE_SERVER"] = sound_.address();
        ASSERT_TRUE(fixtures_.ok);
    }

    quorel::testing::LiveProcess spawn(const std::string& args) {
        return quorel::testing::LiveProcess(std::string(QUOREL_BIN_DIR) + "/quorel-ipc", {"spawn", "player", args},
                                            env_);
    }

    quorel_sound_test::SoundServer sound_;
    quorel::testing::TempDir home_;
    std::map<std::string, std::string> env_;
    // Has to stay below home_: members are initialized in declaration order, and this one writes
    // its files into that folder.
    Fixtures fixtures_{home_.path()};
};

TEST_F(PlayerService, PlaysAVideoAndAnAudioMediaToTheEndAndAgain) {
    auto tool = spawn(R"({"medias":[{"id":"m1","kind":{"kind":"Video"},"start_offset":0.5},)"
                      R"({"id":"a1","kind":{"kind":"Audio"}}]})");
    ASSERT_TRUE(tool.wait_for_output("ready\n", 60s)) << tool.out() << tool.err();
    EXPECT_TRUE(wait_for_thread(tool.pid(), "decoder-m1")) << quorel::testing::child_thread_names(tool.pid());
    EXPECT_TRUE(wait_for_thread(tool.pid(), "decoder-a1")) << quorel::testing::child_thread_names(tool.pid());

    // Each update is answered; the duration is the largest one less its offset.
    tool.write_input(media_update("m1", fixtures_.video, 0.5, 2.0));
    ASSERT_TRUE(tool.wait_for_output(update_player("Loading", "0.0", "1.5"), 30s)) << tool.out() << tool.err();
    // Later waits search from this point. The next answer is the same text, and without the mark
    // the first answer would satisfy them.
    std::size_t from = tool.out().size();
    // 1.0 less 0.0 is 1.0, below the 1.5 that m1 gives (2.0 less 0.5), so the duration stays 1.5.
    tool.write_input(media_update("a1", fixtures_.audio, 0.0, 1.0));
    ASSERT_TRUE(tool.wait_for_output(update_player("Loading", "0.0", "1.5"), 30s, from)) << tool.out() << tool.err();
    from = tool.out().size();
    // No media has this id: the update still gets an answer, with the state unchanged.
    tool.write_input(media_update("nobody", fixtures_.audio, 0.0, 1.0));
    ASSERT_TRUE(tool.wait_for_output(update_player("Loading", "0.0", "1.5"), 30s, from)) << tool.out() << tool.err();

    // The recorder has to be running before Play, or the beginning of the tone could be missed.
    quorel_sound_test::MonitorRecorder recorder(sound_.address(), 30);
    ASSERT_TRUE(recorder.error().empty()) << recorder.error();
    ASSERT_TRUE(recorder.wait_until_recording()) << recorder.error();
    from = tool.out().size();
    tool.write_input("\"Play\"\n");
    ASSERT_TRUE(tool.wait_for_output(R"("status":{"kind":"Playing"})", 30s, from)) << tool.out() << tool.err();
    // This wait and its neighbours share one starting point, so they check that each text comes,
    // not in which order.
    ASSERT_TRUE(tool.wait_for_output(R"(message {"VideoPacket":{"media_id":"m1","packet":{)", 30s, from))
        << tool.out() << tool.err();
    ASSERT_TRUE(tool.wait_for_output(R"("status":{"kind":"End"})", 60s, from)) << tool.out() << tool.err();
    const std::string played = tool.out().substr(from);
    EXPECT_NE(played.find(R"(.player-prod")"), std::string::npos) << played;
    EXPECT_NE(played.find(R"("format":"RGBA")"), std::string::npos) << played;
    EXPECT_NE(played.find(R"("height":240)"), std::string::npos) << played;
    EXPECT_NE(played.find(R"("width":320)"), std::string::npos) << played;
    // The offset of half a second: frames are shown from the file's frame
    // 15 on, at session time 0, and the last is before 1.5 s (a loaded
    // machine may drop a late frame at either end).
    const auto times = frame_times(played);
    ASSERT_FALSE(times.empty());
    EXPECT_LT(times.front(), 0.2);
    EXPECT_LT(times.back(), 1.5);
    EXPECT_GT(times.back(), 1.0);
    // ffmpeg's tone peaks at 1/8.
    EXPECT_GT(recorder.peak(), 0.05F);

    // A fresh mark, so that Playing and End of the first pass do not count for the second.
    from = tool.out().size();
    tool.write_input(R"({"Seek":{"time":0.0}})" "\n");
    tool.write_input("\"Play\"\n");
    ASSERT_TRUE(tool.wait_for_output(R"("status":{"kind":"Playing"})", 30s, from)) << tool.out() << tool.err();
    ASSERT_TRUE(tool.wait_for_output(R"(message {"VideoPacket":{"media_id":"m1")", 30s, from)) << tool.out();
    ASSERT_TRUE(tool.wait_for_output(R"("status":{"kind":"End"})", 60s, from)) << tool.out() << tool.err();

    // End of input tells the tool to stop; the printed exit 0 and the status of the process itself
    // are checked apart.
    tool.close_input();
    EXPECT_TRUE(tool.wait_for_output("exit 0\n", 30s)) << tool.out() << tool.err();
    EXPECT_EQ(tool.wait(20s), 0);
    EXPECT_NE(tool.out().find("Received media update for unknown media id nobody"), std::string::npos) << tool.out();
}

// Both sessions start; only the later one of the id is loaded.
TEST_F(PlayerService, TwoMediasWithOneIdBothGetADecoderThread) {
    auto tool = spawn(R"({"medias":[{"id":"m1","kind":{"kind":"Video"}},{"id":"m1","kind":{"kind":"Audio"}}]})");
    ASSERT_TRUE(tool.wait_for_output("ready\n", 60s)) << tool.out() << tool.err();
    EXPECT_TRUE(eventually_two_threads(tool.pid(), "decoder-m1")) << quorel::testing::child_thread_names(tool.pid());
    tool.write_input(media_update("m1", fixtures_.audio, 0.0, 2.0));
    ASSERT_TRUE(tool.wait_for_output(update_player("Loading", "0.0", "2.0"), 30s)) << tool.out() << tool.err();
    tool.close_input();
    EXPECT_TRUE(tool.wait_for_output("exit 0\n", 30s)) << tool.out() << tool.err();
    EXPECT_EQ(tool.wait(20s), 0);
}

TEST_F(PlayerService, AMissingFileEndsItsDecoderAndTheServiceGoesOn) {
    auto tool = spawn(R"({"medias":[{"id":"m1","kind":{"kind":"Video"}}]})");
    ASSERT_TRUE(tool.wait_for_output("ready\n", 60s)) << tool.out() << tool.err();
    // The answer's duration of 2.0 comes from the message, since there is no file to measure.
    tool.write_input(media_update("m1", home_.path() / "missing.mp4", 0.0, 2.0));
    ASSERT_TRUE(tool.wait_for_output(update_player("Loading", "0.0", "2.0"), 30s)) << tool.out() << tool.err();
    tool.write_input("\"Play\"\n");
    // The session reports the source that went without an end once, and
    // ends (before or after the play); the service still answers.
    ASSERT_TRUE(tool.wait_for_output(R"("status":{"kind":"End"})", 30s)) << tool.out() << tool.err();
    const std::size_t from = tool.out().size();
    // An unknown id serves as a probe: it gets an answer without changing the duration, so 2.0
    // remains from m1. The text waited for stops after the duration, leaving the status open.
    tool.write_input(media_update("other", fixtures_.video, 0.0, 1.0));
    ASSERT_TRUE(tool.wait_for_output(R"(message {"UpdatePlayer":{"duration":2.0,)", 30s, from))
        << tool.out() << tool.err();
    tool.close_input();
    EXPECT_TRUE(tool.wait_for_output("exit 0\n", 30s)) << tool.out() << tool.err();
    EXPECT_EQ(tool.wait(20s), 0);
    // Error records go to the service's standard error.
    const std::string& log = tool.err();
    std::size_t errors = 0;
    for (std::size_t at = log.find("Player error: "); at != std::string::npos; at = log.find("Player error: ", at + 1)) {
        ++errors;
    }
    // Zero passes too; what is ruled out is a report repeated for the same source.
    EXPECT_LE(errors, 1u) << log;
    EXPECT_NE(log.find("thread 'decoder-m1' panicked at 'Failed to run decoder: Failed to create decoder for new media: "),
              std::string::npos)
        << log;
}

}  // namespace
