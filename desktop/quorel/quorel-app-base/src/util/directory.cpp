/*
 * Finds the folders and files the application keeps under the user's data folder, and creates the
 * folders on demand. A lookup goes from the environment through xdg_dir and base_folder to
 * ensure_folder; subfolder and file_in_base start from runtime_dir, so each of them also creates
 * or checks the private base folder. Failures travel as DirectoryError, a message with an optional
 * system cause. The remaining functions turn free text into usable file names and create export
 * folders that two callers cannot both obtain.
 */
#include "quorel/util/directory.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <sys/stat.h>

#include "quorel_sys/file.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel::util::directory {
namespace fs = std::filesystem;
namespace {

constexpr const char* kBaseName = "quorel";

// Each text ends in a colon and a space because folder_creation_error appends the quoted path. The
// return after the switch serves only values outside the enumeration.
std::string_view creation_text(FolderKind kind) {
    switch (kind) {
        case FolderKind::Runtime: return "Failed to create runtime directory: ";
        case FolderKind::Ipc: return "Failed to create IPC directory: ";
        case FolderKind::Temp: return "Failed to create temp directory: ";
        case FolderKind::Log: return "Failed to create log directory: ";
        case FolderKind::Modules: return "Failed to create modules directory: ";
        case FolderKind::Cache: return "Failed to create cache directory: ";
        case FolderKind::VersionCache: return "Failed to create version cache directory: ";
        case FolderKind::Tasks: return "Failed to create tasks directory: ";
        case FolderKind::Projects: return "Failed to create projects directory: ";
        case FolderKind::Project: return "Failed to create project directory: ";
    }
    return "";
}

// Whether the path's metadata can be read, following links.
bool metadata_readable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// An empty variable counts as unset, so HOME="" does not produce an empty path.
const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::optional<fs::path> home() {
    if (const char* value = non_empty_env("HOME")) {
        return fs::path(value);
    }
    return std::nullopt;
}

// XDG base directories must be absolute; a relative value is ignored.
std::optional<fs::path> xdg_dir(const char* variable, const char* fallback_under_home) {
    // With HOME=/home/u and the fallback .local/share, the value "data" is relative and gives
    // /home/u/.local/share, while "/srv/data" is returned as it stands.
    if (const char* value = non_empty_env(variable); value != nullptr && fs::path(value).is_absolute()) {
        return fs::path(value);
    }
    if (auto base = home()) {
        return *base / fallback_under_home;
    }
    return std::nullopt;
}

// Which folders only the user may enter: the base folder and those that hold
// sockets, locks and logs (another user could otherwise connect to the main
// process, hold its locks or read what it logged).
enum class Access { OwnerOnly, Default };

// An existing private folder stays the user's alone: one the user owns loses
// any access for others (an older program, a hand-made folder, a loose
// umask), one another user owns is refused, since that user could read the
// session key and the logs or take the sockets.
std::optional<DirectoryError> keep_private(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return std::nullopt;
    }
    // The effective user is the one the kernel checks file access for. A process running as root
    // is therefore refused a folder that belongs to an ordinary user.
    if (info.st_uid != ::geteuid()) {
        return DirectoryError{"Refusing the folder " + debug_path(path) + ": it belongs to another user (uid " +
                                  std::to_string(info.st_uid) + ")",
                              std::nullopt};
    }
    // A folder at 0755 has 055 left after the mask, so it is changed to 0700. One at 0500 has
    // nothing for others and is left alone; the owner's own bits are never widened.
    if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), info.st_mode & 0700) != 0) {
        return DirectoryError{"Cannot close the folder " + debug_path(path) + " to other users",
                              std::error_code(errno, std::generic_category())};
    }
    return std::nullopt;
}

// The access rule is applied at every call, not only at creation, so a private folder that was
// loosened in the meantime is closed again at its next use.
Result<fs::path> ensure_folder(fs::path path, FolderKind kind, Access access) {
    if (metadata_readable(path)) {
        if (access == Access::OwnerOnly) {
            if (auto refused = keep_private(path)) {
                return std::unexpected(std::move(*refused));
            }
        }
        return path;
    }
    std::error_code outcome;
    if (access == Access::OwnerOnly) {
        outcome = quorel_sys::create_private_directories(path);
    } else {
        // Missing parents are made too, with the mode the umask leaves. It is no error if another
        // process creates the folder between the test above and this call.
        fs::create_directories(path, outcome);
    }
    if (auto error = folder_creation_error(kind, outcome, path)) {
        return std::unexpected(*error);
    }
    return path;
}

// The kind changes only the wording of a creation failure: the runtime and the cache folder are
// the same place. The unavailable text is used when neither XDG_DATA_HOME nor HOME gives a path, a
// case with no system error to attach.
Result<fs::path> base_folder(FolderKind kind, std::string_view unavailable) {
    auto data_home = xdg_dir("XDG_DATA_HOME", ".local/share");
    if (!data_home) {
        return std::unexpected(DirectoryError{std::string(unavailable), std::nullopt});
    }
    return ensure_folder(*data_home / kBaseName, kind, Access::OwnerOnly);
}

Result<fs::path> subfolder(std::string_view name, FolderKind kind, Access access) {
    // The base folder comes first, so a refusal there stops the subfolder from being made. Its
    // closed mode also shields subfolders with default access, since other users cannot pass
    // through the parent.
    auto base = TRY(runtime_dir());
    return ensure_folder(base / name, kind, access);
}

// Only the folder is created; the file itself may not exist yet.
Result<fs::path> file_in_base(std::string_view name) {
    auto base = runtime_dir();
    if (!base) {
        return base;
    }
    return *base / name;
}

// The value of XDG_VIDEOS_DIR in user-dirs.dirs: a quoted path, "$HOME/..." or absolute.
std::optional<fs::path> user_dirs_videos(const fs::path& home_folder) {
    auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
    if (!config) {
        return std::nullopt;
    }
    // If the file cannot be opened, getline fails at once and the result is empty, which makes
    // videos_dir fall back to Videos under the home folder.
    std::ifstream file(*config / "user-dirs.dirs");
    std::string line;
    constexpr std::string_view kKey = "XDG_VIDEOS_DIR=";
    while (std::getline(file, line)) {
        std::string_view view(line);
        // The first line that starts with the key decides: an unusable value there ends the search
        // instead of moving on to a later line.
        if (!view.starts_with(kKey)) {
            continue;
        }
        view.remove_prefix(kKey.size());
        // The length is tested first because front and back need a character, and because a lone
        // quote would pass as both the opening and the closing one.
        if (view.size() < 2 || view.front() != '"' || view.back() != '"') {
            return std::nullopt;
        }
        view = view.substr(1, view.size() - 2);
        // For "$HOME/Media/Clips" and /home/u, dropping six characters leaves Media/Clips and
        // gives /home/u/Media/Clips. The slash has to go too, since joining a path that starts
        // with one would replace the home folder.
        if (view.starts_with("$HOME/")) {
            return home_folder / view.substr(6);
        }
        if (view.starts_with('/')) {
            return fs::path(view);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::string DirectoryError::to_string() const {
    if (cause) {
        return fmt::format("{}: {}", message, cause->message());
    }
    return message;
}

std::optional<DirectoryError> folder_creation_error(FolderKind kind, std::error_code outcome, const fs::path& path) {
    if (!outcome) {
        return std::nullopt;
    }
    return DirectoryError{std::string(creation_text(kind)) + debug_path(path), outcome};
}

// Quotes and escapes a path for messages, so a line break or control character in a name cannot
// split or garble the line it is shown in.
std::string debug_path(const fs::path& path) {
    const std::string& text = path.native();
    // Bytes that are not UTF-8 are shown as \xNN rather than passed through.
    const bool utf8 = quorel_sys::is_valid_utf8(text);
    std::string out = "\"";
    // Read as unsigned, since bytes from 0x80 up would be negative in a signed char and pass the
    // test for control characters below.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else if (c >= 0x80 && !utf8) {
                    // One bad byte makes the whole text count as not UTF-8, so well-formed
                    // characters elsewhere in it are escaped as well: an é becomes \xC3\xA9.
                    out += fmt::format("\\x{:02X}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

Result<fs::path> runtime_dir() {
    return base_folder(FolderKind::Runtime, "Failed to obtain the runtime directory for the current user.");
}

Result<fs::path> cache_dir() {
    return base_folder(FolderKind::Cache, "Failed to obtain the cache directory for the current user.");
}

Result<fs::path> ipc_dir() { return subfolder("ipc", FolderKind::Ipc, Access::OwnerOnly); }
Result<fs::path> temp_dir() { return subfolder("temp", FolderKind::Temp, Access::Default); }
Result<fs::path> log_dir() { return subfolder("logs", FolderKind::Log, Access::OwnerOnly); }
Result<fs::path> modules_dir() { return subfolder("modules", FolderKind::Modules, Access::Default); }

Result<fs::path> activity_db_path() { return file_in_base("activity.db"); }
Result<fs::path> settings_db_path() { return file_in_base("settings.db"); }
Result<fs::path> screencast_tokens_path() { return file_in_base("screencast-tokens"); }
Result<fs::path> account_db_path() { return file_in_base("account.db"); }
Result<fs::path> screen_path_file() {
    auto folder = ipc_dir();
    if (!folder) {
        return folder;
    }
    // The process id keeps the files of processes that run at the same time apart.
    return *folder / ("screen-path-" + std::to_string(::getpid()));
}

Result<fs::path> resource_path(std::string_view name) {
    std::error_code error;
    // This link names the running binary whatever the working directory or argv[0], so resources
    // are found relative to the executable.
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::unexpected(DirectoryError{error.message(), error});
    }
    if (!executable.has_parent_path()) {
        return std::unexpected(DirectoryError{"Failed to get parent directory", std::nullopt});
    }
    fs::path path = executable.parent_path() / "resources" / name;
    if (!metadata_readable(path)) {
        return std::unexpected(DirectoryError{"Resource not found: " + debug_path(path), std::nullopt});
    }
    return path;
}

Result<fs::path> home_dir() {
    if (auto folder = home()) {
        return *folder;
    }
    return std::unexpected(DirectoryError{"Failed to obtain the home directory for the current user.", std::nullopt});
}

Result<fs::path> videos_dir() {
    auto folder = TRY(home_dir());
    // The folder is neither created nor checked here, so it may not exist.
    return user_dirs_videos(folder).value_or(folder / "Videos");
}

// Drops control characters and the punctuation listed below, turns spaces into underscores, then
// strips dots from both ends: "Take 1: a/b." becomes "Take_1_ab".
std::string sanitize_file_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // Only ASCII bytes are matched, so multi-byte characters pass untouched.
        if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
            continue;
        }
        out += c == ' ' ? '_' : c;
    }
    // Stripping the leading dots means the result is never a hidden name, nor "." or "..". A name
    // with nothing else in it gives an empty string, which the caller has to expect.
    const std::size_t first = out.find_first_not_of('.');
    if (first == std::string::npos) {
        return {};
    }
    const std::size_t last = out.find_last_not_of('.');
    return out.substr(first, last - first + 1);
}

// The insert both tests and claims a name. With clip.mp4 and clip_2.mp4 taken, two inserts fail
// and clip_3.mp4 is returned, already added to the set. Names that differ only in case count as
// distinct.
std::string distinct_file_name(std::set<std::string>& taken, const std::string& stem, const std::string& extension) {
    std::string name = stem + "." + extension;
    for (int n = 2; !taken.insert(name).second; ++n) {
        name = stem + "_" + std::to_string(n) + "." + extension;
    }
    return name;
}

// The first attempt uses the plain name, the second adds the local time, and later ones add a
// random number from 1 to 9999, which separates calls that collide within the same second.
fs::path unique_dir_candidate(const fs::path& parent, const std::string& base, int attempt) {
    if (attempt == 0) {
        return parent / base;
    }
    if (attempt == 1) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        // The stamp takes 19 characters and a terminating null, well within the buffer.
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
        return parent / (base + "_" + stamp);
    }
    // Each thread seeds its own generator once, so concurrent calls share no state and need no
    // lock.
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> draw(1, 9999);
    return parent / fmt::format("{}_{}", base, draw(generator));
}

std::expected<fs::path, std::error_code> find_unique_dir(const fs::path& parent, std::string_view name) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) {
        return std::unexpected(error);
    }
    // A name that sanitizes to nothing leaves the base empty. Attempt 0 then names the parent
    // itself, which exists, so the folder gets the stamped name of attempt 1.
    const std::string base = sanitize_file_name(name);
    // Each is made rather than looked for: two exports that start at once
    // would otherwise both find the same name free.
    for (int attempt = 0; attempt < kUniqueDirAttempts; ++attempt) {
        const fs::path path = unique_dir_candidate(parent, base, attempt);
        // mkdir tests and creates in one step, so success means that this call made the folder and
        // the caller has it to itself.
        if (::mkdir(path.c_str(), 0777) == 0) {
            return path;
        }
        // Only a taken name is worth another try; a missing permission or a full disk would not be
        // cured by a different name.
        if (errno != EEXIST) {
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace quorel::util::directory
