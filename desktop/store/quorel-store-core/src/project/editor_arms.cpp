// The project reducer's arms that set editor state rather than edit the
// timeline: the timeline selection, range and tool, the project's simple
// fields, advices and source bindings, takes and clip offsets, the contents
// delete and the project's dialogs.

#include <algorithm>
#include <cmath>
#include <utility>

#include "arms.hpp"
#include "quorel_log/log.hpp"
#include "quorel_interval_utils/fixed_time.hpp"
#include "quorel_store/patch_builders.hpp"
#include "quorel_store_core/segment_changes.hpp"

namespace quorel_store_core {
namespace {

using quorel_store::CommandKind;
using quorel_store::GenericCommand;
using quorel_store::Project;
using quorel_store::ProjectPatchBuilder;
using quorel_store::ProjectScope;
using quorel_store::SceneTimelineSegmentKind;
using quorel_store::TimelineSelection;

constexpr std::string_view kEditorArmsTarget = "quorel_store::store::project";

// A linear search that compares whole entries. The callers run it once for each expanded entry, so
// adding 10 entries to a selection of 200 makes 10 scans of that list.
bool holds_entry(const std::vector<TimelineSelection>& list, const TimelineSelection& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

// The existing selection keeps its order and new entries go to the end. With a selected, adding b
// that expands to b and c gives a, b, c.
std::vector<TimelineSelection> selection_added(const Project& project, const std::vector<TimelineSelection>& added) {
    std::vector<TimelineSelection> working = project.timeline_selection;
    for (TimelineSelection& entry : expand_selection_to_groups(project, added)) {
        // The test is against the growing list, not the project's selection, so an entry that is
        // named twice, or reached both directly and through its group, is added once.
        if (!holds_entry(working, entry)) {
            working.push_back(std::move(entry));
        }
    }
    return working;
}

// Entries selected before the command leave (every copy of them); the others
// join at the end.
std::vector<TimelineSelection> selection_toggled(const Project& project, const std::vector<TimelineSelection>& toggled) {
    const std::vector<TimelineSelection>& before = project.timeline_selection;
    std::vector<TimelineSelection> working = before;
    for (TimelineSelection& entry : expand_selection_to_groups(project, toggled)) {
        // Membership is read from the selection as it was before the command, not from the working
        // copy. What happens to one entry therefore does not depend on entries handled earlier in
        // the same command.
        if (holds_entry(before, entry)) {
            std::erase(working, entry);
        } else {
            working.push_back(std::move(entry));
        }
    }
    return working;
}

// Takes segments of every kind, layouts included, scene by scene in map order. There is no group
// expansion because each member of a group is already in the list.
std::vector<TimelineSelection> every_segment(const Project& project) {
    std::vector<TimelineSelection> all;
    for (const auto& [scene_id, scene] : project.scenes) {
        for (const auto& [segment_id, segment] : scene.timeline.segments) {
            all.push_back(TimelineSelection{std::string(scene.id), std::string(segment.id)});
        }
    }
    return all;
}

// The scene and take a clip segment plays, or null for a layout.
template <typename Clip>
bool plays_take(const Clip* clip, const std::string& scene_id, const std::string& take_id) {
    // get_if gives null when the segment is of another kind, so the caller can pass both results
    // without testing them first. Both ids must match, since takes are kept per scene.
    return clip != nullptr && clip->scene_id == scene_id && clip->take_id == take_id;
}

// Removes the segments that play the take named by the command's scope. The take's own entry in
// scene.takes is not touched here. Both ids are checked before the first patch is written, so a
// refused command leaves the patches as they were.
ReduceResult delete_take_segments(const Project& project, const std::string& project_id,
                                  const GenericCommand& command, Patches& patches) {
    const std::string* scene_id = command.scope.has_value() ? command.scope->scene_id() : nullptr;
    if (scene_id == nullptr) {
        return refusal("No scene id in scope for take delete command");
    }
    const std::string* take_id = command.scope->take_id();
    if (take_id == nullptr) {
        return refusal("No take id in scope for take delete command");
    }
    // Segments are matched by the scene and take they play, wherever they sit.
    for (const auto& [id, scene] : project.scenes) {
        // A builder covers the timeline of one scene, so each scene gets its own. Removals are
        // collected in the builder while the project stays const, which is why the loop can go on
        // over the same segment map.
        quorel_store::SceneTimelinePatchBuilder builder(scene.timeline,
                                                        quorel_store::SceneTimelineScope{project_id, std::string(id)});
        for (const auto& [segment_id, segment] : scene.timeline.segments) {
            if (plays_take(segment.kind.get_if<SceneTimelineSegmentKind::VideoClip>(), *scene_id, *take_id) ||
                plays_take(segment.kind.get_if<SceneTimelineSegmentKind::AudioClip>(), *scene_id, *take_id)) {
                builder.segments_mremove(segment_id);
            }
        }
        std::move(builder).finish(patches);
    }
    return {};
}

// The two flags work independently. With only delete_medias set, takes and timelines stay; with
// only delete_takes set, the medias stay, while each scene loses its takes and also its whole
// timeline.
void delete_contents(const Project& project, const std::string& project_id,
                     const CommandKind::ProjectContentsDelete& command, Patches& patches) {
    if (command.delete_medias) {
        ProjectPatchBuilder builder(project, ProjectScope{project_id});
        for (const auto& [media_id, media] : project.medias) {
            builder.medias_mremove(media_id);
        }
        std::move(builder).finish(patches);
    }
    if (!command.delete_takes) {
        return;
    }
    for (const auto& [scene_id, scene] : project.scenes) {
        quorel_store::ScenePatchBuilder takes(scene, quorel_store::SceneScope{project_id, std::string(scene_id)});
        for (const auto& [take_id, take] : scene.takes) {
            takes.takes_mremove(take_id);
        }
        std::move(takes).finish(patches);
        quorel_store::ScenePatchBuilder timeline(scene, quorel_store::SceneScope{project_id, std::string(scene_id)});
        // The timeline is replaced by an empty one rather than cleared segment by segment, so
        // layout segments go together with the clips that played the removed takes.
        timeline.timeline(quorel_store::SceneTimeline{});
        std::move(timeline).finish(patches);
    }
}

// Bindings are applied one at a time in the order given, each with its own patch builder.
void bind_sources(const Project& project, const std::string& project_id,
                  const std::vector<quorel_store::SourceBindingUpdate>& bindings, Patches& patches) {
    for (const auto& binding : bindings) {
        if (!project.sources.contains(binding.project_source)) {
            quorel_log::warn(kEditorArmsTarget, "Received source batch update, but project source was not found {}",
                             binding.project_source);
            // An unknown source costs only its own binding: it is logged and skipped, and the rest
            // of the batch still applies. With bindings for x, y and z where y is not in the
            // project, x and z are written and the command succeeds.
            continue;
        }
        quorel_store::ProjectSourcePatchBuilder builder(
            quorel_store::ProjectSourceScope{project_id, binding.project_source});
        builder.binded_source(binding.source);
        std::move(builder).finish(patches);
    }
}

// Sets the same start offset on each clip, in all takes of all scenes, that plays the given media.
// The value is checked completely before the loop, so a refusal writes nothing. When no clip uses
// the media the command still succeeds, without a clip patch.
ReduceResult update_clip_offsets(const Project& project, const std::string& project_id,
                                 const CommandKind::ClipStartOffsetUpdateAllForMedia& command, Patches& patches) {
    // This has to come before the sign test: a NaN compares false with 0.0 and would pass there.
    // Of the finite values in range, -0.5 is refused below and 0.0 is accepted.
    if (!std::isfinite(command.start_offset)) {
        return refusal("start_offset is not a finite number");
    }
    if (!quorel_interval_utils::time_in_range(command.start_offset)) {
        return refusal(fmt::format("start_offset is out of range: {}", command.start_offset));
    }
    // A place in the media's file: before its start there is nothing, and
    // the renderer and the player refuse it.
    if (command.start_offset < 0.0) {
        return refusal(fmt::format("start_offset is negative: {}", command.start_offset));
    }
    for (const auto& [scene_id, scene] : project.scenes) {
        for (const auto& [take_id, take] : scene.takes) {
            for (const auto& [clip_id, clip] : take.clips) {
                if (clip.media != command.media_id) {
                    continue;
                }
                quorel_store::ClipPatchBuilder builder(quorel_store::ClipScope{project_id, std::string(scene_id), std::string(take_id), std::string(clip_id)});
                builder.start_offset(command.start_offset);
                std::move(builder).finish(patches);
            }
        }
    }
    return {};
}

// The arms that write one field of the project or its dialogs: one project
// patch each, or nothing when the kind is none of them.
bool set_project_field(const Project& project, const std::string& project_id, const CommandKind& kind,
                       Patches& patches) {
    // The builder is filled by at most one branch and reaches the patches only through finish. On
    // the path that returns false it is dropped, so the caller can go on to the other kinds with
    // the patches unchanged.
    ProjectPatchBuilder builder(project, ProjectScope{project_id});
    if (const auto* update = kind.get_if<CommandKind::ProjectTimelineSelectionUpdate>()) {
        // An absent flag counts as false, so groups are expanded by default. With the flag set,
        // the selection is stored exactly as the command gives it. Either way it replaces the old
        // selection.
        builder.timeline_selection(update->prevent_group_selection.value_or(false)
                                       ? update->selection
                                       : expand_selection_to_groups(project, update->selection));
    } else if (const auto* add = kind.get_if<CommandKind::ProjectTimelineSelectionAdd>()) {
        builder.timeline_selection(selection_added(project, add->selection));
    } else if (const auto* toggle = kind.get_if<CommandKind::ProjectTimelineSelectionXor>()) {
        builder.timeline_selection(selection_toggled(project, toggle->selection));
    } else if (kind.holds<CommandKind::ProjectTimelineSelectionSelectAll>()) {
        builder.timeline_selection(every_segment(project));
    } else if (const auto* range = kind.get_if<CommandKind::ProjectTimelineRangeUpdate>()) {
        builder.timeline_range(range->range);
    } else if (const auto* timeline_tool = kind.get_if<CommandKind::ProjectTimelineToolUpdate>()) {
        builder.timeline_tool(timeline_tool->tool);
    } else if (const auto* tool = kind.get_if<CommandKind::SelectActiveProjectTool>()) {
        builder.active_tool(tool->tool);
    } else if (const auto* storage = kind.get_if<CommandKind::ProjectStorageStatusUpdate>()) {
        builder.storage_status(storage->status);
    } else if (const auto* panel = kind.get_if<CommandKind::ProjectActiveEditPanelUpdate>()) {
        builder.active_edit_panel(panel->panel);
    } else if (const auto* advice = kind.get_if<CommandKind::AdviceCreate>()) {
        builder.advices_minsert(advice->advice.id, advice->advice);
    } else if (const auto* closed = kind.get_if<CommandKind::AdviceClose>()) {
        builder.advices_mremove(closed->id);
    } else if (const auto* target = kind.get_if<CommandKind::ProjectRenderTargetUpdate>()) {
        builder.render_target(target->target);
    } else if (const auto* closing = kind.get_if<CommandKind::ProjectClosingUpdate>()) {
        builder.closing(closing->closing);
    } else if (const auto* name = kind.get_if<CommandKind::ProjectNameUpdate>()) {
        builder.name(name->name);
    } else if (const auto* export_timeline = kind.get_if<CommandKind::ProjectExportTimelineDialogUpdate>()) {
        builder.export_timeline_dialog(export_timeline->options);
    } else if (kind.holds<CommandKind::ProjectExportTimelineDialogClose>()) {
        // The dialog fields are optional and an empty one means closed, so each close command
        // writes nullopt, whether or not the dialog was open.
        builder.export_timeline_dialog(std::nullopt);
    } else if (const auto* recordings = kind.get_if<CommandKind::ProjectExportRecordingsDialogUpdate>()) {
        builder.export_recordings_dialog(recordings->dialog);
    } else if (kind.holds<CommandKind::ProjectExportRecordingsDialogClose>()) {
        builder.export_recordings_dialog(std::nullopt);
    } else if (const auto* preview = kind.get_if<CommandKind::ProjectTakePreviewDialogOpen>()) {
        builder.take_preview_dialog(preview->dialog);
    } else if (kind.holds<CommandKind::ProjectTakePreviewDialogClose>()) {
        builder.take_preview_dialog(std::nullopt);
    } else if (const auto* recovery = kind.get_if<CommandKind::ProjectRecoveryDialogOpen>()) {
        // Opening starts a new dialog with just these medias; a list from a dialog already open is
        // replaced, unlike in the add command below.
        builder.recovery_dialog(quorel_store::RecoveryDialog{recovery->medias});
    } else if (const auto* more = kind.get_if<CommandKind::ProjectRecoveryDialogMediasAdd>()) {
        // A closed dialog counts as an empty one, so adding medias also opens it. With a in the
        // open dialog, adding b gives a, b; with none open, it gives b alone. Entries are appended
        // without a search for duplicates.
        quorel_store::RecoveryDialog dialog = project.recovery_dialog.value_or(quorel_store::RecoveryDialog{});
        dialog.medias.insert(dialog.medias.end(), more->medias.begin(), more->medias.end());
        builder.recovery_dialog(std::move(dialog));
    } else if (kind.holds<CommandKind::ProjectRecoveryDialogClose>()) {
        builder.recovery_dialog(std::nullopt);
    } else {
        return false;
    }
    std::move(builder).finish(patches);
    return true;
}

}  // namespace

// Tries the kinds in turn. A refusal is returned as a value, just like a success, so the reducer
// stops there; only nullopt lets it try the next arm.
std::optional<ReduceResult> run_editor_arm(const Project& project, const std::string& project_id,
                                           const GenericCommand& command, Patches& patches) {
    const auto& kind = command.kind;
    // The target has to be checked ahead of set_project_field, which handles the same kind and
    // writes the size without looking at it.
    if (const auto* target = kind.get_if<CommandKind::ProjectRenderTargetUpdate>()) {
        if (auto bounded = check_render_target(target->target); !bounded.has_value()) {
            return bounded;
        }
    }
    if (set_project_field(project, project_id, kind, patches)) {
        return ReduceResult{};
    }
    if (const auto* main_clip = kind.get_if<CommandKind::ProjectTakePreviewDialogMainClipIdUpdate>()) {
        // With no preview dialog open there is nothing to change. The command is still handled: it
        // succeeds and writes no patch, instead of opening a dialog or falling through to the next
        // arm.
        if (project.take_preview_dialog.has_value()) {
            // The patch replaces the dialog as a whole, so the current one is copied first to keep
            // its other fields.
            quorel_store::TakePreviewDialog dialog = *project.take_preview_dialog;
            dialog.main_clip_id = main_clip->main_clip_id;
            ProjectPatchBuilder builder(project, ProjectScope{project_id});
            builder.take_preview_dialog(std::move(dialog));
            std::move(builder).finish(patches);
        }
        return ReduceResult{};
    }
    if (const auto* batch = kind.get_if<CommandKind::ProjectSourceBindingBatchUpdate>()) {
        bind_sources(project, project_id, batch->bindings, patches);
        return ReduceResult{};
    }
    if (const auto* create = kind.get_if<CommandKind::TakeCreate>()) {
        // A recording's times come from the capture; out of range, no save
        // could write the project again.
        if (auto finite = check_finite_take(create->take, "take"); !finite.has_value()) {
            return finite;
        }
        // All medias are checked before the first is inserted. If the second of three has a bad
        // duration, none of them reaches the patches. The id goes into the field path, so the
        // refusal names the media, as in medias.m1.duration.
        for (const auto& media : create->medias) {
            if (auto finite = check_finite_media(media, "medias." + media.id); !finite.has_value()) {
                return finite;
            }
        }
        // Only the medias are written here, each under its own id. The take has been checked by
        // now but is not inserted by this arm.
        ProjectPatchBuilder builder(project, ProjectScope{project_id});
        for (const auto& media : create->medias) {
            builder.medias_minsert(media.id, media);
        }
        std::move(builder).finish(patches);
        return ReduceResult{};
    }
    if (kind.holds<CommandKind::TakeDelete>()) {
        return delete_take_segments(project, project_id, command, patches);
    }
    if (const auto* offsets = kind.get_if<CommandKind::ClipStartOffsetUpdateAllForMedia>()) {
        return update_clip_offsets(project, project_id, *offsets, patches);
    }
    if (const auto* contents = kind.get_if<CommandKind::ProjectContentsDelete>()) {
        delete_contents(project, project_id, *contents, patches);
        return ReduceResult{};
    }
    return std::nullopt;
}

}  // namespace quorel_store_core
