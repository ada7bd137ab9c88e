#pragma once

// The body of the "recover_media" task kind: a recording left unfinished by
// a crash is remuxed into "recovery-<name>" beside it, which then takes the
// recording's place through "<stem>.quorel-old"; the result is the repaired
// file's duration. The remux blocks the task's own thread; its progress goes
// out as `Progress` updates through a forwarder that is never awaited.
// Nothing is rolled back: after a failed swap the working files stay.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel_task/context.hpp"

namespace quorel::tasks::recover_media {

// Moves `path` to `old_file` (replacing what is there), `recovery_file` to
// `path`, then deletes `old_file`; the first failing step's operating-system
// error ends it, and the steps after it are not done.
std::expected<void, std::string> swap_in(const std::filesystem::path& path, const std::filesystem::path& recovery_file,
                                         const std::filesystem::path& old_file);

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request);

}  // namespace quorel::tasks::recover_media
