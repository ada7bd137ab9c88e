#pragma once

#include <optional>
#include <span>
#include <vector>

#include "quorel_interval_utils/span.hpp"

namespace quorel_interval_utils {

// The parts of `item` outside `mask` (any order, overlaps allowed), ascending
// and disjoint; nothing when `mask` is empty, which means "the whole item,
// unchanged".
std::optional<std::vector<Span>> subtract_mask_spans(Span item, std::span<const Span> mask);

// Copies of `item` made by `with_range` for each part outside the mask; an
// empty mask gives one unchanged copy.
template <RangedInterval T>
std::vector<T> subtract_mask(const T& item, std::span<const Span> mask) {
    const auto pieces = subtract_mask_spans(Span{interval_start(item), interval_end(item)}, mask);
    if (!pieces) {
        return {item};
    }
    std::vector<T> result;
    result.reserve(pieces->size());
    for (const Span& piece : *pieces) {
        result.push_back(with_range(item, piece.start, piece.end));
    }
    return result;
}

}  // namespace quorel_interval_utils
