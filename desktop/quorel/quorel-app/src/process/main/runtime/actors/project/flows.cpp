/*
 * Carries out the project requests: making, opening, copying, closing and deleting bundles, and
 * clearing a project's media files. Paths that end with an open project meet in
 * `register_project`, which checks the project, puts its handle into the shared table and sends
 * the project to the store as a command, while an already open bundle is just focused. The handle
 * table sits behind an async lock, so blocks here are cut to free it before a step that locks it
 * again. Database and file removal jobs go through `run_blocking`. Failures come back as text in
 * the `std::expected` result.
 */
#include "process/main/runtime/actors/project/flows.hpp"

#include <climits>
#include <memory>
#include <set>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "process/main/runtime/actors/blocking.hpp"
#include "quorel/process/main/runtime/actors/path.hpp"
#include "process/main/runtime/actors/project/dispatch.hpp"
#include "process/main/runtime/actors/project/templates.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_store_core/reduce.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::process::main::runtime::actors::project {
namespace {

namespace fs = std::filesystem;
using quorel_store::CommandKind;
using quorel_store::Project;

// The same text as the target in storage.cpp, so the log lines of both files appear under one
// target.
constexpr std::string_view kFlowTarget = "quorel::process::main::runtime::actors::project";

using MetadataResult = std::expected<ProjectMetadata, std::string>;
using VoidResult = std::expected<void, std::string>;

// `None` or `Some("name")`.
std::string debug_option(const std::optional<std::string>& value) {
    return value ? "Some(\"" + *value + "\")" : "None";
}

// The name of a new bundle: the local date and time, "%Y-%m-%d %H-%M-%S".
std::string local_time_name() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    // The text is 19 characters long, such as "2025-03-07 09-05-02", so it fits the 32 bytes with
    // its end mark.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local);
    return std::string(text, length);
}

// Resolves links, "." and ".." with `realpath`, so that two spellings of one folder compare equal.
// The path must exist: a missing one gives an error, not a cleaned-up text.
std::expected<std::string, std::string> canonical_text(const fs::path& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return std::unexpected(std::error_code(errno, std::generic_category()).message() + ": " + path.string());
    }
    return std::string(resolved);
}

// Puts the handle into the table (replacing an older one of that id) and
// hands the whole project to the store.
boost::asio::awaitable<MetadataResult> register_project(const ActorContext& context, ProjectHandle handle,
                                                        Project project) {
    // The store refuses such a project; it must not count as open.
    if (auto valid = quorel_store_core::check_finite_project(project); !valid) {
        co_return std::unexpected(handle.project_file_path.string() + ": " + valid.error());
    }
    // Built before the moves below, which empty `handle` and `project`; the caller gets this copy
    // of the id, folder and name.
    ProjectMetadata metadata{project.id, handle.root_path, project.name};
    {
        // The block frees the write lock before the dispatch, which may wait for room in the
        // channel. `project` is moved only after it, so its id is still whole as the key here.
        auto table = co_await context.handles->write();
        (*table).insert_or_assign(project.id, std::move(handle));
    }
    CommandKind kind{CommandKind::ProjectCreate{std::move(project)}};
    auto sent = co_await dispatch(context.command_sender, std::move(kind), std::nullopt);
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    co_return metadata;
}

// A project from a template, made into a bundle in `folder`.
boost::asio::awaitable<MetadataResult> fill_new_bundle(const ActorContext& context, fs::path folder,
                                                       const std::optional<std::string>& template_name,
                                                       std::optional<std::string> publish_as = std::nullopt) {
    // No name means the default template. An unknown name ends here, before anything is written to
    // `folder`.
    auto project = template_from_name(template_name.value_or(kDefaultTemplate));
    if (!project) {
        co_return std::unexpected(std::move(project.error()));
    }
    // The `nullopt` stands where `duplicate_flow` passes a medias folder to copy from: a project
    // from a template brings none. The bundle comes first and the registration second, so a failed
    // creation leaves the table and the store untouched.
    auto handle = co_await create_project_bundle(std::move(folder), *project, std::nullopt, std::move(publish_as));
    if (!handle) {
        co_return std::unexpected(handle.error().message());
    }
    co_return co_await register_project(context, std::move(*handle), std::move(*project));
}

// The bundle folder a request names by path, or by the id of an open project.
boost::asio::awaitable<std::expected<fs::path, std::string>> target_folder(
    const ActorContext& context, const std::optional<std::string>& project_id,
    const std::optional<fs::path>& project_path) {
    // A path wins when both are given, and is returned as it is, without a check that it exists.
    // An id is looked up among the open projects only. The arguments are references, which the
    // coroutine does not copy, so a caller must keep them alive until it has awaited the result.
    if (project_path) {
        co_return *project_path;
    }
    if (!project_id) {
        co_return std::unexpected("Either project path or project id must be provided");
    }
    auto table = co_await context.handles->read();
    auto entry = table->find(*project_id);
    if (entry == table->end()) {
        co_return std::unexpected("Project with id " + *project_id + " not found");
    }
    // Copies the path out while the read lock is still held; `entry` points into the table and
    // must not be used after that.
    co_return entry->second.root_path;
}

// The open project whose bundle is `folder`, focused instead of opened a
// second time; none when no open project lives there.
boost::asio::awaitable<std::optional<MetadataResult>> focus_if_open(const ActorContext& context,
                                                                    const fs::path& folder) {
    // Held until the function returns, because `id` and `handle` refer into the table across the
    // awaits below. The result has three cases: none lets the caller go on to open the folder, a
    // value is the focused project, and an error ends the request.
    auto table = co_await context.handles->read();
    std::optional<std::string> canonical_folder;
    for (const auto& [id, handle] : *table) {
        // A bundle moved or removed while open cannot match any folder;
        // it must not make every other project unopenable.
        auto canonical_root = canonical_text(handle.root_path);
        if (!canonical_root) {
            continue;
        }
        if (!canonical_folder) {
            auto canonical = canonical_text(folder);
            if (!canonical) {
                co_return std::unexpected(std::move(canonical.error()));
            }
            canonical_folder = std::move(*canonical);
        }
        // Compares resolved paths, not the texts given: "/p/x/../demo" matches an open "/p/demo"
        // when no links are involved.
        if (fs::path(*canonical_root) != fs::path(*canonical_folder)) {
            continue;
        }
        quorel_log::warn(kFlowTarget, "Requested to open project that is already open, focusing it instead");
        CommandKind kind{CommandKind::ProjectFocus{}};
        auto sent = co_await dispatch(context.command_sender, std::move(kind), project_scope(id));
        if (!sent) {
            co_return std::unexpected(std::move(sent.error()));
        }
        // The job can return only success or an error text, so the name travels through this
        // shared string, which the job and this coroutine both own.
        auto name = std::make_shared<std::string>();
        auto job = [name, database = handle.database]() -> VoidResult {
            auto loaded = quorel_store_persistence::project::load_name(database);
            if (!loaded) {
                return std::unexpected(loaded.error().message);
            }
            *name = std::move(*loaded);
            return {};
        };
        auto read = co_await run_blocking(std::move(job));
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        // Carries the folder as the caller gave it, not its resolved form.
        ProjectMetadata metadata{id, folder, std::move(*name)};
        co_return metadata;
    }
    co_return std::nullopt;
}

}  // namespace

// Checks the template by building it once and dropping the result, so that a wrong name fails
// before a bundle path is asked for; `fill_new_bundle` then builds the project that is kept.
boost::asio::awaitable<MetadataResult> create_flow(const ActorContext& context,
                                                   std::optional<std::string> template_name) {
    quorel_log::info(kFlowTarget, "Creating new project from template {}", debug_option(template_name));
    if (auto project = template_from_name(template_name.value_or(kDefaultTemplate)); !project) {
        co_return std::unexpected(std::move(project.error()));
    }
    // Taken once and used both for the path and as the `publish_as` name. A second call could fall
    // into the next second and give a different text.
    const std::string name = local_time_name();
    auto root = path::hidden_project_bundle_path(name);
    if (!root) {
        co_return std::unexpected(std::move(root.error()));
    }
    co_return co_await fill_new_bundle(context, std::move(*root), template_name, name);
}

// The two layers of `template_name` mean different things: an empty outer one forbids creating a
// project, while an outer one holding an empty inner one allows it with the default template. The
// steps run from the path to its folder, then to an open project there, then to a bundle on disk,
// and last to a new bundle.
boost::asio::awaitable<MetadataResult> open_flow(const ActorContext& context, fs::path project_path,
                                                 std::optional<std::optional<std::string>> template_name) {
    quorel_log::info(kFlowTarget, "Opening project from path: {}", project_path.string());
    fs::path folder = project_path;
    struct stat info {};
    if (::stat(project_path.c_str(), &info) != 0) {
        // Only these two codes mean that nothing is at the path. Another failure, such as a denied
        // permission, is reported even when a template is given, so that a project that is there
        // but cannot be read is not taken for a missing one.
        if (errno != ENOENT && errno != ENOTDIR) {
            co_return std::unexpected("Project cannot be read: " + project_path.string() + ": " +
                                      std::error_code(errno, std::generic_category()).message());
        }
        if (!template_name) {
            co_return std::unexpected("Project does not exist in path: " + project_path.string());
        }
    } else if (!S_ISDIR(info.st_mode)) {
        // A file stands for the folder it lies in: "/p/demo/main.qxproj" becomes "/p/demo". Other
        // files are refused.
        if (project_path.extension() != ".qxproj") {
            co_return std::unexpected("Project path must be a directory or a file with the .qxproj extension");
        }
        folder = project_path.parent_path();
        // A bare file name such as "main.qxproj" has an empty parent path, which names no folder
        // to open.
        if (folder.empty()) {
            co_return std::unexpected("Project path must be a directory");
        }
    }
    quorel_log::info(kFlowTarget, "Actualized project path to: {}", folder.string());

    // Comes before the bundle is opened, so that a project already open from this folder keeps its
    // handle and its state in the store.
    if (auto focused = co_await focus_if_open(context, folder)) {
        co_return std::move(*focused);
    }

    auto handle = co_await open_project_bundle(folder);
    if (handle) {
        auto project = co_await load_project(*handle);
        if (!project) {
            co_return std::unexpected(std::move(project.error()));
        }
        // Done before the project is registered, so that ids of a foreign form reach neither the
        // table nor the store, where `delete_medias_flow` later matches them against file names.
        if (auto ids = check_media_ids(*project, *handle); !ids) {
            co_return std::unexpected(std::move(ids.error()));
        }
        {
            // Another bundle holding the same project (a copied folder) would
            // replace the open one and lose its unsaved edits.
            auto table = co_await context.handles->read();
            // `register_project` would replace the entry silently, so the id is checked first. The
            // read lock ends with this block, since `register_project` takes the write lock on the
            // same table and would otherwise wait for its own caller.
            if (table->contains(project->id)) {
                co_return std::unexpected("Project with id " + project->id + " is already open from another bundle");
            }
        }
        co_return co_await register_project(context, std::move(*handle), std::move(*project));
    }
    const auto kind = handle.error().kind;
    // Only a missing or an unfinished project may go on to the template. Any other error is
    // returned, so a bundle that fails to open for another reason is not handed to
    // `fill_new_bundle`.
    if (kind != OpenProjectBundleError::Kind::ProjectNotFound && kind != OpenProjectBundleError::Kind::Unfinished) {
        co_return std::unexpected(handle.error().message());
    }
    if (!template_name) {
        if (kind == OpenProjectBundleError::Kind::Unfinished) {
            co_return std::unexpected("The project in " + folder.string() +
                                      " was never finished: its database holds no project and no media. Open it "
                                      "with --create-if-not-exist to make it a new project, or delete the folder");
        }
        co_return std::unexpected("Project does not exist in path: " + folder.string());
    }
    quorel_log::info(kFlowTarget, "Project did not exist, creating new project from template: {}",
                     debug_option(*template_name));
    // The outer layer is known to be set here; an empty inner one becomes the default template in
    // `fill_new_bundle`.
    co_return co_await fill_new_bundle(context, std::move(folder), *template_name);
}

boost::asio::awaitable<MetadataResult> duplicate_flow(const ActorContext& context,
                                                      std::optional<std::string> project_id,
                                                      std::optional<fs::path> project_path) {
    auto source_folder = co_await target_folder(context, project_id, project_path);
    if (!source_folder) {
        co_return std::unexpected(std::move(source_folder.error()));
    }
    quorel_log::info(kFlowTarget, "Duplicating project from path: {}", source_folder->string());
    // Opens the bundle from its folder even when the project is open already. This handle stays
    // local and does not enter the table, so an open source keeps its own entry.
    auto source = co_await open_project_bundle(*source_folder);
    if (!source) {
        co_return std::unexpected(source.error().message());
    }
    auto project = co_await load_project(*source);
    if (!project) {
        co_return std::unexpected(std::move(project.error()));
    }
    if (auto ids = check_media_ids(*project, *source); !ids) {
        co_return std::unexpected(std::move(ids.error()));
    }
    // The copy needs its own id: with the old one, `register_project` would replace the handle of
    // an open source and send the store a second project of the same id. Media ids stay as they
    // are. A project named "Demo" becomes "Copy of Demo".
    project->id = new_uuid();
    project->name = "Copy of " + project->name;
    const std::string name = local_time_name();
    auto root = path::hidden_project_bundle_path(name);
    if (!root) {
        co_return std::unexpected(std::move(root.error()));
    }
    quorel_log::info(kFlowTarget, "Duplicating project {} to path: {}", source_folder->string(), root->string());
    quorel_log::info(kFlowTarget, "Copying medias to duplicate project...");
    // Unlike a project from a template, this one passes the source's medias folder. `project`
    // already has its new id and name here, so the bundle is created with them.
    auto handle = co_await create_project_bundle(std::move(*root), *project, source->medias_path, name);
    if (!handle) {
        co_return std::unexpected(handle.error().message());
    }
    co_return co_await register_project(context, std::move(*handle), std::move(*project));
}

boost::asio::awaitable<VoidResult> close_flow(const ActorContext& context, std::string project_id) {
    quorel_log::info(kFlowTarget, "Closing project... ({})", project_id);
    // A failed save ends the flow and leaves the project open. `save_project` locks the table for
    // writing itself, so it must finish before the lock below is taken.
    CO_TRY(co_await save_project(context.store, context.handles, project_id));
    auto table = co_await context.handles->write();
    auto entry = table->find(project_id);
    if (entry == table->end()) {
        co_return std::unexpected("Project handle not found for project: " + project_id);
    }
    // The handle leaves the table before the close command is queued, so later lookups by this id
    // find no open project.
    table->erase(entry);
    CommandKind kind{CommandKind::ProjectClose{}};
    co_return co_await dispatch(context.command_sender, std::move(kind), project_scope(project_id));
}

boost::asio::awaitable<VoidResult> delete_flow(const ActorContext& context, std::optional<std::string> project_id,
                                               std::optional<fs::path> project_path) {
    auto folder = co_await target_folder(context, project_id, project_path);
    if (!folder) {
        co_return std::unexpected(std::move(folder.error()));
    }
    quorel_log::info(kFlowTarget, "Deleting project from path: {}", folder->string());
    // This check and the next one guard the `remove_all` below, which takes the whole folder with
    // everything in it: a folder that does not hold a project bundle must be refused before that.
    if (!path_exists(*folder / kProjectFileName)) {
        co_return std::unexpected("unable to delete project, project not found in path: " + folder->string());
    }
    if (!is_project_bundle(*folder)) {
        co_return std::unexpected("unable to delete project, not a project bundle: " + folder->string());
    }
    // Outlives the block below, which reads the id from the database because the request may name
    // only a path. The handle opened for this is gone when the block ends, before the files are
    // removed.
    std::string id;
    {
        auto handle = co_await open_project_bundle(*folder);
        if (!handle) {
            if (handle.error().kind == OpenProjectBundleError::Kind::ProjectNotFound) {
                co_return std::unexpected("unable to delete project, project not found in path: " + folder->string());
            }
            co_return std::unexpected(handle.error().message());
        }
        auto project = co_await load_project(*handle);
        if (!project) {
            co_return std::unexpected(std::move(project.error()));
        }
        id = project->id;
    }
    {
        auto table = co_await context.handles->write();
        // Runs only for an open project, and closes it without a save, since its files are about
        // to go. A project that is not open skips this and gets the delete command alone.
        if (auto entry = table->find(id); entry != table->end()) {
            table->erase(entry);
            CommandKind kind{CommandKind::ProjectClose{}};
            CO_TRY(co_await dispatch(context.command_sender, std::move(kind), project_scope(id)));
        }
    }
    quorel_log::info(kFlowTarget, "Deleting project files...");
    auto job = [folder = *folder]() -> VoidResult {
        std::error_code error;
        // With an error code given, file system failures are reported through it instead of being
        // thrown. A folder that is already gone counts as success.
        fs::remove_all(folder, error);
        if (error) {
            return std::unexpected(error.message() + ": " + folder.string());
        }
        return {};
    };
    CO_TRY(co_await run_blocking(std::move(job)));
    // Sent after the files are gone; a failed removal returns above, and the store then gets no
    // delete command.
    CommandKind kind{CommandKind::ProjectDelete{}};
    co_return co_await dispatch(context.command_sender, std::move(kind), project_scope(id));
}

boost::asio::awaitable<VoidResult> delete_medias_flow(const ActorContext& context, std::string project_id) {
    // Copied out so that the table lock is free again before the store is read and the files are
    // removed.
    fs::path medias;
    {
        auto table = co_await context.handles->read();
        auto entry = table->find(project_id);
        if (entry == table->end()) {
            co_return std::unexpected("Project handle not found for project: " + project_id);
        }
        medias = entry->second.medias_path;
    }
    // Only the files of the project's own medias ("<media id>.<extension>")
    // go: anything else in the folder was never the project's.
    std::set<std::string> ids;
    {
        // The ids come from the project in the store, so the project must be there as well as in
        // the table. They are copied into a set that the job owns, and the view is released before
        // the job runs.
        auto view = co_await context.store->view()->read();
        auto project = view->root.projects.find(project_id);
        if (project == view->root.projects.end()) {
            co_return std::unexpected("Project not found: " + project_id);
        }
        for (const auto& entry : project->second.medias) {
            ids.emplace(entry.second.id);
        }
    }
    quorel_log::info(kFlowTarget, "Deleting project medias from path: {}", medias.string());
    auto job = [medias, ids = std::move(ids)]() -> VoidResult {
        std::error_code error;
        fs::directory_iterator entries(medias, error);
        if (error) {
            return std::unexpected(error.message() + ": " + medias.string());
        }
        for (const fs::directory_entry& entry : entries) {
            const std::string name = entry.path().filename().string();
            // Takes the name up to its first dot: "a1.mp4" gives "a1", and "a1.tar.gz" does too. A
            // name without a dot is compared whole. Folders, and entries whose type cannot be
            // read, are skipped.
            if (!entry.is_regular_file(error) || !ids.contains(name.substr(0, name.find('.')))) {
                continue;
            }
            quorel_log::info(kFlowTarget, "Deleting media: {}", entry.path().string());
            // `remove` also returns false for a file that has vanished in the meantime; without an
            // error code that is no failure, and the loop goes on.
            if (!fs::remove(entry.path(), error) && error) {
                return std::unexpected(error.message() + ": " + entry.path().string());
            }
        }
        return {};
    };
    co_return co_await run_blocking(std::move(job));
}

}  // namespace quorel::process::main::runtime::actors::project
