#pragma once

// The top-level boxes of an MP4 or MOV recording as the file holds them, whole,
// cut short by the file's end or damaged: where its header and fragments are,
// and what data a reading of its packets left behind.

#include <cstdint>
#include <vector>

namespace quorel_recovery::recovery {

// A box header whose size is the 64-bit field after the type.
inline constexpr std::int64_t kLargeBoxHeader = 16;

// The end of the top-level `moov` box, which a resumed reading keeps before
// the fragment it goes on at; 0 when the boxes before it cannot be walked.
std::int64_t header_end(int fd, std::int64_t size);

// The starts of the fragments at or after `from`, in file order, found in
// one pass over the file: `moof` boxes whose first child is their `mfhd`.
std::vector<std::int64_t> fragment_starts(int fd, std::int64_t size, std::int64_t from);

// How a reading of the packets ended.
enum class Stop {
    End,
    Error,
    // At a packet that the end of the file cut short.
    Cut,
};

// The bytes of a video's data after `from` (where the packets read end, or
// the fragment the last reading started at) that no reading gave: 0 when
// they are only boxes without samples, or the box that was being written
// when the file was cut. A box of samples left whole behind them, or bytes
// that are no box, are data the damage cost; so is a cut packet whose box
// ends inside the file, whose sizes the damage changed.
std::int64_t unread_data(int fd, std::int64_t size, std::int64_t from, Stop stop, std::int64_t cut_at,
                         std::int64_t fragment);

// Where a fragmented file's last whole part ends: the boxes before its
// first fragment, then each fragment whose data box the file holds whole. A
// box the file's end cuts short, or bytes that are no box, end it there.
std::int64_t whole_fragments_end(int fd, std::int64_t size);

}  // namespace quorel_recovery::recovery
