#include "quorel/process/main/runtime/actors/launcher.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "process/main/runtime/actors/blocking.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/process.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::process::main::runtime::actors::launcher {
namespace {

namespace fs = std::filesystem;

// The text of an operating-system error as the rest of the program shows it.
using quorel_sys::os_error_text;

std::expected<std::string, std::string> canonical_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return std::unexpected(os_error_text(errno));
    }
    return std::string(resolved);
}

// Runs `xdg-open` with `argument`, no shell between, and waits for its end
// on the runtime rather than on a blocking thread: a quit while it runs (a
// browser it became may never end) drops the wait instead of joining a thread
// held by it, and the system reaps the child it leaves.
boost::asio::awaitable<std::expected<int, std::string>> run_xdg_open(std::string argument) {
    auto pid = quorel_sys::spawn("xdg-open", {"xdg-open", std::move(argument)}, {.search_path = true});
    if (!pid) {
        co_return std::unexpected(os_error_text(pid.error().value()));
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    if (pidfd < 0) {
        const int code = errno;
        (void)quorel_sys::wait_child(*pid);
        co_return std::unexpected(os_error_text(code));
    }
    boost::asio::posix::stream_descriptor exited(co_await boost::asio::this_coro::executor, pidfd);
    auto [error] = co_await exited.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
        co_return std::unexpected(error.message());
    }
    auto status = quorel_sys::wait_child(*pid);
    if (!status) {
        co_return std::unexpected(os_error_text(status.error().value()));
    }
    co_return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// The outcome of `xdg-open`: `failure` when it started but did not succeed.
boost::asio::awaitable<std::expected<void, std::string>> xdg_open(std::string argument, std::string failure) {
    auto status = co_await run_xdg_open(std::move(argument));
    if (!status) {
        co_return std::unexpected(std::move(status.error()));
    }
    if (*status != 0) {
        co_return std::unexpected(std::move(failure));
    }
    co_return std::expected<void, std::string>();
}

// Asks a file manager on the session bus to show the file selected; false
// when there is no session bus or nobody there answers.
bool show_item_on_session_bus(const std::string& path) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        return false;
    }
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bool shown = false;
    if (connection != nullptr) {
        const gchar* uris[] = {uri, nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply != nullptr) {
            g_variant_unref(reply);
            shown = true;
        }
        g_object_unref(connection);
    }
    g_clear_error(&error);
    g_free(uri);
    return shown;
}

// The folder to open with `xdg-open` when no file manager on the session bus
// showed the file; empty when one did.
std::expected<std::string, std::string> show_file_job(const std::string& path) {
    auto canonical = TRY(canonical_path(path));
    if (!quorel_sys::is_valid_utf8(canonical)) {
        return std::unexpected("Failed to convert path to string");
    }
    if (show_item_on_session_bus(canonical)) {
        return std::string();
    }
    return fs::path(canonical).parent_path().string();
}

std::expected<std::string, std::string> folder_job(const fs::path& path) {
    auto canonical = canonical_path(path.string());
    struct stat info {};
    if (!canonical || ::stat(canonical->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::unexpected("Not a folder: " + path.string());
    }
    return std::move(*canonical);
}

// `job` for the blocking pool, leaving its text in `text`.
template <class Job>
std::move_only_function<std::expected<void, std::string>()> keeping_text(std::shared_ptr<std::string> text, Job job) {
    return [text = std::move(text), job = std::move(job)]() -> std::expected<void, std::string> {
        auto done = TRY(job());
        *text = std::move(done);
        return {};
    };
}
// The scheme of `url` in lower case, when it has one: a letter, then
// letters, digits, "+", "-" or "." up to the colon.
std::string scheme_of(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return {};
    }
    std::string scheme;
    for (const char c : url.substr(0, colon)) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') {
            return {};
        }
        scheme.push_back(static_cast<char>(std::tolower(u)));
    }
    return scheme;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> open_url(std::string url) {
    const std::string scheme = scheme_of(url);
    // Only an absolute address with a host: "https:x" names no page.
    const bool web = (scheme == "http" || scheme == "https") && url.size() > scheme.size() + 3 &&
                     url.compare(scheme.size(), 3, "://") == 0 && url[scheme.size() + 3] != '/';
    if (!web) {
        co_return std::unexpected("Refusing to open URL with scheme: " + scheme);
    }
    co_return co_await xdg_open(std::move(url), "Failed to open URL");
}

boost::asio::awaitable<std::expected<void, std::string>> open_file_in_folder(std::string path) {
    auto folder = std::make_shared<std::string>();
    // Named, not a temporary of the awaited call: GCC 12 destroys such
    // temporaries twice.
    auto job = keeping_text(folder, [path = std::move(path)] { return show_file_job(path); });
    auto outcome = co_await run_blocking(std::move(job));
    if (outcome && !folder->empty()) {
        outcome = co_await xdg_open(std::move(*folder), "Failed to open file in folder");
    }
    if (!outcome) {
        co_return std::unexpected("Failed to open file in folder: " + outcome.error());
    }
    co_return outcome;
}

boost::asio::awaitable<std::expected<void, std::string>> open_folder(std::filesystem::path path) {
    auto folder = std::make_shared<std::string>();
    auto job = keeping_text(folder, [path = std::move(path)] { return folder_job(path); });
    auto outcome = co_await run_blocking(std::move(job));
    if (outcome) {
        outcome = co_await xdg_open(std::move(*folder), "Failed to open folder");
    }
    if (!outcome) {
        co_return std::unexpected("Failed to open folder: " + outcome.error());
    }
    co_return outcome;
}

}  // namespace quorel::process::main::runtime::actors::launcher

namespace quorel::process::main::runtime::actors {

std::optional<std::filesystem::path> profile_folder() {
    auto home = util::directory::home_dir();
    return home ? std::optional(std::move(*home)) : std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_folder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && std::filesystem::path(data).is_absolute()) {
        return std::filesystem::path(data);
    }
    auto home = profile_folder();
    return home ? std::optional(*home / ".local" / "share") : std::nullopt;
}

std::optional<std::filesystem::path> videos_folder() {
    auto videos = util::directory::videos_dir();
    return videos ? std::optional(std::move(*videos)) : std::nullopt;
}

}  // namespace quorel::process::main::runtime::actors
