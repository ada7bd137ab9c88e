#pragma once

// Spans of fixed-point time and the contract items meet to take part in the
// interval operations.

#include <concepts>
#include <cstdint>

namespace quorel_interval_utils {

// The half-open range from `start` up to, not including, `end`. Spans that
// only touch do not overlap.
struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;

    friend bool operator==(const Span&, const Span&) = default;
};

inline std::int64_t interval_start(const Span& span) { return span.start; }
inline std::int64_t interval_end(const Span& span) { return span.end; }
inline Span with_range(const Span&, std::int64_t start, std::int64_t end) { return Span{start, end}; }

// An item yields its start and end through `interval_start` and
// `interval_end`, found by argument-dependent lookup.
template <typename T>
concept Interval = requires(const T& item) {
    { interval_start(item) } -> std::convertible_to<std::int64_t>;
    { interval_end(item) } -> std::convertible_to<std::int64_t>;
};

// An item `subtract_mask` can cut: `with_range(item, start, end)` is a copy
// of the item over another span, its other fields unchanged.
template <typename T>
concept RangedInterval = Interval<T> && requires(const T& item, std::int64_t bound) {
    { with_range(item, bound, bound) } -> std::convertible_to<T>;
};

}  // namespace quorel_interval_utils
