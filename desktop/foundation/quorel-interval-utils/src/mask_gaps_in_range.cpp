/*
 * Walks the mask once with a cursor at the first point not yet accounted for, recording the
 * uncovered stretch before each span.
 */
#include "quorel_interval_utils/mask_gaps_in_range.hpp"

#include <algorithm>

namespace quorel_interval_utils {

std::vector<Span> mask_gaps_in_range(std::span<const Span> mask, std::int64_t start, std::int64_t end) {
    if (mask.empty()) {
        return {Span{start, end}};
    }
    std::vector<Span> gaps;
    std::int64_t cursor = start;
    for (const Span& span : mask) {
        if (span.end <= start) {
            continue;
        }
        if (span.start >= end) {
            break;
        }
        if (cursor < span.start) {
            gaps.push_back(Span{std::max(cursor, start), span.start});
        }
        // The mask is sorted and disjoint, so its ends only grow.
        cursor = span.end;
    }
    // A span reaching past the range, or a reversed range, leaves the cursor beyond `end`, so no
    // gap is added.
    if (cursor < end) {
        gaps.push_back(Span{cursor, end});
    }
    return gaps;
}

}  // namespace quorel_interval_utils
