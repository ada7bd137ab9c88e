// The layout edits: a layout over a range, cutting away the layout segments
// under it, and a layout for the selected layout segments.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quorel_interval_utils/fixed_time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/patch_builders.hpp"
#include "quorel_store_core/segment_changes.hpp"
#include "quorel_timeline_ops/ops.hpp"
#include "timeline_edits.hpp"

namespace quorel_store_core::project_edits {
namespace {

// How each layout segment meets [start, end): inside it goes, around it is
// cut in two, over its head or tail it is shortened, by `left` (and `right`).
struct LayoutCut {
    // The kind decides how the two lengths below are read, so they mean nothing without it.
    enum class Kind : std::uint8_t { Inside, Around, Head, Tail } kind;
    // In fixed time units. For Around it is the length kept before the range; for Head and Tail it
    // is the length taken off that end.
    std::int64_t left = 0;
    // Used by Around alone: the length kept after the range.
    std::int64_t right = 0;
};

// Compares positions on the resolved timeline but returns lengths, which hold equally for the
// segment's own times inside its scene. The keys are views of the segment ids, so the segments
// must outlive the map.
std::map<std::string_view, LayoutCut> layout_cuts(const ResolvedTimeline& timeline, std::int64_t start,
                                                  std::int64_t end) {
    std::map<std::string_view, LayoutCut> cuts;
    for (const LayoutRegion& region : timeline.layouts) {
        // Regions without a segment have nothing to cut. Both ranges are half-open, so a region
        // [10, 20) does not meet a range that starts at 20.
        if (region.segment == nullptr || !(region.start < end && region.end > start)) {
            continue;
        }
        LayoutCut cut{LayoutCut::Kind::Inside};
        if (region.start >= start && region.end <= end) {
            cut = LayoutCut{LayoutCut::Kind::Inside};
        } else if (region.start < start && region.end > end) {
            // For the range [30, 60), a region [0, 100) is cut Around with 30 kept on the left and
            // 40 on the right. A region [50, 100) loses 10 at its Head, and [0, 50) loses 20 at
            // its Tail. A region [30, 100) starts exactly with the range, so it is a Head cut of
            // 30.
            cut = LayoutCut{LayoutCut::Kind::Around, start - region.start, region.end - end};
        } else if (region.start >= start) {
            cut = LayoutCut{LayoutCut::Kind::Head, end - region.start};
        } else {
            cut = LayoutCut{LayoutCut::Kind::Tail, region.end - start};
        }
        cuts.insert_or_assign(region.segment->id, cut);
    }
    return cuts;
}

// Applies the cuts scene by scene, leaving segments that are not in the map alone. Each changed
// segment starts as a copy, so it keeps its kind and other fields.
void cut_layouts(const Frame& frame, const std::map<std::string_view, LayoutCut>& cuts) {
    for (const auto& [scene_id, scene] : frame.project.scenes) {
        quorel_store::SceneTimelinePatchBuilder builder(scene.timeline,
                                                        quorel_store::SceneTimelineScope{frame.project_id, std::string(scene_id)});
        for (const auto& [segment_id, segment] : scene.timeline.segments) {
            auto found = cuts.find(segment_id);
            if (found == cuts.end()) {
                continue;
            }
            const LayoutCut& cut = found->second;
            SceneTimelineSegment kept = segment;
            switch (cut.kind) {
            // The continue belongs to the segment loop, not the switch. It skips the insert after
            // the switch, which would put the removed segment back.
            case LayoutCut::Kind::Inside: builder.segments_mremove(segment_id); continue;
            case LayoutCut::Kind::Around: {
                kept.duration = quorel_interval_utils::fixed_to_secs(cut.left);
                // The left piece keeps the old id and the right piece needs a new one, or both
                // would share a key. With start 2, duration 10, left 3 and right 4 in seconds, the
                // pieces run from 2 to 5 and from 8 to 12.
                SceneTimelineSegment right = segment;
                right.id = quorel_timeline_ops::new_segment_id();
                right.start = segment.start + segment.duration - quorel_interval_utils::fixed_to_secs(cut.right);
                right.duration = quorel_interval_utils::fixed_to_secs(cut.right);
                // Copied out first, because the segment that holds the id is moved in the same
                // call.
                quorel_store::Id right_id = right.id;
                builder.segments_minsert(segment_id, std::move(kept));
                builder.segments_minsert(std::move(right_id), std::move(right));
                continue;
            }
            case LayoutCut::Kind::Head:
                // Start and duration change by the same amount, so the end stays put: start 5 and
                // duration 5 with a cut of 1 become start 6 and duration 4, still ending at 10.
                kept.start = segment.start + quorel_interval_utils::fixed_to_secs(cut.left);
                kept.duration = segment.duration - quorel_interval_utils::fixed_to_secs(cut.left);
                break;
            case LayoutCut::Kind::Tail:
                kept.duration = segment.duration - quorel_interval_utils::fixed_to_secs(cut.left);
                break;
            }
            builder.segments_minsert(segment_id, std::move(kept));
        }
        std::move(builder).finish(frame.patches);
    }
}

// The given layout as one new segment over [start, end), in the scene where
// the range starts, selected unless the command says otherwise.
ReduceResult insert_layout(const Frame& frame, const CommandKind::ProjectTimelineLayoutUpdateForRange& command,
                           const ResolvedTimeline& timeline, std::int64_t start, std::int64_t end) {
    const SceneSpan* span = nullptr;
    for (const SceneSpan& candidate : timeline.scenes) {
        // Half-open, so a start on the border of two scenes belongs to the later one.
        if (candidate.start <= start && start < candidate.end) {
            span = &candidate;
            break;
        }
    }
    if (span == nullptr) {
        quorel_log::error(kProjectTarget, "No scene found in position to update layout: {:?}",
                          quorel_interval_utils::FixedTime{start});
        return {};
    }
    auto now = wall_clock_seconds();
    if (!now.has_value()) {
        return refusal(std::move(now.error()));
    }
    SceneTimelineSegment segment;
    segment.id = quorel_timeline_ops::new_segment_id();
    segment.kind = SceneTimelineSegmentKind{SceneTimelineSegmentKind::Layout{command.layout}};
    // Segment times count from the start of their scene. A range starting at 130 in a scene that
    // starts at 100 is stored as 30.
    segment.start = quorel_interval_utils::fixed_to_secs(start - span->start);
    segment.duration = quorel_interval_utils::fixed_to_secs(end - start);
    segment.order = 0;
    segment.edited = true;
    segment.created_at = *now;
    // The segment is moved into the builder, while its id is still needed as the key and for the
    // selection.
    const quorel_store::Id segment_id = segment.id;
    quorel_store::SceneTimelinePatchBuilder builder(span->scene->timeline,
                                                    quorel_store::SceneTimelineScope{frame.project_id, std::string(span->scene->id)});
    builder.segments_minsert(segment_id, std::move(segment));
    std::move(builder).finish(frame.patches);
    if (command.select_segment.value_or(true)) {
        quorel_store::ProjectPatchBuilder project(frame.project, quorel_store::ProjectScope{frame.project_id});
        project.timeline_selection({TimelineSelection{std::string(span->scene->id), std::string(segment_id)}});
        std::move(project).finish(frame.patches);
    }
    return {};
}

}  // namespace

// A range clears or replaces the layouts under it; an empty range stands for the whole layout
// region at that point. Without a layout in the command, only the clearing is done.
ReduceResult update_layout_for_range(const Frame& frame, const CommandKind::ProjectTimelineLayoutUpdateForRange& command) {
    if (auto finite = check_range(command.range); !finite.has_value()) {
        return finite;
    }
    auto timeline = resolve_timeline(frame.project);
    if (!timeline.has_value()) {
        return refusal(std::move(timeline.error()));
    }
    auto times = timeline->range_times(command.range);
    if (!times.has_value()) {
        return refusal(std::move(times.error()));
    }
    auto [start, end] = *times;
    if (start == end) {
        auto span = std::find_if(timeline->layouts.begin(), timeline->layouts.end(), [&](const LayoutRegion& region) {
            // The end counts too, so a point at the very end of the last region still finds it.
            // Where two regions touch, the first in the list wins: with [0, 40) before [40, 90),
            // the point 40 picks [0, 40).
            return region.start <= start && start <= region.end;
        });
        if (span == timeline->layouts.end()) {
            quorel_log::error(kProjectTarget, "No layout segment found at time: {:?}",
                              quorel_interval_utils::FixedTime{start});
            return {};
        }
        start = span->start;
        end = span->end;
    }
    // The cuts come from the timeline as resolved before the edit, so the layout inserted
    // afterwards is not among them.
    cut_layouts(frame, layout_cuts(*timeline, start, end));
    if (!command.layout.has_value()) {
        return {};
    }
    return insert_layout(frame, command, *timeline, start, end);
}

// Only the layout changes: each segment keeps its id, times and place. Selected entries that are
// not layout segments are passed over, and a selection without a match succeeds with no segment
// changed.
ReduceResult update_layout_for_selection(const Frame& frame,
                                         const CommandKind::ProjectTimelineLayoutUpdateForSelection& command) {
    for (const auto& [scene_id, scene] : frame.project.scenes) {
        quorel_store::SceneTimelinePatchBuilder builder(scene.timeline,
                                                        quorel_store::SceneTimelineScope{frame.project_id, std::string(scene_id)});
        for (const auto& [segment_id, segment] : scene.timeline.segments) {
            if (!segment.kind.holds<SceneTimelineSegmentKind::Layout>() ||
                !std::any_of(command.selection.begin(), command.selection.end(), [&](const TimelineSelection& entry) {
                    return entry.scene_id == scene_id && entry.segment_id == segment_id;
                })) {
                continue;
            }
            SceneTimelineSegment changed = segment;
            changed.kind = SceneTimelineSegmentKind{SceneTimelineSegmentKind::Layout{command.layout}};
            builder.segments_minsert(segment_id, std::move(changed));
        }
        std::move(builder).finish(frame.patches);
    }
    return {};
}

}  // namespace quorel_store_core::project_edits
