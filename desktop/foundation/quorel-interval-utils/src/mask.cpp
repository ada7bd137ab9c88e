/*
 * Merges spans in one pass over a copy sorted by start, growing one open run until a gap closes
 * it.
 */
#include "quorel_interval_utils/mask.hpp"

#include <algorithm>

namespace quorel_interval_utils {

std::vector<Span> mask_spans(std::vector<Span> spans) {
    std::vector<Span> runs;
    if (spans.empty()) {
        return runs;
    }
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    Span run = spans.front();
    for (std::size_t i = 1; i < spans.size(); ++i) {
        const Span& span = spans[i];
        if (span.start <= run.end) {
            // A nested span must not shorten the run: 0..100 followed by 10..20 stays 0..100.
            run.end = std::max(run.end, span.end);
        } else {
            runs.push_back(run);
            run = span;
        }
    }
    runs.push_back(run);
    return runs;
}

}  // namespace quorel_interval_utils
