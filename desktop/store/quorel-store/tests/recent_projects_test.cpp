#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "quorel_store/recent_projects.hpp"

namespace quorel_store {
namespace {

IdMap<RecentProject> listed(std::initializer_list<std::pair<std::string, double>> entries) {
    IdMap<RecentProject> recent;
    for (const auto& [id, opened] : entries) {
        recent[id] = RecentProject{.id = id, .path = "/p/" + id, .last_opened_at = opened};
    }
    return recent;
}

IdMap<RecentProject> full_list() {
    return listed({{"a", 3}, {"b", 1}, {"c", 4}, {"d", 5}, {"e", 6}, {"f", 7}, {"g", 8}, {"h", 9}, {"i", 10},
                   {"j", 2}});
}

TEST(RecentProjects, AFullListPushesOutTheOldestForANewProject) {
    EXPECT_EQ(recent_project_to_evict(full_list(), "new"), "b");
    // Below the limit nothing goes.
    auto nine = full_list();
    nine.erase("b");
    EXPECT_EQ(recent_project_to_evict(nine, "new"), std::nullopt);
}

TEST(RecentProjects, ReopeningAListedProjectKeepsTheOthers) {
    // The oldest one itself, and one that is not the oldest.
    EXPECT_EQ(recent_project_to_evict(full_list(), "b"), std::nullopt);
    EXPECT_EQ(recent_project_to_evict(full_list(), "e"), std::nullopt);
}

TEST(RecentProjects, TimesCompareInWholeSeconds) {
    auto recent = full_list();
    recent["b"].last_opened_at = 5.9;
    recent["j"].last_opened_at = 5.2;
    recent["a"].last_opened_at = 5.5;
    recent["c"].last_opened_at = 5.0;
    // a, b, c and j all opened in second 5, before d: the first in id order goes.
    EXPECT_EQ(recent_project_to_evict(recent, "new"), "a");
    recent["h"].last_opened_at = std::nan("");
    EXPECT_EQ(recent_project_to_evict(recent, "new"), "h");
    recent["i"].last_opened_at = -1e300;
    EXPECT_EQ(recent_project_to_evict(recent, "new"), "i");
}

}  // namespace
}  // namespace quorel_store
