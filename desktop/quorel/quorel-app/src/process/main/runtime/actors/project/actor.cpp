/*
 * Runs project operations one at a time: a single coroutine waits on a request queue, the store's
 * updates and a save timer, and finishes with one event before it takes the next. A handle method
 * that needs this loop packs a oneshot reply channel into a request, sends it and waits for the
 * answer, so its caller sees an ordinary return value. Store updates set dirty flags in a shared
 * table of open projects, and the timer turns those flags into saves, which normally go through
 * the same queue. The table sits behind a read-write lock because handle methods also read it
 * directly, without the queue.
 */
#include "quorel/process/main/runtime/actors/project/actor.hpp"

#include <utility>
#include <vector>

#include "process/main/runtime/actors/project/dispatch.hpp"
#include "process/main/runtime/actors/project/flows.hpp"
#include "quorel_async/broadcast.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_time/tunable.hpp"

namespace quorel::process::main::runtime::actors::project {
namespace {

namespace fs = std::filesystem;
using quorel_store::CommandKind;
using quorel_store::ProjectStorageStatus;

constexpr std::string_view kActorTarget = "quorel::process::main::runtime::actors::project";

// Quotation marks inside the text are not escaped, so the result is meant for reading in messages
// and not for parsing back.
std::string quote(const std::string& text) { return "\"" + text + "\""; }

std::string debug_reply(const std::expected<ProjectMetadata, std::string>& reply) {
    return reply ? "Ok(" + debug_text(*reply) + ")" : "Err(" + quote(reply.error()) + ")";
}

std::string debug_reply(const std::expected<void, std::string>& reply) {
    return reply ? "Ok(())" : "Err(" + quote(reply.error()) + ")";
}

// Hands the reply over; a requester that stopped waiting fails the handling.
template <class T>
std::expected<void, std::string> deliver(Reply<T> reply, std::expected<T, std::string> value) {
    // Noted before the value is moved into the channel, since the message below still depends on
    // it.
    const bool success = value.has_value();
    auto sent = std::move(reply).send(std::move(value));
    if (sent) {
        return {};
    }
    // A failed send hands the value back inside its error, which lets the message show what the
    // requester missed. An undelivered error "x" gives: Failed to send reply to project actor
    // Err("x").
    return std::unexpected((success ? "Failed to send reply to project actor: "
                                    : "Failed to send reply to project actor ") +
                           debug_reply(sent.error().value));
}

// Success passes through unchanged. With the prefix "Failed to close project: " and the error
// "busy", the result is the error "Failed to close project: busy".
template <class T>
std::expected<T, std::string> with_prefix(std::expected<T, std::string> result, std::string_view prefix) {
    if (!result) {
        return std::unexpected(std::string(prefix) + result.error());
    }
    return result;
}

// A request's reply as the handle method returns it. `channel_prefix` goes
// before the failures of the channels only, for requests whose replies
// already say what failed.
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> ask(const quorel_async::mpsc::Sender<ProjectRequest>& sender,
                                                          ProjectRequest request,
                                                          quorel_async::oneshot::Receiver<std::expected<T, std::string>>
                                                              answer,
                                                          std::string_view send_prefix,
                                                          std::string_view channel_prefix = "") {
    auto sent = co_await sender.send(std::move(request));
    if (!sent) {
        co_return std::unexpected(std::string(channel_prefix) + std::string(send_prefix) +
                                  std::string(sent.error().message()));
    }
    // A handler that ends early destroys its unsent Reply with the request. The wait then ends in
    // the channel's own error, which is a different thing from an error the actor sent as its
    // answer.
    auto reply = co_await answer.recv();
    if (!reply) {
        co_return std::unexpected(std::string(channel_prefix) + std::string(reply.error().message()));
    }
    // The actor's answer is passed on as it came: `deliver` was already given the prefixed text
    // where a prefix is wanted, and adding one here would double it.
    co_return std::move(*reply);
}

constexpr std::string_view kSendPrefix = "Failed to send request to project actor: ";
// Used on both sides of the queue: the actor puts it before failures of the close itself, `ask`
// before failures of the channels. Either way the caller reads it exactly once.
constexpr std::string_view kClosePrefix = "Failed to close project: ";

class ProjectActor {
public:
    ProjectActor(ActorContext context, quorel_async::mpsc::Sender<ProjectRequest> request_sender,
                 quorel_async::mpsc::Receiver<ProjectRequest> requests, std::chrono::nanoseconds auto_save)
        : context_(std::move(context)),
          request_sender_(std::move(request_sender)),
          requests_(std::move(requests)),
          auto_save_(auto_save) {}

    boost::asio::awaitable<void> run();

private:
    // The returned error says that the handling broke down, for instance because a command or a
    // reply could not be sent, and `run` only logs it. A project operation that fails is reported
    // to the requester through the reply instead.
    boost::asio::awaitable<std::expected<void, std::string>> handle_request(ProjectRequest request);
    boost::asio::awaitable<std::expected<void, std::string>> track_changes(const quorel_store_core::StoreUpdate& update);
    boost::asio::awaitable<std::expected<void, std::string>> mark_all_changed();
    boost::asio::awaitable<std::expected<void, std::string>> mark_dirty(const std::vector<std::string>& ids);
    boost::asio::awaitable<std::expected<void, std::string>> auto_save();
    boost::asio::awaitable<std::expected<void, std::string>> handle_save(const std::string& project_id);

    // Closes the loading session of a successful flow, or marks it failed,
    // then replies; a failed command ends the handling without a reply.
    boost::asio::awaitable<std::expected<void, std::string>> finish_loading(
        ProjectLoadingSessionHandle session, Reply<ProjectMetadata> reply,
        std::expected<ProjectMetadata, std::string> result, std::string_view failure_prefix);

    // Takes back the closing flag of a project that stays open after a
    // failed close or delete.
    boost::asio::awaitable<void> reopen_if_still_open(const std::string& project_id);

    ActorContext context_;
    // The actor's way to post to itself: `auto_save` uses it so that saves line up behind the
    // requests already waiting.
    quorel_async::mpsc::Sender<ProjectRequest> request_sender_;
    quorel_async::mpsc::Receiver<ProjectRequest> requests_;
    std::chrono::nanoseconds auto_save_;
};

boost::asio::awaitable<void> ProjectActor::run() {
    // Subscribed once, before the loop, so the receiver keeps its place while a request is being
    // handled. Updates that arrive meanwhile are picked up later or reported as skipped.
    auto updates = context_.store->subscribe();
    quorel_async::Interval interval(auto_save_);
    for (;;) {
        // The index of the result follows the order of the arguments: 0 is a request, 1 a store
        // update, 2 a timer tick. The chosen branch is awaited to its end before the next select,
        // so nothing called from here may wait for an answer to a request in this same queue: the
        // loop could not get to it.
        auto event = co_await quorel_async::select(requests_.recv_op(), updates.recv_op(), interval.tick_op());
        if (event.index() == 0) {
            auto request = std::get<0>(std::move(event));
            // An empty result means that the queue is closed, so no request can follow and the
            // actor ends.
            if (!request) {
                co_return;
            }
            auto handled = co_await handle_request(std::move(*request));
            if (!handled) {
                quorel_log::error(kActorTarget, "Failed to handle project actor request: {}", handled.error());
            }
        } else if (event.index() == 1) {
            auto update = std::get<1>(std::move(event));
            if (!update) {
                // Only a closed broadcast ends the actor. The other error reports how many updates
                // were skipped, and the receiver can go on after it.
                if (update.error().kind == quorel_async::broadcast::RecvError::Kind::Closed) {
                    co_return;
                }
                quorel_log::warn(kActorTarget, "Project actor lagged store updates: {}", update.error().skipped);
                // The skipped updates may have changed any open project.
                auto marked = co_await mark_all_changed();
                if (!marked) {
                    quorel_log::error(kActorTarget, "Failed to handle store update: {}", marked.error());
                }
                // There is no update to look at in this case, so `track_changes` below, which
                // dereferences it, must not be reached.
                continue;
            }
            auto tracked = co_await track_changes(*update);
            if (!tracked) {
                quorel_log::error(kActorTarget, "Failed to handle store update: {}", tracked.error());
            }
        } else {
            auto saved = co_await auto_save();
            if (!saved) {
                quorel_log::error(kActorTarget, "Failed to handle auto save interval: {}", saved.error());
            }
        }
    }
}

boost::asio::awaitable<std::expected<void, std::string>> ProjectActor::finish_loading(
    ProjectLoadingSessionHandle session, Reply<ProjectMetadata> reply,
    std::expected<ProjectMetadata, std::string> result, std::string_view failure_prefix) {
    if (result) {
        // The session is closed before the reply goes out, so a requester that sees success does
        // not race with the command that ends the loading state.
        CO_TRY(co_await close_loading_session(std::move(session)));
        co_return deliver(std::move(reply), std::move(result));
    }
    // The session gets the bare error and the requester the prefixed one. For "Project already
    // exists" during a creation, the session status holds just that text, while the reply reads
    // "Failed to create project: Project already exists".
    quorel_store::ProjectLoadingSessionStatus status{quorel_store::ProjectLoadingSessionStatus::Error{result.error()}};
    CO_TRY(co_await update_loading_session_status(std::move(session), std::move(status)));
    co_return deliver(std::move(reply), with_prefix(std::move(result), failure_prefix));
}

// An entry in the handles table is what counts as open. A flow that failed only after its handle
// was removed leaves nothing to reopen, and no command is sent for it.
boost::asio::awaitable<void> ProjectActor::reopen_if_still_open(const std::string& project_id) {
    bool open = false;
    {
        // The inner scope gives the read lock back before the dispatch below, so the table is not
        // blocked while the command is under way.
        auto table = co_await context_.handles->read();
        open = table->contains(project_id);
    }
    if (open) {
        CommandKind kind{CommandKind::ProjectClosingUpdate{false}};
        // A closed channel means the program is ending; the reply matters more.
        (void)co_await dispatch(context_.command_sender, std::move(kind), project_scope(project_id));
    }
}

boost::asio::awaitable<std::expected<void, std::string>> ProjectActor::handle_request(ProjectRequest request) {
    // The case numbers are positions in the `ProjectRequest` variant and must be kept in step with
    // its declaration. `std::get` names the type, so a mismatch throws std::bad_variant_access
    // instead of reading the wrong request.
    switch (request.index()) {
        case 0: {
            auto& create = std::get<request::Create>(request);
            // The loading session comes first, so that the flow's outcome has a session to be
            // recorded in. If it cannot be created, the flow does not start and the reply is
            // dropped unsent, which the requester sees as a channel error from `ask`. Opening and
            // duplicating follow the same pattern.
            auto session = co_await create_loading_session(context_.command_sender);
            if (!session) {
                co_return std::unexpected(std::move(session.error()));
            }
            auto result = co_await create_flow(context_, std::move(create.template_name));
            co_return co_await finish_loading(std::move(*session), std::move(create.reply), std::move(result),
                                              "Failed to create project: ");
        }
        case 1: {
            auto& open = std::get<request::Open>(request);
            auto session = co_await create_loading_session(context_.command_sender);
            if (!session) {
                co_return std::unexpected(std::move(session.error()));
            }
            auto result = co_await open_flow(context_, std::move(open.project_path), std::move(open.template_name));
            co_return co_await finish_loading(std::move(*session), std::move(open.reply), std::move(result),
                                              "Failed to open project: ");
        }
        case 2: {
            auto& duplicate = std::get<request::Duplicate>(request);
            auto session = co_await create_loading_session(context_.command_sender);
            if (!session) {
                co_return std::unexpected(std::move(session.error()));
            }
            auto result = co_await duplicate_flow(context_, std::move(duplicate.project_id),
                                                  std::move(duplicate.project_path));
            co_return co_await finish_loading(std::move(*session), std::move(duplicate.reply), std::move(result),
                                              "Failed to duplicate project: ");
        }
        case 3: {
            auto& remove = std::get<request::Delete>(request);
            // The closing flag is scoped by project id, so a delete that names only a path neither
            // sets it nor has it taken back.
            if (remove.project_id) {
                CommandKind kind{CommandKind::ProjectClosingUpdate{true}};
                CO_TRY(co_await dispatch(context_.command_sender, std::move(kind), project_scope(*remove.project_id)));
            }
            // Copied because the next line moves the id into the flow, while a failure still needs
            // it for reopening.
            std::optional<std::string> id = remove.project_id;
            auto result = co_await delete_flow(context_, std::move(remove.project_id), std::move(remove.project_path));
            if (!result && id) {
                co_await reopen_if_still_open(*id);
            }
            co_return deliver(std::move(remove.reply), with_prefix(std::move(result), "Failed to delete project: "));
        }
        case 4: {
            auto& medias = std::get<request::DeleteMedias>(request);
            auto result = co_await delete_medias_flow(context_, std::move(medias.project_id));
            // No prefix is added here: the requester gets the flow's error in its own words.
            co_return deliver(std::move(medias.reply), std::move(result));
        }
        // A save carries no reply. Its outcome shows only in the project's storage status and in
        // the log.
        case 5: co_return co_await handle_save(std::get<request::Save>(request).project_id);
        // Stands for Close, the one alternative not numbered above. An alternative added to the
        // variant without a case of its own would end up here and throw in `std::get`.
        default: {
            auto& close = std::get<request::Close>(request);
            CommandKind kind{CommandKind::ProjectClosingUpdate{true}};
            CO_TRY(co_await dispatch(context_.command_sender, std::move(kind), project_scope(close.project_id)));
            auto result = co_await close_flow(context_, close.project_id);
            if (!result) {
                co_await reopen_if_still_open(close.project_id);
            }
            co_return deliver(std::move(close.reply), with_prefix(std::move(result), kClosePrefix));
        }
    }
}

// Reduces one store update to the projects whose saved state it touches. Each id is kept once, in
// order of first appearance: records for A, B and A again give A, B.
boost::asio::awaitable<std::expected<void, std::string>> ProjectActor::track_changes(
    const quorel_store_core::StoreUpdate& update) {
    const auto* records = update.patch();
    // An update without a patch has no records to attribute to a project, so nothing is marked.
    if (records == nullptr) {
        co_return std::expected<void, std::string>();
    }
    std::vector<std::string> changed;
    for (const auto& record : *records) {
        const std::string* project_id = record.patch->scope.project_id();
        // Records outside any project, and kinds that do not affect what is persisted, must not
        // make a project dirty, or the timer would save it for nothing.
        if (project_id != nullptr && record.patch->kind.affects_persistence() &&
            std::find(changed.begin(), changed.end(), *project_id) == changed.end()) {
            changed.push_back(*project_id);
        }
    }
    co_return co_await mark_dirty(changed);
}

// The ids are copied out first because `mark_dirty` takes the write lock on the same table.
// Calling it with the read lock still held would make the actor wait for itself.
boost::asio::awaitable<std::expected<void, std::string>> ProjectActor::mark_all_changed() {
    std::vector<std::string> ids;
    {
        auto table = co_await context_.handles->read();
        for (const auto& entry : *table) {
            ids.push_back(entry.first);
        }
    }
    co_return co_await mark_dirty(ids);
}

// Flags change under the write lock, and the commands follow after it is released. Only a project
// that goes from clean to dirty gets a status command: with A already dirty and B clean, the ids A
// and B lead to one command, for B. A run of edits between two saves therefore announces itself
// once.
boost::asio::awaitable<std::expected<void, std::string>> ProjectActor::mark_dirty(
    const std::vector<std::string>& ids) {
    std::vector<std::string> newly_dirty;
    {
        auto table = co_await context_.handles->write();
        for (const std::string& id : ids) {
            auto entry = table->find(id);
            // A project without a handle is logged and passed over, and the remaining ids are
            // still marked.
            if (entry == table->end()) {
                quorel_log::warn(kActorTarget, "Received store update, but project handle not found for project: {}",
                                 id);
            } else if (!entry->second.dirty) {
                entry->second.dirty = true;
                newly_dirty.push_back(id);
            }
        }
    }
    for (const std::string& id : newly_dirty) {
        // The first command that fails ends the loop, but the flags are all set by then, so the
        // timer still finds every one of these projects.
        CO_TRY(co_await update_storage_status(context_.command_sender, id, ProjectStorageStatus::Dirty));
    }
    co_return std::expected<void, std::string>();
}

boost::asio::awaitable<std::expected<void, std::string>> ProjectActor::auto_save() {
    std::vector<std::string> dirty;
    {
        // Only ids are collected under the lock. `handle_save` may run below and hands the same
        // table to `save_project`, so the lock has to be free by then.
        auto table = co_await context_.handles->read();
        for (const auto& [id, handle] : *table) {
            if (handle.dirty) {
                dirty.push_back(id);
            }
        }
    }
    for (std::string& id : dirty) {
        // Only this loop makes room in its own queue, so the pass never waits
        // for it: a save that finds the queue full is done here and now.
        request::Save save{id};
        // The request holds its own copy of the id, so `id` is still intact for the direct save
        // when queueing fails.
        auto queued = request_sender_.try_send(ProjectRequest(std::move(save)));
        if (!queued) {
            // An error here means that a status command could not be sent, and it ends the pass. A
            // save that merely failed does not come back as an error, so it does not keep the
            // other projects from being saved.
            CO_TRY(co_await handle_save(id));
        }
    }
    co_return std::expected<void, std::string>();
}

// Frames the save with two status commands: Saving before it, then Saved or Error. A failed save
// is logged and turned into the Error status, and the returned error speaks only of the commands.
boost::asio::awaitable<std::expected<void, std::string>> ProjectActor::handle_save(const std::string& project_id) {
    CO_TRY(co_await update_storage_status(context_.command_sender, project_id, ProjectStorageStatus::Saving));
    auto saved = co_await save_project(context_.store, context_.handles, project_id);
    if (!saved) {
        quorel_log::error(kActorTarget, "Failed to save project: {}", saved.error());
    }
    co_return co_await update_storage_status(context_.command_sender, project_id,
                                             saved ? ProjectStorageStatus::Saved : ProjectStorageStatus::Error);
}

// Takes the pointer by value so that the coroutine frame owns the actor until the loop ends. `run`
// by itself holds only `this`, which would not keep the object alive.
boost::asio::awaitable<void> run_actor(std::shared_ptr<ProjectActor> actor) { co_await actor->run(); }

}  // namespace

std::string debug_text(const ProjectMetadata& metadata) {
    return "ProjectMetadata { id: " + quote(metadata.id) + ", path: " + quote(metadata.path.string()) +
           ", name: " + quote(metadata.name) + " }";
}

boost::asio::awaitable<std::expected<ProjectMetadata, std::string>> ProjectActorHandle::create(
    std::optional<std::string> template_name) const {
    // The sending half travels to the actor inside the request and the receiving half stays here
    // for `ask`. The other requests that want an answer are built the same way.
    auto [reply, answer] = quorel_async::oneshot::channel<std::expected<ProjectMetadata, std::string>>();
    request::Create create{std::move(reply), std::move(template_name)};
    ProjectRequest request(std::move(create));
    co_return co_await ask(request_sender_, std::move(request), std::move(answer), kSendPrefix);
}

boost::asio::awaitable<std::expected<ProjectMetadata, std::string>> ProjectActorHandle::open(
    fs::path project_path, std::optional<std::string> template_name, bool create_if_not_exist) const {
    auto [reply, answer] = quorel_async::oneshot::channel<std::expected<ProjectMetadata, std::string>>();
    // Two layers keep two questions apart. The outer one says whether a missing project may be
    // created, the inner one whether a template is to be used. With `create_if_not_exist` false
    // the outer layer stays empty and a given template name is ignored; with true and no name, the
    // outer layer is set and the inner one is empty.
    std::optional<std::optional<std::string>> creation;
    if (create_if_not_exist) {
        creation.emplace(std::move(template_name));
    }
    request::Open open{std::move(reply), std::move(project_path), std::move(creation)};
    ProjectRequest request(std::move(open));
    co_return co_await ask(request_sender_, std::move(request), std::move(answer), kSendPrefix);
}

boost::asio::awaitable<std::expected<ProjectMetadata, std::string>> ProjectActorHandle::duplicate(
    std::optional<std::string> project_id, std::optional<fs::path> project_path) const {
    auto [reply, answer] = quorel_async::oneshot::channel<std::expected<ProjectMetadata, std::string>>();
    request::Duplicate duplicate{std::move(reply), std::move(project_id), std::move(project_path)};
    ProjectRequest request(std::move(duplicate));
    co_return co_await ask(request_sender_, std::move(request), std::move(answer), kSendPrefix);
}

boost::asio::awaitable<std::expected<void, std::string>> ProjectActorHandle::delete_project(
    std::optional<std::string> project_id, std::optional<fs::path> project_path) const {
    auto [reply, answer] = quorel_async::oneshot::channel<std::expected<void, std::string>>();
    request::Delete remove{std::move(reply), std::move(project_id), std::move(project_path)};
    ProjectRequest request(std::move(remove));
    // With an empty prefix, channel failures arrive as the bare channel message, while failures of
    // the delete itself carry the prefix the actor added.
    co_return co_await ask(request_sender_, std::move(request), std::move(answer), "");
}

boost::asio::awaitable<std::expected<void, std::string>> ProjectActorHandle::delete_medias(
    std::string project_id) const {
    auto [reply, answer] = quorel_async::oneshot::channel<std::expected<void, std::string>>();
    request::DeleteMedias medias{std::move(reply), std::move(project_id)};
    ProjectRequest request(std::move(medias));
    co_return co_await ask(request_sender_, std::move(request), std::move(answer), "");
}

boost::asio::awaitable<std::expected<void, std::string>> ProjectActorHandle::close(std::string project_id) const {
    auto [reply, answer] = quorel_async::oneshot::channel<std::expected<void, std::string>>();
    request::Close close{std::move(reply), std::move(project_id)};
    ProjectRequest request(std::move(close));
    // A request that cannot be sent reads "Failed to close project: Failed to send request to
    // project actor: " followed by the channel's message.
    co_return co_await ask(request_sender_, std::move(request), std::move(answer), kSendPrefix, kClosePrefix);
}

// Closes the projects one after another from a snapshot of the table. The read lock must be gone
// before the first close: the actor takes the write lock for its own work, and would stall while
// this method waits for its answer. A project opened after the snapshot is not included.
boost::asio::awaitable<std::expected<void, std::string>> ProjectActorHandle::close_all() const {
    std::vector<std::pair<std::string, fs::path>> open;
    {
        auto table = co_await handles_->read();
        for (const auto& [id, handle] : *table) {
            open.emplace_back(id, handle.root_path);
        }
    }
    std::string failures;
    for (auto& [id, root] : open) {
        // The id is given away here, which is why the messages below name the project by its root
        // folder.
        auto closed = co_await close(std::move(id));
        if (!closed) {
            quorel_log::error(kActorTarget, "Failed to close project {}: {}", root.string(), closed.error());
            // A failure does not stop the remaining closes. Two of them are joined as "/a: busy;
            // /b: gone".
            failures += (failures.empty() ? "" : "; ") + root.string() + ": " + closed.error();
        }
    }
    if (!failures.empty()) {
        co_return std::unexpected(std::move(failures));
    }
    co_return std::expected<void, std::string>();
}

// Answers from the shared table without going through the queue, so it does not have to wait for a
// long-running request to finish.
boost::asio::awaitable<std::expected<fs::path, std::string>> ProjectActorHandle::medias_path(
    std::string project_id) const {
    auto table = co_await handles_->read();
    auto entry = table->find(project_id);
    if (entry == table->end()) {
        co_return std::unexpected("Project not found");
    }
    co_return entry->second.medias_path;
}

std::chrono::nanoseconds auto_save_interval() { return quorel_time::tunable("auto_save", kAutoSaveInterval); }

ProjectActorHandle spawn(const quorel_async::Executor& executor, CommandSender command_sender, Store store,
                         std::chrono::nanoseconds auto_save) {
    auto [request_sender, requests] = quorel_async::mpsc::channel<ProjectRequest>(kRequestCapacity);
    auto handles = std::make_shared<quorel_async::RwLock<HandlesTable>>();
    // The actor gets copies of the table pointer and of the sender, and the originals move into
    // the returned handle at the end. Both sides thus work on one table and one queue, and the
    // copies have to be made before those moves.
    auto actor = std::make_shared<ProjectActor>(ActorContext{std::move(command_sender), std::move(store), handles},
                                                request_sender, std::move(requests), auto_save);
    // The spawned coroutine becomes the only owner of the actor. The returned handle does not keep
    // it alive.
    quorel_async::spawn(executor, run_actor(std::move(actor)));
    return ProjectActorHandle(std::move(request_sender), std::move(handles));
}

}  // namespace quorel::process::main::runtime::actors::project
