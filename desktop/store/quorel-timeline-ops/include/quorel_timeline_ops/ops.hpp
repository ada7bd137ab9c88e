#pragma once

// The three edits of one scene timeline. Each reads the segment map and
// returns changes; none fails. Selections are segment ids: an empty one means
// every segment, a non-empty one restricts the edit to the segments it names.

#include <cstdint>
#include <string>
#include <vector>

#include "quorel_timeline_ops/op_segment.hpp"

namespace quorel_timeline_ops {

// Takes the span from `start` (clamped at 0) to `end` out of the timeline.
// With `collapse`, later segments of every affected lane, and members of
// their groups that start at or after the range, move earlier to close it.
SegmentChanges cut_range(std::vector<std::string> selection, const SegmentMap& map, std::int64_t start,
                         std::int64_t end, bool collapse);

// Lengthens the segments at one edge, revealing clip media: `left_edge` moves
// the start of the segment that begins at (or contains) `end` back to `start`;
// otherwise the end of the segment that ends at (or contains) `start` goes
// forward to `end`. All extended segments grow by the same amount, bounded by
// the media each has beyond the edge. With `shift`, later segments of their
// lanes and whole groups of moved segments move later by that amount.
SegmentChanges extend_range(std::vector<std::string> selection, const SegmentMap& map, std::int64_t start,
                            std::int64_t end, bool left_edge, bool shift);

// Cuts every segment that `position` lies strictly inside into a left piece,
// which keeps the id, and a new right piece continuing the same media.
SegmentChanges split(std::vector<std::string> selection, const SegmentMap& map, std::int64_t position);

}  // namespace quorel_timeline_ops
