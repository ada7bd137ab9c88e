/*
 * Checks check_applied from a table of recorded lists against two known scripts, without opening a
 * database. Each case names the exact error text it expects, or none when the list must pass.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorel_sqlite_manager/migrations.hpp"

namespace {

using quorel_sqlite_manager::AppliedMigration;
using quorel_sqlite_manager::check_applied;

TEST(CheckApplied, ComparesIdsAndTexts) {
    const std::vector<std::string> expected{"CREATE TABLE a (x)", "CREATE TABLE b (y)"};
    struct Case {
        std::vector<AppliedMigration> applied;
        std::string error;  // empty: passes
    };
    // Passing lists are empty, partial and complete. Ids 0 and 2 leave a gap, and a lone id 1 does
    // not start at 0. One extra space, inside a script or at its end, already counts as a changed
    // text.
    const std::vector<Case> cases{
        {{}, ""},
        {{{0, "CREATE TABLE a (x)"}}, ""},
        {{{0, "CREATE TABLE a (x)"}, {1, "CREATE TABLE b (y)"}}, ""},
        {{{0, "CREATE TABLE a (x)"}, {2, "CREATE TABLE b (y)"}}, "Inconsistent sequence"},
        {{{1, "CREATE TABLE b (y)"}}, "Inconsistent sequence"},
        {{{0, "CREATE TABLE a  (x)"}}, "Inconsistent migration"},
        {{{0, "CREATE TABLE a (x)"}, {1, "CREATE TABLE b (y) "}}, "Inconsistent migration"},
        {{{0, "CREATE TABLE a (x)"}, {1, "CREATE TABLE b (y)"}, {2, "CREATE TABLE c (z)"}},
         "The database holds 3 migrations, more than the 2 this program knows: it was written by a later version"},
        {{{-1, "CREATE TABLE a (x)"}}, "Migration id -1 is out of range for a migration position"},
    };
    for (const Case& test : cases) {
        auto checked = check_applied(expected, test.applied);
        if (test.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().message;
        } else {
            // Ends the test on an unexpected pass, because the next line may read the error only
            // when there is one.
            ASSERT_FALSE(checked.has_value()) << test.error;
            EXPECT_EQ(checked.error().message, test.error);
        }
    }
}

}  // namespace
