/*
 * Turns a project into an export timeline by resolving its scenes once and walking the resolved
 * video and audio layers through the same two templates. Each placed segment is followed from its
 * clip to the media and on to a path and a duration; the first of these that is missing logs a
 * warning and drops the segment, not the track. A resolver error ends the conversion before any
 * track is made. The options are only read, to swap a media's location for its copy.
 */
#include "quorel_export_timeline_adapter/convert.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "quorel_json/debug.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_time/ticks.hpp"

namespace quorel_export_timeline_adapter {
namespace {

using quorel_export_timeline::ExportClip;
using quorel_export_timeline::ExportTrack;
using quorel_store::SceneTimelineSegmentKind;

constexpr std::string_view kTarget = "quorel_export_timeline_adapter";

// The wording that differs between the video and the audio pass. The media id is appended straight
// after it, so the text has to end in its own separator.
struct Section {
    std::string_view duration_warning;
};

// Clip selects the segment kind to look for. An empty result means "leave this segment out", and
// the caller goes on with the next one.
template <typename Clip>
std::optional<ExportClip> convert_segment(const quorel_store::Project& project, const ConversionOptions& options,
                                          const quorel_store_core::ResolvedSegment& placed, const Section& section) {
    const auto* kind = placed.segment->kind.get_if<Clip>();
    // A segment of another kind is passed over without a warning.
    if (kind == nullptr) {
        return std::nullopt;
    }
    const auto* clip = quorel_store_core::find_clip(project, kind->scene_id, kind->take_id, kind->clip_id);
    if (clip == nullptr) {
        quorel_log::warn(kTarget, "Clip not found: {}", kind->clip_id);
        return std::nullopt;
    }
    const auto* media = quorel_store_core::find_media(project, clip->media);
    if (media == nullptr) {
        quorel_log::warn(kTarget, "Media not found: {}", clip->media);
        return std::nullopt;
    }
    std::filesystem::path path;
    // The remapped file is looked up before the location, so it wins over an existing one and also
    // makes a media without a location exportable.
    if (const auto remapped = options.remapped_medias.find(std::string(media->id)); remapped != options.remapped_medias.end()) {
        path = remapped->second;
    } else if (media->location) {
        path = *media->location;
    } else {
        quorel_log::warn(kTarget, "Media is not ready, skipping segment: {}", media->id);
        return std::nullopt;
    }
    // Checked after the path, so a media lacking both gets just the "not ready" warning. A
    // remapped file does not stand in for a missing duration.
    if (!media->duration) {
        quorel_log::warn(kTarget, "{}{}", section.duration_warning, media->id);
        return std::nullopt;
    }
    // The media's own times are the store's seconds; the placed ones are ticks already.
    return ExportClip{std::move(path),       quorel_time::ticks_from_seconds(*media->duration),
                      placed.segment->group, quorel_time::ticks_from_seconds(clip->start_offset + kind->clip_start),
                      {placed.start},        {placed.end}};
}

// One track per layer, in the resolver's order of content kinds (none set
// first); a layer whose segments were all left out stays as an empty track.
template <typename Clip, typename Layers>
std::vector<ExportTrack> convert_layers(const quorel_store::Project& project, const ConversionOptions& options,
                                        const Layers& by_kind, const Section& section) {
    std::vector<ExportTrack> tracks;
    for (const auto& [content_kind, layers] : by_kind) {
        for (const auto& layer : layers) {
            ExportTrack track;
            for (const auto& placed : layer) {
                if (auto clip = convert_segment<Clip>(project, options, placed, section)) {
                    track.clips.push_back(std::move(*clip));
                }
            }
            // Pushed whether or not it has clips, so track positions keep matching the resolved
            // layers.
            tracks.push_back(std::move(track));
        }
    }
    return tracks;
}

}  // namespace

std::string debug_text(const ConversionOptions& options) {
    std::string out;
    quorel_json::DebugRecord record(out, "ConversionOptions");
    // Record and sequence append to the same string as the direct writes below, so the calls must
    // follow the order of the text, and the inner one is finished before the outer.
    quorel_json::DebugSequence medias(record.member("remapped_medias"), '{', '}');
    for (const auto& [id, path] : options.remapped_medias) {
        medias.next();
        quorel_json::debug_string(out, id);
        out += ": ";
        quorel_json::debug_string(out, path.native());
    }
    medias.finish();
    record.finish();
    return out;
}

std::expected<quorel_export_timeline::ExportTimeline, std::string> convert_timeline(const quorel_store::Project& project,
                                                                                    ConversionOptions options) {
    // Has to come first: both passes below read the layers it places on the project's timeline.
    auto resolved = TRY(quorel_store_core::resolved_timeline(project));
    quorel_export_timeline::ExportTimeline timeline;
    timeline.name = project.name;
    timeline.video_tracks = convert_layers<SceneTimelineSegmentKind::VideoClip>(
        project, options, resolved.video_layers, Section{"Video media does not have a duration, skipping segment: "});
    timeline.audio_tracks = convert_layers<SceneTimelineSegmentKind::AudioClip>(
        project, options, resolved.audio_layers, Section{"Audio media does not have a duration, skipping segment: "});
    // Fixed, whatever the project holds.
    timeline.frame_rate = 60;
    // A negative size becomes 0 before the cast; -1 cast directly would turn into 4294967295.
    timeline.width = static_cast<std::uint32_t>(std::max(0, project.render_target.width));
    timeline.height = static_cast<std::uint32_t>(std::max(0, project.render_target.height));
    return timeline;
}

}  // namespace quorel_export_timeline_adapter
