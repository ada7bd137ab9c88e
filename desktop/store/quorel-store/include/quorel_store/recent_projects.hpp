#pragma once

// The rule that keeps the recent-projects list of `Activity` short.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quorel_store/model.hpp"

namespace quorel_store {

inline constexpr std::size_t kMaxRecentProjects = 10;

// The id of the entry that inserting the project `inserted_id` pushes out of
// `recent`, if any: when the list is full, the entry last opened longest ago,
// its time compared in whole seconds (truncated; not-a-number counts as 0);
// among equals the first in id order. A project that is already listed
// replaces its own entry, so re-opening it pushes out nothing: the list keeps
// every other project it held.
std::optional<std::string> recent_project_to_evict(const IdMap<RecentProject>& recent,
                                                   std::string_view inserted_id);

}  // namespace quorel_store
