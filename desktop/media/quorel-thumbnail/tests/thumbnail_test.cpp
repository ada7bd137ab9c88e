// Thumbnails of samples made in memory: the box's arithmetic, the channel
// order of BGRA and RGBA, the formats refused, and the buffers handed to the
// scaler; and of files FFmpeg encodes, against FFmpeg's own decoding.

#include "quorel_thumbnail/thumbnail.hpp"

#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plane_sample.hpp"

// While armed, every allocation of a page or more through `operator new`
// ends flush against an inaccessible page, so that a read past its end
// faults as it would where a buffer ends a mapping. Replaced for the whole
// binary; unarmed it is malloc and free.
namespace guarded {

constexpr std::size_t kPage = 4096;
std::atomic<bool> armed{false};

struct Mapping {
    void* block = nullptr;
    std::size_t span = 0;
    void* user = nullptr;
};
std::array<Mapping, 32> mappings;

void* allocate(std::size_t size) {
    if (armed.load() && size >= kPage) {
        const std::size_t span = (size + kPage - 1) / kPage * kPage;
        void* block = mmap(nullptr, span + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block != MAP_FAILED && mprotect(static_cast<char*>(block) + span, kPage, PROT_NONE) == 0) {
            for (Mapping& mapping : mappings) {
                if (mapping.block == nullptr) {
                    mapping = {block, span + kPage, static_cast<char*>(block) + span - size};
                    return mapping.user;
                }
            }
        }
        std::abort();
    }
    return std::malloc(size == 0 ? 1 : size);
}

void release(void* pointer) {
    for (Mapping& mapping : mappings) {
        if (mapping.block != nullptr && mapping.user == pointer) {
            munmap(mapping.block, mapping.span);
            mapping = {};
            return;
        }
    }
    std::free(pointer);
}

}  // namespace guarded

void* operator new(std::size_t size) {
    if (void* pointer = guarded::allocate(size)) {
        return pointer;
    }
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return guarded::allocate(size); }
void operator delete(void* pointer) noexcept { guarded::release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { guarded::release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { guarded::release(pointer); }

namespace {

using quorel_sample::VideoSampleFormat;
using quorel_thumbnail::fitted_size;

std::shared_ptr<const quorel_sample::VideoSample> solid(VideoSampleFormat format, std::uint32_t width,
                                                        std::uint32_t height, std::array<std::uint8_t, 4> pixel) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < width * height; ++i) {
        bytes.insert(bytes.end(), pixel.begin(), pixel.end());
    }
    return std::make_shared<const quorel_window::tool::PlaneSample>(
        format, width, height, std::vector<quorel_window::tool::OwnedPlane>{{std::move(bytes), width * 4}});
}

TEST(Thumbnail, TheFrameFitsTheBoxKeepingItsProportions) {
    EXPECT_EQ(fitted_size(120, 67, 200, 200), std::pair(200U, 112U));
    EXPECT_EQ(fitted_size(67, 120, 200, 200), std::pair(112U, 200U));
    EXPECT_EQ(fitted_size(64, 64, 200, 200), std::pair(200U, 200U));
    EXPECT_EQ(fitted_size(100, 50, 200, 200), std::pair(200U, 100U));
    // Exactly the box's aspect: the height is the box's.
    EXPECT_EQ(fitted_size(400, 200, 300, 150), std::pair(300U, 150U));
    // A side that would round to nothing keeps one pixel.
    EXPECT_EQ(fitted_size(4000, 9, 200, 200), std::pair(200U, 1U));
    EXPECT_EQ(fitted_size(1, 1000, 200, 200), std::pair(1U, 200U));
    EXPECT_EQ(fitted_size(1, 4294967295U, 200, 200), std::pair(1U, 200U));
}

// Pictures of any proportions, down to one pixel, each fitted whole.
TEST(Thumbnail, EveryPictureGetsAThumbnailOfAtLeastOnePixelASide) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        std::uint32_t out_width;
        std::uint32_t out_height;
    };
    for (const Case c : {Case{4000, 9, 200, 1}, Case{1, 1000, 1, 200}, Case{1, 1, 200, 200}, Case{8192, 1, 200, 1},
                         Case{3, 1, 200, 67}, Case{401, 1, 200, 1}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto thumbnail =
            quorel_thumbnail::from_sample(solid(VideoSampleFormat::RGBA, c.width, c.height, {90, 160, 30, 255}), 200, 200);
        ASSERT_TRUE(thumbnail.has_value()) << thumbnail.error().message;
        EXPECT_EQ(std::pair(thumbnail->width, thumbnail->height), std::pair(c.out_width, c.out_height));
        int width = 0;
        int height = 0;
        int subsampling = 0;
        int colours = 0;
        tjhandle decompressor = tjInitDecompress();
        ASSERT_EQ(tjDecompressHeader3(decompressor, thumbnail->bytes.data(), thumbnail->bytes.size(), &width, &height,
                                      &subsampling, &colours),
                  0);
        tjDestroy(decompressor);
        EXPECT_EQ(std::pair(width, height), std::pair(static_cast<int>(c.out_width), static_cast<int>(c.out_height)));
    }
}

TEST(Thumbnail, BgraAndRgbaGiveTheSameColours) {
    for (const auto& [format, pixel] :
         {std::pair(VideoSampleFormat::RGBA, std::array<std::uint8_t, 4>{200, 40, 10, 255}),
          std::pair(VideoSampleFormat::BGRA, std::array<std::uint8_t, 4>{10, 40, 200, 0})}) {
        const auto thumbnail = quorel_thumbnail::from_sample(solid(format, 32, 16, pixel), 200, 200);
        ASSERT_TRUE(thumbnail.has_value()) << thumbnail.error().message;
        EXPECT_EQ(thumbnail->format, quorel_store::ThumbnailFormat::Jpeg);
        EXPECT_EQ(std::pair(thumbnail->width, thumbnail->height), std::pair(200U, 100U));
        tjhandle decompressor = tjInitDecompress();
        std::vector<std::uint8_t> rgb(200 * 100 * 3);
        ASSERT_EQ(tjDecompress2(decompressor, thumbnail->bytes.data(), thumbnail->bytes.size(), rgb.data(), 200, 0, 100,
                                TJPF_RGB, 0),
                  0);
        tjDestroy(decompressor);
        EXPECT_NEAR(rgb[150 * 50 + 0], 200, 6);
        EXPECT_NEAR(rgb[150 * 50 + 1], 40, 6);
        EXPECT_NEAR(rgb[150 * 50 + 2], 10, 6);
    }
}

// The scaler's vector code reads past the last pixel of its source: the
// buffer the sample is copied into carries FFmpeg's padding, or the worker
// faults where that buffer ends a mapping. Sizes that fill whole vectors
// and sizes that do not.
TEST(Thumbnail, TheScalerReadsNothingPastWhatWasAllocated) {
    for (const auto& [width, height] : {std::pair(101U, 57U), std::pair(120U, 68U), std::pair(640U, 360U)}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const auto sample = solid(VideoSampleFormat::RGBA, width, height, {90, 160, 30, 255});
        EXPECT_EXIT(
            {
                guarded::armed = true;
                const auto thumbnail = quorel_thumbnail::from_sample(sample, 200, 200);
                guarded::armed = false;
                std::_Exit(thumbnail.has_value() && thumbnail->width == 200 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(Thumbnail, Nv12IsRefused) {
    auto nv12 = std::make_shared<const quorel_window::tool::PlaneSample>(
        VideoSampleFormat::NV12, 2, 2,
        std::vector<quorel_window::tool::OwnedPlane>{{std::vector<std::uint8_t>(4), 2},
                                                     {std::vector<std::uint8_t>(2), 2}});
    const auto thumbnail = quorel_thumbnail::from_sample(nv12, 200, 200);
    ASSERT_FALSE(thumbnail.has_value());
    EXPECT_EQ(thumbnail.error().message, "Unsupported sample format for thumbnail");
}


// A tenth of a second of a flat grey picture (RGB `grey` on every channel).
std::string fmt_grey(int grey, const std::string& path, std::string_view encode) {
    char colour[8];
    std::snprintf(colour, sizeof colour, "%02x%02x%02x", grey, grey, grey);
    return "ffmpeg -v error -y -f lavfi -i color=c=0x" + std::string(colour) + ":size=320x180:rate=10:duration=0.1 " +
           std::string(encode) + " " + path;
}

class ThumbnailMedia : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorel-thumbnail-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
};

std::vector<std::uint8_t> command_output(const std::string& command) {
    std::vector<std::uint8_t> bytes;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<std::uint8_t, 65536> chunk{};
        while (const std::size_t read = std::fread(chunk.data(), 1, chunk.size(), pipe)) {
            bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(read));
        }
        ::pclose(pipe);
    }
    return bytes;
}

std::vector<std::uint8_t> jpeg_pixels(const quorel_store::Thumbnail& thumbnail) {
    std::vector<std::uint8_t> rgb(std::size_t{thumbnail.width} * thumbnail.height * 3);
    tjhandle decompressor = tjInitDecompress();
    const int decoded =
        tjDecompress2(decompressor, thumbnail.bytes.data(), thumbnail.bytes.size(), rgb.data(),
                      static_cast<int>(thumbnail.width), 0, static_cast<int>(thumbnail.height), TJPF_RGB, 0);
    tjDestroy(decompressor);
    return decoded == 0 ? rgb : std::vector<std::uint8_t>{};
}

// Pictures far thinner than the box, as files: the decoder shrinks them less
// than a sixteenth, the box then fits them to a line of one pixel.
TEST_F(ThumbnailMedia, ThinPicturesGetAThumbnail) {
    struct Case {
        std::string_view size;
        std::uint32_t out_width;
        std::uint32_t out_height;
    };
    for (const Case c : {Case{"4000x9", 200, 1}, Case{"1x1000", 1, 200}, Case{"9x4000", 1, 200}, Case{"1x1", 200, 200},
                         Case{"8000x2", 200, 1}}) {
        SCOPED_TRACE(c.size);
        const std::string path = (folder_ / (std::string(c.size) + ".png")).string();
        // The colour source makes no side of 1 itself: its picture is scaled to it.
        std::string size(c.size);
        size[size.find('x')] = ':';
        const std::string encode = "ffmpeg -v error -y -f lavfi -i color=c=0x5aa01e:size=16x16,format=rgb24,scale=" +
                                   size + ":flags=neighbor -frames:v 1 " + path;
        ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
        const auto thumbnail = quorel_thumbnail::from_media({.path = path});
        ASSERT_TRUE(thumbnail.has_value()) << thumbnail.error().message;
        EXPECT_EQ(std::pair(thumbnail->width, thumbnail->height), std::pair(c.out_width, c.out_height));
        const auto pixels = jpeg_pixels(*thumbnail);
        ASSERT_FALSE(pixels.empty());
        EXPECT_NEAR(pixels[0], 0x5a, 3);
        EXPECT_NEAR(pixels[1], 0xa0, 3);
        EXPECT_NEAR(pixels[2], 0x1e, 3);
    }
}

// A flat grey encoded by each codec in each range: the thumbnail's pixels
// are those FFmpeg decodes of the same frame at the thumbnail's size.
TEST_F(ThumbnailMedia, FlatAreasKeepTheLevelsFfmpegDecodes) {
    struct Case {
        std::string_view name;
        std::string_view encode;
    };
    const Case codecs[] = {
        {"h264.mp4", "-c:v libx264 -pix_fmt yuv420p"},
        {"h264-full.mp4", "-c:v libx264 -pix_fmt yuvj420p"},
        {"h264-pc.mp4", "-c:v libx264 -pix_fmt yuv420p -color_range pc"},
        {"hevc.mp4", "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=none"},
        {"hevc-full.mp4", "-c:v libx265 -pix_fmt yuvj420p -x265-params log-level=none"},
        {"vp9.webm", "-c:v libvpx-vp9 -pix_fmt yuv420p"},
        {"vp9-full.webm", "-c:v libvpx-vp9 -pix_fmt yuv420p -color_range pc"},
        {"mpeg4.mp4", "-c:v mpeg4 -q:v 1"},
        {"h264-444.mp4", "-c:v libx264 -pix_fmt yuv444p"},
    };
    for (const int grey : {20, 128, 235}) {
        for (const Case& c : codecs) {
            SCOPED_TRACE(std::string(c.name) + " grey " + std::to_string(grey));
            const std::string path = (folder_ / c.name).string();
            const std::string encode = fmt_grey(grey, path, c.encode);
            ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
            const auto thumbnail = quorel_thumbnail::from_media({.path = path});
            ASSERT_TRUE(thumbnail.has_value()) << thumbnail.error().message;
            const auto pixels = jpeg_pixels(*thumbnail);
            const std::size_t width = thumbnail->width;
            const std::size_t height = thumbnail->height;
            // With exact rounding and chroma for every pixel: ffmpeg's own
            // default darkens a scaled flat area by two levels as well.
            const auto expected = command_output("ffmpeg -v error -i " + path + " -frames:v 1 -vf scale=" +
                                                 std::to_string(width) + ":" + std::to_string(height) +
                                                 ":flags=lanczos+accurate_rnd+full_chroma_int -pix_fmt rgb24 -f rawvideo -");
            ASSERT_EQ(pixels.size(), expected.size());
            // The middle of the picture, away from the edges' filter overhang.
            for (const std::size_t at : {height / 2 * width + width / 2, height / 5 * width + width / 6}) {
                for (std::size_t channel = 0; channel < 3; ++channel) {
                    EXPECT_NEAR(pixels[at * 3 + channel], expected[at * 3 + channel], 1) << "pixel " << at;
                }
            }
        }
    }
}

}  // namespace
