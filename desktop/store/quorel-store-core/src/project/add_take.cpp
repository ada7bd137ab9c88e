// Adding a take of one scene to another: a segment for each of its clips,
// a microphone's paired with the picture it was recorded with.

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "quorel_log/log.hpp"
#include "quorel_store/patch_builders.hpp"
#include "quorel_store_core/segment_changes.hpp"
#include "quorel_timeline_ops/ops.hpp"
#include "timeline_edits.hpp"

namespace quorel_store_core::project_edits {
namespace {

enum class ClipSourceKind : std::uint8_t { Camera, Microphone, Screen };

// Gives nothing when the clip's source is not in the project, which callers log before skipping
// the clip. A source that is neither camera nor microphone counts as a screen.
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

// The views point into the take's clips, so the result must not outlive the take. Repeated sources
// collapse: clips from cam, cam and mic give the set {cam, mic}, so takes can match with different
// numbers of clips.
std::set<std::string_view> clip_sources(const quorel_store::Take& take) {
    std::set<std::string_view> sources;
    for (const auto& [id, clip] : take.clips) {
        sources.insert(clip.source);
    }
    return sources;
}

// The segments of the target scene's takes made of the same sources as the
// take added go.
void remove_matching_takes(const quorel_store::Scene& target_scene, const quorel_store::Take& source_take,
                           quorel_store::SceneTimelinePatchBuilder& builder) {
    const auto sources = clip_sources(source_take);
    std::set<std::string_view> matching;
    for (const auto& [id, candidate] : target_scene.takes) {
        // The sets must be equal, not just overlap: a take from {cam, mic} does not replace one
        // from {cam}.
        if (clip_sources(candidate) == sources) {
            matching.insert(id);
        }
    }
    for (const auto& [id, segment] : target_scene.timeline.segments) {
        // Stays null for segments that are neither video nor audio clips, and those are kept.
        const quorel_store::Id* take_id = nullptr;
        if (const auto* video = segment.kind.get_if<SceneTimelineSegmentKind::VideoClip>()) {
            take_id = &video->take_id;
        } else if (const auto* audio = segment.kind.get_if<SceneTimelineSegmentKind::AudioClip>()) {
            take_id = &audio->take_id;
        }
        if (take_id != nullptr && matching.contains(*take_id)) {
            // The removal is only noted in the builder. The scene is const here, so the loop walks
            // an unchanged map.
            builder.segments_mremove(id);
        }
    }
}

// The take's first microphone clip and the picture its sound goes with: the
// first camera clip, else the first screen clip. Either is null when none.
struct PairedClips {
    const quorel_store::Clip* microphone = nullptr;
    const quorel_store::Clip* paired = nullptr;
};

// First means first in the order of the take's clip map. A clip whose source is missing is logged
// and cannot take part in the pair.
PairedClips paired_clips(const Project& project, const quorel_store::Take& take) {
    const quorel_store::Clip* camera = nullptr;
    const quorel_store::Clip* microphone = nullptr;
    const quorel_store::Clip* screen = nullptr;
    for (const auto& [id, clip] : take.clips) {
        const auto kind = clip_source_kind(project, clip);
        if (!kind.has_value()) {
            quorel_log::error(kProjectTarget, "Source take references a source that does not exist: {}", clip.source);
            continue;
        }
        const quorel_store::Clip*& slot = *kind == ClipSourceKind::Camera       ? camera
                                          : *kind == ClipSourceKind::Microphone ? microphone
                                                                                : screen;
        // Later clips of the same kind do not replace the first one found.
        if (slot == nullptr) {
            slot = &clip;
        }
    }
    // Without a microphone there is nothing to pair, so the picture is null even if the take has a
    // camera. With microphone, camera and screen the camera wins; with a microphone alone the
    // picture stays null.
    return {microphone, microphone == nullptr ? nullptr : camera != nullptr ? camera : screen};
}

// The new segment of one clip at the scene's start, its length, group and
// time of creation still to be given.
SceneTimelineSegment clip_segment(const CommandKind::ProjectTimelineTakeAddToScene& command,
                                  const quorel_store::Clip& clip, ClipSourceKind kind,
                                  const std::optional<std::string>& collapse_group) {
    // The segment keeps the ids of the source scene, take and clip, so it refers to the recording
    // where it lies and does not copy the take into the target scene.
    SceneTimelineSegment segment;
    segment.id = quorel_timeline_ops::new_segment_id();
    segment.start = 0.0;
    segment.edited = false;
    segment.order = 0;
    if (kind == ClipSourceKind::Microphone) {
        segment.kind = SceneTimelineSegmentKind{SceneTimelineSegmentKind::AudioClip{
            command.take_scene_id, command.take_id, std::string(clip.id), 0.0, collapse_group, std::nullopt, std::nullopt,
            std::nullopt, quorel_store::AudioContentKind::Microphone}};
    } else {
        segment.kind = SceneTimelineSegmentKind{SceneTimelineSegmentKind::VideoClip{
            command.take_scene_id, command.take_id, std::string(clip.id), 0.0, collapse_group,
            kind == ClipSourceKind::Camera ? quorel_store::VideoContentKind::Camera
                                           : quorel_store::VideoContentKind::Screen}};
    }
    return segment;
}

}  // namespace

// Checks the scope, both scenes and the take before building anything. Changes gather in the
// builder and reach frame.patches only through finish at the end, so each refusal, even one
// halfway through the clips, leaves the frame's patches untouched.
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
                                                    quorel_store::SceneTimelineScope{frame.project_id, std::string(target_scene.id)});
    // Looks only at segments already on the target timeline, so the ones added below are not at
    // risk even when the take comes from the target scene itself.
    if (command.replace_matching) {
        remove_matching_takes(target_scene, source_take, builder);
    }
    const auto [microphone, paired] = paired_clips(project, source_take);
    std::optional<std::string> pairing;
    // A pair exists only when there is both a microphone and a picture; paired is null in the
    // other cases. The segment id generator serves here as a source of a fresh id.
    if (paired != nullptr) {
        pairing = quorel_timeline_ops::new_segment_id();
    }
    // Shared by all segments of this take, while the pairing id covers just two of them. For a
    // camera, a screen and a microphone clip, all three get this group, the camera and microphone
    // also share a collapse group, and the screen has none.
    const std::string group = quorel_timeline_ops::new_segment_id();
    // A clip that cannot be used is logged and skipped, and the rest of the take is still added.
    // Only a failing clock refuses the whole command.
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
        // A clip without its own duration runs to the end of its media: with media of 12.5 and an
        // offset of 2.5 the segment lasts 10.
        const double duration = clip.duration.value_or(media_duration - clip.start_offset);
        // The finite checks are needed beside the comparisons, because a comparison with NaN is
        // false and would let the value through. An offset equal to the media's duration is
        // rejected too.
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
        // Comparing addresses works because paired_clips walked this same map and returned
        // pointers to its elements. The loop must therefore bind clips by reference; a copy would
        // match neither pointer.
        const bool is_paired = pairing.has_value() && (&clip == microphone || &clip == paired);
        std::optional<std::string> collapse_group = is_paired ? pairing : std::nullopt;
        SceneTimelineSegment segment = clip_segment(command, clip, *kind, collapse_group);
        segment.duration = duration;
        segment.group = group;
        segment.created_at = *now;
        // Copied out before the call, since the segment is moved in the same argument list and its
        // id could otherwise be read after the move.
        quorel_store::Id segment_id = segment.id;
        builder.segments_minsert(std::move(segment_id), std::move(segment));
    }
    // Hands the collected removals and insertions over to the frame; without this call the command
    // would succeed and change nothing.
    std::move(builder).finish(frame.patches);
    return {};
}

}  // namespace quorel_store_core::project_edits
