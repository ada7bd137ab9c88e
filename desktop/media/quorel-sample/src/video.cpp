#include "quorel_sample/video.hpp"

#include <cstdio>
#include <string>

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

namespace video {

std::shared_ptr<const VideoSample> RetimedVideoSample::create(std::shared_ptr<const VideoSample> inner,
                                                              quorel_time::Time time) {
    return std::make_shared<const RetimedVideoSample>(std::move(inner), time);
}

}  // namespace video

}  // namespace quorel_sample
