#pragma once

// Blocking file work of the actors, run on the runtime's pool for blocking
// work and awaited, so that no task thread waits on the disk.

#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorel::process::main::runtime::actors {

// Runs `job` on the blocking pool of the awaiting task's runtime and waits for
// its end: the job's own outcome, or the join error's text when the runtime
// dropped the job or it threw. A job hands its result back through state it shares (a
// `shared_ptr`), never through the awaiting frame, which the runtime's
// shutdown may destroy while the job still runs.
boost::asio::awaitable<std::expected<void, std::string>> run_blocking(
    std::move_only_function<std::expected<void, std::string>()> job);

}  // namespace quorel::process::main::runtime::actors
