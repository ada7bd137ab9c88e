/*
 * Runs the manager through commits, undo, redo and subscriptions, and checks both the resulting
 * state and the exact order of the updates sent. Most tests use a helper that runs each call to
 * its end on a single-threaded runtime, so the updates are already queued when the test drains
 * them. The concurrent test uses four threads instead and compares a replayed replica with the
 * manager's own state. Expected sequence numbers count from 1 in each new store.
 */
#include "quorel_store_core/manager.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_store_core/view.hpp"

namespace quorel_store_core {
namespace {

using quorel_store::CommandKind;
using quorel_store::GenericCommand;
using quorel_store::Scope;

// The defaults leave out scope, interaction and transaction, which gives a command that is
// committed but not recorded in a history.
GenericCommand font_size(double size, std::optional<Scope> scope = std::nullopt,
                         std::optional<std::uint32_t> interaction = std::nullopt,
                         std::optional<std::uint32_t> transaction = std::nullopt) {
    GenericCommand command;
    command.kind = quorel_store::CommandKind{CommandKind::TeleprompterFontSizeUpdate{size}};
    command.scope = std::move(scope);
    command.interaction = interaction;
    command.transaction = transaction;
    return command;
}

// Taken from the model, so the undo checks hold whatever the initial size is.
const double kInitialFont = quorel_store::Teleprompter::initial().font_size;

Scope project_scope(std::string id) { return Scope{quorel_store::ProjectScope{std::move(id)}}; }

// A manager on a runtime of the test's thread, with one subscriber whose
// updates read as short lines: "patch <sequence>" or "history <project>
// <undo> <redo>".
class Store {
public:
    // Subscribing during construction, before any command can run, lets the first drain start at
    // patch 1.
    Store() : manager_(StoreManager::create()), updates_(manager_->subscribe()) {}

    std::expected<void, StoreError> apply(GenericCommand command) {
        return runtime_.block_on(manager_->apply_command(std::move(command)));
    }
    std::expected<void, StoreError> undo(const std::string& project) {
        return runtime_.block_on(manager_->undo(project));
    }
    std::expected<void, StoreError> redo(const std::string& project) {
        return runtime_.block_on(manager_->redo(project));
    }
    quorel_store::StoreView snapshot() { return runtime_.block_on(manager_->snapshot()); }
    double font() { return snapshot().root.teleprompter.font_size; }

    // Draining consumes the updates, so each call returns only what was sent since the last one,
    // and a bare call discards what the setup caused. Each record gets its own line, so an update
    // with two records reads the same as two updates with one.
    std::vector<std::string> updates() {
        std::vector<std::string> lines;
        while (auto update = updates_.try_recv()) {
            if (const auto* records = update->patch()) {
                for (const auto& record : *records) {
                    lines.push_back("patch " + std::to_string(record.sequence));
                }
            } else {
                const auto& history = *update->history();
                lines.push_back("history " + history.project_id + " " + std::to_string(history.undo) + " " +
                                std::to_string(history.redo));
            }
        }
        return lines;
    }

    StoreManager& manager() { return *manager_; }
    quorel_async::Runtime& runtime() { return runtime_; }

private:
    // Members are built in this order and destroyed in reverse: the receiver needs the manager to
    // subscribe, and the runtime outlives both.
    quorel_async::Runtime runtime_ = quorel_async::Runtime::current_thread("store-test");
    std::shared_ptr<StoreManager> manager_;
    quorel_async::broadcast::Receiver<StoreUpdate> updates_;
};

using Lines = std::vector<std::string>;

TEST(StoreManager, SendsNothingWithoutSubscribersOrRecords) {
    auto manager = StoreManager::create();
    // These sends come before any subscription, and the empty list below comes after it. The
    // single empty receive then covers both cases.
    manager->send_patches({{1, testing::font_size_patch(1)}});
    manager->send_history_update("p", History{});

    auto receiver = manager->subscribe();
    manager->send_patches({});
    EXPECT_FALSE(receiver.try_recv().has_value());

    History history;
    // The counts are of entries, not of undo groups: three empty entries are reported as 3.
    for (int i = 0; i < 3; ++i) {
        history.record({});
    }
    manager->send_history_update("p", history);
    auto update = receiver.try_recv();
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(*update->history(), (quorel_store::HistoryUpdate{"p", 3, 0}));
}

TEST(StoreManager, LateSubscriberSeesLaterCommitsAndTheSnapshotHoldsEarlierOnes) {
    Store store;
    ASSERT_TRUE(store.apply(font_size(20)).has_value());
    ASSERT_TRUE(store.apply(font_size(21)).has_value());
    EXPECT_EQ(store.updates(), (Lines{"patch 1", "patch 2"}));  // joined without a gap

    // Subscribing before taking the snapshot means that a commit in between shows up in both, and
    // the replica can skip it. In the other order such a commit would be in neither.
    auto late = store.manager().subscribe();
    const auto snapshot = store.snapshot();
    EXPECT_EQ(snapshot.patch_sequence, 2u);
    EXPECT_EQ(snapshot.root.teleprompter.font_size, 21.0);
    // The first two commits are held by the snapshot only; a new receiver does not replay them.
    EXPECT_FALSE(late.try_recv().has_value());
    ASSERT_TRUE(store.apply(font_size(22)).has_value());
    auto update = late.try_recv();
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->patch()->front().sequence, 3u);
}

TEST(StoreManager, ReplicaFollowsFromASnapshot) {
    Store store;
    ASSERT_TRUE(store.apply(font_size(20)).has_value());
    auto follower = store.manager().subscribe();
    ASSERT_TRUE(store.apply(font_size(21)).has_value());
    // The follower joined after record 1, so its queue holds record 2, which the snapshot has too,
    // and later record 3 with a history update.
    auto replica = store.snapshot();  // already holds record 2
    ASSERT_TRUE(store.apply(font_size(22, project_scope("p"), 1)).has_value());

    // Drops earlier lines, so the count below covers the replay alone.
    quorel_log::testing::captured_log().take();
    while (auto update = follower.try_recv()) {
        if (const auto* records = update->patch()) {
            ASSERT_TRUE(apply_patches(replica, *records).has_value());
        }
    }
    EXPECT_EQ(quorel_log::testing::captured_log().take().size(), 1u);  // record 2, skipped
    EXPECT_EQ(replica, store.snapshot());
}

// The queue holds 16384 updates. One more pushes out the oldest, and the receiver first gets an
// error with the number missed, then goes on with record 2.
TEST(StoreManager, SlowReceiverIsToldWhatItMissed) {
    auto manager = StoreManager::create();
    // Both rounds share one manager, but each subscribes anew and so starts with an empty queue.
    for (std::uint32_t total : {16384u, 16385u}) {
        SCOPED_TRACE(total);
        auto receiver = manager->subscribe();
        for (std::uint32_t i = 1; i <= total; ++i) {
            // The updates go straight to the channel without touching the view, so restarting the
            // numbers at 1 in the second round does no harm.
            manager->send_patches({{i, testing::font_size_patch(1)}});
        }
        auto first = receiver.try_recv();
        std::uint32_t expected = 1;
        if (total == 16385u) {
            ASSERT_FALSE(first.has_value());
            EXPECT_EQ(first.error().kind, quorel_async::broadcast::TryRecvError::Kind::Lagged);
            EXPECT_EQ(first.error().skipped, 1u);
            first = receiver.try_recv();
            expected = 2;
        }
        std::uint32_t received = 0;
        for (auto update = std::move(first); update.has_value(); update = receiver.try_recv()) {
            ASSERT_EQ(update->patch()->front().sequence, expected++);
            ++received;
        }
        // Both rounds deliver a full queue: 1 to 16384 in the first, 2 to 16385 in the second.
        EXPECT_EQ(received, 16384u);
    }
}

TEST(StoreManager, RecordsWithAProjectScopeAndAnInteraction) {
    Store store;
    // History before the patch for a recorded command.
    ASSERT_TRUE(store.apply(font_size(20, project_scope("p"), 1)).has_value());
    EXPECT_EQ(store.updates(), (Lines{"history p 1 0", "patch 1"}));

    // No interaction, a source scope, no scope: committed, not recorded.
    ASSERT_TRUE(store.apply(font_size(21, project_scope("p"))).has_value());
    ASSERT_TRUE(store.apply(font_size(22, Scope{quorel_store::SourceScope{"screen"}}, 2)).has_value());
    ASSERT_TRUE(store.apply(font_size(23, std::nullopt, 3)).has_value());
    EXPECT_EQ(store.updates(), (Lines{"patch 2", "patch 3", "patch 4"}));
    EXPECT_EQ(store.font(), 23.0);

    // Undo sends its records first, then the counts; redo the same.
    ASSERT_TRUE(store.undo("p").has_value());
    EXPECT_EQ(store.updates(), (Lines{"patch 5", "history p 0 1"}));
    EXPECT_EQ(store.font(), kInitialFont);  // the value before the recorded command
    // The font went from 20 to 23 through commands that were not recorded. Redo applies the
    // inverse saved by the undo, so it does not return to the 20 the recorded command had set.
    ASSERT_TRUE(store.redo("p").has_value());
    EXPECT_EQ(store.updates(), (Lines{"patch 6", "history p 1 0"}));
    EXPECT_EQ(store.font(), 23.0);  // the value the undo replaced

    // Nothing to redo: success, nothing sent. A project without history fails.
    ASSERT_TRUE(store.redo("p").has_value());
    EXPECT_TRUE(store.updates().empty());
    auto unknown = store.undo("q");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message, "Project not found");
    EXPECT_TRUE(store.updates().empty());
}

TEST(StoreManager, UndoAndRedoMoveGroups) {
    Store store;
    // Interactions 1, 1, 2: the first undo takes the entry of 2 alone.
    for (auto [size, interaction] : {std::pair{10.0, 1u}, std::pair{11.0, 1u}, std::pair{12.0, 2u}}) {
        ASSERT_TRUE(store.apply(font_size(size, project_scope("p"), interaction)).has_value());
    }
    store.updates();
    // Only the root is kept for comparison, since the patch sequence moves from 3 to 9 during the
    // undo and redo steps.
    const auto before = store.snapshot().root;

    ASSERT_TRUE(store.undo("p").has_value());
    EXPECT_EQ(store.updates(), (Lines{"patch 4", "history p 2 1"}));
    EXPECT_EQ(store.font(), 11.0);
    // The group holds the sizes 10 and 11. Patch 5 goes back to 10 and patch 6 to the initial
    // size; the other order would end at 10.
    ASSERT_TRUE(store.undo("p").has_value());
    EXPECT_EQ(store.updates(), (Lines{"patch 5", "patch 6", "history p 0 3"}));  // newest first, one update
    EXPECT_EQ(store.font(), kInitialFont);

    ASSERT_TRUE(store.redo("p").has_value());
    EXPECT_EQ(store.updates(), (Lines{"patch 7", "patch 8", "history p 2 1"}));
    EXPECT_EQ(store.font(), 11.0);  // redone in the order first made
    ASSERT_TRUE(store.redo("p").has_value());
    EXPECT_EQ(store.updates(), (Lines{"patch 9", "history p 3 0"}));
    EXPECT_EQ(store.snapshot().root, before);
}

// An exit command changes nothing in the state, yet with a project scope and an interaction it
// counts as an entry. Undo then moves that entry and sends the new counts without any patch.
TEST(StoreManager, RecordedCommandWithoutPatchesStillMoves) {
    Store store;
    GenericCommand command;
    command.kind = quorel_store::CommandKind{CommandKind::Exit{}};
    command.scope = project_scope("p");
    command.interaction = 4;
    ASSERT_TRUE(store.apply(command).has_value());
    EXPECT_EQ(store.updates(), (Lines{"history p 1 0"}));
    ASSERT_TRUE(store.undo("p").has_value());
    EXPECT_EQ(store.updates(), (Lines{"history p 0 1"}));
}

TEST(StoreManager, RecordingAfterUndoDropsTheRedoGroup) {
    Store store;
    ASSERT_TRUE(store.apply(font_size(10, project_scope("p"), 1)).has_value());
    ASSERT_TRUE(store.undo("p").has_value());
    // Recording under interaction 2 empties the redo stack, so the size 10 undone above is gone
    // and the later redo succeeds without doing anything.
    ASSERT_TRUE(store.apply(font_size(30, project_scope("p"), 2)).has_value());
    EXPECT_EQ(store.updates(),
              (Lines{"history p 1 0", "patch 1", "patch 2", "history p 0 1", "history p 1 0", "patch 3"}));
    // The undone change computed against the older state never comes back.
    ASSERT_TRUE(store.redo("p").has_value());
    EXPECT_TRUE(store.updates().empty());
    EXPECT_EQ(store.font(), 30.0);
}

TEST(StoreManager, ClosingOrDeletingAProjectDiscardsItsHistory) {
    // Closing a project that is not open still yields the root's empty patch.
    struct Case {
        quorel_store::CommandKind kind;
        Lines closed;
        Lines reopened;
    };
    // The setup uses patches 1 to 3: two commits and one undo. Closing yields patch 4, so the next
    // commit is 5; deleting yields none here, so the next commit is 4.
    for (const Case& c : {Case{CommandKind{CommandKind::ProjectClose{}}, Lines{"history p 0 0", "patch 4"},
                               Lines{"history p 1 0", "patch 5"}},
                          Case{CommandKind{CommandKind::ProjectDelete{}}, Lines{"history p 0 0"},
                               Lines{"history p 1 0", "patch 4"}}}) {
        Store store;
        ASSERT_TRUE(store.apply(font_size(10, project_scope("p"), 1)).has_value());
        ASSERT_TRUE(store.apply(font_size(11, project_scope("p"), 2)).has_value());
        // Leaves one entry on each stack, so the counts of 0 and 0 show that both are discarded.
        ASSERT_TRUE(store.undo("p").has_value());
        store.updates();

        GenericCommand close;
        close.kind = c.kind;
        close.scope = project_scope("p");
        // With a scope and an interaction this command would otherwise be recorded; the count of 0
        // shows that it does not enter the history it ends.
        close.interaction = 3;
        ASSERT_TRUE(store.apply(close).has_value());
        EXPECT_EQ(store.updates(), c.closed);
        auto undo = store.undo("p");
        ASSERT_FALSE(undo.has_value());
        EXPECT_EQ(undo.error().message, "Project not found");
        // The undo before had gone from 11 back to 10, and neither the close nor the refused undo
        // moves it again.
        EXPECT_EQ(store.font(), 10.0);

        // A project loaded again starts a history of its own.
        ASSERT_TRUE(store.apply(font_size(12, project_scope("p"), 4)).has_value());
        EXPECT_EQ(store.updates(), c.reopened);
    }
}

// A project (re)opened has no history until its first scoped command: undo
// and redo then do nothing rather than fail; once it is closed they fail.
TEST(StoreManager, UndoOfAProjectOpenWithoutHistoryDoesNothing) {
    Store store;
    quorel_store::Project project = quorel_store::Project::initial();
    project.id = "p";
    GenericCommand create;
    // The command has no scope and no interaction, so the project exists in the state while
    // nothing is recorded for it.
    create.kind = CommandKind{CommandKind::ProjectCreate{project}};
    ASSERT_TRUE(store.apply(create).has_value());
    store.updates();

    EXPECT_TRUE(store.undo("p").has_value());
    EXPECT_TRUE(store.redo("p").has_value());
    EXPECT_TRUE(store.updates().empty());

    GenericCommand close;
    close.kind = CommandKind{CommandKind::ProjectClose{}};
    close.scope = project_scope("p");
    ASSERT_TRUE(store.apply(close).has_value());
    auto undo = store.undo("p");
    ASSERT_FALSE(undo.has_value());
    EXPECT_EQ(undo.error().message, "Project not found");
}

TEST(StoreManager, ConcurrentCommitsAndStepsBroadcastInCommitOrder) {
    auto runtime = quorel_async::Runtime::multi_thread("store-test", 4);
    auto manager = StoreManager::create();
    // Subscribed before any worker starts, so the follower's queue begins with the first record
    // after the start snapshot.
    auto follower = manager->subscribe();
    const auto start = runtime.block_on(manager->snapshot());

    std::vector<quorel_async::JoinHandle<void>> tasks;
    for (std::uint32_t worker = 0; worker < 4; ++worker) {
        tasks.push_back(runtime.spawn(
            [](std::shared_ptr<StoreManager> manager, std::uint32_t worker) -> boost::asio::awaitable<void> {
                // Workers 0 and 2 share one project, 1 and 3 the other, so their histories
                // interleave. An undo may take another worker's entry, which is why only success
                // is checked inside the loop.
                const std::string project = "p" + std::to_string(worker % 2);
                for (std::uint32_t i = 0; i < 50; ++i) {
                    // Dividing by 3 puts three commits in a row under one interaction, so undo can
                    // move groups of several entries. The offset of 100 per worker keeps the
                    // interactions of different workers apart.
                    GenericCommand command = font_size(worker * 100 + i, project_scope(project), worker * 100 + i / 3);
                    // A fatal assertion would contain a plain return, which a coroutine does not
                    // allow, so the checks here are non-fatal.
                    EXPECT_TRUE((co_await manager->apply_command(std::move(command))).has_value());
                    if (i % 4 == 1) {
                        EXPECT_TRUE((co_await manager->undo(project)).has_value());
                    } else if (i % 4 == 3) {
                        // Another worker's commit may have emptied the redo stack by now; redo
                        // with nothing to do still succeeds.
                        EXPECT_TRUE((co_await manager->redo(project)).has_value());
                    }
                }
            }(manager, worker)));
    }
    // All workers must have ended before the drain below, which stops at the first empty receive.
    for (auto& task : tasks) {
        ASSERT_TRUE(task.blocking_join().has_value());
    }

    // The follower's records join without a gap from the start, and replaying
    // them gives the authoritative state.
    auto replica = start;
    while (auto update = follower.try_recv()) {
        if (const auto* records = update->patch()) {
            // Checked separately because applying a stale record is not an error: it would be
            // skipped and the disorder would go unnoticed.
            ASSERT_EQ(records->front().sequence, replica.patch_sequence + 1);
            ASSERT_TRUE(apply_patches(replica, *records).has_value());
        }
    }
    EXPECT_EQ(replica, runtime.block_on(manager->snapshot()));
}

TEST(StoreManager, SequenceNeverWraps) {
    Store store;
    store.runtime().block_on([](StoreManager& manager) -> boost::asio::awaitable<void> {
        auto view = co_await manager.view()->write();
        // Set directly, as committing that many patches is not practical. The write guard is
        // released when the coroutine ends, before the next command needs the view.
        view->patch_sequence = std::numeric_limits<std::uint32_t>::max();
    }(store.manager()));
    // After the maximum no number is left for even one patch, so the whole command is refused.
    auto refused = store.apply(font_size(10, project_scope("p"), 1));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Patch sequence number exhausted");
    // No history line either: a refused command is not recorded, even with a project scope and an
    // interaction.
    EXPECT_TRUE(store.updates().empty());
    EXPECT_EQ(store.font(), kInitialFont);
}

}  // namespace
}  // namespace quorel_store_core
