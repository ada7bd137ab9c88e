/*
 * Owns the live view and runs commands, undo and redo against it as coroutines. A command becomes
 * patches, which are numbered and applied to the view, and the inverses that come back go on the
 * project's undo stack. Undo and redo share one routine that applies stored inverses and keeps the
 * inverses of those for the opposite direction. Both paths lock the view, then the map of
 * histories, then one history, and send while still holding them, so updates go out in the order
 * the changes were made. Taking the locks in another order could leave two coroutines waiting on
 * each other.
 */
#include "quorel_store_core/manager.hpp"

#include <utility>

#include "quorel_log/log.hpp"
#include "quorel_store_core/reduce.hpp"
#include "quorel_store_core/view.hpp"

namespace quorel_store_core {
namespace {

constexpr std::string_view kManagerTarget = "quorel_store::manager";

using quorel_store::GenericPatchRecord;
using quorel_store::StoreView;

std::uint32_t count(std::size_t length) { return static_cast<std::uint32_t>(length); }

// The project's history, write-locked, with the lock handle kept alive for
// as long as the guard is held.
struct LockedHistory {
    std::shared_ptr<HistoryLock> lock;
    // Declared after lock so that it is destroyed first: the guard lets go while the lock object
    // still exists, even when apply_command has already erased the map's handle to it.
    quorel_async::WriteGuard<History> guard;
};

boost::asio::awaitable<LockedHistory> lock_history(std::shared_ptr<HistoryLock> lock) {
    // The handle is moved into the result only after this wait, because the call itself goes
    // through it.
    auto guard = co_await lock->write();
    LockedHistory locked{std::move(lock), std::move(guard)};
    co_return locked;
}

// Whether the command ends the project's life in the store: its history
// then refers to a state that is gone, and must not outlive it.
bool discards_history(const quorel_store::GenericCommand& command);

}  // namespace

std::string debug_text(const StoreUpdate& update) {
    if (const auto* records = update.patch()) {
        return "Patch(" + quorel_store::debug_text(*records) + ")";
    }
    // An update holds either patch records or a history update, so without records the history
    // pointer can be followed.
    return "History(" + quorel_store::debug_text(*update.history()) + ")";
}

StoreManager::StoreManager()
    : view_(std::make_shared<quorel_async::RwLock<StoreView>>(StoreView{quorel_store::Root::initial(), 0})),
      histories_(std::make_shared<quorel_async::RwLock<Histories>>()),
      // The receiving end that comes with the channel is dropped: a new
      // manager has no subscriber.
      sender_(quorel_async::broadcast::channel<StoreUpdate>(kBroadcastCapacity).first) {}

std::shared_ptr<StoreManager> StoreManager::create() { return std::shared_ptr<StoreManager>(new StoreManager()); }

quorel_async::broadcast::Receiver<StoreUpdate> StoreManager::subscribe() const { return sender_.subscribe(); }

boost::asio::awaitable<StoreView> StoreManager::snapshot() const {
    auto view = co_await view_->read();
    // Copied while the read lock is held, so the root and its patch_sequence belong to the same
    // moment.
    co_return StoreView(*view);
}

void StoreManager::send(StoreUpdate update) const {
    // Having no subscriber is normal; without this check each such update would be logged as an
    // error.
    if (sender_.receiver_count() == 0) {
        return;
    }
    auto sent = sender_.send(std::move(update));
    if (!sent.has_value()) {
        // The last receivers went away since the check.
        quorel_log::error(kManagerTarget, "Failed to send store update SendError({})", debug_text(sent.error().value));
    }
}

void StoreManager::send_patches(std::vector<GenericPatchRecord> records) const {
    if (records.empty()) {
        return;
    }
    send(StoreUpdate{std::move(records)});
}

void StoreManager::send_history_update(const std::string& project_id, const History& history) const {
    send(StoreUpdate{quorel_store::HistoryUpdate{project_id, count(history.undo.size()), count(history.redo.size())}});
}

boost::asio::awaitable<std::expected<void, StoreError>> StoreManager::apply_command(
    quorel_store::GenericCommand command) {
    const std::string* scoped_project = command.scope.has_value() ? command.scope->project_id() : nullptr;
    const std::optional<std::string> project_id =
        scoped_project != nullptr ? std::optional<std::string>(*scoped_project) : std::nullopt;

    auto view = co_await view_->write();
    std::optional<quorel_async::WriteGuard<Histories>> histories;
    std::optional<LockedHistory> history;
    if (project_id.has_value()) {
        histories.emplace(co_await histories_->write());
        // The lookup adds an empty handle for a project seen for the first time, which is why this
        // path needs the map's write lock. step only searches the map and gets by with a read
        // lock.
        auto& slot = (**histories)[*project_id];
        if (!slot) {
            slot = std::make_shared<HistoryLock>();
        }
        history.emplace(co_await lock_history(slot));
    }

    // A refused command returns right after this, before anything is numbered, recorded or sent.
    auto patches = handle_command(view->root, command);
    if (!patches.has_value()) {
        co_return std::unexpected(StoreError{std::move(patches.error())});
    }
    PatchList shared;
    shared.reserve(patches->size());
    for (auto& patch : *patches) {
        shared.emplace_back(std::move(patch));
    }
    auto records = number_patches(*view, shared);
    if (!records.has_value()) {
        co_return std::unexpected(StoreError{std::move(records.error())});
    }
    auto inverses = apply_patches(*view, *records);
    if (!inverses.has_value()) {
        co_return std::unexpected(StoreError{std::move(inverses.error().message)});
    }

    // Tested before the recording branch, so a closing command that carries an interaction drops
    // the history instead of becoming an entry in it.
    if (history.has_value() && discards_history(command)) {
        History& stacks = *history->guard;
        const bool had_entries = !stacks.undo.empty() || !stacks.redo.empty();
        stacks = History{};
        // Zero counts are announced only when a stack held something; otherwise the counts have
        // not changed.
        if (had_entries) {
            send_history_update(*project_id, stacks);
        }
        (**histories).erase(*project_id);
    } else if (history.has_value() && command.interaction.has_value()) {
        // Only commands with an interaction can be undone. Others change the view but leave both
        // stacks, redo included, as they were.
        History& stacks = *history->guard;
        stacks.record(HistoryEntry{StoredPatches(std::move(*inverses)), RecordedCommand(command)});
        send_history_update(*project_id, stacks);
    }
    send_patches(std::move(*records));
    // The locks go in reverse order of taking: history, map, view.
    co_return std::expected<void, StoreError>{};
}

boost::asio::awaitable<std::expected<void, StoreError>> StoreManager::undo(std::string project_id) {
    co_return co_await step(std::move(project_id), true);
}

boost::asio::awaitable<std::expected<void, StoreError>> StoreManager::redo(std::string project_id) {
    co_return co_await step(std::move(project_id), false);
}

boost::asio::awaitable<std::expected<void, StoreError>> StoreManager::step(std::string project_id, bool undo) {
    auto view = co_await view_->write();
    auto histories = co_await histories_->read();
    auto found = histories->find(project_id);
    if (found == histories->end()) {
        // A project gets its history with its first scoped command: one just
        // opened has nothing to undo yet, which is no failure.
        if (view->root.projects.contains(project_id)) {
            co_return std::expected<void, StoreError>{};
        }
        co_return std::unexpected(StoreError{"Project not found"});
    }
    // The read lock on the map stays held during this wait, so no command can erase the entry that
    // was found.
    LockedHistory history = co_await lock_history(found->second);
    History& stacks = *history.guard;

    std::vector<HistoryEntry> group = undo ? stacks.pop_undo_group() : stacks.pop_redo_group();
    if (group.empty()) {
        co_return std::expected<void, StoreError>{};
    }
    // Kept for the failure path, which has to put the sequence back after some entries were
    // already numbered and applied.
    const std::uint32_t started_at = view->patch_sequence;
    // The inverses of the entries applied so far, stored once the whole step
    // has succeeded.
    std::vector<PatchList> applied;
    applied.reserve(group.size());
    std::vector<GenericPatchRecord> all_records;
    for (HistoryEntry& entry : group) {
        // Numbered afresh before each entry, so the records of the step are
        // consecutive.
        auto records = number_patches(*view, entry.patches.patches());
        std::optional<std::string> failure;
        if (!records.has_value()) {
            failure = std::move(records.error());
        } else if (auto inverses = apply_patches(*view, *records); !inverses.has_value()) {
            failure = std::move(inverses.error().message);
        } else {
            applied.push_back(std::move(*inverses));
            // Collected rather than sent at once, because a later entry of the group can still
            // fail and subscribers must not see half a step.
            all_records.insert(all_records.end(), std::make_move_iterator(records->begin()),
                               std::make_move_iterator(records->end()));
            continue;
        }
        // Nothing of the step was sent: take back what it applied and leave
        // the group on its stack, so the view, its followers and the history
        // still agree.
        for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
            // The entry applied last is taken back first. The patches go straight to the root, so
            // this makes no records to send, and the sequence is reset separately below.
            for (const auto& patch : *it) {
                (void)view->root.apply_patch(*patch);
            }
        }
        // If the step began at 40 and its second entry failed, followers have seen nothing of it,
        // so numbering must go on from 40 and leave no gap.
        view->patch_sequence = started_at;
        // The group came off newest first, say C then B. Reversed to B, C, it puts C back on top,
        // where it was.
        std::vector<HistoryEntry> restored(std::make_move_iterator(group.rbegin()),
                                           std::make_move_iterator(group.rend()));
        if (undo) {
            stacks.push_undo(std::move(restored));
        } else {
            stacks.push_redo(std::move(restored));
        }
        co_return std::unexpected(StoreError{std::move(*failure)});
    }
    std::vector<HistoryEntry> moved;
    moved.reserve(group.size());
    // Reached only when each entry succeeded, so applied[i] holds the inverses of group[i]. The
    // command's ids travel along, which lets the next step in the other direction find the same
    // group.
    for (std::size_t i = 0; i < group.size(); ++i) {
        moved.push_back(HistoryEntry{StoredPatches(std::move(applied[i])), group[i].command});
    }
    // Pushed in the order applied: undoing C and then B leaves B on top of the redo stack, so a
    // redo replays B before C, as first done.
    if (undo) {
        stacks.push_redo(std::move(moved));
    } else {
        stacks.push_undo(std::move(moved));
    }
    send_patches(std::move(all_records));
    send_history_update(project_id, stacks);
    co_return std::expected<void, StoreError>{};
}

namespace {

bool discards_history(const quorel_store::GenericCommand& command) {
    using quorel_store::CommandKind;
    const bool closes = command.kind.holds<CommandKind::ProjectClose>() ||
                        command.kind.holds<CommandKind::ProjectDelete>();
    // The scope must be the project itself. A scope that merely yields a project id is enough for
    // apply_command to lock a history, but not to discard it.
    return closes && command.scope.has_value() &&
           command.scope->holds<quorel_store::ProjectScope>();
}

}  // namespace
}  // namespace quorel_store_core

// The update channel's code, declared in manager.hpp.
template struct quorel_async::broadcast::detail::State<quorel_store_core::StoreUpdate>;
// These explicit instantiations place the template code in this translation unit; units that rely
// on the declarations in the header need them at link time.
template class quorel_async::broadcast::detail::RecvOp<quorel_store_core::StoreUpdate>;
template class quorel_async::detail::QueuedOp<quorel_async::broadcast::detail::RecvOp<quorel_store_core::StoreUpdate>>;
template class quorel_async::broadcast::Sender<quorel_store_core::StoreUpdate>;
template class quorel_async::broadcast::Receiver<quorel_store_core::StoreUpdate>;
template std::pair<quorel_async::broadcast::Sender<quorel_store_core::StoreUpdate>,
                   quorel_async::broadcast::Receiver<quorel_store_core::StoreUpdate>>
quorel_async::broadcast::channel<quorel_store_core::StoreUpdate>(std::size_t capacity);
