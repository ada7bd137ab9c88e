// The reducers of the objects inside a project that single commands set
// field by field: its playback, a media, a take and a project source.

#include <cmath>
#include <utility>

#include "quorel_interval_utils/fixed_time.hpp"
#include "quorel_store/camera_bounds.hpp"
#include "quorel_store/patch_builders.hpp"
#include "quorel_store/screen_bounds.hpp"
#include "quorel_store_core/reduce.hpp"

namespace quorel_store_core {
namespace {

using quorel_store::CommandKind;
using quorel_store::GenericCommand;

}  // namespace

// Returns an empty result when the configuration may be stored and a refusal otherwise. An absent
// configuration, a screen without a region and any kind other than camera or screen pass
// unchecked. `field` names the value in the camera message only; the screen message has fixed
// wording.
ReduceResult check_source_configuration(const std::optional<quorel_store::SourceConfiguration>& configuration,
                                        std::string_view field) {
    if (!configuration) {
        return {};
    }
    if (const auto* camera = configuration->get_if<quorel_store::SourceConfiguration::Camera>()) {
        if (quorel_store::camera_configuration_in_bounds(camera->width, camera->height, camera->framerate)) {
            return {};
        }
        return refusal(fmt::format("{} of a camera, {}x{} at {} frames a second, is out of range: each side must be "
                                   "from 1 to {} and the frame rate above 0 and at most {}",
                                   field, camera->width, camera->height, camera->framerate,
                                   quorel_store::kLargestCameraSide, quorel_store::kFastestCameraFrameRate));
    }
    // get_if gives null for a configuration of another kind, so the pointer is tested before the
    // region is read. The region is optional as well, and without one there is nothing to bound.
    const auto* screen = configuration->get_if<quorel_store::SourceConfiguration::Screen>();
    if (screen == nullptr || !screen->region) {
        return {};
    }
    const quorel_store::ScreenRegion& region = *screen->region;
    if (quorel_store::screen_region_in_bounds(region.x, region.y, region.width, region.height)) {
        return {};
    }
    // Held as a signed 64-bit value so that -kLargest below is a true negative number in the
    // message, whatever integer type the constant has.
    constexpr std::int64_t kLargest = quorel_store::kLargestScreenSide;
    return refusal(fmt::format("screen region {}x{} at ({}, {}) is out of range: each side must be from 1 to {} and "
                               "each coordinate from {} to {}",
                               region.width, region.height, region.x, region.y, kLargest, -kLargest, kLargest));
}

namespace {

}  // namespace

// The order of the result is fixed: id first, then name. A camera with id "c1" and name "Desk"
// gives {"c1", "Desk"}, while a screen with the same two values gives {"Desk"}.
std::vector<std::string> affinities_for_source(const quorel_store::Source& source) {
    // A camera or microphone is known by its id and its name, a screen by its
    // name alone.
    if (source.kind.holds<quorel_store::SourceKind::Screen>()) {
        return {source.name};
    }
    return {source.id, source.name};
}

// Answers one command kind and ignores the others with an empty result. Both numbers are tested
// before the builder exists, so a refused update leaves `patches` as it was. The current playback
// is not read: the four fields are set from the command whether or not they differ from the stored
// ones.
ReduceResult reduce_playback(const quorel_store::Playback& /*playback*/, const std::string& project_id,
                             const GenericCommand& command, Patches& patches) {
    const auto* update = command.kind.get_if<CommandKind::PlaybackUpdate>();
    if (update == nullptr) {
        return {};
    }
    if (auto finite = check_finite(update->time, "time"); !finite.has_value()) {
        return finite;
    }
    if (auto finite = check_finite(update->duration, "duration"); !finite.has_value()) {
        return finite;
    }
    quorel_store::PlaybackPatchBuilder builder(quorel_store::PlaybackScope{project_id});
    builder.time(update->time);
    builder.duration(update->duration);
    builder.status(update->status);
    builder.video_metadata(update->video_metadata);
    std::move(builder).finish(patches);
    return {};
}

// One command sets one field. The builder is created up front but reaches `patches` only through
// finish at the end, so the early returns for a refused duration or an unrelated command add
// nothing.
ReduceResult reduce_media(const quorel_store::Media& /*media*/, const quorel_store::MediaScope& scope,
                          const GenericCommand& command, Patches& patches) {
    const auto& kind = command.kind;
    quorel_store::MediaPatchBuilder builder(scope);
    if (const auto* status = kind.get_if<CommandKind::MediaStatusUpdate>()) {
        builder.status(status->status);
    } else if (const auto* duration = kind.get_if<CommandKind::MediaDurationUpdate>()) {
        // A missing duration is a legal value: it skips the finite test and is passed to the
        // builder as missing.
        if (duration->duration.has_value()) {
            if (auto finite = check_finite(*duration->duration, "duration"); !finite.has_value()) {
                return finite;
            }
        }
        builder.duration(duration->duration);
    } else if (const auto* location = kind.get_if<CommandKind::MediaLocationUpdate>()) {
        builder.location(location->location);
    } else if (const auto* transcription = kind.get_if<CommandKind::MediaTranscriptionStatusUpdate>()) {
        builder.transcription_status(transcription->status);
    } else {
        return {};
    }
    std::move(builder).finish(patches);
    return {};
}

// Unlike the playback and media reducers, this one does not stop at its own fields. After a name
// or end time update, and for other commands too, it hands the command on to reduce_take_domains,
// so patches for the take itself come before those from below it.
ReduceResult reduce_take(const quorel_store::Take& take, const quorel_store::TakeScope& scope,
                         const GenericCommand& command, Patches& patches) {
    const auto& kind = command.kind;
    if (const auto* name = kind.get_if<CommandKind::TakeNameUpdate>()) {
        quorel_store::TakePatchBuilder builder(take, scope);
        builder.name(name->name);
        std::move(builder).finish(patches);
    } else if (const auto* ended = kind.get_if<CommandKind::TakeEndedAtUpdate>()) {
        // A refusal here returns at once, so the walk below the take is skipped too.
        if (auto finite = check_finite(ended->ended_at, "ended_at"); !finite.has_value()) {
            return finite;
        }
        quorel_store::TakePatchBuilder builder(take, scope);
        builder.ended_at(ended->ended_at);
        std::move(builder).finish(patches);
    }
    return reduce_take_domains(take, scope, command, patches);
}

// Handles three commands: the enabled flag, the binding, and the preferred configuration alone.
// `root` is needed only for the binding, to look the source up among the known sources of the app.
ReduceResult reduce_project_source(const quorel_store::ProjectSource& /*source*/, const quorel_store::Root& root,
                                   const quorel_store::ProjectSourceScope& scope, const GenericCommand& command,
                                   Patches& patches) {
    const auto& kind = command.kind;
    quorel_store::ProjectSourcePatchBuilder builder(scope);
    if (const auto* enabled = kind.get_if<CommandKind::ProjectSourceEnabledUpdate>()) {
        builder.enabled(enabled->enabled);
    } else if (const auto* binding = kind.get_if<CommandKind::ProjectSourceBindingUpdate>()) {
        // The check comes before the first builder call of this branch, so a binding with an
        // out-of-range configuration changes neither the source nor the configuration.
        if (auto bounded = check_source_configuration(binding->configuration, "configuration"); !bounded.has_value()) {
            return bounded;
        }
        // An id no known source has is bound as it is, without affinities.
        std::vector<std::string> affinities;
        // The list stays empty when the command carries no source.
        if (binding->source.has_value()) {
            if (auto known = root.app.sources.find(*binding->source); known != root.app.sources.end()) {
                affinities = affinities_for_source(known->second);
            }
        }
        builder.binded_source(binding->source);
        // Set even when empty, so that affinities of the previously bound source do not outlive
        // the binding they came from.
        builder.preferred_source_affinities(std::move(affinities));
        builder.preferred_source_configuration(binding->configuration);
    } else if (const auto* preferred = kind.get_if<CommandKind::ProjectSourcePreferredSourceConfigurationUpdate>()) {
        if (auto bounded = check_source_configuration(preferred->configuration, "configuration"); !bounded.has_value()) {
            return bounded;
        }
        // The bound source and its affinities are left alone; only the configuration changes, and
        // an absent one is passed on as absent.
        builder.preferred_source_configuration(preferred->configuration);
    } else {
        return {};
    }
    std::move(builder).finish(patches);
    return {};
}

}  // namespace quorel_store_core
