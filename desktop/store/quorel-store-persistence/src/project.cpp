/*
 * Translates the store's layouts, timeline segments, transcriptions, sources and media states to
 * persisted records and back, and reads and writes those records as the JSON text of columns.
 * Writing converts with `to_persisted` and then makes the text, with a check for non-finite
 * numbers where a record can carry them; reading parses the record and converts it with
 * `from_persisted`. A screen region or camera configuration that is out of bounds does not fail
 * the read: it is logged and replaced by the default choice. Apart from that log the functions
 * have no shared state, so they can be called in any order.
 */
#include "quorel_store_persistence/project.hpp"

#include <cstdint>
#include <utility>

#include "quorel_log/log.hpp"
#include "quorel_store/camera_bounds.hpp"
#include "quorel_store/screen_bounds.hpp"

#include "written_segment_kind.hpp"

namespace quorel_store_persistence::project {

using namespace quorel_store;

namespace {

constexpr std::string_view kProjectLogTarget = "quorel_store_persistence::project";

// Whatever is not `Camera` becomes `Screen`. A third kind would need a branch here and in
// `store_video_content`, or it would be stored as a screen without notice.
PersistedVideoContentKind persisted_video_content(VideoContentKind value) {
    return value == VideoContentKind::Camera ? PersistedVideoContentKind::Camera : PersistedVideoContentKind::Screen;
}

VideoContentKind store_video_content(PersistedVideoContentKind value) {
    return value == PersistedVideoContentKind::Camera ? VideoContentKind::Camera : VideoContentKind::Screen;
}

// `*value` is a plain kind, for which the overload above is the exact match, so this call does not
// come back to itself.
std::optional<PersistedVideoContentKind> persisted_video_content(const std::optional<VideoContentKind>& value) {
    if (!value.has_value()) {
        return std::nullopt;
    }
    return persisted_video_content(*value);
}

std::optional<VideoContentKind> store_video_content(const std::optional<PersistedVideoContentKind>& value) {
    if (!value.has_value()) {
        return std::nullopt;
    }
    return store_video_content(*value);
}

// One audio content kind on either side.
std::optional<PersistedAudioContentKind> persisted_audio_content(const std::optional<AudioContentKind>& value) {
    if (!value.has_value()) {
        return std::nullopt;
    }
    // The value is not looked at: with a single kind, only its presence carries information. A
    // second kind would have to be told apart here and in `store_audio_content`.
    return PersistedAudioContentKind::Microphone;
}

std::optional<AudioContentKind> store_audio_content(const std::optional<PersistedAudioContentKind>& value) {
    if (!value.has_value()) {
        return std::nullopt;
    }
    return AudioContentKind::Microphone;
}

std::optional<PersistedNoiseCancellingMode> persisted_mode(const std::optional<NoiseCancellingMode>& value) {
    if (!value.has_value()) {
        return std::nullopt;
    }
    // Without a default label a compiler can warn when an enumerator is added and not handled. The
    // return after the switch covers a number outside the enumerators, which a C++ enum can hold,
    // and maps it to `Auto`.
    switch (*value) {
        case NoiseCancellingMode::Auto: return PersistedNoiseCancellingMode::Auto;
        case NoiseCancellingMode::Speed: return PersistedNoiseCancellingMode::Speed;
        case NoiseCancellingMode::Quality: return PersistedNoiseCancellingMode::Quality;
    }
    return PersistedNoiseCancellingMode::Auto;
}

std::optional<NoiseCancellingMode> store_mode(const std::optional<PersistedNoiseCancellingMode>& value) {
    if (!value.has_value()) {
        return std::nullopt;
    }
    switch (*value) {
        case PersistedNoiseCancellingMode::Auto: return NoiseCancellingMode::Auto;
        case PersistedNoiseCancellingMode::Speed: return NoiseCancellingMode::Speed;
        case PersistedNoiseCancellingMode::Quality: return NoiseCancellingMode::Quality;
    }
    return NoiseCancellingMode::Auto;
}

// An absent source stays absent instead of becoming a default one, so a layout without a chosen
// source reads back that way. The layer index is copied without a range check.
std::optional<PersistedLayoutSource> persisted_source(const std::optional<LayoutSource>& value) {
    if (!value.has_value()) {
        return std::nullopt;
    }
    return PersistedLayoutSource{persisted_video_content(value->content_kind), value->layer_index};
}

std::optional<LayoutSource> store_source(const std::optional<PersistedLayoutSource>& value) {
    if (!value.has_value()) {
        return std::nullopt;
    }
    return LayoutSource{store_video_content(value->content_kind), value->layer_index};
}

std::optional<PersistedLayoutKind> persisted_layout(const std::optional<LayoutKind>& value) {
    if (!value.has_value()) {
        return std::nullopt;
    }
    return to_persisted(*value);
}

std::optional<LayoutKind> store_layout(const std::optional<PersistedLayoutKind>& value) {
    if (!value.has_value()) {
        return std::nullopt;
    }
    return from_persisted(*value);
}

// Copies the nesting one to one and in order: two segments with 3 and 1 tokens give two records
// with 3 and 1 tokens, and a segment without tokens is kept as an empty one. The start and end of
// a token are taken over unchanged.
PersistedTranscription persisted_transcription(const Transcription& value) {
    PersistedTranscription out;
    out.segments.reserve(value.segments.size());
    for (const TranscriptionSegment& segment : value.segments) {
        // `copy` refers to an element inside `out.segments`; it stays valid because nothing is
        // appended to that vector until the inner loop is done.
        PersistedTranscriptionSegment& copy = out.segments.emplace_back();
        copy.tokens.reserve(segment.tokens.size());
        for (const TranscriptionToken& token : segment.tokens) {
            copy.tokens.push_back(PersistedTranscriptionToken{token.text, token.start, token.end});
        }
    }
    return out;
}

// The mirror of `persisted_transcription`: a field added to the tokens or segments has to be
// copied in both, or it is lost on the way through the database.
Transcription store_transcription(const PersistedTranscription& value) {
    Transcription out;
    out.segments.reserve(value.segments.size());
    for (const PersistedTranscriptionSegment& segment : value.segments) {
        TranscriptionSegment& copy = out.segments.emplace_back();
        copy.tokens.reserve(segment.tokens.size());
        for (const PersistedTranscriptionToken& token : segment.tokens) {
            copy.tokens.push_back(TranscriptionToken{token.text, token.start, token.end});
        }
    }
    return out;
}

// Reads one column text as the persisted record `P` and converts it.
template <typename P, typename Convert>
auto read_column(std::string_view text, Convert convert) -> quorel_json::Result<decltype(convert(P{}))> {
    auto read = from_json_text<P>(text);
    if (!read.has_value()) {
        // The parse error leaves as it is. Neither the column nor the row is named here, so a
        // caller that wants them in the message has to add them.
        return std::unexpected(std::move(read.error()));
    }
    return convert(std::move(*read));
}

// Writes a persisted record after refusing a required float that would not
// read back.
template <typename P>
std::expected<std::string, WriteError> write_checked(const P& value) {
    // JSON cannot express NaN or infinity, so the record is searched before any text is made. On a
    // refusal the caller gets a `WriteError` and no text to store.
    if (auto refused = find_non_finite(value)) {
        return std::unexpected(std::move(*refused));
    }
    return to_json_text(value);
}

}  // namespace

// Tests the alternatives one after the other and takes `Custom` as what is left. A new kind of
// layout needs its own branch before that last step, here and in `from_persisted`.
PersistedLayoutKind to_persisted(const LayoutKind& value) {
    using P = PersistedLayoutKind;
    if (const auto* layout = value.get_if<LayoutKind::CameraFullscreen>()) {
        // Only the source has a counterpart in the store's layout. The three empty initialisers
        // leave the record's other fields at their empty values, and `from_persisted` does not
        // read them back.
        return P{P::CameraFullscreen{persisted_source(layout->camera_source), {}, {}, {}}};
    }
    if (const auto* layout = value.get_if<LayoutKind::ScreenFullscreen>()) {
        return P{P::ScreenFullscreen{persisted_source(layout->screen_source), {}, {}, {}}};
    }
    if (const auto* layout = value.get_if<LayoutKind::ScreenWithCameraCorner>()) {
        // The braces value-initialise the record, so the fields that are not assigned below are
        // empty or zero and not indeterminate.
        P::ScreenWithCameraCorner out{};
        out.screen_source = persisted_source(layout->screen_source);
        out.camera_source = persisted_source(layout->camera_source);
        return P{std::move(out)};
    }
    if (const auto* layout = value.get_if<LayoutKind::ScreenWithCameraSide>()) {
        P::ScreenWithCameraSide out{};
        out.screen_source = persisted_source(layout->screen_source);
        out.camera_source = persisted_source(layout->camera_source);
        return P{std::move(out)};
    }
    P::Custom out;
    // The sources keep their order, and their geometry is copied without a bounds check.
    for (const CustomLayoutSource& source : get<LayoutKind::Custom>(value).sources) {
        out.sources.push_back(
            PersistedCustomLayoutSource{source.id, source.x, source.y, source.width, source.height, source.border_radius});
    }
    return P{std::move(out)};
}

// Takes from the record just the sources that the store's layout holds. Other fields found in a
// stored text are dropped, so reading a layout and writing it again resets them.
LayoutKind from_persisted(const PersistedLayoutKind& value) {
    using P = PersistedLayoutKind;
    if (const auto* layout = value.get_if<P::CameraFullscreen>()) {
        return LayoutKind{LayoutKind::CameraFullscreen{store_source(layout->camera_source)}};
    }
    if (const auto* layout = value.get_if<P::ScreenFullscreen>()) {
        return LayoutKind{LayoutKind::ScreenFullscreen{store_source(layout->screen_source)}};
    }
    if (const auto* layout = value.get_if<P::ScreenWithCameraCorner>()) {
        return LayoutKind{LayoutKind::ScreenWithCameraCorner{store_source(layout->screen_source),
                                                             store_source(layout->camera_source)}};
    }
    if (const auto* layout = value.get_if<P::ScreenWithCameraSide>()) {
        return LayoutKind{LayoutKind::ScreenWithCameraSide{store_source(layout->screen_source),
                                                           store_source(layout->camera_source)}};
    }
    LayoutKind::Custom out;
    for (const PersistedCustomLayoutSource& source : get<P::Custom>(value).sources) {
        out.sources.push_back(
            CustomLayoutSource{source.id, source.x, source.y, source.width, source.height, source.border_radius});
    }
    return LayoutKind{std::move(out)};
}

// Video and audio clips are matched first and `Layout` is the remaining case. The identifiers are
// copied because the segment is borrowed, while the nested kinds go through the helpers above,
// which keep an absent value absent.
PersistedSceneTimelineSegmentKind to_persisted(const SceneTimelineSegmentKind& value) {
    using P = PersistedSceneTimelineSegmentKind;
    if (const auto* clip = value.get_if<SceneTimelineSegmentKind::VideoClip>()) {
        return P{P::VideoClip{clip->scene_id, clip->take_id, clip->clip_id, clip->clip_start, clip->collapse_group_id,
                              persisted_video_content(clip->content_kind)}};
    }
    if (const auto* clip = value.get_if<SceneTimelineSegmentKind::AudioClip>()) {
        return P{P::AudioClip{clip->scene_id, clip->take_id, clip->clip_id, clip->clip_start, clip->volume_filter,
                              clip->noise_cancelling_filter, persisted_mode(clip->noise_cancelling_mode),
                              clip->collapse_group_id, persisted_audio_content(clip->content_kind)}};
    }
    return P{P::Layout{persisted_layout(get<SceneTimelineSegmentKind::Layout>(value).layout_kind)}};
}

// Takes the record by value so that its strings can be moved into the segment. A caller that is
// done with the record should pass it with `std::move`, as `read_segment_kind` does; otherwise the
// strings are copied once.
SceneTimelineSegmentKind from_persisted(PersistedSceneTimelineSegmentKind value) {
    using P = PersistedSceneTimelineSegmentKind;
    using S = SceneTimelineSegmentKind;
    if (auto* clip = value.get_if<P::VideoClip>()) {
        return S{S::VideoClip{std::move(clip->scene_id), std::move(clip->take_id), std::move(clip->clip_id),
                              clip->clip_start, std::move(clip->collapse_group_id),
                              store_video_content(clip->content_kind)}};
    }
    if (auto* clip = value.get_if<P::AudioClip>()) {
        // Assigned field by field, so the match does not depend on the two clip types declaring
        // their members in the same order.
        S::AudioClip out;
        out.scene_id = std::move(clip->scene_id);
        out.take_id = std::move(clip->take_id);
        out.clip_id = std::move(clip->clip_id);
        out.clip_start = clip->clip_start;
        out.collapse_group_id = std::move(clip->collapse_group_id);
        out.volume_filter = clip->volume_filter;
        out.noise_cancelling_filter = clip->noise_cancelling_filter;
        out.noise_cancelling_mode = store_mode(clip->noise_cancelling_mode);
        out.content_kind = store_audio_content(clip->content_kind);
        return S{std::move(out)};
    }
    return S{S::Layout{store_layout(get<P::Layout>(value).layout_kind)}};
}

// `Cancelled` carries no data and is the fallback: a status that none of the tests above match is
// written as cancelled, so a new status needs a branch of its own.
PersistedTranscriptionStatus to_persisted(const TranscriptionStatus& value) {
    using P = PersistedTranscriptionStatus;
    if (const auto* pending = value.get_if<TranscriptionStatus::Pending>()) {
        return P{P::Pending{pending->progress}};
    }
    if (const auto* success = value.get_if<TranscriptionStatus::Success>()) {
        return P{P::Success{persisted_transcription(success->transcription)}};
    }
    if (const auto* failed = value.get_if<TranscriptionStatus::Failed>()) {
        return P{P::Failed{failed->error}};
    }
    return P{P::Cancelled{}};
}

// Tests the same alternatives as the conversion the other way and ends in the same fallback, so
// the two must be changed together.
TranscriptionStatus from_persisted(const PersistedTranscriptionStatus& value) {
    using P = PersistedTranscriptionStatus;
    if (const auto* pending = value.get_if<P::Pending>()) {
        return TranscriptionStatus{TranscriptionStatus::Pending{pending->progress}};
    }
    if (const auto* success = value.get_if<P::Success>()) {
        return TranscriptionStatus{TranscriptionStatus::Success{store_transcription(success->transcription)}};
    }
    if (const auto* failed = value.get_if<P::Failed>()) {
        return TranscriptionStatus{TranscriptionStatus::Failed{failed->error}};
    }
    return TranscriptionStatus{TranscriptionStatus::Cancelled{}};
}

PersistedSourceKind to_persisted(const SourceKind& value) {
    using P = PersistedSourceKind;
    if (const auto* screen = value.get_if<SourceKind::Screen>()) {
        return P{P::Screen{screen->is_window}};
    }
    if (value.holds<SourceKind::Camera>()) {
        return P{P::Camera{}};
    }
    // Reached by elimination: whatever is neither a screen nor a camera is stored as a microphone.
    return P{P::Microphone{}};
}

SourceKind from_persisted(const PersistedSourceKind& value) {
    using P = PersistedSourceKind;
    if (const auto* screen = value.get_if<P::Screen>()) {
        return SourceKind{SourceKind::Screen{screen->is_window}};
    }
    if (value.holds<P::Camera>()) {
        return SourceKind{SourceKind::Camera{}};
    }
    return SourceKind{SourceKind::Microphone{}};
}

PersistedSourceConfiguration to_persisted(const SourceConfiguration& value) {
    using P = PersistedSourceConfiguration;
    if (const auto* camera = value.get_if<SourceConfiguration::Camera>()) {
        return P{P::Camera{camera->width, camera->height, camera->framerate}};
    }
    const auto& region = get<SourceConfiguration::Screen>(value).region;
    // A screen without a region means that the whole item is captured, and it is written as a
    // screen record without a region.
    if (!region.has_value()) {
        return P{P::Screen{}};
    }
    return P{P::Screen{PersistedScreenRegion{region->x, region->y, region->width, region->height}}};
}

// Can return something other than what was stored: a region that is out of bounds is dropped, and
// the result is still a screen. `to_persisted` has no such check, so a region like that can be
// written and is only replaced when it is read.
SourceConfiguration from_persisted(const PersistedSourceConfiguration& value) {
    using P = PersistedSourceConfiguration;
    // The numbers of a camera are passed on unchecked here. `read_source_configuration` tests them
    // first, because its answer to a bad camera is no configuration at all, which this return type
    // cannot express.
    if (const auto* camera = value.get_if<P::Camera>()) {
        return SourceConfiguration{SourceConfiguration::Camera{camera->width, camera->height, camera->framerate}};
    }
    const auto& region = get<P::Screen>(value).region;
    if (!region.has_value()) {
        return SourceConfiguration{SourceConfiguration::Screen{}};
    }
    // A region no screen holds (a damaged or edited file): the whole item is taken.
    if (!quorel_store::screen_region_in_bounds(region->x, region->y, region->width, region->height)) {
        quorel_log::warn(kProjectLogTarget, "A screen region of {} x {} at ({}, {}) is outside any screen: the whole item is captured",
                         region->width, region->height, region->x, region->y);
        return SourceConfiguration{SourceConfiguration::Screen{}};
    }
    return SourceConfiguration{
        SourceConfiguration::Screen{ScreenRegion{region->x, region->y, region->width, region->height}}};
}

// Two-way choice: everything but `Video` is stored as `Audio`.
PersistedMediaKind to_persisted(MediaKind value) {
    return value == MediaKind::Video ? PersistedMediaKind::Video : PersistedMediaKind::Audio;
}

MediaKind from_persisted(PersistedMediaKind value) {
    return value == PersistedMediaKind::Video ? MediaKind::Video : MediaKind::Audio;
}

PersistedMediaStatus to_persisted(const MediaStatus& value) {
    using P = PersistedMediaStatus;
    if (const auto* recovering = value.get_if<MediaStatus::Recovering>()) {
        return P{P::Recovering{recovering->progress}};
    }
    if (const auto* error = value.get_if<MediaStatus::Error>()) {
        return P{P::Error{error->error}};
    }
    if (value.holds<MediaStatus::Recording>()) {
        return P{P::Recording{}};
    }
    // `Ready` is the fallback, so a status added without a branch above would be stored as ready.
    return P{P::Ready{}};
}

// Reads back the same four statuses with the same fallback. A medium stored as recording is
// returned as recording; turning it into another status is left to the caller.
MediaStatus from_persisted(const PersistedMediaStatus& value) {
    using P = PersistedMediaStatus;
    if (const auto* recovering = value.get_if<P::Recovering>()) {
        return MediaStatus{MediaStatus::Recovering{recovering->progress}};
    }
    if (const auto* error = value.get_if<P::Error>()) {
        return MediaStatus{MediaStatus::Error{error->error}};
    }
    if (value.holds<P::Recording>()) {
        return MediaStatus{MediaStatus::Recording{}};
    }
    return MediaStatus{MediaStatus::Ready{}};
}

// Columns

std::expected<std::string, WriteError> write_segment_kind(const SceneTimelineSegmentKind& value) {
    // When `write_clip_segment_kind` yields a result, it is final and the general path is skipped.
    // Texts from both paths end up in the same column, so `read_segment_kind` has to understand
    // both.
    if (auto text = write_clip_segment_kind(value)) {
        return std::move(*text);
    }
    return write_checked(to_persisted(value));
}

quorel_json::Result<SceneTimelineSegmentKind> read_segment_kind(std::string_view text) {
    // If the direct reader does not accept the text, nothing it may have put into `kind` is used:
    // the variable ends with this statement and the whole text is parsed afresh below. A text in
    // another valid form is thus still read, and a broken one gets its error from the JSON parser.
    if (SceneTimelineSegmentKind kind; read_written_segment_kind(text, kind)) {
        return kind;
    }
    return read_column<PersistedSceneTimelineSegmentKind>(
        text, [](PersistedSceneTimelineSegmentKind&& read) { return from_persisted(std::move(read)); });
}

// An absent status gives an empty optional, which stands for a NULL column, and not the JSON text
// `null`. `read_transcription_status` maps NULL back to an absent status.
std::expected<std::optional<std::string>, WriteError> write_transcription_status(
    const std::optional<TranscriptionStatus>& value) {
    if (!value.has_value()) {
        return std::nullopt;
    }
    return write_checked(to_persisted(*value));
}

quorel_json::Result<std::optional<TranscriptionStatus>> read_transcription_status(
    std::optional<std::string_view> column) {
    if (!column.has_value()) {
        return std::nullopt;
    }
    // The lambda names the optional type explicitly because `read_column` derives its result type
    // from what the conversion returns.
    return read_column<PersistedTranscriptionStatus>(*column, [](const PersistedTranscriptionStatus& read) {
        return std::optional<TranscriptionStatus>(from_persisted(read));
    });
}

// Writes a bare enumerator and no float, so there is nothing to refuse and the result is a plain
// string.
std::string write_media_kind(MediaKind value) { return to_json_text(to_persisted(value)); }

quorel_json::Result<MediaKind> read_media_kind(std::string_view text) {
    return read_column<PersistedMediaKind>(text, [](PersistedMediaKind read) { return from_persisted(read); });
}

// Uses the checked writer because a recovering medium carries a progress: if that is not finite,
// the write is refused instead of storing a text that cannot be read.
std::expected<std::string, WriteError> write_media_status(const MediaStatus& value) {
    return write_checked(to_persisted(value));
}

quorel_json::Result<MediaStatus> read_media_status(std::string_view text) {
    return read_column<PersistedMediaStatus>(text,
                                             [](const PersistedMediaStatus& read) { return from_persisted(read); });
}

// The record holds at most the `is_window` flag, so writing needs no check for non-finite numbers.
std::string write_source_kind(const SourceKind& value) { return to_json_text(to_persisted(value)); }

quorel_json::Result<SourceKind> read_source_kind(std::string_view text) {
    return read_column<PersistedSourceKind>(text,
                                            [](const PersistedSourceKind& read) { return from_persisted(read); });
}

std::string write_source_affinities(const std::vector<std::string>& value) { return to_json_text(value); }

// A NULL column and a stored empty array both read as an empty list, so the caller cannot tell
// them apart.
quorel_json::Result<std::vector<std::string>> read_source_affinities(std::optional<std::string_view> column) {
    if (!column.has_value()) {
        return std::vector<std::string>{};
    }
    return from_json_text<std::vector<std::string>>(*column);
}

// Refuses a number that is not finite but does not test bounds, so a finite value out of range is
// stored and dealt with by `read_source_configuration`.
std::expected<std::optional<std::string>, WriteError> write_source_configuration(
    const std::optional<SourceConfiguration>& value) {
    if (!value.has_value()) {
        return std::nullopt;
    }
    return write_checked(to_persisted(*value));
}

// An empty optional comes back for a NULL column and also for a stored camera that is out of
// bounds; writing that result again stores NULL, so the bad numbers disappear. A screen with a bad
// region differs: it comes back as a screen without a region.
quorel_json::Result<std::optional<SourceConfiguration>> read_source_configuration(
    std::optional<std::string_view> column) {
    if (!column.has_value()) {
        return std::nullopt;
    }
    return read_column<PersistedSourceConfiguration>(*column, [](const PersistedSourceConfiguration& read) {
        // A camera configuration no camera offers (a damaged or edited file):
        // the device's own is taken, as when none was chosen.
        if (const auto* camera = read.get_if<PersistedSourceConfiguration::Camera>();
            camera != nullptr &&
            !quorel_store::camera_configuration_in_bounds(camera->width, camera->height, camera->framerate)) {
            quorel_log::warn(kProjectLogTarget,
                             "A camera configuration of {} x {} at {} frames a second is outside what a camera "
                             "offers: the camera's own is taken",
                             camera->width, camera->height, camera->framerate);
            return std::optional<SourceConfiguration>();
        }
        // Only a screen, or a camera that passed the test above, gets here; `from_persisted` then
        // checks the region of a screen.
        return std::optional<SourceConfiguration>(from_persisted(read));
    });
}

}  // namespace quorel_store_persistence::project
