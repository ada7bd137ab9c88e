#pragma once

// What the three operations share: selection membership, the group index,
// records by lane.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorel_timeline_ops/op_segment.hpp"

namespace quorel_timeline_ops {

// A linear scan: selections are short, and ids compare as byte strings.
bool is_selected(const std::vector<std::string>& selection, const std::string& id);

// Every record whose segment has a group, listed under the group's text.
using GroupIndex = std::unordered_map<std::string_view, std::vector<const OpSegment*>>;
GroupIndex index_groups(const SegmentMap& map);

// Records by lane, each lane's records sorted by start (stable over the
// map's order).
using LaneRecords = std::unordered_map<std::int32_t, std::vector<const OpSegment*>>;
LaneRecords records_by_lane(const SegmentMap& map, bool sorted);

// Shifts by segment id.
using MoveMap = std::unordered_map<std::string, std::int64_t>;

}  // namespace quorel_timeline_ops
