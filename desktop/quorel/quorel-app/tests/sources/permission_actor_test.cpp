// The permission actor over a fake check whose every answer the test hands
// over: what reaches the store and when, how refreshes queue behind a running
// check, and how a failing check ends the actor.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quorel/process/main/runtime/actors/permission/actor.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store/model.hpp"
#include "sources/wait_until.hpp"

namespace quorel::process::main::runtime::actors::permission {
namespace {

using namespace std::chrono_literals;
using quorel_store::CheckPermissionsTaskResult;
using Answer = std::expected<CheckPermissionsTaskResult, std::string>;

// Bounds a receive that would otherwise hang; a command or a closed channel ends the wait sooner.
constexpr auto kLimit = 30s;
constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::permission";

// Each check counts itself and waits for the answer the test sends.
struct FakeCheck {
    // The capacity is well above the twelve answers the longest test queues, so sending answers
    // ahead of the checks that read them does not block the test thread.
    FakeCheck() {
        auto [sender, receiver] = quorel_async::mpsc::channel<Answer>(64);
        answers = std::move(sender);
        pending.emplace(std::move(receiver));
    }
    std::optional<quorel_async::mpsc::Sender<Answer>> answers;
    std::optional<quorel_async::mpsc::Receiver<Answer>> pending;
    // Atomic because checks raise it on the runtime's threads while the test thread polls it.
    std::atomic<int> started{0};
};

// The shared pointer is taken by value so that the coroutine frame keeps the fake alive while a
// check is suspended waiting for its answer.
boost::asio::awaitable<Answer> fake_check(std::shared_ptr<FakeCheck> fake) {
    // Counted before the wait, so the count shows that a check is running even when no answer has
    // been sent yet.
    ++fake->started;
    auto answer = co_await fake->pending->recv();
    // A closed answer channel yields an empty optional, which becomes a failed check instead of
    // being dereferenced.
    co_return answer ? std::move(*answer) : std::unexpected(std::string("no answer"));
}

CheckPermissionsTaskResult all(bool value) { return {value, value, value, value}; }

using quorel::testing::wait_until;

// The actor is spawned in the constructor, so its first check starts without any step in the test
// body and then hangs until the test answers it.
class PermissionActorTest : public ::testing::Test {
protected:
    PermissionActorTest() {
        // Lines captured during an earlier test would otherwise count towards this one.
        quorel_log::testing::captured_log().take();
        auto [sender, receiver] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(16);
        commands.emplace(std::move(receiver));
        // Fills the requester parameter of spawn; these tests call only refresh on the handle.
        Requester unused =
            [](quorel_store::RequestPermissionsTaskArgs) -> boost::asio::awaitable<std::expected<bool, std::string>> {
            co_return true;
        };
        // The check captures a copy of the shared pointer, not the fixture, so it does not depend
        // on the fixture's lifetime. With an hour between ticks, the one due at once is the only
        // tick a test has to reckon with.
        handle.emplace(spawn(
            runtime.executor(), [fake = fake] { return fake_check(fake); }, std::move(unused), std::move(sender),
            std::chrono::hours(1)));
    }

    // Answers are consumed in the order sent, one per check, and may be sent before the check that
    // takes them has started. The assertion leaves only this helper, not the calling test.
    void answer(Answer value) { ASSERT_TRUE(fake->answers->blocking_send(std::move(value)).has_value()); }

    // The next command, or none once the actor has released its sender (or
    // after the time-out).
    std::optional<quorel_store::GenericCommand> next_command() {
        // The closure is a temporary that lives until block_on returns, so its captured pointer
        // stays valid while the coroutine is suspended.
        return runtime.block_on([this]() -> boost::asio::awaitable<std::optional<quorel_store::GenericCommand>> {
            auto command = co_await quorel_async::timeout(kLimit, commands->recv_op());
            // The outer result is the time-out's and the inner optional is the channel's; a
            // time-out and a closed channel both come out as none.
            co_return command ? std::move(*command) : std::nullopt;
        }());
    }

    // Uses EXPECT because a function returning a value cannot use ASSERT. Without a usable update
    // it returns default permissions, so the caller's comparison still runs without a null access.
    static quorel_store::Permissions update_of(const std::optional<quorel_store::GenericCommand>& command) {
        EXPECT_TRUE(command.has_value());
        const auto* update =
            command ? command->kind.get_if<quorel_store::CommandKind::AppPermissionsUpdate>() : nullptr;
        EXPECT_NE(update, nullptr);
        // The update must go out with no scope, transaction or source window attached.
        EXPECT_FALSE(command && (command->scope || command->transaction || command->source_window));
        return update ? update->update : quorel_store::Permissions{};
    }

    // Takes the captured lines, so a count covers what was logged since the previous take.
    static int lines_with(std::string_view text) {
        int count = 0;
        for (const auto& line : quorel_log::testing::captured_log().take()) {
            // The conditional binds more loosely than the &&, so a line adds one only when both
            // its target and its text match.
            count += line.target == kTarget && line.message.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    // Members are destroyed in reverse order: the handle goes first and the runtime last, so the
    // runtime still exists while the channels and the handle are torn down.
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("permission-test", 2);
    std::shared_ptr<FakeCheck> fake = std::make_shared<FakeCheck>();
    std::optional<quorel_async::mpsc::Receiver<quorel_store::GenericCommand>> commands;
    std::optional<PermissionActorHandle> handle;
};

TEST(PermissionMapping, GoesByFieldName) {
    struct Case {
        CheckPermissionsTaskResult result;
        quorel_store::Permissions expected;
    };
    // Each case sets one field, which exposes a swap. The result lists screen before
    // accessibility, while the permissions list accessibility before screen: screen alone gives
    // {true, false, false, false, true}. Copying by position would exchange the two.
    const Case cases[] = {
        {{.camera = false, .microphone = false, .screen = true, .accessibility = false},
         {true, false, false, false, true}},
        {{.camera = false, .microphone = false, .screen = false, .accessibility = true},
         {true, false, false, true, false}},
        {{.camera = true, .microphone = false, .screen = false, .accessibility = false},
         {true, true, false, false, false}},
        {{.camera = false, .microphone = true, .screen = false, .accessibility = false},
         {true, false, true, false, false}},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(to_permissions(test.result), test.expected) << quorel_store::debug_text(test.expected);
    }
}

TEST_F(PermissionActorTest, OnlyAChangedAnswerReachesTheStoreWithAllItsFields) {
    answer(all(true));
    EXPECT_EQ(update_of(next_command()), (quorel_store::Permissions{true, true, true, true, true}));
    // The tick due at once checks again: the same answer sends nothing. The
    // refresh's check is the marker that it has been handled.
    answer(all(true));
    ASSERT_TRUE(wait_until([this] { return fake->started == 2; }));
    ASSERT_TRUE(runtime.block_on(handle->refresh()).has_value());
    ASSERT_TRUE(wait_until([this] { return fake->started == 3; }));
    // Only screen differs from the last answer sent, yet the expected update carries the unchanged
    // fields as well; screen is its last value.
    auto changed = all(true);
    changed.screen = false;
    answer(changed);
    EXPECT_EQ(update_of(next_command()), (quorel_store::Permissions{true, true, true, true, false}));
    // One line for the first answer and one for the changed answer; the repeated answer in between
    // logs none.
    EXPECT_EQ(lines_with("Permissions changed: "), 2);
}

TEST_F(PermissionActorTest, RefreshesQueueBehindARunningCheckOneCheckEach) {
    // With the first check started and unanswered, the actor is held there and the refreshes below
    // can only pile up.
    ASSERT_TRUE(wait_until([this] { return fake->started == 1; }));
    std::atomic<int> queued{0};
    for (int i = 0; i < 10; ++i) {
        // The handle is a parameter rather than a capture, so it is copied into the coroutine
        // frame and outlives the temporary closure.
        quorel_async::spawn(runtime.executor(),
                            [](PermissionActorHandle handle, std::atomic<int>& queued) -> boost::asio::awaitable<void> {
                                if ((co_await handle.refresh()).has_value()) {
                                    ++queued;
                                }
                            }(*handle, queued));
    }
    // Eight of the ten refreshes are accepted while the check hangs; the other two wait for room
    // and complete once answers let the actor move on.
    ASSERT_TRUE(wait_until([&queued] { return queued == 8; }));
    EXPECT_EQ(queued, 8);
    // The first check, the tick due at once and one check per refresh.
    for (int i = 0; i < 12; ++i) {
        answer(all(true));
    }
    EXPECT_TRUE(wait_until([&queued] { return queued == 10; }));
    EXPECT_TRUE(wait_until([this] { return fake->started == 12; }));
    // Called for the checks inside the helper; the returned permissions are not needed.
    update_of(next_command());
}

TEST_F(PermissionActorTest, AFailingFirstCheckSendsNothingAndEndsTheActor) {
    answer(std::unexpected(std::string("No executor found for task check_permissions")));
    ASSERT_TRUE(wait_until([] {
        return lines_with("Failed to initialize permission actor: No executor found for task check_permissions") == 1;
    }));
    // After the actor's end a refresh must come back with an error rather than wait for a check
    // that will not run.
    auto refreshed = runtime.block_on(handle->refresh());
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error(), "channel closed");
    // Its end released the command sender without sending.
    EXPECT_FALSE(next_command().has_value());
}

TEST_F(PermissionActorTest, DroppingEveryHandleEndsTheActorQuietly) {
    answer(all(false));
    EXPECT_EQ(update_of(next_command()), (quorel_store::Permissions{true, false, false, false, false}));
    handle.reset();
    // The check of the tick due at once may already be waiting; this answer lets it finish. It
    // equals the first answer, so it adds no command before the channel closes.
    answer(all(false));
    EXPECT_FALSE(next_command().has_value());
    EXPECT_EQ(lines_with("Failed"), 0);
}

}  // namespace
}  // namespace quorel::process::main::runtime::actors::permission
