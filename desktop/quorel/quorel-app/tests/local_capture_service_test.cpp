// The local-capture service in its own process, started through
// `quorel-ipc spawn`, capturing the display of an X server and the sine
// source of a PulseAudio server of the test's own, and a test camera.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "first_display.hpp"
#include "gtk_test_support.hpp"
#include "run_process.hpp"
#include "screencast_server.hpp"
#include "sound_server.hpp"

namespace quorel::service::services::local_capture {
namespace {

using quorel::testing::count_of;

using namespace std::chrono_literals;

// Error records go to standard error: waits until it holds `text`.
bool wait_for_error(quorel::testing::LiveProcess& tool, const std::string& text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (tool.err().find(text) == std::string::npos) {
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
    const std::string value = R"("time":{"timescale":1000000000,"value":)";
    for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        const std::size_t time = line.find(value);
        if (line.ends_with(tail) && time != std::string::npos) {
            times.push_back(std::stod(line.substr(time + value.size())) / 1e9);
        }
    }
    return times;
}

// Each test in a scope of its own: the capture's pool is named after it.
std::map<std::string, std::string> service_env(const quorel::testing::TempDir& home,
                                               const quorel_sound_test::SoundServer& sound, const std::string& scope) {
    auto env = quorel::testing::test_env(home.path());
    env["PULSE_SERVER"] = sound.address();
    env["QUOREL_EXECUTION_SCOPE"] = scope;
    env["QUOREL_TEST_CAMERAS"] =
        R"([{"id":"test-cam","name":"Test Camera","types":[{"format":"NV12","width":320,"height":240,"intervals":[[1,30]]}]}])";
    return env;
}

TEST(LocalCaptureService, PreviewsReportsAndGoesOnUntilExit) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    quorel_sound_test::SoundServer sound;
    ASSERT_EQ(sound.error(), "");
    const std::string display = quorel::testing::first_display_id();
    ASSERT_NE(display, "");
    quorel::testing::TempDir home;
    const std::string args =
        R"({"sources":[{"source":")" + display + R"("},{"source":"quorel_sine"},)"
        R"({"source":"test-cam","configuration":{"Camera":{"resolution":[320,240],"framerate":30}}}],)"
        R"("queue_configuration":"Balanced"})";
    // The status four times a second, its record and a silent source's
    // report after a second: their waits, not their defaults', are tested.
    auto env = service_env(home, sound, "dev");
    env["QUOREL_TIMINGS"] =
        "local_capture_status_period=250ms,local_capture_status_log_interval=1s,ready_source_timeout=1s";
    const auto spawned = std::chrono::steady_clock::now();
    quorel::testing::LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-ipc", {"spawn", "local_capture", args},
                                      env);

    for (const std::string& id : {display, std::string("quorel_sine"), std::string("test-cam")}) {
        ASSERT_TRUE(tool.wait_for_output(R"(message {"SourceReady":{"source":")" + id + "\"}}\n", 60s))
            << tool.out() << tool.err();
    }
    ASSERT_TRUE(tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 30s))
        << tool.out() << tool.err();
    EXPECT_EQ(count_of(tool.out(), "\"SourceReady\""), 3u);
    // The log comes through the service's own output, not the IPC's: it
    // can reach the tool after the status it came before.
    EXPECT_TRUE(tool.wait_for_output("All sources are ready!", 30s)) << tool.out();

    // Display frames come as shared frames of the dev scope's capture pool.
    const std::string display_preview = R"(,"source":")" + display + "\"}}\n";
    ASSERT_TRUE(tool.wait_for_output(R"(.capture-dev")", 30s)) << tool.out();
    ASSERT_TRUE(tool.wait_for_output(R"(message {"PreviewVideoPacket":{"packet":{"data":{"Shared":{"format":"NV12",)", 30s));
    ASSERT_TRUE(tool.wait_for_output(R"(message {"PreviewAudioPacket":{"packet":{"channel_layout":)", 30s));
    ASSERT_TRUE(tool.wait_for_output(R"(,"source":"test-cam"}})", 30s));
    ASSERT_TRUE(tool.wait_for_output("Local capture status: Ready, lagged packets: ", 30s)) << tool.out();
    // Some 15 display previews a second of 60 frames: one per 66 ms of the
    // service's clock, which the frames' capture times follow but for the
    // moments the service catches up on a queue.
    std::vector<double> times;
    while (times.size() < 20) {
        ASSERT_TRUE(tool.wait_for_output(display_preview, 30s, tool.out().size())) << tool.out();
        times = preview_times(tool.out(), display);
    }
    EXPECT_GE((times.back() - times.front()) / static_cast<double>(times.size() - 1), 0.05);

    // Requests without a session, and a message that does not read.
    for (const std::string_view request : {"\"PauseRecording\"", "\"ResumeRecording\"", "\"StopRecording\"",
                                            R"({"Stopped":null})"}) {
        tool.write_input(std::string(request) + "\n");
    }
    ASSERT_TRUE(tool.wait_for_output("Requested to stop recording, but no recording session is active", 30s))
        << tool.out();
    for (const char* line : {"Requested to pause recording, but no recording session is active",
                             "Requested to resume recording, but no recording session is active"}) {
        EXPECT_NE(tool.out().find(line), std::string::npos) << line;
    }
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
    ASSERT_TRUE(wait_for_error(tool, "Failed to start recording session: No destination ID for source " + display, 30s))
        << tool.err();
    EXPECT_FALSE(std::filesystem::exists(home.path() / "m1.mp4"));
    EXPECT_NE(tool.out().find("Starting recording session"), std::string::npos);

    // The microphone goes away: its capture error, then its silence, each tick.
    const std::size_t before_unload = tool.out().size();
    ASSERT_EQ(sound.pactl({"unload-module", "module-sine-source"}), 0);
    ASSERT_TRUE(tool.wait_for_output(
        R"json(message {"ErrorPacket":{"error":{"Other":"Error getting buffer for microphone capture: )json", 30s,
        before_unload))
        << tool.out().substr(before_unload);
    const std::string silent = R"(message {"ErrorPacket":{"error":"ReadySourcePacketTimeout","source":"quorel_sine"}})";
    ASSERT_TRUE(tool.wait_for_output(silent, 30s, before_unload)) << tool.out().substr(before_unload);
    ASSERT_TRUE(tool.wait_for_output(silent, 30s, tool.out().rfind(silent) + 1)) << tool.out().substr(before_unload);
    EXPECT_TRUE(wait_for_error(tool, "ready source quorel_sine did not send any packet for ", 30s)) << tool.err();

    tool.close_input();
    EXPECT_TRUE(tool.wait_for_output("exit 0\n", 30s)) << tool.out() << tool.err();
    EXPECT_EQ(tool.wait(20s), 0);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count();
    EXPECT_NE(tool.out().find("Local capture handler cancelled"), std::string::npos) << tool.out();
    EXPECT_EQ(tool.out().find("Main thread closed"), std::string::npos);
    // The status every tick, its record at most every second.
    const std::size_t records = count_of(tool.out(), "Local capture status: ");
    EXPECT_GT(count_of(tool.out(), "message {\"StatusUpdate\""), records);
    EXPECT_LE(records, static_cast<std::size_t>(elapsed) + 1);
}

// The duration the message's update of `media_id` reports, or -1.
double reported_duration(const std::string& message, const std::string& media_id) {
    const std::size_t media = message.find(R"("media_id":")" + media_id + "\"");
    const std::size_t at = message.rfind(R"("duration":)", media);
    if (media == std::string::npos || at == std::string::npos) {
        return -1;
    }
    return std::stod(message.substr(at + 11));
}

// What ffprobe says of a file's format and first stream, one "key=value" a
// line, with the frames it decoded ("nb_read_frames=").
std::string probe(const std::filesystem::path& file) {
    quorel::testing::LiveProcess ffprobe(
        "/usr/bin/ffprobe",
        {"-v", "error", "-count_frames", "-show_entries",
         "format=duration:stream=codec_name,width,height,pix_fmt,sample_fmt,channels,sample_rate,nb_read_frames", "-of",
         "default=nw=1", file.string()},
        {});
    ffprobe.wait(60s);
    return ffprobe.out();
}

double probed_duration(const std::string& probed) {
    const std::size_t at = probed.rfind("duration=");
    return at == std::string::npos ? -1 : std::stod(probed.substr(at + 9));
}

// From the first frame shown to the end of the last, in seconds, by the
// packets' times: the encoder's reordering delay moves the first frame in
// a fragmented file away from 0, which a container's duration counts in.
double played_span(const std::filesystem::path& file) {
    quorel::testing::LiveProcess ffprobe(
        "/usr/bin/ffprobe",
        {"-v", "error", "-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", file.string()}, {});
    ffprobe.wait(60s);
    double first = std::numeric_limits<double>::infinity();
    double last = -first;
    for (const std::string& line : quorel::testing::lines_of(ffprobe.out())) {
        const std::size_t comma = line.find(',');
        if (comma == std::string::npos || line.starts_with("N/A")) {
            continue;
        }
        const double pts = std::stod(line.substr(0, comma));
        first = std::min(first, pts);
        last = std::max(last, pts + std::stod(line.substr(comma + 1)));
    }
    return last > first ? last - first : -1;
}

// An X server of the test's own at 1920 x 1080, ended with the test;
// `more` are further arguments of the server.
struct FullHdDisplay {
    explicit FullHdDisplay(const std::vector<std::string>& more = {})
        : server("/usr/bin/Xvfb", with({"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1920x1080x24", "-noreset"},
                                       more),
                 {}) {
        if (server.wait_for_output("\n", 30s)) {
            name = ":" + server.out().substr(0, server.out().find('\n'));
        }
    }
    static std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    quorel::testing::LiveProcess server;
    std::string name;  // empty when the server did not start
};

// An unmapped window of the server's first screen filled with 0xRRGGBB `colour`.
xcb_window_t coloured_window(xcb_connection_t* connection, std::int16_t x, std::int16_t y, std::uint16_t width,
                             std::uint16_t height, std::uint32_t colour) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_window_t id = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, id, root, x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, &colour);
    return id;
}

// Returns once the server has carried out every request sent before.
void sync_with(xcb_connection_t* connection) {
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

// A start request of `sources`, each (id, media id, path).
std::string start_recording(const std::vector<std::array<std::string, 3>>& sources) {
    std::string ids, destination_ids, paths;
    for (const auto& [id, media, path] : sources) {
        const std::string comma = ids.empty() ? "" : ",";
        ids += comma + "\"" + id + "\"";
        destination_ids += comma + "\"" + id + "\":\"" + media + "\"";
        paths += comma + "\"" + media + "\":\"" + path + "\"";
    }
    return R"({"StartRecording":[[)" + ids + R"(],{"context":{"project_id":"p","scene_id":"s","take_id":"t"},)"
           R"("destination_ids":{)" + destination_ids + R"(},"destination_paths":{)" + paths +
           R"(},"preferred_video_encoder":{"kind":"Hardware"}}]})"
           "\n";
}

const std::string kTestCameraSource =
    R"({"source":"test-cam","configuration":{"Camera":{"resolution":[320,240],"framerate":30}}})";

// The capture service of a display and the sine source, and of the further
// source specifications given, ready to record.
struct RecordingService {
    // `more_env` replaces or adds entries of the service's environment.
    // `prepare` readies the sound server before the service starts.
    explicit RecordingService(const std::string& display_name = "", const std::vector<std::string>& more_sources = {},
                              const std::map<std::string, std::string>& more_env = {},
                              const std::function<void(const quorel_sound_test::SoundServer&)>& prepare = {}) {
        if (prepare && sound.error().empty()) {
            prepare(sound);
        }
        auto env = service_env(home, sound, "dev");
        for (const auto& [name, value] : more_env) {
            env[name] = value;
        }
        if (!display_name.empty()) {
            env["DISPLAY"] = display_name;
        }
        std::string more;
        for (const std::string& source : more_sources) {
            more += "," + source;
        }
        tool.emplace(std::string(QUOREL_BIN_DIR) + "/quorel-ipc",
                     std::vector<std::string>{"spawn", "local_capture",
                                              R"({"sources":[{"source":")" + display + R"("},{"source":"quorel_sine"})" +
                                                  more + R"(],"queue_configuration":"Balanced"})"},
                     env);
    }
    // Its sound server and display are there and it has reported Ready.
    ::testing::AssertionResult ready() {
        if (!sound.error().empty() || display.empty()) {
            return ::testing::AssertionFailure() << "no sound server or display: " << sound.error();
        }
        if (!tool->wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 60s)) {
            return ::testing::AssertionFailure() << tool->out() << tool->err();
        }
        return ::testing::AssertionSuccess();
    }
    // The service process, from its log records' "[local_capture:PID]".
    pid_t service_pid() const {
        const std::string head = "[local_capture:";
        const std::size_t at = tool->out().find(head);
        return at == std::string::npos ? -1 : std::stoi(tool->out().substr(at + head.size()));
    }

    quorel_sound_test::SoundServer sound;
    quorel::testing::TempDir home;
    const std::string display = quorel::testing::first_display_id();
    std::optional<quorel::testing::LiveProcess> tool;
};

// Waits for the offsets of every media of a take, looked for from `from`;
// the source that started last has 0.
::testing::AssertionResult wait_for_offsets(quorel::testing::LiveProcess& tool, std::initializer_list<std::string> medias,
                                            std::size_t from) {
    for (const std::string& media : medias) {
        const std::string update = R"("media_id":")" + media + R"(","offset":)";
        if (!tool.wait_for_output(update, 60s, from)) {
            return ::testing::AssertionFailure() << "no offset of " << media << "\n" << tool.out().substr(from);
        }
        // A take's offsets come before its durations.
        if (tool.out().compare(tool.out().find(update, from) + update.size(), 4, "null") == 0) {
            return ::testing::AssertionFailure() << "a duration before the offset of " << media;
        }
    }
    if (tool.out().find(R"(","offset":0.0,)", from) == std::string::npos) {
        return ::testing::AssertionFailure() << "no offset of 0\n" << tool.out().substr(from);
    }
    return ::testing::AssertionSuccess();
}

// A take of the display into `file` (media "m1") and the sine (media "m2"),
// `length` long: from the start to the service's Ready after the stop;
// `stopped_at`, when given, gets where the output stood at the stop.
::testing::AssertionResult record_take(RecordingService& service, const std::filesystem::path& file,
                                       std::chrono::seconds length, std::size_t* stopped_at = nullptr) {
    auto& tool = *service.tool;
    const std::size_t started_at = tool.out().size();
    tool.write_input(start_recording({{service.display, "m1", file.string()},
                                      {"quorel_sine", "m2", (service.home.path() / "m2.wav").string()}}));
    if (auto offsets = wait_for_offsets(tool, {"m1", "m2"}, started_at); !offsets) {
        return offsets;
    }
    std::this_thread::sleep_for(length);  // recording time, no wait for a state
    const std::size_t stop = tool.out().size();
    if (stopped_at != nullptr) {
        *stopped_at = stop;
    }
    tool.write_input("\"StopRecording\"\n");
    if (!tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 60s, stop)) {
        return ::testing::AssertionFailure() << tool.out().substr(stop) << tool.err();
    }
    return ::testing::AssertionSuccess();
}

// A take of a 1920 x 1080 display and the microphone with a pause: offsets,
// durations without the pause, and files of their formats whose lengths are
// those durations.
TEST(LocalCaptureService, RecordsATakeIntoOneFilePerSource) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    FullHdDisplay full_hd;
    ASSERT_NE(full_hd.name, "") << full_hd.server.err();
    RecordingService service(full_hd.name);
    ASSERT_EQ(service.sound.error(), "");
    ASSERT_NE(service.display, "");
    auto& tool = *service.tool;
    ASSERT_TRUE(tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 60s))
        << tool.out() << tool.err();
    const auto screen_file = service.home.path() / "m1.mov";
    const auto mic_file = service.home.path() / "m2.wav";
    const std::size_t started_at = tool.out().size();
    const auto start_sent = std::chrono::steady_clock::now();
    tool.write_input(start_recording(
        {{service.display, "m1", screen_file.string()}, {"quorel_sine", "m2", mic_file.string()}}));
    ASSERT_TRUE(tool.wait_for_output(R"(message {"StatusUpdate":{"status":{"Recording")", 60s, started_at))
        << tool.out().substr(started_at);
    // The microphone may lag far behind on a busy machine: its offset comes
    // once it delivered.
    ASSERT_TRUE(wait_for_offsets(tool, {"m1", "m2"}, started_at));
    EXPECT_EQ(count_of(tool.out(), "message {\"MediaUpdates\"", started_at), 2u);
    std::this_thread::sleep_for(1s);  // recording time, no wait for a state
    tool.write_input("\"PauseRecording\"\n");
    ASSERT_TRUE(tool.wait_for_output(R"(message {"StatusUpdate":{"status":{"Paused")", 30s)) << tool.out();
    const auto paused_since = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);  // the pause to be left out
    const std::size_t resumed_at = tool.out().size();
    tool.write_input("\"ResumeRecording\"\n");
    ASSERT_TRUE(tool.wait_for_output(R"(message {"StatusUpdate":{"status":{"Recording")", 30s, resumed_at));
    const auto paused = std::chrono::steady_clock::now() - paused_since;
    std::this_thread::sleep_for(1s);
    const std::size_t stopped_at = tool.out().size();
    tool.write_input("\"StopRecording\"\n");
    ASSERT_TRUE(tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 60s, stopped_at))
        << tool.out().substr(stopped_at) << tool.err();
    // At most the time from the start to the end, the pause left out.
    const double longest = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_sent - paused).count();
    const std::string after = tool.out().substr(stopped_at);
    const std::size_t updates = after.find("message {\"MediaUpdates\"");
    ASSERT_NE(updates, std::string::npos) << after << tool.err();
    EXPECT_LT(updates, after.find("message {\"StatusUpdate\":{\"status\":\"Ready\"}}"));
    EXPECT_EQ(count_of(after, R"("duration":)"), 2u) << after;
    const std::string message = after.substr(updates, after.find('\n', updates) - updates);

    const std::string screen = probe(screen_file);
    for (const char* line : {"codec_name=h264\n", "width=1920\n", "height=1080\n", "pix_fmt=yuv420p\n"}) {
        EXPECT_NE(screen.find(line), std::string::npos) << line << screen;
    }
    const std::string mic = probe(mic_file);
    for (const char* line : {"codec_name=pcm_f32le\n", "sample_rate=48000\n", "channels=1\n"}) {
        EXPECT_NE(mic.find(line), std::string::npos) << line << mic;
    }
    const double screen_duration = reported_duration(message, "m1");
    EXPECT_GT(screen_duration, 2.0) << message;
    EXPECT_LT(screen_duration, longest + 0.3) << message;
    for (const auto& [media, probed] : {std::pair{std::string("m1"), screen}, std::pair{std::string("m2"), mic}}) {
        const double reported = reported_duration(message, media);
        EXPECT_GT(reported, 0) << message;
        EXPECT_NEAR(played_span(media == "m1" ? screen_file : mic_file), reported, 0.3)
            << media << "\n" << probed << message;
    }
    tool.close_input();
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();
}

// The program's windows carry a mark that keeps them out of display
// recordings: in the file, where such a window is, the window below it
// shows, and none of its colour. Without the mark its colour is there.
TEST(LocalCaptureService, MarkedWindowsAreLeftOutOfTheRecordedFile) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    struct Rgb {
        int r, g, b;
    };
    struct Case {
        bool marked;
        // Inside the covering window, and beside it on the window below.
        Rgb covered, beside;
    };
    const Rgb below{0x20, 0x60, 0xC0};
    const Rgb magenta{0xFF, 0x00, 0xFF};
    const Case cases[] = {{true, below, below}, {false, magenta, below}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marked);
        FullHdDisplay full_hd;
        ASSERT_NE(full_hd.name, "") << full_hd.server.err();
        xcb_connection_t* connection = xcb_connect(full_hd.name.c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(connection), 0);
        const auto window = [&](std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
                                std::uint32_t colour) { return coloured_window(connection, x, y, width, height, colour); };
        xcb_map_window(connection, window(100, 100, 800, 600, 0x2060C0));
        const xcb_window_t covering = window(300, 250, 600, 400, 0xFF00FF);
        if (c.marked) {
            xcb_intern_atom_reply_t* mark = xcb_intern_atom_reply(
                connection, xcb_intern_atom(connection, 0, 28, "_QUOREL_EXCLUDE_FROM_CAPTURE"), nullptr);
            ASSERT_NE(mark, nullptr);
            const std::uint32_t one = 1;
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, covering, mark->atom, XCB_ATOM_CARDINAL, 32, 1,
                                &one);
            std::free(mark);
        }
        xcb_map_window(connection, covering);
        sync_with(connection);

        RecordingService service(full_hd.name);
        ASSERT_TRUE(service.ready());
        const auto file = service.home.path() / "m1.mov";
        ASSERT_TRUE(record_take(service, file, 1s));
        service.tool->close_input();
        EXPECT_EQ(service.tool->wait(30s), 0) << service.tool->err();
        xcb_disconnect(connection);

        // The last frame, decoded to RGB: each frame overwrites the one
        // before (a seek near the end finds no frame where a busy machine
        // dropped the last ones).
        const auto last = service.home.path() / "last.rgb";
        quorel::testing::LiveProcess ffmpeg("/usr/bin/ffmpeg",
                                            {"-v", "error", "-i", file.string(), "-f", "image2", "-update", "1",
                                             "-c:v", "rawvideo", "-pix_fmt", "rgb24", last.string()},
                                            {});
        ASSERT_EQ(ffmpeg.wait(60s), 0) << ffmpeg.err();
        std::ifstream last_frame(last, std::ios::binary);
        const std::string pixels((std::istreambuf_iterator<char>(last_frame)), std::istreambuf_iterator<char>());
        ASSERT_EQ(pixels.size(), std::size_t{1920} * 1080 * 3);
        const auto near = [&](std::uint32_t x, std::uint32_t y, const Rgb& expected) {
            const auto* p = reinterpret_cast<const unsigned char*>(pixels.data()) + (std::size_t{y} * 1920 + x) * 3;
            // The encoder's loss, well short of one colour for the other.
            return std::abs(p[0] - expected.r) < 40 && std::abs(p[1] - expected.g) < 40 &&
                   std::abs(p[2] - expected.b) < 40;
        };
        for (const auto& [x, y] : {std::pair(320u, 270u), std::pair(600u, 450u), std::pair(880u, 630u)}) {
            EXPECT_TRUE(near(x, y, c.covered)) << x << "," << y;
        }
        EXPECT_TRUE(near(150, 150, c.beside));
    }
}

// A start while recording ends the held take first: its durations go out
// before the offsets of the new one. A start into a folder that does not
// exist fails with the encoder's error.
TEST(LocalCaptureService, ASecondStartSendsTheFirstTakesDurationsBeforeItsOffsets) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    RecordingService service;
    ASSERT_EQ(service.sound.error(), "");
    ASSERT_NE(service.display, "");
    auto& tool = *service.tool;
    ASSERT_TRUE(tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 60s))
        << tool.out() << tool.err();
    const auto file = [&](const char* name) { return (service.home.path() / name).string(); };
    const std::size_t first_at = tool.out().size();
    tool.write_input(start_recording({{service.display, "m1", file("m1.mov")}, {"quorel_sine", "m2", file("m2.wav")}}));
    ASSERT_TRUE(wait_for_offsets(tool, {"m1", "m2"}, first_at));
    const std::size_t second_at = tool.out().size();
    tool.write_input(start_recording({{service.display, "m3", file("m3.mp4")}, {"quorel_sine", "m4", file("m4.wav")}}));
    ASSERT_TRUE(wait_for_offsets(tool, {"m3", "m4"}, second_at));
    const std::size_t durations = tool.out().find(R"("duration":)", second_at);
    ASSERT_NE(durations, std::string::npos);
    for (const char* media : {R"("media_id":"m3","offset":)", R"("media_id":"m4","offset":)"}) {
        EXPECT_LT(durations, tool.out().find(media, second_at)) << tool.out().substr(second_at);
    }
    EXPECT_GT(reported_duration(tool.out().substr(durations, tool.out().find('\n', durations) - durations), "m1"), 0);

    // The missing folder's start ends the held take too, and starts nothing.
    const auto missing = service.home.path() / "missing";
    const std::size_t third_at = tool.out().size();
    tool.write_input(start_recording({{service.display, "m5", (missing / "m5.mov").string()},
                                      {"quorel_sine", "m6", (missing / "m6.wav").string()}}));
    ASSERT_TRUE(wait_for_error(tool, "Failed to start recording session: No such file or directory", 60s))
        << tool.err();
    // The held take's durations are a message of their own on the output,
    // not ordered with the error's log line.
    EXPECT_TRUE(tool.wait_for_output(R"("media_id":"m4","offset":null)", 60s, third_at)) << tool.out().substr(third_at);
    EXPECT_FALSE(std::filesystem::exists(missing));
    tool.close_input();
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();
}

// Read in one copy: a character at a time through stream iterators takes
// the CPU that an encoder of the same take needs.
std::string bytes_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

// A WAV's header sizes, and what they read once the file is finished: the
// sound is the header's last chunk.
struct WavSizes {
    bool found = false;
    std::uint32_t riff = 0;
    std::uint32_t data = 0;
    std::size_t whole_riff = 0;
    std::size_t whole_data = 0;
};

WavSizes wav_sizes(const std::filesystem::path& file) {
    const std::string wav = bytes_of(file);
    const std::size_t data = wav.rfind("data");
    WavSizes sizes;
    if (data == std::string::npos || wav.size() < data + 8) {
        return sizes;
    }
    sizes.found = true;
    std::memcpy(&sizes.riff, wav.data() + 4, 4);
    std::memcpy(&sizes.data, wav.data() + data + 4, 4);
    sizes.whole_riff = wav.size() - 8;
    sizes.whole_data = wav.size() - data - 8;
    return sizes;
}

// The samples of a WAV file of 32-bit floats, mono; empty when it reads as
// something else.
std::vector<float> wav_samples(const std::filesystem::path& file) {
    const std::string bytes = bytes_of(file);
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        return {};
    }
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            // A file cut short, or one whose size field was never written.
            const std::size_t length = std::min<std::size_t>(size, bytes.size() - at - 8) / sizeof(float);
            std::vector<float> samples(length);
            std::memcpy(samples.data(), bytes.data() + at + 8, length * sizeof(float));
            return samples;
        }
        at += 8 + size + size % 2;
    }
    return {};
}

std::vector<float> raw_samples(const std::filesystem::path& file) {
    const std::string bytes = bytes_of(file);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// The share of the whole 100-ms windows of 48-kHz samples that hold the test
// server's 440-Hz sine at half scale: its level, and its 88 crossings of 0.
double sine_windows(const std::vector<float>& samples) {
    constexpr std::size_t kWindow = 4800;
    const std::size_t windows = samples.size() / kWindow;
    std::size_t holding = 0;
    for (std::size_t window = 0; window < windows; ++window) {
        double energy = 0;
        int crossings = 0;
        for (std::size_t i = window * kWindow; i < (window + 1) * kWindow; ++i) {
            energy += double{samples[i]} * samples[i];
            crossings += i > window * kWindow && (samples[i - 1] < 0) != (samples[i] < 0) ? 1 : 0;
        }
        const double rms = std::sqrt(energy / kWindow);
        holding += rms > 0.3 && rms < 0.41 && crossings >= 84 && crossings <= 92 ? 1 : 0;
    }
    return windows == 0 ? 0 : static_cast<double>(holding) / static_cast<double>(windows);
}

// The offset the take's messages report for `media_id`, or -1.
double reported_offset(const std::string& out, const std::string& media_id, std::size_t from) {
    const std::string head = R"("media_id":")" + media_id + R"(","offset":)";
    const std::size_t at = out.find(head, from);
    return at == std::string::npos ? -1 : std::stod(out.substr(at + head.size()));
}

// The presentation times of a file's packets, in order.
std::vector<double> packet_times(const std::filesystem::path& file) {
    quorel::testing::LiveProcess ffprobe(
        "/usr/bin/ffprobe", {"-v", "error", "-show_entries", "packet=pts_time", "-of", "csv=p=0", file.string()}, {});
    ffprobe.wait(60s);
    std::vector<double> times;
    for (const std::string& line : quorel::testing::lines_of(ffprobe.out())) {
        if (!line.empty() && !line.starts_with("N/A")) {
            times.push_back(std::stod(line));
        }
    }
    std::ranges::sort(times);
    return times;
}

// Where the widest step between consecutive times ends: `times[i]` of the
// widest `times[i] - times[i - 1]`, for at least two times.
std::size_t widest_step(const std::vector<double>& times) {
    std::size_t widest = 1;
    for (std::size_t i = 1; i < times.size(); ++i) {
        if (times[i] - times[i - 1] > times[widest] - times[widest - 1]) {
            widest = i;
        }
    }
    return widest;
}

// How much sooner than the take's end a display file may stop: ticks the
// grab missed at the end (the machine held its thread up) leave the last
// frame early by up to the longest step between the file's last frames
// less the one frame interval that frame itself lasts.
double late_end_slack(const std::filesystem::path& file, double frame_interval) {
    const std::vector<double> times = packet_times(file);
    double longest = frame_interval;
    for (std::size_t i = times.size() > 30 ? times.size() - 30 : 1; i < times.size(); ++i) {
        longest = std::max(longest, times[i] - times[i - 1]);
    }
    return longest - frame_interval;
}

// A take of the display and the sine source with a pause, beside a `parec`
// of the same source over the same time: the take's microphone holds the
// sine in every window the reference does, with no hole nor silence the
// service made up, and after its start offset it lasts as long as the
// display's file.
TEST(LocalCaptureService, TheMicrophoneOfATakeHoldsTheSineLikeAReferenceRecording) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    RecordingService service;
    ASSERT_TRUE(service.ready());
    auto& tool = *service.tool;
    const auto screen_file = service.home.path() / "m1.mov";
    const auto mic_file = service.home.path() / "m2.wav";
    const auto reference_file = service.home.path() / "reference.raw";
    quorel::testing::LiveProcess reference(
        "/usr/bin/parec",
        {"-d", "quorel_sine", "--raw", "--format=float32le", "--rate=48000", "--channels=1", reference_file.string()},
        {{"PULSE_SERVER", service.sound.address()}, {"HOME", service.home.path().string()}});
    const std::size_t started_at = tool.out().size();
    tool.write_input(start_recording(
        {{service.display, "m1", screen_file.string()}, {"quorel_sine", "m2", mic_file.string()}}));
    ASSERT_TRUE(wait_for_offsets(tool, {"m1", "m2"}, started_at));
    std::this_thread::sleep_for(3s);  // recording time, no wait for a state
    tool.write_input("\"PauseRecording\"\n");
    ASSERT_TRUE(tool.wait_for_output(R"(message {"StatusUpdate":{"status":{"Paused")", 30s, started_at));
    std::this_thread::sleep_for(1s);  // the pause to be left out
    tool.write_input("\"ResumeRecording\"\n");
    std::this_thread::sleep_for(3s);
    const std::size_t stopped_at = tool.out().size();
    tool.write_input("\"StopRecording\"\n");
    ASSERT_TRUE(tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 60s, stopped_at))
        << tool.out().substr(stopped_at) << tool.err();
    ::kill(reference.pid(), SIGTERM);
    reference.wait(30s);

    const std::vector<float> take = wav_samples(mic_file);
    const std::vector<float> heard = raw_samples(reference_file);
    ASSERT_GT(heard.size(), 48'000u * 4) << reference.err();
    const double reference_share = sine_windows(heard);
    EXPECT_EQ(reference_share, 1.0);
    EXPECT_GE(sine_windows(take), 0.999 * reference_share) << take.size() << " samples";
    const double mic_offset = reported_offset(tool.out(), "m2", started_at);
    const double screen_offset = reported_offset(tool.out(), "m1", started_at);
    ASSERT_GE(mic_offset, 0) << tool.out().substr(started_at);
    ASSERT_GE(screen_offset, 0);
    const double mic_seconds = static_cast<double>(take.size()) / 48'000 - mic_offset;
    const double screen_seconds = played_span(screen_file) - screen_offset;
    const double slack = mic_seconds > screen_seconds ? late_end_slack(screen_file, 1.0 / 60) : 0;
    EXPECT_NEAR(mic_seconds, screen_seconds, 0.04 + slack);
    const std::string log = tool.out() + tool.err();
    for (const std::string made_up : {"Detected jump in start times for source quorel_sine", "Filling ",
                                      "Skipped audio sample", "PTS is not monotonic, fixing it",
                                      "packets from high-priority capture", "delivered nothing for"}) {
        const std::size_t at = log.find(made_up);
        EXPECT_EQ(at, std::string::npos) << log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at));
    }
    tool.close_input();
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();
    // A steady source needs no correction of its clock, and a healthy take
    // stops without an error, up to the service's exit.
    const std::string whole = tool.out() + tool.err();
    for (const std::string needless : {"from the monotonic clock: correcting it gradually", "sooner than its clock said",
                                       "Error sending stop request to microphone session"}) {
        const std::size_t at = whole.find(needless);
        EXPECT_EQ(at, std::string::npos)
            << whole.substr(whole.rfind('\n', at) + 1, whole.find('\n', at) - whole.rfind('\n', at));
    }
}

// The presentation times of a file's keyframes, in order.
std::vector<double> keyframe_times(const std::filesystem::path& file) {
    quorel::testing::LiveProcess ffprobe(
        "/usr/bin/ffprobe",
        {"-v", "error", "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0", file.string()}, {});
    ffprobe.wait(60s);
    std::vector<double> times;
    for (const std::string& line : quorel::testing::lines_of(ffprobe.out())) {
        const std::size_t comma = line.find(',');
        if (comma != std::string::npos && !line.starts_with("N/A") && line.find('K', comma) != std::string::npos) {
            times.push_back(std::stod(line.substr(0, comma)));
        }
    }
    std::ranges::sort(times);
    return times;
}

// The figure after `label` in the take's counts of `source` ("Source screen:
// 7 frames due, 2 captured, ..."), or -1.
long long take_count(const std::string& out, const std::string& source, const std::string& label) {
    const std::size_t line = out.rfind("Source " + source + ": ");
    if (line == std::string::npos) {
        return -1;
    }
    const std::string text = out.substr(line, out.find('\n', line) - line);
    const std::size_t at = text.find(" " + label);
    if (at == std::string::npos) {
        return -1;
    }
    const std::size_t start = text.rfind(' ', at - 1) + 1;
    return std::stoll(text.substr(start, at - start));
}

// A take of the display at 60 frames a second: its frames lie one frame
// interval apart, or whole intervals where frames were dropped, never
// closer; the drops that the file shows are those the take's log counts.
TEST(LocalCaptureService, ScreenFramesComeOneAFrameIntervalAndEveryDropIsCounted) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    RecordingService service;
    ASSERT_TRUE(service.ready());
    auto& tool = *service.tool;
    const auto screen_file = service.home.path() / "m1.mp4";
    std::size_t stopped_at = 0;
    ASSERT_TRUE(record_take(service, screen_file, 3s, &stopped_at));

    std::vector<double> times = packet_times(screen_file);
    // Enough frames to see the grid; how many a slowed encoder keeps of the
    // 180 due is counted below, not asked for.
    ASSERT_GE(times.size(), 30u);
    constexpr double kInterval = 1.0 / 60;
    const std::string after = tool.out().substr(stopped_at);
    // The last frame repeated up to the stop is no captured frame; it lies
    // where the stop fell, on the grid or off it.
    if (after.find("Sending synthetic last sample for source " + service.display) != std::string::npos) {
        times.pop_back();
    }
    long long dropped = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
        const double step = times[i] - times[i - 1];
        const long long intervals = std::llround(step / kInterval);
        ASSERT_GE(intervals, 1) << i << ": " << step;
        ASSERT_LE(std::abs(step - static_cast<double>(intervals) * kInterval), kInterval / 4) << i << ": " << step;
        dropped += intervals - 1;
    }
    const long long due = take_count(after, service.display, "frames due");
    const long long written = take_count(after, service.display, "written");
    ASSERT_GT(due, 0) << after;
    EXPECT_EQ(written, static_cast<long long>(times.size())) << after;
    // Frames dropped before the first written one or after the last leave
    // no gap in the file: the log counts those too.
    EXPECT_GE(due - written, dropped) << after;
    const std::size_t counts = after.find("Source " + service.display + ": ");
    std::printf("frames kept: %lld of %lld (%.1f %%): %s\n", written, due,
                100.0 * static_cast<double>(written) / static_cast<double>(due),
                after.substr(counts, after.find('\n', counts) - counts).c_str());
    // A keyframe, and so a fragment, every half second: at the first frame
    // half a second or more after the one before, wherever frames were dropped.
    const std::vector<double> keyframes = keyframe_times(screen_file);
    ASSERT_GE(keyframes.size(), 3u);
    EXPECT_LE(keyframes.front() - times.front(), 1e-3);
    std::size_t key = 0;
    for (const double time : times) {
        if (key + 1 < keyframes.size() && time >= keyframes[key + 1] - 1e-4) {
            ++key;
        }
        EXPECT_LT(time - keyframes[key], 0.5 - 1e-4) << time;
    }
    EXPECT_GE(count_of(bytes_of(screen_file), "moof"), keyframes.size());
    EXPECT_EQ(tool.out().find("PTS is not monotonic, compensating"), std::string::npos);
    tool.close_input();
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();
}

// The newest "Recording" time the service reported, or -1.
double recorded_time(const std::string& out) {
    const std::string head = R"(message {"StatusUpdate":{"status":{"Recording":{"time":)";
    const std::size_t at = out.rfind(head);
    return at == std::string::npos ? -1 : std::stod(out.substr(at + head.size()));
}


// Whether the process is gone (or a zombie nobody reaped yet).
bool process_gone(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("State:")) {
            return line.find('Z') != std::string::npos;
        }
    }
    return true;
}

bool wait_until_gone(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!process_gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);  // polls the process's state
    }
    return true;
}

// Waits until the service has reported a recording time of `seconds` or more.
::testing::AssertionResult wait_for_recorded(quorel::testing::LiveProcess& tool, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (recorded_time(tool.out()) < seconds) {
        if (std::chrono::steady_clock::now() > deadline) {
            return ::testing::AssertionFailure() << tool.out();
        }
        tool.wait_for_output("\x01", 100ms, tool.out().size());
    }
    return ::testing::AssertionSuccess();
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerSlowsEncoding = true;
#else
constexpr bool kSanitizerSlowsEncoding = false;
#endif

// A microphone that delivers as a device does, ten milliseconds at a time
// as they are recorded: a tone played into a sink of its own, heard through
// a source over the sink's monitor (monitors are no microphones). The sine
// source sends two seconds at once, ahead of time.
constexpr std::string_view kDeviceLikeMicrophone = "quorel_tone";

void add_device_like_microphone(const quorel_sound_test::SoundServer& sound) {
    for (const std::vector<std::string>& module :
         {std::vector<std::string>{"load-module", "module-null-sink", "sink_name=quorel_tone_sink", "format=float32le",
                                   "rate=48000", "channels=1"},
          std::vector<std::string>{"load-module", "module-sine", "sink=quorel_tone_sink", "frequency=440"},
          std::vector<std::string>{"load-module", "module-remap-source", "master=quorel_tone_sink.monitor",
                                   "source_name=" + std::string(kDeviceLikeMicrophone), "format=float32le", "rate=48000",
                                   "channels=1"}}) {
        EXPECT_EQ(sound.pactl(module), 0) << module[1];
    }
}

// The seconds of sound in a WAV file of 32-bit floats, mono, from its length.
double wav_seconds(const std::filesystem::path& file) {
    return static_cast<double>(wav_samples(file).size()) / 48'000;
}

// A kill of either process at a recorded time leaves display and camera
// files that play up to less than a second before that time, and a
// microphone file as near, whose header's sizes are those of a file still
// being written, which its length replaces. A killed service finishes
// nothing: a fragment each quarter second reaches the disk, each block of
// sound as it comes, and frames that waited too long for their encoder are
// dropped, so that less than a second is lost also when every core is
// busy. The service whose main process was killed finishes every file
// before it ends.
TEST(LocalCaptureService, AKilledTakeLeavesFilesThatPlay) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    for (const bool kill_service : {true, false}) {
        SCOPED_TRACE(kill_service ? "the service killed" : "the main process killed");
        RecordingService service("", {kTestCameraSource, R"({"source":"quorel_tone"})"}, {}, add_device_like_microphone);
        ASSERT_TRUE(service.ready());
        auto& tool = *service.tool;
        const auto screen_file = service.home.path() / "m1.mov";
        const auto mic_file = service.home.path() / "m2.wav";
        const auto camera_file = service.home.path() / "m3.mp4";
        const auto asked_at = std::chrono::steady_clock::now();
        tool.write_input(start_recording({{service.display, "m1", screen_file.string()},
                                          {std::string(kDeviceLikeMicrophone), "m2", mic_file.string()},
                                          {"test-cam", "m3", camera_file.string()}}));
        ASSERT_TRUE(wait_for_offsets(tool, {"m1", "m2", "m3"}, 0));
        ASSERT_TRUE(wait_for_recorded(tool, 4));
        // The kill's recorded time: the next report's, plus the time since
        // it was read (it comes once a second; read late behind the previews
        // of a busy machine, it makes the figure only smaller).
        ASSERT_TRUE(wait_for_recorded(tool, recorded_time(tool.out()) + 0.5));
        const auto reported_at = std::chrono::steady_clock::now();
        const double reported = recorded_time(tool.out());
        // What each file must hold after the kill: all but the last second.
        const auto least = [](double killed_at, double rate) { return killed_at - 1.0 - 1.0 / rate; };
        const std::array videos{std::pair{screen_file, 60.0}, std::pair{camera_file, 30.0}};
        std::optional<double> held_at;
        if (kill_service && kSanitizerSlowsEncoding) {
            // The encoders run many times slower than the capture here: the
            // kill waits for what a machine with room has on disk at 4 s,
            // which is what the files must then hold.
            held_at = 4.0;
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            while (std::ranges::any_of(videos, [&](const auto& video) {
                return played_span(video.first) < least(*held_at, video.second);
            }) || wav_seconds(mic_file) < least(*held_at, 48'000)) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << tool.out();
                tool.wait_for_output("\x01", 100ms, tool.out().size());
            }
        }
        const pid_t service_pid = service.service_pid();
        ASSERT_GT(service_pid, 0);
        // No take can have run longer than since it was asked for.
        const auto kill_at = std::chrono::steady_clock::now();
        const double at_most = std::chrono::duration<double>(kill_at - asked_at).count();
        const double killed_at = held_at.value_or(reported + std::chrono::duration<double>(kill_at - reported_at).count());
        if (kill_service) {
            ASSERT_EQ(::kill(service_pid, SIGKILL), 0);
            tool.close_input();
            tool.wait(30s);
        } else {
            // The main process's end of the channel goes with it.
            ASSERT_EQ(::kill(tool.pid(), SIGKILL), 0);
            tool.wait(30s);
            ASSERT_TRUE(wait_until_gone(service_pid, 30s));
        }

        const std::string screen = probe(screen_file);
        EXPECT_NE(screen.find("codec_name=h264\n"), std::string::npos) << screen;
        EXPECT_NE(screen.find("width=1280\n"), std::string::npos) << screen;
        const std::string camera = probe(camera_file);
        EXPECT_NE(camera.find("width=320\n"), std::string::npos) << camera;
        const std::string mic = probe(mic_file);
        EXPECT_NE(mic.find("codec_name=pcm_f32le\n"), std::string::npos) << mic;
        const auto report_loss = [&](const std::filesystem::path& file, double played) {
            std::printf("%s killed at %.2f s (%.2f s at most): %s plays %.2f s, %.2f s lost (%.2f s at most)\n",
                        kill_service ? "service" : "main process", killed_at, at_most, file.filename().c_str(), played,
                        killed_at - played, at_most - played);
        };
        for (const auto& [file, rate] : videos) {
            // Up to the start of a frame a second before: a fragment's last
            // frame may be given a tick of the file's time base as its length.
            const double played = played_span(file);
            report_loss(file, played);
            EXPECT_GE(played, least(killed_at, rate)) << file << " killed at " << killed_at;
        }
        const double heard = wav_seconds(mic_file);
        report_loss(mic_file, heard);
        EXPECT_GE(heard, least(killed_at, 48'000)) << mic;
        // A finished fragmented file ends with its index of fragments.
        for (const auto& file : {screen_file, camera_file}) {
            EXPECT_EQ(count_of(bytes_of(file), "mfra"), kill_service ? 0u : 1u) << file;
        }
        // The sound is the header's last chunk: a reader or a repair takes
        // its size from the file's length where the header has none yet.
        const WavSizes sizes = wav_sizes(mic_file);
        ASSERT_TRUE(sizes.found);
        if (kill_service) {
            EXPECT_EQ(sizes.riff, 0xFFFF'FFFFu);
            EXPECT_EQ(sizes.data, 0xFFFF'FFFFu);
        } else {
            EXPECT_EQ(sizes.riff, sizes.whole_riff);
            EXPECT_EQ(sizes.data, sizes.whole_data);
        }
        if (!kill_service) {
            // Finished: the files end at the time recorded, not a fragment before.
            for (const auto& [file, rate] : videos) {
                EXPECT_GE(played_span(file), killed_at - 1.0 / rate) << file << " killed at " << killed_at;
            }
        }
    }
}

// Stops the take and waits for the service's Ready after it; `message`
// gets the media updates that the stop sent.
::testing::AssertionResult stop_take(quorel::testing::LiveProcess& tool, std::string& message) {
    const std::size_t stopped_at = tool.out().size();
    tool.write_input("\"StopRecording\"\n");
    if (!tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 60s, stopped_at)) {
        return ::testing::AssertionFailure() << tool.out().substr(stopped_at) << tool.err();
    }
    const std::string after = tool.out().substr(stopped_at);
    const std::size_t updates = after.find("message {\"MediaUpdates\"");
    if (updates == std::string::npos) {
        return ::testing::AssertionFailure() << "no media updates after the stop\n" << after;
    }
    message = after.substr(updates, after.find('\n', updates) - updates);
    return ::testing::AssertionSuccess();
}

// A microphone whose file cannot be written (the disk is full) is dropped
// alone: the main process hears which source failed and why, the display
// records on into a file that plays, and a stop finishes it with its
// duration; the service goes on and ends normally.
TEST(LocalCaptureService, AFullDiskCostsOnlyTheSourceWritingThere) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    RecordingService service;
    ASSERT_TRUE(service.ready());
    auto& tool = *service.tool;
    const auto screen_file = service.home.path() / "m1.mov";
    // A device that refuses every write for want of space, under a name
    // whose extension chooses the container.
    const auto full_file = service.home.path() / "m2.wav";
    std::filesystem::create_symlink("/dev/full", full_file);
    tool.write_input(
        start_recording({{service.display, "m1", screen_file.string()}, {"quorel_sine", "m2", full_file.string()}}));
    // The cause travels as what it is, a file that could not be written,
    // with the system's words.
    const std::string failed =
        R"(message {"ErrorPacket":{"error":{"FileFailed":{"text":"No space left on device"}},)"
        R"("source":"quorel_sine"}})"
        "\n";
    ASSERT_TRUE(tool.wait_for_output(failed, 60s)) << tool.out() << tool.err();
    EXPECT_TRUE(tool.wait_for_error(
        "Writing " + full_file.string() + " failed: Failed to encode audio sample: No space left on device", 30s))
        << tool.err();
    const double failed_at = std::max(0.0, recorded_time(tool.out()));
    ASSERT_TRUE(wait_for_recorded(tool, failed_at + 2));
    std::string message;
    ASSERT_TRUE(stop_take(tool, message));
    EXPECT_EQ(count_of(message, R"("duration":)"), 1u) << message;
    const double reported = reported_duration(message, "m1");
    EXPECT_GT(reported, 2.0) << message;
    const std::string screen = probe(screen_file);
    EXPECT_NE(screen.find("codec_name=h264\n"), std::string::npos) << screen;
    EXPECT_NEAR(played_span(screen_file), reported, 0.3) << screen << message;
    EXPECT_EQ(count_of(tool.out(), failed), 1u);
    tool.close_input();
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();
}

// What FFmpeg says while it decodes the whole file: empty when every packet
// reads and decodes.
std::string decode_errors(const std::filesystem::path& file) {
    quorel::testing::LiveProcess ffmpeg("/usr/bin/ffmpeg",
                                        {"-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"}, {});
    return ffmpeg.wait(120s) == 0 ? ffmpeg.err() : "ffmpeg failed: " + ffmpeg.err();
}

// A take into a folder whose file system fills: each source is told of by
// the full disk, not as short of its frame rate, and each file is ended
// after what reached it whole (the fragment being written, the WAV header's
// sizes), so that it plays to its end, and the take gives that length as its
// duration.
TEST(LocalCaptureService, AFolderThatFillsNamesTheFullDiskForEverySource) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    RecordingService service("", {kTestCameraSource, R"({"source":"quorel_tone"})"}, {}, add_device_like_microphone);
    ASSERT_TRUE(service.ready());
    auto& tool = *service.tool;
    // Mounting needs root, which CI has: without it the test fails.
    const quorel::testing::SmallFileSystem folder(service.home.path() / "small", "3m");
    ASSERT_TRUE(folder.mounted) << "cannot mount a tmpfs (run as root)";
    const auto screen_file = folder.path / "m1.mov";
    const auto mic_file = folder.path / "m2.wav";
    const auto camera_file = folder.path / "m3.mp4";
    tool.write_input(start_recording({{service.display, "m1", screen_file.string()},
                                      {std::string(kDeviceLikeMicrophone), "m2", mic_file.string()},
                                      {"test-cam", "m3", camera_file.string()}}));
    const auto full = [](const std::string& source) {
        return R"({"ErrorPacket":{"error":{"FileFailed":{"text":"No space left on device"}},"source":")" + source +
               "\"}}";
    };
    for (const std::string& source : {service.display, std::string(kDeviceLikeMicrophone), std::string("test-cam")}) {
        EXPECT_TRUE(tool.wait_for_output("message " + full(source) + "\n", 120s)) << source << "\n" << tool.err();
    }
    std::string message;
    ASSERT_TRUE(stop_take(tool, message));
    // A source may fall short of its rate while the machine is busy, never
    // once its file has failed.
    for (const std::string& source : {service.display, std::string("test-cam")}) {
        const std::size_t failed = tool.out().find(full(source));
        ASSERT_NE(failed, std::string::npos) << source;
        EXPECT_EQ(tool.out().find(R"("SourceBelowRate":{"text":"Source )" + source + " ", failed), std::string::npos)
            << source;
    }
    // A busy machine may send a late source's offset after the stop: the
    // take's closing updates are those without offsets.
    for (std::size_t at = tool.out().find("message {\"MediaUpdates\""); at != std::string::npos;
         at = tool.out().find("message {\"MediaUpdates\"", at + 1)) {
        const std::string line = tool.out().substr(at, tool.out().find('\n', at) - at);
        if (line.find(R"("offset":)") == std::string::npos || line.find(R"("offset":null)") != std::string::npos) {
            message = line;
        }
    }
    EXPECT_EQ(count_of(message, R"("duration":)"), 3u) << message;
    EXPECT_EQ(count_of(message, R"("duration":null)"), 0u) << message;
    for (const auto& [source, media, file] :
         {std::tuple<std::string, std::string, std::filesystem::path>{service.display, "m1", screen_file},
          {std::string(kDeviceLikeMicrophone), "m2", mic_file},
          {"test-cam", "m3", camera_file}}) {
        SCOPED_TRACE(file.string());
        const std::string out = tool.out();
        const double failed_at =
            recorded_time(out.substr(0, out.find(full(source))));
        const double reported =
            message.find(R"("duration":null)") == std::string::npos ? reported_duration(message, media) : -1;
        const double played = media == "m2" ? wav_seconds(file) : played_span(file);
        std::printf("%s: %.2f s recorded when its file failed, plays %.2f s, reported %.2f s\n", media.c_str(),
                    failed_at, played, reported);
        EXPECT_GT(reported, 0.0) << message;
        EXPECT_NEAR(played, reported, 0.05) << message;
        EXPECT_EQ(decode_errors(file), "");
    }
    // The sizes of a WAV that plays to its end without a repair.
    const WavSizes sizes = wav_sizes(mic_file);
    ASSERT_TRUE(sizes.found);
    EXPECT_EQ(sizes.riff, sizes.whole_riff);
    EXPECT_EQ(sizes.data, sizes.whole_data);
    EXPECT_EQ(sizes.data % 4, 0u);
    tool.close_input();
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();
}

// A camera that cannot be set up costs only itself, whatever its device
// answers: no format fits, busy (EBUSY) at its open, at its format or at the
// stream's start, or gone after the listing. The service is ready with the
// display and the microphone, the main process hears which camera failed and
// why, once at the start and once for the take's media; the take records the
// other two into files that play, no time-out covers up the camera's failure,
// and the service runs on in the same process (nothing for the main process
// to start again) until it is told to end.
TEST(LocalCaptureService, ACameraThatCannotBeSetUpOrNeverDeliversCostsOnlyItself) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    struct Case {
        const char* what;
        std::string intervals;
        // What its device answers, as QUOREL_TEST_CAMERAS names it; empty
        // for none.
        std::string fault;
        std::string cause;
    };
    const std::string busy = "Camera Stuck Camera is busy";
    const Case cases[] = {
        // Three seconds a frame have no whole rate: no configuration fits.
        {"no format fits", "[[3,1]]", "",
         "Failed to create camera from source: Stuck Camera: Failed to configure format for camera. This may be due "
         "to the camera not supporting the requested format: No compatible format found"},
        {"busy at its open", "[[1,30]]", "busy_at_open", busy},
        {"busy at its format", "[[1,30]]", "busy_at_format", busy},
        {"busy at the stream's start", "[[1,30]]", "busy_at_stream", busy},
        {"unplugged after the listing", "[[1,30]]", "unplugged",
         "Camera Stuck Camera is disconnected: No such file or directory (os error 2)"},
        // Opens and streams, and no frame ever comes: failed by the watchdog
        // (shortened here), once, in words.
        {"open but never delivering", "[[1,30]]", "silent", "Camera Stuck Camera is open but sends no picture"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fault = c.fault.empty() ? "" : R"(,"fault":")" + c.fault + "\"";
        RecordingService service(
            "", {R"({"source":"stuck-cam"})"},
            {{"QUOREL_TEST_CAMERAS",
              R"([{"id":"stuck-cam","name":"Stuck Camera","types":[{"format":"NV12","width":320,"height":240,"intervals":)" +
                  c.intervals + "}]" + fault + "}]"},
             {"QUOREL_TIMINGS", "local_capture_status_period=250ms,initializing_source_timeout=1s"}});
        ASSERT_TRUE(service.ready());
        auto& tool = *service.tool;
        const pid_t service_pid = service.service_pid();
        const std::string at_start =
            R"json(message {"ErrorPacket":{"error":{"Other":")json" + c.cause + R"json("},"source":"stuck-cam"}})json"
            "\n";
        ASSERT_TRUE(tool.wait_for_output(at_start, 60s)) << tool.out() << tool.err();
        EXPECT_EQ(count_of(tool.out(), R"("SourceReady")"), 2u) << tool.out();
        EXPECT_EQ(tool.out().find(R"({"SourceReady":{"source":"stuck-cam"}})"), std::string::npos);

        const auto screen_file = service.home.path() / "m1.mov";
        const auto mic_file = service.home.path() / "m2.wav";
        const auto camera_file = service.home.path() / "m3.mov";
        const std::size_t started_at = tool.out().size();
        tool.write_input(start_recording({{service.display, "m1", screen_file.string()},
                                          {"quorel_sine", "m2", mic_file.string()},
                                          {"stuck-cam", "m3", camera_file.string()}}));
        const std::string for_the_take =
            R"(message {"ErrorPacket":{"error":{"Other":")" + c.cause + R"("},"source":"stuck-cam"}})"
            "\n";
        ASSERT_TRUE(tool.wait_for_output(for_the_take, 60s, started_at)) << tool.out().substr(started_at) << tool.err();
        // The two recorded sources' offsets, one of them 0: the camera holds
        // nothing back.
        ASSERT_TRUE(wait_for_offsets(tool, {"m1", "m2"}, started_at));
        // Ticks at a quarter second, long past the time-out a source that never
        // delivered would have.
        ASSERT_TRUE(wait_for_recorded(tool, 2));
        std::string message;
        ASSERT_TRUE(stop_take(tool, message));
        EXPECT_EQ(count_of(message, R"("duration":)"), 2u) << message;
        EXPECT_EQ(message.find(R"("m3")"), std::string::npos) << message;
        EXPECT_FALSE(std::filesystem::exists(camera_file));
        const std::string screen = probe(screen_file);
        EXPECT_NE(screen.find("codec_name=h264\n"), std::string::npos) << screen;
        EXPECT_NEAR(played_span(screen_file), reported_duration(message, "m1"), 0.3) << screen << message;
        const std::string mic = probe(mic_file);
        EXPECT_NE(mic.find("codec_name=pcm_f32le\n"), std::string::npos) << mic;
        EXPECT_NEAR(probed_duration(mic), reported_duration(message, "m2"), 0.3) << mic << message;

        // The same process all along, still running after the take.
        EXPECT_EQ(tool.out().find("exit "), std::string::npos) << tool.out();
        ASSERT_GT(service_pid, 0);
        EXPECT_FALSE(process_gone(service_pid));
        tool.close_input();
        EXPECT_TRUE(tool.wait_for_output("exit 0\n", 30s)) << tool.out() << tool.err();
        EXPECT_EQ(tool.wait(30s), 0) << tool.err();
        // Once at the start, once for the take, in the same words.
        EXPECT_EQ(count_of(tool.out(), at_start), 2u);
        EXPECT_EQ(count_of(tool.out().substr(started_at), for_the_take), 1u);
        const std::string log = tool.out() + tool.err();
        for (const char* absent : {"InitializationSourceTimeout", "initializing source stuck-cam",
                                   "Failed to send stop signal", "Cannot start recording session"}) {
            // The silent camera's failure is the watchdog's, logged as such.
            if (c.fault == "silent" && std::string_view(absent) == "initializing source stuck-cam") {
                continue;
            }
            EXPECT_EQ(log.find(absent), std::string::npos) << absent << "\n" << log;
        }
    }
}

// A camera whose only rate is fractional (29.97 frames a second, 1001/30000 s
// a frame) is set up and recorded like any other: ready, its file plays as
// long as the take with the frames of its own rate.
TEST(LocalCaptureService, AFractionalRateCameraIsRecorded) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    RecordingService service(
        "", {R"({"source":"ntsc-cam","configuration":{"Camera":{"resolution":[320,240],"framerate":30}}})"},
        {{"QUOREL_TEST_CAMERAS",
          R"([{"id":"ntsc-cam","name":"Ntsc Camera","types":[{"format":"NV12","width":320,"height":240,"intervals":[[1001,30000]]}]}])"}});
    ASSERT_TRUE(service.ready());
    auto& tool = *service.tool;
    EXPECT_NE(tool.out().find(R"({"SourceReady":{"source":"ntsc-cam"}})"), std::string::npos) << tool.out();
    const auto camera_file = service.home.path() / "m3.mp4";
    const std::size_t started_at = tool.out().size();
    tool.write_input(start_recording({{service.display, "m1", (service.home.path() / "m1.mov").string()},
                                      {"quorel_sine", "m2", (service.home.path() / "m2.wav").string()},
                                      {"ntsc-cam", "m3", camera_file.string()}}));
    ASSERT_TRUE(wait_for_offsets(tool, {"m1", "m2", "m3"}, started_at));
    ASSERT_TRUE(wait_for_recorded(tool, 3));
    std::string message;
    ASSERT_TRUE(stop_take(tool, message));
    EXPECT_EQ(count_of(message, R"("duration":)"), 3u) << message;
    const std::string camera = probe(camera_file);
    for (const char* line : {"codec_name=h264\n", "width=320\n", "height=240\n"}) {
        EXPECT_NE(camera.find(line), std::string::npos) << line << camera;
    }
    const double span = played_span(camera_file);
    EXPECT_NEAR(span, reported_duration(message, "m3"), 0.3) << camera << message;
    // Its frames come 1001/30000 s apart: about 29.97 a second, fewer when
    // a busy machine held the camera up, never more.
    const std::size_t frames = packet_times(camera_file).size();
    EXPECT_LE(static_cast<double>(frames), span * 30000 / 1001 + 2) << camera;
    EXPECT_GE(static_cast<double>(frames), span * 10) << camera;
    // A busy machine may hold the camera up past the rate check; the check
    // must then count what was due at the camera's own rate.
    for (const std::string& line : quorel::testing::lines_of(tool.out())) {
        if (!line.starts_with("message {\"ErrorPacket\"") || !line.ends_with(R"("source":"ntsc-cam"}})")) {
            continue;
        }
        unsigned written = 0;
        unsigned due = 0;
        double seconds = 0;
        const auto text = line.find("Source ntsc-cam wrote ");
        ASSERT_NE(text, std::string::npos) << line;
        ASSERT_EQ(std::sscanf(line.c_str() + text, "Source ntsc-cam wrote %u of %u frames in %lf s", &written, &due,
                              &seconds),
                  3)
            << line;
        // The seconds are shown to a tenth.
        EXPECT_LE(due, (seconds + 0.05) * 30000 / 1001 + 1) << line;
        EXPECT_GE(due, (seconds - 0.05) * 30000 / 1001 - 1) << line;
    }
    tool.close_input();
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();
}

// Gives the server's output "screen" a mode of `width` x `height`, as a user
// would with xrandr: the monitor takes that size.
::testing::AssertionResult set_mode(const std::string& display, int width, int height) {
    const std::string mode = std::to_string(width) + "x" + std::to_string(height) + "-test";
    const std::string w = std::to_string(width);
    const std::string h = std::to_string(height);
    const std::vector<std::vector<std::string>> steps{
        {"--newmode", mode, "60", w, std::to_string(width + 40), std::to_string(width + 168), std::to_string(width + 256),
         h, std::to_string(height + 1), std::to_string(height + 5), std::to_string(height + 28)},
        {"--addmode", "screen", mode},
        {"--output", "screen", "--mode", mode},
    };
    for (const auto& args : steps) {
        quorel::testing::LiveProcess xrandr("/usr/bin/xrandr", args, {{"DISPLAY", display}});
        if (xrandr.wait(30s) != 0) {
            return ::testing::AssertionFailure() << "xrandr " << args.front() << ": " << xrandr.err();
        }
    }
    return ::testing::AssertionSuccess();
}

// A display of its own with one mapped window of 0xRRGGBB `colour`, and the
// capture service of that display, the window and the sine source; no
// service when the display or the window could not be made.
struct WindowOnItsOwnDisplay {
    explicit WindowOnItsOwnDisplay(std::uint32_t colour) {
        if (full_hd.name.empty()) {
            return;
        }
        connection = xcb_connect(full_hd.name.c_str(), nullptr);
        if (xcb_connection_has_error(connection) != 0) {
            return;
        }
        window = coloured_window(connection, 40, 30, 320, 240, colour);
        xcb_map_window(connection, window);
        sync_with(connection);
        id = std::to_string(window);
        service.emplace(full_hd.name, std::vector<std::string>{R"({"source":")" + id + R"("})"});
    }
    WindowOnItsOwnDisplay(const WindowOnItsOwnDisplay&) = delete;
    WindowOnItsOwnDisplay& operator=(const WindowOnItsOwnDisplay&) = delete;
    ~WindowOnItsOwnDisplay() {
        service.reset();
        if (connection != nullptr) {
            xcb_disconnect(connection);
        }
    }

    // A take of `source` into "m1.mov" and of the sine into "m2.wav", once
    // two seconds of it are recorded.
    ::testing::AssertionResult record(const std::string& source) {
        if (auto ready = service->ready(); !ready) {
            return ready;
        }
        auto& tool = *service->tool;
        started_at = tool.out().size();
        tool.write_input(start_recording({{source, "m1", file("m1.mov").string()},
                                          {"quorel_sine", "m2", file("m2.wav").string()}}));
        if (auto offsets = wait_for_offsets(tool, {"m1", "m2"}, started_at); !offsets) {
            return offsets;
        }
        return wait_for_recorded(tool, 2);
    }
    std::filesystem::path file(const std::string& name) const { return service->home.path() / name; }
    quorel::testing::LiveProcess& tool() { return *service->tool; }

    FullHdDisplay full_hd;
    xcb_connection_t* connection = nullptr;
    xcb_window_t window = XCB_NONE;
    std::string id;
    std::optional<RecordingService> service;
    std::size_t started_at = 0;
};

// A screen source whose item goes during a take ends its own capture alone:
// a destroyed window, or a display whose mode gives it another size (its
// file keeps the size it started with). The main process hears which source
// ended and why, the file plays at its own size up to the end, and the
// microphone records on up to the stop.
TEST(LocalCaptureService, AScreenSourceWhoseItemGoesDuringATakeEndsOnlyItsOwnFile) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    struct Case {
        bool window;
        std::string error;
        std::vector<std::string> probed;
    };
    for (const Case& c : {
             Case{true, "The captured window was closed", {"width=320\n", "height=240\n"}},
             Case{false, "display configuration changed", {"width=1920\n", "height=1080\n"}},
         }) {
        SCOPED_TRACE(c.error);
        WindowOnItsOwnDisplay setup(0x008080);
        ASSERT_TRUE(setup.service) << setup.full_hd.server.err();
        const std::string id = c.window ? setup.id : setup.service->display;
        ASSERT_TRUE(setup.record(id));
        auto& tool = setup.tool();
        const auto screen_file = setup.file("m1.mov");
        const auto mic_file = setup.file("m2.wav");
        // The time reported once a second: the end comes at this or later.
        const double ended_after = recorded_time(tool.out());
        const std::size_t ended_at = tool.out().size();
        if (c.window) {
            xcb_destroy_window(setup.connection, setup.window);
            sync_with(setup.connection);
        } else {
            ASSERT_TRUE(set_mode(setup.full_hd.name, 1280, 720));
        }
        const std::string ended =
            R"(message {"ErrorPacket":{"error":{"Other":")" + c.error + R"("},"source":")" + id + "\"}}\n";
        ASSERT_TRUE(tool.wait_for_output(ended, 60s, ended_at)) << tool.out().substr(ended_at) << tool.err();
        // The first time reported after the error: the end came before it.
        ASSERT_TRUE(tool.wait_for_output(R"(message {"StatusUpdate":{"status":{"Recording")", 60s,
                                         tool.out().find(ended, ended_at) + ended.size()));
        const double ended_before = recorded_time(tool.out());
        ASSERT_TRUE(wait_for_recorded(tool, ended_before + 2));
        std::string message;
        ASSERT_TRUE(stop_take(tool, message));

        const std::string probed = probe(screen_file);
        EXPECT_NE(probed.find("codec_name=h264\n"), std::string::npos) << probed;
        for (const std::string& line : c.probed) {
            EXPECT_NE(probed.find(line), std::string::npos) << line << probed;
        }
        // Its last captured frame ends it: none is held up to the stop.
        const double span = played_span(screen_file);
        EXPECT_GE(span, ended_after - 0.5) << probed;
        EXPECT_LE(span, ended_before + 0.5) << probed;
        EXPECT_NEAR(reported_duration(message, "m1"), span, 0.3) << message;
        const std::string mic = probe(mic_file);
        EXPECT_NE(mic.find("codec_name=pcm_f32le\n"), std::string::npos) << mic;
        EXPECT_GE(probed_duration(mic), ended_before + 1.5) << mic;
        EXPECT_NEAR(probed_duration(mic), reported_duration(message, "m2"), 0.3) << mic << message;
        EXPECT_EQ(count_of(tool.out(), ended), 1u);
        // Grabs refused between the change and its event are told once.
        EXPECT_LE(count_of(tool.out() + tool.err(), "The X server refused a grab"), 1u);
        tool.close_input();
        EXPECT_EQ(tool.wait(30s), 0) << tool.err();
    }
}

// A grab the X server refuses skips its tick, is logged once however many
// follow, and the capture goes on once the server grabs again. Forced on a
// server without Render, where frames are grabbed with ShmGetImage: a
// monitor of its own that a smaller mode leaves partly outside the screen
// keeps its size, so the session goes on grabbing it, and the server refuses
// every grab that reaches past the screen's edge, as X does, until the mode
// is large enough again.
TEST(LocalCaptureService, ARefusedGrabIsLoggedOnceAndTheCaptureGoesOnOnceTheServerGrabsAgain) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    FullHdDisplay full_hd({"-extension", "RENDER"});
    ASSERT_NE(full_hd.name, "") << full_hd.server.err();
    {
        quorel::testing::LiveProcess xrandr("/usr/bin/xrandr", {"--setmonitor", "inset", "640/170x400/100+1280+680", "none"},
                                            {{"DISPLAY", full_hd.name}});
        ASSERT_EQ(xrandr.wait(30s), 0) << xrandr.err();
    }
    RecordingService service(full_hd.name, {R"({"source":"inset"})"});
    ASSERT_TRUE(service.ready());
    auto& tool = *service.tool;
    const auto inset_file = service.home.path() / "m1.mov";
    const auto mic_file = service.home.path() / "m2.wav";
    const std::size_t started_at = tool.out().size();
    tool.write_input(start_recording({{"inset", "m1", inset_file.string()}, {"quorel_sine", "m2", mic_file.string()}}));
    ASSERT_TRUE(wait_for_offsets(tool, {"m1", "m2"}, started_at));
    ASSERT_TRUE(wait_for_recorded(tool, 2));
    const std::string refused = "The X server refused a grab of inset";
    const auto logged = [&] { return tool.out() + tool.err(); };
    // 1280 pixels wide, the monitor reaches 640 past the screen's edge.
    ASSERT_TRUE(set_mode(full_hd.name, 1280, 720));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (logged().find(refused) == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << logged();
        tool.wait_for_output("\x01", 100ms, tool.out().size());
    }
    // Refused tick after tick for a second and a half from the first time
    // reported after the first refusal.
    ASSERT_TRUE(tool.wait_for_output(R"(message {"StatusUpdate":{"status":{"Recording")", 60s, tool.out().size()));
    const double refused_after = recorded_time(tool.out());
    ASSERT_TRUE(wait_for_recorded(tool, refused_after + 1.5));
    ASSERT_TRUE(set_mode(full_hd.name, 1920, 1080));
    ASSERT_TRUE(tool.wait_for_output(R"(message {"StatusUpdate":{"status":{"Recording")", 60s, tool.out().size()));
    const double fits_before = recorded_time(tool.out());
    ASSERT_TRUE(wait_for_recorded(tool, fits_before + 2));
    std::string message;
    ASSERT_TRUE(stop_take(tool, message));
    tool.close_input();
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();

    EXPECT_EQ(count_of(logged(), refused), 1u) << logged();
    // Skipped ticks end no session: the monitor's capture never ended.
    for (const std::string& line : quorel::testing::lines_of(tool.out())) {
        EXPECT_FALSE(line.starts_with(R"(message {"ErrorPacket":{"error":{"Other")") &&
                     line.ends_with(R"("source":"inset"}})"))
            << line;
    }
    const std::string probed = probe(inset_file);
    for (const char* line : {"codec_name=h264\n", "width=640\n", "height=400\n"}) {
        EXPECT_NE(probed.find(line), std::string::npos) << line << probed;
    }
    EXPECT_NEAR(reported_duration(message, "m1"), played_span(inset_file), 0.3) << message;
    // One gap, at least the second and a half of refusals, and frames again
    // for the two seconds after.
    const std::vector<double> times = packet_times(inset_file);
    ASSERT_GE(times.size(), 2u) << probed;
    const std::size_t widest = widest_step(times);
    EXPECT_GE(times[widest] - times[widest - 1], 1.4) << probed;
    EXPECT_GE(times.back() - times[widest], 1.5) << probed;
}

// The colour at the middle of a video file's first or last frame, 0xRRGGBB.
std::uint32_t middle_colour(const std::filesystem::path& file, bool last) {
    const auto frame = file.parent_path() / (file.stem().string() + (last ? "-last.rgb" : "-first.rgb"));
    // Scaled to one pixel: the frames are of one colour.
    std::vector<std::string> args{"-v",    "error",    "-i",    file.string(), last ? "-update" : "-frames:v",
                                  "1",     "-f",       "image2", "-c:v",        "rawvideo",
                                  "-s",    "1x1",      "-pix_fmt", "rgb24",    frame.string()};
    quorel::testing::LiveProcess ffmpeg("/usr/bin/ffmpeg", args, {});
    if (ffmpeg.wait(60s) != 0) {
        return 0xFFFFFFFF;
    }
    const std::string pixels = bytes_of(frame);
    if (pixels.size() < 3) {
        return 0xFFFFFFFF;
    }
    const auto* rgb = reinterpret_cast<const unsigned char*>(pixels.data());
    return std::uint32_t{rgb[0]} << 16 | std::uint32_t{rgb[1]} << 8 | rgb[2];
}

bool near_colour(std::uint32_t a, std::uint32_t b) {
    for (int shift : {16, 8, 0}) {
        if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 16) {
            return false;
        }
    }
    return true;
}

// Minimised, or on another workspace, a window is unmapped: its capture
// pauses without an error and goes on once it is mapped again, with what the
// window shows then. Its file holds the whole take with a gap where the
// window was away: no frame held over it, none of the window from before
// painted after it.
TEST(LocalCaptureService, AnUnmappedWindowLeavesAGapInItsFileAndRecordsOnWhenMappedAgain) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    constexpr std::uint32_t kBefore = 0x008080;
    constexpr std::uint32_t kAfter = 0xC02060;
    WindowOnItsOwnDisplay setup(kBefore);
    ASSERT_TRUE(setup.service) << setup.full_hd.server.err();
    ASSERT_TRUE(setup.record(setup.id));
    auto& tool = setup.tool();
    xcb_connection_t* connection = setup.connection;
    const xcb_window_t window = setup.window;
    const std::size_t started_at = setup.started_at;
    const auto window_file = setup.file("m1.mov");
    const auto mic_file = setup.file("m2.wav");
    const double unmapped_after = recorded_time(tool.out());
    std::size_t at = tool.out().size();
    xcb_unmap_window(connection, window);
    xcb_change_window_attributes(connection, window, XCB_CW_BACK_PIXEL, &kAfter);
    sync_with(connection);
    ASSERT_TRUE(tool.wait_for_output("is unmapped: its capture pauses", 60s, at)) << tool.out().substr(at);
    ASSERT_TRUE(wait_for_recorded(tool, unmapped_after + 2));
    at = tool.out().size();
    xcb_map_window(connection, window);
    sync_with(connection);
    ASSERT_TRUE(tool.wait_for_output("is mapped again: its capture resumes", 60s, at)) << tool.out().substr(at);
    ASSERT_TRUE(tool.wait_for_output(R"(message {"StatusUpdate":{"status":{"Recording")", 60s, tool.out().size()));
    const double mapped_before = recorded_time(tool.out());
    ASSERT_TRUE(wait_for_recorded(tool, mapped_before + 2));
    std::string message;
    ASSERT_TRUE(stop_take(tool, message));

    const std::string probed = probe(window_file);
    for (const char* line : {"codec_name=h264\n", "width=320\n", "height=240\n"}) {
        EXPECT_NE(probed.find(line), std::string::npos) << line << probed;
    }
    // The whole take: after their start offsets the window's file lasts as
    // long as the microphone's.
    const double span = played_span(window_file);
    EXPECT_NEAR(reported_duration(message, "m1"), span, 0.3) << message;
    const double window_offset = reported_offset(tool.out(), "m1", started_at);
    const double mic_offset = reported_offset(tool.out(), "m2", started_at);
    ASSERT_GE(window_offset, 0) << tool.out().substr(started_at);
    ASSERT_GE(mic_offset, 0);
    EXPECT_NEAR(span - window_offset, probed_duration(probe(mic_file)) - mic_offset, 0.3) << probed << message;
    // One gap, at least the second the window was surely away for, and
    // frames again for the two seconds after.
    const std::vector<double> times = packet_times(window_file);
    ASSERT_GE(times.size(), 2u) << probed;
    const std::size_t widest = widest_step(times);
    EXPECT_GE(times[widest] - times[widest - 1], 0.9) << probed;
    EXPECT_LE(times[widest] - times[widest - 1], mapped_before - unmapped_after + 1.5) << probed;
    EXPECT_GE(times.back() - times[widest], 1.5) << probed;
    EXPECT_TRUE(near_colour(middle_colour(window_file, false), kBefore)) << std::hex << middle_colour(window_file, false);
    // The window's pixmap is named again at the map: the old one would show
    // the colour from before.
    EXPECT_TRUE(near_colour(middle_colour(window_file, true), kAfter)) << std::hex << middle_colour(window_file, true);
    // Nothing ended, and a window away sends nothing on purpose: no tick from
    // the one after it went up to the one after it came back (whose second
    // held the return) calls it below its rate.
    EXPECT_EQ(tool.out().find(R"("ErrorPacket":{"error":{"Other")"), std::string::npos) << tool.out();
    const std::string recording = R"(message {"StatusUpdate":{"status":{"Recording")";
    const std::size_t went = tool.out().find(recording, tool.out().find("is unmapped: its capture pauses"));
    const std::size_t back = tool.out().find("is mapped again: its capture resumes");
    const std::size_t second_after = tool.out().find(recording, tool.out().find(recording, back) + 1);
    ASSERT_NE(second_after, std::string::npos) << tool.out();
    const std::string away = tool.out().substr(went, second_after - went);
    EXPECT_EQ(away.find(R"({"SourceBelowRate")"), std::string::npos) << away;
    tool.close_input();
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();
}

TEST(LocalCaptureService, AnUnknownSourceIsReportedBeforeTheCaptureStartsAndTheOthersGetReady) {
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
    // The missing source is settled as failed: it keeps the microphone from
    // nothing.
    ASSERT_TRUE(tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 30s)) << tool.out();
    // Error records go to standard error.
    EXPECT_TRUE(tool.wait_for_error("Source not found: no-such-source", 30s)) << tool.err();
    EXPECT_NE(tool.out().find("Starting capture..."), std::string::npos);
    EXPECT_LT(tool.out().find("\"SourceNotFound\""), tool.out().find("\"StatusUpdate\""));
    EXPECT_NE(tool.out().find(R"(Initializing local capture handler for sources: [LocalCaptureSourceSpecRequest { )"
                              R"(source: "quorel_sine", configuration: None }, LocalCaptureSourceSpecRequest { )"
                              R"(source: "no-such-source", configuration: None }])"),
              std::string::npos)
        << tool.out();
    tool.close_input();
    EXPECT_TRUE(tool.wait_for_output("exit 0\n", 30s)) << tool.out() << tool.err();
    EXPECT_EQ(tool.wait(20s), 0);
    EXPECT_EQ(count_of(tool.out(), "\"SourceNotFound\""), 1u);
}

// A region that reaches past its display is refused as the service takes
// its sources, naming the region and the display's size; the display is not
// captured at all, and the service is ready with the other sources.
TEST(LocalCaptureService, AScreenRegionBeyondItsDisplayIsRefusedBeforeTheCaptureStarts) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    quorel_sound_test::SoundServer sound;
    ASSERT_EQ(sound.error(), "");
    const std::string display = quorel::testing::first_display_id();
    ASSERT_NE(display, "");
    const auto displays = quorel_capture::linux::capture::screen::source::list_displays();
    ASSERT_TRUE(displays && !displays->empty());
    const std::string size = std::to_string(displays->front().width) + "x" + std::to_string(displays->front().height);
    // Its right edge a pixel past the display's.
    const std::string x = std::to_string(displays->front().width - 399);
    quorel::testing::TempDir home;
    quorel::testing::LiveProcess tool(
        std::string(QUOREL_BIN_DIR) + "/quorel-ipc",
        {"spawn", "local_capture",
         R"({"sources":[{"source":")" + display + R"(","configuration":{"Screen":{"region":{"x":)" + x +
             R"(,"y":0,"width":400,"height":300}}}},)"
             R"({"source":"quorel_sine"}],"queue_configuration":"Balanced"})"},
        service_env(home, sound, "dev"));
    const std::string refusal =
        "screen region 400x300 at (" + x + ", 0) does not fit the display \\\"" + display + "\\\" of " + size;
    ASSERT_TRUE(tool.wait_for_output(
        R"(message {"ErrorPacket":{"error":{"Other":")" + refusal + R"("},"source":")" + display + "\"}}\n", 60s))
        << tool.out() << tool.err();
    ASSERT_TRUE(tool.wait_for_output("message {\"SourceReady\":{\"source\":\"quorel_sine\"}}\n", 30s)) << tool.out();
    // Settled as a failed source: the service is ready with the others.
    EXPECT_TRUE(tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 30s)) << tool.out();
    EXPECT_TRUE(tool.wait_for_error("Refusing source " + display + ": screen region 400x300", 30s)) << tool.err();
    tool.close_input();
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();
    EXPECT_EQ(count_of(tool.out(), R"("ErrorPacket":{"error":{"Other")"), 1u) << tool.out();
    EXPECT_EQ(count_of(tool.out(), R"("SourceReady":{"source":")" + display), 0u) << tool.out();
    EXPECT_EQ(count_of(tool.out() + tool.err(), "Error capturing screen"), 0u) << tool.err();
}

}  // namespace
// On the portal back-end a take records the portal's stream: its file holds
// the source's colour a frame a tick; when the stream ends the service names
// that source in an error.
TEST(LocalCaptureService, ATakeOfAPortalDisplayRecordsItsStream) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    quorel_sound_test::SoundServer sound;
    ASSERT_EQ(sound.error(), "");
    quorel_screencast_test::ScreenCastServer screencast;
    ASSERT_EQ(screencast.error(), "");
    quorel::testing::TempDir home;
    auto env = service_env(home, sound, "dev");
    env["QUOREL_CAPTURE_BACKEND"] = "portal";
    env["DBUS_SESSION_BUS_ADDRESS"] = screencast.bus_address();
    const std::string display = "portal-" + quorel::testing::first_display_id();
    quorel::testing::LiveProcess tool(
        std::string(QUOREL_BIN_DIR) + "/quorel-ipc",
        {"spawn", "local_capture",
         R"({"sources":[{"source":")" + display + R"("},{"source":"quorel_sine"}],"queue_configuration":"Balanced"})"},
        env);
    ASSERT_TRUE(tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 60s))
        << tool.out() << tool.err();
    const auto screen_file = home.path() / "m1.mov";
    const std::size_t started_at = tool.out().size();
    tool.write_input(start_recording(
        {{display, "m1", screen_file.string()}, {"quorel_sine", "m2", (home.path() / "m2.wav").string()}}));
    ASSERT_TRUE(wait_for_offsets(tool, {"m1", "m2"}, started_at));
    std::this_thread::sleep_for(2s);  // recording time, no wait for a state
    const std::size_t ended_at = tool.out().size();
    screencast.stop_source();
    ASSERT_TRUE(tool.wait_for_output("Screen sharing stream ended", 30s, ended_at)) << tool.out().substr(ended_at);
    ASSERT_TRUE(tool.wait_for_output(R"(,"source":")" + display + "\"}}\n", 30s, ended_at))
        << tool.out().substr(ended_at);
    const std::size_t stopped_at = tool.out().size();
    tool.write_input("\"StopRecording\"\n");
    ASSERT_TRUE(tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 60s, stopped_at))
        << tool.out().substr(stopped_at) << tool.err();
    tool.close_input();
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();

    // Frames on the ticks of the take's rate while the stream played (a busy
    // machine may cost some ticks), each of the source's colour (the
    // encoder's loss aside).
    const std::vector<double> times = packet_times(screen_file);
    ASSERT_GE(times.size(), 60u) << probe(screen_file);
    // The last frame may lie off the ticks: the stream's end came there.
    for (std::size_t i = 1; i + 1 < times.size(); ++i) {
        const double ticks = (times[i] - times[i - 1]) * 60;
        EXPECT_NEAR(ticks, std::round(ticks), 0.06) << i;
        EXPECT_GE(std::round(ticks), 1) << i;
    }
    const auto last = home.path() / "last.rgb";
    quorel::testing::LiveProcess ffmpeg("/usr/bin/ffmpeg",
                                        {"-v", "error", "-i", screen_file.string(), "-f", "image2", "-update", "1",
                                         "-c:v", "rawvideo", "-pix_fmt", "rgb24", last.string()},
                                        {});
    ASSERT_EQ(ffmpeg.wait(60s), 0) << ffmpeg.err();
    const std::string pixels = bytes_of(last);
    ASSERT_EQ(pixels.size(), std::size_t{320} * 240 * 3);
    const auto* pixel = reinterpret_cast<const unsigned char*>(pixels.data()) + (std::size_t{120} * 320 + 160) * 3;
    EXPECT_NEAR(pixel[0], 0xC0, 12);
    EXPECT_NEAR(pixel[1], 0x80, 12);

    // The portal's token for the source is kept for the next run.
    std::string kept;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
        if (entry.path().filename() == "screencast-tokens") {
            kept = bytes_of(entry.path());
        }
    }
    EXPECT_TRUE(kept.ends_with(" " + display + "\n")) << kept;
}

// The take's length as the service gives it at the stop, or -1.
double stopped_take_length(const std::string& log) {
    const std::string head = "The take stops at ";
    const std::size_t at = log.rfind(head);
    return at == std::string::npos ? -1 : std::stod(log.substr(at + head.size()));
}

// A microphone's file lasts as long as the take, to within 40 ms, however
// the device delivers: ten milliseconds at a time, or two seconds at once,
// which hands over sound captured before the take's start after it.
TEST(LocalCaptureService, AMicrophoneFileLastsAsLongAsTheTakeWhateverItsDelivery) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    RecordingService service("", {R"({"source":"quorel_tone"})"}, {}, add_device_like_microphone);
    ASSERT_TRUE(service.ready());
    auto& tool = *service.tool;
    for (const std::string& microphone : {std::string("quorel_sine"), std::string(kDeviceLikeMicrophone)}) {
        SCOPED_TRACE(microphone);
        const auto screen_file = service.home.path() / (microphone + ".mov");
        const auto mic_file = service.home.path() / (microphone + ".wav");
        const std::size_t started_at = tool.out().size();
        tool.write_input(start_recording(
            {{service.display, "m1", screen_file.string()}, {microphone, "m2", mic_file.string()}}));
        ASSERT_TRUE(wait_for_offsets(tool, {"m1", "m2"}, started_at));
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (recorded_time(tool.out().substr(started_at)) < 10) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << tool.out().substr(started_at);
            tool.wait_for_output("\x01", 100ms, tool.out().size());
        }
        std::string message;
        ASSERT_TRUE(stop_take(tool, message));
        const double take = stopped_take_length(tool.out() + tool.err());
        ASSERT_GT(take, 10.0) << tool.err();
        const double heard = wav_seconds(mic_file);
        std::printf("%s: the take lasts %.3f s, its microphone's file %.3f s\n", microphone.c_str(), take, heard);
        EXPECT_NEAR(heard, take, 0.04);
        EXPECT_NEAR(reported_duration(message, "m2"), heard, 0.001) << message;
    }
    tool.close_input();
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();
}

// The capture service of a portal display, served by a screen sharing
// stand-in made with `options`, and of the sine source; `timings` go to
// QUOREL_TIMINGS.
struct PortalService {
    PortalService(quorel_screencast_test::ScreenCastServer::Options options, const std::string& timings)
        : screencast(options) {
        auto env = service_env(home, sound, "dev");
        env["QUOREL_CAPTURE_BACKEND"] = "portal";
        env["DBUS_SESSION_BUS_ADDRESS"] = screencast.bus_address();
        if (!timings.empty()) {
            env["QUOREL_TIMINGS"] = timings;
        }
        tool.emplace(std::string(QUOREL_BIN_DIR) + "/quorel-ipc",
                     std::vector<std::string>{"spawn", "local_capture",
                                              R"({"sources":[{"source":")" + display +
                                                  R"("},{"source":"quorel_sine"}],"queue_configuration":"Balanced"})"},
                     env);
    }
    // Its servers are there.
    std::string error() const { return sound.error() + screencast.error(); }

    quorel_sound_test::SoundServer sound;
    quorel_screencast_test::ScreenCastServer screencast;
    quorel::testing::TempDir home;
    const std::string display = "portal-" + quorel::testing::first_display_id();
    std::optional<quorel::testing::LiveProcess> tool;
};

// A desktop that shares its screen over a stream that never carries a
// picture (a compositor that cannot draw it for sharing) costs the screen
// alone: a take asked for at once waits for the watchdog (shortened here),
// then records the microphone, and the screen's cause is told in words.
TEST(LocalCaptureService, APortalStreamThatNeverSendsAPictureFailsAloneAndTheTakeRecordsTheMicrophone) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    PortalService service({.sends_frames = false}, "local_capture_status_period=250ms,initializing_source_timeout=2s");
    ASSERT_EQ(service.error(), "");
    auto& tool = *service.tool;
    auto& screencast = service.screencast;
    const auto& home = service.home;
    const std::string& display = service.display;
    const auto screen_file = home.path() / "m1.mov";
    const auto mic_file = home.path() / "m2.wav";
    tool.write_input(start_recording({{display, "m1", screen_file.string()}, {"quorel_sine", "m2", mic_file.string()}}));
    const std::string cause = R"(message {"ErrorPacket":{"error":{"Other":"The desktop shares the screen but sends no picture"},"source":")" +
                              display + "\"}}\n";
    ASSERT_TRUE(tool.wait_for_output(cause, 60s)) << tool.out() << tool.err();
    ASSERT_TRUE(wait_for_offsets(tool, {"m2"}, 0));
    ASSERT_TRUE(wait_for_recorded(tool, 2));
    std::string message;
    ASSERT_TRUE(stop_take(tool, message));
    EXPECT_EQ(count_of(message, R"("duration":)"), 1u) << message;
    EXPECT_EQ(message.find(R"("m1")"), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(screen_file));
    EXPECT_NEAR(probed_duration(probe(mic_file)), reported_duration(message, "m2"), 0.3) << message;
    tool.close_input();
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();
    // The stream was there all along, and never sent a frame.
    EXPECT_EQ(screencast.sessions_started(), 1);
    EXPECT_EQ(screencast.frames_sent(), 0u);
    // Told at its failure and for the take, never as a bare time-out.
    EXPECT_EQ(count_of(tool.out(), cause), 2u) << tool.out();
    EXPECT_EQ(tool.out().find("InitializationSourceTimeout"), std::string::npos) << tool.out();
}

// The take's time in the last status before `at` in the tool's output; -1
// when there is none.
double recorded_before(const std::string& out, std::size_t at) {
    const std::string recording = R"({"StatusUpdate":{"status":{"Recording":{"time":)";
    const std::size_t status = out.rfind(recording, at);
    return status == std::string::npos ? -1 : std::atof(out.c_str() + status + recording.size());
}

// A portal stream that ends while the portal is slow to close its session
// (a desktop whose back-end went away leaves the close unanswered): the
// screen's end is told with the reason at once, not after the close, and
// its file ends there while the microphone records on.
TEST(LocalCaptureService, APortalStreamThatEndsEndsItsFileAtOnceWithTheReason) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    PortalService service({.answers_close = false}, "local_capture_status_period=250ms");
    ASSERT_EQ(service.error(), "");
    auto& tool = *service.tool;
    auto& screencast = service.screencast;
    const auto& home = service.home;
    const std::string& display = service.display;
    ASSERT_TRUE(tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 60s))
        << tool.out() << tool.err();
    const auto screen_file = home.path() / "m1.mov";
    const auto mic_file = home.path() / "m2.wav";
    const std::size_t started_at = tool.out().size();
    tool.write_input(start_recording({{display, "m1", screen_file.string()}, {"quorel_sine", "m2", mic_file.string()}}));
    ASSERT_TRUE(wait_for_offsets(tool, {"m1", "m2"}, started_at));
    ASSERT_TRUE(wait_for_recorded(tool, 1.5));
    const std::size_t ended_at = tool.out().size();
    screencast.stop_source();
    const double stream_ended = recorded_before(tool.out(), ended_at);
    const std::string told = R"(message {"ErrorPacket":{"error":{"Other":"Screen sharing stream ended: )";
    ASSERT_TRUE(tool.wait_for_output(told, 60s, ended_at)) << tool.out().substr(ended_at);
    const double told_at = recorded_before(tool.out(), tool.out().find(told, ended_at));
    // The statuses come a quarter second apart, and a busy machine delays
    // them; an end told after the close would come 5 s on.
    EXPECT_LT(told_at - stream_ended, 2.0) << tool.out().substr(ended_at);
    ASSERT_TRUE(wait_for_recorded(tool, told_at + 2));
    std::string message;
    ASSERT_TRUE(stop_take(tool, message));
    // The file ends where its stream did, not held to the stop.
    const double screen = reported_duration(message, "m1");
    EXPECT_LT(screen, told_at + 0.5) << message;
    EXPECT_NEAR(played_span(screen_file), screen, 0.1) << probe(screen_file);
    EXPECT_GT(reported_duration(message, "m2"), told_at + 1.5) << message;
    tool.close_input();
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();
    // The service ended well after a stop that found the screen's session gone.
    const std::string log = tool.out() + tool.err();
    EXPECT_EQ(log.find("failed with error"), std::string::npos) << log;
}

// A portal whose back-end refuses the first session (one that is starting
// anew after it ended) is asked once more once it serves screen sharing:
// the screen is ready, with no error.
TEST(LocalCaptureService, APortalThatRefusesTheFirstSessionIsAskedOnceMore) {
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    PortalService service({.refused_sessions = 1}, "");
    ASSERT_EQ(service.error(), "");
    auto& tool = *service.tool;
    auto& screencast = service.screencast;
    const std::string& display = service.display;
    ASSERT_TRUE(tool.wait_for_output(R"(message {"SourceReady":{"source":")" + display + "\"}}\n", 60s))
        << tool.out() << tool.err();
    ASSERT_TRUE(tool.wait_for_output("message {\"StatusUpdate\":{\"status\":\"Ready\"}}\n", 60s));
    tool.close_input();
    EXPECT_EQ(tool.wait(30s), 0) << tool.err();
    EXPECT_EQ(screencast.sessions_started(), 1);
    EXPECT_EQ(tool.out().find("ErrorPacket"), std::string::npos) << tool.out();
}

}  // namespace quorel::service::services::local_capture
