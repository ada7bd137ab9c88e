#pragma once

#include <vector>

#include "quorel_interval_utils/span.hpp"

namespace quorel_interval_utils {

// The sorted union of spans (stable sort by start; overlapping and touching
// spans merge, a run ends at the largest end seen). Takes its own copy.
std::vector<Span> mask_spans(std::vector<Span> spans);

// The sorted, merged spans that the items cover; the items stay untouched.
template <Interval T>
std::vector<Span> mask(const std::vector<T>& items) {
    std::vector<Span> spans;
    spans.reserve(items.size());
    for (const T& item : items) {
        spans.push_back(Span{interval_start(item), interval_end(item)});
    }
    return mask_spans(std::move(spans));
}

// The same over items held by reference.
template <Interval T>
std::vector<Span> mask(const std::vector<const T*>& items) {
    std::vector<Span> spans;
    spans.reserve(items.size());
    for (const T* item : items) {
        spans.push_back(Span{interval_start(*item), interval_end(*item)});
    }
    return mask_spans(std::move(spans));
}

}  // namespace quorel_interval_utils
