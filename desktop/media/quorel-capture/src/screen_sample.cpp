#include "quorel_capture/screen_sample.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorel_capture::linux::capture::screen::sample {

namespace {

using quorel_sample::VideoSampleFormat;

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
        return quorel_sample::VideoSampleSharedData{ref, {{0, luma, stride}, {luma, luma / 2, stride}}, sample_.format()};
    }

private:
    const ScreenSample& sample_;
};

// `count` pixels of the server's B, G, R, unused order into `format`,
// opaque, where they are. Pixels are read and written as bytes: rows need
// not be aligned.
void convert_pixels(std::uint8_t* pixels, std::size_t count, VideoSampleFormat format) {
    std::size_t i = 0;
    if (format == VideoSampleFormat::RGBA) {
        for (; i < count; ++i, pixels += 4) {
            std::swap(pixels[0], pixels[2]);
            pixels[3] = 0xFF;
        }
        return;
    }
    // Four pixels at a time: this pass is most of a frame's own cost.
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    for (; i + 4 <= count; i += 4, pixels += 16) {
        auto* at = reinterpret_cast<__m128i*>(pixels);
        _mm_storeu_si128(at, _mm_or_si128(_mm_loadu_si128(at), opaque));
    }
    for (; i < count; ++i, pixels += 4) {
        pixels[3] = 0xFF;
    }
}

void fill_pixels(std::uint8_t* pixels, std::size_t count, std::uint32_t value) {
    for (std::size_t i = 0; i < count; ++i, pixels += 4) {
        std::memcpy(pixels, &value, 4);
    }
}

}  // namespace

std::unique_ptr<quorel_sample::VideoSampleData> ScreenSample::data() const {
    return std::make_unique<ScreenData>(*this);
}

std::expected<Placement, CaptureError> place(std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_row,
                                             const std::optional<ScreenCaptureRegion>& region) {
    if (!region) {
        return Placement{width, height, bytes_per_row, 0, 0, width, height};
    }
    if (region->width <= 0 || region->height <= 0) {
        return std::unexpected(CaptureError::with_cause(
            "Failed to create subregion texture",
            "a region of " + std::to_string(region->width) + " x " + std::to_string(region->height) + " pixels"));
    }
    // The source box: a negative origin moves the box's own start, not
    // where it lands, as the copy of the original design did.
    const std::int64_t left = std::max<std::int64_t>(region->x, 0);
    const std::int64_t top = std::max<std::int64_t>(region->y, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{region->x} + region->width, width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{region->y} + region->height, height);
    const auto inside = [](std::int64_t from, std::int64_t to, std::int64_t most) {
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(to - from, 0, most));
    };
    const auto columns = inside(left, right, region->width);
    const auto rows = inside(top, bottom, region->height);
    const auto sample_width = static_cast<std::uint32_t>(region->width);
    return Placement{sample_width,
                     static_cast<std::uint32_t>(region->height),
                     sample_width * 4,
                     columns > 0 ? static_cast<std::uint32_t>(left) : 0,
                     rows > 0 ? static_cast<std::uint32_t>(top) : 0,
                     rows > 0 ? columns : 0,
                     columns > 0 ? rows : 0};
}

void finish(std::span<std::uint8_t> bytes, const Placement& placement, const Grabbed& grabbed,
            VideoSampleFormat format) {
    const std::size_t pitch = placement.bytes_per_row;
    const std::uint32_t columns = std::min(grabbed.columns, placement.columns);
    const std::uint32_t rows = std::min(grabbed.rows, placement.rows);
    // Last row first: rows grabbed packed only ever move towards the end.
    for (std::uint32_t row = placement.height; row-- > 0;) {
        std::uint8_t* to = bytes.data() + row * pitch;
        std::uint32_t done = 0;
        if (row < rows) {
            const std::uint8_t* from = bytes.data() + row * std::size_t{grabbed.bytes_per_row};
            if (from != to) {
                std::memmove(to, from, std::size_t{columns} * 4);
            }
            convert_pixels(to, columns, format);
            done = columns;
        }
        if (row < placement.rows) {
            fill_pixels(to + std::size_t{done} * 4, placement.columns - done, 0xFF000000u);
            done = placement.columns;
        }
        std::memset(to + std::size_t{done} * 4, 0, std::size_t{placement.width - done} * 4);
    }
}

std::expected<std::shared_ptr<const ScreenSample>, CaptureError> from_frame(
    const Frame& frame, quorel_time::Time time, VideoSampleFormat format, const quorel_shared_pool::ProducerPool& pool,
    const std::optional<ScreenCaptureRegion>& region) {
    auto placement = place(frame.width, frame.height, frame.bytes_per_row, region);
    if (!placement) {
        return std::unexpected(placement.error());
    }
    auto buffer = pool.allocate(placement->size());
    if (!buffer) {
        return std::unexpected(CaptureError{buffer.error().message});
    }
    std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(buffer->bytes().data()), buffer->bytes().size());
    const std::size_t pitch = placement->bytes_per_row;
    // Whole rows without a region: padding travels as it is, consumers read
    // rows by the pitch.
    const std::size_t copied = region ? std::size_t{placement->columns} * 4 : pitch;
    for (std::uint32_t row = 0; row < placement->rows; ++row) {
        std::memcpy(out.data() + row * pitch,
                    frame.bytes.data() + (placement->top + row) * std::size_t{frame.bytes_per_row} + placement->left * 4,
                    copied);
    }
    finish(out, *placement, {placement->columns, placement->rows, placement->bytes_per_row}, format);
    return std::make_shared<const ScreenSample>(std::move(*buffer), time, placement->width, placement->height,
                                                placement->bytes_per_row, format);
}

}  // namespace quorel_capture::linux::capture::screen::sample
