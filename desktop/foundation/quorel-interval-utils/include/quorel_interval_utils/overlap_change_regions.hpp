#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorel_interval_utils/span.hpp"

namespace quorel_interval_utils {

// One elementary region: at most one item of each track (the first of that
// track covering the whole region), in the order of the tracks.
template <typename T>
struct ChangeRegion {
    std::vector<const T*> items;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// The regions over the spans of stacked tracks, with each region's items as
// (track, index in track) pairs.
struct SpanRegion {
    struct Member {
        std::size_t track = 0;
        std::size_t index = 0;
    };
    std::vector<Member> members;
    std::int64_t start = 0;
    std::int64_t end = 0;
};
std::vector<SpanRegion> overlap_span_regions(const std::vector<std::vector<Span>>& tracks);

// Splits stacked tracks into the regions between all their boundaries, in
// ascending order; a region no item covers is listed with no items.
template <Interval T>
std::vector<ChangeRegion<T>> overlap_change_regions(const std::vector<std::vector<const T*>>& tracks) {
    std::vector<std::vector<Span>> spans(tracks.size());
    for (std::size_t t = 0; t < tracks.size(); ++t) {
        spans[t].reserve(tracks[t].size());
        for (const T* item : tracks[t]) {
            spans[t].push_back(Span{interval_start(*item), interval_end(*item)});
        }
    }
    std::vector<ChangeRegion<T>> regions;
    for (SpanRegion& region : overlap_span_regions(spans)) {
        ChangeRegion<T> change{{}, region.start, region.end};
        change.items.reserve(region.members.size());
        for (const SpanRegion::Member& member : region.members) {
            change.items.push_back(tracks[member.track][member.index]);
        }
        regions.push_back(std::move(change));
    }
    return regions;
}

}  // namespace quorel_interval_utils
