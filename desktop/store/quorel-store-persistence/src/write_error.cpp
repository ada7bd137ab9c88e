/*
 * Looks for a NaN or an infinity among the floats of a persisted record and words the first one
 * found as a WriteError, or returns nothing when the floats it looks at are finite. Each overload
 * of the search asks which alternative the variant holds, feeds that alternative's floats in a
 * fixed order to a checker local to the call, and hands out what the checker kept. The walk over a
 * layout is shared by the overload for a layout and the one for a timeline segment, which may
 * carry a layout inside.
 */
#include "quorel_store_persistence/write_error.hpp"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace quorel_store_persistence {

using namespace quorel_store;

namespace {

// Refuses `value` of `field` in `record` when it is not finite; stops at the
// first refusal.
class FiniteCheck {
public:
    void check(std::string_view record, std::string_view field, double value) {
        // Once a refusal is kept, later values are not looked at, so the order of the calls
        // decides which field the message names: with an infinite `x` and a NaN `y`, it is `x`.
        if (refused_.has_value() || std::isfinite(value)) {
            return;
        }
        // NaN is tested first because it compares false with 0 and would otherwise be reported as
        // "-inf".
        const std::string_view what = std::isnan(value) ? "NaN" : value > 0 ? "inf" : "-inf";
        refused_ = WriteError{fmt::format("Cannot store {}: `{}` is {}, not a finite number", record, field, what)};
    }

    // An absent position passes, as it has no float to refuse.
    void position(std::string_view record, const std::optional<PersistedLayoutPosition>& value) {
        if (value.has_value()) {
            check(record, "x", value->x);
            check(record, "y", value->y);
        }
    }

    void size(std::string_view record, const std::optional<PersistedLayoutSize>& value) {
        if (value.has_value()) {
            check(record, "width", value->width);
            check(record, "height", value->height);
        }
    }

    // Moving out of an optional leaves it holding a moved-from value, not empty, so a check must
    // not be used again after this.
    std::optional<WriteError> take() { return std::move(refused_); }

private:
    std::optional<WriteError> refused_;
};

// The positions and sizes are records whose floats are required.
void check_layout(FiniteCheck& check, const PersistedLayoutKind& value) {
    using P = PersistedLayoutKind;
    // A kind that matches none of the branches adds no refusal, so an alternative with floats
    // needs a branch here to be checked.
    if (const auto* layout = value.get_if<P::CameraFullscreen>()) {
        check.position("PersistedLayoutPosition", layout->camera_position);
        check.size("PersistedLayoutSize", layout->camera_size);
    } else if (const auto* layout = value.get_if<P::ScreenFullscreen>()) {
        check.position("PersistedLayoutPosition", layout->screen_position);
        check.size("PersistedLayoutSize", layout->screen_size);
    } else if (const auto* layout = value.get_if<P::ScreenWithCameraCorner>()) {
        check.position("PersistedLayoutPosition", layout->screen_position);
        check.size("PersistedLayoutSize", layout->screen_size);
        check.position("PersistedLayoutPosition", layout->camera_position);
        check.size("PersistedLayoutSize", layout->camera_size);
    } else if (const auto* layout = value.get_if<P::ScreenWithCameraSide>()) {
        check.position("PersistedLayoutPosition", layout->screen_position);
        check.size("PersistedLayoutSize", layout->screen_size);
        check.position("PersistedLayoutPosition", layout->camera_position);
        check.size("PersistedLayoutSize", layout->camera_size);
    }
}

}  // namespace

std::optional<WriteError> find_non_finite(const PersistedLayoutKind& value) {
    FiniteCheck check;
    check_layout(check, value);
    return check.take();
}

std::optional<WriteError> find_non_finite(const PersistedSceneTimelineSegmentKind& value) {
    using P = PersistedSceneTimelineSegmentKind;
    FiniteCheck check;
    // A kind that is neither clip is taken to be a layout: the last branch fetches it with `get`,
    // so a further alternative would need its own branch before that one.
    if (const auto* clip = value.get_if<P::VideoClip>()) {
        check.check("PersistedSceneTimelineSegmentKind::VideoClip", "clip_start", clip->clip_start);
    } else if (const auto* clip = value.get_if<P::AudioClip>()) {
        check.check("PersistedSceneTimelineSegmentKind::AudioClip", "clip_start", clip->clip_start);
    } else if (const auto& layout = get<P::Layout>(value).layout_kind; layout.has_value()) {
        // A refusal from here names the position or size record within the layout, not the
        // segment.
        check_layout(check, *layout);
    }
    return check.take();
}

std::optional<WriteError> find_non_finite(const PersistedTranscriptionStatus& value) {
    FiniteCheck check;
    if (const auto* success = value.get_if<PersistedTranscriptionStatus::Success>()) {
        for (const PersistedTranscriptionSegment& segment : success->transcription.segments) {
            for (const PersistedTranscriptionToken& token : segment.tokens) {
                // After a refusal the loops still run to their end, but the remaining checks
                // return at once.
                check.check("PersistedTranscriptionToken", "start", token.start);
                check.check("PersistedTranscriptionToken", "end", token.end);
            }
        }
    }
    return check.take();
}

std::optional<WriteError> find_non_finite(const PersistedSourceConfiguration& value) {
    FiniteCheck check;
    if (const auto* camera = value.get_if<PersistedSourceConfiguration::Camera>()) {
        check.check("PersistedSourceConfiguration::Camera", "framerate", camera->framerate);
    }
    return check.take();
}

std::optional<WriteError> find_non_finite(const PersistedMediaStatus& value) {
    FiniteCheck check;
    if (const auto* recovering = value.get_if<PersistedMediaStatus::Recovering>()) {
        check.check("PersistedMediaStatus::Recovering", "progress", recovering->progress);
    }
    return check.take();
}

}  // namespace quorel_store_persistence
