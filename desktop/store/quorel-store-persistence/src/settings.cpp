/*
 * Converts the playback quality and the preferred video encoder between the enums used in memory
 * and the JSON text that is stored. Each value passes through a separate persisted enum, so the
 * in-memory enum and the stored form are tied together only by the mappings here. A missing value
 * reads as the initial setting, while text that cannot be parsed is returned as an error.
 */
#include "quorel_store_persistence/settings.hpp"

#include <utility>

namespace quorel_store_persistence::settings {

using namespace quorel_store;

PersistedPlaybackQuality to_persisted(PlaybackQuality value) {
    switch (value) {
        case PlaybackQuality::Best: return PersistedPlaybackQuality::Best;
        case PlaybackQuality::Balanced: return PersistedPlaybackQuality::Balanced;
        case PlaybackQuality::Fast: return PersistedPlaybackQuality::Fast;
        case PlaybackQuality::Fastest: return PersistedPlaybackQuality::Fastest;
    }
    // Reached only by a value that is none of the enumerators, such as a cast integer; it falls
    // back to the middle quality.
    return PersistedPlaybackQuality::Balanced;
}

PlaybackQuality from_persisted(PersistedPlaybackQuality value) {
    switch (value) {
        case PersistedPlaybackQuality::Best: return PlaybackQuality::Best;
        case PersistedPlaybackQuality::Balanced: return PlaybackQuality::Balanced;
        case PersistedPlaybackQuality::Fast: return PlaybackQuality::Fast;
        case PersistedPlaybackQuality::Fastest: return PlaybackQuality::Fastest;
    }
    return PlaybackQuality::Balanced;
}

// Every kind other than `HardwareLegacy` maps to `Hardware`, so a new enumerator would be stored
// as that until it gets a case of its own, and without a warning from a switch.
PersistedVideoEncoderKind to_persisted(VideoEncoderKind value) {
    return value == VideoEncoderKind::HardwareLegacy ? PersistedVideoEncoderKind::HardwareLegacy
                                                     : PersistedVideoEncoderKind::Hardware;
}

VideoEncoderKind from_persisted(PersistedVideoEncoderKind value) {
    return value == PersistedVideoEncoderKind::HardwareLegacy ? VideoEncoderKind::HardwareLegacy
                                                              : VideoEncoderKind::Hardware;
}

std::string write_playback_quality(PlaybackQuality value) { return to_json_text(to_persisted(value)); }

quorel_json::Result<PlaybackQuality> read_playback_quality(std::optional<std::string_view> value) {
    if (!value.has_value()) {
        return Settings::initial().playback_quality;
    }
    auto read = from_json_text<PersistedPlaybackQuality>(*value);
    if (!read.has_value()) {
        return std::unexpected(std::move(read.error()));
    }
    return from_persisted(*read);
}

std::string write_preferred_video_encoder(VideoEncoderKind value) { return to_json_text(to_persisted(value)); }

quorel_json::Result<VideoEncoderKind> read_preferred_video_encoder(std::optional<std::string_view> value) {
    if (!value.has_value()) {
        return Settings::initial().preferred_video_encoder;
    }
    // Read as an optional, unlike the playback quality: a text that parses to no value gives the
    // initial encoder instead of an error.
    auto read = from_json_text<std::optional<PersistedVideoEncoderKind>>(*value);
    if (!read.has_value()) {
        return std::unexpected(std::move(read.error()));
    }
    if (!read->has_value()) {
        return Settings::initial().preferred_video_encoder;
    }
    // The first star opens the parse result, the second the optional inside it; both were checked
    // above.
    return from_persisted(**read);
}

}  // namespace quorel_store_persistence::settings
