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
#include "timeline_edits.hpp"
#include "quorel_interval_utils/fixed_time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/patch_builders.hpp"
#include "quorel_store_core/reduce.hpp"
#include "quorel_store_core/resolve.hpp"
#include "quorel_store_core/segment_changes.hpp"
#include "quorel_store_core/transcription.hpp"
#include "quorel_timeline_ops/collect_op_segments.hpp"
#include "quorel_timeline_ops/ops.hpp"

namespace quorel_store_core::project_edits {
namespace {

// Only finiteness is tested here. Whether the time falls inside a scene is decided later, when the
// position is located on the resolved timeline. The suffix added to `field` tells the two forms
// apart, as in "range.start.project_time" or "range.start.scene_time".
ReduceResult check_position(const TimelinePosition& position, std::string_view field) {
    if (const auto* absolute = position.get_if<TimelinePosition::Absolute>()) {
        return check_finite(absolute->project_time, fmt::format("{}.project_time", field));
    }
    // The pointer is used without a test, which relies on a position being either absolute or
    // relative. A third kind would need its own branch above.
    return check_finite(position.get_if<TimelinePosition::Relative>()->scene_time, fmt::format("{}.scene_time", field));
}

}  // namespace

// The start is tested first, so a range with two bad ends is reported by its start.
ReduceResult check_range(const TimelineRange& range) {
    if (auto start = check_position(range.start, "range.start"); !start.has_value()) {
        return start;
    }
    return check_position(range.end, "range.end");
}

// Shared first step of the range edits: it validates the range, resolves the timeline, and finds
// both the scenes concerned and the range's start and end. The finite test precedes the rest so
// that later time arithmetic does not meet NaN or infinity. Any failing step ends in a refusal
// with that step's message, and no patch is written here.
std::expected<RangeEdit, std::string> range_edit(const Project& project, const TimelineRange& range,
                                                 const std::vector<TimelineSelection>& selection) {
    if (auto finite = check_range(range); !finite.has_value()) {
        return refusal(std::move(finite.error()));
    }
    auto timeline = resolve_timeline(project);
    if (!timeline.has_value()) {
        return refusal(std::move(timeline.error()));
    }
    // The timeline is moved into the edit before it is queried, so the scene spans that callers
    // follow through pointers travel in the same result as the timeline they come from. The empty
    // list and the zeros are placeholders filled in below.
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

namespace {

// Keeps the order of the selection and any duplicates, but drops the scene ids. Callers that run
// an operation on several scenes therefore give each of them the ids of the whole selection.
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
    // Segments are collected from the project as it stood before the command, not from patches
    // already appended. An error here carries a `message` member, unlike the plain string errors
    // of the timeline calls.
    auto map = quorel_timeline_ops::collect_op_segments(project, timeline.segment_lanes, scene);
    if (!map.has_value()) {
        return refusal(std::move(map.error().message));
    }
    return apply_segment_changes(project_id, scene, operation(*map), patches);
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
        // Decided anew for each scene: a trim may collapse in one scene and not in another where
        // the selection splits a group. A cut range passes group_test as false and follows
        // `collapse` alone.
        const bool scene_collapse = collapse && !(group_test && selection_splits_group(*span->scene, selection));
        auto edited = edit_scene(frame.project, edit->timeline, frame.project_id, *span->scene, frame.patches,
                                 [&](const quorel_timeline_ops::SegmentMap& map) {
                                     // Subtracting the span's start turns project time into scene
                                     // time. The results are not clamped here: with scenes at 0 to
                                     // 100 and 100 to 200, a range of 80 to 130 becomes 80 to 130
                                     // in the first scene and -20 to 30 in the second.
                                     return quorel_timeline_ops::cut_range(ids, map, start - span->start,
                                                                           end - span->start, scene_collapse);
                                 });
        if (!edited.has_value()) {
            return edited;
        }
    }
    return {};
}

// Extends clips within a single scene, whereas a trim may cut several. `left` chooses both how
// that scene is found and which way extend_range works. If no scene is found, the command is
// logged and succeeds without a timeline patch instead of being refused.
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
        // Growing to the left starts from the end of the range, where the clip begins now. The
        // bounds include a scene's start but not its end, so a position on the border between two
        // scenes picks the later one.
        auto located = timeline->locate(range.end, SpanBounds::ClosedOpen);
        if (!located.has_value()) {
            quorel_log::error(kProjectTarget, "No scene found in position: {}", quorel_store::debug_text(range.end));
            return {};
        }
        span = located->span;
    } else if (!selection.empty()) {
        // For growth to the right, the first selected entry names the scene, which avoids any
        // doubt at a border. Entries from other scenes do not affect the choice.
        const std::string& scene_id = selection.front().scene_id;
        auto found = std::find_if(timeline->scenes.begin(), timeline->scenes.end(),
                                  [&](const SceneSpan& candidate) { return candidate.scene->id == scene_id; });
        if (found == timeline->scenes.end()) {
            quorel_log::error(kProjectTarget, "No scene found in selection: {}", scene_id);
            return {};
        }
        span = &*found;
    } else {
        // Without a selection the start of the range decides. The bounds are the mirror of the
        // left case: on a border the scene that ends there is taken, since a clip growing to the
        // right may reach up to that scene's end.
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
                          // As in cut_scenes, the range is made relative to the scene. An unset
                          // `shift` counts as true.
                          return quorel_timeline_ops::extend_range(ids, map, start - span->start, end - span->start,
                                                                   left, shift.value_or(true));
                      });
}

// Cuts at one position inside one scene. Segment ids come from the command, or from the project's
// current selection if the command carries none; an empty selection in the command is still a
// given one and does not fall back.
ReduceResult split(const Frame& frame, const CommandKind::ProjectTimelineSplit& command) {
    if (auto finite = check_position(command.position, "position"); !finite.has_value()) {
        return finite;
    }
    auto timeline = resolve_timeline(frame.project);
    if (!timeline.has_value()) {
        return refusal(std::move(timeline.error()));
    }
    // Both bounds are excluded, so a position exactly on a scene's border belongs to no scene.
    // Such a split is logged and leaves the timeline unchanged.
    auto located = timeline->locate(command.position, SpanBounds::Open);
    if (!located.has_value()) {
        quorel_log::error(kProjectTarget, "No scene found in position: {}", quorel_store::debug_text(command.position));
        return {};
    }
    const auto ids = selected_ids(command.selection.value_or(frame.project.timeline_selection));
    // The offset is already relative to the located scene, so no span start is subtracted here.
    const std::int64_t offset = located->offset;
    return edit_scene(frame.project, *timeline, frame.project_id, *located->span->scene, frame.patches,
                      [&](const quorel_timeline_ops::SegmentMap& map) {
                          return quorel_timeline_ops::split(ids, map, offset);
                      });
}

// Moves the selected segments of one scene so that the earliest lands on the given position and
// the others keep their distance to it. All refusals come before the first patch, so a refused
// move cannot leave segments removed but not inserted.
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
    // The test must stay ahead of the front() call below, which is undefined on an empty vector.
    if (command.selection.empty()) {
        return refusal("No selection provided for move operation");
    }
    // The first entry fixes the source scene. Entries of other scenes are left out of the move
    // without a message.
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
        // Segment starts are stored in seconds relative to their scene, while spans use
        // fixed-point integers. Converting first lets the comparison and the addition of the
        // scene's start be done on integers.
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
    // Reached when none of the selected ids exists in the scene. Past this point `earliest` is
    // non-null, which the arithmetic in the insertion loop depends on.
    if (earliest == nullptr) {
        return refusal("No segments found in scene: " + source_id);
    }
    // The start of a scene counts as inside it and the end does not, so dropping a segment on a
    // border puts it into the scene that begins there.
    auto target = timeline->locate(command.earliest_position, SpanBounds::ClosedOpen);
    if (!target.has_value()) {
        return refusal("No scene found in position: " + quorel_store::debug_text(command.earliest_position));
    }
    const quorel_store::Scene& target_scene = *target->span->scene;
    const bool same_scene = target_scene.id == source_scene.id;
    // Only a move between scenes needs a removal. Within one scene the insertion below writes each
    // segment back under its own id.
    if (!same_scene) {
        quorel_store::SceneTimelinePatchBuilder removal(source_scene.timeline,
                                                        quorel_store::SceneTimelineScope{frame.project_id, source_id});
        for (const TimelineSelection* entry : moved) {
            removal.segments_mremove(entry->segment_id);
        }
        std::move(removal).finish(frame.patches);
    }
    quorel_store::SceneTimelinePatchBuilder insertion(target_scene.timeline,
                                                      quorel_store::SceneTimelineScope{frame.project_id, std::string(target_scene.id)});
    // The shift means two things. In the same scene it is the distance from the old to the new
    // absolute start: with the scene at 100, segments at 10 and 25 and a target of 130, it is 130
    // - 110 = 20, giving 30 and 45. Across scenes it is the target's offset in the new scene: with
    // that scene at 200 and a target of 230 it is 30, giving 10 - 10 + 30 = 30 and 25 - 10 + 30 =
    // 45.
    const double shift =
        quorel_interval_utils::fixed_to_secs(*target_time - (same_scene ? earliest_start : target->span->start));
    for (const TimelineSelection* entry : moved) {
        auto found = source_scene.timeline.segments.find(entry->segment_id);
        // A missing id is skipped, not refused: the earlier check has shown that at least one
        // selected segment exists.
        if (found == source_scene.timeline.segments.end()) {
            quorel_log::warn(kProjectTarget, "Segment not found: {}", entry->segment_id);
            continue;
        }
        SceneTimelineSegment segment = found->second;
        segment.start = same_scene ? segment.start + shift : segment.start - earliest->start + shift;
        // The id is copied out first because the same call moves the whole segment away.
        quorel_store::Id segment_id = segment.id;
        insertion.segments_minsert(std::move(segment_id), std::move(segment));
    }
    std::move(insertion).finish(frame.patches);
    return {};
}

// Deletes by cutting: in each scene the selected segments are reduced to one range from their
// earliest start to their latest end, and cut_range runs on it. Scenes are handled independently,
// and those with none of the selected segments get no patch.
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
        // The range starts out inverted so that the first match sets both ends. In a scene of
        // length 100, selected segments at 10 to 30 and 50 to 60 give 10 to 60; with no match it
        // stays 100 to 0 and the test below skips the scene.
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
        // Tells whether anything other than a layout segment is selected in this scene. One such
        // segment is enough, so the search stops there.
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
        // Three conditions must hold for the gap to close: the command does not decline it (unset
        // counts as yes), a segment that is not a layout is selected, and the selection takes no
        // group apart. Deleting only layout segments therefore leaves the rest in place.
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

// One audio filter field of every selected audio segment.
template <typename Set>
ReduceResult update_audio(const Frame& frame, const std::vector<TimelineSelection>& selection, std::string_view what,
                          Set&& set) {
    // Entries are handled one by one, each with its own patch. An unknown scene or segment is
    // logged and skipped so that the remaining entries are still updated; a segment that is not
    // audio is skipped silently.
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
        // The patch replaces the segment's whole kind, so the clip is copied and one field
        // changed. Building a fresh clip instead would lose its other settings.
        SceneTimelineSegmentKind::AudioClip changed = *audio;
        set(changed);
        quorel_store::SceneTimelineSegmentPatchBuilder builder(
            quorel_store::SceneTimelineSegmentScope{frame.project_id, entry.scene_id, entry.segment_id});
        builder.kind(SceneTimelineSegmentKind{std::move(changed)});
        std::move(builder).finish(frame.patches);
    }
    return {};
}

// Runs the arm of the command's kind. `done` is set when the arm ends the
// command without the walk below the project.
ReduceResult run_arm(const Frame& frame, bool& done) {
    // The arms are tried in turn and the first match returns. An empty result lets reduce_project
    // go on below the project with the same command, unless `done` was set; a refusal ends the
    // command.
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
        // The command's own range wins over the one stored in the project. With neither there is
        // nothing to cut, and the command ends successfully without the walk.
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
        // Runs only after the cut succeeded, so a refused cut keeps the stored range. The range is
        // cleared even when the command brought its own.
        quorel_store::ProjectPatchBuilder builder(project, quorel_store::ProjectScope{frame.project_id});
        builder.timeline_range(std::nullopt);
        std::move(builder).finish(frame.patches);
        return {};
    }
    if (const auto* text = kind.get_if<CommandKind::ProjectTimelineTranscriptionChangeText>()) {
        // The same fallback as for a cut range, but the stored range is not cleared in this arm.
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
        // The value is tested once before the loop over the selection, so a non-finite volume is
        // refused before any segment is patched.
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
    // These helpers return an optional: no value means the command is not theirs and the next one
    // is asked, while a value, success or refusal, is final for this function.
    if (auto editor = run_editor_arm(project, frame.project_id, frame.command, frame.patches); editor.has_value()) {
        return *editor;
    }
    if (auto scenes = run_scene_arm(project, frame.project_id, frame.command, frame.patches); scenes.has_value()) {
        return *scenes;
    }
    return {};
}

}  // namespace
}  // namespace quorel_store_core::project_edits

namespace quorel_store_core {

// Entry point for a command addressed to a project. The project's own arm runs first and the walk
// into its domains second, so patches appear in that order. Both read the same unchanged project;
// effects of the arm are visible only in `patches`.
ReduceResult reduce_project(const quorel_store::Project& project, const quorel_store::Root& root,
                            const std::string& project_id, const quorel_store::GenericCommand& command,
                            Patches& patches) {
    bool done = false;
    const project_edits::Frame frame{project, project_id, command, patches};
    // `reduced` is returned for both reasons to stop: a refusal, or a success that set `done`.
    if (auto reduced = project_edits::run_arm(frame, done); !reduced.has_value() || done) {
        return reduced;
    }
    return reduce_project_domains(project, root, project_id, command, patches);
}

}  // namespace quorel_store_core
