/*
 * Makes a JPEG from a frame by packing its pixels as RGB, scaling them to the fitted size and
 * compressing the result. from_media opens a file, seeks when asked and pulls decoder results
 * until one is a video sample, then hands that to from_sample, so both entry points end in the
 * same steps. The buffers passed between the steps have tightly packed rows and may be longer than
 * the picture, so each step goes by width and height and not by the buffer's size.
 */
#include "quorel_thumbnail/thumbnail.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <vector>

extern "C" {
#include <libavcodec/defs.h>
#include <libswscale/swscale.h>
}

#include "quorel_decode/decoder.hpp"
#include "quorel_sample_vidframe/ffmpeg_owners.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_thumbnail {

namespace {

// Counts decoder results of every kind, not just frames, and so bounds the search in from_media.
constexpr int kSearchResults = 10;
constexpr int kJpegQuality = 90;

// TurboJPEG's handle is a plain void pointer, which the default deleter cannot delete. With this
// one the compressor is released on every return path.
struct JpegDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};

// Lanczos of radius 3, separably, from packed RGB to packed RGB.
std::expected<std::vector<std::uint8_t>, ThumbnailError> resize(const std::vector<std::uint8_t>& rgb, int width,
                                                                int height, int out_width, int out_height) {
    const double parameters[2] = {3.0, SWS_PARAM_DEFAULT};
    quorel_sample_vidframe::ScalerPtr scaler(sws_getContext(width, height, AV_PIX_FMT_RGB24, out_width, out_height,
                                                            AV_PIX_FMT_RGB24, SWS_LANCZOS, nullptr, nullptr,
                                                            parameters));
    if (!scaler) {
        return std::unexpected(ThumbnailError{"Could not resize the frame for a thumbnail"});
    }
    // The padding stays in the returned vector: a 200x112 picture has 67200 bytes of pixels and
    // the padding after them.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(out_width) * static_cast<std::size_t>(out_height) * 3 +
                                  AV_INPUT_BUFFER_PADDING_SIZE);
    // Packed RGB lies in one plane, so the other entries of swscale's four-plane arrays stay
    // empty.
    const std::uint8_t* source[4] = {rgb.data(), nullptr, nullptr, nullptr};
    const int source_stride[4] = {width * 3, 0, 0, 0};
    std::uint8_t* target[4] = {out.data(), nullptr, nullptr, nullptr};
    const int target_stride[4] = {out_width * 3, 0, 0, 0};
    // The source goes in as a single slice, from row 0 over the full height. A negative result is
    // swscale's error.
    if (sws_scale(scaler.get(), source, source_stride, 0, height, target, target_stride) < 0) {
        return std::unexpected(ThumbnailError{"Could not resize the frame for a thumbnail"});
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, ThumbnailError> encode_jpeg(const std::vector<std::uint8_t>& rgb, int width,
                                                                     int height) {
    std::unique_ptr<void, JpegDeleter> compressor(tjInitCompress());
    if (!compressor) {
        return std::unexpected(ThumbnailError{tjGetErrorStr2(nullptr)});
    }
    // Starting from null lets TurboJPEG allocate the output itself, so it has to be released with
    // tjFree, after a failure as well as after the copy.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // The pitch of 0 stands for rows of exactly width * 3 bytes, which is how resize lays them
    // out.
    if (tjCompress2(compressor.get(), rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, kJpegQuality,
                    TJFLAG_ACCURATEDCT) != 0) {
        // The text belongs to the compressor, so it is copied into a string before the handle is
        // destroyed on return.
        std::string message = tjGetErrorStr2(compressor.get());
        tjFree(jpeg);
        return std::unexpected(ThumbnailError{std::move(message)});
    }
    std::vector<std::uint8_t> bytes(jpeg, jpeg + size);
    tjFree(jpeg);
    return bytes;
}

}  // namespace

// Whichever side meets the box first is taken from it, and the other follows from the frame's
// aspect. For 120x67 in 200x200 the aspect of about 1.79 exceeds 1, so the width is 200 and the
// height 200 / 1.79, about 111.7, rounded to 112. The height must not be 0, which from_sample
// checks before calling.
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                                                    std::uint32_t max_height) {
    const float frame = static_cast<float>(width) / static_cast<float>(height);
    const float box = static_cast<float>(max_width) / static_cast<float>(max_height);
    // A side that would round to nothing keeps one pixel: a thin picture
    // still gets an image, a line of it.
    const auto side = [](float size) { return std::max(1U, static_cast<std::uint32_t>(std::round(size))); };
    if (frame > box) {
        return {max_width, side(static_cast<float>(max_width) / frame)};
    }
    return {side(frame * static_cast<float>(max_height)), max_height};
}

std::expected<quorel_store::Thumbnail, ThumbnailError> from_sample(
    std::shared_ptr<const quorel_sample::VideoSample> sample, std::uint32_t max_width, std::uint32_t max_height) {
    // Both objects stay in scope until the function returns, since the plane bytes are read
    // through them in the loop below.
    const auto data = sample->data();
    const auto view = data->view();
    const auto format = view->format();
    if (format != quorel_sample::VideoSampleFormat::RGBA && format != quorel_sample::VideoSampleFormat::BGRA) {
        return std::unexpected(ThumbnailError{"Unsupported sample format for thumbnail"});
    }
    const auto planes = view->planes();
    const std::uint32_t width = sample->width();
    const std::uint32_t height = sample->height();
    // The test for no planes comes first because the later ones read planes[0]. Rows may be longer
    // than their pixels but not shorter: a width of 101 needs at least 404 bytes per row. The size
    // is multiplied as size_t so that a large frame does not wrap.
    if (planes.empty() || width == 0 || height == 0 ||
        planes[0].data.size() < std::size_t{planes[0].bytes_per_row} * height || planes[0].bytes_per_row < width * 4) {
        return std::unexpected(ThumbnailError{"Invalid frame for thumbnail"});
    }
    // RGBA gives bytes 0, 1, 2 of a pixel; BGRA 2, 1, 0. Alpha is dropped.
    const bool bgra = format == quorel_sample::VideoSampleFormat::BGRA;
    // swscale's vector code reads and writes up to FFmpeg's padding past the
    // last pixel: without it the resize may touch the next mapping.
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3 + AV_INPUT_BUFFER_PADDING_SIZE);
    // Source rows are stepped by bytes_per_row, which skips any padding at their ends, and output
    // rows by width * 3, the stride resize assumes. A BGRA pixel 10, 40, 200, 0 is written as 200,
    // 40, 10.
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = planes[0].data.data() + std::size_t{y} * planes[0].bytes_per_row;
        std::uint8_t* out = rgb.data() + std::size_t{y} * width * 3;
        for (std::uint32_t x = 0; x < width; ++x) {
            out[x * 3] = row[x * 4 + (bgra ? 2 : 0)];
            out[x * 3 + 1] = row[x * 4 + 1];
            out[x * 3 + 2] = row[x * 4 + (bgra ? 0 : 2)];
        }
    }
    const auto [out_width, out_height] = fitted_size(width, height, max_width, max_height);
    auto resized = TRY(resize(rgb, static_cast<int>(width), static_cast<int>(height), static_cast<int>(out_width),
                              static_cast<int>(out_height)));
    auto jpeg = TRY(encode_jpeg(resized, static_cast<int>(out_width), static_cast<int>(out_height)));
    return quorel_store::Thumbnail{quorel_store::ThumbnailFormat::Jpeg, std::move(jpeg), out_width, out_height};
}

std::expected<quorel_store::Thumbnail, ThumbnailError> from_media(ThumbnailRequest request) {
    // Only the path is moved out of the request; its time and box are still read further down.
    quorel_decode::DecoderOptions options{.path = std::move(request.path)};
    // These are the two formats from_sample accepts.
    options.video.formats = {quorel_sample::VideoSampleFormat::BGRA, quorel_sample::VideoSampleFormat::RGBA};
    // A frame 1920 wide comes out about 120 wide, which from_sample then enlarges to 200 in the
    // default box.
    options.video.scale = 16.0F;
    // A thumbnail keeps the picture's levels: the shrunk frame is small
    // enough for the exact conversion to cost nothing that shows.
    options.video.exact_levels = true;
    // A picture is all it needs: a media's audio, whatever rate it claims,
    // is never set up.
    options.audio.enabled = false;
    auto decoder = quorel_decode::create_decoder(std::move(options));
    if (!decoder) {
        return std::unexpected(ThumbnailError{decoder.error().message});
    }
    // The comparison is false for NaN, so that too skips the seek. Seeking has to come before the
    // first next() for the search to start at the requested time.
    if (request.time > 0.0) {
        if (auto sought = (*decoder)->seek(quorel_time::ticks_from_seconds(request.time)); !sought) {
            return std::unexpected(ThumbnailError{sought.error().message});
        }
    }
    for (int result = 0; result < kSearchResults; ++result) {
        auto next = (*decoder)->next();
        if (!next) {
            return std::unexpected(ThumbnailError{next.error().message});
        }
        // An empty result without an error means there is nothing more to read, and ends in the
        // same message as running out of tries.
        if (!*next) {
            break;
        }
        // The first video sample settles the outcome: if from_sample fails on it, that error is
        // returned and no later frame is tried. Results of other kinds give null here and use up a
        // try.
        if (auto* video = std::get_if<std::shared_ptr<const quorel_sample::VideoSample>>(&**next)) {
            return from_sample(std::move(*video), request.max_width, request.max_height);
        }
    }
    return std::unexpected(ThumbnailError{"no video sample found"});
}

}  // namespace quorel_thumbnail
