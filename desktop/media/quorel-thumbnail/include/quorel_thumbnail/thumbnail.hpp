#pragma once

// Still images for medias and takes: one video frame at a time, as a JPEG
// fitted into a box with the frame's proportions.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "quorel_sample/video.hpp"
#include "quorel_store/model.hpp"

namespace quorel_thumbnail {

struct ThumbnailRequest {
    std::string path;
    // Seconds; 0, negative or NaN takes the first frame without seeking.
    double time = 0.0;
    std::uint32_t max_width = 200;
    std::uint32_t max_height = 200;
};

struct ThumbnailError {
    std::string message;
};

// The frame at `time` (decoded at a sixteenth of its size), fitted into the
// box; "no video sample found" when the first ten results hold no frame.
std::expected<quorel_store::Thumbnail, ThumbnailError> from_media(ThumbnailRequest request);

// An RGBA or BGRA sample fitted into the box, larger or smaller; any other
// format fails with "Unsupported sample format for thumbnail".
std::expected<quorel_store::Thumbnail, ThumbnailError> from_sample(
    std::shared_ptr<const quorel_sample::VideoSample> sample, std::uint32_t max_width, std::uint32_t max_height);

// The output size for a frame in a box: the box's width when the frame is
// wider than the box, else its height; the other side rounded, and at
// least one pixel.
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                                                    std::uint32_t max_height);

}  // namespace quorel_thumbnail
