// Frames of media files and layers through `quorel-render-probe`, with
// media made by the ffmpeg command.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "probe_support.hpp"
#include "quorel_time/ticks.hpp"

namespace {

using quorel_render::test::lines_of;

// Matches may overlap, since each search resumes one character after the last hit: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Builds one request line for the probe's script. `t` is pasted in as a bare JSON number, and
// `extra` has to bring its own leading comma, as in `,"divisor":2`. Nothing is escaped, so `media`
// must hold no quotes or backslashes.
std::string frame_at(const std::string& media, const std::string& t, const std::string& extra = "") {
    return R"({"op":"frame_at","media":")" + media + R"(","t":)" + t + extra + "}\n";
}

class SourceProbe : public quorel_render::test::ProbeRun {
protected:
    // A failed command ends only this helper, because ASSERT_EQ returns from the function it
    // stands in; the calling test runs on, already marked as failed.
    void make(const std::string& arguments) {
        const std::string command = "ffmpeg -v error -y " + arguments;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // Only names a place in the test's folder and creates nothing, which lets a test ask for a
    // file that is absent.
    std::string media(const std::string& name) { return (folder_ / name).string(); }
};

// One script plays 75 frames (2.5 s at 30 a second) in order and then asks on past the end.
TEST_F(SourceProbe, PlaybackReadsForwardAfterOneSeekAndHoldsTheLastFrame) {
    make("-f lavfi -i testsrc2=size=64x48:rate=30:duration=2.5 -f lavfi -i sine=duration=2.5 -c:v libx264 "
         "-pix_fmt yuv420p -c:a aac -shortest " +
         media("take.mp4"));
    const std::string take = media("take.mp4");
    // Past the end too: the last frame is at 74 / 30 s. Each frame is asked
    // for from the tick it starts on.
    std::string script;
    // A time rounded down would miss its frame: 0.0333 lies just before 1 / 30 s and still belongs
    // to frame 0.
    for (int i = 0; i <= 80; ++i) {
        script += frame_at(take, std::to_string(quorel_time::seconds(quorel_time::start_of(i, {30}))));
    }
    // The statistics are asked for last, so that they also cover the jump from about 2.67 s to 4
    // s.
    script += frame_at(take, "4") + R"({"op":"source_stats","media":")" + take + "\"}\n";
    const auto lines = lines_of(run(script));
    // 81 frames from the loop, the one at 4 s and the statistics make 83. The test stops here on
    // another count, since the lines are indexed below.
    ASSERT_EQ(lines.size(), 83U);
    for (int i = 0; i <= 81; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(lines[i].starts_with("frame {\"time\":")) << lines[i];
        EXPECT_NEAR(std::stod(lines[i].substr(14)), std::min(i, 74) / 30.0, 1e-6);
        EXPECT_TRUE(lines[i].ends_with(R"(,"width":64,"height":48})")) << lines[i];
    }
    // The opening seek is the only one allowed, even with requests past the end. The number of
    // reads is left open.
    EXPECT_TRUE(lines[82].starts_with(R"(stats {"seeks":1,"reads":)")) << lines[82];
}

TEST_F(SourceProbe, FramesAtNegativeTimesSizesAndLateStarts) {
    make("-f lavfi -i testsrc2=size=64x48:rate=30:duration=1 -c:v libx264 -pix_fmt yuv420p " + media("take.mp4"));
    // The offset moves the first frame's timestamp to 0.5 s, so the file has nothing to show
    // before that.
    make("-f lavfi -i testsrc2=size=64x48:rate=30:duration=1 -c:v libx264 -pix_fmt yuv420p -output_ts_offset 0.5 " +
         media("late.mkv"));
    const std::string script = frame_at(media("take.mp4"), "-1") + frame_at(media("take.mp4"), "0.5", R"(,"divisor":2)") +
                               frame_at(media("take.mp4"), "0.5", R"(,"divisor":1.5)") +
                               frame_at(media("late.mkv"), "0.2") + frame_at(media("late.mkv"), "0.5") +
                               frame_at(media("late.mkv"), "0.6");
    const auto lines = lines_of(run(script));
    ASSERT_EQ(lines.size(), 6U);
    // A time below zero yields the first frame instead of an error reply; the complaint goes to
    // the log, checked at the end.
    EXPECT_EQ(lines[0], R"(frame {"time":0.0,"width":64,"height":48})");
    EXPECT_EQ(lines[1], R"(frame {"time":0.5,"width":32,"height":24})");
    // 64 / 1.5 is 42.67 and comes out as 42, while 48 / 1.5 is exactly 32.
    EXPECT_EQ(lines[2], R"(frame {"time":0.5,"width":42,"height":32})");
    // 0.2 s lies before the late file's first frame, so that frame is given with its own time, not
    // the requested one.
    EXPECT_EQ(lines[3], R"(frame {"time":0.5,"width":64,"height":48})");
    EXPECT_EQ(lines[4], R"(frame {"time":0.5,"width":64,"height":48})");
    EXPECT_TRUE(lines[5].starts_with(R"(frame {"time":0.6)")) << lines[5];
    EXPECT_NE(errors_.find("Time must be >= 0 for video source, but received -1"), std::string::npos) << errors_;
}

// A failure has to reach each caller, yet the log should name the broken worker just once.
TEST_F(SourceProbe, AMissingFileFailsEveryRequestAfterOneWorkerError) {
    const std::string absent = media("absent.mp4");
    const auto lines = lines_of(run(frame_at(absent, "0") + frame_at(absent, "1") + frame_at(absent, "2")));
    ASSERT_EQ(lines.size(), 3U);
    for (const std::string& line : lines) {
        EXPECT_TRUE(line.starts_with("error ")) << line;
    }
    // The request was for 2 s; the message names the seek target, a tenth of a second earlier.
    EXPECT_EQ(lines[2],
              "error Failed to seek to time 1.9: Decode worker seek request error: Input file does not exist");
    EXPECT_EQ(count_of(errors_, "Decode worker error: "), 1U) << errors_;
}

// A local listener stands where the addresses point, so a fetch by the probe would leave a trace.
// It has to listen before the probe starts, or a connection would be refused and go unnoticed.
TEST_F(SourceProbe, AnAddressIsNeverFetched) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    // The port stays zero, which lets the system choose a free one; getsockname then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    const std::string timeline =
        R"({"op":"timeline","timeline":{"video_layers":[{"name":"Screen:0","segments":[)"
        R"({"kind":"Image","path":")" +
        url + R"(/a.png","media_start_time":0,"segment_start_time":0,"segment_end_time":1}]}],)"
        R"("audio_layers":[],"layouts":[],"backgrounds":[]}})"
        "\n";
    // The replies come in request order: two video frames, the timeline at index 2, then the
    // picture's layer frame at index 3.
    const auto lines =
        lines_of(run(frame_at(url + "/take.mp4", "0") + frame_at(url + "/take.mp4", "1") + timeline +
                     R"({"op":"layer_frame","layer":"Screen:0","t":0.5,"width":64,"height":48})"
                     "\n"));
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_TRUE(lines[0].starts_with("error ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("error ")) << lines[1];
    EXPECT_TRUE(lines[3].starts_with("error ")) << lines[3];
    // The probe has ended: a connection it made would be waiting here.
    EXPECT_LT(accept(listener, nullptr, nullptr), 0);
    // EAGAIN means that the queue was empty, which tells this result from an accept that failed
    // for another reason. It depends on SOCK_NONBLOCK; a blocking accept would wait forever.
    EXPECT_EQ(errno, EAGAIN);
    close(listener);
}

TEST_F(SourceProbe, LayerFramesOfBlankPicturesAndGaps) {
    make("-f lavfi -i testsrc2=size=64x48:rate=10:duration=1 -c:v libx264 -pix_fmt yuv420p " + media("take.mp4"));
    make("-f lavfi -i color=c=green:size=20x10 -frames:v 1 " + media("card.png"));
    // Screen:0 has a video from 0.5 to 1 s, a gap, and a picture from 1.5 to 2 s. Camera:0 has one
    // segment without a path throughout.
    const std::string timeline =
        R"({"op":"timeline","timeline":{"video_layers":[)"
        R"({"name":"Screen:0","segments":[)"
        R"({"kind":"Video","path":")" +
        media("take.mp4") +
        R"(","media_start_time":0,"segment_start_time":0.5,"segment_end_time":1},)"
        R"({"kind":"Image","path":")" +
        media("card.png") +
        R"(","media_start_time":0,"segment_start_time":1.5,"segment_end_time":2}]},)"
        R"({"name":"Camera:0","segments":[)"
        R"({"kind":"Video","path":null,"media_start_time":0,"segment_start_time":0,"segment_end_time":2}]}],)"
        R"("audio_layers":[],"layouts":[],"backgrounds":[]}})"
        "\n";
    // 160 x 90 differs from the video, the picture and the 1 x 1 blank, so the size of a reply
    // shows which source served it.
    const auto layer_frame = [](const std::string& layer, const std::string& t) {
        return R"({"op":"layer_frame","layer":")" + layer + R"(","t":)" + t + R"(,"width":160,"height":90})" + "\n";
    };
    const auto lines = lines_of(run(timeline + layer_frame("Camera:0", "1") + layer_frame("Screen:0", "0.05") +
                                    layer_frame("Screen:0", "0.7") + layer_frame("Screen:0", "1.04") +
                                    layer_frame("Screen:0", "1.3") + layer_frame("Screen:0", "1.6")));
    // At 1.04 s the clip is found by looking at 0.94 s, but the media time is still 1.04 - 0.5 =
    // 0.54, hence the frame at 0.5; counting from 0.94 would give 0.4. At 1.3 s the look back to
    // 1.2 s lands in the gap too, so the placeholder is served.
    const std::vector<std::string> expected{
        "ok",
        R"(frame {"time":0.0,"width":1,"height":1})",
        R"(frame {"time":0.0,"width":160,"height":90})",
        R"(frame {"time":0.2,"width":64,"height":48})",
        R"(frame {"time":0.5,"width":64,"height":48})",
        R"(frame {"time":0.0,"width":160,"height":90})",
        R"(frame {"time":0.0,"width":20,"height":10})",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_NE(errors_.find("Unable to find clip at time 1.04 for layer Screen:0, using fallback time 0.94"),
              std::string::npos)
        << errors_;
    EXPECT_NE(errors_.find("Unable to find clip at time 1.3 for layer Screen:0, using placeholder"), std::string::npos)
        << errors_;
    // A tenth of a second before 0.05 s is below zero, so there is no earlier time to try and the
    // placeholder comes without a warning.
    EXPECT_EQ(errors_.find("Unable to find clip at time 0.05"), std::string::npos) << errors_;
}

}  // namespace
