/*
 * Turns a raw X server frame into a sample in a pool buffer and describes that buffer to its
 * consumers. from_frame checks the frame's byte count, asks place which pixels go where, allocates
 * the buffer and lets convert_pixels copy row by row, either the whole frame or the part a region
 * covers. The finished ScreenSample then gives out plane pointers or a shared reference to the
 * same buffer through ScreenData, without copying the pixels again.
 */
#include "quorel_capture/screen_sample.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace quorel_capture::linux::capture::screen::sample {

namespace {

using quorel_sample::VideoSampleFormat;

// Points into the sample's buffer and owns no pixels, so its planes are usable just as long as
// that buffer is.
class ScreenView final : public quorel_sample::VideoSampleView {
public:
    ScreenView(VideoSampleFormat format, std::vector<quorel_sample::VideoSamplePlane> planes)
        : format_(format), planes_(std::move(planes)) {}
    VideoSampleFormat format() const override { return format_; }
    std::vector<quorel_sample::VideoSamplePlane> planes() const override { return planes_; }

private:
    VideoSampleFormat format_;
    std::vector<quorel_sample::VideoSamplePlane> planes_;
};

// One plane, or NV12's luma plane (`bytes_per_row` x `height` bytes) and its
// chroma plane (the rest).
class ScreenData final : public quorel_sample::VideoSampleData {
public:
    explicit ScreenData(const ScreenSample& sample) : sample_(sample) {}

    std::unique_ptr<quorel_sample::VideoSampleView> view() const override {
        const auto bytes = sample_.buffer().data();
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        const std::uint32_t stride = sample_.bytes_per_row();
        if (sample_.format() != VideoSampleFormat::NV12) {
            return std::make_unique<ScreenView>(sample_.format(),
                                                std::vector<quorel_sample::VideoSamplePlane>{{{data, bytes.size()}, stride}});
        }
        // The product is taken in 64 bits and capped at the buffer's end, so a short buffer gives
        // an empty chroma plane. A stride of 1920 and 1080 rows put 2,073,600 bytes in luma and
        // whatever follows in chroma.
        const std::size_t luma = std::min<std::size_t>(std::uint64_t{stride} * sample_.height(), bytes.size());
        return std::make_unique<ScreenView>(
            sample_.format(), std::vector<quorel_sample::VideoSamplePlane>{
                                  {{data, luma}, stride}, {{data + luma, bytes.size() - luma}, stride}});
    }
    std::optional<quorel_sample::VideoSampleSharedData> shared() const override {
        const auto& ref = sample_.buffer().buffer_ref();
        const std::uint32_t stride = sample_.bytes_per_row();
        if (sample_.format() != VideoSampleFormat::NV12) {
            const auto size = static_cast<std::uint32_t>(sample_.buffer().data().size());
            return quorel_sample::VideoSampleSharedData{ref, {{0, size, stride}}, sample_.format()};
        }
        const std::uint32_t luma = stride * sample_.height();
        // Offset, size and stride of each plane: chroma starts where luma ends and has half its
        // bytes, 1,036,800 after 2,073,600.
        return quorel_sample::VideoSampleSharedData{ref, {{0, luma, stride}, {luma, luma / 2, stride}}, sample_.format()};
    }

private:
    // Borrowed from the ScreenSample whose data() made this object, so the sample has to outlive
    // it.
    const ScreenSample& sample_;
};

// `count` pixels from the server's B, G, R, unused order into `format`,
// opaque. Pixels are read and written as bytes: rows need not be aligned.
void convert_pixels(const std::uint8_t* from, std::uint8_t* to, std::size_t count, VideoSampleFormat format) {
    if (format == VideoSampleFormat::RGBA) {
        for (std::size_t i = 0; i < count; ++i, from += 4, to += 4) {
            // Red and blue change places: the bytes 10 20 30 00 become 30 20 10 FF.
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
            to[3] = 0xFF;
        }
        return;
    }
    // Four pixels at a time: this copy is most of a frame's cost.
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    std::size_t i = 0;
    // Ten pixels take two rounds here and leave two to the loop below.
    for (; i + 4 <= count; i += 4, from += 16, to += 16) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_or_si128(pixels, opaque));
    }
    for (; i < count; ++i, from += 4, to += 4) {
        std::uint32_t pixel;
        std::memcpy(&pixel, from, 4);
        // On little-endian x86 the top eight bits are the pixel's fourth byte in memory, its
        // alpha.
        pixel |= 0xFF000000u;
        std::memcpy(to, &pixel, 4);
    }
}

}  // namespace

std::unique_ptr<quorel_sample::VideoSampleData> ScreenSample::data() const {
    return std::make_unique<ScreenData>(*this);
}

// Works out the sample's size and which box of the captured item lands at its top left corner. A
// region of 100 x 50 at (-20, 10) in a 1920 x 1080 item gives left 0, top 10, right 80 and bottom
// 60, so 80 columns and 50 rows are copied into a sample that is still 100 x 50.
std::expected<Placement, CaptureError> place(std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_row,
                                             const std::optional<ScreenCaptureRegion>& region) {
    if (!region) {
        // The whole item keeps the frame's own row pitch, padding included.
        return Placement{width, height, bytes_per_row, 0, 0, width, height};
    }
    if (region->width <= 0 || region->height <= 0) {
        return std::unexpected(CaptureError::with_cause(
            "Failed to create subregion texture",
            "a region of " + std::to_string(region->width) + " x " + std::to_string(region->height) + " pixels"));
    }
    // The sample's buffer is the region's size: one larger than the captured
    // item, from a project file or a command, would need a buffer (and row
    // pitch) no frame of the item can fill, and its size in 32 bits wraps.
    if (std::int64_t{region->width} > width || std::int64_t{region->height} > height) {
        return std::unexpected(CaptureError::with_cause(
            "Failed to create subregion texture",
            "a region of " + std::to_string(region->width) + " x " + std::to_string(region->height) +
                " pixels is larger than the captured " + std::to_string(width) + " x " + std::to_string(height)));
    }
    // The source box: a negative origin moves the box's own start, not
    // where it lands, as the copy of the original design did.
    const std::int64_t left = std::max<std::int64_t>(region->x, 0);
    const std::int64_t top = std::max<std::int64_t>(region->y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{region->x} + region->width, width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{region->y} + region->height, height);
    // A region wholly outside the item gives a negative span: x 2000 and width 100 on an item 1920
    // wide run from 2000 to 1920, and -80 becomes 0 columns.
    const auto inside = [](std::int64_t from, std::int64_t to, std::int64_t most) {
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(to - from, 0, most));
    };
    const auto columns = inside(left, right, region->width);
    const auto rows = inside(top, bottom, region->height);
    const auto sample_width = static_cast<std::uint32_t>(region->width);
    const std::uint64_t pitch = std::uint64_t{sample_width} * 4;
    // 1,073,741,824 pixels make a row of 4,294,967,296 bytes, which a 32-bit pitch would hold as
    // 0.
    if (pitch > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(CaptureError::with_cause("Failed to create subregion texture",
                                                        "a row of " + std::to_string(pitch) + " bytes"));
    }
    // Columns and rows end up both positive or both zero, so an empty box copies nothing.
    return Placement{sample_width,
                     static_cast<std::uint32_t>(region->height),
                     static_cast<std::uint32_t>(pitch),
                     columns > 0 ? static_cast<std::uint32_t>(left) : 0,
                     rows > 0 ? static_cast<std::uint32_t>(top) : 0,
                     rows > 0 ? columns : 0,
                     columns > 0 ? rows : 0};
}

// The checks and the placement come before the allocation, so a refused frame or region takes no
// buffer from the pool.
std::expected<std::shared_ptr<const ScreenSample>, CaptureError> from_frame(
    const Frame& frame, quorel_time::Time time, VideoSampleFormat format, const quorel_shared_pool::ProducerPool& pool,
    const std::optional<ScreenCaptureRegion>& region) {
    // A frame whose bytes end before its last row would be read past its end.
    if (std::uint64_t{frame.bytes_per_row} < std::uint64_t{frame.width} * 4 ||
        frame.bytes.size() < std::uint64_t{frame.bytes_per_row} * frame.height) {
        return std::unexpected(CaptureError{"A frame of " + std::to_string(frame.width) + " x " +
                                            std::to_string(frame.height) + " pixels in rows of " +
                                            std::to_string(frame.bytes_per_row) + " bytes has only " +
                                            std::to_string(frame.bytes.size()) + " bytes"});
    }
    auto placement = place(frame.width, frame.height, frame.bytes_per_row, region);
    if (!placement) {
        return std::unexpected(placement.error());
    }
    auto buffer = pool.allocate(placement->size());
    if (!buffer) {
        return std::unexpected(CaptureError{buffer.error().message});
    }
    auto* out = reinterpret_cast<std::uint8_t*>(buffer->bytes().data());
    const std::size_t pitch = placement->bytes_per_row;
    if (!region) {
        // Without a region, place returned the frame's own pitch, so one row offset serves both
        // sides. A width of 1366 with a pitch of 5504 converts 5464 bytes and leaves 40 bytes of
        // padding to the memcpy.
        const std::size_t row_pixels = std::min<std::size_t>(frame.width, pitch / 4);
        for (std::uint32_t row = 0; row < placement->height; ++row) {
            const std::uint8_t* in = frame.bytes.data() + row * pitch;
            std::uint8_t* to = out + row * pitch;
            convert_pixels(in, to, row_pixels, format);
            // Padding travels as it is: consumers read rows by the pitch.
            std::memcpy(to + row_pixels * 4, in + row_pixels * 4, pitch - row_pixels * 4);
        }
    } else {
        // What the copy does not reach, such as the columns beyond a clipped region, stays zero in
        // all four bytes and so is transparent, while copied pixels are opaque.
        std::memset(out, 0, placement->size());
        for (std::uint32_t row = 0; row < placement->rows; ++row) {
            // Source rows step by the frame's pitch and target rows by the sample's, which is the
            // region's width times four. The widened factor keeps the source offset from wrapping
            // in 32 bits.
            convert_pixels(
                frame.bytes.data() + (placement->top + row) * std::size_t{frame.bytes_per_row} +
                    std::size_t{placement->left} * 4,
                out + row * pitch, placement->columns, format);
        }
    }
    return std::make_shared<const ScreenSample>(std::move(*buffer), time, placement->width, placement->height,
                                                placement->bytes_per_row, format);
}

}  // namespace quorel_capture::linux::capture::screen::sample
