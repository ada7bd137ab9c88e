#pragma once

// The task-result cache: finished results of background tasks on disk, one
// file per request hash in "<version>___<scope>/tasks" under the cache
// folder, so a later request with the same hash (in this run or a later one
// of the same version and scope) is answered without running the task. The
// actor prepares the folder, collects old entries every minute (at most
// 1024 MiB and 10000 entries stay) and, once per start, deletes the folders
// other versions left in this scope.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "quorel_task/manager.hpp"

namespace quorel::process::main::runtime::actors::cache {

inline constexpr std::uint64_t kMaxCacheMib = 1024;
inline constexpr std::size_t kMaxCacheEntries = 10000;

struct CacheShared;

// Cheap to copy; every copy reaches the same actor and folder.
class CacheActorHandle final : public quorel_task::TaskCache {
public:
    explicit CacheActorHandle(std::shared_ptr<CacheShared> shared) : shared_(std::move(shared)) {}

    boost::asio::awaitable<quorel_task::SharedResult> get(std::string hash) override;
    // Written under a temporary name and renamed into place, so a reader
    // never meets half a result.
    boost::asio::awaitable<void> set(std::string hash, quorel_task::SharedResult result) override;
    boost::asio::awaitable<void> remove(std::string hash) override;

    // The version folder once the actor has prepared it.
    std::optional<std::filesystem::path> folder() const;

private:
    std::shared_ptr<CacheShared> shared_;
};

// Starts the actor on `executor`. `base` replaces the user's cache folder.
std::shared_ptr<CacheActorHandle> spawn(boost::asio::any_io_executor executor,
                                        std::optional<std::filesystem::path> base = std::nullopt);

// One collection pass over the folder's "tasks" entries: the oldest go until
// at most `max_mib` MiB and `max_entries` entries remain. Blocks; returns
// how many it removed, or the failure that ended it.
std::expected<std::size_t, std::string> collect_entries(const std::filesystem::path& version_folder,
                                                        std::uint64_t max_mib, std::size_t max_entries);

}  // namespace quorel::process::main::runtime::actors::cache

namespace quorel::process::main::runtime::actors::path {

// The cache folders of other versions of this execution scope in `base`.
std::expected<std::vector<std::filesystem::path>, std::string> get_other_version_cache_folders(
    const std::filesystem::path& base);

}  // namespace quorel::process::main::runtime::actors::path
