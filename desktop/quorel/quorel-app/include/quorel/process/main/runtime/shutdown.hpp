#pragma once

// The stop phase of the main process's runtime. Four actors are stopped
// explicitly (window, command, local capture, player): each is asked to stop
// through its stop token and reports through its stopped token; the running
// exports are cancelled and waited for, so that they remove what they staged
// before their workers go with the runtime. Every other actor ends with the
// asynchronous runtime.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/cancellation.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime {

// A failure of the runtime: the step's message, then what caused it,
// outermost first.
struct RuntimeError {
    std::string message;
    std::vector<std::string> causes;

    // "message: cause: cause".
    std::string to_string() const;
};

// Cancels `stop`, then waits, without a time-out, until `stopped` is
// cancelled.
boost::asio::awaitable<void> shutdown_actor(quorel_async::CancellationToken stop,
                                            quorel_async::CancellationToken stopped);

struct StopTask {
    // What the phase fails with when this task ends abnormally.
    std::string_view message;
    // Stops the actor; owns whatever handle it needs, released when it ends.
    std::move_only_function<boost::asio::awaitable<void>()> stop;
};

inline constexpr std::string_view kWindowStopFailed =
    "unable to wait for window actor to shutdown after runtime termination";
inline constexpr std::string_view kCommandStopFailed =
    "unable to wait for command actor to shutdown after runtime termination";
inline constexpr std::string_view kLocalCaptureStopFailed =
    "unable to wait for local capture actor to shutdown after runtime termination";
inline constexpr std::string_view kPlayerStopFailed =
    "unable to wait for player actor to shutdown after runtime termination";
inline constexpr std::string_view kExportStopFailed =
    "unable to wait for the running exports to end after runtime termination";

// Starts every task at once, so the actors stop in parallel, then waits for
// them one after another in the given order. The first that ended abnormally
// (failed or cancelled) fails the phase with its message; the ones after it
// are not waited for.
boost::asio::awaitable<std::expected<void, RuntimeError>> stop_actors(quorel_async::Executor executor,
                                                                      std::vector<StopTask> tasks);

}  // namespace quorel::process::main::runtime
