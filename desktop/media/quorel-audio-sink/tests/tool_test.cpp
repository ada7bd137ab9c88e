// quorel-audio-out: the choice, the conversions and the buffer as its
// commands print them, and a tone played into the test server's null sink.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "gtk_test_support.hpp"
#include "monitor_recorder.hpp"
#include "sound_server_test.hpp"
#include "tone.hpp"

namespace {

using quorel_gtk_test::run_tool;
using SoundServer = quorel_sound_test::SoundServerTest;

// Runs the built tool as a process of its own and checks what it prints. The folder's name carries
// the process id, so test processes running side by side do not remove each other's files.
class AudioOutTool : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(folder_); }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // The arguments are appended to the tool's path as one command line, so JSON has to come in
    // quotes of its own. `script` becomes the standard input that the buffer command reads.
    quorel_gtk_test::ToolRun run(const std::string& arguments, const std::string& script = "") {
        return run_tool(tool_ + " " + arguments, script, folder_);
    }

    const std::string tool_ = std::string(QUOREL_BIN_DIR) + "/quorel-audio-out";
    const std::filesystem::path folder_ =
        std::filesystem::temp_directory_path() / ("quorel-audio-out-" + std::to_string(::getpid()));
};

TEST_F(AudioOutTool, SelectsLikeTheSink) {
    struct Case {
        const char* ranges;
        const char* out;
    };
    // A range that holds 44100 gives that rate, even with 48000 in it too. The mono range holding
    // 44100 wins over a stereo one fixed at 96000, so here the rate counts for more than the
    // channels. 22050 to 32000 ends below 44100 and gives its top, 32000.
    for (const Case& c : {
             Case{R"([{"channels":2,"min_sample_rate":44100,"max_sample_rate":48000,"sample_format":"I16"}])",
                  "config I16 2 44100\n"},
             Case{R"([{"channels":2,"min_sample_rate":96000,"max_sample_rate":96000,"sample_format":"F32"},)"
                  R"({"channels":1,"min_sample_rate":44100,"max_sample_rate":48000,"sample_format":"F32"}])",
                  "config F32 1 44100\n"},
             Case{R"([{"channels":6,"min_sample_rate":48000,"max_sample_rate":48000,"sample_format":"F32"}])",
                  "config F32 6 48000\n"},
             Case{R"([{"channels":2,"min_sample_rate":22050,"max_sample_rate":32000,"sample_format":"F32"}])",
                  "config F32 2 32000\n"},
             Case{"[]", "error No suitable audio output configuration found\n"},
         }) {
        SCOPED_TRACE(c.ranges);
        const auto result = run(std::string("select '") + c.ranges + "'");
        EXPECT_EQ(result.out, c.out);
    }
    const auto empty = run("select '[]'");
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_NE(empty.err.find("No suitable audio output configuration found. Dumping supported configs:"),
              std::string::npos)
        << empty.err;
}

TEST_F(AudioOutTool, ConvertsToTheDeviceFormats) {
    struct Case {
        const char* format;
        const char* out;
    };
    // For I16, 0.5 * 32768 = 16384, 1.5 is held at 32767, and -0.00001 * 32768 = -0.33 is cut to
    // 0. U16 turns that last value into 32768, not 32767, so the fraction is cut before the offset
    // to unsigned. F32 passes 1.5 and nan through unchanged.
    for (const Case& c : {Case{"I16", "32767 -32768 16384 32767 0 0\n"}, Case{"U16", "65535 0 49152 65535 32768 32768\n"},
                          Case{"I8", "127 -128 64 127 0 0\n"},
                          Case{"I32", "2147483647 -2147483648 1073741824 2147483647 -21474 0\n"},
                          Case{"F32", "1 -1 0.5 1.5 -1e-05 nan\n"}}) {
        SCOPED_TRACE(c.format);
        const auto result = run(std::string("convert ") + c.format + " 1.0 -1.0 0.5 1.5 -0.00001 nan");
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, c.out);
    }
    EXPECT_EQ(run("convert X16 1").out, "error unknown format X16\n");
}

// One block of 1024 stereo frames read 882 values at a time; a block of
// another rate is refused and the first rate goes on.
TEST_F(AudioOutTool, BuffersAndSplitsBlocks) {
    // 1024 stereo frames are 2048 values, so the three reads after the write give 882, 882 and
    // 2048 - 1764 = 284. The read before any write gives 0 and is no error.
    const auto result = run("buffer 48000 2",
                            "read 882\n"
                            "write 48000 2 1024\n"
                            "read 882\nread 882\nread 882\n"
                            "write 44100 2 1024\n"
                            "write 48000 2 1024\n"
                            "read 4096\n");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("read 0\nok\nread 882\nread 882\nread 284\nerror unable to resample audio"))
        << result.out;
    // Only the start and the end are compared, which leaves room for more error text between them.
    // 2048 of the 4096 values asked for come back, so the refused block left nothing in the
    // buffer.
    EXPECT_TRUE(result.out.ends_with("\nok\nread 2048\n")) << result.out;
}

TEST_F(AudioOutTool, WithoutAServerThereIsNoOutputDevice) {
    // The address names a socket in the test's own folder that nothing creates, so no server is
    // found even where one runs on the machine. The assignment ahead of the command applies to
    // that one run.
    const auto result = run_tool("PULSE_SERVER=unix:" + (folder_ / "none").string() + " " + tool_ + " play --seconds 1",
                                 "", folder_);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "error Default output device is not available\n");
}

// The base supplies `server_`, whose address the recorder needs. The folder of AudioOutTool is not
// at hand here, so the test makes one itself.
class AudioOutPlay : public SoundServer {};

// A second of 1 kHz at 48 kHz stereo, heard through the null sink's monitor.
// A loaded machine can drop part of what a null sink renders: a few rounds,
// of which one must hear the tone.
TEST_F(AudioOutPlay, PlaysAToneIntoTheDefaultSink) {
    const auto folder = std::filesystem::temp_directory_path() / ("quorel-audio-play-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string tool = std::string(QUOREL_BIN_DIR) + "/quorel-audio-out";
    quorel_audio_sink_test::Tone heard;
    // A round that hears 0.7 s or more ends the loop; otherwise the longest tone so far is kept,
    // and the checks below judge the best of three.
    for (int round = 0; round < 3 && heard.seconds < 0.7; ++round) {
        quorel_sound_test::MonitorRecorder recorder(server_.address(), 40);
        ASSERT_TRUE(recorder.error().empty()) << recorder.error();
        // The recording has to be running before the tool starts, or the beginning of the tone
        // would be missing from the measured length.
        ASSERT_TRUE(recorder.wait_until_recording()) << recorder.error();
        const auto played = run_tool(tool + " play --seconds 1 --freq 1000", "", folder);
        EXPECT_EQ(played.exit_code, 0) << played.out << played.err;
        EXPECT_NE(played.err.find("Using audio output configuration: "), std::string::npos) << played.err;
        EXPECT_NE(played.err.find(" with format: F32"), std::string::npos) << played.err;
        const auto tone = quorel_audio_sink_test::tone_of(recorder.samples(), quorel_sound_test::MonitorRecorder::kRate);
        EXPECT_TRUE(recorder.error().empty()) << recorder.error();
        if (tone.seconds > heard.seconds) {
            heard = tone;
        }
    }
    // One second is played, so almost 0.3 s may be lost. The pitch gets only 5 Hz of room, because
    // dropped pieces shorten the tone without shifting its median period.
    EXPECT_GT(heard.seconds, 0.7);
    EXPECT_NEAR(heard.frequency, 1000, 5);
    std::filesystem::remove_all(folder);
}

}  // namespace
