// Cameras: the configurations offered from a camera's native types, and the
// synthetic cameras of QUOREL_TEST_CAMERAS (CI has no camera node).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "quorel_capture/camera_configuration.hpp"
#include "quorel_capture/camera_source.hpp"

namespace {

namespace camera = quorel_capture::linux::capture::camera::source;
using camera::NativeCameraSource;
using camera::NativeType;
using quorel_capture::linux::SourceKind;
using quorel_capture::linux::SupportedSourceConfiguration;

// Going by the table, a type is offered when both sides have 720 pixels or more and its rounded
// rate is 24 or more. 1280 x 719 misses by one row and 15 fps by its rate, while 720 x 1280 passes
// because the rule holds for either orientation.
TEST(CameraConfigurations, TheOfferedConfigurationsFollowTheNativeTypes) {
    struct Case {
        const char* what;
        std::vector<NativeType> types;
        // Compared as a whole vector, so order and count matter as much as content: a duplicate
        // entry, or 30 listed before 60, fails the case.
        std::vector<SupportedSourceConfiguration> offered;
    };
    // An interval is seconds per frame as a fraction, first number over second, so the rate is the
    // second divided by the first: {1001, 30000} is 29.97 and rounds to 30, {2, 60} is exactly 30.
    // Duplicates are merged after rounding, which is why 29.97 and 30 leave a single entry.
    const Case cases[] = {
        {"640 x 480 alone offers nothing", {{"YUYV", 640, 480, {{1, 30}}}}, {}},
        {"720 pixels both ways, at least 24 fps",
         {{"NV12", 1280, 720, {{1, 30}, {1, 24}, {1, 15}}}, {"NV12", 720, 1280, {{1, 30}}}, {"NV12", 1280, 719, {{1, 30}}}},
         {{{1280, 720}, 30}, {{1280, 720}, 24}, {{720, 1280}, 30}}},
        {"15 to 30 gives one 30", {{"NV12", 1920, 1080, {{1, 30}, {1, 30}, {1, 15}}}}, {{{1920, 1080}, 30}}},
        {"30000/1001 is offered as 30", {{"NV12", 1920, 1080, {{1001, 30000}}}}, {{{1920, 1080}, 30}}},
        {"24000/1001 is offered as 24", {{"NV12", 1920, 1080, {{1001, 24000}}}}, {{{1920, 1080}, 24}}},
        {"29.97 and 30 make one entry", {{"NV12", 1920, 1080, {{1001, 30000}, {1, 30}}}}, {{{1920, 1080}, 30}}},
        {"two formats of one size and rate give one entry",
         {{"YUYV", 1920, 1080, {{1, 30}}}, {"MJPG", 1920, 1080, {{1, 30}}}},
         {{{1920, 1080}, 30}}},
        {"60 before 30", {{"MJPG", 1920, 1080, {{1, 60}, {1, 60}, {1, 30}}}}, {{{1920, 1080}, 60}, {{1920, 1080}, 30}}},
        {"2/60 is a whole 30", {{"NV12", 1920, 1080, {{2, 60}}}}, {{{1920, 1080}, 30}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(camera::configurations_from(c.types), c.offered) << c.what;
    }
    // The nearest whole rate; nothing for an interval of no frames.
    const std::pair<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> rates[] = {
        {{1001, 30000}, 30}, {{1001, 60000}, 60}, {{1001, 24000}, 24}, {{1, 30}, 30}, {{2, 61}, 31},
        {{3, 1}, 0},         {{0, 30}, 0},        {{1, 0}, 0},         {{1, 4294967295u}, 4294967295u},
    };
    // 61/2 is 30.5 and goes up to 31, while 1/3 goes down to 0. A zero in either place must give
    // 0, not a division by zero. The largest 32-bit rate has to come back exactly, which a float
    // could not hold and a 32-bit sum that adds a half before dividing would wrap.
    for (const auto& [interval, rate] : rates) {
        EXPECT_EQ(camera::rate_of(interval), rate) << interval.first << "/" << interval.second;
    }
}

TEST(TestCameras, TheVariableDescribesSyntheticCameras) {
    const auto cameras = camera::test_cameras_from(
        R"([{"id":"test-cam","name":"Test Camera","types":[{"format":"NV12","width":1280,"height":720,"intervals":[[1,30],[1,15]]},
            {"format":"MJPG","width":1920,"height":1080,"intervals":[[1,60]]}]},
           {"id":"second","name":"Second","types":[],"fault":"busy_at_stream"}])");
    ASSERT_TRUE(cameras) << cameras.error().message;
    // Two distinct elements are needed below, since front() and back() are read as the first and
    // the second camera.
    ASSERT_EQ(cameras->size(), 2u);
    // A cast to a reference throws std::bad_cast if the element is of another class, so a wrong
    // type fails the test here instead of being read through a null pointer.
    const auto& first = dynamic_cast<const NativeCameraSource&>(*cameras->front());
    EXPECT_EQ(first.id(), "test-cam");
    EXPECT_EQ(first.name(), "Test Camera");
    EXPECT_EQ(first.kind(), SourceKind::camera());
    EXPECT_TRUE(first.synthetic());
    EXPECT_EQ(first.native_types().at(1), (NativeType{"MJPG", 1920, 1080, {{1, 60}}}));
    // Three intervals give two entries: the 1/15 of the NV12 type is under 24 fps, so the limits
    // for real types hold for synthetic ones too.
    EXPECT_EQ(first.supported_configurations(),
              (std::vector<SupportedSourceConfiguration>{{{1280, 720}, 30}, {{1920, 1080}, 60}}));
    EXPECT_TRUE(cameras->back()->supported_configurations().empty());
    // The first camera has no "fault" key, and that must read as None.
    EXPECT_EQ(first.fault(), camera::SyntheticFault::None);
    EXPECT_EQ(dynamic_cast<const NativeCameraSource&>(*cameras->back()).fault(), camera::SyntheticFault::BusyAtStream);

    // Each text breaks one rule and keeps the rest valid, so its message can come from that rule
    // alone. A fault of the wrong JSON type, the number 1, gets the same answer as an unknown
    // name.
    const std::pair<const char*, const char*> refused[] = {
        {"{}", "not a JSON array"},
        {R"([{"id":"a","types":[]}])", "a camera needs an id, a name and a types array"},
        {R"([{"id":"a","name":"A","types":[{"format":"RGBA","width":2,"height":2,"intervals":[]}]}])",
         "a type's format is not one of NV12, BGRA, YUYV, MJPG"},
        {R"([{"id":"a","name":"A","types":[{"format":"NV12","width":3,"height":2,"intervals":[]}]}])",
         "a type's width and height are not even numbers from 2 to 16384"},
        {R"([{"id":"a","name":"A","types":[{"format":"NV12","width":2,"height":2,"intervals":[[0,30]]}]}])",
         "an interval is not a pair of positive 32-bit numbers"},
        {R"([{"id":"a","name":"A","types":[],"fault":"jammed"}])",
         "a camera's fault is one of busy_at_open, busy_at_format, busy_at_stream, unplugged, silent"},
        {R"([{"id":"a","name":"A","types":[],"fault":1}])",
         "a camera's fault is one of busy_at_open, busy_at_format, busy_at_stream, unplugged, silent"},
    };
    for (const auto& [text, why] : refused) {
        const auto failed = camera::test_cameras_from(text);
        ASSERT_FALSE(failed) << text;
        EXPECT_EQ(failed.error().message, std::string("Invalid QUOREL_TEST_CAMERAS: ") + why);
    }
}

TEST(TestCameras, TheyFollowTheMachinesCameras) {
    ::setenv("QUOREL_TEST_CAMERAS", R"([{"id":"test-cam","name":"Test Camera","types":[]}])", 1);
    // The variable is set for this call only and removed before the first ASSERT: a failing ASSERT
    // returns from the test at once, and the setting would otherwise leak into later tests of the
    // process.
    const auto cameras = camera::enumerate();
    ::unsetenv("QUOREL_TEST_CAMERAS");
    ASSERT_TRUE(cameras) << cameras.error().message;
    ASSERT_FALSE(cameras->empty());
    // Looked up from the back because a machine with cameras of its own lists them first; the test
    // passes with or without them.
    EXPECT_EQ(cameras->back()->id(), "test-cam");
    for (const auto& source : *cameras) {
        EXPECT_EQ(source->kind(), SourceKind::camera());
    }
}

}  // namespace

namespace {

namespace camera_session = quorel_capture::linux::capture::camera::session;
using camera_session::CameraConfiguration;
using quorel_sample::VideoSampleFormat;

// Builds the configuration expected of a whole rate, with interval 1/rate. A fractional one such
// as 1001/30000 cannot be made here and is written out by hand where it is needed.
CameraConfiguration native(std::string format, std::uint32_t width, std::uint32_t height, std::uint32_t rate) {
    return {format, camera_session::format_of(format), width, height, rate, {1, rate}};
}

// Lower scores win. Asked for 1920 x 1080 at 60, the full-size candidate at 30 is off by 10 x 30 =
// 300, while 1280 x 720 at 60 is off by 640 + 360 = 1000 if width and height differences are
// added, so size wins.
TEST(CameraChoice, TheRankingWeighsSizeAndTenTimesTheRate) {
    struct Case {
        const char* what;
        std::vector<CameraConfiguration> candidates;
        std::optional<std::pair<std::int32_t, std::int32_t>> resolution;
        std::optional<float> framerate;
        // An index into candidates, which the loop uses unchecked, so it must stay below their
        // number.
        std::size_t chosen;
    };
    // In the tie, 1290 and 1270 are both 10 pixels from 1280, and the earlier one wins.
    // Comparisons with NaN are false, so under a NaN request no later candidate can beat the
    // first.
    const Case cases[] = {
        {"the exact match",
         {native("NV12", 1920, 1080, 30), native("NV12", 1280, 720, 15), native("NV12", 1280, 720, 30)},
         std::pair{1280, 720}, 30.0f, 2},
        {"no request is 1920 x 1080 at 30",
         {native("NV12", 1280, 720, 30), native("NV12", 1920, 1080, 30)}, std::nullopt, std::nullopt, 1},
        {"equal scores keep list order",
         {native("NV12", 1290, 720, 30), native("NV12", 1270, 720, 30)}, std::pair{1280, 720}, 30.0f, 0},
        {"1920 x 1080 at 60 takes the size over the rate",
         {native("NV12", 1920, 1080, 30), native("NV12", 1280, 720, 60)}, std::pair{1920, 1080}, 60.0f, 0},
        {"a NaN request keeps list order",
         {native("NV12", 1280, 720, 30), native("NV12", 1920, 1080, 30)}, std::nullopt, std::nanf(""), 0},
    };
    for (const Case& c : cases) {
        const auto chosen = camera_session::select_configuration(c.candidates, c.resolution, c.framerate);
        ASSERT_TRUE(chosen) << c.what;
        EXPECT_EQ(*chosen, c.candidates[c.chosen]) << c.what;
    }
    // With no candidates there is nothing to fall back on, even without a request: the result is
    // an error, not a default configuration.
    EXPECT_EQ(camera_session::select_configuration({}, std::nullopt, std::nullopt).error().message,
              "No configurations available");
}

TEST(CameraChoice, ANativeFormatIsTakenElseTheBestTypeIsConverted) {
    const std::vector<VideoSampleFormat> formats = {VideoSampleFormat::NV12, VideoSampleFormat::BGRA,
                                                    VideoSampleFormat::RGBA};
    // The YUYV type matches the default request of 1920 x 1080 at 30 exactly, yet the smaller NV12
    // one is chosen: a type already in a wanted format goes before any that needs converting,
    // whatever their scores.
    const std::vector<NativeType> mixed = {{"NV12", 1280, 720, {{1, 30}}}, {"YUYV", 1920, 1080, {{1, 30}}}};
    const auto nv12 = camera_session::choose_configuration(mixed, formats, std::nullopt, std::nullopt);
    ASSERT_TRUE(nv12) << nv12.error().message;
    EXPECT_EQ(camera_session::text_of(*nv12), "1280x720@30 NV12");

    // Neither format is wanted as it is, so the request decides, and it picks the second type.
    const std::vector<NativeType> converted = {{"MJPG", 1920, 1080, {{1, 30}}}, {"YUYV", 1280, 720, {{1, 30}}}};
    const auto to_nv12 = camera_session::choose_configuration(converted, formats, std::pair{1280, 720}, 30.0f);
    ASSERT_TRUE(to_nv12) << to_nv12.error().message;
    // The two fields differ once a conversion is chosen: native_format stays what the device
    // delivers, format is what the frames become. text_of prints the latter, so this YUYV choice
    // reads as NV12.
    EXPECT_EQ(to_nv12->native_format, "YUYV");
    EXPECT_EQ(to_nv12->format, VideoSampleFormat::NV12);
    EXPECT_EQ(camera_session::text_of(*to_nv12), "1280x720@30 NV12");
    EXPECT_EQ(camera_session::text_of(camera_session::native_configurations(converted).front()), "1920x1080@30 MJPG");

    // Native types are not held to the offered list's limits; a fractional
    // interval is kept for the device and rounded for the rate.
    EXPECT_EQ(camera_session::native_configurations({{"NV12", 640, 480, {{1, 15}, {1001, 30000}}}}),
              (std::vector<CameraConfiguration>{native("NV12", 640, 480, 15),
                                                {"NV12", VideoSampleFormat::NV12, 640, 480, 30, {1001, 30000}}}));
    const auto ntsc = camera_session::choose_configuration({{"NV12", 1920, 1080, {{1001, 30000}}}}, formats,
                                                           std::nullopt, std::nullopt);
    ASSERT_TRUE(ntsc) << ntsc.error().message;
    EXPECT_EQ(ntsc->framerate, 30u);
    // Asking the device for 1/30 instead would be another rate: over 1001 seconds it means 30030
    // frames, not 30000.
    EXPECT_EQ(ntsc->interval, (std::pair<std::uint32_t, std::uint32_t>{1001, 30000}));

    // Three ways to end with no candidate: no wanted format that the types have or are converted
    // to, no types at all, and an NV12 type whose only interval, three seconds a frame, rounds to
    // a rate of 0.
    const std::pair<std::vector<NativeType>, std::vector<VideoSampleFormat>> refused[] = {
        {mixed, {VideoSampleFormat::RGBA}},
        {{}, formats},
        {{{"NV12", 1920, 1080, {{3, 1}}}}, formats},
    };
    for (const auto& [types, wanted] : refused) {
        const auto failed = camera_session::choose_configuration(types, wanted, std::nullopt, std::nullopt);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "No compatible format found");
    }
}

}  // namespace
