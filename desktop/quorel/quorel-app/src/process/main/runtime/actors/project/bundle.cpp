/*
 * Creates and opens project folders, each holding a database file and a medias folder. A new
 * database is written under a partial name and takes its final name only after the project is
 * saved and the medias are copied, so an interrupted creation does not pass for a finished
 * project. Opening checks presence, access rights, contents and integrity before it hands out a
 * database. The two public coroutines give this file work to `run_blocking`, pick up the outcome
 * through a shared pointer, and return a handle that owns the open database.
 */
#include "quorel/process/main/runtime/actors/project/bundle.hpp"

#include <memory>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process/main/runtime/actors/blocking.hpp"
#include "quorel/process/main/runtime/actors/path.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_persistence/project_file.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel::process::main::runtime::actors::project {
namespace {

namespace fs = std::filesystem;
using quorel_store_persistence::project::FileContents;
using quorel_store_persistence::project::ProjectDatabase;

constexpr std::string_view kBundleTarget = "quorel::process::main::runtime::actors::project";

// Cuts the error down to its text, so that creating and opening can each wrap it in an error type
// of their own.
std::expected<ProjectDatabase, std::string> open_database_job(const fs::path& file) {
    auto database = quorel_store_persistence::project::open_database(file.string());
    if (!database) {
        return std::unexpected(database.error().message);
    }
    return std::move(*database);
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

using quorel_sys::errno_text;

// `mode` decides what is tested, reading included. AT_EACCESS makes the check use the effective
// user and group, as opening a file does, and a failure leaves its reason in errno for the caller.
bool writable(const fs::path& path, int mode) { return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0; }

// Copies the files (not the folders) of one media folder into another.
std::expected<void, std::string> copy_medias(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::directory_iterator entries(from, error);
    if (error) {
        return std::unexpected(error.message() + ": " + from.string());
    }
    for (const fs::directory_entry& entry : entries) {
        // The test follows links, so a link to a regular file is copied as a file, while folders
        // and other kinds of entry are skipped.
        if (!entry.is_regular_file(error)) {
            continue;
        }
        if (!entry.path().has_filename()) {
            quorel_log::warn(kBundleTarget, "Media has no name: {}", entry.path().string());
            continue;
        }
        const fs::path target = to / quorel_sys::file_name_text(entry.path());
        quorel_log::info(kBundleTarget, "Copying media: {} -> {}", entry.path().string(), target.string());
        // A file of the same name in the target is replaced. The first failure ends the copying,
        // and the files copied so far stay where they are.
        if (!fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, error)) {
            return std::unexpected(error.message() + ": " + entry.path().string());
        }
    }
    return {};
}

// Makes the rename of the database survive a power loss.
void sync_folder(const fs::path& folder) {
    // Syncing a folder writes out its entries, which is where a rename is recorded. This is best
    // effort: the rename has already happened, so a failure here is not reported.
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        (void)::fsync(descriptor);
        ::close(descriptor);
    }
}

std::expected<ProjectDatabase, CreateProjectBundleError> build_bundle(const fs::path& root,
                                                                      const quorel_store::Project& project,
                                                                      const std::optional<fs::path>& medias_from) {
    using Kind = CreateProjectBundleError::Kind;
    auto other = [](std::string text) {
        return std::unexpected(CreateProjectBundleError{Kind::Other, std::move(text)});
    };
    const fs::path file = root / kProjectFileName;
    const fs::path medias = root / kMediasFolderName;
    // Remembers that an empty database may be overwritten, which decides the rename flag further
    // down.
    bool replace = false;
    if (path_exists(file)) {
        // Only a database in which nothing can be lost is made anew.
        auto contents = quorel_store_persistence::project::inspect_file(file.string());
        // A file that cannot be inspected counts as an existing project too, so in doubt it is
        // left alone.
        if (!contents || *contents != FileContents::Empty) {
            return std::unexpected(CreateProjectBundleError{Kind::ProjectAlreadyExists, {}});
        }
        replace = true;
    }
    if (!path_exists(root)) {
        return other("Project root directory does not exist: " + root.string());
    }
    std::error_code error;
    // The medias of a project are deleted with it: files that were there
    // before are not the project's to take over.
    if (fs::is_directory(medias, error) && !fs::is_empty(medias, error)) {
        return other("Cannot create a project in " + root.string() + ": its \"" + kMediasFolderName +
                     "\" folder already holds files");
    }
    fs::create_directories(medias, error);
    if (error) {
        return other("Failed to create project medias directory: " + medias.string() + ": " + error.message());
    }
    // Placed in the same folder as the final file, so the rename stays within one file system and
    // takes effect in a single step.
    const fs::path partial = root / (std::string(kProjectFileName) + ".partial");
    // Left by a creation that was interrupted.
    fs::remove(partial, error);
    // SQLite names its rollback journal after the database. A journal left from an earlier attempt
    // could otherwise be applied to the new file of the same name.
    fs::remove(partial.string() + "-journal", error);
    {
        // The inner scope closes the database before the file is renamed.
        auto database = open_database_job(partial);
        if (!database) {
            return other(std::move(database.error()));
        }
        auto saved = quorel_store_persistence::project::save_project(*database, project);
        if (!saved) {
            return other(saved.error().message);
        }
    }
    if (medias_from) {
        if (auto copied = copy_medias(*medias_from, medias); !copied) {
            return other(std::move(copied.error()));
        }
    }
    // If a project file has appeared since the check at the top, RENAME_NOREPLACE makes the call
    // fail with EEXIST instead of overwriting it. Only a file found empty earlier is replaced,
    // with flag 0.
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, file.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) {
        // Saved at once, because removing the partial file may change errno.
        const int failure = errno;
        fs::remove(partial, error);
        if (failure == EEXIST) {
            return std::unexpected(CreateProjectBundleError{Kind::ProjectAlreadyExists, {}});
        }
        return other(errno_text(failure) + ": " + file.string());
    }
    sync_folder(root);
    // Opened again under the final name, so that SQLite looks for its journal beside the file as
    // it is now called.
    auto database = open_database_job(file);
    if (!database) {
        return other(std::move(database.error()));
    }
    return std::move(*database);
}

std::expected<ProjectDatabase, OpenProjectBundleError> open_bundle_database(const fs::path& root) {
    using Kind = OpenProjectBundleError::Kind;
    auto other = [](std::string text) { return std::unexpected(OpenProjectBundleError{Kind::Other, std::move(text)}); };
    const fs::path file = root / kProjectFileName;
    const fs::path medias = root / kMediasFolderName;
    struct stat info {};
    for (const fs::path& path : {root, file}) {
        if (::stat(path.c_str(), &info) != 0) {
            // ENOTDIR means that a part of the path is not a folder, so the project cannot be
            // there either. Other failures, such as a missing permission on a parent folder, do
            // not prove that it is absent and are reported with their reason.
            if (errno == ENOENT || errno == ENOTDIR) {
                return std::unexpected(OpenProjectBundleError{Kind::ProjectNotFound, {}});
            }
            return other("Project cannot be read: " + path.string() + ": " + errno_text(errno));
        }
    }
    if (!path_exists(medias)) {
        return std::unexpected(OpenProjectBundleError{Kind::MalformedProject,
                                                      "Project medias directory does not exist: " + medias.string()});
    }
    if (!writable(file, R_OK)) {
        return other("Project cannot be read: " + file.string() + ": " + errno_text(errno));
    }
    // Every save would fail and every edit be lost.
    for (const auto& [path, mode] :
         {std::pair{root, W_OK | X_OK}, std::pair{medias, W_OK | X_OK}, std::pair{file, W_OK}}) {
        // Creating or removing entries in a folder takes both write and search permission. The
        // root needs them as well as the medias folder, because SQLite creates its journal next to
        // the database.
        if (!writable(path, mode)) {
            return other("Project is read-only: " + path.string() + " (" + errno_text(errno) + ")");
        }
    }
    auto contents = quorel_store_persistence::project::inspect_file(file.string());
    if (!contents) {
        return other(std::move(contents.error().message));
    }
    // The same state lets `build_bundle` replace the file, so a folder reported as Unfinished can
    // still be used for a new creation.
    if (*contents == FileContents::Empty) {
        return std::unexpected(OpenProjectBundleError{Kind::Unfinished, {}});
    }
    // Refused rather than repaired: which of two rows that break the
    // database's own rules is the right one cannot be told, and every save
    // of what was loaded would fail.
    auto fault = quorel_store_persistence::project::integrity_fault(file.string());
    // Two layers: the outer error means that the check itself could not be carried out, while a
    // value inside means that it ran and found damage.
    if (!fault) {
        return other(std::move(fault.error().message));
    }
    if (*fault) {
        return std::unexpected(OpenProjectBundleError{
            Kind::MalformedProject, quorel_store_persistence::project::damaged_text(file.string(), **fault)});
    }
    auto database = open_database_job(file);
    if (!database) {
        return other(std::move(database.error()));
    }
    return std::move(*database);
}

}  // namespace

// Follows links, so a link whose target is missing counts as absent. So does a path that cannot be
// examined for any other reason, such as a missing permission.
bool path_exists(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool is_project_bundle(const fs::path& folder) {
    fs::path normal = folder.lexically_normal();
    // A path that ends in a separator has an empty file name, which would fail the extension test.
    // For "/a/b/" the parent path is "/a/b", and its file name is "b".
    if (!normal.has_filename()) {
        normal = normal.parent_path();
    }
    // Checked without the trailing separator, which would follow a link.
    struct stat info {};
    // The name is tested first and costs no disk access. `lstat` does not follow links, so neither
    // a link to a bundle nor a bundle whose project file is a link is accepted.
    return normal.filename().string().ends_with(kBundleExtension) && ::lstat(normal.c_str(), &info) == 0 &&
           S_ISDIR(info.st_mode) && ::lstat((normal / kProjectFileName).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string CreateProjectBundleError::message() const {
    return kind == Kind::ProjectAlreadyExists ? "Project already exists" : error;
}

std::string CreateProjectBundleError::debug() const {
    return kind == Kind::ProjectAlreadyExists ? "ProjectAlreadyExists" : "Other(" + quoted(error) + ")";
}

// `error` enters the text only for MalformedProject and Other. The remaining kinds have fixed
// wording and leave it unread.
std::string OpenProjectBundleError::message() const {
    switch (kind) {
        case Kind::ProjectNotFound: return "Project path does not exist";
        case Kind::Unfinished: return "The project database holds no project";
        case Kind::MalformedProject: return "Project file is malformed: " + error;
        case Kind::Other: break;
    }
    return error;
}

std::string OpenProjectBundleError::debug() const {
    switch (kind) {
        case Kind::ProjectNotFound: return "ProjectNotFound";
        case Kind::Unfinished: return "Unfinished";
        case Kind::MalformedProject: return "MalformedProject(" + quoted(error) + ")";
        case Kind::Other: break;
    }
    return "Other(" + quoted(error) + ")";
}

boost::asio::awaitable<std::expected<ProjectHandle, CreateProjectBundleError>> create_project_bundle(
    fs::path root_path, const quorel_store::Project& project, std::optional<fs::path> medias_from,
    std::optional<std::string> publish_as) {
    // Shared by the job and this coroutine, because the job's own return value has no room for a
    // database. It starts out as an error, so that it does not look like a success before the job
    // has filled it in.
    auto database = std::make_shared<std::expected<ProjectDatabase, CreateProjectBundleError>>(
        std::unexpected(CreateProjectBundleError{}));
    // Shared as well: publishing gives the bundle a new path, which the coroutine needs afterwards
    // for the handle.
    auto root = std::make_shared<fs::path>(root_path);
    auto job = [database, root, project, medias_from, publish_as]() -> std::expected<void, std::string> {
        *database = build_bundle(*root, project, medias_from);
        // Without a name to publish under, the bundle stays where it was built, and whatever
        // `build_bundle` returned is the final outcome.
        if (!publish_as) {
            return {};
        }
        std::error_code ignored;
        if (!*database) {
            // The hidden folder is this creation's alone.
            fs::remove_all(*root, ignored);
            return {};
        }
        // Closed for the rename: SQLite finds its journal by the path it
        // opened.
        *database = std::unexpected(CreateProjectBundleError{});
        auto published = path::publish_project_bundle(*root, *publish_as);
        if (!published) {
            // A bundle that could not be published is removed along with its folder, just as after
            // a failed build.
            fs::remove_all(*root, ignored);
            *database = std::unexpected(
                CreateProjectBundleError{CreateProjectBundleError::Kind::Other, std::move(published.error())});
            return {};
        }
        *root = std::move(*published);
        // Publishing changed an entry in the parent folder, so it is the parent that has to be
        // synced here.
        sync_folder(root->parent_path());
        auto reopened = open_database_job(*root / kProjectFileName);
        if (!reopened) {
            *database = std::unexpected(
                CreateProjectBundleError{CreateProjectBundleError::Kind::Other, std::move(reopened.error())});
            return {};
        }
        *database = std::move(*reopened);
        return {};
    };
    // Failures arrive by two routes: an error returned here concerns the running of the job, while
    // a failed creation is stored in `*database` and examined next.
    if (auto ran = co_await run_blocking(std::move(job)); !ran) {
        co_return std::unexpected(
            CreateProjectBundleError{CreateProjectBundleError::Kind::Other, std::move(ran.error())});
    }
    if (!*database) {
        co_return std::unexpected(std::move(database->error()));
    }
    root_path = *root;
    // Both paths are derived before `root_path` is moved into the handle; afterwards it could no
    // longer be relied on.
    fs::path project_file_path = root_path / kProjectFileName;
    fs::path medias_path = root_path / kMediasFolderName;
    ProjectHandle handle{std::move(root_path), std::move(project_file_path), std::move(medias_path),
                         std::move(**database), false};
    co_return handle;
}

boost::asio::awaitable<std::expected<ProjectHandle, OpenProjectBundleError>> open_project_bundle(fs::path root_path) {
    auto database = std::make_shared<std::expected<ProjectDatabase, OpenProjectBundleError>>(
        std::unexpected(OpenProjectBundleError{}));
    // The job takes its own copy of the path, which leaves `root_path` available for building the
    // handle once the job is done.
    auto job = [database, root = root_path]() -> std::expected<void, std::string> {
        *database = open_bundle_database(root);
        return {};
    };
    if (auto ran = co_await run_blocking(std::move(job)); !ran) {
        co_return std::unexpected(OpenProjectBundleError{OpenProjectBundleError::Kind::Other, std::move(ran.error())});
    }
    if (!*database) {
        co_return std::unexpected(std::move(database->error()));
    }
    fs::path project_file_path = root_path / kProjectFileName;
    fs::path medias_path = root_path / kMediasFolderName;
    ProjectHandle handle{std::move(root_path), std::move(project_file_path), std::move(medias_path),
                         std::move(**database), false};
    co_return handle;
}

}  // namespace quorel::process::main::runtime::actors::project
