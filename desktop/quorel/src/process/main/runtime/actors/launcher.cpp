/*
 * Opens web addresses, files' folders and folders in the desktop's own programs, and finds the
 * user's standard folders. Each public coroutine packs its input into a job and awaits it through
 * `run_blocking`, because the jobs wait on child processes, the disk or the session bus. The jobs
 * report failures as text, and the file and folder coroutines prefix it with the action that
 * failed. Showing a file tries a file manager on the session bus first and falls back to
 * `xdg-open` on the parent folder.
 */
#include "process/main/runtime/actors/launcher.hpp"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "process/main/runtime/actors/blocking.hpp"
#include "quorel_sys/process.hpp"
#include "quorel_sys/utf8.hpp"
#include "util/directory.hpp"

namespace quorel::process::main::runtime::actors::launcher {
namespace {

namespace fs = std::filesystem;

// The text of an operating-system error as the rest of the program shows it.
std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// `realpath` resolves links and fails when the path doesn't exist, so a result is absolute and
// named something real at that moment. It needs a buffer of at least PATH_MAX bytes.
std::expected<std::string, std::string> canonical_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return std::unexpected(os_error_text(errno));
    }
    return std::string(resolved);
}

// Runs `program` with `arguments` found on PATH, no shell between, and waits
// for its end: its exit status, or the error of starting it.
std::expected<int, std::string> run_program(const char* program, const std::vector<std::string>& arguments) {
    // By convention the first argument is the program's own name.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto pid = quorel_sys::spawn(program, argv, {.search_path = true});
    if (!pid) {
        return std::unexpected(os_error_text(pid.error().value()));
    }
    auto status = quorel_sys::wait_child(*pid);
    if (!status) {
        return std::unexpected(os_error_text(status.error().value()));
    }
    // A child killed by a signal has no exit status, so it gets the shell's form: SIGTERM, 15,
    // gives 143. That is never 0, so callers see it as a failure.
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

// Asks a file manager on the session bus to show the file selected; false
// when there is no session bus or nobody there answers.
bool show_item_on_session_bus(const std::string& path) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        return false;
    }
    GError* error = nullptr;
    // Needs an absolute path, which the caller's canonical path is. Characters a URI can't hold
    // are escaped.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (uri == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // Opens a private connection instead of the process's shared bus connection, so the unref
    // below releases it. The message bus flag makes GDBus register with the bus, which is needed
    // before calling others through it.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    bool shown = false;
    if (connection != nullptr) {
        const gchar* uris[] = {uri, nullptr};
        // "^as" takes the NULL-terminated `uris` array and the last "s" the startup id. The call
        // waits at most 5000 ms; no reply leaves `shown` false, and the caller falls back.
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
    // Covers a failed connection and a failed call alike, and does nothing when no error was set.
    g_clear_error(&error);
    g_free(uri);
    return shown;
}

std::expected<void, std::string> show_file_job(const std::string& path) {
    auto canonical = canonical_path(path);
    if (!canonical) {
        return std::unexpected(canonical.error());
    }
    if (!quorel_sys::is_valid_utf8(*canonical)) {
        return std::unexpected("Failed to convert path to string");
    }
    if (show_item_on_session_bus(*canonical)) {
        return {};
    }
    // The fallback opens the folder without selecting the file: for "/home/u/a.mp4" it opens
    // "/home/u".
    auto status = run_program("xdg-open", {fs::path(*canonical).parent_path().string()});
    if (!status) {
        return std::unexpected(status.error());
    }
    if (*status != 0) {
        return std::unexpected("Failed to open file in folder");
    }
    return {};
}

std::expected<void, std::string> open_folder_job(const fs::path& path) {
    auto canonical = canonical_path(path.string());
    struct stat info {};
    // The order matters: `canonical` is used only if it holds a path, and `info` is read only
    // after `stat` filled it. Without the folder check, `xdg-open` would open a plain file in its
    // application.
    if (!canonical || ::stat(canonical->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::unexpected("Not a folder: " + path.string());
    }
    auto status = run_program("xdg-open", {*canonical});
    if (!status) {
        return std::unexpected(status.error());
    }
    if (*status != 0) {
        return std::unexpected("Failed to open folder");
    }
    return {};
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
        // The `cctype` functions are undefined for negative values, which a plain `char` can hold.
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') {
            return {};
        }
        scheme.push_back(static_cast<char>(std::tolower(u)));
    }
    return scheme;
}

std::expected<void, std::string> open_url_job(const std::string& url) {
    auto status = run_program("xdg-open", {url});
    if (!status) {
        return std::unexpected(status.error());
    }
    if (*status != 0) {
        return std::unexpected("Failed to open URL");
    }
    return {};
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> open_url(std::string url) {
    // Taken before `url` is moved into the job. Other schemes are refused because `xdg-open` would
    // pass them to whatever local program handles them.
    const std::string scheme = scheme_of(url);
    // Only an absolute address with a host: "https:x" names no page.
    const bool web = (scheme == "http" || scheme == "https") && url.size() > scheme.size() + 3 &&
                     url.compare(scheme.size(), 3, "://") == 0 && url[scheme.size() + 3] != '/';
    if (!web) {
        co_return std::unexpected("Refusing to open URL with scheme: " + scheme);
    }
    auto job = [url = std::move(url)] { return open_url_job(url); };
    co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<std::expected<void, std::string>> open_file_in_folder(std::string path) {
    // The job owns its path, since it may still be running after this coroutine's frame is
    // destroyed.
    auto job = [path = std::move(path)] { return show_file_job(path); };
    auto outcome = co_await run_blocking(std::move(job));
    if (!outcome) {
        co_return std::unexpected("Failed to open file in folder: " + outcome.error());
    }
    co_return outcome;
}

boost::asio::awaitable<std::expected<void, std::string>> open_folder(std::filesystem::path path) {
    auto job = [path = std::move(path)] { return open_folder_job(path); };
    auto outcome = co_await run_blocking(std::move(job));
    if (!outcome) {
        co_return std::unexpected("Failed to open folder: " + outcome.error());
    }
    co_return outcome;
}

}  // namespace quorel::process::main::runtime::actors::launcher

namespace quorel::process::main::runtime::actors {

// The lookup's error is dropped here, so callers only learn that there is no folder.
std::optional<std::filesystem::path> profile_folder() {
    auto home = util::directory::home_dir();
    return home ? std::optional(std::move(*home)) : std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_folder() {
    // A relative or empty value is ignored, as the XDG base directory rules ask, and the default
    // under the home folder is used. The null test must come first, because a path can't be built
    // from a null pointer.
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
