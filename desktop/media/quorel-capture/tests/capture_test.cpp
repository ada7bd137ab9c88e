// Capturing displays and windows: the frame copy's pitch and region rules on
// plain bytes, and whole captures against an X server of the test's own with
// windows of known colours.

#include <gtest/gtest.h>

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "quorel_capture/capture.hpp"
#include "quorel_capture/screen_sample.hpp"
#include "quorel_capture/screen_source.hpp"
#include "quorel_capture/screenshot.hpp"
#include "quorel_log_testing/capture.hpp"
#include "screen_mailbox.hpp"
#include "waits.hpp"
#include "x_windows.hpp"

namespace {

using namespace std::chrono_literals;
namespace capture = quorel_capture::linux::capture;
namespace sample = capture::screen::sample;
namespace screenshot = quorel_capture::linux::screenshot;
using capture::Capture;
using capture::CaptureErrorPacket;
using capture::CaptureOptions;
using capture::CapturePacket;
using capture::ScreenCaptureConfig;
using capture::ScreenCaptureRegion;
using capture::screen::source::NativeScreenSource;
using quorel_capture::linux::CaptureSource;
using quorel_capture::linux::SharedSource;
using quorel_capture::linux::SourceKind;
using quorel_capture_test::next;
using quorel_capture_test::TestWindows;
using quorel_sample::VideoSampleFormat;

// A pool of this test process's own: test processes run side by side.
quorel_shared_pool::SharedPoolConfig pool_config() {
    return {.drop_delay_ms = 100, .name = "capturetest-" + std::to_string(::getpid()), .delayed_drop = false};
}

std::uint32_t pixel_at(const quorel_sample::VideoSample& frame, std::uint32_t x, std::uint32_t y) {
    const auto data = frame.data();
    const auto planes = data->view()->planes();
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, planes.at(0).data.data() + std::size_t{y} * planes[0].bytes_per_row + std::size_t{x} * 4, 4);
    return pixel;
}

// A frame whose pixel (x, y) is 0x00YYYXXX: every pixel says where it was.
std::vector<std::uint8_t> numbered_frame(std::uint32_t width, std::uint32_t height, std::uint32_t pitch) {
    std::vector<std::uint8_t> bytes(std::size_t{pitch} * height, 0xEE);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t value = (y << 12) | x;
            std::memcpy(&bytes[std::size_t{y} * pitch + x * 4], &value, 4);
        }
    }
    return bytes;
}

std::uint32_t numbered(std::uint32_t x, std::uint32_t y) { return 0xFF000000u | (y << 12) | x; }

TEST(ScreenFrames, WithoutARegionTheFrameKeepsItsRowPitch) {
    const quorel_shared_pool::ProducerPool pool(pool_config());
    const auto bytes = numbered_frame(30, 3, 128);
    auto made = sample::from_frame({bytes, 30, 3, 128}, {7, 1'000'000'000}, VideoSampleFormat::BGRA, pool, std::nullopt);
    ASSERT_TRUE(made) << made.error().message;
    const auto& frame = **made;
    EXPECT_EQ(frame.width(), 30u);
    EXPECT_EQ(frame.height(), 3u);
    EXPECT_EQ(frame.bytes_per_row(), 128u);
    EXPECT_EQ(frame.buffer().data().size(), 384u);
    EXPECT_EQ(frame.time(), (quorel_time::Time{7, 1'000'000'000}));
    // The 8 bytes after each row's 120 bytes of pixels travel as they were.
    const auto view = frame.data()->view();
    const auto planes = view->planes();
    ASSERT_EQ(planes.size(), 1u);
    EXPECT_EQ(planes[0].data.size(), 384u);
    EXPECT_EQ(planes[0].data[127], 0xEE);
    EXPECT_EQ(pixel_at(frame, 29, 2), numbered(29, 2));
    const auto shared = frame.data()->shared();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->planes, (std::vector<quorel_sample::VideoSamplePacketSharedDataPlane>{{0, 384, 128}}));
    EXPECT_EQ(shared->shared_ref, frame.buffer().buffer_ref());
}

TEST(ScreenFrames, RegionsTakeTheirSizeAndLeaveWhatLiesOutsideBlack) {
    const quorel_shared_pool::ProducerPool pool(pool_config());
    const auto bytes = numbered_frame(1280, 800, 1280 * 4);
    const sample::Frame frame{bytes, 1280, 800, 1280 * 4};
    struct Probe {
        std::uint32_t x, y, expected;
    };
    struct Case {
        const char* name;
        ScreenCaptureRegion region;
        std::vector<Probe> probes;
    };
    const Case cases[] = {
        {"inside", {100, 50, 640, 480}, {{0, 0, numbered(100, 50)}, {639, 479, numbered(739, 529)}}},
        {"x -10", {-10, 0, 100, 4}, {{0, 0, numbered(0, 0)}, {89, 3, numbered(89, 3)}, {90, 0, 0}, {99, 3, 0}}},
        {"y -2", {5, -2, 4, 4}, {{0, 0, numbered(5, 0)}, {3, 1, numbered(8, 1)}, {0, 2, 0}}},
        {"past the right and bottom", {1270, 795, 20, 10}, {{9, 4, numbered(1279, 799)}, {10, 0, 0}, {0, 5, 0}}},
        {"all outside", {2000, 0, 2, 2}, {{0, 0, 0}, {1, 1, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = sample::from_frame(frame, {}, VideoSampleFormat::BGRA, pool, c.region);
        ASSERT_TRUE(made) << made.error().message;
        EXPECT_EQ((*made)->width(), static_cast<std::uint32_t>(c.region.width));
        EXPECT_EQ((*made)->height(), static_cast<std::uint32_t>(c.region.height));
        EXPECT_EQ((*made)->bytes_per_row(), static_cast<std::uint32_t>(c.region.width) * 4);
        for (const Probe& probe : c.probes) {
            EXPECT_EQ(pixel_at(**made, probe.x, probe.y), probe.expected) << probe.x << "," << probe.y;
        }
    }
    auto swizzled = sample::from_frame(frame, {}, VideoSampleFormat::RGBA, pool, ScreenCaptureRegion{1, 2, 1, 1});
    ASSERT_TRUE(swizzled);
    // B, G, R of 0x00002001 are 01 20 00: RGBA gives 00 20 01 ff.
    EXPECT_EQ(pixel_at(**swizzled, 0, 0), 0xFF012000u);
    EXPECT_EQ((*swizzled)->format(), VideoSampleFormat::RGBA);
    // Empty, or larger than the frame: a width of 2^30 + 1 makes a row of 4
    // bytes in 32 bits, which the copy of 1280 columns would overrun.
    const ScreenCaptureRegion refused_regions[] = {
        {0, 0, 0, 480},    {0, 0, 640, -1},       {0, 0, (1 << 30) + 1, 2}, {0, 0, 1281, 10},
        {0, 0, 10, 801},   {-5, -5, 1281, 801},   {0, 0, std::numeric_limits<std::int32_t>::max(), 1},
    };
    for (const ScreenCaptureRegion& region : refused_regions) {
        SCOPED_TRACE(std::to_string(region.width) + " x " + std::to_string(region.height));
        auto refused = sample::from_frame(frame, {}, VideoSampleFormat::BGRA, pool, region);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message.starts_with("Failed to create subregion texture")) << refused.error().message;
    }
    // The whole frame as a region, from anywhere, is taken.
    auto whole = sample::from_frame(frame, {}, VideoSampleFormat::BGRA, pool, ScreenCaptureRegion{-1280, 0, 1280, 800});
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(pixel_at(**whole, 1279, 799), 0u);
}

TEST(ScreenFrames, AFrameShorterThanItsRowsIsRefused) {
    const quorel_shared_pool::ProducerPool pool(pool_config());
    const auto bytes = numbered_frame(30, 3, 128);
    struct Case {
        const char* name;
        sample::Frame frame;
    };
    const Case cases[] = {
        {"a row short", {std::span(bytes).first(256), 30, 3, 128}},
        {"a byte short", {std::span(bytes).first(383), 30, 3, 128}},
        {"rows narrower than the pixels", {bytes, 33, 3, 128}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& region : {std::optional<ScreenCaptureRegion>{}, std::optional(ScreenCaptureRegion{0, 0, 30, 3})}) {
            auto refused = sample::from_frame(c.frame, {}, VideoSampleFormat::BGRA, pool, region);
            ASSERT_FALSE(refused);
            EXPECT_NE(refused.error().message.find("has only"), std::string::npos) << refused.error().message;
        }
    }
}

// A grab that takes longer than an interval now and then costs no frame:
// the ticks it missed are taken at once, each with its own time, while no
// more than three came after them; a thread held up longer skips the rest.
TEST(ScreenFrames, TicksMissedByAGrabAreTakenLateUnlessMoreThanThreeCameAfter) {
    using quorel_capture::linux::capture::screen::session::FrameTicks;
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    ASSERT_GE(timer, 0);
    struct Expected {
        std::int64_t after;  // nanoseconds after the start, the clock's reading
        std::uint64_t catch_up;
        std::vector<std::pair<std::int64_t, std::uint64_t>> taken;  // tick, skipped before it
    };
    // Just after the nth tick.
    const auto after = [](std::int64_t n) { return n * 1'000'000'000 / 60 + 1; };
    for (const Expected& c : {
             // Two ticks came during one grab: both are taken, the older first.
             Expected{after(3), 3, {{1, 0}, {2, 0}, {3, 0}}},
             // Ten came: the three newest and the one before them are taken.
             Expected{after(10), 3, {{7, 6}, {8, 0}, {9, 0}, {10, 0}}},
             // Without catching up, only the newest.
             Expected{after(3), 0, {{3, 2}}},
         }) {
        SCOPED_TRACE(c.after);
        FrameTicks ticks(60);
        ASSERT_TRUE(ticks.start(timer));
        const std::int64_t armed = ticks.armed_at();
        for (const auto& [tick, skipped] : c.taken) {
            const auto due = ticks.take_due(c.catch_up, armed + c.after);
            ASSERT_TRUE(due) << tick;
            EXPECT_EQ(due->nanos, armed + tick * 1'000'000'000 / 60) << tick;
            EXPECT_EQ(due->skipped, skipped) << tick;
        }
        EXPECT_FALSE(ticks.take_due(c.catch_up, armed + c.after));
    }
    ::close(timer);
}

// A frame is timed by the tick whose interval holds the moment its grab is
// asked: its own tick unless it comes an interval or more late, when a
// stalled thread catches up. A grab asked in the last frame's interval is not
// made: two catching-up grabs a few milliseconds apart would hold one picture
// at two times an interval apart.
TEST(ScreenFrames, AGrabAskedLateIsTimedByTheIntervalItCameIn) {
    using quorel_capture::linux::capture::screen::session::FrameTicks;
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    ASSERT_GE(timer, 0);
    const auto tick = [](std::int64_t n) { return n * 1'000'000'000 / 60; };
    // The first nanosecond at which the nth tick is due.
    const auto due = [](std::int64_t n) { return n * 1'000'000'000 / 60 + 1; };
    struct Case {
        std::int64_t asked;  // nanoseconds after the start
        std::int64_t expected;
    };
    for (const Case& c : {Case{due(1), tick(1)}, Case{due(1) + 300'000, tick(1)}, Case{due(2) - 1, tick(1)},
                          Case{due(2), tick(2)}, Case{due(1) + 40'000'000, tick(3)}}) {
        SCOPED_TRACE(c.asked);
        FrameTicks ticks(60);
        ASSERT_TRUE(ticks.start(timer));
        const auto nanos = ticks.frame_nanos(ticks.armed_at() + c.asked);
        ASSERT_TRUE(nanos);
        EXPECT_EQ(*nanos - ticks.armed_at(), c.expected);
    }
    FrameTicks ticks(60);
    ASSERT_TRUE(ticks.start(timer));
    const std::int64_t armed = ticks.armed_at();
    // Tick 1 grabbed 20 ms late holds tick 2; tick 2's grab, 3 ms after it
    // and caught up at once, would show the same picture and is not made;
    // tick 3 on time is on the grid.
    EXPECT_EQ(ticks.frame_nanos(armed + due(1) + 20'000'000), armed + tick(2));
    EXPECT_FALSE(ticks.frame_nanos(armed + due(1) + 23'000'000));
    EXPECT_EQ(ticks.frame_nanos(armed + due(3) + 500'000), armed + tick(3));
    ::close(timer);
}

TEST(ScreenFrames, TheFirstFormatAScreenDeliversIsChosen) {
    using F = VideoSampleFormat;
    EXPECT_EQ(capture::screen::choose_format({F::NV12, F::RGBA, F::BGRA}), F::RGBA);
    EXPECT_EQ(capture::screen::choose_format({F::BGRA}), F::BGRA);
    for (const auto& formats : {std::vector<F>{F::NV12}, std::vector<F>{}}) {
        auto refused = capture::screen::choose_format(formats);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "No supported color format found for screen capture");
    }
}

// A camera or microphone for the refusals; no device stands behind it.
class OtherSource final : public CaptureSource {
public:
    explicit OtherSource(SourceKind kind) : kind_(kind) {}
    const std::string& id() const override { return id_; }
    const std::string& name() const override { return id_; }
    SourceKind kind() const override { return kind_; }
    std::vector<quorel_capture::linux::SupportedSourceConfiguration> supported_configurations() const override {
        return {};
    }

private:
    SourceKind kind_;
    std::string id_ = "other";
};

TEST(CaptureEntry, EmptyOptionsAndEntriesThatCannotBeCaptured) {
    auto empty = capture::start_in_pool({}, pool_config());
    ASSERT_TRUE(empty) << empty.error().message;
    auto screens = empty->subscribe_screen();
    EXPECT_TRUE(empty->start_sessions());
    EXPECT_TRUE(empty->stop());
    EXPECT_EQ(screens.try_recv().error().kind, quorel_async::broadcast::TryRecvError::Kind::Empty);

    const auto microphone = std::make_shared<OtherSource>(SourceKind::microphone());
    const auto camera = std::make_shared<OtherSource>(SourceKind::camera());
    struct Case {
        CaptureOptions options;
        std::string error;
    };
    Case cases[] = {
        {{.microphones = {{microphone, false}}}, "Failed to downcast source to NativeMicrophoneSource"},
        {{.cameras = {{microphone, std::nullopt, std::nullopt}}}, "Failed to downcast source to NativeCameraSource"},
        {{.screens = {{camera, std::nullopt, true, 60}}}, "Failed to downcast source to NativeScreenSource"},
        {{.screen_formats = {VideoSampleFormat::NV12}, .screens = {{camera, std::nullopt, true, 60}}},
         "Failed to downcast source to NativeScreenSource"},
    };
    for (Case& c : cases) {
        auto refused = capture::start_in_pool(std::move(c.options), pool_config());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, c.error);
    }
    auto screenshots = screenshot::take({camera}, 2.0f);
    ASSERT_FALSE(screenshots);
    EXPECT_EQ(screenshots.error().message, "Source is not a NativeScreenSource");
}

class ScreenCapture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(windows_.connected());
        quorel_log::testing::captured_log();
    }

    // A session's thread ends by itself after its stop: each test waits for
    // it, so that none still talks to the X server when the end of the run
    // stops the server (its last flush would raise SIGPIPE).
    void TearDown() override { EXPECT_TRUE(quorel_capture_test::threads_ended("screen-capture-")); }

    // A mapped window filled with `colour` (0xRRGGBB), at (x, y) of the root.
    xcb_window_t coloured_window(const std::string& title, std::int16_t x, std::int16_t y, std::uint16_t width,
                                 std::uint16_t height, std::uint32_t colour) {
        return windows_.create({.net_wm_name = title, .x = x, .y = y, .width = width, .height = height, .background = colour});
    }

    SharedSource find(const std::string& id) {
        auto sources = capture::screen::source::enumerate();
        for (const auto& source : sources.value()) {
            if (source->id() == id) {
                return source;
            }
        }
        ADD_FAILURE() << "no source " << id;
        return nullptr;
    }
    SharedSource display() { return find("screen"); }

    static ScreenCaptureConfig entry(SharedSource source, std::optional<ScreenCaptureRegion> region = std::nullopt) {
        return {std::move(source), region, true, 60};
    }

    static std::shared_ptr<const quorel_sample::VideoSample> next_frame(capture::PacketReceiver& receiver,
                                                                        const std::string& source_id) {
        auto packet = next(receiver, [&](const CapturePacket& p) { return p.source()->id() == source_id; });
        if (!packet) {
            return nullptr;
        }
        return std::get<CapturePacket::Video>(packet->value).sample;
    }

    bool logged(const std::string& text, std::size_t times = 1) { return logs_.logged(text, times); }

    // A started capture of the window `id` beside the display, its errors and
    // frames subscribed, and the window's first frame.
    struct WindowCapture {
        Capture capture;
        capture::ErrorReceiver errors;
        capture::PacketReceiver screens;
        std::shared_ptr<const quorel_sample::VideoSample> first;
    };
    std::optional<WindowCapture> capture_window_and_display(const std::string& id) {
        auto started = capture::start_in_pool({.screens = {entry(find(id)), entry(display())}}, pool_config());
        if (!started) {
            ADD_FAILURE() << started.error().message;
            return std::nullopt;
        }
        auto errors = started->subscribe_errors();
        auto screens = started->subscribe_screen();
        if (!started->start_sessions()) {
            ADD_FAILURE() << "the sessions did not start";
            return std::nullopt;
        }
        auto first = next_frame(screens, id);
        return WindowCapture{std::move(*started), std::move(errors), std::move(screens), std::move(first)};
    }

    TestWindows windows_;
    quorel_capture_test::LogWatch logs_;
};

TEST_F(ScreenCapture, DisplayRegionsCarryTheWindowsPixelsWithNanosecondTimes) {
    coloured_window("Orange", 100, 50, 700, 500, 0xFF8000);
    const auto before = quorel_time::Time::now().value();
    auto started = capture::start_in_pool(
        {.screens = {entry(display(), ScreenCaptureRegion{100, 50, 640, 480}),
                     entry(display(), ScreenCaptureRegion{-10, 60, 100, 10})}},
        pool_config());
    ASSERT_TRUE(started) << started.error().message;
    auto errors = started->subscribe_errors();
    auto screens = started->subscribe_screen();
    ASSERT_TRUE(started->start_sessions());
    // Frames of both entries arrive on the one broadcast.
    std::vector<std::shared_ptr<const quorel_sample::VideoSample>> frames;
    int seen[2] = {0, 0};
    while (seen[0] < 3 || seen[1] < 3) {
        auto packet = next(screens, [](const CapturePacket&) { return true; });
        ASSERT_TRUE(packet);
        frames.push_back(std::get<CapturePacket::Video>(packet->value).sample);
        ++seen[frames.back()->width() == 640 ? 0 : 1];
    }
    std::int64_t last[2] = {before.value, before.value};
    for (const auto& frame : frames) {
        const int which = frame->width() == 640 ? 0 : 1;
        EXPECT_EQ(frame->time().timescale, 1'000'000'000);
        EXPECT_GT(frame->time().value, last[which]);
        last[which] = frame->time().value;
        if (which == 0) {
            EXPECT_EQ(frame->height(), 480u);
            EXPECT_EQ(pixel_at(*frame, 0, 0), 0xFFFF8000u);
            EXPECT_EQ(pixel_at(*frame, 639, 479), 0xFFFF8000u);
        } else {
            // Columns 0 to 89 are the display's columns 0 to 89; 90 to 99 are
            // not the display's.
            EXPECT_EQ(frame->width(), 100u);
            EXPECT_EQ(pixel_at(*frame, 89, 0) & 0xFF000000u, 0xFF000000u);
            EXPECT_EQ(pixel_at(*frame, 90, 0), 0u);
        }
    }
    const auto shared = frames[0]->data()->shared();
    ASSERT_TRUE(shared);
    // A random part, then the pool's name.
    EXPECT_TRUE(shared->shared_ref.scope.ends_with("." + pool_config().name)) << shared->shared_ref.scope;
    EXPECT_TRUE(started->stop());
    ASSERT_TRUE(logged("Screen capture screen stopped"));
    EXPECT_EQ(errors.try_recv().error().kind, quorel_async::broadcast::TryRecvError::Kind::Empty);
}

// The server draws each frame straight into a buffer of the pool, which
// comes back for later frames: a reused buffer shows its own frame's picture,
// in the format the capture asked for, opaque.
TEST_F(ScreenCapture, ReusedPoolBuffersShowTheirOwnFrameInTheAskedFormat) {
    const xcb_window_t window = coloured_window("Pattern", 10, 10, 64, 48, 0x123456);
    const auto paint = [&](std::uint32_t colour) {
        xcb_change_window_attributes(windows_.connection(), window, XCB_CW_BACK_PIXEL, &colour);
        xcb_clear_area(windows_.connection(), 0, window, 0, 0, 0, 0);
        windows_.sync();
    };
    struct Case {
        VideoSampleFormat format;
        // 0x123456, then 0x654321, as the format's bytes read.
        std::uint32_t before, after;
    };
    const Case cases[] = {{VideoSampleFormat::BGRA, 0xFF123456u, 0xFF654321u},
                          {VideoSampleFormat::RGBA, 0xFF563412u, 0xFF214365u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        paint(0x123456);
        auto started = capture::start_in_pool(
            {.screen_formats = {c.format}, .screens = {entry(display(), ScreenCaptureRegion{10, 10, 64, 48})}},
            pool_config());
        ASSERT_TRUE(started) << started.error().message;
        auto screens = started->subscribe_screen();
        ASSERT_TRUE(started->start_sessions());
        // The version each buffer index was last seen with.
        std::map<std::uint64_t, std::uint32_t> seen;
        const auto reused_after = [&](std::int64_t after) {
            return next(screens, [&](const CapturePacket& p) {
                const auto& frame = *std::get<CapturePacket::Video>(p.value).sample;
                const auto ref = frame.data()->shared().value().shared_ref;
                const auto earlier = seen.find(ref.index);
                const bool reused = earlier != seen.end() && earlier->second < ref.version;
                seen[ref.index] = ref.version;
                return reused && frame.time().value > after;
            });
        };
        for (const auto& [colour, expected] : {std::pair(0x123456u, c.before), std::pair(0x654321u, c.after)}) {
            paint(colour);
            const auto painted_at = quorel_time::Time::now().value().value;
            auto packet = reused_after(painted_at);
            ASSERT_TRUE(packet);
            const auto& frame = *std::get<CapturePacket::Video>(packet->value).sample;
            EXPECT_EQ(frame.data()->view()->planes().at(0).bytes_per_row, 64u * 4);
            for (const auto& [x, y] : {std::pair(0u, 0u), std::pair(63u, 0u), std::pair(31u, 24u), std::pair(63u, 47u)}) {
                EXPECT_EQ(pixel_at(frame, x, y), expected) << x << "," << y;
            }
        }
        EXPECT_TRUE(started->stop());
        ASSERT_TRUE(quorel_capture_test::threads_ended("screen-capture-"));
    }
}

// A server held past the pool's filling time at the start leaves most of the
// session's buffers to be written a band of rows after each tick; frames held
// as a starting encoder holds them leave the ticks no free buffer, and they
// take those half written. Every frame still shows its whole picture.
TEST_F(ScreenCapture, FramesInBuffersTheFillingDidNotReachShowTheirWholePicture) {
    coloured_window("Teal", 20, 20, 96, 64, 0x008080);
    auto started =
        capture::start_in_pool({.screens = {entry(display(), ScreenCaptureRegion{20, 20, 96, 64})}}, pool_config());
    ASSERT_TRUE(started) << started.error().message;
    auto screens = started->subscribe_screen();
    xcb_connection_t* c = windows_.connection();
    xcb_grab_server(c);
    windows_.sync();
    ASSERT_TRUE(started->start_sessions());
    // Not a wait: the server is held longer than the filling's bound, which
    // then stops after its first buffer however slow the machine.
    std::this_thread::sleep_for(600ms);
    xcb_ungrab_server(c);
    windows_.sync();
    std::vector<std::shared_ptr<const quorel_sample::VideoSample>> held;
    std::set<std::uint64_t> buffers;
    for (int i = 0; i < 90; ++i) {
        auto frame = next_frame(screens, "screen");
        ASSERT_TRUE(frame);
        buffers.insert(frame->data()->shared().value().shared_ref.index);
        for (const auto& [x, y] : {std::pair(0u, 0u), std::pair(95u, 0u), std::pair(47u, 31u), std::pair(0u, 63u),
                                   std::pair(95u, 63u)}) {
            ASSERT_EQ(pixel_at(*frame, x, y), 0xFF008080u) << "frame " << i << " at " << x << "," << y;
        }
        // Ten at a time: fewer than the session may hold alive.
        held.push_back(std::move(frame));
        if (held.size() > 10) {
            held.erase(held.begin());
        }
    }
    EXPECT_GT(buffers.size(), 10u);
    held.clear();
    EXPECT_TRUE(started->stop());
    ASSERT_TRUE(logged("Screen capture screen stopped"));
}

TEST_F(ScreenCapture, AWindowKeepsItsSizeAndEndsWithAnErrorWhenClosedWhileTheDisplayGoesOn) {
    const xcb_window_t window = coloured_window("Teal", 40, 30, 300, 200, 0x008080);
    const std::string id = std::to_string(window);
    auto running = capture_window_and_display(id);
    ASSERT_TRUE(running);
    auto& [started, errors, screens, first] = *running;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width(), 300u);
    EXPECT_EQ(first->height(), 200u);
    EXPECT_EQ(pixel_at(*first, 150, 100), 0xFF008080u);

    // Resized, the frames keep the size of the start: grown, the window
    // fills them; shrunk, it fills their top left and the rest is opaque
    // black.
    struct Probe {
        std::uint32_t x, y, expected;
    };
    struct Resize {
        std::uint32_t size[2];
        std::vector<Probe> probes;
    };
    const Resize resizes[] = {
        {{400, 260}, {{299, 199, 0xFF008080u}}},
        {{200, 100},
         {{199, 99, 0xFF008080u}, {200, 50, 0xFF000000u}, {50, 100, 0xFF000000u}, {299, 199, 0xFF000000u}}},
    };
    for (const Resize& resize : resizes) {
        SCOPED_TRACE(resize.size[0]);
        // Resized while the server holds the capture's requests back: the
        // capture meets the resize's notice while it waits for the grab it
        // sent at its next tick, and then takes at once the ticks that came
        // meanwhile, some after the resize.
        const auto wait_ms = [](std::int64_t ms) {
            const auto until = quorel_time::Time::now().value().value + ms * 1'000'000;
            while (quorel_time::Time::now().value().value < until) {
                std::this_thread::sleep_for(1ms);
            }
        };
        xcb_grab_server(windows_.connection());
        windows_.sync();
        wait_ms(20);
        xcb_configure_window(windows_.connection(), window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                             resize.size);
        windows_.sync();
        const auto resized_at = quorel_time::Time::now().value().value;
        wait_ms(20);
        xcb_ungrab_server(windows_.connection());
        windows_.sync();
        auto later = next(screens, [&](const CapturePacket& p) {
            return p.source()->id() == id && std::get<CapturePacket::Video>(p.value).sample->time().value > resized_at;
        });
        ASSERT_TRUE(later);
        const auto& resized = *std::get<CapturePacket::Video>(later->value).sample;
        EXPECT_EQ(resized.width(), 300u);
        EXPECT_EQ(resized.height(), 200u);
        for (const Probe& probe : resize.probes) {
            EXPECT_EQ(pixel_at(resized, probe.x, probe.y), probe.expected) << probe.x << "," << probe.y;
        }
    }

    windows_.destroy(window);
    // The window's session alone ends, and says why.
    const auto error = next(errors, [](const CaptureErrorPacket&) { return true; });
    ASSERT_TRUE(error);
    ASSERT_TRUE(error->source);
    EXPECT_EQ(error->source->id(), id);
    EXPECT_EQ(error->error->message, "The captured window was closed");
    ASSERT_TRUE(logged("Screen capture Teal stopped"));
    EXPECT_TRUE(logged("Error capturing screen Teal: The captured window was closed"));
    const auto closed_at = quorel_time::Time::now().value().value;
    auto display_frame = next(screens, [&](const CapturePacket& p) {
        return p.source()->id() == "screen" && std::get<CapturePacket::Video>(p.value).sample->time().value > closed_at;
    });
    EXPECT_TRUE(display_frame);
    EXPECT_EQ(errors.try_recv().error().kind, quorel_async::broadcast::TryRecvError::Kind::Empty);
}

// Minimised or moved to another workspace, a window is unmapped: its frames
// stop, without an error, and come again, with its pixels, once it is mapped.
TEST_F(ScreenCapture, AnUnmappedWindowPausesItsCaptureUntilItIsMappedAgain) {
    const xcb_window_t window = coloured_window("Plum", 60, 70, 160, 120, 0x8E4585);
    const std::string id = std::to_string(window);
    auto running = capture_window_and_display(id);
    ASSERT_TRUE(running);
    auto& [started, errors, screens, first] = *running;
    ASSERT_TRUE(first);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        xcb_unmap_window(windows_.connection(), window);
        windows_.sync();
        ASSERT_TRUE(logged("Window Plum is unmapped: its capture pauses", round + 1));
        // Odd while the window is away, for whoever judges its frame rate.
        EXPECT_EQ(started.visibility_changes(id), 2u * round + 1);
        const auto paused_at = quorel_time::Time::now().value().value;
        // The display's frames are the clock: a dozen of its ticks pass
        // while the window is unmapped.
        std::vector<std::int64_t> window_times;
        int display_frames = 0;
        while (display_frames < 12) {
            auto packet = next(screens, [](const CapturePacket&) { return true; });
            ASSERT_TRUE(packet);
            const auto time = std::get<CapturePacket::Video>(packet->value).sample->time().value;
            if (packet->source()->id() == id) {
                window_times.push_back(time);
            } else if (time > paused_at) {
                ++display_frames;
            }
        }
        const auto mapped_at = quorel_time::Time::now().value().value;
        for (const std::int64_t time : window_times) {
            EXPECT_LT(time, paused_at) << "a frame of the unmapped window";
        }
        xcb_map_window(windows_.connection(), window);
        windows_.sync();
        ASSERT_TRUE(logged("Window Plum is mapped again: its capture resumes", round + 1));
        EXPECT_EQ(started.visibility_changes(id), 2u * round + 2);
        auto again = next(screens, [&](const CapturePacket& p) {
            return p.source()->id() == id && std::get<CapturePacket::Video>(p.value).sample->time().value > mapped_at;
        });
        ASSERT_TRUE(again);
        const auto& frame = *std::get<CapturePacket::Video>(again->value).sample;
        EXPECT_EQ(frame.width(), 160u);
        EXPECT_EQ(pixel_at(frame, 80, 60), 0xFF8E4585u);
    }
    EXPECT_EQ(errors.try_recv().error().kind, quorel_async::broadcast::TryRecvError::Kind::Empty);
    EXPECT_EQ(started.visibility_changes(display()->id()), 0u);
    EXPECT_TRUE(started.stop());
    windows_.destroy(window);
}

// The display's mode changes under its session: the frames cannot keep the
// size of the start, and the session ends saying so; a new session takes the
// new size.
TEST_F(ScreenCapture, ADisplayWhoseSizeChangesEndsItsSessionWithAnError) {
    auto started = capture::start_in_pool({.screens = {entry(display())}}, pool_config());
    ASSERT_TRUE(started) << started.error().message;
    auto errors = started->subscribe_errors();
    auto screens = started->subscribe_screen();
    ASSERT_TRUE(started->start_sessions());
    const auto first = next_frame(screens, "screen");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width(), 1280u);
    {
        const quorel_capture_test::DisplayMode smaller(windows_, 800, 600);
        ASSERT_TRUE(smaller.error().empty()) << smaller.error();
        const auto error = next(errors, [](const CaptureErrorPacket&) { return true; });
        ASSERT_TRUE(error);
        ASSERT_TRUE(error->source);
        EXPECT_EQ(error->source->id(), "screen");
        EXPECT_EQ(error->error->message, "display configuration changed");
        EXPECT_TRUE(logged("Error capturing screen screen: display configuration changed"));
        ASSERT_TRUE(quorel_capture_test::threads_ended("screen-capture-"));

        auto again = capture::start_in_pool({.screens = {entry(display())}}, pool_config());
        ASSERT_TRUE(again) << again.error().message;
        auto new_screens = again->subscribe_screen();
        ASSERT_TRUE(again->start_sessions());
        const auto resized = next_frame(new_screens, "screen");
        ASSERT_TRUE(resized);
        EXPECT_EQ(resized->width(), 800u);
        EXPECT_EQ(resized->height(), 600u);
        EXPECT_TRUE(again->stop());
        ASSERT_TRUE(quorel_capture_test::threads_ended("screen-capture-"));
    }
}

// A window of 32 bits carries alpha: its frame is its premultiplied colours,
// opaque, as if drawn over black.
TEST_F(ScreenCapture, AWindowWithAlphaIsCapturedOpaque) {
    ASSERT_NE(windows_.visual_of_depth(32), 0u) << "the test server has no 32-bit visual";
    const xcb_window_t window =
        windows_.create({.net_wm_name = "Glass", .x = 30, .y = 40, .width = 90, .height = 70, .background = 0x80402010,
                         .alpha = true});
    const std::string id = std::to_string(window);
    auto started = capture::start_in_pool({.screens = {entry(find(id))}}, pool_config());
    ASSERT_TRUE(started) << started.error().message;
    auto screens = started->subscribe_screen();
    ASSERT_TRUE(started->start_sessions());
    const auto frame = next_frame(screens, id);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 90u);
    for (const auto& [x, y] : {std::pair(0u, 0u), std::pair(89u, 69u)}) {
        EXPECT_EQ(pixel_at(*frame, x, y), 0xFF402010u) << x << "," << y;
    }
    EXPECT_TRUE(started->stop());
    windows_.destroy(window);
}

// The program's windows carry a mark: a display's frames show what the
// screen would show without them, the windows below and above them as they
// are drawn now, the root black.
TEST_F(ScreenCapture, MarkedWindowsAreLeftOutOfDisplayFrames) {
    const xcb_window_t pattern = coloured_window("Pattern", 100, 100, 400, 300, 0x2040A0);
    const xcb_window_t marked =
        windows_.create({.net_wm_name = "Teleprompter", .x = 200, .y = 150, .width = 150, .height = 100,
                         .background = 0xFF00FF, .exclude_from_capture = 1});
    const xcb_window_t above = coloured_window("Above", 300, 200, 100, 100, 0x00C000);
    const xcb_window_t over_root =
        windows_.create({.net_wm_name = "Recorder", .x = 1000, .y = 600, .width = 100, .height = 100,
                         .background = 0xFF00FF, .exclude_from_capture = 1});
    const auto paint = [&](xcb_window_t window, std::uint32_t colour) {
        xcb_change_window_attributes(windows_.connection(), window, XCB_CW_BACK_PIXEL, &colour);
        xcb_clear_area(windows_.connection(), 0, window, 0, 0, 0, 0);
        windows_.sync();
    };
    auto started = capture::start_in_pool(
        {.screens = {entry(display()), entry(display(), ScreenCaptureRegion{220, 160, 100, 50}),
                     entry(find(std::to_string(pattern)))}},
        pool_config());
    ASSERT_TRUE(started) << started.error().message;
    auto screens = started->subscribe_screen();
    ASSERT_TRUE(started->start_sessions());
    // The display's first frame already leaves the marked window out: what
    // the session drew over it, after reading the windows, is done before
    // the frame is read back.
    auto first = next(screens, [](const CapturePacket& p) {
        return std::get<CapturePacket::Video>(p.value).sample->width() == 1280;
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(pixel_at(*std::get<CapturePacket::Video>(first->value).sample, 250, 175), 0xFF2040A0u);
    // The second frame of each entry ticked after `now`: the session has read
    // the server's events of what came before it.
    const auto frames_after = [&](std::int64_t now) {
        std::map<std::uint32_t, std::vector<std::shared_ptr<const quorel_sample::VideoSample>>> by_width;
        while (by_width[1280].size() < 2 || by_width[100].size() < 2 || by_width[400].size() < 2) {
            auto packet = next(screens, [&](const CapturePacket& p) {
                return std::get<CapturePacket::Video>(p.value).sample->time().value > now;
            });
            if (!packet) {
                ADD_FAILURE() << "no frame";
                break;
            }
            const auto& frame = std::get<CapturePacket::Video>(packet->value).sample;
            by_width[frame->width()].push_back(frame);
        }
        return by_width;
    };
    struct Point {
        std::uint32_t x, y;
        std::uint32_t expected;
    };
    struct Step {
        std::string name;
        std::function<void()> change;
        std::vector<Point> display;
        std::uint32_t region;
        // A window's capture reads its own pixmap: a marked window above
        // it changes nothing.
        std::uint32_t window;
    };
    const Step steps[] = {
        {"marked",
         [] {},
         {{250, 175, 0xFF2040A0u}, {150, 120, 0xFF2040A0u}, {325, 225, 0xFF00C000u}, {345, 245, 0xFF00C000u},
          {1050, 650, 0xFF000000u}, {1099, 699, 0xFF000000u}, {200, 150, 0xFF2040A0u}},
         0xFF2040A0u, 0xFF2040A0u},
        // Read from the window's pixmap as it is now, not as it was.
        {"pattern moved on",
         [&] { paint(pattern, 0x40A020); },
         {{250, 175, 0xFF40A020u}, {349, 249, 0xFF00C000u}, {1050, 650, 0xFF000000u}},
         0xFF40A020u, 0xFF40A020u},
        {"moved away",
         [&] {
             const std::uint32_t where[] = {600, 500};
             xcb_configure_window(windows_.connection(), marked, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, where);
             windows_.sync();
         },
         {{250, 175, 0xFF40A020u}, {650, 550, 0xFF000000u}},
         0xFF40A020u, 0xFF40A020u},
        {"mark removed",
         [&] {
             xcb_delete_property(windows_.connection(), marked, windows_.atom("_QUOREL_EXCLUDE_FROM_CAPTURE"));
             const std::uint32_t where[] = {200, 150};
             xcb_configure_window(windows_.connection(), marked, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, where);
             windows_.sync();
         },
         {{250, 175, 0xFFFF00FFu}, {325, 225, 0xFF00C000u}, {1050, 650, 0xFF000000u}},
         0xFFFF00FFu, 0xFF40A020u},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        auto frames = frames_after(quorel_time::Time::now().value().value);
        ASSERT_GE(frames[1280].size(), 2u);
        const auto& frame = *frames[1280].back();
        for (const Point& point : step.display) {
            EXPECT_EQ(pixel_at(frame, point.x, point.y), point.expected) << point.x << "," << point.y;
        }
        const auto& region = *frames[100].back();
        EXPECT_EQ(pixel_at(region, 0, 0), step.region);
        EXPECT_EQ(pixel_at(region, 79, 39), step.region);
        EXPECT_EQ(pixel_at(*frames[400].back(), 150, 75), step.window);
    }
    EXPECT_TRUE(started->stop());
    for (const xcb_window_t window : {pattern, marked, above, over_root}) {
        windows_.destroy(window);
    }
}

// Over content that changes all the time, a marked window mapped and
// unmapped while a display is captured shows in none of the frames, not in
// the first one after a map either: every frame is checked.
TEST_F(ScreenCapture, AMarkedWindowMappedAgainAndAgainShowsInNoFrame) {
    constexpr std::uint32_t kMagenta = 0xFFFF00FFu;
    constexpr int kMaps = 100;
    const xcb_window_t moving = coloured_window("Moving", 100, 100, 600, 400, 0x204080);
    // A client of its own repaints the window below every millisecond or
    // so, in colours that are never the marked window's.
    // Stopped and joined however the test ends.
    std::jthread painter([&](const std::stop_token& stop) {
        quorel_capture_test::x11::Connection c(xcb_connect(nullptr, nullptr));
        for (std::uint32_t round = 0; !stop.stop_requested(); ++round) {
            const std::uint32_t colour = 0x10 + (round * 0x0B0307u & 0x7F7F7Fu);
            xcb_change_window_attributes(c.get(), moving, XCB_CW_BACK_PIXEL, &colour);
            xcb_clear_area(c.get(), 0, moving, 0, 0, 0, 0);
            quorel_capture_test::x11::Owned<xcb_get_input_focus_reply_t> done(
                xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
            std::this_thread::sleep_for(1ms);
        }
    });
    CaptureOptions options{.screens = {entry(display())}};
    // Room for a second of frames: the test reads each of them.
    options.screen_capacity = 60;
    auto started = capture::start_in_pool(std::move(options), pool_config());
    ASSERT_TRUE(started) << started.error().message;
    auto screens = started->subscribe_screen();
    ASSERT_TRUE(started->start_sessions());
    // Made while the capture runs, as the program's windows are: marked
    // before its first map.
    const xcb_window_t marked =
        windows_.create({.net_wm_name = "Menu", .x = 250, .y = 200, .width = 150, .height = 100, .mapped = false,
                         .background = 0xFF00FF, .exclude_from_capture = 1});
    std::uint64_t frames = 0;
    std::uint64_t lagged = 0;
    std::uint64_t leaked = 0;
    std::set<std::uint32_t> below;
    std::int64_t last_tick = 0;
    // Reads every frame up to the first `count` ticked after `since`.
    const auto check_frames_after = [&](std::int64_t since, int count) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (count > 0 && std::chrono::steady_clock::now() < deadline) {
            auto packet = screens.try_recv();
            if (!packet) {
                if (packet.error().kind == quorel_async::broadcast::TryRecvError::Kind::Lagged) {
                    lagged += packet.error().skipped;
                } else {
                    std::this_thread::sleep_for(1ms);
                }
                continue;
            }
            const auto& frame = *std::get<CapturePacket::Video>(packet->value).sample;
            ++frames;
            const auto data = frame.data();
            const auto plane = data->view()->planes().at(0);
            bool shown = false;
            for (std::size_t y = 200; y < 300 && !shown; ++y) {
                for (std::size_t x = 250; x < 400 && !shown; ++x) {
                    std::uint32_t pixel = 0;
                    std::memcpy(&pixel, plane.data.data() + y * plane.bytes_per_row + x * 4, 4);
                    shown = pixel == kMagenta;
                }
            }
            leaked += shown;
            below.insert(pixel_at(frame, 325, 250));
            last_tick = frame.time().value;
            count -= frame.time().value > since;
        }
        return count == 0;
    };
    ASSERT_TRUE(check_frames_after(0, 1));
    for (int map = 0; map < kMaps; ++map) {
        // Mapped at a tick and up to 2 ms after it, a step further each
        // time: while the session takes the tick's frame.
        constexpr std::int64_t kInterval = 1'000'000'000 / 60;
        const std::int64_t now = quorel_time::Time::now().value().value;
        const std::int64_t at = last_tick + ((now - last_tick) / kInterval + 1) * kInterval + (map % 20) * 100'000;
        std::this_thread::sleep_for(std::chrono::nanoseconds(at - now));
        xcb_map_window(windows_.connection(), marked);
        windows_.sync();
        ASSERT_TRUE(check_frames_after(quorel_time::Time::now().value().value, 2)) << "map " << map;
        xcb_unmap_window(windows_.connection(), marked);
        windows_.sync();
        ASSERT_TRUE(check_frames_after(quorel_time::Time::now().value().value, 1)) << "map " << map;
    }
    painter.request_stop();
    painter.join();
    EXPECT_TRUE(started->stop());
    EXPECT_EQ(leaked, 0u) << "of " << frames << " frames";
    EXPECT_EQ(lagged, 0u) << "frames were not checked";
    // What lay below the marked window was drawn in its place, as it changed.
    EXPECT_GT(below.size(), 10u);
    EXPECT_FALSE(below.contains(kMagenta));
    windows_.destroy(marked);
    windows_.destroy(moving);
}

TEST_F(ScreenCapture, AnEmptyRegionOrNoListenerEndsTheSessionWithAnError) {
    struct Case {
        std::optional<ScreenCaptureRegion> region;
        bool subscribe;
        std::string logged;
    };
    const Case cases[] = {
        {ScreenCaptureRegion{0, 0, 0, 480}, true, "Error creating sample: Failed to create subregion texture"},
        {ScreenCaptureRegion{0, 0, 33, 17}, false, "Error sending sample"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        logs_.clear();
        auto started = capture::start_in_pool({.screens = {entry(display(), c.region)}}, pool_config());
        ASSERT_TRUE(started) << started.error().message;
        auto errors = started->subscribe_errors();
        std::optional<capture::PacketReceiver> screens;
        if (c.subscribe) {
            screens = started->subscribe_screen();
        }
        ASSERT_TRUE(started->start_sessions());
        auto error = next(errors, [](const CaptureErrorPacket&) { return true; });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->error->message, "Error capturing screen screen");
        ASSERT_TRUE(error->source);
        EXPECT_EQ(error->source->id(), "screen");
        EXPECT_TRUE(logged(c.logged));
        EXPECT_TRUE(logged("Error capturing screen screen: Error capturing screen screen"));
        // The session is gone once its thread ended (it sends the error
        // first): orders to it fail, and the capture's stop, which has
        // nothing left to stop there, succeeds.
        ASSERT_TRUE(quorel_capture_test::threads_ended("screen-capture-"));
        EXPECT_FALSE(capture::screen::session::post_stop(started->screen_sessions().at(0)));
        EXPECT_TRUE(started->stop());
    }
}

TEST_F(ScreenCapture, StopBeforeStartAndASecondStartAreIgnored) {
    auto started =
        capture::start_in_pool({.screens = {entry(display(), ScreenCaptureRegion{3, 4, 31, 7})}}, pool_config());
    ASSERT_TRUE(started) << started.error().message;
    auto screens = started->subscribe_screen();
    ASSERT_TRUE(capture::screen::session::post_stop(started->screen_sessions().at(0)));
    ASSERT_TRUE(started->start_sessions());
    ASSERT_TRUE(next_frame(screens, "screen"));
    ASSERT_TRUE(started->start_sessions());
    const auto now = quorel_time::Time::now().value().value;
    EXPECT_TRUE(next(screens, [&](const CapturePacket& p) {
        return std::get<CapturePacket::Video>(p.value).sample->time().value > now;
    }));
}

TEST_F(ScreenCapture, DroppingSessionsThatNeverStartedEndsThem) {
    auto started = capture::start_in_pool({.screens = {entry(display())}}, pool_config());
    ASSERT_TRUE(started) << started.error().message;
    started = std::unexpected(quorel_capture::CaptureError{"dropped"});
    EXPECT_TRUE(logged("Screen capture screen stopped"));

    // A start that fails at its second entry drops the first session, which
    // never started, and the second reports its own failure.
    const auto gone = std::make_shared<NativeScreenSource>(NativeScreenSource::Window{"4194303", "Gone", 0x3FFFFF});
    auto refused = capture::start_in_pool({.screens = {entry(display()), entry(gone)}}, pool_config());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Failed to receive thread ID");
    EXPECT_TRUE(logged("Error capturing screen Gone: Failed to create capture item: "));
    EXPECT_TRUE(logged("Screen capture screen stopped", 2));
}

TEST_F(ScreenCapture, ThePoolIsNamedAfterTheExecutionScope) {
    ::setenv("QUOREL_EXECUTION_SCOPE", "dev", 1);
    auto started = Capture::start({.screens = {entry(display(), ScreenCaptureRegion{0, 0, 37, 23})}});
    ASSERT_TRUE(started) << started.error().message;
    auto screens = started->subscribe_screen();
    ASSERT_TRUE(started->start_sessions());
    const auto frame = next_frame(screens, "screen");
    ASSERT_TRUE(frame);
    const auto shared = frame->data()->shared();
    ASSERT_TRUE(shared);
    EXPECT_TRUE(shared->shared_ref.scope.ends_with(".capture-dev")) << shared->shared_ref.scope;
    EXPECT_EQ(shared->planes.at(0).size, 37u * 4 * 23);
}

TEST_F(ScreenCapture, ScreenshotsOfDisplaysAndWindows) {
    const xcb_window_t window = coloured_window("Shot", 20, 20, 301, 201, 0x2040C0);
    const xcb_window_t closed = coloured_window("Closed", 400, 20, 50, 50, 0x000000);
    const SharedSource shot = find(std::to_string(window));
    const SharedSource gone = find(std::to_string(closed));
    windows_.destroy(closed);

    auto full = screenshot::take({display(), shot, gone}, 1.0f);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->size(), 2u);
    EXPECT_FALSE(full->contains(gone->id()));
    EXPECT_TRUE(logged("Failed to take screenshot for source '" + gone->id() + "': "));
    const auto& screen = *full->at("screen");
    EXPECT_EQ(screen.width(), 1280u);
    EXPECT_EQ(screen.height(), 800u);
    EXPECT_EQ(pixel_at(screen, 20, 20) & 0xFFFFFF, 0x2040C0u);
    EXPECT_EQ(screen.time(), (quorel_time::Time{0, 1}));
    EXPECT_FALSE(screen.data()->shared());

    auto halved = screenshot::take({display(), shot}, 2.0f);
    ASSERT_TRUE(halved);
    EXPECT_EQ(halved->at("screen")->width(), 640u);
    EXPECT_EQ(halved->at("screen")->height(), 400u);
    const auto& window_shot = *halved->at(shot->id());
    EXPECT_EQ(window_shot.width(), 150u);
    EXPECT_EQ(window_shot.height(), 100u);
    EXPECT_EQ(pixel_at(window_shot, 149, 99) & 0xFFFFFF, 0x2040C0u);

    EXPECT_TRUE(screenshot::take({}, 2.0f).value().empty());
}

TEST(Screenshots, ScalingSamplesEverySecondPixelAndRoundsDown) {
    std::vector<std::uint8_t> bytes(5 * 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        bytes[i] = static_cast<std::uint8_t>(i / 4);
    }
    const auto half = screenshot::scaled(bytes, 5, 3, 2.0f);
    EXPECT_EQ(half.width(), 2u);
    EXPECT_EQ(half.height(), 1u);
    EXPECT_EQ(half.bytes()[0], 0);
    EXPECT_EQ(half.bytes()[4], 2);
    const auto doubled = screenshot::scaled(bytes, 5, 3, 0.5f);
    EXPECT_EQ(doubled.width(), 10u);
    EXPECT_EQ(doubled.height(), 6u);
    EXPECT_EQ(doubled.bytes()[(5 * 10 + 9) * 4], 14);
}

}  // namespace
