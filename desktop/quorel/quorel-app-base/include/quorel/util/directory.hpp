#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

// Where the program keeps its state on disk. Nothing is cached: every call
// asks the file system again, and missing folders are created on demand.
namespace quorel::util::directory {

struct DirectoryError {
    std::string message;
    std::optional<std::error_code> cause;

    // The message, and the cause's text after a colon when there is one.
    std::string to_string() const;
};

template <typename T>
using Result = std::expected<T, DirectoryError>;

// The application base folder: $XDG_DATA_HOME (default ~/.local/share), then "quorel".
Result<std::filesystem::path> runtime_dir();
Result<std::filesystem::path> ipc_dir();
Result<std::filesystem::path> temp_dir();
Result<std::filesystem::path> log_dir();
Result<std::filesystem::path> modules_dir();
Result<std::filesystem::path> cache_dir();

// Paths only: the base folder is created, the file is not.
Result<std::filesystem::path> activity_db_path();
Result<std::filesystem::path> settings_db_path();
// The screen sharing choices the ScreenCast portal lets the program restore.
Result<std::filesystem::path> screencast_tokens_path();
Result<std::filesystem::path> account_db_path();
// Where this run's services keep their one choice of screen path (portal or
// X11), named to them in the variable.
inline constexpr const char* kScreenPathVariable = "QUOREL_SCREEN_PATH_FILE";
Result<std::filesystem::path> screen_path_file();

// An entry of the "resources" folder next to the executable; it must exist.
Result<std::filesystem::path> resource_path(std::string_view name);

// The user's Videos folder (XDG_VIDEOS_DIR of user-dirs.dirs, default ~/Videos) and home folder.
Result<std::filesystem::path> videos_dir();
Result<std::filesystem::path> home_dir();

// Folder-creation errors: nothing on success, else the kind's text followed by
// the path in debug form, with the operating-system error as cause.
enum class FolderKind {
    Runtime,
    Ipc,
    Temp,
    Log,
    Modules,
    Cache,
    VersionCache,
    Tasks,
    Projects,
    Project,
};
std::optional<DirectoryError> folder_creation_error(FolderKind kind, std::error_code outcome,
                                                    const std::filesystem::path& path);

// A path as text in double quotes with backslashes, quotes and control
// characters escaped, so a message never carries a raw path.
std::string debug_path(const std::filesystem::path& path);

// Turns a user-given name into one path component; may return empty text.
std::string sanitize_file_name(std::string_view name);

// "<stem>.<extension>", or with "_2", "_3", … after the stem when `taken`
// holds it already: files that would share a name each keep their own. The
// name returned joins `taken`.
std::string distinct_file_name(std::set<std::string>& taken, const std::string& stem, const std::string& extension);

// The folder names `find_unique_dir` tries for `base` (a sanitized name), in
// order: the name itself (attempt 0), the name with the local time stamp
// "_%Y-%m-%d_%H-%M-%S" (1), then the name with "_" and a random number from
// 1 to 9999 (each later attempt draws anew).
inline constexpr int kUniqueDirAttempts = 102;
std::filesystem::path unique_dir_candidate(const std::filesystem::path& parent, const std::string& base, int attempt);

// A new, empty folder inside `parent` (made with its missing parents), named
// after `name`; nothing that was there is touched. The error is the system's,
// or "file exists" when every candidate name is taken.
std::expected<std::filesystem::path, std::error_code> find_unique_dir(const std::filesystem::path& parent,
                                                                      std::string_view name);

}  // namespace quorel::util::directory
