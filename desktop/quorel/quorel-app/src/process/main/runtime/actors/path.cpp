/*
 * Chooses folders for project bundles inside the default projects directory and supplies the
 * default export directories. A bundle is either created at once under its visible name, or built
 * in a hidden folder and later renamed to a visible name beside it. Both ways let a single file
 * system call claim the name and try another one when it is taken, up to a fixed number of
 * attempts. Failures come back as text, with the system's cause where there is one.
 */
#include "quorel/process/main/runtime/actors/path.hpp"

#include <cerrno>
#include <cstdint>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "process/main/runtime/actors/window/projects_dir.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::process::main::runtime::actors::path {
namespace {

constexpr std::string_view kPathTarget = "quorel::process::main::runtime::actors::path";

// False for every stat failure, not only for a missing entry: a dangling symbolic link or an
// unreadable parent folder also counts as absent.
bool path_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string with_cause(std::string context, const std::error_code& error) {
    return context + ": " + error.message();
}

constexpr int kBundleNameAttempts = 100;

// For the name "Demo", attempt 0 gives "Demo.qxprojbundle", attempt 1 gives "Demo 2.qxprojbundle",
// and the last attempt, 99, gives "Demo 100.qxprojbundle".
std::string bundle_name(const std::string& name, int attempt) {
    return attempt == 0 ? name + ".qxprojbundle" : name + " " + std::to_string(attempt + 1) + ".qxprojbundle";
}

std::expected<std::filesystem::path, std::string> projects_folder() {
    auto projects = TRY(window::default_projects_dir());
    std::error_code error;
    // create_directories also returns false without an error when the directory is already there,
    // for instance because another process has just made it, so the error code has the last word.
    if (!path_exists(projects) && !std::filesystem::create_directories(projects, error) && error) {
        return std::unexpected(with_cause("Failed to create projects directory: " + projects.string(), error));
    }
    return projects;
}

}  // namespace

std::expected<std::filesystem::path, std::string> unique_project_bundle_path(const std::string& name) {
    auto projects = TRY(projects_folder());
    for (int attempt = 0; attempt < kBundleNameAttempts; ++attempt) {
        std::filesystem::path candidate = projects / bundle_name(name, attempt);
        // mkdir rather than a check then a creation: a folder another process
        // made in between is taken, never shared.
        if (path_exists(candidate) || (::mkdir(candidate.c_str(), 0777) != 0 && errno == EEXIST)) {
            quorel_log::info(kPathTarget, "Project file already exists, generating a new one: {}", candidate.string());
            continue;
        }
        // Reached when mkdir succeeded or failed with something other than EEXIST; whether the
        // folder exists decides between the two. errno is copied first because the stat inside
        // path_exists may overwrite it.
        if (const int code = errno; !path_exists(candidate)) {
            return std::unexpected(with_cause("Failed to create project directory: " + candidate.string(),
                                              std::error_code(code, std::generic_category())));
        }
        return candidate;
    }
    return std::unexpected("Failed to generate a unique project path for: " + name);
}

std::expected<std::filesystem::path, std::string> hidden_project_bundle_path(const std::string& name) {
    auto projects = TRY(projects_folder());
    // mkdir with the usual mode, not mkdtemp's 0700: the bundle keeps the
    // folder it is built in.
    std::random_device random;
    for (int attempt = 0; attempt < kBundleNameAttempts; ++attempt) {
        // For "Demo" and the random value 0x1a2b this gives ".Demo.qxprojbundle-00001a2b". The
        // leading dot hides the folder in usual listings, and a collision draws a new number.
        const std::filesystem::path candidate =
            projects / fmt::format(".{}.qxprojbundle-{:08x}", name, static_cast<std::uint32_t>(random()));
        if (::mkdir(candidate.c_str(), 0777) == 0) {
            return candidate;
        }
        if (const int code = errno; code != EEXIST) {
            return std::unexpected(with_cause("Failed to create project directory: " + candidate.string(),
                                              std::error_code(code, std::generic_category())));
        }
    }
    return std::unexpected("Failed to generate a unique project path for: " + name);
}

std::expected<std::filesystem::path, std::string> publish_project_bundle(const std::filesystem::path& folder,
                                                                         const std::string& name) {
    for (int attempt = 0; attempt < kBundleNameAttempts; ++attempt) {
        // The target stays in the folder's own parent, so the rename does not have to cross file
        // systems.
        const std::filesystem::path candidate = folder.parent_path() / bundle_name(name, attempt);
        // RENAME_NOREPLACE makes the kernel refuse an existing target. A plain rename would
        // silently replace an empty directory of that name.
        if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) {
            return candidate;
        }
        // Only a taken name is worth another attempt. Other codes end the search, such as EINVAL
        // from a file system that does not support the flag.
        if (const int code = errno; code != EEXIST && code != ENOTEMPTY) {
            return std::unexpected(with_cause("Failed to move project to " + candidate.string(),
                                              std::error_code(code, std::generic_category())));
        }
        quorel_log::info(kPathTarget, "Project file already exists, generating a new one: {}", candidate.string());
    }
    // No rename took place, so the bundle is still intact in the folder that was passed in.
    return std::unexpected("Failed to generate a unique project path for: " + name);
}

std::expected<std::filesystem::path, std::string> default_export_video_dir() {
    auto videos = util::directory::videos_dir();
    if (!videos) {
        return std::unexpected(std::string("Failed to obtain the default video directory for the current user."));
    }
    return std::move(*videos);
}

std::expected<std::filesystem::path, std::string> default_export_timeline_dir() { return default_export_video_dir(); }

std::expected<std::filesystem::path, std::string> default_export_recordings_dir() { return default_export_video_dir(); }

}  // namespace quorel::process::main::runtime::actors::path
