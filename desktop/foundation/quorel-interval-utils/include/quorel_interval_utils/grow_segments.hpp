#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quorel_interval_utils/span.hpp"

namespace quorel_interval_utils {

// Widens every span by `amount` on both sides (starts clamped at 0, ends
// unbounded), then sorts and merges them: overlapping and touching spans
// become one.
std::vector<Span> grow_segments(std::span<const Span> spans, std::int64_t amount);

}  // namespace quorel_interval_utils
