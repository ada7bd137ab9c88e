#pragma once

// The project's scenes laid end to end as one playable timeline: scene spans,
// numbered layers of clip segments per content kind, the layout of every
// stretch, and a lane per placed segment. All times are fixed-point project
// times (1/10000 s). The result points into the project it was resolved from
// and is valid only while that state stays unchanged.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorel_store/model.hpp"
#include "quorel_timeline_ops/collect_op_segments.hpp"

namespace quorel_store_core {

struct SceneSpan {
    const quorel_store::Scene* scene = nullptr;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

struct ResolvedSegment {
    const quorel_store::SceneTimelineSegment* segment = nullptr;
    const quorel_store::Scene* scene = nullptr;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// A stretch of the layout timeline. No `layout` means no layout applies there;
// `segment` is the layout segment that placed it, null for a derived region.
struct LayoutRegion {
    std::optional<quorel_store::LayoutKind> layout;
    const quorel_store::SceneTimelineSegment* segment = nullptr;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

inline std::int64_t interval_start(const LayoutRegion& region) { return region.start; }
inline std::int64_t interval_end(const LayoutRegion& region) { return region.end; }
LayoutRegion with_range(const LayoutRegion& region, std::int64_t start, std::int64_t end);

enum class SpanBounds : std::uint8_t {
    ClosedOpen,  // start <= t < end
    OpenClosed,  // start < t <= end
    Closed,      // start <= t <= end
    Open,        // start < t < end
};

// A scene found at a position, with the position's offset into it.
struct LocatedScene {
    const SceneSpan* span = nullptr;
    std::int64_t offset = 0;
};

// Layers of one content kind: the index in the list is the layer index.
using SegmentLayers = std::vector<std::vector<ResolvedSegment>>;

struct ResolvedTimeline {
    std::vector<SceneSpan> scenes;
    std::map<std::optional<quorel_store::VideoContentKind>, SegmentLayers> video_layers;
    std::map<std::optional<quorel_store::AudioContentKind>, SegmentLayers> audio_layers;
    std::vector<LayoutRegion> layouts;
    quorel_timeline_ops::SegmentLanes segment_lanes;
    std::int64_t duration = 0;

    // Project time of a position, never past `duration`. A relative position
    // naming no scene fails: "Scene not found <id>".
    std::expected<std::int64_t, std::string> position_time(const quorel_store::TimelinePosition& position) const;
    // Both ends, in the range's order.
    std::expected<std::pair<std::int64_t, std::int64_t>, std::string> range_times(
        const quorel_store::TimelineRange& range) const;
    // The first scene holding an absolute position under `bounds`; a relative
    // position finds the scene it names, whatever its offset.
    std::optional<LocatedScene> locate(const quorel_store::TimelinePosition& position, SpanBounds bounds) const;
    // Scenes overlapping the range, or holding a selected segment, in order.
    std::expected<std::vector<const SceneSpan*>, std::string> scenes_in_range(
        const quorel_store::TimelineRange& range, const std::vector<quorel_store::TimelineSelection>& selection) const;
};

// A time the store holds that is not a finite number fails the resolution
// ("Segment <id>: Time is not a finite number: nan"): it has no position.
std::expected<ResolvedTimeline, std::string> resolve_timeline(const quorel_store::Project& project);

}  // namespace quorel_store_core
