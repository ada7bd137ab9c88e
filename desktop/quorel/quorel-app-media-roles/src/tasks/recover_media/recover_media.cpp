#include "quorel/tasks/recover_media/recover_media.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "quorel_recovery/recovery.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel/tasks/body.hpp"
#include "quorel/tasks/progress.hpp"
#include "quorel/tasks/tasks.hpp"

namespace quorel::tasks::recover_media {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kProgressCapacity = 8;
// Originals kept beside one recording before its recovery gives up.
constexpr int kMaxKeptOriginals = 1000;

boost::asio::awaitable<BodyResult<RecoverMediaTask>> recover(const quorel_store::RecoverMediaTaskArgs& args,
                                                             std::shared_ptr<quorel_task::TaskContext> context) {
    const fs::path path(args.path.text);
    // A bare file name lies in the working folder; the root and the empty
    // path lie in none.
    if (!path.has_relative_path()) {
        co_return std::unexpected(other_error("Failed to get input file directory"));
    }
    if (const fs::path name = path.filename(); name.empty() || name == "." || name == "..") {
        co_return std::unexpected(other_error("Failed to get input file name"));
    }
    // The name's own bytes, so that the recovery file's name is the one the
    // rename finds.
    const fs::path recovery_file = path.parent_path() / ("recovery-" + path.filename().native());

    auto [sender, receiver] = quorel_async::broadcast::channel<float>(kProgressCapacity);
    const auto executor = co_await boost::asio::this_coro::executor;
    start_progress_forwarder(executor, std::move(receiver), context, [](float value) -> quorel_task::SharedUpdate {
        return quorel_store::make_update(quorel_store::RecoverMediaTaskUpdate{value});
    });
    auto recovered = quorel_recovery::recovery::recover({path.string(), recovery_file.string(), std::move(sender)});
    if (!recovered) {
        std::error_code ignored;
        fs::remove(recovery_file, ignored);
        co_return std::unexpected(other_error(std::move(recovered.error().message)));
    }
    auto swapped = swap_in(path, recovery_file, recovered->skipped_bytes > 0);
    if (!swapped) {
        co_return std::unexpected(other_error(std::move(swapped.error())));
    }
    const std::optional<fs::path>& kept = *swapped;
    quorel_store::RecoverMediaTaskResult result{recovered->duration, std::nullopt};
    if (kept) {
        result.warning = fmt::format(
            "Recovered {:.1f} s of this recording; {} of its {} bytes were damaged and could not be read. The original "
            "file is kept as \"{}\".",
            recovered->duration, recovered->skipped_bytes, recovered->input_bytes,
            quorel_sys::file_name_text(*kept));
    }
    co_return result;
}

}  // namespace

fs::path kept_original_path(const fs::path& path, int number) {
    fs::path kept = path;
    const std::string suffix = number > 1 ? "_" + std::to_string(number) : "";
    kept.replace_filename(path.stem().native() + ".original" + suffix + path.extension().native());
    return kept;
}

std::expected<std::optional<fs::path>, std::string> swap_in(const fs::path& path, const fs::path& recovery_file,
                                                            bool keep_original) {
    std::error_code error;
    std::optional<fs::path> kept;
    // A second name for the original's bytes: at every moment one of the
    // two names holds the recording. A name kept before is never taken: it
    // may hold the true original of a file repaired once and damaged again.
    // Linking and copying both refuse a name that exists, so no other
    // writer's file is replaced either.
    for (int number = 1; keep_original && !kept && number <= kMaxKeptOriginals; ++number) {
        const fs::path candidate = kept_original_path(path, number);
        error.clear();
        fs::create_hard_link(path, candidate, error);
        if (error && error != std::errc::file_exists) {
            error.clear();
            fs::copy_file(path, candidate, error);
        }
        if (error == std::errc::file_exists) {
            continue;
        }
        if (error) {
            break;
        }
        kept = candidate;
    }
    if (!error) {
        // One rename: the recording is the original or the repaired file,
        // never neither.
        fs::rename(recovery_file, path, error);
    }
    if (error) {
        std::error_code ignored;
        fs::remove(recovery_file, ignored);
        if (kept) {
            fs::remove(*kept, ignored);
        }
        return std::unexpected(os_error_text(error));
    }
    return kept;
}

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request) {
    return run_body<RecoverMediaTask, &recover>(std::move(context), std::move(request));
}

}  // namespace quorel::tasks::recover_media
