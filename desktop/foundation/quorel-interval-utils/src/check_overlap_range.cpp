/*
 * Classifies a range against an item by ruling out cases in turn: apart, covered, then which ends
 * of the item stick out.
 */
#include "quorel_interval_utils/check_overlap_range.hpp"

#include "quorel_panic/panic.hpp"

namespace quorel_interval_utils {

std::optional<RangeOverlap> check_overlap_range(std::int64_t range_start, std::int64_t range_end,
                                                std::int64_t item_start, std::int64_t item_end) {
    if (range_end <= item_start || range_start >= item_end) {
        return std::nullopt;
    }
    if (range_start <= item_start && item_end <= range_end) {
        return Covered{};
    }
    if (item_start < range_start) {
        if (item_end > range_end) {
            return Inner{range_start - item_start, item_end - range_end};
        }
        // Range 10..20 over item 0..15: the item starts earlier but does not outlast the range, so
        // the tail is 15 - 10 = 5.
        return Tail{item_end - range_start};
    }
    if (item_end > range_end) {
        return Head{range_end - item_start};
    }
    quorel_panic::panic("Unexpected segment state");
}

}  // namespace quorel_interval_utils
