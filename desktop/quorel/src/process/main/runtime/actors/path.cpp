/*
 * Picks the folders that projects and exports are written to. A new project gets a folder that
 * this call has itself created, under the default projects directory, with a number added to the
 * name when it is taken. The three export directories all resolve to the user's videos directory.
 * Failures come back as readable text, with the system's cause added where there is one.
 */
#include "process/main/runtime/actors/path.hpp"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "process/main/runtime/actors/window/projects_dir.hpp"
#include "quorel_log/log.hpp"
#include "util/directory.hpp"

namespace quorel::process::main::runtime::actors::path {
namespace {

constexpr std::string_view kPathTarget = "quorel::process::main::runtime::actors::path";

// Follows symbolic links, and gives false for every stat failure, so a dangling link counts as
// absent. It also overwrites errno when it fails.
bool path_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string with_cause(std::string context, const std::error_code& error) {
    return context + ": " + error.message();
}

}  // namespace

std::expected<std::filesystem::path, std::string> unique_project_bundle_path(const std::string& name) {
    auto projects = window::default_projects_dir();
    if (!projects) {
        return std::unexpected(projects.error());
    }
    std::error_code error;
    // create_directories also returns false when there was nothing to create, for example when
    // another process was quicker, so the error code decides whether this is a failure.
    if (!path_exists(*projects) && !std::filesystem::create_directories(*projects, error) && error) {
        return std::unexpected(with_cause("Failed to create projects directory: " + projects->string(), error));
    }
    // For the name "Demo" the candidates are "Demo.qxprojbundle", "Demo 2.qxprojbundle" and so on
    // up to "Demo 100.qxprojbundle"; after these the call gives up.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string folder_name =
            attempt == 0 ? name + ".qxprojbundle" : name + " " + std::to_string(attempt + 1) + ".qxprojbundle";
        std::filesystem::path candidate = *projects / folder_name;
        // mkdir rather than a check then a creation: a folder another process
        // made in between is taken, never shared.
        if (path_exists(candidate) || (::mkdir(candidate.c_str(), 0777) != 0 && errno == EEXIST)) {
            quorel_log::info(kPathTarget, "Project file already exists, generating a new one: {}", candidate.string());
            continue;
        }
        // errno is saved before path_exists can overwrite it. After a successful mkdir the value
        // is stale, but then the folder exists and the code is not used.
        if (const int code = errno; !path_exists(candidate)) {
            return std::unexpected(with_cause("Failed to create project directory: " + candidate.string(),
                                              std::error_code(code, std::generic_category())));
        }
        return candidate;
    }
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
