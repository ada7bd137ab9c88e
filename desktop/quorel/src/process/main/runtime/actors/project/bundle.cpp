/*
 * Creates and opens project bundles: a folder that holds a project file, which is a database, and
 * a medias folder. Both operations check the layout first, then open the database through
 * run_blocking, and return a handle that owns the paths and the open database. Creating needs an
 * existing root without a project file; opening needs all the parts in place. Each has its own
 * error type, with one text for users and one for logs.
 */
#include "process/main/runtime/actors/project/bundle.hpp"

#include <memory>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "process/main/runtime/actors/blocking.hpp"

namespace quorel::process::main::runtime::actors::project {
namespace {

namespace fs = std::filesystem;
using quorel_store_persistence::project::ProjectDatabase;

// Turns the database layer's error into its message text, the one form that the callers' error
// types carry.
std::expected<ProjectDatabase, std::string> open_database_job(const fs::path& file) {
    auto database = quorel_store_persistence::project::open_database(file.string());
    if (!database) {
        return std::unexpected(database.error().message);
    }
    return std::move(*database);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

bool path_exists(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Works on the name and the file types alone, without opening the database. Neither the folder nor
// the project file may be a symbolic link, because lstat reports the link itself and the type
// tests then fail.
bool is_project_bundle(const fs::path& folder) {
    fs::path normal = folder.lexically_normal();
    // A path such as "a/b/" keeps its trailing separator when normalized and so has no file name;
    // its parent path is "a/b", whose name can be tested.
    if (!normal.has_filename()) {
        normal = normal.parent_path();
    }
    // Checked without the trailing separator, which would follow a link.
    struct stat info {};
    return normal.filename().string().ends_with(kBundleExtension) && ::lstat(normal.c_str(), &info) == 0 &&
           S_ISDIR(info.st_mode) && ::lstat((normal / kProjectFileName).c_str(), &info) == 0 &&
           S_ISREG(info.st_mode);
}

std::string CreateProjectBundleError::message() const {
    return kind == Kind::ProjectAlreadyExists ? "Project already exists" : error;
}

std::string CreateProjectBundleError::debug() const {
    return kind == Kind::ProjectAlreadyExists ? "ProjectAlreadyExists" : "Other(" + quoted(error) + ")";
}

std::string OpenProjectBundleError::message() const {
    switch (kind) {
        case Kind::ProjectNotFound: return "Project path does not exist";
        case Kind::MalformedProject: return "Project file is malformed: " + error;
        case Kind::Other: break;
    }
    return error;
}

// Names the variant as well as the text: a MalformedProject with the error x gives
// MalformedProject("x"), where message() gives "Project file is malformed: x".
std::string OpenProjectBundleError::debug() const {
    switch (kind) {
        case Kind::ProjectNotFound: return "ProjectNotFound";
        case Kind::MalformedProject: return "MalformedProject(" + quoted(error) + ")";
        case Kind::Other: break;
    }
    return "Other(" + quoted(error) + ")";
}

// The path is taken by value because the coroutine uses it after suspending, when a caller's
// object might be gone. The root folder must exist already; unique_project_bundle_path makes such
// a folder.
boost::asio::awaitable<std::expected<ProjectHandle, CreateProjectBundleError>> create_project_bundle(
    fs::path root_path) {
    using Kind = CreateProjectBundleError::Kind;
    fs::path project_file_path = root_path / kProjectFileName;
    fs::path medias_path = root_path / kMediasFolderName;
    // Tested before the root, so an existing project is reported as such and its database is never
    // opened here.
    if (path_exists(project_file_path)) {
        co_return std::unexpected(CreateProjectBundleError{Kind::ProjectAlreadyExists, {}});
    }
    if (!path_exists(root_path)) {
        co_return std::unexpected(
            CreateProjectBundleError{Kind::Other, "Project root directory does not exist: " + root_path.string()});
    }
    std::error_code error;
    // A medias folder that is already there is no error, so a bundle whose creation stopped after
    // this step can be tried again.
    std::filesystem::create_directories(medias_path, error);
    if (error) {
        co_return std::unexpected(CreateProjectBundleError{
            Kind::Other, "Failed to create project medias directory: " + medias_path.string() + ": " + error.message()});
    }
    // The job's own result type has no room for a database, so the database comes back through
    // this slot. The job shares ownership, which keeps the slot alive for as long as the job
    // exists.
    auto database = std::make_shared<std::expected<ProjectDatabase, std::string>>(std::unexpected(std::string()));
    // The file path is copied into the job, since the original is moved into the handle further
    // down.
    auto job = [database, file = project_file_path]() -> std::expected<void, std::string> {
        *database = open_database_job(file);
        return {};
    };
    // A failure to run the job lands in the same slot as a failure to open the database, so the
    // one test below covers both.
    if (auto ran = co_await run_blocking(std::move(job)); !ran) {
        *database = std::unexpected(std::move(ran.error()));
    }
    if (!*database) {
        co_return std::unexpected(CreateProjectBundleError{Kind::Other, std::move(database->error())});
    }
    ProjectHandle handle{std::move(root_path), std::move(project_file_path), std::move(medias_path),
                         std::move(**database), false};
    co_return handle;
}

boost::asio::awaitable<std::expected<ProjectHandle, OpenProjectBundleError>> open_project_bundle(fs::path root_path) {
    using Kind = OpenProjectBundleError::Kind;
    fs::path project_file_path = root_path / kProjectFileName;
    fs::path medias_path = root_path / kMediasFolderName;
    if (!path_exists(root_path) || !path_exists(project_file_path)) {
        co_return std::unexpected(OpenProjectBundleError{Kind::ProjectNotFound, {}});
    }
    // Opening does not repair a bundle: a missing medias folder is reported as malformed, while a
    // missing root or project file counts as not found.
    if (!path_exists(medias_path)) {
        co_return std::unexpected(OpenProjectBundleError{
            Kind::MalformedProject, "Project medias directory does not exist: " + medias_path.string()});
    }
    auto database = std::make_shared<std::expected<ProjectDatabase, std::string>>(std::unexpected(std::string()));
    auto job = [database, file = project_file_path]() -> std::expected<void, std::string> {
        *database = open_database_job(file);
        return {};
    };
    if (auto ran = co_await run_blocking(std::move(job)); !ran) {
        *database = std::unexpected(std::move(ran.error()));
    }
    if (!*database) {
        co_return std::unexpected(OpenProjectBundleError{Kind::Other, std::move(database->error())});
    }
    ProjectHandle handle{std::move(root_path), std::move(project_file_path), std::move(medias_path),
                         std::move(**database), false};
    co_return handle;
}

}  // namespace quorel::process::main::runtime::actors::project
