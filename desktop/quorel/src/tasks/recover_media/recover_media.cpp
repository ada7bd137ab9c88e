/*
 * Repairs one recording in steps: check that the path names a file, start a progress forwarder,
 * run the blocking remux, then swap the result in. `run` hands `recover` to `run_body`; a failing
 * step ends the body with an `other_error`, so the swap is reached only when the remux succeeded.
 */
#include "tasks/recover_media/recover_media.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "quorel_recovery/recovery.hpp"
#include "tasks/body.hpp"
#include "tasks/progress.hpp"
#include "tasks/tasks.hpp"

namespace quorel::tasks::recover_media {
namespace {

namespace fs = std::filesystem;

// Hides the 128 of tasks/progress.hpp inside this namespace.
constexpr std::size_t kProgressCapacity = 8;

boost::asio::awaitable<BodyResult<RecoverMediaTask>> recover(const quorel_store::RecoverMediaTaskArgs& args,
                                                             std::shared_ptr<quorel_task::TaskContext> context) {
    const fs::path path(args.path.text);
    // A bare file name lies in the working folder; the root and the empty
    // path lie in none.
    if (!path.has_relative_path()) {
        co_return std::unexpected(other_error("Failed to get input file directory"));
    }
    // A path such as "/rec/" has a relative part but an empty file name, so it passes the check
    // above and is refused here.
    if (const fs::path name = path.filename(); name.empty() || name == "." || name == "..") {
        co_return std::unexpected(other_error("Failed to get input file name"));
    }
    // The name's own bytes, so that the recovery file's name is the one the
    // rename finds.
    const fs::path recovery_file = path.parent_path() / ("recovery-" + path.filename().native());
    // For "/rec/a.mp4" the working names are "/rec/recovery-a.mp4" and "/rec/a.quorel-old", all in
    // one folder.
    fs::path old_file = path;
    old_file.replace_extension("quorel-old");

    auto [sender, receiver] = quorel_async::broadcast::channel<float>(kProgressCapacity);
    const auto executor = co_await boost::asio::this_coro::executor;
    start_progress_forwarder(executor, std::move(receiver), context, [](float value) -> quorel_task::SharedUpdate {
        return quorel_store::make_update(quorel_store::RecoverMediaTaskUpdate{value});
    });
    // The sender is moved in, so this body keeps none that would hold the channel open after the
    // remux.
    auto duration = quorel_recovery::recovery::recover({path.string(), recovery_file.string(), std::move(sender)});
    if (!duration) {
        co_return std::unexpected(other_error(std::move(duration.error().message)));
    }

    auto swapped = swap_in(path, recovery_file, old_file);
    if (!swapped) {
        co_return std::unexpected(other_error(std::move(swapped.error())));
    }
    co_return quorel_store::RecoverMediaTaskResult{*duration};
}

}  // namespace

std::expected<void, std::string> swap_in(const fs::path& path, const fs::path& recovery_file, const fs::path& old_file) {
    // rename(2) replaces an old file a failed run left behind.
    std::error_code error;
    // Each step runs only while `error` is clear. When the second rename fails, the original is
    // still at `old_file`; when the remove fails, `path` already holds the repaired file although
    // an error is returned.
    fs::rename(path, old_file, error);
    if (!error) {
        fs::rename(recovery_file, path, error);
    }
    if (!error) {
        fs::remove(old_file, error);
    }
    if (error) {
        return std::unexpected(os_error_text(error));
    }
    return {};
}

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request) {
    return run_body<RecoverMediaTask, &recover>(std::move(context), std::move(request));
}

}  // namespace quorel::tasks::recover_media
