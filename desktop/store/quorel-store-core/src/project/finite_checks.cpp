// The checks that a project's times are finite numbers in range and its
// render target a size the renderer takes, before a command or a loaded
// project is let in.

#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quorel_interval_utils/fixed_time.hpp"
#include "quorel_store_core/reduce.hpp"

namespace quorel_store_core {
namespace {

using quorel_store::Project;
using quorel_store::SceneTimelineSegment;
using quorel_store::SceneTimelineSegmentKind;

// A clip's offset into its media: a place in the file, never before its
// start (a renderer and a player would read it as a huge unsigned time).
ReduceResult check_start_offset(double value, std::string_view field) {
    // Running the finite check first also settles NaN, which the comparison with 0.0 below would
    // let through.
    if (auto finite = check_finite(value, field); !finite.has_value()) {
        return finite;
    }
    if (value < 0.0) {
        return refusal(fmt::format("{} is negative: {}", field, value));
    }
    return {};
}

// Video and audio clips both carry clip_start, so one template serves the two kinds. The field
// path passed in already ends in .kind.
template <typename Clip>
ReduceResult check_finite_clip_kind(const Clip& clip, const std::string& field) {
    return check_finite(clip.clip_start, field + ".clip_start");
}

// Returns the first failure it meets: the three times that all segments have, then those of the
// clip kind. A layout segment has no further times and passes after the first loop.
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
            // An absent filter is valid and skipped. One that is set goes through the same check
            // as a time, so it must be finite and within the same range.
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

// The base of the other time checks here. The two tests are separate so that the message tells a
// NaN or infinity from a finite number that is too large, and time_in_range is only asked about
// finite values. The field path is used for the message alone.
ReduceResult check_finite(double value, std::string_view field) {
    if (!std::isfinite(value)) {
        return refusal(fmt::format("{} is not a finite number", field));
    }
    if (!quorel_interval_utils::time_in_range(value)) {
        return refusal(fmt::format("{} is out of range: {}", field, value));
    }
    return {};
}

// A media without a duration is accepted; only a duration that is present has to pass.
ReduceResult check_finite_media(const quorel_store::Media& media, const std::string& field) {
    if (media.duration.has_value()) {
        return check_finite(*media.duration, field + ".duration");
    }
    return {};
}

// Serves both a take that arrives in a command and the takes of a whole project, hence the field
// prefix. A take without an end, or a clip without a duration, is valid.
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
        // Start offsets get the stricter check. With the prefix take, a clip c1 at -0.5 is refused
        // as: take.clips.c1.start_offset is negative: -0.5.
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
    // Both limits are inclusive, and width and height share them. One side outside is enough for a
    // refusal, whose message gives both sides and both limits.
    const auto within = [](std::int32_t side) { return side >= kMinRenderSide && side <= kMaxRenderSide; };
    if (!within(target.width) || !within(target.height)) {
        return refusal(fmt::format("render target {}x{} is out of range: each side must be from {} to {}",
                                   target.width, target.height, kMinRenderSide, kMaxRenderSide));
    }
    return {};
}

// Walks the project from its own fields down to the timeline segments and stops at the first
// failure, so a project with several bad values reports one at a time. Nothing is corrected on the
// way. The paths are built as the walk descends, for example
// project.scenes.s1.timeline.segments.g1.kind.clip_start.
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
        // The script time is optional, and a scene without one goes straight on to its takes.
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

}  // namespace quorel_store_core
