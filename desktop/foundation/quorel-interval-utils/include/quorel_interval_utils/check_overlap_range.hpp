#pragma once

#include <cstdint>
#include <optional>
#include <variant>

namespace quorel_interval_utils {

// How a range overlaps an item.
struct Covered {
    friend bool operator==(const Covered&, const Covered&) = default;
};
// The range lies strictly inside the item; both lengths are positive.
struct Inner {
    std::int64_t before = 0;  // range start - item start
    std::int64_t after = 0;   // item end - range end
    friend bool operator==(const Inner&, const Inner&) = default;
};
// The range covers the item's start but not its end.
struct Head {
    std::int64_t length = 0;  // range end - item start
    friend bool operator==(const Head&, const Head&) = default;
};
// The range covers the item's end but not its start.
struct Tail {
    std::int64_t length = 0;  // item end - range start
    friend bool operator==(const Tail&, const Tail&) = default;
};
using RangeOverlap = std::variant<Covered, Inner, Head, Tail>;

// Nothing when the two only touch or lie apart.
std::optional<RangeOverlap> check_overlap_range(std::int64_t range_start, std::int64_t range_end,
                                                std::int64_t item_start, std::int64_t item_end);

}  // namespace quorel_interval_utils
