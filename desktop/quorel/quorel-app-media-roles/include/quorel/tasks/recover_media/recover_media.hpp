#pragma once

// The body of the "recover_media" task kind: a recording left unfinished by
// a crash is remuxed into "recovery-<name>" beside it, which then takes the
// recording's place in one rename; the result is the repaired file's
// duration. A recovery that had to pass over damaged data keeps the original
// as "<stem>.original<ext>" (or, when a recovery before kept one, the next
// free "<stem>.original_<n><ext>") and says so in the result's warning. No
// "recovery-" file stays, whatever the outcome. The remux blocks the task's
// own thread; its progress goes out as `Progress` updates through a forwarder
// that is never awaited.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel_task/context.hpp"

namespace quorel::tasks::recover_media {

// "<stem>.original<ext>" beside `path`, and for `number` above 1
// "<stem>.original_<number><ext>".
std::filesystem::path kept_original_path(const std::filesystem::path& path, int number = 1);

// Renames `recovery_file` over `path`. With `keep_original`, the original is
// first given the first of the kept-original names that is free (a hard
// link, or a copy where links fail); an original kept before is never
// replaced. The name kept, if any. The first failing step's operating-system
// error ends it; the recovery file is removed then, and `path` still holds
// the original.
std::expected<std::optional<std::filesystem::path>, std::string> swap_in(const std::filesystem::path& path,
                                                                         const std::filesystem::path& recovery_file,
                                                                         bool keep_original);

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request);

}  // namespace quorel::tasks::recover_media
