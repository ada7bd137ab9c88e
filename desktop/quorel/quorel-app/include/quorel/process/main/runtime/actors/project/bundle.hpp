#pragma once

// Project bundles on disk: a folder "<name>.qxprojbundle" holding the project
// database "project.qxproj" and the recordings folder "medias".

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/rw_lock.hpp"

#include "quorel_store_persistence/project_database.hpp"

namespace quorel::process::main::runtime::actors::project {

inline constexpr const char* kProjectFileName = "project.qxproj";
inline constexpr const char* kMediasFolderName = "medias";
inline constexpr const char* kBundleExtension = ".qxprojbundle";

// The actor's record of one open project's files. Dropping the last copy of
// `database` closes the database.
struct ProjectHandle {
    // Exactly as given to the operation that made the handle.
    std::filesystem::path root_path;
    std::filesystem::path project_file_path;
    std::filesystem::path medias_path;
    quorel_store_persistence::project::ProjectDatabase database;
    bool dirty = false;
};

// The open projects' handles by project id, shared by the actor and every
// handle of it.
using HandlesTable = std::unordered_map<std::string, ProjectHandle>;
using SharedHandles = std::shared_ptr<quorel_async::RwLock<HandlesTable>>;

struct CreateProjectBundleError {
    enum class Kind { ProjectAlreadyExists, Other };
    Kind kind = Kind::Other;
    // The wrapped error's text, for `Other`.
    std::string error;

    std::string message() const;
    std::string debug() const;
};

struct OpenProjectBundleError {
    // `Unfinished`: the database holds no project and no media, as a
    // creation that was interrupted leaves it.
    enum class Kind { ProjectNotFound, Unfinished, MalformedProject, Other };
    Kind kind = Kind::Other;
    std::string error;

    std::string message() const;
    std::string debug() const;
};

// Whether the path's attributes can be read, links followed.
bool path_exists(const std::filesystem::path& path);

// Whether the folder is one this program made: a real folder named
// "….qxprojbundle" holding a regular file "project.qxproj", links not
// followed. Nothing else is ever removed.
bool is_project_bundle(const std::filesystem::path& folder);

// Makes an existing folder a bundle holding `project`: the "medias" folder
// (with the files of `medias_from` copied in) and the database. The database
// is written under a temporary name and renamed to "project.qxproj" last, so
// an interrupted creation never leaves a bundle that cannot open. A folder
// whose "project.qxproj" holds a project, or whose "medias" already holds
// files, is refused; a database with no project and no media is replaced.
// With `publish_as`, `root_path` is a hidden folder of this creation's own
// (`path::hidden_project_bundle_path`): the built bundle is renamed to its
// unique name there (`path::publish_project_bundle`), so it appears under a
// project's name only once its database holds the project, and the hidden
// folder is removed when the creation fails.
boost::asio::awaitable<std::expected<ProjectHandle, CreateProjectBundleError>> create_project_bundle(
    std::filesystem::path root_path, const quorel_store::Project& project,
    std::optional<std::filesystem::path> medias_from = std::nullopt,
    std::optional<std::string> publish_as = std::nullopt);

// Opens the bundle for editing: refused when it cannot be read or written.
// A database that holds no project is neither created nor migrated.
boost::asio::awaitable<std::expected<ProjectHandle, OpenProjectBundleError>> open_project_bundle(
    std::filesystem::path root_path);

}  // namespace quorel::process::main::runtime::actors::project
