/*
 * Runs is_newer_version over a table of rankings and a list of malformed texts; its result holds a
 * bool, or an error when either text does not parse.
 */
#include <gtest/gtest.h>

#include "quorel/process/main/runtime/actors/update/version.hpp"

namespace {

using quorel::process::main::runtime::actors::update::is_newer_version;

TEST(ReleaseVersion, NewerOnlyWhenRankedStrictlyHigher) {
    struct Case {
        const char* current;
        const char* remote;
        bool newer;
    };
    // Numeric pre-release parts rank by value, so beta.11 beats beta.2 although "11" sorts before
    // "2" as text; a numeric part ranks below a word, and a release above its own pre-releases.
    const Case cases[] = {
        {"0.8.2", "0.8.3", true},
        {"0.8.2", "0.8.2", false},
        {"0.8.2", "0.8.1", false},
        {"0.8.2", "0.9.0-beta.1", true},
        {"0.8.2", "0.8.2-beta.1", false},
        {"0.8.2", "1.0.0", true},
        {"0.8.2", "0.10.0", true},
        {"0.8.2-beta.1", "0.8.2", true},
        {"0.8.2-beta.2", "0.8.2-beta.11", true},
        {"0.8.2-beta", "0.8.2-beta.1", true},
        {"0.8.2-1", "0.8.2-alpha", true},
        {"0.8.2-beta", "0.8.2-alpha", false},
        // Build metadata takes no part in precedence.
        {"0.8.2", "0.8.2+build.5", false},
        {"0.8.2+build.5", "0.8.2", false},
        {"0.8.2+a", "0.8.3+a", true},
    };
    for (const auto& c : cases) {
        auto newer = is_newer_version(c.current, c.remote);
        // Stops at an error, because the next line dereferences the result.
        ASSERT_TRUE(newer) << c.current << " " << c.remote << ": " << newer.error();
        EXPECT_EQ(*newer, c.newer) << c.current << " " << c.remote;
    }
}

TEST(ReleaseVersion, TextsThatAreNoVersionsAreErrors) {
    // The last entry has a major number too large for 64 bits.
    for (const char* remote : {"v0.8.3", "0.8", "0.8.3.1", "", "0.08.3", "0.8.3-", "0.8.3-beta..1", "0.8.3+", "a.b.c",
                               "0.8.3-01", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(is_newer_version("0.8.2", remote).has_value()) << remote;
    }
    EXPECT_FALSE(is_newer_version("v0.8.2", "0.8.3").has_value());
}

}  // namespace
