#pragma once

// Between the store and the timeline operations: selections widened to whole
// groups, and an operation's segment changes turned into one scene timeline
// patch.

#include <expected>
#include <string>
#include <vector>

#include "quorel_store/model_patches.hpp"
#include "quorel_timeline_ops/op_segment.hpp"

namespace quorel_store_core {

// The selection followed by every other member of each group it touches,
// across all scenes, each added once.
std::vector<quorel_store::TimelineSelection> expand_selection_to_groups(
    const quorel_store::Project& project, const std::vector<quorel_store::TimelineSelection>& selection);

// Whether the selection takes part, but not all, of a group of the scene.
bool selection_splits_group(const quorel_store::Scene& scene,
                            const std::vector<quorel_store::TimelineSelection>& selection);

// Appends one scene timeline patch (also an empty one). New pieces get the
// current time as their creation time, and pieces cut from one group a new
// group id shared among them.
std::expected<void, std::string> apply_segment_changes(const std::string& project_id,
                                                       const quorel_store::Scene& scene,
                                                       const quorel_timeline_ops::SegmentChanges& changes,
                                                       std::vector<quorel_store::GenericPatch>& patches);

// Seconds since the Unix epoch, or an error for a clock set before it.
std::expected<double, std::string> wall_clock_seconds();

}  // namespace quorel_store_core
