#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorel_panic/panic.hpp"
#include "quorel_panic/thread.hpp"

namespace {

TEST(Panic, OnOtherThreadRunsHooksAndEndsOnlyThatThread) {
    std::vector<std::string> seen;
    quorel_panic::add_hook([&](std::string_view message) { seen.emplace_back(message); });
    bool after_panic = false;
    std::string name;
    {
        auto thread = quorel_panic::spawn_thread("a-rather-long-thread-name", [&] {
            name = quorel_panic::current_thread_name();
            quorel_panic::panic("broken invariant: {}", 7);
            after_panic = true;
        });
    }
    quorel_panic::clear_hooks();
    EXPECT_FALSE(after_panic);
    EXPECT_EQ(name, "a-rather-long-t");
    EXPECT_EQ(seen, std::vector<std::string>{"broken invariant: 7"});
}

TEST(Panic, EscapingExceptionIsReportedAsPanic) {
    std::vector<std::string> seen;
    quorel_panic::add_hook([&](std::string_view message) { seen.emplace_back(message); });
    quorel_panic::spawn_thread("worker", [] { throw std::runtime_error("boom"); }).join();
    quorel_panic::clear_hooks();
    EXPECT_EQ(seen, std::vector<std::string>{"boom"});
}

TEST(PanicDeathTest, OnMainThreadEndsProcessWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quorel_panic::panic("Invalid mode: Region"), testing::ExitedWithCode(101), "Invalid mode: Region");
}

}  // namespace
