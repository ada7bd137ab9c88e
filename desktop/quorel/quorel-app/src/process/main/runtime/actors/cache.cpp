#include "quorel/process/main/runtime/actors/cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "quorel_async/mpsc.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_execution_scope/execution_scope.hpp"
#include "quorel_json/codec.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel_task/payload.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::process::main::runtime::actors::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCacheTarget = "quorel::process::main::runtime::actors::cache";
constexpr std::size_t kCacheRequestCapacity = 8;
constexpr auto kGcPeriod = std::chrono::seconds(60);
constexpr auto kCleanupDelay = std::chrono::seconds(10);

enum class CacheActorRequest : std::uint8_t { RunGc, GcCompleted };

using quorel_sys::os_error_text;

std::string version_folder_name() {
    return fmt::format("{}___{}", QUOREL_VERSION, quorel_execution_scope::ExecutionScope::current().as_str());
}

}  // namespace

// Shared by the cache actor's loop, the handles that read and write entries
// from any runtime thread, and the collection pass on its blocking thread.
// `folder_mutex` guards `folder`, which the loop sets once; a reader copies
// it out rather than holding the lock over file work.
struct CacheShared {
    explicit CacheShared(quorel_async::mpsc::Sender<CacheActorRequest> sender) : requests(std::move(sender)) {}

    quorel_async::mpsc::Sender<CacheActorRequest> requests;
    mutable std::mutex folder_mutex;
    std::optional<fs::path> folder;
    // Held by the collection pass that runs.
    std::mutex gc_mutex;

    std::optional<fs::path> copy_folder() const {
        std::lock_guard lock(folder_mutex);
        return folder;
    }
};

namespace {

// The entry file of `key`: the key is a request hash of 64 hexadecimal
// digits, never a path of its own.
std::optional<fs::path> entry_path(const CacheShared& shared, const std::string& key, std::string_view operation) {
    auto folder = shared.copy_folder();
    if (!folder) {
        quorel_log::log(quorel_log::Level::Warn, kCacheTarget, "Unable to {} cache entry, no cache directory set",
                        operation);
        return std::nullopt;
    }
    return *folder / "tasks" / key;
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::unexpected(os_error_text(errno));
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        return std::unexpected(os_error_text(errno));
    }
    return std::move(text).str();
}

// A name of its own for every write, in the entry's folder so the rename
// stays on one file system.
fs::path temporary_path(const fs::path& entry) {
    static std::atomic<std::uint64_t> counter = 0;
    return entry.parent_path() /
           fmt::format(".{}.{}.{}.tmp", entry.filename().string(), ::getpid(), counter.fetch_add(1));
}

std::expected<void, std::string> write_replacing(const fs::path& entry, const std::string& text) {
    const fs::path temporary = temporary_path(entry);
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file) {
            return std::unexpected(os_error_text(errno));
        }
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
        file.flush();
        if (!file) {
            const int error = errno;
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return std::unexpected(os_error_text(error));
        }
    }
    std::error_code renamed;
    fs::rename(temporary, entry, renamed);
    if (renamed) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(os_error_text(renamed.value()));
    }
    return {};
}

struct EntryRecord {
    fs::path path;
    std::uint64_t size = 0;
    struct timespec modified {};
};

bool older(const EntryRecord& a, const EntryRecord& b) {
    return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                  : a.modified.tv_nsec < b.modified.tv_nsec;
}

void run_cache_gc(std::shared_ptr<CacheShared> shared, std::uint64_t max_mib, std::size_t max_entries) {
    quorel_log::log(quorel_log::Level::Debug, kCacheTarget, "Starting cache GC");
    std::lock_guard gc(shared->gc_mutex);
    auto folder = shared->copy_folder();
    if (!folder) {
        quorel_log::log(quorel_log::Level::Warn, kCacheTarget, "Unable to perform cache GC, no cache directory set");
        return;
    }
    auto removed = collect_entries(*folder, max_mib, max_entries);
    if (!removed) {
        quorel_log::log(quorel_log::Level::Error, kCacheTarget, "Failed to perform cache GC: {}", removed.error());
        return;
    }
    if (*removed > 0 && !shared->requests.blocking_send(CacheActorRequest::GcCompleted)) {
        quorel_log::log(quorel_log::Level::Error, kCacheTarget, "Failed to perform cache GC: channel closed");
    }
}

void remove_stale_cache_folders(const std::vector<fs::path>& folders) {
    std::string listed = "[";
    for (const auto& folder : folders) {
        listed += (listed.size() > 1 ? ", " : "") + quorel::util::directory::debug_path(folder);
    }
    listed += "]";
    quorel_log::log(quorel_log::Level::Info, kCacheTarget, "Removing stale cache folders: {}", listed);
    for (const auto& folder : folders) {
        quorel_log::log(quorel_log::Level::Info, kCacheTarget, "Removing cache folder: {}", folder.string());
        std::error_code failed;
        fs::remove_all(folder, failed);
        if (failed) {
            quorel_log::log(quorel_log::Level::Error, kCacheTarget, "Failed to remove stale cache folders: {}",
                            os_error_text(failed.value()));
            return;
        }
    }
}

boost::asio::awaitable<void> cleanup_other_version_caches(fs::path base, quorel_async::Executor executor) {
    co_await quorel_async::sleep(kCleanupDelay);
    auto folders = path::get_other_version_cache_folders(base);
    if (!folders) {
        quorel_log::log(quorel_log::Level::Error, kCacheTarget, "Failed to get other version cache folders: {}",
                        folders.error());
        co_return;
    }
    if (folders->empty()) {
        co_return;
    }
    quorel_async::spawn_blocking(executor, [folders = std::move(*folders)] { remove_stale_cache_folders(folders); });
}

std::expected<fs::path, std::string> prepare_folder(const fs::path& folder, quorel::util::directory::FolderKind kind) {
    std::error_code exists;
    if (fs::status(folder, exists).type() == fs::file_type::not_found || exists) {
        std::error_code created;
        fs::create_directories(folder, created);
        if (auto error = quorel::util::directory::folder_creation_error(kind, created, folder)) {
            return std::unexpected(error->message);
        }
    }
    return folder;
}

boost::asio::awaitable<void> run_cache_actor(std::shared_ptr<CacheShared> shared, std::optional<fs::path> base_override,
                                             quorel_async::mpsc::Receiver<CacheActorRequest> requests,
                                             quorel_async::Executor executor) {
    fs::path base;
    if (base_override) {
        base = *base_override;
    } else {
        auto found = quorel::util::directory::cache_dir();
        if (!found) {
            quorel_log::log(quorel_log::Level::Error, kCacheTarget, "Failed to initialize cache actor: {}",
                            found.error().message);
            co_return;
        }
        base = std::move(*found);
    }
    using quorel::util::directory::FolderKind;
    auto version = prepare_folder(base / version_folder_name(), FolderKind::VersionCache);
    if (!version) {
        quorel_log::log(quorel_log::Level::Error, kCacheTarget, "Failed to initialize cache actor: {}", version.error());
        co_return;
    }
    quorel_log::log(quorel_log::Level::Info, kCacheTarget, "Initializing cache in {}", version->string());
    auto tasks = prepare_folder(*version / "tasks", FolderKind::Tasks);
    if (!tasks) {
        quorel_log::log(quorel_log::Level::Error, kCacheTarget, "Failed to initialize cache actor: {}", tasks.error());
        co_return;
    }
    {
        std::lock_guard lock(shared->folder_mutex);
        shared->folder = *version;
    }
    quorel_async::spawn(executor, cleanup_other_version_caches(base, executor));

    std::optional<quorel_async::Clock::time_point> last_collection;
    quorel_async::Interval ticks(kGcPeriod);
    for (;;) {
        auto event = co_await quorel_async::select(requests.recv_op(), ticks.tick_op());
        if (event.index() == 1) {
            // The loop alone reads its channel, so it never waits for room
            // in it: a tick that finds it full is skipped.
            (void)shared->requests.try_send(CacheActorRequest::RunGc);
            continue;
        }
        auto request = std::get<0>(std::move(event));
        if (!request) {
            co_return;
        }
        if (*request == CacheActorRequest::GcCompleted) {
            last_collection = quorel_async::Clock::now();
            continue;
        }
        if (!shared->gc_mutex.try_lock()) {
            continue;
        }
        shared->gc_mutex.unlock();
        if (last_collection && quorel_async::Clock::now() - *last_collection < kGcPeriod) {
            continue;
        }
        quorel_async::spawn_blocking(executor, [shared] { run_cache_gc(shared, kMaxCacheMib, kMaxCacheEntries); });
    }
}

}  // namespace

std::expected<std::size_t, std::string> collect_entries(const fs::path& version_folder, std::uint64_t max_mib,
                                                        std::size_t max_entries) {
    std::vector<EntryRecord> records;
    std::error_code failed;
    fs::directory_iterator entries(version_folder / "tasks", failed);
    if (failed) {
        return std::unexpected(os_error_text(failed.value()));
    }
    for (const fs::directory_iterator end; entries != end; entries.increment(failed)) {
        if (failed) {
            return std::unexpected(os_error_text(failed.value()));
        }
        struct stat status {};
        if (::stat(entries->path().c_str(), &status) != 0) {
            return std::unexpected(os_error_text(errno));
        }
        records.push_back(EntryRecord{entries->path(), static_cast<std::uint64_t>(status.st_size), status.st_mtim});
    }
    if (failed) {
        return std::unexpected(os_error_text(failed.value()));
    }
    // Newest first; among equal times the one listed later comes first.
    std::stable_sort(records.begin(), records.end(), older);
    std::reverse(records.begin(), records.end());

    const std::uint64_t limit = max_mib << 20;
    std::uint64_t total = 0;
    for (const auto& record : records) {
        total += record.size;
    }
    std::size_t count = records.size();
    if (total <= limit && count <= max_entries) {
        return 0;
    }
    quorel_log::log(quorel_log::Level::Info, kCacheTarget,
                    "Removing old entries from cache (current size: {} MB, current entries: {})", total >> 20, count);
    std::size_t removed = 0;
    while (count > max_entries || total > limit) {
        const EntryRecord& oldest = records[count - 1];
        if (::unlink(oldest.path.c_str()) != 0) {
            return std::unexpected(os_error_text(errno));
        }
        total -= oldest.size;
        --count;
        ++removed;
    }
    quorel_log::log(quorel_log::Level::Info, kCacheTarget,
                    "Cache GC completed, removed {} entries (total size: {} MB, total entries: {})", removed,
                    total >> 20, count);
    return removed;
}

std::optional<fs::path> CacheActorHandle::folder() const { return shared_->copy_folder(); }

boost::asio::awaitable<quorel_task::SharedResult> CacheActorHandle::get(std::string hash) {
    auto path = entry_path(*shared_, hash, "get");
    if (!path) {
        co_return nullptr;
    }
    struct stat status {};
    if (::stat(path->c_str(), &status) != 0) {
        co_return nullptr;
    }
    // The job is built outside any co_await expression (g++ 12).
    const quorel_async::Executor executor = co_await boost::asio::this_coro::executor;
    auto reading = quorel_async::spawn_blocking(executor, [entry = *path] { return read_whole(entry); });
    auto joined = co_await reading.join();
    if (!joined || !*joined) {
        quorel_log::log(quorel_log::Level::Error, kCacheTarget, "Failed to read task cache file: {}",
                        joined ? joined->error() : joined.error().message());
        co_return nullptr;
    }
    std::unique_ptr<quorel_task::TaskResult> result;
    auto status_read = quorel_json::read_text(**joined, [&result](quorel_json::Source& source) {
        return quorel_task::read_payload(source, result);
    });
    if (!status_read) {
        quorel_log::log(quorel_log::Level::Error, kCacheTarget, "Failed to deserialize task cache file: {}",
                        status_read.error().message);
        co_return nullptr;
    }
    co_return quorel_task::SharedResult(std::move(result));
}

boost::asio::awaitable<void> CacheActorHandle::set(std::string hash, quorel_task::SharedResult result) {
    auto path = entry_path(*shared_, hash, "set");
    if (!path) {
        co_return;
    }
    auto text = quorel_task::payload_text(*result);
    if (!text) {
        quorel_log::log(quorel_log::Level::Error, kCacheTarget, "Failed to serialize task cache file: {}",
                        text.error().message);
        co_return;
    }
    const quorel_async::Executor executor = co_await boost::asio::this_coro::executor;
    auto writing = quorel_async::spawn_blocking(executor, [entry = *path, bytes = std::move(*text)] {
        return write_replacing(entry, bytes);
    });
    auto written = co_await writing.join();
    if (!written || !*written) {
        quorel_log::log(quorel_log::Level::Error, kCacheTarget, "Failed to write task cache file: {}",
                        written ? written->error() : written.error().message());
    }
}

boost::asio::awaitable<void> CacheActorHandle::remove(std::string hash) {
    auto path = entry_path(*shared_, hash, "remove");
    if (path && ::unlink(path->c_str()) != 0) {
        quorel_log::log(quorel_log::Level::Error, kCacheTarget, "Failed to remove task cache file: {}",
                        os_error_text(errno));
    }
    co_return;
}

std::shared_ptr<CacheActorHandle> spawn(boost::asio::any_io_executor executor, std::optional<fs::path> base) {
    auto [sender, receiver] = quorel_async::mpsc::channel<CacheActorRequest>(kCacheRequestCapacity);
    auto shared = std::make_shared<CacheShared>(std::move(sender));
    quorel_async::spawn(executor, run_cache_actor(shared, std::move(base), std::move(receiver), executor));
    return std::make_shared<CacheActorHandle>(shared);
}

}  // namespace quorel::process::main::runtime::actors::cache

namespace quorel::process::main::runtime::actors::path {

std::expected<std::vector<std::filesystem::path>, std::string> get_other_version_cache_folders(
    const std::filesystem::path& base) {
    namespace fs = std::filesystem;
    std::vector<fs::path> folders;
    std::error_code failed;
    fs::directory_iterator entries(base, failed);
    if (failed) {
        return std::unexpected(cache::os_error_text(failed.value()));
    }
    const std::string_view scope = quorel_execution_scope::ExecutionScope::current().as_str();
    for (const fs::directory_iterator end; entries != end; entries.increment(failed)) {
        if (failed) {
            return std::unexpected(cache::os_error_text(failed.value()));
        }
        std::error_code status_failed;
        if (!fs::is_directory(entries->path(), status_failed)) {
            continue;
        }
        const std::string name = quorel_sys::file_name_text(entries->path());
        const auto split = name.find("___");
        if (split == std::string::npos) {
            continue;
        }
        const std::string_view rest = std::string_view(name).substr(split + 3);
        const std::string_view second = rest.substr(0, rest.find("___"));
        if (std::string_view(name).substr(0, split) != QUOREL_VERSION && second == scope) {
            folders.push_back(entries->path());
        }
    }
    if (failed) {
        return std::unexpected(cache::os_error_text(failed.value()));
    }
    return folders;
}

}  // namespace quorel::process::main::runtime::actors::path
