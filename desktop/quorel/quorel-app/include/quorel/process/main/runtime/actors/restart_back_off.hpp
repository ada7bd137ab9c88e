#pragma once

// When an actor starts its crashed service process again, for every service
// of the main process: 1, 2, 4 ... 30 s after its crash, counting the crashes
// in a row (a service that exits during its start counts as one); a service
// that ran `kHealthyRun` before it crashed starts the count again. The fifth
// crash in a row is the one the user hears of, once for the actor's life.

#include <chrono>
#include <mutex>
#include <optional>

namespace quorel::process::main::runtime::actors {

class RestartBackOff {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kHealthyRun = std::chrono::seconds(60);
    static constexpr auto kLongest = std::chrono::seconds(30);
    static constexpr int kTellAfter = 5;

    struct Decision {
        Clock::duration delay;
        bool tell_user = false;
    };

    void started(Clock::time_point at);
    Decision crashed(Clock::time_point at);

private:
    std::optional<Clock::time_point> started_;
    int in_a_row_ = 0;
    bool told_ = false;
};

// Shared by an actor, which records each start, and the watchers of its
// services, which record the crashes; they may run on several threads of the
// actor's executor.
class SharedRestartBackOff {
public:
    void started() {
        const std::lock_guard lock(mutex_);
        back_off_.started(RestartBackOff::Clock::now());
    }
    RestartBackOff::Decision crashed() {
        const std::lock_guard lock(mutex_);
        return back_off_.crashed(RestartBackOff::Clock::now());
    }

private:
    std::mutex mutex_;
    RestartBackOff back_off_;
};

}  // namespace quorel::process::main::runtime::actors
