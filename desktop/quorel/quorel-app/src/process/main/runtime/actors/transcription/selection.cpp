/*
 * Walks every timeline segment of a project and collects the media whose transcript is still
 * missing. Each segment that is an audio clip with a content kind is followed from its scene, take
 * and clip ids to a clip, then to that clip's media. A broken link is logged and that segment
 * passed over, so one dangling id does not stop the rest.
 */
#include "quorel/process/main/runtime/actors/transcription/selection.hpp"

#include "quorel_log/log.hpp"
#include "quorel_store_core/lookups.hpp"

namespace quorel::process::main::runtime::actors::transcription {
namespace {

constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::transcription";

bool needs_transcript(const quorel_store::Media& media) {
    // No status at all counts as never transcribed; a failed attempt is picked up again, and any
    // other status leaves the media out.
    if (!media.transcription_status) {
        return true;
    }
    return media.transcription_status->holds<quorel_store::TranscriptionStatus::Pending>() ||
           media.transcription_status->holds<quorel_store::TranscriptionStatus::Failed>();
}

}  // namespace

// The result holds non-owning pointers, so the media must outlive it. Two segments that use one
// media yield its pointer twice.
std::vector<const quorel_store::Media*> pending_transcription_medias(const quorel_store::Project& project) {
    std::vector<const quorel_store::Media*> selected;
    for (const auto& [scene_id, scene] : project.scenes) {
        for (const auto& [segment_id, segment] : scene.timeline.segments) {
            const auto* audio = segment.kind.get_if<quorel_store::SceneTimelineSegmentKind::AudioClip>();
            if (audio == nullptr || !audio->content_kind) {
                continue;
            }
            const quorel_store::Clip* clip =
                quorel_store_core::find_clip(project, audio->scene_id, audio->take_id, audio->clip_id);
            if (clip == nullptr) {
                quorel_log::warn(kTarget, "Clip {} not found in project for transcription", audio->clip_id);
                continue;
            }
            const quorel_store::Media* media = quorel_store_core::find_media(project, clip->media);
            if (media == nullptr) {
                quorel_log::warn(kTarget, "Media {} not found in project for transcription", clip->media);
                continue;
            }
            if (needs_transcript(*media)) {
                selected.push_back(media);
            }
        }
    }
    return selected;
}

}  // namespace quorel::process::main::runtime::actors::transcription
