// The project reducer: every command addressed to one open project or to
// anything inside it. Timeline edits resolve the project, run a timeline
// operation per concerned scene and apply its changes as scene timeline
// patches; the walk then goes on below the project.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "arms.hpp"
#include "quorel_interval_utils/fixed_time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/patch_builders.hpp"
#include "quorel_store_core/reduce.hpp"
#include "quorel_store_core/resolve.hpp"
#include "quorel_store_core/segment_changes.hpp"
#include "quorel_store_core/transcription.hpp"
#include "quorel_timeline_ops/collect_op_segments.hpp"
#include "quorel_timeline_ops/ops.hpp"

namespace quorel_store_core {
namespace {

using quorel_store::CommandKind;
using quorel_store::GenericCommand;
using quorel_store::Project;
using quorel_store::SceneTimelineSegment;
using quorel_store::SceneTimelineSegmentKind;
using quorel_store::TimelinePosition;
using quorel_store::TimelineRange;
using quorel_store::TimelineSelection;

constexpr std::string_view kProjectTarget = "quorel_store::store::project";

// A clip's offset into its media: a place in the file, never before its
// start (a renderer and a player would read it as a huge unsigned time).
ReduceResult check_start_offset(double value, std::string_view field) {
    if (auto finite = check_finite(value, field); !finite.has_value()) {
        return finite;
    }
    if (value < 0.0) {
        return refusal(fmt::format("{} is negative: {}", field, value));
    }
    return {};
}

ReduceResult check_position(const TimelinePosition& position, std::string_view field) {
    if (const auto* absolute = position.get_if<TimelinePosition::Absolute>()) {
        return check_finite(absolute->project_time, fmt::format("{}.project_time", field));
    }
    return check_finite(position.get_if<TimelinePosition::Relative>()->scene_time, fmt::format("{}.scene_time", field));
}

ReduceResult check_range(const TimelineRange& range) {
    if (auto start = check_position(range.start, "range.start"); !start.has_value()) {
        return start;
    }
    return check_position(range.end, "range.end");
}

std::vector<std::string> selected_ids(const std::vector<TimelineSelection>& selection) {
    std::vector<std::string> ids;
    ids.reserve(selection.size());
    for (const auto& entry : selection) {
        ids.push_back(entry.segment_id);
    }
    return ids;
}

// Collects the scene's segment map, runs one operation on it and appends the
// scene's timeline patch.
template <typename Operation>
ReduceResult edit_scene(const Project& project, const ResolvedTimeline& timeline, const std::string& project_id,
                        const quorel_store::Scene& scene, Patches& patches, Operation&& operation) {
    auto map = quorel_timeline_ops::collect_op_segments(project, timeline.segment_lanes, scene);
    if (!map.has_value()) {
        return refusal(std::move(map.error().message));
    }
    return apply_segment_changes(project_id, scene, operation(*map), patches);
}

struct Frame {
    const Project& project;
    const std::string& project_id;
    const GenericCommand& command;
    Patches& patches;
};

// Trims and cut range: a cut in every scene the range or selection reaches.
// `group_test` turns collapsing off where the selection takes part of a group.
// What the edits over a range share: the resolved project, the scenes that
// the range or the selection reaches, in timeline order, and the range in
// project ticks.
struct RangeEdit {
    ResolvedTimeline timeline;
    std::vector<const SceneSpan*> scenes;  // into `timeline`
    std::int64_t start = 0;
    std::int64_t end = 0;
};

std::expected<RangeEdit, std::string> range_edit(const Project& project, const TimelineRange& range,
                                                 const std::vector<TimelineSelection>& selection) {
    if (auto finite = check_range(range); !finite.has_value()) {
        return refusal(std::move(finite.error()));
    }
    auto timeline = resolve_timeline(project);
    if (!timeline.has_value()) {
        return refusal(std::move(timeline.error()));
    }
    RangeEdit edit{std::move(*timeline), {}, 0, 0};
    auto scenes = edit.timeline.scenes_in_range(range, selection);
    if (!scenes.has_value()) {
        return refusal(std::move(scenes.error()));
    }
    auto times = edit.timeline.range_times(range);
    if (!times.has_value()) {
        return refusal(std::move(times.error()));
    }
    edit.scenes = std::move(*scenes);
    std::tie(edit.start, edit.end) = *times;
    return edit;
}

// Trims and cut range: a cut in every scene the range or selection reaches.
// `group_test` turns collapsing off where the selection takes part of a group.
ReduceResult cut_scenes(const Frame& frame, const TimelineRange& range, const std::vector<TimelineSelection>& selection,
                        bool collapse, bool group_test) {
    auto edit = range_edit(frame.project, range, selection);
    if (!edit.has_value()) {
        return refusal(std::move(edit.error()));
    }
    const std::int64_t start = edit->start;
    const std::int64_t end = edit->end;
    const std::vector<std::string> ids = selected_ids(selection);
    for (const SceneSpan* span : edit->scenes) {
        const bool scene_collapse = collapse && !(group_test && selection_splits_group(*span->scene, selection));
        auto edited = edit_scene(frame.project, edit->timeline, frame.project_id, *span->scene, frame.patches,
                                 [&](const quorel_timeline_ops::SegmentMap& map) {
                                     return quorel_timeline_ops::cut_range(ids, map, start - span->start,
                                                                           end - span->start, scene_collapse);
                                 });
        if (!edited.has_value()) {
            return edited;
        }
    }
    return {};
}

ReduceResult untrim(const Frame& frame, const TimelineRange& range, const std::vector<TimelineSelection>& selection,
                    std::optional<bool> shift, bool left) {
    if (auto finite = check_range(range); !finite.has_value()) {
        return finite;
    }
    auto timeline = resolve_timeline(frame.project);
    if (!timeline.has_value()) {
        return refusal(std::move(timeline.error()));
    }
    const SceneSpan* span = nullptr;
    if (left) {
        auto located = timeline->locate(range.end, SpanBounds::ClosedOpen);
        if (!located.has_value()) {
            quorel_log::error(kProjectTarget, "No scene found in position: {}", quorel_store::debug_text(range.end));
            return {};
        }
        span = located->span;
    } else if (!selection.empty()) {
        const std::string& scene_id = selection.front().scene_id;
        auto found = std::find_if(timeline->scenes.begin(), timeline->scenes.end(),
                                  [&](const SceneSpan& candidate) { return candidate.scene->id == scene_id; });
        if (found == timeline->scenes.end()) {
            quorel_log::error(kProjectTarget, "No scene found in selection: {}", scene_id);
            return {};
        }
        span = &*found;
    } else {
        auto located = timeline->locate(range.start, SpanBounds::OpenClosed);
        if (!located.has_value()) {
            quorel_log::error(kProjectTarget, "No scene found in position: {}", quorel_store::debug_text(range.start));
            return {};
        }
        span = located->span;
    }
    auto times = timeline->range_times(range);
    if (!times.has_value()) {
        return refusal(std::move(times.error()));
    }
    const auto [start, end] = *times;
    const std::vector<std::string> ids = selected_ids(selection);
    return edit_scene(frame.project, *timeline, frame.project_id, *span->scene, frame.patches,
                      [&](const quorel_timeline_ops::SegmentMap& map) {
                          return quorel_timeline_ops::extend_range(ids, map, start - span->start, end - span->start,
                                                                   left, shift.value_or(true));
                      });
}

ReduceResult split(const Frame& frame, const CommandKind::ProjectTimelineSplit& command) {
    if (auto finite = check_position(command.position, "position"); !finite.has_value()) {
        return finite;
    }
    auto timeline = resolve_timeline(frame.project);
    if (!timeline.has_value()) {
        return refusal(std::move(timeline.error()));
    }
    auto located = timeline->locate(command.position, SpanBounds::Open);
    if (!located.has_value()) {
        quorel_log::error(kProjectTarget, "No scene found in position: {}", quorel_store::debug_text(command.position));
        return {};
    }
    const auto ids = selected_ids(command.selection.value_or(frame.project.timeline_selection));
    const std::int64_t offset = located->offset;
    return edit_scene(frame.project, *timeline, frame.project_id, *located->span->scene, frame.patches,
                      [&](const quorel_timeline_ops::SegmentMap& map) {
                          return quorel_timeline_ops::split(ids, map, offset);
                      });
}

ReduceResult move(const Frame& frame, const CommandKind::ProjectTimelineMove& command) {
    if (auto finite = check_position(command.earliest_position, "earliest_position"); !finite.has_value()) {
        return finite;
    }
    auto timeline = resolve_timeline(frame.project);
    if (!timeline.has_value()) {
        return refusal(std::move(timeline.error()));
    }
    auto target_time = timeline->position_time(command.earliest_position);
    if (!target_time.has_value()) {
        return refusal(std::move(target_time.error()));
    }
    if (command.selection.empty()) {
        return refusal("No selection provided for move operation");
    }
    const std::string& source_id = command.selection.front().scene_id;
    std::vector<const TimelineSelection*> moved;
    for (const auto& entry : command.selection) {
        if (entry.scene_id == source_id) {
            moved.push_back(&entry);
        }
    }
    auto source = std::find_if(timeline->scenes.begin(), timeline->scenes.end(),
                               [&](const SceneSpan& span) { return span.scene->id == source_id; });
    if (source == timeline->scenes.end()) {
        return refusal("Scene not found: " + source_id);
    }
    const quorel_store::Scene& source_scene = *source->scene;
    // The earliest of the moved segments, by absolute start; the first on ties.
    const SceneTimelineSegment* earliest = nullptr;
    std::int64_t earliest_start = 0;
    for (const auto& [id, segment] : source_scene.timeline.segments) {
        const bool is_moved = std::any_of(moved.begin(), moved.end(),
                                          [&](const TimelineSelection* entry) { return entry->segment_id == id; });
        if (!is_moved) {
            continue;
        }
        auto start = quorel_interval_utils::fixed_from_secs(segment.start);
        if (!start.has_value()) {
            return refusal(fmt::format("Segment {}: {}", id, start.error().message));
        }
        const std::int64_t absolute = *start + source->start;
        if (earliest == nullptr || absolute < earliest_start) {
            earliest = &segment;
            earliest_start = absolute;
        }
    }
    if (earliest == nullptr) {
        return refusal("No segments found in scene: " + source_id);
    }
    auto target = timeline->locate(command.earliest_position, SpanBounds::ClosedOpen);
    if (!target.has_value()) {
        return refusal("No scene found in position: " + quorel_store::debug_text(command.earliest_position));
    }
    const quorel_store::Scene& target_scene = *target->span->scene;
    const bool same_scene = target_scene.id == source_scene.id;
    if (!same_scene) {
        quorel_store::SceneTimelinePatchBuilder removal(source_scene.timeline,
                                                        quorel_store::SceneTimelineScope{frame.project_id, source_id});
        for (const TimelineSelection* entry : moved) {
            removal.segments_mremove(entry->segment_id);
        }
        std::move(removal).finish(frame.patches);
    }
    quorel_store::SceneTimelinePatchBuilder insertion(target_scene.timeline,
                                                      quorel_store::SceneTimelineScope{frame.project_id, target_scene.id});
    const double shift =
        quorel_interval_utils::fixed_to_secs(*target_time - (same_scene ? earliest_start : target->span->start));
    for (const TimelineSelection* entry : moved) {
        auto found = source_scene.timeline.segments.find(entry->segment_id);
        if (found == source_scene.timeline.segments.end()) {
            quorel_log::warn(kProjectTarget, "Segment not found: {}", entry->segment_id);
            continue;
        }
        SceneTimelineSegment segment = found->second;
        segment.start = same_scene ? segment.start + shift : segment.start - earliest->start + shift;
        std::string segment_id = segment.id;
        insertion.segments_minsert(std::move(segment_id), std::move(segment));
    }
    std::move(insertion).finish(frame.patches);
    return {};
}

ReduceResult delete_selection(const Frame& frame, const CommandKind::ProjectTimelineDelete& command) {
    auto timeline = resolve_timeline(frame.project);
    if (!timeline.has_value()) {
        return refusal(std::move(timeline.error()));
    }
    const std::vector<std::string> ids = selected_ids(command.selection);
    for (const SceneSpan& span : timeline->scenes) {
        const quorel_store::Scene& scene = *span.scene;
        auto map = quorel_timeline_ops::collect_op_segments(frame.project, timeline->segment_lanes, scene);
        if (!map.has_value()) {
            return refusal(std::move(map.error().message));
        }
        std::int64_t lo = span.end - span.start;
        std::int64_t hi = 0;
        for (const auto& entry : command.selection) {
            if (entry.scene_id != scene.id) {
                continue;
            }
            auto found = map->find(entry.segment_id);
            if (found != map->end()) {
                lo = std::min(lo, found->second.start);
                hi = std::max(hi, found->second.end());
            }
        }
        if (!(lo < hi)) {
            continue;
        }
        bool clip_selected = false;
        for (const auto& entry : command.selection) {
            auto found = scene.timeline.segments.find(entry.segment_id);
            if (found == scene.timeline.segments.end()) {
                quorel_log::warn(kProjectTarget, "Segment not found: {}", entry.segment_id);
                continue;
            }
            if (!found->second.kind.holds<SceneTimelineSegmentKind::Layout>()) {
                clip_selected = true;
                break;
            }
        }
        const bool collapse = command.prefers_collapsing.value_or(true) && clip_selected &&
                              !selection_splits_group(scene, command.selection);
        auto changes = quorel_timeline_ops::cut_range(ids, *map, lo, hi, collapse);
        if (auto applied = apply_segment_changes(frame.project_id, scene, changes, frame.patches);
            !applied.has_value()) {
            return applied;
        }
    }
    return {};
}

enum class ClipSourceKind : std::uint8_t { Camera, Microphone, Screen };

std::optional<ClipSourceKind> clip_source_kind(const Project& project, const quorel_store::Clip& clip) {
    auto source = project.sources.find(clip.source);
    if (source == project.sources.end()) {
        return std::nullopt;
    }
    const auto& kind = source->second.kind;
    if (kind.holds<quorel_store::SourceKind::Camera>()) {
        return ClipSourceKind::Camera;
    }
    if (kind.holds<quorel_store::SourceKind::Microphone>()) {
        return ClipSourceKind::Microphone;
    }
    return ClipSourceKind::Screen;
}

std::set<std::string_view> clip_sources(const quorel_store::Take& take) {
    std::set<std::string_view> sources;
    for (const auto& [id, clip] : take.clips) {
        sources.insert(clip.source);
    }
    return sources;
}

ReduceResult add_take(const Frame& frame, const CommandKind::ProjectTimelineTakeAddToScene& command) {
    const auto* scope =
        frame.command.scope.has_value() ? frame.command.scope->get_if<quorel_store::SceneScope>() : nullptr;
    if (scope == nullptr) {
        return refusal("Expected a scene scope for take add command");
    }
    const Project& project = frame.project;
    auto target = project.scenes.find(scope->scene_id);
    if (target == project.scenes.end()) {
        return refusal("Target scene not found");
    }
    auto source_scene = project.scenes.find(command.take_scene_id);
    if (source_scene == project.scenes.end()) {
        return refusal("Source scene not found");
    }
    auto take = source_scene->second.takes.find(command.take_id);
    if (take == source_scene->second.takes.end()) {
        return refusal("Source take not found");
    }
    const quorel_store::Take& source_take = take->second;
    const quorel_store::Scene& target_scene = target->second;
    quorel_store::SceneTimelinePatchBuilder builder(target_scene.timeline,
                                                    quorel_store::SceneTimelineScope{frame.project_id, target_scene.id});
    if (command.replace_matching) {
        const auto sources = clip_sources(source_take);
        std::set<std::string_view> matching;
        for (const auto& [id, candidate] : target_scene.takes) {
            if (clip_sources(candidate) == sources) {
                matching.insert(id);
            }
        }
        for (const auto& [id, segment] : target_scene.timeline.segments) {
            const std::string* take_id = nullptr;
            if (const auto* video = segment.kind.get_if<SceneTimelineSegmentKind::VideoClip>()) {
                take_id = &video->take_id;
            } else if (const auto* audio = segment.kind.get_if<SceneTimelineSegmentKind::AudioClip>()) {
                take_id = &audio->take_id;
            }
            if (take_id != nullptr && matching.contains(*take_id)) {
                builder.segments_mremove(id);
            }
        }
    }
    const quorel_store::Clip* camera = nullptr;
    const quorel_store::Clip* microphone = nullptr;
    const quorel_store::Clip* screen = nullptr;
    for (const auto& [id, clip] : source_take.clips) {
        const auto kind = clip_source_kind(project, clip);
        if (!kind.has_value()) {
            quorel_log::error(kProjectTarget, "Source take references a source that does not exist: {}", clip.source);
            continue;
        }
        const quorel_store::Clip*& slot = *kind == ClipSourceKind::Camera       ? camera
                                          : *kind == ClipSourceKind::Microphone ? microphone
                                                                                : screen;
        if (slot == nullptr) {
            slot = &clip;
        }
    }
    const quorel_store::Clip* paired = microphone == nullptr ? nullptr : camera != nullptr ? camera : screen;
    std::optional<std::string> pairing;
    if (paired != nullptr) {
        pairing = quorel_timeline_ops::new_segment_id();
    }
    const std::string group = quorel_timeline_ops::new_segment_id();
    for (const auto& [id, clip] : source_take.clips) {
        auto media = project.medias.find(clip.media);
        if (media == project.medias.end()) {
            quorel_log::error(kProjectTarget, "Source take references a media that does not exist: {}", clip.media);
            continue;
        }
        if (!media->second.duration.has_value()) {
            quorel_log::error(kProjectTarget, "Source take references a media that does not have a duration: {}",
                              clip.media);
            continue;
        }
        const auto kind = clip_source_kind(project, clip);
        if (!kind.has_value()) {
            quorel_log::error(kProjectTarget, "Source take references a source that does not exist: {}", clip.source);
            continue;
        }
        const double media_duration = *media->second.duration;
        const double duration = clip.duration.value_or(media_duration - clip.start_offset);
        if (!std::isfinite(duration) || !std::isfinite(clip.start_offset) || clip.start_offset >= media_duration ||
            duration <= 0.0) {
            // Such a clip would become a segment of no or negative length.
            quorel_log::error(kProjectTarget, "Source take references a clip that starts at or past its media's end: {}",
                              clip.id);
            continue;
        }
        auto now = wall_clock_seconds();
        if (!now.has_value()) {
            return refusal(std::move(now.error()));
        }
        const bool is_paired = pairing.has_value() && (&clip == microphone || &clip == paired);
        std::optional<std::string> collapse_group = is_paired ? pairing : std::nullopt;
        SceneTimelineSegment segment;
        segment.id = quorel_timeline_ops::new_segment_id();
        segment.start = 0.0;
        segment.duration = duration;
        segment.edited = false;
        segment.group = group;
        segment.order = 0;
        segment.created_at = *now;
        if (*kind == ClipSourceKind::Microphone) {
            segment.kind = SceneTimelineSegmentKind{SceneTimelineSegmentKind::AudioClip{
                command.take_scene_id, command.take_id, clip.id, 0.0, collapse_group, std::nullopt, std::nullopt,
                std::nullopt, quorel_store::AudioContentKind::Microphone}};
        } else {
            segment.kind = SceneTimelineSegmentKind{SceneTimelineSegmentKind::VideoClip{
                command.take_scene_id, command.take_id, clip.id, 0.0, collapse_group,
                *kind == ClipSourceKind::Camera ? quorel_store::VideoContentKind::Camera
                                                : quorel_store::VideoContentKind::Screen}};
        }
        std::string segment_id = segment.id;
        builder.segments_minsert(std::move(segment_id), std::move(segment));
    }
    std::move(builder).finish(frame.patches);
    return {};
}

// One audio filter field of every selected audio segment.
template <typename Set>
ReduceResult update_audio(const Frame& frame, const std::vector<TimelineSelection>& selection, std::string_view what,
                          Set&& set) {
    for (const TimelineSelection& entry : selection) {
        auto scene = frame.project.scenes.find(entry.scene_id);
        if (scene == frame.project.scenes.end()) {
            quorel_log::warn(kProjectTarget, "Received timeline {} update, but scene was not found {}", what,
                             entry.scene_id);
            continue;
        }
        auto segment = scene->second.timeline.segments.find(entry.segment_id);
        if (segment == scene->second.timeline.segments.end()) {
            quorel_log::warn(kProjectTarget, "Received timeline {} update, but audio segment was not found {}", what,
                             entry.segment_id);
            continue;
        }
        const auto* audio = segment->second.kind.get_if<SceneTimelineSegmentKind::AudioClip>();
        if (audio == nullptr) {
            continue;
        }
        SceneTimelineSegmentKind::AudioClip changed = *audio;
        set(changed);
        quorel_store::SceneTimelineSegmentPatchBuilder builder(
            quorel_store::SceneTimelineSegmentScope{frame.project_id, entry.scene_id, entry.segment_id});
        builder.kind(SceneTimelineSegmentKind{std::move(changed)});
        std::move(builder).finish(frame.patches);
    }
    return {};
}

// The layout segments under the range are cut away; a given layout then
// covers the range as one new segment.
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
    struct Cut {
        enum class Kind : std::uint8_t { Inside, Around, Head, Tail } kind;
        std::int64_t left = 0;
        std::int64_t right = 0;
    };
    std::map<std::string_view, Cut> cuts;
    for (const LayoutRegion& region : timeline->layouts) {
        if (region.segment == nullptr || !(region.start < end && region.end > start)) {
            continue;
        }
        Cut cut{Cut::Kind::Inside};
        if (region.start >= start && region.end <= end) {
            cut = Cut{Cut::Kind::Inside};
        } else if (region.start < start && region.end > end) {
            cut = Cut{Cut::Kind::Around, start - region.start, region.end - end};
        } else if (region.start >= start) {
            cut = Cut{Cut::Kind::Head, end - region.start};
        } else {
            cut = Cut{Cut::Kind::Tail, region.end - start};
        }
        cuts.insert_or_assign(region.segment->id, cut);
    }
    for (const auto& [scene_id, scene] : frame.project.scenes) {
        quorel_store::SceneTimelinePatchBuilder builder(scene.timeline,
                                                        quorel_store::SceneTimelineScope{frame.project_id, scene_id});
        for (const auto& [segment_id, segment] : scene.timeline.segments) {
            auto found = cuts.find(segment_id);
            if (found == cuts.end()) {
                continue;
            }
            const Cut& cut = found->second;
            SceneTimelineSegment kept = segment;
            switch (cut.kind) {
            case Cut::Kind::Inside: builder.segments_mremove(segment_id); continue;
            case Cut::Kind::Around: {
                kept.duration = quorel_interval_utils::fixed_to_secs(cut.left);
                SceneTimelineSegment right = segment;
                right.id = quorel_timeline_ops::new_segment_id();
                right.start = segment.start + segment.duration - quorel_interval_utils::fixed_to_secs(cut.right);
                right.duration = quorel_interval_utils::fixed_to_secs(cut.right);
                std::string right_id = right.id;
                builder.segments_minsert(segment_id, std::move(kept));
                builder.segments_minsert(std::move(right_id), std::move(right));
                continue;
            }
            case Cut::Kind::Head:
                kept.start = segment.start + quorel_interval_utils::fixed_to_secs(cut.left);
                kept.duration = segment.duration - quorel_interval_utils::fixed_to_secs(cut.left);
                break;
            case Cut::Kind::Tail:
                kept.duration = segment.duration - quorel_interval_utils::fixed_to_secs(cut.left);
                break;
            }
            builder.segments_minsert(segment_id, std::move(kept));
        }
        std::move(builder).finish(frame.patches);
    }
    if (!command.layout.has_value()) {
        return {};
    }
    const SceneSpan* span = nullptr;
    for (const SceneSpan& candidate : timeline->scenes) {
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
    segment.start = quorel_interval_utils::fixed_to_secs(start - span->start);
    segment.duration = quorel_interval_utils::fixed_to_secs(end - start);
    segment.order = 0;
    segment.edited = true;
    segment.created_at = *now;
    const std::string segment_id = segment.id;
    quorel_store::SceneTimelinePatchBuilder builder(span->scene->timeline,
                                                    quorel_store::SceneTimelineScope{frame.project_id, span->scene->id});
    builder.segments_minsert(segment_id, std::move(segment));
    std::move(builder).finish(frame.patches);
    if (command.select_segment.value_or(true)) {
        quorel_store::ProjectPatchBuilder project(frame.project, quorel_store::ProjectScope{frame.project_id});
        project.timeline_selection({TimelineSelection{span->scene->id, segment_id}});
        std::move(project).finish(frame.patches);
    }
    return {};
}

ReduceResult update_layout_for_selection(const Frame& frame,
                                         const CommandKind::ProjectTimelineLayoutUpdateForSelection& command) {
    for (const auto& [scene_id, scene] : frame.project.scenes) {
        quorel_store::SceneTimelinePatchBuilder builder(scene.timeline,
                                                        quorel_store::SceneTimelineScope{frame.project_id, scene_id});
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

// One stretch of a media under the edited range.
struct TranscriptPiece {
    const quorel_store::Media* media = nullptr;
    const quorel_store::Transcription* transcription = nullptr;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t media_start = 0;
    std::int64_t media_end = 0;
};

template <typename Clip>
const Clip* clip_kind(const SceneTimelineSegment& segment) {
    return segment.kind.get_if<Clip>();
}

ReduceResult change_transcript_text(const Frame& frame, const TimelineRange& range,
                                    const std::vector<TimelineSelection>& selection, const std::string& new_text) {
    const Project& project = frame.project;
    auto edit = range_edit(project, range, selection);
    if (!edit.has_value()) {
        return refusal(std::move(edit.error()));
    }
    const std::int64_t range_start = edit->start;
    const std::int64_t range_end = edit->end;
    std::vector<TranscriptPiece> pieces;
    for (const SceneSpan* span : edit->scenes) {
        const quorel_store::Scene& scene = *span->scene;
        for (const auto& [segment_id, segment] : scene.timeline.segments) {
            const bool selected = std::any_of(selection.begin(), selection.end(), [&](const TimelineSelection& entry) {
                return entry.scene_id == scene.id && entry.segment_id == segment_id;
            });
            if (!selected) {
                continue;
            }
            const std::string* clip_scene = nullptr;
            const std::string* clip_take = nullptr;
            const std::string* clip_id = nullptr;
            double clip_start = 0.0;
            if (const auto* video = clip_kind<SceneTimelineSegmentKind::VideoClip>(segment)) {
                clip_scene = &video->scene_id, clip_take = &video->take_id, clip_id = &video->clip_id;
                clip_start = video->clip_start;
            } else if (const auto* audio = clip_kind<SceneTimelineSegmentKind::AudioClip>(segment)) {
                clip_scene = &audio->scene_id, clip_take = &audio->take_id, clip_id = &audio->clip_id;
                clip_start = audio->clip_start;
            } else {
                continue;
            }
            const quorel_store::Clip* clip = nullptr;
            if (auto found_scene = project.scenes.find(*clip_scene); found_scene != project.scenes.end()) {
                if (auto take = found_scene->second.takes.find(*clip_take); take != found_scene->second.takes.end()) {
                    if (auto found = take->second.clips.find(*clip_id); found != take->second.clips.end()) {
                        clip = &found->second;
                    }
                }
            }
            if (clip == nullptr) {
                quorel_log::warn(kProjectTarget, "Clip not found for in transcript change text operation: {}",
                                 segment_id);
                continue;
            }
            auto media = project.medias.find(clip->media);
            if (media == project.medias.end()) {
                quorel_log::warn(kProjectTarget, "Media not found for in transcript change text operation: {}",
                                 clip->media);
                continue;
            }
            const auto& status = media->second.transcription_status;
            const auto* success =
                status.has_value() ? status->get_if<quorel_store::TranscriptionStatus::Success>() : nullptr;
            if (success == nullptr) {
                continue;
            }
            auto local_start = quorel_interval_utils::fixed_from_secs(segment.start);
            auto local_end = quorel_interval_utils::fixed_from_secs(segment.start + segment.duration);
            auto offset = quorel_interval_utils::fixed_from_secs(clip->start_offset + clip_start);
            if (!local_start.has_value() || !local_end.has_value() || !offset.has_value()) {
                return refusal(fmt::format("Segment {}: Time is not a finite number", segment_id));
            }
            const std::int64_t absolute_start = *local_start + span->start;
            const std::int64_t absolute_end = *local_end + span->start;
            TranscriptPiece piece{&media->second, &success->transcription, std::max(range_start, absolute_start),
                                  std::min(absolute_end, range_end)};
            piece.media_start = *offset + (piece.start - absolute_start);
            piece.media_end = piece.media_start + (piece.end - piece.start);
            pieces.push_back(piece);
        }
    }
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const TranscriptPiece& a, const TranscriptPiece& b) { return a.start < b.start; });
    std::vector<double> durations;
    durations.reserve(pieces.size());
    for (const TranscriptPiece& piece : pieces) {
        durations.push_back(quorel_interval_utils::fixed_to_secs(piece.end) -
                            quorel_interval_utils::fixed_to_secs(piece.start));
    }
    auto parts = weighted_split(new_text, durations);
    if (!parts.has_value()) {
        return refusal(std::move(parts.error().message));
    }
    std::vector<std::pair<const quorel_store::Media*, quorel_store::Transcription>> changed;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const TranscriptPiece& piece = pieces[i];
        auto earlier = std::find_if(changed.begin(), changed.end(),
                                    [&](const auto& entry) { return entry.first == piece.media; });
        const quorel_store::Transcription* base = earlier != changed.end() ? &earlier->second : piece.transcription;
        auto transcription = change_text(TextChange{(*parts)[i], base, piece.media_start, piece.media_end});
        if (!transcription.has_value()) {
            return refusal(std::move(transcription.error().message));
        }
        if (earlier != changed.end()) {
            changed.erase(earlier);
        }
        changed.emplace_back(piece.media, std::move(*transcription));
    }
    for (auto& [media, transcription] : changed) {
        quorel_store::MediaPatchBuilder builder(quorel_store::MediaScope{frame.project_id, media->id});
        builder.transcription_status(
            quorel_store::TranscriptionStatus{quorel_store::TranscriptionStatus::Success{std::move(transcription)}});
        std::move(builder).finish(frame.patches);
    }
    return {};
}

// Runs the arm of the command's kind. `done` is set when the arm ends the
// command without the walk below the project.
ReduceResult run_arm(const Frame& frame, bool& done) {
    const auto& kind = frame.command.kind;
    const Project& project = frame.project;
    // A trim from either side cuts the range out of the selected clips.
    if (const auto* right = kind.get_if<CommandKind::ProjectTimelineClipRightTrim>()) {
        return cut_scenes(frame, right->range, right->selection, right->collapse.value_or(true), true);
    }
    if (const auto* left = kind.get_if<CommandKind::ProjectTimelineClipLeftTrim>()) {
        return cut_scenes(frame, left->range, left->selection, left->collapse.value_or(true), true);
    }
    if (const auto* untrim_right = kind.get_if<CommandKind::ProjectTimelineClipRightUntrim>()) {
        return untrim(frame, untrim_right->range, untrim_right->selection, untrim_right->shift, false);
    }
    if (const auto* untrim_left = kind.get_if<CommandKind::ProjectTimelineClipLeftUntrim>()) {
        return untrim(frame, untrim_left->range, untrim_left->selection, untrim_left->shift, true);
    }
    if (const auto* cut = kind.get_if<CommandKind::ProjectTimelineCutRange>()) {
        const std::optional<TimelineRange>& range = cut->range.has_value() ? cut->range : project.timeline_range;
        if (!range.has_value()) {
            done = true;
            return {};
        }
        const auto& selection = cut->selection.has_value() ? *cut->selection : project.timeline_selection;
        if (auto cut_done = cut_scenes(frame, *range, selection, cut->collapse.value_or(true), false);
            !cut_done.has_value()) {
            return cut_done;
        }
        quorel_store::ProjectPatchBuilder builder(project, quorel_store::ProjectScope{frame.project_id});
        builder.timeline_range(std::nullopt);
        std::move(builder).finish(frame.patches);
        return {};
    }
    if (const auto* text = kind.get_if<CommandKind::ProjectTimelineTranscriptionChangeText>()) {
        const std::optional<TimelineRange>& range = text->range.has_value() ? text->range : project.timeline_range;
        if (!range.has_value()) {
            done = true;
            return {};
        }
        const auto& selection = text->selection.has_value() ? *text->selection : project.timeline_selection;
        return change_transcript_text(frame, *range, selection, text->new_text);
    }
    if (const auto* split_command = kind.get_if<CommandKind::ProjectTimelineSplit>()) {
        return split(frame, *split_command);
    }
    if (const auto* move_command = kind.get_if<CommandKind::ProjectTimelineMove>()) {
        return move(frame, *move_command);
    }
    if (const auto* delete_command = kind.get_if<CommandKind::ProjectTimelineDelete>()) {
        return delete_selection(frame, *delete_command);
    }
    if (const auto* add = kind.get_if<CommandKind::ProjectTimelineTakeAddToScene>()) {
        return add_take(frame, *add);
    }
    if (const auto* range = kind.get_if<CommandKind::ProjectTimelineLayoutUpdateForRange>()) {
        return update_layout_for_range(frame, *range);
    }
    if (const auto* selected = kind.get_if<CommandKind::ProjectTimelineLayoutUpdateForSelection>()) {
        return update_layout_for_selection(frame, *selected);
    }
    if (const auto* volume = kind.get_if<CommandKind::ProjectTimelineAudioVolumeUpdate>()) {
        if (auto finite = check_finite(volume->volume, "volume"); !finite.has_value()) {
            return finite;
        }
        return update_audio(frame, volume->selection, "audio volume",
                            [&](SceneTimelineSegmentKind::AudioClip& audio) { audio.volume_filter = volume->volume; });
    }
    if (const auto* strength = kind.get_if<CommandKind::ProjectTimelineAudioNoiseCancellingStrengthUpdate>()) {
        if (auto finite = check_finite(strength->strength, "strength"); !finite.has_value()) {
            return finite;
        }
        return update_audio(frame, strength->selection, "audio noise cancelling strength",
                            [&](SceneTimelineSegmentKind::AudioClip& audio) {
                                audio.noise_cancelling_filter = strength->strength;
                            });
    }
    if (const auto* mode = kind.get_if<CommandKind::ProjectTimelineAudioNoiseCancellingModeUpdate>()) {
        return update_audio(frame, mode->selection, "audio noise cancelling mode",
                            [&](SceneTimelineSegmentKind::AudioClip& audio) { audio.noise_cancelling_mode = mode->mode; });
    }
    if (auto editor = run_editor_arm(project, frame.project_id, frame.command, frame.patches); editor.has_value()) {
        return *editor;
    }
    if (auto scenes = run_scene_arm(project, frame.project_id, frame.command, frame.patches); scenes.has_value()) {
        return *scenes;
    }
    return {};
}

template <typename Clip>
ReduceResult check_finite_clip_kind(const Clip& clip, const std::string& field) {
    return check_finite(clip.clip_start, field + ".clip_start");
}

ReduceResult check_finite_segment(const SceneTimelineSegment& segment, const std::string& field) {
    for (const auto& [value, name] : {std::pair{segment.start, "start"}, std::pair{segment.duration, "duration"},
                                      std::pair{segment.created_at, "created_at"}}) {
        if (auto finite = check_finite(value, field + "." + name); !finite.has_value()) {
            return finite;
        }
    }
    if (const auto* video = segment.kind.get_if<SceneTimelineSegmentKind::VideoClip>()) {
        return check_finite_clip_kind(*video, field + ".kind");
    }
    if (const auto* audio = segment.kind.get_if<SceneTimelineSegmentKind::AudioClip>()) {
        for (const auto& [value, name] : {std::pair{audio->volume_filter, "volume_filter"},
                                          std::pair{audio->noise_cancelling_filter, "noise_cancelling_filter"}}) {
            if (value.has_value()) {
                if (auto finite = check_finite(*value, field + ".kind." + name); !finite.has_value()) {
                    return finite;
                }
            }
        }
        return check_finite_clip_kind(*audio, field + ".kind");
    }
    return {};
}

}  // namespace

ReduceResult check_finite(double value, std::string_view field) {
    if (!std::isfinite(value)) {
        return refusal(fmt::format("{} is not a finite number", field));
    }
    if (!quorel_interval_utils::time_in_range(value)) {
        return refusal(fmt::format("{} is out of range: {}", field, value));
    }
    return {};
}

ReduceResult check_finite_media(const quorel_store::Media& media, const std::string& field) {
    if (media.duration.has_value()) {
        return check_finite(*media.duration, field + ".duration");
    }
    return {};
}

ReduceResult check_finite_take(const quorel_store::Take& take, const std::string& field) {
    if (auto finite = check_finite(take.started_at, field + ".started_at"); !finite.has_value()) {
        return finite;
    }
    if (take.ended_at.has_value()) {
        if (auto finite = check_finite(*take.ended_at, field + ".ended_at"); !finite.has_value()) {
            return finite;
        }
    }
    for (const auto& [clip_id, clip] : take.clips) {
        const std::string clip_field = field + ".clips." + clip_id;
        if (auto finite = check_start_offset(clip.start_offset, clip_field + ".start_offset"); !finite.has_value()) {
            return finite;
        }
        if (clip.duration.has_value()) {
            if (auto finite = check_finite(*clip.duration, clip_field + ".duration"); !finite.has_value()) {
                return finite;
            }
        }
    }
    return {};
}

ReduceResult check_render_target(const quorel_store::RenderTarget& target) {
    const auto within = [](std::int32_t side) { return side >= kMinRenderSide && side <= kMaxRenderSide; };
    if (!within(target.width) || !within(target.height)) {
        return refusal(fmt::format("render target {}x{} is out of range: each side must be from {} to {}",
                                   target.width, target.height, kMinRenderSide, kMaxRenderSide));
    }
    return {};
}

ReduceResult check_finite_project(const Project& project) {
    if (auto target = check_render_target(project.render_target); !target.has_value()) {
        return target;
    }
    if (auto finite = check_finite(project.playback.time, "project.playback.time"); !finite.has_value()) {
        return finite;
    }
    if (auto finite = check_finite(project.playback.duration, "project.playback.duration"); !finite.has_value()) {
        return finite;
    }
    for (const auto& [media_id, media] : project.medias) {
        if (auto finite = check_finite_media(media, "project.medias." + media_id); !finite.has_value()) {
            return finite;
        }
    }
    for (const auto& [source_id, source] : project.sources) {
        if (auto bounded = check_source_configuration(
                source.preferred_source_configuration,
                "project.sources." + source_id + ".preferred_source_configuration");
            !bounded.has_value()) {
            return bounded;
        }
    }
    for (const auto& [scene_id, scene] : project.scenes) {
        const std::string scene_field = "project.scenes." + scene_id;
        if (scene.last_script_update.has_value()) {
            if (auto finite = check_finite(*scene.last_script_update, scene_field + ".last_script_update");
                !finite.has_value()) {
                return finite;
            }
        }
        for (const auto& [take_id, take] : scene.takes) {
            if (auto finite = check_finite_take(take, scene_field + ".takes." + take_id); !finite.has_value()) {
                return finite;
            }
        }
        for (const auto& [segment_id, segment] : scene.timeline.segments) {
            if (auto finite = check_finite_segment(segment, scene_field + ".timeline.segments." + segment_id);
                !finite.has_value()) {
                return finite;
            }
        }
    }
    return {};
}

ReduceResult reduce_project(const Project& project, const quorel_store::Root& root, const std::string& project_id,
                            const GenericCommand& command, Patches& patches) {
    bool done = false;
    const Frame frame{project, project_id, command, patches};
    if (auto reduced = run_arm(frame, done); !reduced.has_value() || done) {
        return reduced;
    }
    return reduce_project_domains(project, root, project_id, command, patches);
}

}  // namespace quorel_store_core
