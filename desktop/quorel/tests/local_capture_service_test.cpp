// The local-capture service in its own process, started through
// `quorel-ipc spawn`, capturing the display of an X server and the sine
// source of a PulseAudio server of the test's own, and a test camera.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtk_test_support.hpp"
#include "quorel_capture/screen_source.hpp"
#include "run_process.hpp"
#include "sound_server.hpp"

namespace quorel::service::services::local_capture {
namespace {

using namespace std::chrono_literals;

// Matches do not overlap, as the search goes on behind the last one: "aa" is found twice in
// "aaaa". `part` must not be empty, or the search would never move on.
std::size_t count_of(const std::string& text, const std::string& part, std::size_t from = 0) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part, from); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Error records go to standard error: waits until it holds `text`.
bool wait_for_error(quorel::testing::LiveProcess& tool, const std::string& text, std::chrono::seconds limit) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (tool.err().find(text) == std::string::npos) {
        // The deadline is looked at only after the text was searched for, so a text that came in
        // with the last read still counts.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Reads both streams for a while; the text is never printed.
        tool.wait_for_output("\x01", 100ms, tool.out().size());
    }
    return true;
}

// The frame times, in seconds, of the previews of `source`.
std::vector<double> preview_times(const std::string& out, const std::string& source) {
    std::vector<double> times;
    const std::string head = "message {\"PreviewVideoPacket\"";
    const std::string tail = R"(,"source":")" + source + "\"}}";
    // The value counts billionths of a second, as the timescale says: 66000000 becomes 0.066 after
    // the division below.
    const std::string value = R"("time":{"timescale":1000000000,"value":)";
    for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        const std::size_t end = out.find('\n', at);
        // If the last line has no newline yet, `end` is npos and substr takes what is there. Such
        // a partial line lacks the tail and is passed over; a later call on the longer output
        // picks it up.
        const std::string line = out.substr(at, end - at);
        const std::size_t time = line.find(value);
        // The source stands at the end of the line, behind the packet, so the whole line is needed
        // to tell whose preview it is. stod then reads the digits and stops at the JSON that
        // follows them.
        if (line.ends_with(tail) && time != std::string::npos) {
            times.push_back(std::stod(line.substr(time + value.size())) / 1e9);
        }
    }
    return times;
}

// The id of the X server's first display.
std::string display_id() {
    // Needs a running X server, so the tests call ensure_server() first. Windows are passed over.
    // A failed enumeration and a server without displays both give an empty id, which the callers
    // assert against.
    auto sources = quorel_capture::linux::capture::screen::source::enumerate();
    if (sources) {
        for (const auto& source : *sources) {
            if (!source->kind().is_window) {
                return source->id();
            }
        }
    }
    return {};
}

// Each test in a scope of its own: the capture's pool is named after it.
std::map<std::string, std::string> service_env(const quorel::testing::TempDir& home,
                                               const quorel_sound_test::SoundServer& sound, const std::string& scope) {
    auto env = quorel::testing::test_env(home.path());
    // Points the PulseAudio client in the service at the test's own server, where quorel_sine is
    // the microphone, and not at the one of the desktop.
    env["PULSE_SERVER"] = sound.address();
    env["QUOREL_EXECUTION_SCOPE"] = scope;
    // An interval of [1,30] is one frame every 1/30 second, so this camera offers just the 320x240
    // at 30 frames that the preview test asks for.
    env["QUOREL_TEST_CAMERAS"] =
        R"([{"id":"test-cam","name":"Test Camera","types":[{"format":"NV12","width":320,"height":240,"intervals":[[1,30]]}]}])";
    return env;
}

// One service process goes through all the steps below, and their order matters: the requests
// without a session need that no recording has started, and the microphone is taken away last
// because the earlier steps need all three sources.
TEST(LocalCaptureService, PreviewsReportsAndGoesOnUntilExit) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    quorel_sound_test::SoundServer sound;
    ASSERT_EQ(sound.error(), "");
    const std::string display = display_id();
    ASSERT_NE(display, "");
    quorel::testing::TempDir home;
    const std::string args =
        R"({"sources":[{"source":")" + display + R"("},{"source":"quorel_sine"},)"
        R"({"source":"test-cam","configuration":{"Camera":{"resolution":[320,240],"framerate":30}}}],)"
        R"("queue_configuration":"Balanced"})";
    // Taken before the process is started, so the elapsed time at the end covers the service's
    // whole life and can serve as an upper bound for its records.
    const auto spawned = std::chrono::steady_clock::now();
    quorel::testing::LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-ipc", {"spawn", "local_capture", args},
                                      service_env(home, sound, "dev"));

    for (const std::string& id : {display, std::string("quorel_sine"), std::string("test-cam")}) {
        ASSERT_TRUE(tool.wait_for_output(R"(message {"SourceReady":{"source":")" + id + "\"}}\n", 60s))
            << tool.out() << tool.err();
    }
    ASSERT_TRUE(tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 30s))
        << tool.out() << tool.err();
    // Each of the three ids was waited for above, so three in all means that no source reported
    // itself ready twice.
    EXPECT_EQ(count_of(tool.out(), "\"SourceReady\""), 3u);
    EXPECT_NE(tool.out().find("All sources are ready!"), std::string::npos);

    // Display frames come as shared frames of the dev scope's capture pool.
    const std::string display_preview = R"(,"source":")" + display + "\"}}\n";
    // The pool's name comes from the scope handed over in service_env: "dev" gives "capture-dev".
    ASSERT_TRUE(tool.wait_for_output(R"("scope":"capture-dev")", 30s)) << tool.out();
    ASSERT_TRUE(tool.wait_for_output(R"(message {"PreviewVideoPacket":{"packet":{"data":{"Shared":{"format":"NV12",)", 30s));
    ASSERT_TRUE(tool.wait_for_output(R"(message {"PreviewAudioPacket":{"packet":{"channel_layout":)", 30s));
    ASSERT_TRUE(tool.wait_for_output(R"(,"source":"test-cam"}})", 30s));
    ASSERT_TRUE(tool.wait_for_output("Local capture status: Ready, lagged packets: ", 30s)) << tool.out();
    // Some 15 display previews a second of 60 frames: one per 66 ms of the
    // service's clock, which the frames' capture times follow but for the
    // moments the service catches up on a queue.
    std::vector<double> times;
    while (times.size() < 20) {
        // Starting the search at the present end of the output makes each round wait for a new
        // preview and not find an old one again. The times are then read anew from the whole
        // output.
        ASSERT_TRUE(tool.wait_for_output(display_preview, 30s, tool.out().size())) << tool.out();
        times = preview_times(tool.out(), display);
    }
    // The mean gap: 20 times have 19 gaps between them, and the loop's condition keeps the divisor
    // above zero. Unthrottled previews at 60 frames would be about 0.017 s apart and fail; the
    // expected 0.066 s passes with room for uneven moments.
    EXPECT_GE((times.back() - times.front()) / static_cast<double>(times.size() - 1), 0.05);

    // Requests without a session, and a message that does not read.
    for (const std::string_view request : {"\"PauseRecording\"", "\"ResumeRecording\"", "\"StopRecording\"",
                                            R"({"Stopped":null})"}) {
        tool.write_input(std::string(request) + "\n");
    }
    // Stop was written after pause and resume, so once its answer is here theirs are expected to
    // be in the output already and are looked up without waiting.
    ASSERT_TRUE(tool.wait_for_output("Requested to stop recording, but no recording session is active", 30s))
        << tool.out();
    for (const char* line : {"Requested to pause recording, but no recording session is active",
                             "Requested to resume recording, but no recording session is active"}) {
        EXPECT_NE(tool.out().find(line), std::string::npos) << line;
    }
    // A message that cannot be read leaves its record on standard error and the service goes on,
    // as the steps that follow rely on it still answering.
    EXPECT_TRUE(wait_for_error(tool,
                               "Failed to deserialize incoming message: unknown variant `Stopped`, expected one of "
                               "`StartRecording`, `StopRecording`, `PauseRecording`, `ResumeRecording`",
                               30s))
        << tool.err();
    // A start whose destinations miss the source starts nothing.
    tool.write_input(R"({"StartRecording":[[")" + display +
                     R"("],{"context":{"project_id":"p","scene_id":"s","take_id":"t"},"destination_ids":{)"
                     R"("other":"m1"},"destination_paths":{"m1":")" + (home.path() / "m1.mp4").string() +
                     R"("},"preferred_video_encoder":{"kind":"Hardware"}}]})"
                     "\n");
    // The recording names the display as its source, but destination_ids has an entry only for
    // "other". The lookup fails before the file is created, although a path for m1 was given.
    ASSERT_TRUE(wait_for_error(tool, "Failed to start recording session: No destination ID for source " + display, 30s))
        << tool.err();
    EXPECT_FALSE(std::filesystem::exists(home.path() / "m1.mp4"));
    // This record is written even though the start failed, so on its own it does not show that a
    // session is running.
    EXPECT_NE(tool.out().find("Starting recording session"), std::string::npos);

    // The microphone goes away: its capture error, then its silence, each tick.
    const std::size_t before_unload = tool.out().size();
    // Unloading the module removes the sine source while the service is capturing from it.
    // Searches from `before_unload` on leave out whatever was printed while the microphone still
    // worked.
    ASSERT_EQ(sound.pactl({"unload-module", "module-sine-source"}), 0);
    ASSERT_TRUE(tool.wait_for_output(
        R"json(message {"ErrorPacket":{"error":{"Other":"Other(Error getting buffer for microphone capture: )json", 30s,
        before_unload))
        << tool.out().substr(before_unload);
    const std::string silent = R"(message {"ErrorPacket":{"error":"ReadySourcePacketTimeout","source":"quorel_sine"}})";
    ASSERT_TRUE(tool.wait_for_output(silent, 30s, before_unload)) << tool.out().substr(before_unload);
    // The search starts one character behind the beginning of the last match, so that same message
    // cannot match again. A second one has to arrive, which shows that the silence is reported
    // repeatedly.
    ASSERT_TRUE(tool.wait_for_output(silent, 30s, tool.out().rfind(silent) + 1)) << tool.out().substr(before_unload);
    EXPECT_TRUE(wait_for_error(tool, "ready source quorel_sine did not send any packet for ", 30s)) << tool.err();

    // The end of input is what stops the service. Its exit status is printed by quorel-ipc as
    // "exit 0", and the tool's own status is checked after that.
    tool.close_input();
    EXPECT_TRUE(tool.wait_for_output("exit 0\n", 30s)) << tool.out() << tool.err();
    EXPECT_EQ(tool.wait(20s), 0);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count();
    EXPECT_NE(tool.out().find("Local capture handler cancelled"), std::string::npos) << tool.out();
    EXPECT_EQ(tool.out().find("Main thread closed"), std::string::npos);
    // The status every second, its record at most every 3 s.
    const std::size_t records = count_of(tool.out(), "Local capture status: ");
    EXPECT_GT(count_of(tool.out(), "message {\"StatusUpdate\""), records);
    // One record at the start and one for each full 3 seconds: a run of 10 seconds allows 3 + 1 =
    // 4. The time before the capture began is counted too, which only makes the bound wider.
    EXPECT_LE(records, static_cast<std::size_t>(elapsed / 3) + 1);
}

// The duration the message's update of `media_id` reports, or -1.
double reported_duration(const std::string& message, const std::string& media_id) {
    const std::size_t media = message.find(R"("media_id":")" + media_id + "\"");
    // In an update the duration stands before the media_id, so the nearest one backwards from the
    // id belongs to it. An unknown id makes this search start at the end of the text and possibly
    // find another media's duration, which is why both positions are checked before the value is
    // used.
    const std::size_t at = message.rfind(R"("duration":)", media);
    if (media == std::string::npos || at == std::string::npos) {
        return -1;
    }
    // 11 is the length of "duration": with its quotes and colon. stod reads up to the first
    // character that is not part of the number, and throws if there is no number.
    return std::stod(message.substr(at + 11));
}

// What ffprobe says of a file's format and first stream, one "key=value" a line.
std::string probe(const std::filesystem::path& file) {
    // nw=1 leaves out the section headers, so the output is plain "key=value" lines to search in.
    // The exit status is not looked at: for a file ffprobe cannot read, the expected keys are
    // missing and the caller's checks fail.
    quorel::testing::LiveProcess ffprobe(
        "/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                             "format=duration:stream=codec_name,width,height,pix_fmt,sample_fmt,channels,sample_rate",
                             "-of", "default=nw=1", file.string()},
        {});
    ffprobe.wait(30s);
    return ffprobe.out();
}

double probed_duration(const std::string& probed) {
    // 9 is the length of "duration=". Without such a line the result is -1, which fails the
    // caller's check for a length above zero.
    const std::size_t at = probed.rfind("duration=");
    return at == std::string::npos ? -1 : std::stod(probed.substr(at + 9));
}

// A take of the display and the microphone with a pause: offsets, durations
// without the pause, and files whose lengths are those durations.
TEST(LocalCaptureService, RecordsATakeIntoOneFilePerSource) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    quorel_sound_test::SoundServer sound;
    ASSERT_EQ(sound.error(), "");
    const std::string display = display_id();
    ASSERT_NE(display, "");
    quorel::testing::TempDir home;
    quorel::testing::LiveProcess tool(
        std::string(QUOREL_BIN_DIR) + "/quorel-ipc",
        {"spawn", "local_capture",
         R"({"sources":[{"source":")" + display + R"("},{"source":"quorel_sine"}],"queue_configuration":"Balanced"})"},
        service_env(home, sound, "dev"));
    ASSERT_TRUE(tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 60s))
        << tool.out() << tool.err();
    const auto screen_file = home.path() / "m1.mov";
    const auto mic_file = home.path() / "m2.wav";
    // The destinations are two maps in a row: a source leads to a media id and that id to a file,
    // so the display goes to m1 and on to m1.mov, and quorel_sine to m2 and m2.wav. Both links
    // have to be there for each source in the list.
    tool.write_input(R"({"StartRecording":[[")" + display + R"(","quorel_sine"],{"context":{"project_id":"p",)"
                     R"("scene_id":"s","take_id":"t"},"destination_ids":{")" + display +
                     R"(":"m1","quorel_sine":"m2"},"destination_paths":{"m1":")" + screen_file.string() +
                     R"(","m2":")" + mic_file.string() + R"("},"preferred_video_encoder":{"kind":"Hardware"}}]})"
                     "\n");
    ASSERT_TRUE(tool.wait_for_output(R"("offset":0.0)", 30s)) << tool.out() << tool.err();
    ASSERT_TRUE(tool.wait_for_output(R"(message {"StatusUpdate":{"status":{"Recording")", 30s)) << tool.out();
    // One update for each source has come by the time the status says Recording.
    EXPECT_EQ(count_of(tool.out(), "message {\"MediaUpdates\""), 2u);
    std::this_thread::sleep_for(1s);  // recording time, no wait for a state
    tool.write_input("\"PauseRecording\"\n");
    ASSERT_TRUE(tool.wait_for_output(R"(message {"StatusUpdate":{"status":{"Paused")", 30s)) << tool.out();
    std::this_thread::sleep_for(1s);  // the pause to be left out
    // A Recording status is already in the output from before the pause, so the search after
    // resuming has to begin here to find the new one.
    const std::size_t resumed_at = tool.out().size();
    tool.write_input("\"ResumeRecording\"\n");
    ASSERT_TRUE(tool.wait_for_output(R"(message {"StatusUpdate":{"status":{"Recording")", 30s, resumed_at));
    std::this_thread::sleep_for(1s);
    // The same goes for Ready, which the service already reported before the take. From here on it
    // means that the take is finished.
    const std::size_t stopped_at = tool.out().size();
    tool.write_input("\"StopRecording\"\n");
    ASSERT_TRUE(tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 60s, stopped_at))
        << tool.out().substr(stopped_at) << tool.err();
    const std::string after = tool.out().substr(stopped_at);
    const std::size_t updates = after.find("message {\"MediaUpdates\"");
    ASSERT_NE(updates, std::string::npos) << after << tool.err();
    // The durations must come out before the service calls itself ready again, so whoever waits
    // for Ready has them by then.
    EXPECT_LT(updates, after.find("message {\"StatusUpdate\":{\"status\":\"Ready\"}}"));
    EXPECT_EQ(count_of(after, R"("duration":)"), 2u) << after;
    // Both files are written in their formats, and both durations reported.
    const std::string screen = probe(screen_file);
    EXPECT_NE(screen.find("codec_name=h264"), std::string::npos) << screen;
    EXPECT_NE(screen.find("pix_fmt=yuv420p"), std::string::npos) << screen;
    const std::string mic = probe(mic_file);
    EXPECT_NE(mic.find("codec_name=pcm_f32le"), std::string::npos) << mic;
    EXPECT_NE(mic.find("sample_rate=48000"), std::string::npos) << mic;
    EXPECT_NE(mic.find("channels=1"), std::string::npos) << mic;
    // The one line of the update. Both medias are looked up in it, so their durations have to
    // arrive in the same message.
    const std::string message = after.substr(updates, after.find('\n', updates) - updates);
    for (const auto& [media, probed] : {std::pair{std::string("m1"), screen}, std::pair{std::string("m2"), mic}}) {
        const double reported = reported_duration(message, media);
        // Two recorded stretches of about a second each should give some 2 seconds; 1.5 allows for
        // a slow start and still needs both stretches, as one alone would be too short.
        EXPECT_GT(reported, 1.5) << message;
        EXPECT_GT(probed_duration(probed), 0) << media << "\n" << probed << message;
    }
    tool.close_input();
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();
}

// An unknown source stands beside a working one. The known one still gets ready, but the service
// as a whole does not: it stays at Initializing until its input is closed.
TEST(LocalCaptureService, AnUnknownSourceIsReportedBeforeTheCaptureStarts) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    quorel_sound_test::SoundServer sound;
    ASSERT_EQ(sound.error(), "");
    quorel::testing::TempDir home;
    quorel::testing::LiveProcess tool(
        std::string(QUOREL_BIN_DIR) + "/quorel-ipc",
        {"spawn", "local_capture", R"({"sources":[{"source":"quorel_sine"},{"source":"no-such-source"}],)"
                                   R"("queue_configuration":"HighQuality"})"},
        service_env(home, sound, "prod"));
    ASSERT_TRUE(tool.wait_for_output(
        "message {\"ErrorPacket\":{\"error\":\"SourceNotFound\",\"source\":\"no-such-source\"}}\n", 60s))
        << tool.out() << tool.err();
    ASSERT_TRUE(tool.wait_for_output("message {\"SourceReady\":{\"source\":\"quorel_sine\"}}\n", 30s)) << tool.out();
    // Statuses after the microphone delivered: still waiting for the other.
    const std::size_t ready_at = tool.out().size();
    // Only a status printed after the microphone was ready counts, as earlier ones would say
    // Initializing in any case.
    ASSERT_TRUE(tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Initializing\"}}\n", 30s, ready_at));
    // Error records go to standard error.
    EXPECT_NE(tool.err().find("Source not found: no-such-source"), std::string::npos) << tool.err();
    EXPECT_NE(tool.out().find("Starting capture..."), std::string::npos);
    // Compares the first place of each in the output: the missing source is reported before any
    // status is.
    EXPECT_LT(tool.out().find("\"SourceNotFound\""), tool.out().find("\"StatusUpdate\""));
    // A source given without a configuration is logged with None, in the order of the request.
    EXPECT_NE(tool.out().find(R"(Initializing local capture handler for sources: [LocalCaptureSourceSpecRequest { )"
                              R"(source: "quorel_sine", configuration: None }, LocalCaptureSourceSpecRequest { )"
                              R"(source: "no-such-source", configuration: None }])"),
              std::string::npos)
        << tool.out();
    tool.close_input();
    EXPECT_TRUE(tool.wait_for_output("exit 0\n", 30s)) << tool.out() << tool.err();
    EXPECT_EQ(tool.wait(20s), 0);
    // The error comes once for the whole run and is not repeated with each status.
    EXPECT_EQ(count_of(tool.out(), "\"SourceNotFound\""), 1u);
    // The quotes are part of the search, so the "SourceReady" of the microphone does not match;
    // only the status Ready would.
    EXPECT_EQ(tool.out().find("\"Ready\""), std::string::npos);
}

}  // namespace
}  // namespace quorel::service::services::local_capture
