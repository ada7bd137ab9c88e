#pragma once

// The JSON values of the settings database's key/value rows: the playback
// quality ("playback_quality") and the preferred video encoder
// ("preferred_video_encoder"). A row's value is the record's compact JSON;
// no row (`std::nullopt`) keeps the store's initial value.

#include <optional>
#include <string>
#include <string_view>

#include "quorel_json/read.hpp"
#include "quorel_store/model_persisted.hpp"

namespace quorel_store_persistence::settings {

inline constexpr std::string_view kPlaybackQualityKey = "playback_quality";
inline constexpr std::string_view kPreferredVideoEncoderKey = "preferred_video_encoder";

quorel_store::PersistedPlaybackQuality to_persisted(quorel_store::PlaybackQuality value);
quorel_store::PlaybackQuality from_persisted(quorel_store::PersistedPlaybackQuality value);
// `Hardware` and `HardwareLegacy` keep their names; `FFmpeg` and `Native`,
// which are never written, load as `Hardware`.
quorel_store::PersistedVideoEncoderKind to_persisted(quorel_store::VideoEncoderKind value);
quorel_store::VideoEncoderKind from_persisted(quorel_store::PersistedVideoEncoderKind value);

// Never null.
std::string write_playback_quality(quorel_store::PlaybackQuality value);
// No row gives `Balanced`; a null value is refused.
quorel_json::Result<quorel_store::PlaybackQuality> read_playback_quality(std::optional<std::string_view> value);

// Never null.
std::string write_preferred_video_encoder(quorel_store::VideoEncoderKind value);
// No row, or a null value, gives `HardwareLegacy`.
quorel_json::Result<quorel_store::VideoEncoderKind> read_preferred_video_encoder(
    std::optional<std::string_view> value);

}  // namespace quorel_store_persistence::settings
