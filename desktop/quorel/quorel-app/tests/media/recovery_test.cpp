// The recovery actor over a task actor whose worker answers in this process:
// the commands of a job in their order, one job per media at a time, and a
// media id let go however its job ends.

#include <gtest/gtest.h>

#include <algorithm>

#include "quorel/process/main/runtime/actors/recovery/actor.hpp"
#include "quorel_log_testing/capture.hpp"
#include "support.hpp"

namespace {

namespace actors = quorel::process::main::runtime::actors;
namespace recovery = actors::recovery;
using Status = quorel_store::MediaStatus;

// Both arguments go into the text verbatim and must already be JSON. The tests compare whole
// strings with what the player recorded, so key order, spacing and the three nulls have to match
// the store's own output exactly.
std::string command(const std::string& kind_json, const std::string& scope_json) {
    return R"({"kind":)" + kind_json + R"(,"scope":)" + scope_json +
           R"(,"transaction":null,"interaction":null,"source_window":null})";
}
std::string media_scope(const std::string& media_id) {
    return R"({"kind":"Media","project_id":"p1","media_id":")" + media_id + R"("})";
}
// The dialog command is scoped to the project and names the media in its list, unlike the status
// and duration commands, which carry the media in their scope. The project is fixed to "p1"; a
// request for another project needs its text written out.
std::string dialog(const std::string& media_id) {
    return command(R"({"kind":"project.recovery_dialog.medias.add","medias":[")" + media_id + R"("]})",
                   R"({"kind":"Project","project_id":"p1"})");
}
std::string status(const std::string& media_id, const std::string& status_json) {
    return command(R"({"kind":"media.status.update","status":)" + status_json + "}", media_scope(media_id));
}
// The progress is spelt 0.0, not 0, because the comparison is by text.
const std::string kRecovering = R"({"kind":"Recovering","progress":0.0})";

// Member order matters here: the handle's initializer uses the runtime, store, tasks and player,
// so they are declared above it. Destruction runs the other way, so the handle goes first and the
// runtime outlives everything that works on it.
class RecoveryActor : public ::testing::Test {
protected:
    RecoveryActor() {
        auto project = quorel_store_core::default_project();
        project.id = "p1";
        using quorel::media_test::media;
        // The locations pick the fake worker's answer by substring: "bad" fails, "slow" waits,
        // "short" warns, and "good" matches none and gets 12.5 s. "nowhere" has no location at
        // all. "slow" is stored as Recovering already, which shows that a stored status does not
        // count as a running job.
        for (auto m : {media("good", Status::Recording{}, "/m/good.mp4"), media("bad", Status::Recording{}, "/m/bad.mp4"),
                       media("slow", Status::Recovering{0.5}, "/m/slow.mp4"), media("nowhere", Status::Recording{}),
                       media("short", Status::Recording{}, "/m/short.mp4")}) {
            project.medias.emplace(m.id, m);
        }
        quorel::media_test::create_project(runtime, *store, std::move(project));
        // The logger is shared by the whole process, so lines from the setup or an earlier test
        // are dropped before the test body starts.
        capture.take();
    }

    // Returns once the request is handed over, not when the job ends; callers follow it with a
    // wait on the player. A failed assertion here leaves only this helper, and the test body goes
    // on.
    void request(const std::string& project_id, const std::string& media_id) {
        auto sent = runtime.block_on(handle.request_recovery(project_id, media_id));
        ASSERT_TRUE(sent.has_value());
    }

    std::vector<std::string> commands() const { return player.received(); }

    // Drains the log: a second call returns only newer lines, and lines with other targets are
    // lost. A caller that polls has to append the results itself.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& line : capture.take()) {
            if (line.target == "quorel::process::main::runtime::actors::recovery") {
                out.push_back(line.message);
            }
        }
        return out;
    }

    // Takes a fresh snapshot into the view member, which keeps the returned reference valid until
    // the next call. Tests also read view.root after calling this, so the call doubles as the
    // refresh. The media must exist in "p1", as the lookup is dereferenced unchecked.
    const Status& status_of(const std::string& media_id) {
        view = runtime.block_on(store->snapshot());
        return quorel_store_core::find_media(view.root, "p1", media_id)->status;
    }

    quorel_log::testing::CapturingLogger& capture = quorel_log::testing::captured_log();
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("recovery-test", 2);
    std::shared_ptr<quorel_store_core::StoreManager> store = quorel_store_core::StoreManager::create();
    std::shared_ptr<quorel::media_test::FakeTasks> tasks = std::make_shared<quorel::media_test::FakeTasks>();
    quorel::media_test::CommandPlayer player{runtime.executor(), store};
    recovery::RecoveryActorHandle handle =
        recovery::spawn(runtime.executor(), store, quorel::media_test::fake_task_actor(runtime.executor(), tasks),
                        player.sender());
    quorel_store::StoreView view;
};

TEST_F(RecoveryActor, SuccessAndFailureSendTheirCommandsInOrder) {
    request("p1", "good");
    // A success sends four commands: dialog, Recovering, Ready, duration. Waiting for them before
    // the next request keeps the two jobs from interleaving; the failure then adds three, which
    // makes 7.
    ASSERT_TRUE(player.wait_for(4));
    request("p1", "bad");
    ASSERT_TRUE(player.wait_for(7));
    const std::string duration =
        command(R"({"kind":"media.duration.update","duration":12.5})", media_scope("good"));
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              dialog("good"), status("good", kRecovering), status("good", R"({"kind":"Ready"})"),
                              duration, dialog("bad"), status("bad", kRecovering),
                              status("bad", R"({"kind":"Error","error":"cannot repair /m/bad.mp4"})")}));
    EXPECT_EQ(status_of("good"), Status{Status::Ready{}});
    // Reads the snapshot that the status check just above has taken.
    EXPECT_EQ(quorel_store_core::find_media(view.root, "p1", "good")->duration, 12.5);
    EXPECT_EQ(status_of("bad"), Status{Status::Error{"cannot repair /m/bad.mp4"}});
    EXPECT_EQ(tasks->taken(), (std::vector<std::string>{"recover_media /m/good.mp4", "recover_media /m/bad.mp4"}));
    auto logged = messages();
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Recovery successful for media_id: good"), logged.end());
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Failed to recover media (id=bad): cannot repair /m/bad.mp4"),
              logged.end());
}

TEST_F(RecoveryActor, ARecoveryThatLostDataLeavesItsWarningAsAProjectAdvice) {
    request("p1", "short");
    // The four commands of a success plus one for the warning. The fifth is not compared as text
    // but through its effect on the project's advices below.
    ASSERT_TRUE(player.wait_for(5));
    const auto all = commands();
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 4),
              (std::vector<std::string>{dialog("short"), status("short", kRecovering),
                                        status("short", R"({"kind":"Ready"})"),
                                        command(R"({"kind":"media.duration.update","duration":3.0})",
                                                media_scope("short"))}));
    EXPECT_EQ(status_of("short"), Status{Status::Ready{}});
    const quorel_store::Project* project = quorel_store_core::find_project(view.root, "p1");
    ASSERT_NE(project, nullptr);
    const auto advice = project->advices.find(recovery::recovery_advice_id("short"));
    ASSERT_NE(advice, project->advices.end());
    EXPECT_EQ(advice->second.message, std::optional<std::string>("Recovered 3.0 s of this recording"));
    // A recovery that read all leaves none.
    request("p1", "good");
    // 5 commands from "short" and 4 from "good" make 9; an advice for "good" would be a tenth.
    ASSERT_TRUE(player.wait_for(9));
    EXPECT_EQ(commands().size(), 9u);
    // Called only to refresh the view; without it the count below would come from the snapshot
    // taken before "good" ran.
    status_of("good");
    EXPECT_EQ(quorel_store_core::find_project(view.root, "p1")->advices.size(), 1u);
}

TEST_F(RecoveryActor, OneJobPerMediaAtATime) {
    request("p1", "slow");
    ASSERT_TRUE(player.wait_for(2));  // the job waits in its task
    request("p1", "slow");
    request("p1", "good");  // another media runs meanwhile
    // The repeated request for "slow" adds no command, so the sum is 2 from the held job and 4
    // from "good".
    ASSERT_TRUE(player.wait_for(6));
    // Lets the held recovery go on, and its Ready and duration bring the count from 6 to 8. The
    // token stays cancelled, so the second recovery of "slow" below does not wait.
    tasks->release.cancel();
    ASSERT_TRUE(player.wait_for(8));
    auto logged = messages();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Starting recovery for media_id: slow"), 1);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Recovery already in progress for media_id: slow"), 1);
    // Once the job has ended (its mark goes last), the media may be
    // recovered again.
    for (int i = 0; i < 50; ++i) {
        // While the mark is still set a request is refused and sends nothing, so the count stays
        // at 8 and the short wait runs out. The first accepted request brings the ninth command
        // and ends the loop.
        request("p1", "slow");
        if (player.wait_for(9, std::chrono::milliseconds(100))) {
            break;
        }
    }
    // The second full job adds four commands to the first eight.
    ASSERT_TRUE(player.wait_for(12));
    EXPECT_EQ(status_of("slow"), Status{Status::Ready{}});
    auto all = commands();
    // Two jobs ran, however many requests were refused in between.
    EXPECT_EQ(std::count(all.begin(), all.end(), dialog("slow")), 2);
}

// An early end removes the media's mark too, so a request after it is served.
TEST_F(RecoveryActor, JobsThatEndEarlyLeaveOnlyTheDialogCommandAndCanBeRetried) {
    // "good" exists, but only in "p1", so this job fails at the project lookup. The next two fail
    // at the media lookup and at the absent location.
    request("p2", "good");
    request("p1", "unknown");
    request("p1", "nowhere");
    ASSERT_TRUE(player.wait_for(3));
    auto logged = messages();
    // The commands can arrive before the closing log lines, so the log is polled for up to about a
    // second until it holds six lines: a start and an end for each of the three jobs.
    for (int i = 0; i < 100 && logged.size() < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto more = messages();
        logged.insert(logged.end(), more.begin(), more.end());
    }
    auto all = commands();
    // The three jobs may overlap, so their relative order is not fixed; commands and log lines are
    // sorted before comparing.
    std::sort(all.begin(), all.end());
    std::vector<std::string> expected = {
        command(R"({"kind":"project.recovery_dialog.medias.add","medias":["good"]})",
                R"({"kind":"Project","project_id":"p2"})"),
        dialog("nowhere"), dialog("unknown")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(all, expected);
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(logged, (std::vector<std::string>{"Recovery of media_id: good ended: unable to find project for media recovery",
                                                "Recovery of media_id: nowhere ended: media has no location",
                                                "Recovery of media_id: unknown ended: unable to find media for recovery",
                                                "Starting recovery for media_id: good",
                                                "Starting recovery for media_id: nowhere",
                                                "Starting recovery for media_id: unknown"}));
    request("p1", "nowhere");
    // A refused request would leave the count at 3 and let this wait run out.
    ASSERT_TRUE(player.wait_for(4));
    EXPECT_EQ(commands().back(), dialog("nowhere"));
}

// Does not use the fixture, whose handle member lives as long as the test and would keep the
// request channel open.
TEST(RecoveryActorLoop, EndsWhenEveryHandleIsGone) {
    auto& capture = quorel_log::testing::captured_log();
    auto runtime = quorel_async::Runtime::multi_thread("recovery-end-test", 1);
    auto store = quorel_store_core::StoreManager::create();
    auto tasks = std::make_shared<quorel::media_test::FakeTasks>();
    quorel::media_test::CommandPlayer player{runtime.executor(), store};
    // An earlier actor may have logged the same closing line when its fixture was torn down; left
    // in the log, it would pass for this one's.
    capture.take();
    {
        // The only handle dies at the end of this block, while the player and runtime live on, so
        // the closing can only come from the lost handle.
        auto handle = recovery::spawn(runtime.executor(), store,
                                      quorel::media_test::fake_task_actor(runtime.executor(), tasks), player.sender());
    }
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        for (const auto& line : capture.take()) {
            // Each take empties the log, so a match has to be kept across the later lines and
            // rounds.
            ended = ended || line.message == "Recovery actor request channel closed";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
}

}  // namespace
