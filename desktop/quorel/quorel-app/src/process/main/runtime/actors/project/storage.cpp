/*
 * Sends the project actor's commands, moves projects between the store and their databases, and
 * reports storage and loading progress. Commands pass through `dispatch`, which wraps the kind and
 * its scope and queues them. Saving copies the project out of the store first and then writes it
 * under the handle table's lock, while loading only needs a handle. A loading session is created
 * first, and its handle then serves the later status and close commands.
 */
#include "quorel/process/main/runtime/actors/project/storage.hpp"

#include <utility>

#include "process/main/runtime/actors/blocking.hpp"
#include "process/main/runtime/actors/project/dispatch.hpp"
#include "process/main/runtime/actors/project/templates.hpp"
#include "quorel_json/debug.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::process::main::runtime::actors::project {
namespace {

constexpr std::string_view kStorageTarget = "quorel::process::main::runtime::actors::project";

using quorel_store::CommandKind;
using quorel_store::Scope;

std::optional<Scope> loading_session_scope(const std::string& session_id) {
    return Scope{quorel_store::ProjectLoadingSessionScope{session_id}};
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> dispatch(CommandSender sender, CommandKind kind,
                                                                  std::optional<Scope> scope) {
    quorel_store::GenericCommand command;
    command.kind = std::move(kind);
    command.scope = std::move(scope);
    // The command is moved into the channel, so nothing of it is left here to send again after a
    // failure.
    auto sent = co_await sender.send(std::move(command));
    if (!sent) {
        co_return std::unexpected(std::string(sent.error().message()));
    }
    co_return std::expected<void, std::string>();
}

std::optional<Scope> project_scope(const std::string& project_id) {
    return Scope{quorel_store::ProjectScope{project_id}};
}

boost::asio::awaitable<std::expected<void, std::string>> save_project(const Store& store,
                                                                      const SharedHandles& handles,
                                                                      const std::string& project_id) {
    quorel_log::info(kStorageTarget, "Saving project... ({})", project_id);
    // A copy, so that the store's read lock is released before the table is locked and the slower
    // database write begins.
    std::optional<quorel_store::Project> copy;
    {
        auto view = co_await store->view()->read();
        if (auto found = view->root.projects.find(project_id); found != view->root.projects.end()) {
            copy = found->second;
        }
    }
    if (!copy) {
        co_return std::unexpected("Project not found: " + project_id);
    }
    // Held until the function returns: `entry` is used again after the write, and no other flow
    // can erase the handle while its database is being written.
    auto table = co_await handles->write();
    auto entry = table->find(project_id);
    if (entry == table->end()) {
        co_return std::unexpected("Project handle not found for project: " + project_id);
    }
    // Owns the database handle's copy and the project, so it refers to nothing in this coroutine's
    // frame.
    auto job = [database = entry->second.database, project = std::move(*copy)]() -> std::expected<void, std::string> {
        auto saved = quorel_store_persistence::project::save_project(database, project);
        if (!saved) {
            return std::unexpected(saved.error().message);
        }
        return {};
    };
    auto written = co_await run_blocking(std::move(job));
    if (!written) {
        co_return written;
    }
    // Reached only after a successful write; a failed one returns above and leaves the flag as it
    // was.
    entry->second.dirty = false;
    quorel_log::info(kStorageTarget, "Project saved. ({})", project_id);
    co_return written;
}

boost::asio::awaitable<std::expected<quorel_store::Project, std::string>> load_project(const ProjectHandle& handle) {
    // The job returns no value of its own, so the project comes back through this shared slot. It
    // starts empty and is filled only on success.
    auto project = std::make_shared<std::optional<quorel_store::Project>>();
    auto job = [project, database = handle.database]() -> std::expected<void, std::string> {
        auto loaded = quorel_store_persistence::project::load(database);
        if (!loaded) {
            return std::unexpected(database.path + ": " + loaded.error().message);
        }
        *project = std::move(*loaded);
        return {};
    };
    CO_TRY(co_await run_blocking(std::move(job)));
    // The first `*` goes through the shared pointer, the second through the optional, which is
    // surely set because a failed job has returned already.
    co_return std::move(**project);
}

std::expected<void, std::string> check_media_ids(const quorel_store::Project& project, const ProjectHandle& handle) {
    for (const auto& [key, media] : project.medias) {
        // The map key and the id inside the media are stored separately and could differ, so both
        // are checked. The first bad one ends the check; a project without medias passes.
        for (const quorel_store::Id* id : {&key, &media.id}) {
            if (!is_made_id(*id)) {
                std::string shown;
                // Puts the id into the message in its debug form, since a malformed id may hold
                // any characters.
                quorel_json::debug_string(shown, *id);
                return std::unexpected("Project file is malformed: " + handle.database.path + ": the media id " + shown +
                                       " is not one the program makes");
            }
        }
    }
    return {};
}

boost::asio::awaitable<std::expected<void, std::string>> update_storage_status(
    const CommandSender& sender, std::string project_id, quorel_store::ProjectStorageStatus status) {
    // Not a coroutine: the command is built here and `dispatch` owns it.
    return dispatch(sender, CommandKind{CommandKind::ProjectStorageStatusUpdate{status}}, project_scope(project_id));
}

boost::asio::awaitable<std::expected<ProjectLoadingSessionHandle, std::string>> create_loading_session(
    CommandSender sender) {
    // The handle keeps the sender, so later updates of this session go through the same channel.
    // `sender` is empty-handed after the move, which is why the dispatch below uses the handle's.
    ProjectLoadingSessionHandle session{new_uuid(), std::move(sender)};
    quorel_store::ProjectLoadingSession value;
    value.id = session.id;
    value.status = quorel_store::ProjectLoadingSessionStatus{quorel_store::ProjectLoadingSessionStatus::Loading{0.0}};
    CommandKind kind{CommandKind::ProjectLoadingSessionCreate{std::move(value)}};
    // Has no scope, as the session does not exist in the store yet; its id travels inside the
    // value. If the command cannot be queued, the caller gets the error and no handle.
    CO_TRY(co_await dispatch(session.command_sender, std::move(kind), std::nullopt));
    co_return session;
}

boost::asio::awaitable<std::expected<void, std::string>> update_loading_session_status(
    ProjectLoadingSessionHandle session, quorel_store::ProjectLoadingSessionStatus status) {
    // `session` ends when this plain function returns, before the awaitable may have run. That
    // works because `dispatch` takes its arguments by value and keeps them in its own frame.
    return dispatch(session.command_sender, CommandKind{CommandKind::ProjectLoadingSessionStatusUpdate{std::move(status)}},
                    loading_session_scope(session.id));
}

boost::asio::awaitable<std::expected<void, std::string>> close_loading_session(ProjectLoadingSessionHandle session) {
    return dispatch(session.command_sender, CommandKind{CommandKind::ProjectLoadingSessionClose{}},
                    loading_session_scope(session.id));
}

}  // namespace quorel::process::main::runtime::actors::project
