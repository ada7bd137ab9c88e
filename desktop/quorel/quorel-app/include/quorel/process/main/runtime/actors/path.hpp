#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quorel::process::main::runtime::actors::path {

// Creates and returns a new, empty bundle folder in the default projects
// folder: `name` followed by ".qxprojbundle", or with " 2" up to " 100"
// before the extension when the plainer names are taken.
std::expected<std::filesystem::path, std::string> unique_project_bundle_path(const std::string& name);

// A new, empty folder in the default projects folder whose name starts with a
// dot, for a bundle that is still being built: no listing of projects shows it.
std::expected<std::filesystem::path, std::string> hidden_project_bundle_path(const std::string& name);

// Renames the built bundle `folder` to the first of the names that
// `unique_project_bundle_path` would choose that is free beside it, and
// returns the new path. A name taken meanwhile is never replaced.
std::expected<std::filesystem::path, std::string> publish_project_bundle(const std::filesystem::path& folder,
                                                                         const std::string& name);

// Where exports start: the user's Videos folder. Fails only when no home
// folder is known.
std::expected<std::filesystem::path, std::string> default_export_video_dir();
std::expected<std::filesystem::path, std::string> default_export_timeline_dir();
std::expected<std::filesystem::path, std::string> default_export_recordings_dir();

}  // namespace quorel::process::main::runtime::actors::path
