/*
 * Checks the entry syntax by handing text straight to Timings::parse, and the reading of the
 * environment through tunable(). The parse tests share no state and can run in any order. The
 * environment test depends on making the first tunable() call of the process, because the parsed
 * table and the flag for the single report live in function-local statics.
 */
#include "quorel_time/tunable.hpp"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "quorel_log_testing/capture.hpp"

namespace {

using namespace std::chrono_literals;
using quorel_time::Timings;

TEST(Tunable, EntriesGiveTheirDurationsAndMalformedOnesAreReported) {
    struct Case {
        std::string_view text;
        std::string_view name;
        // Nothing: the default holds.
        std::optional<std::chrono::nanoseconds> value;
        // The reason of the one problem, if any.
        std::string_view problem;
    };
    // Each bad row stops at the first check it fails, hence one reason per row. "5m" and "2h" end
    // in no known unit, while "ms" has a unit but no digits. "1s;y=2s" is one entry, since only
    // commas separate, and it leaves "1s;y=2" as its digits. 9223372036854775807ns is the largest
    // value that fits, and 9223372037s is one second above the limit for that unit.
    const Case cases[] = {
        {"auto_save=200ms", "auto_save", 200ms, ""},
        {"auto_save=200ms,analytics_tick=50ms", "analytics_tick", 50ms, ""},
        {" auto_save = 3s , ", "auto_save", 3s, ""},
        {"a1_b2=7ns", "a1_b2", 7ns, ""},
        {"x=15us", "x", 15us, ""},
        {"x=2min", "x", 2min, ""},
        {"x=0ms", "x", 0ms, ""},
        {"x=9223372036854775807ns", "x", std::chrono::nanoseconds::max(), ""},
        {",,x=1s,,", "x", 1s, ""},
        {"", "x", std::nullopt, ""},
        {"y=1s", "x", std::nullopt, ""},
        {"x", "x", std::nullopt, "expected name=value"},
        {"=5s", "x", std::nullopt, "the name is not snake_case"},
        {"Auto_Save=5s", "auto_save", std::nullopt, "the name is not snake_case"},
        {"auto-save=5s", "auto-save", std::nullopt, "the name is not snake_case"},
        {"_x=5s", "_x", std::nullopt, "the name is not snake_case"},
        {"x_=5s", "x_", std::nullopt, "the name is not snake_case"},
        {"a__b=5s", "a__b", std::nullopt, "the name is not snake_case"},
        {"1x=5s", "1x", std::nullopt, "the name is not snake_case"},
        {"x=", "x", std::nullopt, "the value needs a unit: ns, us, ms, s or min"},
        {"x=200", "x", std::nullopt, "the value needs a unit: ns, us, ms, s or min"},
        {"x=2h", "x", std::nullopt, "the value needs a unit: ns, us, ms, s or min"},
        {"x=5m", "x", std::nullopt, "the value needs a unit: ns, us, ms, s or min"},
        {"x=ms", "x", std::nullopt, "the value is not a whole number of ms"},
        {"x=-5s", "x", std::nullopt, "the value is not a whole number of s"},
        {"x=+5s", "x", std::nullopt, "the value is not a whole number of s"},
        {"x=1.5s", "x", std::nullopt, "the value is not a whole number of s"},
        {"x=5 ms", "x", std::nullopt, "the value is not a whole number of ms"},
        {"x=0x10ms", "x", std::nullopt, "the value is not a whole number of ms"},
        {"x=9223372036854775808ns", "x", std::nullopt, "the value is too large"},
        {"x=9223372037s", "x", std::nullopt, "the value is too large"},
        {"x=99999999999999999999999min", "x", std::nullopt, "the value is too large"},
        {"x=1s=2s", "x", std::nullopt, "the value is not a whole number of s"},
        {"x=1s;y=2s", "x", std::nullopt, "the value is not a whole number of s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Timings timings = Timings::parse(c.text);
        // No row uses 42h as its value, so getting it back proves that the name was not stored.
        // That keeps a parsed 0ms apart from a missing entry.
        EXPECT_EQ(timings.get(c.name, 42h), c.value.value_or(42h));
        if (c.problem.empty()) {
            // The streamed message is evaluated only when the check fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(timings.problems.empty()) << timings.problems.front();
        } else {
            // An assertion, not an expectation: the checks below call front() and need an element.
            ASSERT_EQ(timings.problems.size(), 1U);
            EXPECT_TRUE(timings.problems.front().starts_with("Ignoring QUOREL_TIMINGS entry '"))
                << timings.problems.front();
            EXPECT_TRUE(timings.problems.front().ends_with("': " + std::string(c.problem))) << timings.problems.front();
        }
    }
}

TEST(Tunable, AMalformedEntryLeavesTheOthersAndTheFirstOfTwoValuesHolds) {
    // The bad entry sits in the middle, so finding c shows that parsing went on after it. The
    // second a must neither replace 1s nor go unreported.
    const Timings timings = Timings::parse("a=1s,b=2h,c=3ms,a=4s");
    EXPECT_EQ(timings.get("a", 9s), 1s);
    EXPECT_EQ(timings.get("b", 9s), 9s);
    EXPECT_EQ(timings.get("c", 9s), 3ms);
    // Problems keep the order of the entries in the text, so the comparison covers order as well
    // as wording.
    EXPECT_EQ(
        timings.problems,
        (std::vector<std::string>{"Ignoring QUOREL_TIMINGS entry 'b=2h': the value needs a unit: ns, us, ms, s or min",
                                  "Ignoring QUOREL_TIMINGS entry 'a=4s': the name is given twice"}));
}

// The one test of this binary that reads the environment: the first call of
// the process reads it.
TEST(Tunable, TheEnvironmentIsReadOnceAndItsProblemsAreLoggedOnce) {
    // The capture is in place before the first tunable() call, because problems are reported by
    // the first call that finds warnings enabled.
    auto& log = quorel_log::testing::captured_log();
    log.take();
    // The final 1 makes setenv replace a value that the test run may have inherited.
    ASSERT_EQ(setenv("QUOREL_TIMINGS", "auto_save=200ms,nonsense", 1), 0);
    EXPECT_EQ(quorel_time::tunable("auto_save", 5s), 200ms);
    // A name without an entry gets the fallback of this very call; only the parsed table is kept
    // between calls.
    EXPECT_EQ(quorel_time::tunable("analytics_tick", 1s), 1s);
    // Both names now have new values in the environment, and the calls below must still answer
    // from the first text: 200ms for one and the fallback for the other.
    ASSERT_EQ(setenv("QUOREL_TIMINGS", "auto_save=1ms,analytics_tick=1ms", 1), 0);
    EXPECT_EQ(quorel_time::tunable("auto_save", 5s), 200ms);
    EXPECT_EQ(quorel_time::tunable("analytics_tick", 1s), 1s);
    ASSERT_EQ(unsetenv("QUOREL_TIMINGS"), 0);
    const auto lines = log.take();
    // Four calls were made with one malformed entry in the table, and a single line may come of
    // it.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, quorel_log::Level::Warn);
    EXPECT_EQ(lines[0].target, "quorel_time::tunable");
    EXPECT_EQ(lines[0].message, "Ignoring QUOREL_TIMINGS entry 'nonsense': expected name=value");
}

}  // namespace
