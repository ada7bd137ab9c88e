/*
 * Prints a frame as one line of text and checks that its planes are long enough for its size. Both
 * work from a `VideoSampleView`, so they do not care whether the bytes are private or shared.
 * `print_text` reports lengths as they are; `plane_shortfall` compares them with what the format
 * needs.
 */
#include "quorel_sample/video.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorel_json/debug.hpp"

namespace quorel_sample {

std::string print_text(const VideoSample& sample) {
    const auto data = sample.data();
    const auto view = data->view();
    const quorel_time::Time time = sample.time();
    std::string out = fmt::format("VideoSample: width={}, height={}, time=", sample.width(), sample.height());
    quorel_json::DebugRecord time_record(out, "Time");
    quorel_json::debug_i64(time_record.member("value"), time.value);
    quorel_json::debug_i64(time_record.member("timescale"), time.timescale);
    // The record writes into `out` itself, so it has to be closed before more text is appended.
    time_record.finish();
    out += ", format=";
    out += video_sample_format_name(view->format());
    out += ", planes=";
    quorel_json::DebugSequence planes(out, '[', ']');
    for (const VideoSamplePlane& plane : view->planes()) {
        // The length only: a plane's bytes would flood the line.
        quorel_json::DebugRecord plane_record(planes.next(), "VideoSamplePlane");
        quorel_json::debug_u64(plane_record.member("data.len()"), plane.data.size());
        quorel_json::debug_u64(plane_record.member("bytes_per_row"), plane.bytes_per_row);
        plane_record.finish();
    }
    planes.finish();
    return out;
}

void VideoSample::print() const {
    const std::string line = print_text(*this) + '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Returns nothing when the planes suffice, else a message on the first one that does not. Planes
// beyond those the format needs are not looked at.
std::optional<std::string> plane_shortfall(const VideoSampleView& view, std::uint32_t width, std::uint32_t height) {
    struct Need {
        std::uint64_t row_bytes;
        std::uint64_t rows;
    };
    std::vector<Need> needs;
    // For a 3x3 frame luma needs 3 rows of 3 bytes, and chroma 2 rows of 4.
    if (view.format() == VideoSampleFormat::NV12) {
        // Chroma pairs cover an odd last column and row.
        needs = {{width, height}, {(std::uint64_t{width} + 1) / 2 * 2, (std::uint64_t{height} + 1) / 2}};
    } else {
        needs = {{std::uint64_t{width} * 4, height}};
    }
    const std::vector<VideoSamplePlane> planes = view.planes();
    for (std::size_t i = 0; i < needs.size(); ++i) {
        const Need& need = needs[i];
        // This also keeps `need.rows - 1` below from wrapping round at zero rows.
        if (need.rows == 0 || need.row_bytes == 0) {
            continue;
        }
        if (i >= planes.size()) {
            return fmt::format("a {}x{} {} frame has {} planes", width, height, video_sample_format_name(view.format()),
                               planes.size());
        }
        const VideoSamplePlane& plane = planes[i];
        if (plane.bytes_per_row < need.row_bytes) {
            return fmt::format("plane {} of a {}x{} {} frame has rows of {} bytes, its pixels take {}", i, width, height,
                               video_sample_format_name(view.format()), plane.bytes_per_row, need.row_bytes);
        }
        // The last row may end without padding: a 3x2 BGRA frame with 16-byte rows needs 16 * 1 +
        // 12 = 28 bytes, not 32.
        const std::uint64_t bytes = plane.bytes_per_row * (need.rows - 1) + need.row_bytes;
        if (plane.data.size() < bytes) {
            return fmt::format("plane {} of a {}x{} {} frame has {} bytes, its rows take {}", i, width, height,
                               video_sample_format_name(view.format()), plane.data.size(), bytes);
        }
    }
    return std::nullopt;
}

namespace video {

std::shared_ptr<const VideoSample> RetimedVideoSample::create(std::shared_ptr<const VideoSample> inner,
                                                              quorel_time::Time time) {
    return std::make_shared<const RetimedVideoSample>(std::move(inner), time);
}

}  // namespace video

}  // namespace quorel_sample
