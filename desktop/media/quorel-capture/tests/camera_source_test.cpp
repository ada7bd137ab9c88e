// Cameras: the configurations offered from a camera's native types, and the
// synthetic cameras of QUOREL_TEST_CAMERAS (CI has no camera node).

#include <gtest/gtest.h>

#include <cstdlib>

#include "quorel_capture/camera_source.hpp"

namespace {

namespace camera = quorel_capture::linux::capture::camera::source;
using camera::NativeCameraSource;
using camera::NativeType;
using quorel_capture::linux::SourceKind;
using quorel_capture::linux::SupportedSourceConfiguration;

TEST(CameraConfigurations, TheOfferedConfigurationsFollowTheNativeTypes) {
    struct Case {
        const char* what;
        std::vector<NativeType> types;
        std::vector<SupportedSourceConfiguration> offered;
    };
    const Case cases[] = {
        {"640 x 480 alone offers nothing", {{"YUYV", 640, 480, {{1, 30}}}}, {}},
        {"720 pixels both ways, at least 24 fps",
         {{"NV12", 1280, 720, {{1, 30}, {1, 24}, {1, 15}}}, {"NV12", 720, 1280, {{1, 30}}}, {"NV12", 1280, 719, {{1, 30}}}},
         {{{1280, 720}, 30}, {{1280, 720}, 24}, {{720, 1280}, 30}}},
        {"15 to 30 gives one 30", {{"NV12", 1920, 1080, {{1, 30}, {1, 30}, {1, 15}}}}, {{{1920, 1080}, 30}}},
        {"30000/1001 gives none", {{"NV12", 1920, 1080, {{1001, 30000}}}}, {}},
        {"two formats of one size and rate give one entry",
         {{"YUYV", 1920, 1080, {{1, 30}}}, {"MJPG", 1920, 1080, {{1, 30}}}},
         {{{1920, 1080}, 30}}},
        {"60 before 30", {{"MJPG", 1920, 1080, {{1, 60}, {1, 60}, {1, 30}}}}, {{{1920, 1080}, 60}, {{1920, 1080}, 30}}},
        {"2/60 is a whole 30", {{"NV12", 1920, 1080, {{2, 60}}}}, {{{1920, 1080}, 30}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(camera::configurations_from(c.types), c.offered) << c.what;
    }
    EXPECT_EQ(camera::rate_of({1001, 30000}), 0u);
    EXPECT_EQ(camera::rate_of({0, 30}), 0u);
}

TEST(TestCameras, TheVariableDescribesSyntheticCameras) {
    const auto cameras = camera::test_cameras_from(
        R"([{"id":"test-cam","name":"Test Camera","types":[{"format":"NV12","width":1280,"height":720,"intervals":[[1,30],[1,15]]},
            {"format":"MJPG","width":1920,"height":1080,"intervals":[[1,60]]}]},
           {"id":"second","name":"Second","types":[]}])");
    ASSERT_TRUE(cameras) << cameras.error().message;
    ASSERT_EQ(cameras->size(), 2u);
    const auto& first = dynamic_cast<const NativeCameraSource&>(*cameras->front());
    EXPECT_EQ(first.id(), "test-cam");
    EXPECT_EQ(first.name(), "Test Camera");
    EXPECT_EQ(first.kind(), SourceKind::camera());
    EXPECT_TRUE(first.synthetic());
    EXPECT_EQ(first.native_types().at(1), (NativeType{"MJPG", 1920, 1080, {{1, 60}}}));
    EXPECT_EQ(first.supported_configurations(),
              (std::vector<SupportedSourceConfiguration>{{{1280, 720}, 30}, {{1920, 1080}, 60}}));
    EXPECT_TRUE(cameras->back()->supported_configurations().empty());

    const std::pair<const char*, const char*> refused[] = {
        {"{}", "not a JSON array"},
        {R"([{"id":"a","types":[]}])", "a camera needs an id, a name and a types array"},
        {R"([{"id":"a","name":"A","types":[{"format":"RGBA","width":2,"height":2,"intervals":[]}]}])",
         "a type's format is not one of NV12, BGRA, YUYV, MJPG"},
        {R"([{"id":"a","name":"A","types":[{"format":"NV12","width":3,"height":2,"intervals":[]}]}])",
         "a type's width and height are not even numbers from 2 to 16384"},
        {R"([{"id":"a","name":"A","types":[{"format":"NV12","width":2,"height":2,"intervals":[[0,30]]}]}])",
         "an interval is not a pair of positive 32-bit numbers"},
    };
    for (const auto& [text, why] : refused) {
        const auto failed = camera::test_cameras_from(text);
        ASSERT_FALSE(failed) << text;
        EXPECT_EQ(failed.error().message, std::string("Invalid QUOREL_TEST_CAMERAS: ") + why);
    }
}

TEST(TestCameras, TheyFollowTheMachinesCameras) {
    ::setenv("QUOREL_TEST_CAMERAS", R"([{"id":"test-cam","name":"Test Camera","types":[]}])", 1);
    const auto cameras = camera::enumerate();
    ::unsetenv("QUOREL_TEST_CAMERAS");
    ASSERT_TRUE(cameras) << cameras.error().message;
    ASSERT_FALSE(cameras->empty());
    EXPECT_EQ(cameras->back()->id(), "test-cam");
    for (const auto& source : *cameras) {
        EXPECT_EQ(source->kind(), SourceKind::camera());
    }
}

}  // namespace
