#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorel_interval_utils/span.hpp"

namespace quorel_interval_utils {

// The parts of the range from `start` to `end` that `mask` leaves uncovered,
// ascending. `mask` must be sorted and disjoint, as `mask()` returns it. An
// empty mask gives the range itself, whatever its ends.
std::vector<Span> mask_gaps_in_range(std::span<const Span> mask, std::int64_t start, std::int64_t end);

}  // namespace quorel_interval_utils
