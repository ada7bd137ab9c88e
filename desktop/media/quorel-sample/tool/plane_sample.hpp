/*
 * The planes and their bytes belong to the sample, while the objects a reader gets from it hold
 * only a reference back. A reader goes from data() to view() to planes(), and the sample has to
 * outlive every object on that path. filled_sample builds a sample by repeating one pixel's bytes
 * over whole planes, with rows that carry no padding.
 */
#pragma once

// A video sample over planes held in private memory, for the developer tools,
// tests and benchmarks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "quorel_sample/video.hpp"

namespace quorel_window::tool {

struct OwnedPlane {
    std::vector<std::uint8_t> bytes;
    std::uint32_t bytes_per_row = 0;
};

class PlaneSample final : public quorel_sample::VideoSample {
public:
    // Sizes, format and planes are stored as given, with no check against each other, so the
    // caller has to supply the planes the format calls for, in its order.
    PlaneSample(quorel_sample::VideoSampleFormat format, std::uint32_t width, std::uint32_t height,
                std::vector<OwnedPlane> planes, quorel_time::Time time = {})
        : format_(format), width_(width), height_(height), planes_(std::move(planes)), time_(time) {}

    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    quorel_time::Time time() const override { return time_; }
    std::unique_ptr<quorel_sample::VideoSampleData> data() const override { return std::make_unique<Data>(*this); }

    // Changes made here show in views that already exist, since a view reads the planes through
    // its reference at the moment planes() is called.
    std::vector<OwnedPlane>& planes() { return planes_; }

private:
    class View final : public quorel_sample::VideoSampleView {
    public:
        explicit View(const PlaneSample& sample) : sample_(sample) {}
        quorel_sample::VideoSampleFormat format() const override { return sample_.format_; }
        std::vector<quorel_sample::VideoSamplePlane> planes() const override {
            std::vector<quorel_sample::VideoSamplePlane> planes;
            for (const OwnedPlane& plane : sample_.planes_) {
                planes.push_back({plane.bytes, plane.bytes_per_row});
            }
            return planes;
        }

    private:
        // This refers to the sample and not to the Data that made the view, so a view may outlive
        // its Data but not the sample.
        const PlaneSample& sample_;
    };

    class Data final : public quorel_sample::VideoSampleData {
    public:
        explicit Data(const PlaneSample& sample) : sample_(sample) {}
        std::unique_ptr<quorel_sample::VideoSampleView> view() const override {
            return std::make_unique<View>(sample_);
        }

    private:
        const PlaneSample& sample_;
    };

    quorel_sample::VideoSampleFormat format_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<OwnedPlane> planes_;
    quorel_time::Time time_;
};

// A frame whose every pixel has the bytes `fill` (B, G, R, A for BGRA; R, G,
// B, A for RGBA; Y, U, V for NV12). NV12 chroma covers the odd last row and
// column as a real frame's does.
inline PlaneSample filled_sample(quorel_sample::VideoSampleFormat format, std::uint32_t width,
                                 std::uint32_t height, const std::vector<std::uint8_t>& fill) {
    // Doubling copies: frames of a few megabytes fill quickly even unoptimised.
    const auto repeat = [](std::size_t count, const std::vector<std::uint8_t>& unit) {
        std::vector<std::uint8_t> bytes(count * unit.size());
        // With a count of 0 or an empty unit both sizes are 0 and the loop below is not entered;
        // otherwise it starts with one whole unit in place.
        std::size_t filled = std::min(unit.size(), bytes.size());
        std::copy_n(unit.begin(), filled, bytes.begin());
        while (filled < bytes.size()) {
            // The copy is never longer than what is already filled, so source and target do not
            // overlap. Five units of 4 bytes grow as 4, 8, 16 and then 20, the last step being cut
            // to the 4 bytes left.
            const std::size_t copied = std::min(filled, bytes.size() - filled);
            std::copy_n(bytes.begin(), copied, bytes.begin() + static_cast<std::ptrdiff_t>(filled));
            filled += copied;
        }
        return bytes;
    };
    std::vector<OwnedPlane> planes;
    if (format == quorel_sample::VideoSampleFormat::NV12) {
        // Rounding up gives a 5x3 frame 3x2 chroma pairs, in rows of 6 bytes beside luma rows of
        // 5. Widening before the addition keeps the largest width from wrapping to 0.
        const std::size_t chroma_width = (static_cast<std::size_t>(width) + 1) / 2;
        const std::size_t chroma_height = (static_cast<std::size_t>(height) + 1) / 2;
        planes.push_back({repeat(static_cast<std::size_t>(width) * height, {fill.at(0)}), width});
        planes.push_back({repeat(chroma_width * chroma_height, {fill.at(1), fill.at(2)}),
                          static_cast<std::uint32_t>(chroma_width * 2)});
    } else {
        // The whole of `fill` is one pixel here, so it needs four bytes to agree with the row
        // length.
        planes.push_back({repeat(static_cast<std::size_t>(width) * height, fill), width * 4});
    }
    return PlaneSample(format, width, height, std::move(planes));
}

}  // namespace quorel_window::tool
