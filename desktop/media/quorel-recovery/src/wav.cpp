#include "wav.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "file_io.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace quorel_recovery::recovery {
namespace {

// The 64-bit sizes chunk of a long WAV: its RIFF size, data size and sample
// count after its header, then an empty table.
constexpr std::int64_t kDs64Bytes = 28;
// The largest size a 32-bit field holds; all ones in the data size means
// "to the end of the file" to readers.
constexpr std::int64_t kMaxField = 0xffffffff;

// Sets the sizes of a WAV whose sound ends at `end`, at offsets the file
// has, so that a full disk takes them. Sizes past 32 bits go in the 64-bit
// sizes chunk: the one there (RF64), or the reserved chunk of the room the
// recorder leaves first in the file, which becomes it. A file without that
// room keeps all ones, which readers take to the end of the file.
bool write_wav_sizes(int fd, bool rf64, std::int64_t data_field, std::int64_t sizes_chunk, std::int64_t data,
                     std::int64_t frame_bytes, std::int64_t end) {
    const bool long_sizes = rf64 || data >= kMaxField || end - 8 > kMaxField;
    if (!long_sizes || sizes_chunk < 0) {
        return write_at(fd, little_endian_field<4>(static_cast<std::uint64_t>(std::min(data, kMaxField))),
                        data_field) &&
               write_at(fd, little_endian_field<4>(static_cast<std::uint64_t>(std::min(end - 8, kMaxField))), 4);
    }
    std::array<unsigned char, kDs64Bytes> sizes{};
    const auto put = [&](std::size_t at, std::span<const unsigned char> field) {
        std::ranges::copy(field, sizes.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(0, little_endian_field<8>(static_cast<std::uint64_t>(end - 8)));
    put(8, little_endian_field<8>(static_cast<std::uint64_t>(data)));
    put(16, little_endian_field<8>(static_cast<std::uint64_t>(data / frame_bytes)));
    // The contents first, the names last: until the file is named RF64,
    // readers take it as the RIFF it was.
    const std::array<unsigned char, 8> sizes_header = {'d', 's', '6', '4', kDs64Bytes, 0, 0, 0};
    const std::array<unsigned char, 8> riff_header = {'R', 'F', '6', '4', 0xff, 0xff, 0xff, 0xff};
    return write_at(fd, sizes, sizes_chunk + 8) && write_at(fd, little_endian_field<4>(kMaxField), data_field) &&
           write_at(fd, sizes_header, sizes_chunk) && write_at(fd, riff_header, 0);
}

}  // namespace

std::optional<StaleWavSize> stale_wav_size(int fd, std::int64_t size) {
    const auto little_endian = [](const unsigned char* bytes) {
        return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
               std::uint32_t{bytes[3]} << 24;
    };
    // A chunk header at `at`: its id and size, and the end of its (even)
    // contents.
    const auto chunk = [&](std::int64_t at, std::array<unsigned char, 8>& header) -> std::optional<std::int64_t> {
        if (read_at(fd, header.data(), header.size(), at) != 8) {
            return std::nullopt;
        }
        const std::uint32_t length = little_endian(header.data() + 4);
        return at + 8 + length + (length % 2);
    };
    std::array<unsigned char, 12> riff{};
    if (read_at(fd, riff.data(), riff.size(), 0) != 12 || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
        std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    std::int64_t frame_bytes = 0;
    std::array<unsigned char, 8> header{};
    for (std::int64_t at = 12; at + 8 <= size;) {
        const std::optional<std::int64_t> end = chunk(at, header);
        if (!end) {
            return std::nullopt;
        }
        if (std::memcmp(header.data(), "fmt ", 4) == 0) {
            std::array<unsigned char, 2> align{};
            if (read_at(fd, align.data(), align.size(), at + 8 + 12) == 2) {
                frame_bytes = align[0] | (align[1] << 8);
            }
        }
        if (std::memcmp(header.data(), "data", 4) != 0) {
            at = *end;
            continue;
        }
        if (frame_bytes <= 0) {
            return std::nullopt;
        }
        const std::uint32_t declared = little_endian(header.data() + 4);
        const std::int64_t held = size - (at + 8);
        if (declared != 0 && declared != 0xffffffff && declared <= held) {
            // Chunks after the sound, such as a LIST, reach the end exactly.
            std::int64_t next = *end;
            std::array<unsigned char, 8> after{};
            while (next + 8 <= size) {
                const std::optional<std::int64_t> following = chunk(next, after);
                if (!following || !std::all_of(after.begin(), after.begin() + 4,
                                               [](unsigned char c) { return c >= 0x20 && c < 0x7f; })) {
                    break;
                }
                next = *following;
            }
            if (next == size || (declared % 2 == 1 && next == size + 1)) {
                return std::nullopt;
            }
        }
        // All ones reads to the end of sound too long for the field: the
        // reading ends at the end of its whole frames then.
        const std::int64_t whole = held / frame_bytes * frame_bytes;
        return StaleWavSize{at + 4, static_cast<std::uint32_t>(std::min<std::int64_t>(whole, 0xffffffff)),
                            at + 8 + whole};
    }
    return std::nullopt;
}

std::expected<std::int64_t, RecoverError> end_wav(int fd, std::int64_t size) {
    const auto little_endian = [](const unsigned char* bytes) {
        return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
               std::uint32_t{bytes[3]} << 24;
    };
    std::array<unsigned char, 12> riff{};
    if (read_at(fd, riff.data(), riff.size(), 0) != 12 ||
        (std::memcmp(riff.data(), "RIFF", 4) != 0 && std::memcmp(riff.data(), "RF64", 4) != 0) ||
        std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
        return std::unexpected(RecoverError{"Not a WAV file"});
    }
    std::int64_t frame_bytes = 0;
    // The first chunk, when it can hold the 64-bit sizes.
    std::int64_t sizes_chunk = -1;
    // The sample count of a `fact` chunk, which readers may take for the
    // length when the data size is all ones.
    std::int64_t sample_count = -1;
    std::array<unsigned char, 8> header{};
    for (std::int64_t at = 12; at + 8 <= size;) {
        if (read_at(fd, header.data(), header.size(), at) != 8) {
            break;
        }
        const std::uint32_t length = little_endian(header.data() + 4);
        if (at == 12 && (std::memcmp(header.data(), "JUNK", 4) == 0 || std::memcmp(header.data(), "ds64", 4) == 0) &&
            length >= kDs64Bytes) {
            sizes_chunk = at;
        }
        if (std::memcmp(header.data(), "fmt ", 4) == 0) {
            std::array<unsigned char, 2> align{};
            if (read_at(fd, align.data(), align.size(), at + 8 + 12) == 2) {
                frame_bytes = align[0] | (align[1] << 8);
            }
        }
        if (std::memcmp(header.data(), "fact", 4) == 0 && length >= 4) {
            sample_count = at + 8;
        }
        if (std::memcmp(header.data(), "data", 4) != 0) {
            at += 8 + std::int64_t{length} + (length % 2);
            continue;
        }
        const bool rf64 = std::memcmp(riff.data(), "RF64", 4) == 0;
        if (frame_bytes <= 0 || (rf64 && sizes_chunk < 0)) {
            break;
        }
        const std::int64_t whole = (size - (at + 8)) / frame_bytes * frame_bytes;
        const std::int64_t end = at + 8 + whole;
        if (end < size && ::ftruncate(fd, end) != 0) {
            return std::unexpected(ffmpeg_error(AVERROR(errno)));
        }
        const std::int64_t frames = std::min(whole / frame_bytes, kMaxField);
        if ((sample_count >= 0 &&
             !write_at(fd, little_endian_field<4>(static_cast<std::uint64_t>(frames)), sample_count)) ||
            !write_wav_sizes(fd, rf64, at + 4, sizes_chunk, whole, frame_bytes, end)) {
            return std::unexpected(ffmpeg_error(AVERROR(errno)));
        }
        return end;
    }
    return std::unexpected(RecoverError{"No sound found"});
}

}  // namespace quorel_recovery::recovery
