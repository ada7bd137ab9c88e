/*
 * Turns a project's scenes into one timeline in fixed-point time and answers position queries
 * against it. resolve_timeline lays the scenes end to end, stacks their clips into non-overlapping
 * layers, derives a layout from the video layers where no layout segment is placed, and numbers
 * the lanes last. The steps depend on each other: layers need the scene spans, derived layouts
 * need the video layers, and lanes need the layers and the final layouts. The result holds
 * pointers to scenes and segments of the project, so the project must outlive it unchanged.
 */
#include "quorel_store_core/resolve.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_set>

#include <fmt/format.h>

#include "quorel_interval_utils/fixed_time.hpp"
#include "quorel_interval_utils/mask.hpp"
#include "quorel_interval_utils/overlap_change_regions.hpp"
#include "quorel_interval_utils/subtract_mask.hpp"
#include "quorel_store_core/sequence.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_store_core {
namespace {

using quorel_store::SceneTimelineSegment;
using quorel_store::SceneTimelineSegmentKind;
using quorel_store::TimelinePosition;
using quorel_store::VideoContentKind;

// Upper bound on the layers per content kind. A clip that overlaps something in all 30 layers is
// placed in none of them.
constexpr std::size_t kMaxLayers = 30;
// A scene without clip segments still takes three seconds of the timeline.
constexpr double kEmptySceneSeconds = 3.0;
// Layout regions this short (in seconds) are absorbed by the region before.
constexpr double kShortestLayoutSeconds = 0.2;

// A time beyond the limit would saturate and overflow the sums below.
std::expected<std::int64_t, quorel_interval_utils::NonFiniteTime> bounded_fixed(double seconds) {
    // NaN and infinity skip this check and go on to fixed_from_secs, whose result has the same
    // error type, so callers handle one kind of error.
    if (std::isfinite(seconds) && !quorel_interval_utils::time_in_range(seconds)) {
        return std::unexpected(quorel_interval_utils::NonFiniteTime{fmt::format("Time is out of range: {}", seconds)});
    }
    return quorel_interval_utils::fixed_from_secs(seconds);
}

std::expected<std::int64_t, std::string> segment_fixed(double seconds, std::string_view segment_id) {
    auto fixed = bounded_fixed(seconds);
    if (!fixed.has_value()) {
        return std::unexpected(fmt::format("Segment {}: {}", segment_id, fixed.error().message));
    }
    return *fixed;
}

std::expected<std::int64_t, std::string> position_fixed(double seconds, std::string_view field) {
    auto fixed = bounded_fixed(seconds);
    if (!fixed.has_value()) {
        return std::unexpected(fmt::format("{}: {}", field, fixed.error().message));
    }
    return *fixed;
}

// Every kind other than Layout counts as a clip. Only clips give a scene its length.
bool is_clip(const SceneTimelineSegment& segment) {
    return !segment.kind.holds<SceneTimelineSegmentKind::Layout>();
}

// The segments of one clip kind, by `order`, then `start` (total order).
template <typename Clip>
std::vector<const SceneTimelineSegment*> clip_segments_in_order(const quorel_store::Scene& scene) {
    std::vector<const SceneTimelineSegment*> segments;
    for (const auto& [id, segment] : scene.timeline.segments) {
        if (segment.kind.template holds<Clip>()) {
            segments.push_back(&segment);
        }
    }
    // strong_order gives even NaN and signed zeros a fixed place, where a plain < on doubles would
    // break the ordering the sort relies on. Clips that tie on both keys keep the order in which
    // the scene's container yields them.
    std::stable_sort(segments.begin(), segments.end(), [](const SceneTimelineSegment* a, const SceneTimelineSegment* b) {
        if (a->order != b->order) {
            return a->order < b->order;
        }
        return std::strong_order(a->start, b->start) < 0;
    });
    return segments;
}

// First-fit stacking: each clip goes into the lowest layer of its content kind where it overlaps
// nothing. Clips at 0–4, 2–6 and 4–8 with equal `order` land in layers 0, 1 and 0, since the third
// only touches the first. Clips are placed scene by scene and by `order` within a scene, so a
// lower `order` gets the first choice of layer.
template <typename Clip, typename Key>
std::expected<void, std::string> place_layers(const std::vector<SceneSpan>& spans,
                                              std::map<std::optional<Key>, SegmentLayers>& layers_by_key) {
    for (const SceneSpan& span : spans) {
        for (const SceneTimelineSegment* segment : clip_segments_in_order<Clip>(*span.scene)) {
            const auto start = segment_fixed(segment->start, segment->id);
            const auto duration = segment_fixed(segment->duration, segment->id);
            if (!start.has_value() || !duration.has_value()) {
                return std::unexpected(start.has_value() ? duration.error() : start.error());
            }
            // Segment times are relative to their scene, so the scene's start moves them to
            // timeline time. Both parts have passed the range check by now, which keeps these sums
            // from overflowing.
            const std::int64_t s = *start + span.start;
            const std::int64_t e = s + *duration;
            // Clips without a content kind share the entry under the empty key, which sorts before
            // the named kinds.
            SegmentLayers& layers = layers_by_key[segment->kind.template get_if<Clip>()->content_kind];
            for (std::size_t j = 0; j < kMaxLayers; ++j) {
                // Layers are created on demand. A new layer is empty and overlaps nothing, so one
                // clip adds at most one layer.
                if (layers.size() == j) {
                    layers.emplace_back();
                }
                auto& layer = layers[j];
                const bool overlaps = std::any_of(layer.begin(), layer.end(), [&](const ResolvedSegment& entry) {
                    // Ranges are half-open, so a clip that starts exactly where another ends can
                    // share its layer.
                    return !(entry.start >= e || entry.end <= s);
                });
                if (!overlaps) {
                    layer.push_back(ResolvedSegment{segment, span.scene, s, e});
                    break;
                }
            }
        }
    }
    return {};
}

// One entry of a video layer, as a track of the derived layouts.
struct LayerItem {
    std::optional<VideoContentKind> kind;
    std::int32_t layer = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
};
std::int64_t interval_start(const LayerItem& item) { return item.start; }
std::int64_t interval_end(const LayerItem& item) { return item.end; }

// Picks the layout for the items visible at one moment: both kinds give the corner layout, one
// kind gives its fullscreen layout, and neither gives no layout. If several items of a kind are
// present, the last one in the list wins. Items without a kind are ignored.
std::optional<quorel_store::LayoutKind> derived_layout(const std::vector<const LayerItem*>& items) {
    std::optional<quorel_store::LayoutSource> screen;
    std::optional<quorel_store::LayoutSource> camera;
    for (const LayerItem* item : items) {
        if (item->kind == VideoContentKind::Screen) {
            screen = quorel_store::LayoutSource{VideoContentKind::Screen, item->layer};
        } else if (item->kind == VideoContentKind::Camera) {
            camera = quorel_store::LayoutSource{VideoContentKind::Camera, item->layer};
        }
    }
    if (screen && camera) {
        return quorel_store::LayoutKind{quorel_store::LayoutKind::ScreenWithCameraCorner{screen, camera}};
    }
    if (screen) {
        return quorel_store::LayoutKind{quorel_store::LayoutKind::ScreenFullscreen{screen}};
    }
    if (camera) {
        return quorel_store::LayoutKind{quorel_store::LayoutKind::CameraFullscreen{camera}};
    }
    return std::nullopt;
}

std::vector<LayoutRegion> derived_layouts(const ResolvedTimeline& timeline) {
    // Owns the items that the tracks below only point to, so it must stay alive and unchanged
    // until the regions have been read.
    std::vector<std::vector<LayerItem>> storage;
    for (const auto& [kind, layers] : timeline.video_layers) {
        for (std::size_t index = 0; index < layers.size(); ++index) {
            std::vector<LayerItem> track;
            track.reserve(layers[index].size());
            for (const ResolvedSegment& entry : layers[index]) {
                track.push_back(LayerItem{kind, static_cast<std::int32_t>(index), entry.start, entry.end});
            }
            storage.push_back(std::move(track));
        }
    }
    std::vector<std::vector<const LayerItem*>> tracks;
    tracks.reserve(storage.size());
    for (const auto& track : storage) {
        std::vector<const LayerItem*> pointers;
        pointers.reserve(track.size());
        for (const LayerItem& item : track) {
            pointers.push_back(&item);
        }
        tracks.push_back(std::move(pointers));
    }
    std::vector<LayoutRegion> regions;
    for (const auto& region : quorel_interval_utils::overlap_change_regions(tracks)) {
        // The null segment marks a region as derived. Lane numbering relies on that mark to skip
        // it.
        regions.push_back(LayoutRegion{derived_layout(region.items), nullptr, region.start, region.end});
    }
    return regions;
}

// Collects the layout segments of all scenes as regions in timeline time, sorted by start. Each
// region keeps a pointer to its segment, which tells it apart from a derived one.
std::expected<std::vector<LayoutRegion>, std::string> placed_layouts(const std::vector<SceneSpan>& spans) {
    std::vector<LayoutRegion> regions;
    for (const SceneSpan& span : spans) {
        for (const auto& [id, segment] : span.scene->timeline.segments) {
            const auto* layout = segment.kind.get_if<SceneTimelineSegmentKind::Layout>();
            if (layout == nullptr) {
                continue;
            }
            const auto start = segment_fixed(segment.start, segment.id);
            const auto duration = segment_fixed(segment.duration, segment.id);
            if (!start.has_value() || !duration.has_value()) {
                return std::unexpected(start.has_value() ? duration.error() : start.error());
            }
            const std::int64_t s = span.start + *start;
            regions.push_back(LayoutRegion{layout->layout_kind, &segment, s, s + *duration});
        }
    }
    std::stable_sort(regions.begin(), regions.end(),
                     [](const LayoutRegion& a, const LayoutRegion& b) { return a.start < b.start; });
    return regions;
}

// Placed layouts win over derived ones, which only fill the gaps. A derived region 0–10 with a
// placed one at 3–5 gives 0–3 derived, 3–5 placed and 5–10 derived.
std::vector<LayoutRegion> combine_layouts(std::vector<LayoutRegion> derived, std::vector<LayoutRegion> placed) {
    if (derived.empty()) {
        return placed;
    }
    if (placed.empty()) {
        return derived;
    }
    // The mask has to be taken before `placed` is moved from on the next statement.
    const auto covered = quorel_interval_utils::mask(placed);
    std::vector<LayoutRegion> combined = std::move(placed);
    for (const LayoutRegion& region : derived) {
        for (LayoutRegion& piece : quorel_interval_utils::subtract_mask(region, covered)) {
            combined.push_back(std::move(piece));
        }
    }
    std::stable_sort(combined.begin(), combined.end(),
                     [](const LayoutRegion& a, const LayoutRegion& b) { return a.start < b.start; });
    return combined;
}

// Expects regions sorted by start. Regions 0–2, 2–2.1 and 2.1–5 become 0–2.1 and 2.1–5, the middle
// one taking on the layout of the first.
std::vector<LayoutRegion> absorb_short_regions(std::vector<LayoutRegion> combined) {
    std::vector<LayoutRegion> layouts;
    for (LayoutRegion& region : combined) {
        const double seconds = quorel_interval_utils::fixed_to_secs(region.end - region.start);
        // A region of exactly the limit is absorbed too. The first region stays however short it
        // is, because there is nothing before it to extend.
        if (seconds > kShortestLayoutSeconds || layouts.empty()) {
            layouts.push_back(std::move(region));
        } else {
            layouts.back().end = region.end;
        }
    }
    return layouts;
}

// Gives each layer the next lane number and records it for the segments in that layer. `lane` is
// passed by reference so that the next call carries on counting where this one stopped.
template <typename Layers>
void number_lanes(const Layers& layers_by_key, std::int32_t& lane, quorel_timeline_ops::SegmentLanes& lanes) {
    for (const auto& [kind, layers] : layers_by_key) {
        for (const auto& layer : layers) {
            ++lane;
            for (const ResolvedSegment& entry : layer) {
                lanes.insert_or_assign(std::string(entry.segment->id), lane);
            }
        }
    }
}

}  // namespace

// The copy keeps the layout and the segment pointer, so several pieces cut from one placed region
// all still refer to the same segment.
LayoutRegion with_range(const LayoutRegion& region, std::int64_t start, std::int64_t end) {
    LayoutRegion copy = region;
    copy.start = start;
    copy.end = end;
    return copy;
}

std::expected<ResolvedTimeline, std::string> resolve_timeline(const quorel_store::Project& project) {
    ResolvedTimeline timeline;
    double total = 0.0;
    for (const quorel_store::Scene* scene : sorted_by_sequence(project.scenes)) {
        // A scene is as long as its furthest clip end, so a gap before or between clips counts and
        // layout segments don't. Clips at 0–2 and 4–5 give a length of 5.
        double length = 0.0;
        bool has_clip = false;
        for (const auto& [id, segment] : scene->timeline.segments) {
            if (!is_clip(segment)) {
                continue;
            }
            // Tracked apart from the length, because a scene whose clips are all empty has length
            // 0 and must not get the length of a scene without clips.
            has_clip = true;
            const double end = segment.start + segment.duration;
            if (end > length) {
                length = end;
            }
        }
        if (!has_clip) {
            length = kEmptySceneSeconds;
        }
        // The running total stays in seconds and is converted afresh for each edge, so rounding
        // doesn't build up over many scenes. One scene's end and the next one's start come from
        // the same sum, so the spans meet without a gap. An empty scene followed by a five second
        // one gives 0–3 and 3–8.
        const auto start = position_fixed(total, "Scene " + scene->id);
        const auto end = position_fixed(total + length, "Scene " + scene->id);
        if (!start.has_value() || !end.has_value()) {
            return std::unexpected(start.has_value() ? end.error() : start.error());
        }
        timeline.scenes.push_back(SceneSpan{scene, *start, *end});
        total += length;
    }
    timeline.duration = timeline.scenes.empty() ? 0 : timeline.scenes.back().end;

    TRY(place_layers<SceneTimelineSegmentKind::VideoClip>(timeline.scenes, timeline.video_layers));
    TRY(place_layers<SceneTimelineSegmentKind::AudioClip>(timeline.scenes, timeline.audio_layers));
    auto placed = TRY(placed_layouts(timeline.scenes));
    // derived_layouts reads timeline.video_layers, so the video clips must already be placed here.
    timeline.layouts = absorb_short_regions(combine_layouts(derived_layouts(timeline), std::move(placed)));

    // Lanes count from 1: video layers first, then audio layers, then one shared lane for all
    // placed layouts. Two video layers and one audio layer take lanes 1 to 3, which leaves lane 4
    // for the layouts.
    std::int32_t lane = 0;
    number_lanes(timeline.video_layers, lane, timeline.segment_lanes);
    number_lanes(timeline.audio_layers, lane, timeline.segment_lanes);
    ++lane;
    for (const LayoutRegion& region : timeline.layouts) {
        // Derived regions have no segment and so get no lane entry.
        if (region.segment != nullptr) {
            timeline.segment_lanes.insert_or_assign(std::string(region.segment->id), lane);
        }
    }
    return timeline;
}

// Converts a position to timeline time. An unknown scene or an unusable time is an error, but a
// time past the end is not.
std::expected<std::int64_t, std::string> ResolvedTimeline::position_time(const TimelinePosition& position) const {
    std::int64_t time = 0;
    if (const auto* absolute = position.get_if<TimelinePosition::Absolute>()) {
        auto fixed = position_fixed(absolute->project_time, "project_time");
        if (!fixed.has_value()) {
            return fixed;
        }
        time = *fixed;
    } else {
        const auto& relative = *position.get_if<TimelinePosition::Relative>();
        auto found = std::find_if(scenes.begin(), scenes.end(),
                                  [&](const SceneSpan& span) { return span.scene->id == relative.scene_id; });
        if (found == scenes.end()) {
            return std::unexpected("Scene not found " + relative.scene_id);
        }
        auto fixed = position_fixed(relative.scene_time, "scene_time");
        if (!fixed.has_value()) {
            return fixed;
        }
        // scene_time isn't held to the scene's own length, so it can reach into later scenes.
        time = found->start + *fixed;
    }
    // Only the upper end is clamped. With a timeline of 8 seconds, scene_time 10 in a scene that
    // starts at 3 gives 13 and comes back as 8.
    return std::min(time, duration);
}

// Both ends are clamped on their own and returned as given, so the start isn't checked to lie
// before the end.
std::expected<std::pair<std::int64_t, std::int64_t>, std::string> ResolvedTimeline::range_times(
    const quorel_store::TimelineRange& range) const {
    auto start = TRY(position_time(range.start));
    auto end = TRY(position_time(range.end));
    return std::pair{start, end};
}

// Finds the scene a position falls in and the time within that scene. Failures give an empty
// result without a reason, unlike position_time. The returned pointer refers to an element of
// `scenes` and is valid only as long as that vector is.
std::optional<LocatedScene> ResolvedTimeline::locate(const TimelinePosition& position, SpanBounds bounds) const {
    if (const auto* absolute = position.get_if<TimelinePosition::Absolute>()) {
        auto fixed = quorel_interval_utils::fixed_from_secs(absolute->project_time);
        if (!fixed.has_value()) {
            return std::nullopt;
        }
        const std::int64_t t = *fixed;
        // The first match wins, and `bounds` decides who owns a shared edge. With scenes at 0–3
        // and 3–8, time 3 is the start of the second under ClosedOpen, the end of the first under
        // OpenClosed and Closed, and in no scene under Open.
        for (const SceneSpan& span : scenes) {
            bool inside = false;
            switch (bounds) {
            case SpanBounds::ClosedOpen: inside = span.start <= t && t < span.end; break;
            case SpanBounds::OpenClosed: inside = span.start < t && t <= span.end; break;
            case SpanBounds::Closed: inside = span.start <= t && t <= span.end; break;
            case SpanBounds::Open: inside = span.start < t && t < span.end; break;
            }
            if (inside) {
                return LocatedScene{&span, t - span.start};
            }
        }
        return std::nullopt;
    }
    // A relative position names its scene, so `bounds` plays no part and the time isn't compared
    // with the scene's length.
    const auto& relative = *position.get_if<TimelinePosition::Relative>();
    for (const SceneSpan& span : scenes) {
        if (span.scene->id == relative.scene_id) {
            auto fixed = quorel_interval_utils::fixed_from_secs(relative.scene_time);
            if (!fixed.has_value()) {
                return std::nullopt;
            }
            return LocatedScene{&span, *fixed};
        }
    }
    return std::nullopt;
}

// Returns, in timeline order, the scenes that overlap the range together with those that have a
// selected segment, wherever they lie. Each scene appears once even if both apply.
std::expected<std::vector<const SceneSpan*>, std::string> ResolvedTimeline::scenes_in_range(
    const quorel_store::TimelineRange& range, const std::vector<quorel_store::TimelineSelection>& selection) const {
    auto times = TRY(range_times(range));
    const auto [start, end] = times;
    std::unordered_set<std::string_view> selected;
    for (const auto& entry : selection) {
        selected.insert(entry.scene_id);
    }
    std::vector<const SceneSpan*> result;
    for (const SceneSpan& span : scenes) {
        // Scenes that only touch the range are left out. An empty range still matches the scene it
        // lies strictly inside: 4–4 matches a scene at 3–8, while 3–3 doesn't.
        if ((span.start < end && start < span.end) || selected.contains(span.scene->id)) {
            result.push_back(&span);
        }
    }
    return result;
}

}  // namespace quorel_store_core
