/*
 * A panic off the main thread must reach the hooks and a catch, while one on the main thread must
 * end the process, checked in a child.
 */
#include "quorel_panic/panic.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Panic, OffTheMainThreadRunsTheHooksAndThrows) {
    std::vector<std::string> seen;
    quorel_panic::add_hook([&](std::string_view message) { seen.emplace_back(message); });
    std::string thrown;
    std::thread([&] {
        // Caught inside the thread, since an exception leaving its function would terminate the
        // whole test binary.
        try {
            quorel_panic::panic("broken invariant: {}", 7);
        } catch (const quorel_panic::Panic& panic) {
            thrown = panic.message();
        }
    }).join();
    // The hook holds a reference to the local `seen`, so it must not outlive this test.
    quorel_panic::clear_hooks();
    EXPECT_EQ(thrown, "broken invariant: 7");
    EXPECT_EQ(seen, std::vector<std::string>{"broken invariant: 7"});
}

TEST(PanicDeathTest, OnMainThreadEndsProcessWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quorel_panic::panic("Invalid mode: Region"), testing::ExitedWithCode(101), "Invalid mode: Region");
}

}  // namespace
