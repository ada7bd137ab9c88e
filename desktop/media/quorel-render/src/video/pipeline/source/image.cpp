/*
 * Loads a still picture from disk into tightly packed, premultiplied RGBA. The path's extension
 * alone picks the one demuxer the decoder may use, so an unlisted extension fails before any
 * decoder is created. The decoder is then read up to its first video frame, whose rows are copied
 * out without padding, premultiplied in place and handed over as shared, read-only pixels.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "quorel_render/video/pipeline/source.hpp"

namespace quorel_render::video::pipeline::source {

namespace {

struct ImageFormat {
    std::string_view extension;
    // FFmpeg's demuxer for a single picture of that format: probing only it
    // keeps the file from being read as anything else.
    const char* demuxer;
};

// Extensions are lower case and without the dot, the form demuxer_for brings a path's extension to
// before it compares.
constexpr std::array kImageFormats{
    ImageFormat{"png", "png_pipe"},   ImageFormat{"jpg", "jpeg_pipe"}, ImageFormat{"jpeg", "jpeg_pipe"},
    ImageFormat{"webp", "webp_pipe"}, ImageFormat{"tif", "tiff_pipe"}, ImageFormat{"tiff", "tiff_pipe"},
    ImageFormat{"gif", "gif"},        ImageFormat{"bmp", "bmp_pipe"},  ImageFormat{"exr", "exr_pipe"},
};

// "photo.PNG" gives ".PNG", then "png", then "png_pipe". Returns null for an unlisted extension or
// none at all; a file named just ".png" counts as having none.
const char* demuxer_for(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    if (extension.empty()) {
        return nullptr;
    }
    extension.erase(0, 1);
    // The unsigned char matters: std::tolower is undefined for the negative values that a plain
    // char can hold in a non-ASCII name.
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto* found = std::ranges::find(kImageFormats, extension, &ImageFormat::extension);
    return found == kImageFormats.end() ? nullptr : found->demuxer;
}

// Layers are painted as premultiplied, so a picture with straight alpha
// would come out too bright where it is translucent.
void premultiply(std::span<std::uint8_t> pixels) {
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
        const unsigned alpha = pixels[i + 3];
        if (alpha == 255) {
            continue;
        }
        for (std::size_t c = 0; c < 3; ++c) {
            // Adding 127 rounds to the nearest value: 200 at alpha 128 gives (25600 + 127) / 255 =
            // 100. At alpha 0 every colour becomes 0.
            pixels[i + c] = static_cast<std::uint8_t>((pixels[i + c] * alpha + 127) / 255);
        }
    }
}

}  // namespace

std::expected<StillImage, SourceError> load_image(const std::string& path) {
    const char* demuxer = demuxer_for(path);
    if (demuxer == nullptr) {
        return std::unexpected(SourceError::of("Unsupported image format: " + path));
    }
    quorel_decode::DecoderOptions options{.path = path, .demuxers = demuxer};
    // The copy below relies on this format: a single plane with four bytes a pixel.
    options.video.formats = {quorel_sample::VideoSampleFormat::RGBA};
    auto decoder = quorel_decode::create_decoder(std::move(options));
    if (!decoder) {
        return std::unexpected(SourceError::of(std::move(decoder.error().message)));
    }
    // Items that are not video frames are skipped, and the first frame ends the loop, so an
    // animated GIF gives its first picture only.
    while (true) {
        auto item = (*decoder)->next();
        if (!item) {
            return std::unexpected(SourceError::of(std::move(item.error().message)));
        }
        if (!*item) {
            return std::unexpected(SourceError::of("Image has no picture: " + path));
        }
        const auto* frame = std::get_if<Frame>(&**item);
        if (frame == nullptr) {
            continue;
        }
        const std::uint32_t width = (*frame)->width();
        const std::uint32_t height = (*frame)->height();
        const std::size_t row = std::size_t{width} * 4;
        const auto view = (*frame)->data()->view();
        const auto plane = view->planes().front();
        std::vector<std::uint8_t> pixels(row * height);
        for (std::uint32_t y = 0; y < height; ++y) {
            // Rows in the frame start bytes_per_row apart, which can be more than their width * 4
            // bytes of pixels; taking just `row` bytes leaves the padding behind.
            const auto source = plane.data.subspan(std::size_t{y} * plane.bytes_per_row, row);
            std::ranges::copy(source, pixels.begin() + static_cast<std::ptrdiff_t>(y * row));
        }
        premultiply(pixels);
        return StillImage{std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels)), width, height};
    }
}

}  // namespace quorel_render::video::pipeline::source
