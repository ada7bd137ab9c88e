/*
 * Walks the length-prefixed boxes of a recording through positioned reads, so no call depends on
 * the descriptor's offset or on an earlier call. Two of the walks share one strict header reader,
 * which knows a fixed set of types and tells a cut header from a damaged one. The header search
 * accepts any type but demands boxes that fit in the file, while the fragment search ignores box
 * structure and scans bytes, so damage between fragments cannot stop it.
 */
#include "boxes.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>

#include "file_io.hpp"

namespace quorel_recovery::recovery {
namespace {

constexpr std::size_t kScanChunk = std::size_t{1} << 20;

std::uint64_t big_endian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The types of the top-level boxes a recording holds, whole or cut short.
constexpr std::array<std::string_view, 14> kTopLevelBoxes = {"ftyp", "moov", "moof", "mdat", "mfra", "free", "skip",
                                                             "wide", "sidx", "styp", "uuid", "meta", "emsg", "prft"};

struct Box {
    std::int64_t start = 0;
    // Where its contents start, after the header.
    std::int64_t contents = 0;
    // May lie past the end of the file.
    std::int64_t end = 0;
    bool mdat = false;
    std::string_view type;
};

enum class BoxRead {
    Read,
    // The file ends inside the header: a cut, not damage.
    Cut,
    Damaged,
};

// Fills `box` only when it returns Read; a failed read counts as Damaged. Since an accepted length
// is never below the header's, a walk that goes on at `box.end` always advances.
BoxRead read_box(int fd, std::int64_t size, std::int64_t at, Box& box) {
    std::array<unsigned char, kLargeBoxHeader> header{};
    const std::int64_t got = read_at(fd, header.data(), header.size(), at);
    if (got < 0) {
        return BoxRead::Damaged;
    }
    if (got < 8) {
        return BoxRead::Cut;
    }
    const std::string_view type(reinterpret_cast<const char*>(header.data() + 4), 4);
    if (std::ranges::find(kTopLevelBoxes, type) == kTopLevelBoxes.end()) {
        return BoxRead::Damaged;
    }
    std::uint64_t length = big_endian(header.data(), 4);
    std::int64_t header_length = 8;
    if (length == 1) {
        if (got < kLargeBoxHeader) {
            return BoxRead::Cut;
        }
        length = big_endian(header.data() + 8, 8);
        header_length = kLargeBoxHeader;
    } else if (length == 0) {
        // A box that reaches the end of the file.
        length = static_cast<std::uint64_t>(size - at);
    }
    if (length < static_cast<std::uint64_t>(header_length)) {
        return BoxRead::Damaged;
    }
    box.start = at;
    box.contents = at + header_length;
    // Saturates rather than overflowing: a 64-bit length near the maximum would otherwise wrap to
    // a negative end and send a walk backwards.
    box.end = length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - at)
                  ? std::numeric_limits<std::int64_t>::max()
                  : at + static_cast<std::int64_t>(length);
    box.mdat = type == "mdat";
    // One of the table's, which outlives the box.
    box.type = *std::ranges::find(kTopLevelBoxes, type);
    return BoxRead::Read;
}

}  // namespace

std::int64_t header_end(int fd, std::int64_t size) {
    std::int64_t position = 0;
    while (position + 8 <= size) {
        std::array<unsigned char, kLargeBoxHeader> box{};
        const std::int64_t got = read_at(fd, box.data(), box.size(), position);
        if (got < 8) {
            return 0;
        }
        std::uint64_t length = big_endian(box.data(), 4);
        if (length == 1) {
            if (got < kLargeBoxHeader) {
                return 0;
            }
            length = big_endian(box.data() + 8, 8);
        }
        // Also refuses a length of 0, which `read_box` takes as reaching the file's end; a `moov`
        // has to lie whole inside the file to count.
        if (length < 8 || length > static_cast<std::uint64_t>(size - position)) {
            return 0;
        }
        if (std::memcmp(box.data() + 4, "moov", 4) == 0) {
            return position + static_cast<std::int64_t>(length);
        }
        position += static_cast<std::int64_t>(length);
    }
    return 0;
}

std::vector<std::int64_t> fragment_starts(int fd, std::int64_t size, std::int64_t from) {
    std::vector<std::int64_t> starts;
    // The 16 extra bytes let a signature that straddles two chunks be seen whole: one starting 6
    // bytes before the 1 MiB step still has all its bytes in this buffer.
    std::vector<unsigned char> chunk(kScanChunk + kLargeBoxHeader);
    const auto step = static_cast<std::int64_t>(kScanChunk);
    for (std::int64_t start = from; start + kLargeBoxHeader <= size; start += step) {
        const std::int64_t got = read_at(fd, chunk.data(), chunk.size(), start);
        if (got < kLargeBoxHeader) {
            break;
        }
        // A chunk's last bytes begin the next one: each offset is looked at
        // in one chunk only.
        for (std::int64_t i = 0; i + kLargeBoxHeader <= got && i < step; ++i) {
            const unsigned char* box = chunk.data() + i;
            // Bytes 4 to 7 are the box's type and 12 to 15 its first child's. The size test drops
            // 0 and 1, so a `moof` with a 64-bit size is not found.
            if (std::memcmp(box + 4, "moof", 4) == 0 && std::memcmp(box + 12, "mfhd", 4) == 0 &&
                big_endian(box, 4) >= static_cast<std::uint64_t>(kLargeBoxHeader)) {
                starts.push_back(start + i);
            }
        }
    }
    return starts;
}

std::int64_t unread_data(int fd, std::int64_t size, std::int64_t from, Stop stop, std::int64_t cut_at,
                         std::int64_t fragment) {
    Box box;
    if (stop == Stop::Cut) {
        for (std::int64_t at = fragment; at < size && read_box(fd, size, at, box) == BoxRead::Read; at = box.end) {
            if (cut_at < box.end) {
                // With a size of 1000 and a packet cut at 900, a box from 600 to 1200 gives 0, as
                // the file merely ended inside it; one from 600 to 950 gives 100.
                return box.start <= cut_at && box.end > size ? 0 : size - cut_at;
            }
        }
        return size - cut_at;
    }
    for (std::int64_t at = from; at < size; at = box.end) {
        const BoxRead read = read_box(fd, size, at, box);
        if (read == BoxRead::Cut) {
            return 0;
        }
        // One `mdat` with any content byte in the file makes everything after `from` count, not
        // just that box. A bare `mdat` header at the end costs nothing.
        if (read == BoxRead::Damaged || (box.mdat && std::min(box.end, size) > box.contents)) {
            return size - from;
        }
    }
    return 0;
}

std::int64_t whole_fragments_end(int fd, std::int64_t size) {
    std::int64_t whole = 0;
    bool in_fragment = false;
    Box box;
    for (std::int64_t at = 0; at < size; at = box.end) {
        if (read_box(fd, size, at, box) != BoxRead::Read || box.end > size) {
            break;
        }
        // A `moof` does not move `whole` until its `mdat` is complete. With a `moov` ending at
        // 500, a fragment from 500 to 900 and a next `mdat` running past the end, the result is
        // 900, which drops the second `moof` too.
        if (box.type == "moof") {
            in_fragment = true;
        } else if (box.mdat) {
            in_fragment = false;
            whole = box.end;
        } else if (!in_fragment) {
            whole = box.end;
        }
    }
    return whole;
}

}  // namespace quorel_recovery::recovery
