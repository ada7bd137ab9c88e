// The developer tool `quorel-compositor-probe`, run as a process.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "gtk_test_support.hpp"

namespace {

std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kProbe = std::string(QUOREL_BIN_DIR) + "/quorel-compositor-probe";

class CompositorProbe : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorel-compositor-probe-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Runs the probe over `script`; returns its standard output and keeps
    // its standard error in `errors_`.
    std::string run(const std::string& script) {
        const auto result = quorel_gtk_test::run_tool(kProbe, script, folder_);
        EXPECT_EQ(result.exit_code, 0);
        errors_ = result.err;
        return result.out;
    }

    std::filesystem::path folder_;
    std::string errors_;
};

TEST_F(CompositorProbe, DrivesSurfacesAndWritesTheImage) {
    const std::string ppm = (folder_ / "frame.ppm").string();
    std::string nine_views;
    for (int i = 0; i < 9; ++i) {
        nine_views += std::string(i == 0 ? "" : ",") + R"({"channel":"v)" + std::to_string(i) +
                      R"(","x":0,"y":0,"width":1,"height":1})";
    }
    const std::string script =
        R"({"surface":{"width":60,"height":40,"scale":1.5,"dark":true}})" "\n"
        R"({"push":{"channel":"cam","format":"NV12","width":16,"height":9,"fill":[235,128,128]}})" "\n"
        R"({"views":{"surface":0,"views":[{"channel":"cam","x":0,"y":0,"width":40,"height":20},)"
        R"({"channel":"cam","x":2,"y":4,"width":16,"height":8}]}})" "\n"
        R"({"push":{"channel":"cam","format":"NV12","width":16,"height":9,"fill":[235,128,128]}})" "\n"
        R"({"render":{"surface":0,"ppm":")" + ppm + R"("}})" "\n"
        "\n"
        R"({"push":{"channel":"cam","format":"BGRA","width":2,"height":2,"fill":[1,2,3]}})" "\n"
        R"({"push":{"channel":"cam","format":"YUY2","width":2,"height":2,"fill":[1,2,3,4]}})" "\n"
        R"({"render":{"surface":7}})" "\n"
        R"({"views":{"surface":0,"views":[)" + nine_views + R"(]}})" "\n"
        R"({"render":{"surface":0}})" "\n"
        R"({"close":{"surface":0}})" "\n"
        R"({"render":{"surface":0}})" "\n"
        R"({"surface":{"width":4,"height":4,"scale":1,"dark":false}})" "\n"
        R"({"render":{"surface":1}})" "\n"
        R"({"views":{"surface":1,"views":[{"channel":"cam","x":0,"y":0,"width":4}]}})" "\n"
        R"({"paint":{}})" "\n"
        "[1,\n";
    EXPECT_EQ(run(script),
              "surface 0\n"
              // The later view of the channel, 16 x 8 logical pixels at
              // (2, 4); the 16:9 frame fits as 14.2 x 8, centred.
              R"(metadata [{"position":[4.333333,6.0],"size":[21.333334,12.0]}])" "\n"
              "error `fill` must list 4 bytes\n"
              "error `format` must be \"BGRA\", \"RGBA\" or \"NV12\"\n"
              "error unknown surface 7\n"
              "error Unable to calculate vertices and metadata, too many views\n"
              "error unknown surface 0\n"
              "surface 1\n"
              "metadata []\n"
              "error missing field `height`\n"
              "error unknown command `paint`\n"
              "error EOF while parsing a value at line 1 column 3\n");
    EXPECT_NE(errors_.find("Skipping push for texture cam, as it's not being used by any surface"),
              std::string::npos)
        << errors_;

    const std::string image = read_whole(ppm);
    const std::string header = "P6\n60 40\n255\n";
    ASSERT_EQ(image.size(), header.size() + 60 * 40 * 3);
    EXPECT_EQ(image.substr(0, header.size()), header);
    const auto rgb = [&](int x, int y) {
        const std::size_t offset = header.size() + static_cast<std::size_t>(y * 60 + x) * 3;
        return std::string(image, offset, 3);
    };
    // NV12 white (the chroma of 128 is a little above neutral), the bands
    // beside the frame, and the clear colour outside the view.
    EXPECT_EQ(rgb(15, 12), std::string("\xff\xfe\xff", 3));
    EXPECT_EQ(rgb(3, 12), std::string("\x17\x17\x17", 3));
    EXPECT_EQ(rgb(40, 12), std::string("\x0a\x0a\x0a", 3));
}

}  // namespace
