// The timeline cursor: each layer's segments at a time of the timeline.

#include "quorel_log/log.hpp"
#include "quorel_render/timeline.hpp"

namespace quorel_render::timeline {

namespace {

constexpr std::string_view kTarget = "quorel_render::cursor";

// Returns the first layer of that name, or null with a warning. The pointer is borrowed from the
// timeline's list and must not outlive it.
template <typename Layer>
const Layer* find_layer(const std::vector<std::shared_ptr<const Layer>>& layers, std::string_view name) {
    for (const auto& layer : layers) {
        if (layer->name == name) {
            return layer.get();
        }
    }
    quorel_log::warn(kTarget, "Layer {} not found", name);
    return nullptr;
}

}  // namespace

// The end of a segment is exclusive: with segments 0 to 10 and 10 to 20, time 10 gives the second.
// Null stands for a gap as well as for an unknown layer.
std::shared_ptr<const VideoSegment> Timeline::video_segment_at(Ticks t, std::string_view layer) const {
    const VideoLayer* found = find_layer(video_layers, layer);
    if (found == nullptr) {
        return nullptr;
    }
    for (const auto& segment : found->segments) {
        if (segment->segment_start_time <= t && t < segment->segment_end_time) {
            return segment;
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<const AudioSegment>> Timeline::audio_segments_in(Ticks start, Ticks end,
                                                                             std::string_view layer) const {
    std::vector<std::shared_ptr<const AudioSegment>> overlapping;
    const AudioLayer* found = find_layer(audio_layers, layer);
    if (found == nullptr) {
        return overlapping;
    }
    for (const auto& segment : found->segments) {
        // Stopping here relies on segments sorted by start time; in an unsorted layer, later ones
        // that overlap would be missed.
        if (segment->segment_start_time >= end) {
            break;
        }
        // A segment that ends exactly at the start has no part in the range.
        if (segment->segment_end_time > start) {
            overlapping.push_back(segment);
        }
    }
    return overlapping;
}

}  // namespace quorel_render::timeline
