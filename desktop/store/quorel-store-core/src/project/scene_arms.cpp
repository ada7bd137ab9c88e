// The project reducer's scene arms: creation, ordering and navigation, and
// deletion, split and merge. Scene order is the order of the `seq` keys.

#include <map>
#include <utility>

#include "arms.hpp"
#include "quorel_rich_text/rich_text.hpp"
#include "quorel_store/patch_builders.hpp"
#include "quorel_store_core/scene_names.hpp"
#include "quorel_store_core/sequence.hpp"
#include "quorel_timeline_ops/op_segment.hpp"

namespace quorel_store_core {
namespace {

using quorel_store::CommandKind;
using quorel_store::GenericCommand;
using quorel_store::Project;
using quorel_store::ProjectPatchBuilder;
using quorel_store::ProjectScope;
using quorel_store::Scene;
using quorel_store::SceneTimelineSegment;
using quorel_store::SceneTimelineSegmentKind;

// Null covers both a command without a scope and one whose scope is of another type.
const quorel_store::SceneScope* scene_scope_of(const GenericCommand& command) {
    return command.scope.has_value() ? command.scope->get_if<quorel_store::SceneScope>() : nullptr;
}

// The scene arrives ready-made in the command, id included. Only its `seq` is replaced, by a key
// generated from `after` and `before`, so whatever key the caller sent is ignored.
ReduceResult create_scene(const Project& project, const std::string& project_id,
                          const CommandKind::ProjectSceneCreate& command, Patches& patches) {
    auto seq = generate_lseq(project.scenes, command.after, command.before);
    if (!seq.has_value()) {
        return refusal(std::move(seq.error()));
    }
    Scene scene = command.scene;
    scene.seq = std::move(*seq);
    ProjectPatchBuilder builder(project, ProjectScope{project_id});
    // An unset flag counts as false, so a new scene takes the focus unless the command says
    // otherwise.
    if (!command.prevent_focus.value_or(false)) {
        builder.active_scene(std::string(scene.id));
    }
    // The id is copied first because the scene is moved from in the same call that needs its id as
    // the key.
    quorel_store::Id scene_id = scene.id;
    builder.scenes_minsert(std::move(scene_id), std::move(scene));
    std::move(builder).finish(patches);
    return {};
}

// Only the keys take part in placing the moved scenes.
struct SequenceKey {
    quorel_store::LSeq seq;
};

// Places the listed scenes one after another in list order, each behind the one before. With
// scenes A B C D, moving D and A between B and C gives B D A C.
ReduceResult move_scenes(const Project& project, const std::string& project_id,
                         const CommandKind::ProjectScenesMove& command, Patches& patches) {
    // All ids are checked before the first patch is written. The unchecked find in the loop below
    // relies on this.
    for (const std::string& id : command.scenes) {
        if (!project.scenes.contains(id)) {
            return refusal("Scene " + id + " not found");
        }
    }
    // A working copy of the keys, since the project itself is const. Each new key is stored here
    // so that the next one is generated against the positions already handed out.
    std::map<std::string, SequenceKey, std::less<>> working;
    for (const auto& [id, scene] : project.scenes) {
        working.emplace(id, SequenceKey{scene.seq});
    }
    // Starts as the requested predecessor and then becomes the scene just moved. `before` stays
    // the same throughout, which keeps the whole run in front of it.
    std::optional<std::string> anchor = command.after;
    for (const std::string& id : command.scenes) {
        auto seq = generate_lseq(working, anchor, command.before);
        if (!seq.has_value()) {
            return refusal(std::move(seq.error()));
        }
        quorel_store::ScenePatchBuilder builder(project.scenes.find(id)->second,
                                                quorel_store::SceneScope{project_id, id});
        // Passed as a copy, because the key is moved into `working` right after.
        builder.seq(*seq);
        std::move(builder).finish(patches);
        working[id].seq = std::move(*seq);
        anchor = id;
    }
    return {};
}

// Focus moves to the neighbour scene, its script's caret at `caret`.
ReduceResult move_to_scene(const Project& project, const std::string& project_id, const GenericCommand& command,
                           bool previous, Patches& patches) {
    const auto* scope = scene_scope_of(command);
    if (scope == nullptr) {
        return refusal("Expected a scene scope");
    }
    const auto neighbours = sequence_neighbours(project.scenes, scope->scene_id);
    const Scene* target = previous ? neighbours.previous : neighbours.following;
    // At the first or last scene there is nowhere to go. That is a success without patches, not a
    // refusal.
    if (target == nullptr) {
        return {};
    }
    if (target->script.has_value()) {
        quorel_store::RichText script = *target->script;
        // Going back puts the caret at the end of the script, going forward at position 1, or at 0
        // if the script has no content.
        const std::uint64_t caret =
            previous ? quorel_rich_text::end_position(script) : (script.content.empty() ? 0 : 1);
        // Equal ends make this a plain caret with nothing selected.
        script.selection = quorel_store::Selection{caret, caret};
        quorel_store::ScenePatchBuilder builder(*target, quorel_store::SceneScope{project_id, std::string(target->id)});
        builder.script(std::move(script));
        std::move(builder).finish(patches);
    }
    // The focus moves even when the target has no script, in which case no caret is set.
    ProjectPatchBuilder builder(project, ProjectScope{project_id});
    builder.active_scene(std::string(target->id));
    std::move(builder).finish(patches);
    return {};
}

// Removes the scene and, only if it was the active one, hands the focus on. Deleting another scene
// leaves the focus alone.
ReduceResult delete_scene(const Project& project, const std::string& project_id, const GenericCommand& command,
                          Patches& patches) {
    const auto* scope = scene_scope_of(command);
    if (scope == nullptr) {
        return refusal("Expected a scene scope");
    }
    ProjectPatchBuilder builder(project, ProjectScope{project_id});
    builder.scenes_mremove(scope->scene_id);
    if (project.active_scene == scope->scene_id) {
        // The removal so far exists only in the builder, so the project still knows the scene and
        // its neighbours.
        const auto neighbours = sequence_neighbours(project.scenes, scope->scene_id);
        // The previous scene is preferred. With A B C, deleting an active B activates A, deleting
        // an active A activates B, and deleting the last remaining scene clears the focus.
        const Scene* next_active = neighbours.previous != nullptr ? neighbours.previous : neighbours.following;
        builder.active_scene(next_active != nullptr ? std::optional<std::string>(next_active->id) : std::nullopt);
    }
    std::move(builder).finish(patches);
    return {};
}

// A clip segment that plays a take of the scene `from` plays it from `to`.
template <typename Clip>
bool renamed_clip(SceneTimelineSegment& segment, std::string_view from, std::string_view to) {
    // Returns true only if the segment was changed. split_scene uses this to patch only the
    // timelines that need it.
    auto* clip = segment.kind.get_if<Clip>();
    if (clip == nullptr || clip->scene_id != from) {
        return false;
    }
    clip->scene_id = to;
    return true;
}

// A segment holds one kind, so at most one of the two calls can change it. Layout segments match
// neither and give false.
bool rename_scene_reference(SceneTimelineSegment& segment, std::string_view from, std::string_view to) {
    return renamed_clip<SceneTimelineSegmentKind::VideoClip>(segment, from, to) ||
           renamed_clip<SceneTimelineSegmentKind::AudioClip>(segment, from, to);
}

// The head of the script keeps the scene's takes and timeline under a new id,
// in the scene's place; the scene's own id goes to the tail, a new empty
// scene right after it. Whatever named the takes through the old id (clip
// segments in every timeline, the take preview, the selection) follows them
// to the new id in the same command, or clip lookups and take deletion would
// miss them.
ReduceResult split_scene(const Project& project, const std::string& project_id, const GenericCommand& command,
                         std::int32_t position, Patches& patches) {
    const auto* scope = scene_scope_of(command);
    if (scope == nullptr) {
        return refusal("Expected a scene scope");
    }
    auto found = project.scenes.find(scope->scene_id);
    if (found == project.scenes.end()) {
        return refusal("Scene not found");
    }
    const quorel_store::Id& old_id = found->first;
    const Scene& scene = found->second;
    if (!scene.script.has_value()) {
        // Without a script there is nothing to split, and the command succeeds without patches.
        return {};
    }
    // This must come before the cast below, which would turn -1 into a huge unsigned position.
    if (position < 0) {
        return refusal("out of range integral type conversion attempted");
    }
    quorel_store::RichText head = *scene.script;
    // Cuts `head` in place and returns the rest, which is why it works on a copy of the scene's
    // script.
    auto tail = quorel_rich_text::split_at(head, static_cast<std::uint64_t>(position));
    if (!tail.has_value()) {
        return refusal(std::move(tail.error().message));
    }

    // The copy carries over `seq`, which is what puts it in the old scene's place, along with the
    // takes and the timeline.
    Scene kept = scene;
    kept.id = quorel_timeline_ops::new_segment_id();
    kept.script = std::move(head);
    // The scene's own clips name their takes by scene id as well, so they must be switched to the
    // new id along with the takes.
    for (auto& [segment_id, segment] : kept.timeline.segments) {
        rename_scene_reference(segment, old_id, kept.id);
    }

    // Also starts as a copy, so it keeps the old id and all the fields not replaced below.
    Scene added = scene;
    const auto neighbours = sequence_neighbours(project.scenes, old_id);
    // The key lies between the split scene and the one after it. If the split scene is the last,
    // there is no upper limit.
    added.seq = lseq_between(scene.seq, neighbours.following != nullptr
                                            ? std::optional<quorel_store::LSeq>(neighbours.following->seq)
                                            : std::nullopt);
    added.script = std::move(*tail);
    added.takes.clear();
    added.timeline = quorel_store::SceneTimeline{};
    // The names of all scenes are collected, the split one's included. Unnamed scenes add nothing.
    std::vector<std::string> names;
    for (const auto& [id, other] : project.scenes) {
        if (other.name.has_value()) {
            names.push_back(*other.name);
        }
    }
    added.name = next_scene_name(scene.name, names);

    ProjectPatchBuilder builder(project, ProjectScope{project_id});
    // The old id now names the tail, so the focus lands on the scene that holds the text after the
    // split point.
    builder.active_scene(std::string(old_id));
    // Copied before `kept` is moved from on the next line. The selection, the dialog and the other
    // timelines below still need it.
    const std::string kept_id(kept.id);
    builder.scenes_minsert(kept_id, std::move(kept));
    // Inserting under the existing id replaces that entry, so no separate removal is needed.
    builder.scenes_minsert(old_id, std::move(added));
    std::vector<quorel_store::TimelineSelection> selection = project.timeline_selection;
    // The selection is written only if an entry changed. Entries of the old scene follow its
    // segments, which now live under the new id.
    bool selection_renamed = false;
    for (auto& entry : selection) {
        if (entry.scene_id == old_id) {
            entry.scene_id = kept_id;
            selection_renamed = true;
        }
    }
    if (selection_renamed) {
        builder.timeline_selection(std::move(selection));
    }
    if (project.take_preview_dialog.has_value() && project.take_preview_dialog->scene_id == old_id) {
        quorel_store::TakePreviewDialog dialog = *project.take_preview_dialog;
        dialog.scene_id = kept_id;
        builder.take_preview_dialog(std::move(dialog));
    }
    std::move(builder).finish(patches);

    // Clips in other scenes can play takes of the split scene too. If a clip in B plays a take of
    // S and S is split into the new N and S, that clip must now name N. The old scene is skipped,
    // since both halves were written in full above.
    for (const auto& [id, other] : project.scenes) {
        if (id == old_id) {
            continue;
        }
        // Created on the first renamed segment, so a timeline that never refers to the old scene
        // gets no patch.
        std::optional<quorel_store::SceneTimelinePatchBuilder> timeline;
        for (const auto& [segment_id, segment] : other.timeline.segments) {
            SceneTimelineSegment renamed = segment;
            if (!rename_scene_reference(renamed, old_id, kept_id)) {
                continue;
            }
            if (!timeline.has_value()) {
                timeline.emplace(other.timeline, quorel_store::SceneTimelineScope{project_id, std::string(id)});
            }
            // The segment keeps its own id, so this replaces it where it is.
            timeline->segments_minsert(segment_id, std::move(renamed));
        }
        if (timeline.has_value()) {
            std::move(*timeline).finish(patches);
        }
    }
    return {};
}

// The previous scene survives with its id, key, takes and timeline, and takes in the script of the
// scene in the scope. It also becomes the active scene.
ReduceResult merge_with_previous(const Project& project, const std::string& project_id,
                                 const GenericCommand& command, Patches& patches) {
    const auto* scope = scene_scope_of(command);
    if (scope == nullptr) {
        return refusal("Expected a scene scope");
    }
    const auto neighbours = sequence_neighbours(project.scenes, scope->scene_id);
    if (neighbours.previous == nullptr) {
        return refusal("No previous scene to merge with");
    }
    Scene merged = *neighbours.previous;
    const auto& script = neighbours.item->script;
    // With two scripts the second is appended to the first. If only the removed scene has one, it
    // is taken over as it is, and otherwise the previous scene's script stays unchanged.
    if (merged.script.has_value() && script.has_value()) {
        quorel_rich_text::append(*merged.script, *script);
    } else if (script.has_value()) {
        merged.script = script;
    }
    ProjectPatchBuilder builder(project, ProjectScope{project_id});
    builder.scenes_mremove(scope->scene_id);
    builder.active_scene(std::string(merged.id));
    quorel_store::Id merged_id = merged.id;
    builder.scenes_minsert(std::move(merged_id), std::move(merged));
    std::move(builder).finish(patches);
    return {};
}

}  // namespace

// An empty optional means the command is not one of these kinds. A contained result means it was
// handled here, even if it was refused or produced no patches.
std::optional<ReduceResult> run_scene_arm(const Project& project, const std::string& project_id,
                                          const GenericCommand& command, Patches& patches) {
    const auto& kind = command.kind;
    if (const auto* create = kind.get_if<CommandKind::ProjectSceneCreate>()) {
        return create_scene(project, project_id, *create, patches);
    }
    if (const auto* moved = kind.get_if<CommandKind::ProjectScenesMove>()) {
        return move_scenes(project, project_id, *moved, patches);
    }
    if (kind.holds<CommandKind::ProjectActiveSceneUpdate>()) {
        // Unlike the other arms that read the scene scope, this one doesn't refuse when it is
        // absent: that clears the active scene.
        const auto* scope = scene_scope_of(command);
        ProjectPatchBuilder builder(project, ProjectScope{project_id});
        builder.active_scene(scope != nullptr ? std::optional<std::string>(scope->scene_id) : std::nullopt);
        std::move(builder).finish(patches);
        return ReduceResult{};
    }
    if (kind.holds<CommandKind::ProjectMoveToEndOfPreviousScene>()) {
        return move_to_scene(project, project_id, command, true, patches);
    }
    if (kind.holds<CommandKind::ProjectMoveToStartOfNextScene>()) {
        return move_to_scene(project, project_id, command, false, patches);
    }
    if (kind.holds<CommandKind::ProjectSceneDelete>()) {
        return delete_scene(project, project_id, command, patches);
    }
    if (const auto* split = kind.get_if<CommandKind::ProjectSceneSplit>()) {
        return split_scene(project, project_id, command, split->position, patches);
    }
    if (kind.holds<CommandKind::ProjectSceneMergeWithPrevious>()) {
        return merge_with_previous(project, project_id, command, patches);
    }
    return std::nullopt;
}

}  // namespace quorel_store_core
