/*
 * Checks OwnerCheck, which ties an object to the thread that first calls check on it and ends the
 * process when another thread calls. The death tests are built only without NDEBUG, while the
 * permitted hand-overs are tested in every build.
 */
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "quorel_async/owner.hpp"

namespace {

using quorel_async::OwnerCheck;

// Joining before returning keeps the calls strictly one after another, so bodies may capture
// locals by reference.
void on_other_thread(auto body) { std::thread(std::move(body)).join(); }

#ifndef NDEBUG

class OwnerCheckDeathTest : public ::testing::Test {
protected:
    // The test binary runs threads of its own; a fresh process is the safe child.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(OwnerCheckDeathTest, ASecondThreadEndsTheProcessNamingTheObject) {
    EXPECT_DEATH(
        {
            OwnerCheck owner("example::Widget");
            owner.check();
            on_other_thread([&] { owner.check(); });
        },
        "example::Widget was called on thread [0-9]+.* but belongs to thread [0-9]+: it is used from one thread only");
}

TEST_F(OwnerCheckDeathTest, TheFirstUserOwnsItNotTheCreator) {
    EXPECT_DEATH(
        {
            OwnerCheck owner("example::Widget");
            on_other_thread([&] { owner.check(); });
            owner.check();
        },
        "example::Widget was called");
}

TEST_F(OwnerCheckDeathTest, BindTakesItOverFromTheFirstUser) {
    EXPECT_DEATH(
        {
            OwnerCheck owner("example::Widget");
            on_other_thread([&] { owner.check(); });
            owner.bind();
            owner.check();
            on_other_thread([&] { owner.check(); });
        },
        "example::Widget was called");
}

#endif

// Hand-overs that the contract allows pass in every build.
TEST(OwnerCheck, HandOversBindTheNextUser) {
    OwnerCheck released("example::Widget");
    released.check();
    released.release();
    on_other_thread([&] {
        released.check();
        // Without this release the object would stay with the ended thread, and the check below
        // would fail.
        released.release();
    });
    released.check();

    OwnerCheck original("example::Widget");
    original.check();
    // The new object does not inherit the owner, so another thread may be its first user.
    OwnerCheck moved = std::move(original);
    on_other_thread([&] { moved.check(); });

    OwnerCheck assigned("example::Widget");
    on_other_thread([&] { assigned.check(); });
    // Assigning a fresh object clears the binding to the other thread, so this thread can take it
    // over.
    assigned = OwnerCheck("example::Widget");
    assigned.check();
}

}  // namespace
