/*
 * Follows window requests from their senders to the event loop without running a real one: the
 * tests pop the queue themselves, on the test thread or on a helper thread that plays the loop.
 * Requests enter through a proxy or a handle, travel as packets and come out in order; page
 * messages go either to that queue or to the broadcast of IPC events, and menu clicks go to a
 * broadcast of manager events. A loop ends by closing its queue, after which senders get an error
 * and log a line. Taking the captured logs also empties them, so tests take them before the step
 * they measure.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtk_test_support.hpp"
#include "manager/menu_thread.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_window/handle.hpp"
#include "quorel_window/ipc.hpp"

namespace quorel_window::handle {
namespace {

using namespace std::chrono_literals;

// The age is added to created_at instead of slept, which pins the limit to the nanosecond: 100 ms
// is still fresh, 100 ms + 1 ns is stale. A Show packet stays fresh even after 5 s.
TEST(WindowManagerPacket, OnlyChannelDataOlderThanTheLimitIsStale) {
    struct Case {
        bool channel_data;
        Clock::duration age;
        bool stale;
    };
    for (const Case& c : {Case{true, 100ms, false}, Case{true, 100ms + 1ns, true}, Case{true, 150ms, true},
                          Case{false, 5s, false}}) {
        SCOPED_TRACE(std::to_string(c.age.count()));
        auto packet = WindowManagerPacket::make(c.channel_data ? WindowRequest{request::PushChannelData{}}
                                                               : WindowRequest{request::Show{1}});
        EXPECT_EQ(packet.is_stale(packet.created_at + c.age), c.stale);
    }
}

TEST(EventLoopQueue, WakesOncePerDrainAndRefusesPostsOnceClosed) {
    auto queue = std::make_shared<EventLoopQueue>();
    int wakes = 0;
    queue->set_waker([&wakes] { ++wakes; });
    EventLoopProxy proxy(queue);
    ASSERT_TRUE(proxy.send_event(WindowManagerPacket::make(WindowRequest{request::Show{1}})).has_value());
    // The first post has already asked for a wake, so this one adds a packet but no second wake:
    // two posts, wakes stays 1.
    ASSERT_TRUE(proxy.send_event(WindowManagerPacket::make(WindowRequest{request::Hide{1}})).has_value());
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(name(queue->try_pop()->request), "Show");
    EXPECT_EQ(name(queue->try_pop()->request), "Hide");
    // Once the queue has been drained down to an empty pop, the next post must wake the loop
    // again, or its packet would sit there unnoticed; Exit below raises the count from 1 to 2.
    EXPECT_FALSE(queue->try_pop().has_value());
    ASSERT_TRUE(proxy.send_event(WindowManagerPacket::make(WindowRequest{request::Exit{}})).has_value());
    EXPECT_EQ(wakes, 2);

    // Closing hands back what was still waiting, here the single Exit packet that was never
    // popped.
    EXPECT_EQ(queue->close().size(), 1u);
    auto refused = proxy.send_event(WindowManagerPacket::make(WindowRequest{request::Close{3}}));
    ASSERT_FALSE(refused.has_value());
    // A refused packet travels back inside the error, so the sender can still look at the request
    // it failed to post.
    EXPECT_EQ(name(refused.error().packet.request), "Close");
    EXPECT_EQ(wakes, 2);
    // On a closed queue wait_pop returns nothing instead of blocking. The loop threads in the
    // tests below depend on this to end.
    EXPECT_FALSE(queue->wait_pop().has_value());
}

TEST(WindowManagerHandle, OperationsAfterTheLoopEndedLogAndCreationFails) {
    auto channels = make_channels();
    // The thread holds its own shared pointer to the queue. Closing on Exit makes the next
    // wait_pop return nothing, which ends the while loop.
    std::thread loop([queue = channels.queue] {
        while (auto packet = queue->wait_pop()) {
            if (std::holds_alternative<request::Exit>(packet->request.value)) {
                queue->close();
            }
        }
    });
    channels.handle.exit();
    // Joining first guarantees that the queue is closed; otherwise show could still be accepted
    // and would log nothing.
    loop.join();
    quorel_gtk_test::take_logs();
    channels.handle.show(1);
    auto runtime = quorel_async::Runtime::current_thread("handle-test");
    // With the loop gone nobody could ever answer, so the call has to resolve to an error rather
    // than wait for a reply.
    auto created = runtime.block_on(channels.handle.create_window({}));
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), "channel closed");
    const std::string line = "ERROR quorel_window::handle: failed to send packet to window manager event loop: "
                             "event loop closed";
    // The same line is expected twice: once for show, which has no other way to report the failure
    // here, and once for create_window, which also returns an error.
    EXPECT_EQ(quorel_gtk_test::take_logs(), (std::vector<std::string>{line, line}));
}

TEST(WindowManagerHandle, CreateWindowReturnsTheLoopsAnswer) {
    auto channels = make_channels();
    std::thread loop([queue = channels.queue] {
        // Counts successes only. The three creations below give 1, an error and 2, because the
        // failed one does not advance it.
        std::uint32_t next = 0;
        while (auto packet = queue->wait_pop()) {
            if (auto* create = std::get_if<request::CreateWindow>(&packet->request.value)) {
                CreateWindowResult result = create->options.title == "bad"
                                                ? CreateWindowResult(std::unexpected("no display"))
                                                : CreateWindowResult(++next);
                (void)std::move(*create->reply).send(result);
            } else {
                // Whatever is not a creation ends the loop; in this test that is the Exit sent
                // after the third answer.
                queue->close();
            }
        }
    });
    // block_on runs on the test thread while the reply is sent from the loop thread, so each
    // answer crosses threads.
    auto runtime = quorel_async::Runtime::current_thread("handle-test");
    window::WindowOptions bad;
    bad.title = "bad";
    EXPECT_EQ(runtime.block_on(channels.handle.create_window({})), CreateWindowResult(1));
    EXPECT_EQ(runtime.block_on(channels.handle.create_window(bad)), CreateWindowResult(std::unexpected("no display")));
    EXPECT_EQ(runtime.block_on(channels.handle.create_window({})), CreateWindowResult(2));
    channels.handle.exit();
    loop.join();
}

// What a page message became: "ipc <window>", "control <request>" or the
// logged line.
class PageMessageTest : public testing::Test {
protected:
    // Drops lines left by earlier tests, which handle would otherwise report as the outcome of a
    // message.
    void SetUp() override { quorel_gtk_test::take_logs(); }

    // Delivers the body as if window 4 had sent it, then looks for the result in a fixed order:
    // IPC event, queued packet, log line. Only the first one found is reported, and nothing waits,
    // so handle_request must have finished its work by the time it returns. An event without a
    // window id shows as 0.
    std::string handle(std::string_view body) {
        ipc::handle_request(sink_, 4, body);
        if (auto event = ipc_.try_recv()) {
            return "ipc " + std::to_string(event->window_id.value_or(0)) + (event->command ? "" : " empty");
        }
        if (auto packet = channels_.queue->try_pop()) {
            return "control " + describe(packet->request);
        }
        auto logs = quorel_gtk_test::take_logs();
        return logs.empty() ? "nothing" : logs.front();
    }

    // Prints whichever of the known fields a request type has, found at compile time, so a new
    // type with the same field names needs no change here. SetSize for window 4 with 300 by 200
    // becomes "SetSize 4 300x200".
    static std::string describe(const WindowRequest& request) {
        std::string out(name(request));
        std::visit(
            [&out](const auto& r) {
                using R = std::decay_t<decltype(r)>;
                // Types without a numeric window_id print none; that is why the expected Shortcut
                // text has no 4 in it.
                if constexpr (requires { { r.window_id } -> std::convertible_to<std::uint64_t>; }) {
                    out += " " + std::to_string(r.window_id);
                }
                // Only width is tested for, so a request type that has a width but no height would
                // fail to compile here.
                if constexpr (requires { r.width; }) {
                    out += " " + std::to_string(r.width) + "x" + std::to_string(r.height);
                }
                if constexpr (std::is_same_v<R, request::Shortcut>) {
                    // One letter per pressed modifier, in the fixed order c, s, m, a: ctrl and alt
                    // give "ca". With no modifier the two spaces stand side by side.
                    out += std::string(" ") + (r.ctrl ? "c" : "") + (r.shift ? "s" : "") + (r.meta ? "m" : "") +
                           (r.alt ? "a" : "") + " " + r.code;
                }
                if constexpr (std::is_same_v<R, request::UpdateFramebufferViews>) {
                    for (const auto& v : r.views) {
                        out += " " + v.channel + "@" + std::to_string(v.x) + "," + std::to_string(v.y) + "," +
                               std::to_string(v.width) + "," + std::to_string(v.height);
                    }
                }
            },
            request.value);
        return out;
    }

    // Must stay the first member: members are initialised in declaration order, and the receiver
    // and the sink are both built from its handle.
    WindowManagerChannels channels_ = make_channels();
    // Subscribed before any message is handled, since sending an IPC event with no subscriber
    // fails.
    IpcEventReceiver ipc_ = channels_.handle.subscribe_ipc();
    ipc::IpcSink sink_{channels_.handle.proxy(), channels_.handle.ipc_events()};
};

// The window number comes from the argument of handle_request, not from the page: the last row
// claims source_window 7 and is still reported as 4.
TEST_F(PageMessageTest, ControlsBecomeRequestsOfTheSendingWindow) {
    struct Case {
        std::string_view body;
        std::string_view expected;
    };
    // The set-size row shows that key order is free, with the outer type after the message it
    // describes. The framebuffer row shows that x may be negative, and the last row that blanks
    // may follow the JSON.
    for (const Case& c : {
             Case{R"({"type":"control","message":{"type":"toggle-maximize"}})", "control ToggleMaximize 4"},
             Case{R"({"type":"control","message":{"type":"start-dragging"}})", "control StartDragging 4"},
             Case{R"({"type":"control","message":{"type":"close"}})", "control Close 4"},
             Case{R"({"type":"control","message":{"type":"minimize"}})", "control Minimize 4"},
             Case{R"({"type":"control","message":{"type":"stale-snapshot"}})", "control StaleSnapshot 4"},
             Case{R"({"message":{"width":300,"type":"set-size","height":200},"type":"control"})",
                  "control SetSize 4 300x200"},
             Case{R"({"type":"control","message":{"type":"set-min-size","width":1,"height":2}})",
                  "control SetMinSize 4 1x2"},
             Case{R"({"type":"control","message":{"type":"shortcut","ctrl":true,"shift":false,"meta":false,)"
                  R"("alt":true,"code":"KeyS"}})",
                  "control Shortcut ca KeyS"},
             Case{R"({"type":"control","message":{"type":"update-framebuffer-views","updates":[)"
                  R"({"channel":"cam","x":-3,"y":4,"width":10,"height":20}]}})",
                  "control UpdateFramebufferViews 4 cam@-3,4,10,20"},
             Case{R"({"type":"ipc","message":{"kind":{"kind":"request.update"},"source_window":7}} )", "ipc 4"},
         }) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(handle(c.body), c.expected);
    }
}

// Parsing has two stages with different log lines. A broken envelope, an unknown type, text after
// the JSON, and a fractional or negative size fail as a request; an ipc envelope that is readable
// but holds an unusable message fails as a message.
TEST_F(PageMessageTest, UnreadableMessagesAreLoggedAndDropped) {
    struct Case {
        std::string_view body;
        std::string_view prefix;
    };
    for (const Case& c : {
             Case{"not json", "ERROR quorel_window::ipc: Failed to parse IPC request: "},
             Case{R"({"type":"control","message":{"type":"close"}} x)",
                  "ERROR quorel_window::ipc: Failed to parse IPC request: "},
             Case{R"({"type":"other","message":1})", "ERROR quorel_window::ipc: Failed to parse IPC request: "},
             Case{R"({"type":"control","message":{"type":"resize"}})",
                  "ERROR quorel_window::ipc: Failed to parse IPC request: "},
             Case{R"({"type":"control","message":{"type":"set-size","width":300.5,"height":2}})",
                  "ERROR quorel_window::ipc: Failed to parse IPC request: "},
             Case{R"({"type":"control","message":{"type":"set-size","width":-1,"height":2}})",
                  "ERROR quorel_window::ipc: Failed to parse IPC request: "},
             Case{R"({"type":"ipc","message":"text"})", "ERROR quorel_window::ipc: Failed to parse IPC message: "},
             Case{R"({"type":"ipc","message":{"kind":{"kind":"no.such.command"}}})",
                  "ERROR quorel_window::ipc: Failed to parse IPC message: "},
         }) {
        SCOPED_TRACE(c.body);
        const std::string outcome = handle(c.body);
        EXPECT_TRUE(outcome.starts_with(c.prefix)) << outcome;
        // Some reason must follow the prefix, but its wording is left open because it is the
        // parser's.
        EXPECT_GT(outcome.size(), c.prefix.size()) << outcome;
    }
}

// Moving the receiver into a local that dies at once leaves the broadcast without a subscriber.
// The two routes then fail separately: IPC events first, controls only after the queue is closed.
TEST_F(PageMessageTest, WithoutSubscriberOrLoopMessagesAreDroppedWithTheirLine) {
    { IpcEventReceiver gone = std::move(ipc_); }
    ipc::handle_request(sink_, 4, R"({"type":"ipc","message":{"kind":{"kind":"request.update"}}})");
    EXPECT_EQ(quorel_gtk_test::take_logs(),
              (std::vector<std::string>{"ERROR quorel_window::ipc: Failed to send IPC message: channel closed"}));
    // Controls travel through the queue, so the lost subscriber does not matter to them and
    // nothing is logged.
    ipc::handle_request(sink_, 4, R"({"type":"control","message":{"type":"close"}})");
    EXPECT_EQ(quorel_gtk_test::take_logs(), std::vector<std::string>{});
    channels_.queue->close();
    ipc::handle_request(sink_, 4, R"({"type":"control","message":{"type":"close"}})");
    EXPECT_EQ(quorel_gtk_test::take_logs(),
              (std::vector<std::string>{"ERROR quorel_window::ipc: Failed to forward IPC request: event loop closed"}));
}

// Clicks as the menu library reports them: the first while nobody listens,
// the next two once the window actor has subscribed.
TEST(MenuManagerThread, ClicksBecomeMenuClickedInOrderAndOneLineEachWithoutReceivers) {
    // Room for 16 events, more than the two clicks the receiver has to hold until it is read at
    // the end.
    auto channel = quorel_async::broadcast::channel<ManagerEvent>(16);
    ManagerEventSender sender = std::move(channel.first);
    { auto gone = std::move(channel.second); }
    std::optional<ManagerEventReceiver> receiver;
    std::vector<std::string> clicks = {"new_project", "undo", "redo"};
    std::size_t next = 0;
    quorel_gtk_test::take_logs();
    // Called directly, so it runs on the test thread. The lambda is asked for the next click only
    // after the previous one was dealt with, which lets it check results in between; returning
    // nothing ends the run.
    manager::run_menu_manager_thread(
        [&]() -> std::optional<quorel_menu::MenuEvent> {
            // At 1 the first click has already been sent to nobody and logged. Subscribing only
            // now means the receiver never sees "new_project". The branch runs once, as the same
            // call moves next on to 2.
            if (next == 1) {
                EXPECT_EQ(quorel_gtk_test::take_logs(),
                          (std::vector<std::string>{
                              "ERROR quorel_window::manager: Unable to send manager event: channel closed"}));
                receiver.emplace(sender.subscribe());
            }
            if (next == clicks.size()) {
                return std::nullopt;
            }
            return quorel_menu::MenuEvent{clicks[next++]};
        },
        sender);
    EXPECT_EQ(quorel_gtk_test::take_logs(), std::vector<std::string>{});
    ASSERT_TRUE(receiver);
    std::vector<std::string> got;
    // try_recv stops the loop with an error when nothing is waiting, so this collects what is
    // there without blocking.
    while (auto event = receiver->try_recv()) {
        got.push_back(std::get<manager_event::MenuClicked>(event->value).item_id);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"undo", "redo"}));
    // The thread's sender went with it: this one was the last.
    { auto last = std::move(sender); }
    EXPECT_EQ(receiver->try_recv().error().kind, quorel_async::broadcast::TryRecvError::Kind::Closed);
}

}  // namespace
}  // namespace quorel_window::handle
