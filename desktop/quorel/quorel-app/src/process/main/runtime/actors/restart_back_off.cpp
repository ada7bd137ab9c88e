/*
 * Turns crashes in a row into growing restart delays, and asks just once for the user to be told.
 */
#include "quorel/process/main/runtime/actors/restart_back_off.hpp"

#include <algorithm>

namespace quorel::process::main::runtime::actors {

void RestartBackOff::started(Clock::time_point at) { started_ = at; }

RestartBackOff::Decision RestartBackOff::crashed(Clock::time_point at) {
    if (started_ && at - *started_ >= kHealthyRun) {
        in_a_row_ = 0;
    }
    started_.reset();
    ++in_a_row_;
    // The first crash waits 1 s, the third 4 s, the sixth and later 32 s, unless kLongest is
    // shorter.
    const int doublings = std::min(in_a_row_ - 1, 5);
    const Clock::duration delay = std::min<Clock::duration>(std::chrono::seconds(1) * (1 << doublings), kLongest);
    Decision decision{delay, false};
    if (in_a_row_ >= kTellAfter && !told_) {
        told_ = true;
        decision.tell_user = true;
    }
    return decision;
}

}  // namespace quorel::process::main::runtime::actors
