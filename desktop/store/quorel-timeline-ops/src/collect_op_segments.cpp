/*
 * Turns one scene's stored timeline into the flat fixed-point records that the edit operations
 * work on. For each segment it takes the clip reference out of the segment's kind, follows it
 * through the project to the clip, and derives the source length from there. A reference that
 * leads nowhere just leaves that length unset, while a time that cannot be converted ends the
 * whole collection with an error. The records point into the scene but hold only copied numbers
 * from the rest of the project.
 */
#include "quorel_timeline_ops/collect_op_segments.hpp"

#include <fmt/format.h>

#include "quorel_interval_utils/fixed_time.hpp"
#include "quorel_store/model.hpp"

namespace quorel_timeline_ops {
namespace {

// Gives video and audio clips one common shape. The ids are borrowed from the segment's kind, so a
// reference must not outlive it.
struct ClipReference {
    const quorel_store::Id* scene_id;
    const quorel_store::Id* take_id;
    const quorel_store::Id* clip_id;
    double clip_start;
};

std::optional<ClipReference> clip_reference(const quorel_store::SceneTimelineSegmentKind& kind) {
    if (const auto* video = kind.get_if<quorel_store::SceneTimelineSegmentKind::VideoClip>()) {
        return ClipReference{&video->scene_id, &video->take_id, &video->clip_id, video->clip_start};
    }
    if (const auto* audio = kind.get_if<quorel_store::SceneTimelineSegmentKind::AudioClip>()) {
        return ClipReference{&audio->scene_id, &audio->take_id, &audio->clip_id, audio->clip_start};
    }
    return std::nullopt;
}

// The lookup starts from the reference's own scene id, which need not be the scene being
// collected. Null means that one of the three ids was not found.
const quorel_store::Clip* find_clip(const quorel_store::Project& project, const ClipReference& reference) {
    const auto scene = project.scenes.find(*reference.scene_id);
    if (scene == project.scenes.end()) {
        return nullptr;
    }
    const auto take = scene->second.takes.find(*reference.take_id);
    if (take == scene->second.takes.end()) {
        return nullptr;
    }
    const auto clip = take->second.clips.find(*reference.clip_id);
    return clip == take->second.clips.end() ? nullptr : &clip->second;
}

// The clip's own length, else its media's, when either is known.
std::optional<double> source_seconds(const quorel_store::Project& project, const quorel_store::Clip* clip) {
    if (clip == nullptr) {
        return std::nullopt;
    }
    if (clip->duration) {
        return clip->duration;
    }
    const auto media = project.medias.find(clip->media);
    return media == project.medias.end() ? std::nullopt : media->second.duration;
}

}  // namespace

std::expected<SegmentMap, CollectError> collect_op_segments(const quorel_store::Project& project,
                                                            const SegmentLanes& lanes,
                                                            const quorel_store::Scene& scene) {
    SegmentMap map;
    map.reserve(scene.timeline.segments.size());
    for (const auto& [id, segment] : scene.timeline.segments) {
        std::string failure;
        // Returns 0 on failure so that the record can be filled without a check after each
        // conversion; `failure` is tested once, before the record enters the map. If several times
        // of a segment fail, the last message is the one reported.
        const auto fixed = [&](double seconds) -> std::int64_t {
            auto units = quorel_interval_utils::fixed_from_secs(seconds);
            if (!units) {
                failure = std::move(units.error().message);
                return 0;
            }
            return *units;
        };
        OpSegment record;
        record.id = id;
        // The loop binds `segment` by reference, so this address is that of the scene's own
        // element, not of a loop copy.
        record.segment = &segment;
        record.layout = segment.kind.holds<quorel_store::SceneTimelineSegmentKind::Layout>();
        record.group = segment.group ? &*segment.group : nullptr;
        if (const auto reference = clip_reference(segment.kind)) {
            record.clip_start = fixed(reference->clip_start);
            // `source_length` stays empty when the clip is not found or neither it nor its media
            // has a duration.
            if (const auto seconds = source_seconds(project, find_clip(project, *reference))) {
                record.source_length = fixed(*seconds);
            }
        }
        record.start = fixed(segment.start);
        record.duration = fixed(segment.duration);
        const auto lane = lanes.find(record.id);
        record.lane = lane == lanes.end() ? 0 : lane->second;
        if (!failure.empty()) {
            return std::unexpected(CollectError{fmt::format("Segment {}: {}", id, failure)});
        }
        map.emplace(id, std::move(record));
    }
    return map;
}

}  // namespace quorel_timeline_ops
