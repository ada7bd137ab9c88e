/*
 * Checks the numbers that commands carry and words the refusal of one that is out of bounds.
 * `refused_number` picks the fields by the command's kind and passes them to small helpers, each
 * returning a message or nothing. The first refusal found is returned, so a command with several
 * bad numbers names one. General limits come from the store's own checks; the rest are set here.
 * No state is kept.
 */
#include "quorel/process/main/runtime/actors/command/numbers.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorel_store_core/reduce.hpp"

namespace quorel::process::main::runtime::actors::command {
namespace {

using quorel_store::CommandKind;
using Refusal = std::optional<std::string>;

// Gives the local checks one wording. A transparency of 1.5 reads "teleprompter_transparency is
// out of range: 1.5 (a fraction from 0 to 1)".
Refusal out_of_range(std::string_view field, double value, std::string_view range) {
    return fmt::format("{} is out of range: {} ({})", field, value, range);
}

// A time or a duration in seconds: finite and within the timeline's range.
Refusal time(double value, std::string_view field) {
    if (auto checked = quorel_store_core::check_finite(value, field); !checked) {
        return std::move(checked.error());
    }
    return std::nullopt;
}

// A camera's wish or a screen's region, in the bounds the store keeps them in.
Refusal configuration(const std::optional<quorel_store::SourceConfiguration>& configuration,
                      const std::string& field) {
    // An absent configuration is passed on too; the store's check decides about it.
    if (auto checked = quorel_store_core::check_source_configuration(configuration, field); !checked) {
        return std::move(checked.error());
    }
    return std::nullopt;
}

// Stops at the first refused source and puts its index, counted from 0, in the field's name: the
// third one is "sources[2].configuration".
Refusal sources(const std::vector<quorel_store::SourceSpec>& specs) {
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (auto refused = configuration(specs[i].configuration, fmt::format("sources[{}].configuration", i))) {
            return refused;
        }
    }
    return std::nullopt;
}

Refusal player_medias(const std::vector<quorel_store::PlayerMedia>& medias) {
    for (std::size_t i = 0; i < medias.size(); ++i) {
        // An offset is optional, and a media without one has nothing to check.
        if (!medias[i].start_offset) {
            continue;
        }
        const std::string field = fmt::format("medias[{}].start_offset", i);
        // This check goes before the comparison with 0: a NaN is not less than 0, so that
        // comparison alone would let it through.
        if (auto refused = time(*medias[i].start_offset, field)) {
            return refused;
        }
        // A place in the file: never before its start.
        if (*medias[i].start_offset < 0.0) {
            return out_of_range(field, *medias[i].start_offset, "an offset into a media is 0 or more");
        }
    }
    return std::nullopt;
}

Refusal fraction(double value, std::string_view field) {
    // Written as a negated range on purpose: each comparison with NaN is false, so NaN is refused,
    // whereas `value < 0.0 || value > 1.0` would accept it. Both 0 and 1 are allowed.
    if (!(value >= 0.0 && value <= 1.0)) {
        return out_of_range(field, value, "a fraction from 0 to 1");
    }
    return std::nullopt;
}

// An absent value is accepted; only a value that is present must be a fraction.
Refusal transparency(const std::optional<double>& value) {
    return value ? fraction(*value, "teleprompter_transparency") : std::nullopt;
}

// Shared by the player and playback updates. The position is checked first, so it is the one named
// when both are bad.
Refusal playback_times(double at, double duration) {
    if (auto refused = time(at, "time")) {
        return refused;
    }
    return time(duration, "duration");
}

}  // namespace

// An empty result means that no number was refused, which includes kinds that have no check here.
// A new command with a number in it therefore passes unchecked until it gets a branch.
std::optional<std::string> refused_number(const quorel_store::GenericCommand& command) {
    const CommandKind& kind = command.kind;
    if (const auto* seek = kind.get_if<CommandKind::RequestPlaybackSeek>()) {
        return time(seek->time, "time");
    }
    if (const auto* seek = kind.get_if<CommandKind::RequestPlayerSeek>()) {
        return time(seek->time, "time");
    }
    // Preparing and previewing go through the same check, so a configuration refused for one is
    // refused for the other.
    if (const auto* prepare = kind.get_if<CommandKind::RequestSourcesPrepare>()) {
        return sources(prepare->sources);
    }
    if (const auto* preview = kind.get_if<CommandKind::RequestSourcesPreviewRegister>()) {
        return sources(preview->sources);
    }
    // A project source's configuration is what its recordings later ask of
    // the device.
    if (const auto* binding = kind.get_if<CommandKind::ProjectSourceBindingUpdate>()) {
        return configuration(binding->configuration, "configuration");
    }
    if (const auto* preferred = kind.get_if<CommandKind::ProjectSourcePreferredSourceConfigurationUpdate>()) {
        return configuration(preferred->configuration, "configuration");
    }
    if (const auto* player = kind.get_if<CommandKind::RequestPlayerRegister>()) {
        return player_medias(player->medias);
    }
    if (const auto* update = kind.get_if<CommandKind::PlayerUpdate>()) {
        return playback_times(update->time, update->duration);
    }
    if (const auto* update = kind.get_if<CommandKind::PlaybackUpdate>()) {
        return playback_times(update->time, update->duration);
    }
    // The request and the update that stores the setting are both checked, with the same bounds.
    if (const auto* update = kind.get_if<CommandKind::RequestSettingsTeleprompterTransparencyUpdate>()) {
        return transparency(update->teleprompter_transparency);
    }
    if (const auto* update = kind.get_if<CommandKind::SettingsTeleprompterTransparencyUpdate>()) {
        return transparency(update->teleprompter_transparency);
    }
    if (const auto* font = kind.get_if<CommandKind::TeleprompterFontSizeUpdate>()) {
        // Negated like `fraction`, so NaN is refused as well. The lower bound is exclusive and the
        // upper inclusive: 0 is refused, `kMaxFontSize` itself is accepted.
        if (!(font->font_size > 0.0 && font->font_size <= kMaxFontSize)) {
            return out_of_range("font_size", font->font_size,
                                fmt::format("a text size is above 0 and at most {}", kMaxFontSize));
        }
        return std::nullopt;
    }
    if (const auto* countdown = kind.get_if<CommandKind::RecorderCountdownUpdate>()) {
        // No countdown at all is valid, and so is 0; -1 is refused.
        if (countdown->countdown && *countdown->countdown < 0) {
            return out_of_range("countdown", *countdown->countdown, "a countdown is 0 seconds or more");
        }
        return std::nullopt;
    }
    if (const auto* volume = kind.get_if<CommandKind::ProjectTimelineAudioVolumeUpdate>()) {
        // Borrows the time check to rule out NaN and infinity. It has to run first, since NaN is
        // not greater than `kMaxVolume` and would pass the test below.
        if (auto refused = time(volume->volume, "volume")) {
            return refused;
        }
        if (volume->volume > kMaxVolume) {
            return out_of_range("volume", volume->volume, fmt::format("a volume is at most {}", kMaxVolume));
        }
        return std::nullopt;
    }
    if (const auto* ended = kind.get_if<CommandKind::TakeEndedAtUpdate>()) {
        return time(ended->ended_at, "ended_at");
    }
    if (const auto* offset = kind.get_if<CommandKind::ClipStartOffsetUpdateAllForMedia>()) {
        return time(offset->start_offset, "start_offset");
    }
    // Reached by kinds without a branch above; the branches return for themselves, even when they
    // find nothing wrong.
    return std::nullopt;
}

}  // namespace quorel::process::main::runtime::actors::command
