/*
 * Sweeps a cursor over the item along a sorted copy of the mask and keeps the stretches between
 * the mask's spans.
 */
#include "quorel_interval_utils/subtract_mask.hpp"

#include <algorithm>

namespace quorel_interval_utils {

std::optional<std::vector<Span>> subtract_mask_spans(Span item, std::span<const Span> mask) {
    if (mask.empty()) {
        return std::nullopt;
    }
    std::vector<Span> sorted(mask.begin(), mask.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    std::vector<Span> pieces;
    std::int64_t cursor = item.start;
    for (const Span& span : sorted) {
        // Drops spans before the item and spans inside a stretch already cut; without this, a
        // nested span would pull the cursor back.
        if (span.end <= cursor) {
            continue;
        }
        if (span.start >= item.end) {
            break;
        }
        if (span.start > cursor) {
            pieces.push_back(Span{cursor, span.start});
        }
        cursor = span.end;
    }
    if (cursor < item.end) {
        pieces.push_back(Span{cursor, item.end});
    }
    return pieces;
}

}  // namespace quorel_interval_utils
