#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "quorel/process/main/ui_target.hpp"

namespace quorel::process::main {

struct MainOptions {
    std::optional<std::string> template_;
    std::optional<std::string> project_path;
    std::optional<std::string> deep_link;
    std::optional<std::string> tool;
    UiTarget ui_target = UiTarget::Bundled;
    bool create_if_not_exist = false;
    bool recorder = false;
    bool preview_first_take = false;
};

// On the process's first thread. Becomes the one main process of the
// execution scope (its lock "quorel-<scope>"), or, when another holds it,
// hands the project path and deep link over to that one. The main process
// runs the actor runtime on the thread "main-runtime" and the window event
// loop here, and returns once the loop has ended and the runtime has stopped
// or 5 s have passed. Ends the process with status 2 when the lock fails
// other than by being held, and 3 when a second instance cannot hand over.
void run(const MainOptions& options);

inline constexpr std::chrono::milliseconds kRuntimeShutdownLimit{5000};
inline constexpr std::chrono::milliseconds kRuntimeShutdownPoll{100};

// The time a wait reads and the pauses it makes: the steady clock and the
// thread's sleep, or a test's own.
struct WaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> pause;

    static WaitClock steady();
};

// Returns once `finished` is true or `limit` has passed since the call,
// logging "Waiting for runtime to shutdown..." before each pause of `poll`.
// Returns whether it finished.
bool wait_for_runtime(const std::function<bool()>& finished, std::chrono::milliseconds limit = kRuntimeShutdownLimit,
                      std::chrono::milliseconds poll = kRuntimeShutdownPoll,
                      const WaitClock& clock = WaitClock::steady());

}  // namespace quorel::process::main
