// The test process runner: a process that ended is reaped with what it wrote
// even when a child it left behind still holds its pipes.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "run_process.hpp"

namespace {

using namespace std::chrono_literals;

TEST(LiveProcess, AnEndedProcessIsReapedThoughItsChildStillHoldsTheOutput) {
    quorel::testing::LiveProcess shell("/bin/sh", {"-c", "sleep 600 & echo $!; echo done >&2"}, {});
    shell.close_input();
    EXPECT_EQ(shell.wait(2s), 0);
    EXPECT_EQ(shell.err(), "done\n");
    const long child = std::strtol(shell.out().c_str(), nullptr, 10);
    ASSERT_GT(child, 0) << shell.out();
    EXPECT_EQ(::kill(static_cast<pid_t>(child), SIGKILL), 0);
}

}  // namespace
