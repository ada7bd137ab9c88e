/*
 * Widens a copy of the spans and leaves sorting and merging to `mask_spans`.
 */
#include "quorel_interval_utils/grow_segments.hpp"

#include <algorithm>

#include "quorel_interval_utils/mask.hpp"

namespace quorel_interval_utils {

std::vector<Span> grow_segments(std::span<const Span> spans, std::int64_t amount) {
    std::vector<Span> grown;
    grown.reserve(spans.size());
    for (const Span& span : spans) {
        // With an amount of 500, 200..800 becomes 0..1300, its start clamped from -300.
        grown.push_back(Span{std::max<std::int64_t>(span.start - amount, 0), span.end + amount});
    }
    return mask_spans(std::move(grown));
}

}  // namespace quorel_interval_utils
