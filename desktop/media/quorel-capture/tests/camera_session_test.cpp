// Capturing cameras: test cameras (CI has no camera node) through the
// capture entry, on the native path and the conversion path.

#include <gtest/gtest.h>

#include <unistd.h>

#include <linux/videodev2.h>

#include <cstdlib>
#include <thread>

#include "camera_buffer.hpp"
#include "camera_convert.hpp"
#include "quorel_capture/camera_source.hpp"
#include "quorel_capture/capture.hpp"
#include "quorel_log_testing/capture.hpp"
#include "waits.hpp"

namespace {

namespace capture = quorel_capture::linux::capture;
using capture::CapturePacket;
using capture::camera::source::NativeCameraSource;
using capture::camera::source::NativeType;
using quorel_capture::linux::SharedSource;
using quorel_sample::VideoSampleFormat;

quorel_shared_pool::SharedPoolConfig camera_pool_config() {
    return {.drop_delay_ms = 100, .name = "cameratest-" + std::to_string(::getpid()), .delayed_drop = false};
}

SharedSource test_camera(std::string name, std::vector<NativeType> types) {
    return std::make_shared<NativeCameraSource>("test-" + name, std::move(name), "", std::move(types));
}

class CameraCapture : public ::testing::Test {
protected:
    void SetUp() override { quorel_log::testing::captured_log().take(); }
    // The sessions' threads end by themselves after a stop, and drop their
    // pools (whose segments go with them) only then.
    void TearDown() override { EXPECT_TRUE(quorel_capture_test::threads_ended("camera-capture-")); }

    static std::shared_ptr<const quorel_sample::VideoSample> next_frame(capture::PacketReceiver& receiver) {
        auto packet = quorel_capture_test::next(receiver, [](const CapturePacket&) { return true; });
        return packet ? std::get<CapturePacket::Video>(packet->value).sample : nullptr;
    }

    // A capture of `camera` alone, in NV12.
    static std::expected<capture::Capture, quorel_capture::CaptureError> start_nv12(const SharedSource& camera) {
        return capture::start_in_pool(
            {.screen_formats = {VideoSampleFormat::NV12}, .cameras = {{camera, std::nullopt, std::nullopt}}},
            camera_pool_config());
    }

    quorel_capture_test::LogWatch logs_;
};

TEST_F(CameraCapture, ANativeNv12CameraDeliversTwoPlanesInTheCapturePool) {
    const auto camera = test_camera("Native", {{"NV12", 1280, 720, {{1, 30}}}, {"YUYV", 1920, 1080, {{1, 30}}}});
    auto started = capture::start_in_pool(
        {.screen_formats = {VideoSampleFormat::NV12, VideoSampleFormat::BGRA, VideoSampleFormat::RGBA},
         .cameras = {{camera, std::nullopt, std::nullopt}}},
        camera_pool_config());
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_TRUE(logs_.logged("Selected camera configuration: 1280x720@30 NV12"));
    auto frames = started->subscribe_camera();
    auto errors = started->subscribe_errors();
    const auto before = quorel_time::Time::now().value().value;
    ASSERT_TRUE(started->start_sessions());

    const auto frame = next_frame(frames);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 1280u);
    EXPECT_EQ(frame->height(), 720u);
    EXPECT_GE(frame->time().value, before);
    EXPECT_LE(frame->time().value, quorel_time::Time::now().value().value);
    const auto data = frame->data();
    const auto view = data->view();
    EXPECT_EQ(view->format(), VideoSampleFormat::NV12);
    const auto planes = view->planes();
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes[0].data.size(), 1280u * 720);
    EXPECT_EQ(planes[1].data.size(), 1280u * 360);
    EXPECT_EQ(planes[0].bytes_per_row, 1280u);
    EXPECT_EQ(planes[1].bytes_per_row, 1280u);
    EXPECT_EQ(planes[0].data[0], 128);
    EXPECT_EQ(planes[1].data.back(), 128);
    const auto shared = data->shared();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->format, VideoSampleFormat::NV12);
    ASSERT_EQ(shared->planes.size(), 2u);
    EXPECT_EQ(shared->planes[0], (quorel_sample::VideoSamplePacketSharedDataPlane{0, 1280 * 720, 1280}));
    EXPECT_EQ(shared->planes[1], (quorel_sample::VideoSamplePacketSharedDataPlane{1280 * 720, 1280 * 360, 1280}));
    // A second frame comes about a thirtieth of a second later.
    const auto second = next_frame(frames);
    ASSERT_TRUE(second);
    EXPECT_GT(second->time().value, frame->time().value);

    ASSERT_TRUE(started->stop());
    EXPECT_TRUE(logs_.logged("Capture session closed"));
    EXPECT_EQ(errors.try_recv().error().kind, quorel_async::broadcast::TryRecvError::Kind::Empty);
}

TEST_F(CameraCapture, CamerasWithoutAnAcceptedFormatAreConverted) {
    struct Case {
        const char* format;
        VideoSampleFormat target;
    };
    const Case cases[] = {
        {"YUYV", VideoSampleFormat::NV12},
        {"MJPG", VideoSampleFormat::NV12},
        {"YUYV", VideoSampleFormat::BGRA},
        {"NV12", VideoSampleFormat::BGRA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const auto camera = test_camera("Converted", {{c.format, 1280, 720, {{1, 30}}}});
        auto started = capture::start_in_pool(
            {.screen_formats = {c.target}, .cameras = {{camera, std::pair{1280, 720}, 30.0f}}}, camera_pool_config());
        ASSERT_TRUE(started) << started.error().message;
        auto frames = started->subscribe_camera();
        ASSERT_TRUE(started->start_sessions());
        const auto frame = next_frame(frames);
        ASSERT_TRUE(frame);
        const auto view = frame->data()->view();
        EXPECT_EQ(view->format(), c.target);
        const auto planes = view->planes();
        if (c.target == VideoSampleFormat::NV12) {
            ASSERT_EQ(planes.size(), 2u);
            EXPECT_EQ(planes[0].data.size(), 1280u * 720);
            EXPECT_NEAR(planes[0].data[640 * 1280 / 2], 128, 3);
            EXPECT_NEAR(planes[1].data[100], 128, 3);
        } else {
            ASSERT_EQ(planes.size(), 1u);
            EXPECT_EQ(planes[0].bytes_per_row, 1280u * 4);
            EXPECT_NEAR(planes[0].data[4 * 1000], 128, 6);
            EXPECT_EQ(planes[0].data[4 * 1000 + 3], 255);
        }
        ASSERT_TRUE(started->stop());
    }
}

TEST_F(CameraCapture, ACameraThatCannotBeConfiguredFailsOnlyItsOwnSession) {
    const auto good = test_camera("First", {{"NV12", 1280, 720, {{1, 30}}}});
    // An interval of three seconds has no whole rate.
    const auto none = test_camera("Second", {{"NV12", 640, 480, {{3, 1}}}});
    const auto third = test_camera("Third", {{"NV12", 1280, 720, {{1, 30}}}});
    auto started = capture::start_in_pool({.screen_formats = {VideoSampleFormat::NV12},
                                           .cameras = {{good, std::nullopt, std::nullopt},
                                                       {none, std::nullopt, std::nullopt},
                                                       {third, std::nullopt, std::nullopt}}},
                                          camera_pool_config());
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(logs_.count("Selected camera configuration: "), 2u);
    auto frames = started->subscribe_camera();
    auto errors = started->subscribe_errors();
    ASSERT_TRUE(started->start_sessions());
    // The failure is the camera's own, told at its start, naming it.
    const auto error = quorel_capture_test::next(errors, [](const capture::CaptureErrorPacket&) { return true; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->source->id(), none->id());
    EXPECT_EQ(error->error->message,
              "Failed to create camera from source: Second: Failed to configure format for camera. This may be due to "
              "the camera not supporting the requested format: No compatible format found");
    // The other two record on.
    for (const auto& camera : {good, third}) {
        EXPECT_TRUE(quorel_capture_test::next(frames, [&](const CapturePacket& p) { return p.source()->id() == camera->id(); }))
            << camera->name();
    }
    started->stop();
    EXPECT_TRUE(logs_.logged("Capture session closed", 2));
    // The failed session ended with its error: its stop is no failure.
    EXPECT_EQ(logs_.count("Failed to send stop signal"), 0u);
    EXPECT_EQ(errors.try_recv().error().kind, quorel_async::broadcast::TryRecvError::Kind::Empty);

    // No conversion gives RGBA: the camera alone fails, at its start.
    auto rgba = capture::start_in_pool(
        {.screen_formats = {VideoSampleFormat::RGBA}, .cameras = {{good, std::nullopt, std::nullopt}}},
        camera_pool_config());
    ASSERT_TRUE(rgba) << rgba.error().message;
    auto rgba_errors = rgba->subscribe_errors();
    ASSERT_TRUE(rgba->start_sessions());
    const auto refused = quorel_capture_test::next(rgba_errors, [](const capture::CaptureErrorPacket&) { return true; });
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->error->message.starts_with("Failed to create camera from source: First: ")) << refused->error->message;
    EXPECT_TRUE(refused->error->message.ends_with(": No compatible format found")) << refused->error->message;
}

// What a device answers that no format changes is the camera's error,
// named, at its start; the other camera records on.
TEST_F(CameraCapture, ADeviceThatIsBusyOrGoneFailsOnlyItsOwnSession) {
    using capture::camera::source::SyntheticFault;
    struct Case {
        SyntheticFault fault;
        const char* error;
    };
    const Case cases[] = {
        {SyntheticFault::BusyAtOpen, "Camera Stuck is busy"},
        {SyntheticFault::BusyAtFormat, "Camera Stuck is busy"},
        {SyntheticFault::BusyAtStream, "Camera Stuck is busy"},
        {SyntheticFault::Unplugged, "Camera Stuck is disconnected: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const auto good = test_camera("Good", {{"NV12", 1280, 720, {{1, 30}}}});
        const auto stuck = std::make_shared<NativeCameraSource>("test-stuck", "Stuck", "",
                                                                std::vector<NativeType>{{"NV12", 1280, 720, {{1, 30}}}},
                                                                c.fault);
        auto started = capture::start_in_pool(
            {.screen_formats = {VideoSampleFormat::NV12},
             .cameras = {{good, std::nullopt, std::nullopt}, {stuck, std::nullopt, std::nullopt}}},
            camera_pool_config());
        ASSERT_TRUE(started) << started.error().message;
        auto frames = started->subscribe_camera();
        auto errors = started->subscribe_errors();
        ASSERT_TRUE(started->start_sessions());
        const auto error = quorel_capture_test::next(errors, [](const capture::CaptureErrorPacket&) { return true; });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->source->id(), stuck->id());
        EXPECT_EQ(error->error->message, c.error);
        EXPECT_TRUE(quorel_capture_test::next(frames, [&](const CapturePacket& p) { return p.source()->id() == good->id(); }));
        started->stop();
        EXPECT_EQ(errors.try_recv().error().kind, quorel_async::broadcast::TryRecvError::Kind::Empty);
    }
}

TEST_F(CameraCapture, AFractionalRateDeviceKeepsItsInterval) {
    const auto camera = test_camera("Ntsc", {{"NV12", 1280, 720, {{1001, 30000}}}});
    auto started = start_nv12(camera);
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_TRUE(logs_.logged("Selected camera configuration: 1280x720@30 NV12"));
    auto frames = started->subscribe_camera();
    ASSERT_TRUE(started->start_sessions());
    // Consecutive frames lie one 1001/30000 s interval apart (or a whole
    // number of them, when the machine held the thread up).
    const auto first = next_frame(frames);
    const auto second = next_frame(frames);
    ASSERT_TRUE(first && second);
    const std::int64_t apart = second->time().value - first->time().value;
    const std::int64_t interval = 1'000'000'000LL * 1001 / 30000;
    EXPECT_GT(apart, 0);
    EXPECT_LE(std::abs(apart - (apart + interval / 2) / interval * interval), 1) << apart;
    ASSERT_TRUE(started->stop());
}

// A camera that delivers nothing for a while (one frame a second here, a
// stalled device alike) stops at once: the session's wait for the next frame
// ends at the stop, and no frame follows it.
TEST_F(CameraCapture, AStopEndsTheWaitForTheNextFrame) {
    const auto camera = test_camera("Slow", {{"NV12", 1280, 720, {{1, 1}}}});
    auto started = start_nv12(camera);
    ASSERT_TRUE(started) << started.error().message;
    auto frames = started->subscribe_camera();
    ASSERT_TRUE(started->start_sessions());
    ASSERT_TRUE(next_frame(frames));
    ASSERT_TRUE(started->stop());
    ASSERT_TRUE(logs_.logged("Capture session closed"));
    EXPECT_EQ(frames.try_recv().error().kind, quorel_async::broadcast::TryRecvError::Kind::Empty);
}

// A camera's reader is opened on the thread that sets the capture up and
// belongs to the first thread that reads it, the session's: a read from a
// second thread ends the process (debug builds), naming the reader.
TEST(CameraReader, BelongsToTheThreadThatReadsIt) {
    const NativeCameraSource camera("test-Owned", "Owned", "", {{"NV12", 64, 48, {{1, 100}}}});
    const capture::camera::session::CameraConfiguration configuration{"NV12",  VideoSampleFormat::NV12, 64, 48, 100,
                                                                      {1, 100}};
    auto wake = std::make_shared<const capture::camera::session::Wake>();
    std::unique_ptr<capture::camera::session::FrameReader> reader;
    std::thread([&] {
        auto opened = capture::camera::session::open_reader(camera, configuration, wake);
        ASSERT_TRUE(opened) << opened.error().message;
        reader = std::move(*opened);
    }).join();
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->begin());
    const auto frame = reader->next();
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ((*frame)->width, 64u);
#ifndef NDEBUG
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(std::thread([&] { static_cast<void>(reader->next()); }).join(),
                 "quorel_capture::camera::FrameReader was called on thread [0-9]+.* but belongs to thread [0-9]+: it "
                 "is used from one thread only");
#endif
}

TEST(CameraBuffers, ADamagedOrShortBufferIsSkipped) {
    constexpr std::uint32_t kFrame = 1280 * 720 * 3 / 2;
    struct Case {
        const char* what;
        std::uint32_t flags;
        std::uint32_t used;
        bool compressed;
        std::optional<std::size_t> bytes;
    };
    const Case cases[] = {
        {"a whole frame", V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC, kFrame, false, kFrame},
        {"more than a frame hands out a frame", 0, kFrame + 64, false, kFrame},
        {"flagged as damaged", V4L2_BUF_FLAG_ERROR, kFrame, false, std::nullopt},
        {"a byte short", 0, kFrame - 1, false, std::nullopt},
        {"empty", 0, 0, false, std::nullopt},
        {"past its mapping", 0, kFrame + 8192, false, std::nullopt},
        {"a compressed frame is as long as it is", 0, 5000, true, 5000},
        {"a damaged compressed frame", V4L2_BUF_FLAG_ERROR, 5000, true, std::nullopt},
        {"an empty compressed frame", 0, 0, true, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(capture::camera::session::frame_bytes(c.flags, c.used, kFrame + 4096, kFrame, c.compressed), c.bytes)
            << c.what;
    }
}

TEST(CameraBuffers, OnlyMonotonicStampsAreTakenAsTheFrameTime) {
    // 30 fps: a frame is 33'333'333 ns.
    const std::pair<std::uint32_t, std::uint32_t> interval{1, 30};
    const std::int64_t dequeued = 5'000'000'000'000;
    struct Case {
        const char* what;
        std::uint32_t flags;
        std::int64_t nanos;
    };
    const Case cases[] = {
        {"monotonic", V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC, 4'999'990'000'000},
        {"copied from the stream", V4L2_BUF_FLAG_TIMESTAMP_COPY, dequeued - 33'333'333},
        {"unknown", V4L2_BUF_FLAG_TIMESTAMP_UNKNOWN, dequeued - 33'333'333},
        {"monotonic with other flags", V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_KEYFRAME, 4'999'990'000'000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(capture::camera::session::frame_nanos(c.flags, 4999, 990'000, dequeued, interval), c.nanos) << c.what;
    }
    EXPECT_EQ(capture::camera::session::frame_nanos(0, 3, 0, dequeued, {1001, 30000}), dequeued - 33'366'666);
}

}  // namespace
