#pragma once

// The sizes in a WAV recording's header against the sound the file holds:
// read past when they are stale, and set right when a recording is ended in
// place.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "quorel_recovery/recovery.hpp"

namespace quorel_recovery::recovery {

// The data chunk of a WAV whose size is not that of the sound the file
// holds: unknown (0 or all ones), larger than what the file holds (a cut),
// or smaller while what follows is no chain of chunks to the end (sizes
// written before the last of the sound, then a crash). The offset of its
// size field, the size of the whole sample frames up to the file's end, and
// where they end, so that the demuxer reads them all and no packet is cut
// short.
struct StaleWavSize {
    std::int64_t field = 0;
    std::uint32_t size = 0;
    std::int64_t sound_end = 0;
};

std::optional<StaleWavSize> stale_wav_size(int fd, std::int64_t size);

// `value`'s bytes from the lowest, as WAV fields hold their numbers.
template <std::size_t N>
std::array<unsigned char, N> little_endian_field(std::uint64_t value) {
    std::array<unsigned char, N> field{};
    for (std::size_t i = 0; i < N; ++i) {
        field[i] = static_cast<unsigned char>(value >> (8 * i));
    }
    return field;
}

// A WAV's sound, the last chunk of a recording, ended after its last whole
// sample frame, and the header's sizes set to what the file then holds:
// they overwrite bytes the file has, so a full disk takes them, and no byte
// of whole frames is cut, however long the sound. The file's new length, or
// an error when it is no WAV of sound.
std::expected<std::int64_t, RecoverError> end_wav(int fd, std::int64_t size);

}  // namespace quorel_recovery::recovery
