/*
 * Cuts time at each distinct span start and end, then finds for every stretch between neighbouring
 * cuts the first span of each track that covers it.
 */
#include "quorel_interval_utils/overlap_change_regions.hpp"

#include <algorithm>

namespace quorel_interval_utils {

std::vector<SpanRegion> overlap_span_regions(const std::vector<std::vector<Span>>& tracks) {
    std::vector<std::int64_t> boundaries;
    for (const auto& track : tracks) {
        for (const Span& span : track) {
            boundaries.push_back(span.start);
            boundaries.push_back(span.end);
        }
    }
    std::sort(boundaries.begin(), boundaries.end());
    // Duplicates would yield empty regions. A lone zero-length span leaves one boundary and so no
    // region.
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
    std::vector<SpanRegion> regions;
    for (std::size_t b = 0; b + 1 < boundaries.size(); ++b) {
        SpanRegion region{{}, boundaries[b], boundaries[b + 1]};
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            const auto& track = tracks[t];
            // No boundary lies inside a region, so a span with positive length covers it wholly or
            // not at all.
            const auto covering = std::find_if(track.begin(), track.end(), [&](const Span& span) {
                return span.start <= region.start && span.end >= region.end;
            });
            if (covering != track.end()) {
                region.members.push_back({t, static_cast<std::size_t>(covering - track.begin())});
            }
        }
        regions.push_back(std::move(region));
    }
    return regions;
}

}  // namespace quorel_interval_utils
