#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>

#include "quorel_timeline_ops/op_segment.hpp"

namespace quorel_store {
struct Project;
struct Scene;
}  // namespace quorel_store

namespace quorel_timeline_ops {

// The lane of every segment the timeline resolution placed, by segment id.
using SegmentLanes = std::unordered_map<std::string, std::int32_t>;

struct CollectError {
    std::string message;
};

// The segment map of the scene's timeline. Its records point into `scene`,
// which must outlive the map. A time that is not a finite number fails:
// "Segment <id>: Time is not a finite number: nan".
std::expected<SegmentMap, CollectError> collect_op_segments(const quorel_store::Project& project,
                                                            const SegmentLanes& lanes,
                                                            const quorel_store::Scene& scene);

}  // namespace quorel_timeline_ops
