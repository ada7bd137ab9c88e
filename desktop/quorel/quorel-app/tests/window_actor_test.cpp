// The window actor over a window manager without a display: a loop of the
// test drains the manager's queue, answers creations with new ids and notes
// every other request, so the actor's decisions can be read one by one.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorel/process/main/runtime/actors/window/actor.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_store_core/view.hpp"

namespace {

using namespace std::chrono_literals;
namespace window = quorel::process::main::runtime::actors::window;
namespace wm = quorel_window::handle;
using quorel_store::CommandKind;
using quorel_store::GenericCommand;
using quorel_window::ManagerEvent;
using quorel_window::window::WindowAnchor;
using quorel_window::window::WindowOptions;
using quorel_window::window::WindowPosition;
namespace manager_event = quorel_window::manager_event;

// Waits (polling) until `done` holds, at most 20 s.
bool eventually(const std::function<bool()>& done) {
    // 4000 rounds of 5 ms make the 20 s. The loop stops at the first true answer, which matters
    // because some conditions passed in have effects: they take a command or empty the log, and
    // must not run again after success.
    for (int i = 0; i < 4000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    // One more look, for a change that came during the last sleep.
    return done();
}

// Turns the optional position into one word or phrase for the noted lines. No position at all
// reads "system", meaning the request left the choice open; a point keeps its numbers, as in "at
// 310,210".
std::string position_text(const std::optional<WindowPosition>& position) {
    if (!position) {
        return "system";
    }
    if (const auto* anchor = std::get_if<WindowPosition::Anchor>(&position->value)) {
        return anchor->anchor == WindowAnchor::TopRight ? "top-right" : "other-anchor";
    }
    if (const auto* point = std::get_if<WindowPosition::Point>(&position->value)) {
        return "at " + std::to_string(point->x) + "," + std::to_string(point->y);
    }
    return "top-center";
}

// A frame of a given size without planes; the actor reads nothing else.
class SizedFrame final : public quorel_sample::VideoSample {
public:
    // Width and height are fixed at construction. The tests tell frames apart by channel name and
    // by these two numbers, so there are no pixels to fill.
    SizedFrame(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    quorel_time::Time time() const override { return {}; }
    std::unique_ptr<quorel_sample::VideoSampleData> data() const override { return std::make_unique<NoPlanes>(); }

private:
    // Serves as both the data and its view, so view() can hand out a fresh object of the same
    // class. It has no state, hence nothing needs to outlive anything else.
    class NoPlanes final : public quorel_sample::VideoSampleData, public quorel_sample::VideoSampleView {
    public:
        std::unique_ptr<quorel_sample::VideoSampleView> view() const override { return std::make_unique<NoPlanes>(); }
        quorel_sample::VideoSampleFormat format() const override { return quorel_sample::VideoSampleFormat::BGRA; }
        std::vector<quorel_sample::VideoSamplePlane> planes() const override { return {}; }
    };

    std::uint32_t width_;
    std::uint32_t height_;
};

wm::ChannelFrame frame(std::string channel, std::uint32_t width, std::uint32_t height) {
    return {std::move(channel), std::make_shared<SizedFrame>(width, height)};
}

// Drains the window manager's queue on a thread of its own, as the event
// loop would, and notes each request as a line: "CreateWindow <root>
// <position>", "Show 1", "SendIpcMessage 1 <json>", ...
class FakeManager {
public:
    explicit FakeManager(std::shared_ptr<wm::EventLoopQueue> queue)
        : queue_(std::move(queue)), thread_([this] { run(); }) {}
    // Closing the queue makes wait_pop in run() return nothing, which ends the loop. It has to
    // come before the join, which would otherwise wait for a thread that is itself waiting for
    // packets.
    ~FakeManager() {
        queue_->close();
        thread_.join();
    }

    // Creations wait for `release_creations` from now on.
    void hold_creations() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release_creations() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        // Ids are given out here, in the order the creations arrived, and not when the request was
        // noted. A held creation therefore shows up in lines_ before it has an id.
        for (auto& reply : held_) {
            (void)std::move(reply).send(wm::CreateWindowResult(next_id_++));
        }
        held_.clear();
    }
    std::size_t held() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

    // The lines noted so far, and forgets them.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        // Leaves an empty list behind under the same lock, so a line noted at that moment lands
        // either in this batch or in the next, and in no case in both.
        return std::exchange(lines_, {});
    }
    // Waits until `count` lines are noted, then takes them all.
    std::vector<std::string> take(std::size_t count) {
        // The result is ignored on purpose of the comparison that follows: after a timeout the
        // caller gets the shorter list and its EXPECT_EQ prints what is there. Lines beyond
        // `count` are returned too, so an unexpected extra request that has already been noted
        // also fails the comparison.
        eventually([&] {
            std::lock_guard lock(mutex_);
            return lines_.size() >= count;
        });
        return take();
    }
    // A copy, taken under the lock. Unlike lines_, this list is not emptied by take(), so index 0
    // stays the first window created in the test.
    std::vector<WindowOptions> created() {
        std::lock_guard lock(mutex_);
        return created_;
    }

private:
    void run() {
        // The wait happens without the lock; the mutex is taken once a packet is there and kept
        // until it is fully handled. A test thus sees the line, the stored options and the held
        // reply of one request together.
        while (auto packet = queue_->wait_pop()) {
            std::lock_guard lock(mutex_);
            auto& value = packet->request.value;
            if (auto* create = std::get_if<wm::request::CreateWindow>(&value)) {
                created_.push_back(create->options);
                lines_.push_back("CreateWindow " + create->options.root.value_or("") + " " +
                                 position_text(create->options.position));
                // The line is already noted at this point, so a held creation can be seen through
                // take() while its requester still waits. Moving the reply out of the packet keeps
                // it open; dropping it with the packet would close it unanswered.
                if (holding_) {
                    held_.push_back(std::move(*create->reply));
                } else {
                    (void)std::move(*create->reply).send(wm::CreateWindowResult(next_id_++));
                }
            } else if (auto* message = std::get_if<wm::request::SendIpcMessage>(&value)) {
                // A message without a window id is written with 0, which no created window has,
                // since ids start at 1.
                lines_.push_back("SendIpcMessage " + std::to_string(message->window_id.value_or(0)) + " " +
                                 summary(message->message));
            } else if (auto* frames = std::get_if<wm::request::PushChannelData>(&value)) {
                std::string line = "PushChannelData";
                for (const auto& entry : frames->entries) {
                    line += " " + entry.channel;
                }
                lines_.push_back(line);
            } else if (auto* transparency = std::get_if<wm::request::SetTransparency>(&value)) {
                lines_.push_back("SetTransparency " + std::to_string(transparency->window_id));
            } else if (std::holds_alternative<wm::request::Exit>(value)) {
                return;
            } else {
                std::visit(
                    [&](const auto& r) {
                        // Handles the remaining request types by name. The requires clause looks
                        // at compile time whether the request has a window_id that can be printed:
                        // Show gives "Show 1", while a type without one gives its bare name.
                        std::string line(wm::name(packet->request));
                        if constexpr (requires { std::to_string(r.window_id); }) {
                            line += " " + std::to_string(r.window_id);
                        }
                        lines_.push_back(line);
                    },
                    value);
            }
        }
    }

    // A snapshot by its sequence and transparency setting; other payloads whole.
    static std::string summary(const quorel_json::JsonValue& message) {
        // The kind is looked up with care because any payload may come by, even one that is no
        // object. Once the kind is known, the inner fields are dereferenced without checks, so a
        // change to the layout of a snapshot or patch has to be followed here.
        const auto* object = message.as_object();
        const auto* kind = object != nullptr ? object->find("kind") : nullptr;
        if (kind != nullptr && kind->as_string() != nullptr && *kind->as_string() == "StoreSnapshot") {
            const auto& view = *object->find("snapshot")->as_object();
            const auto* settings = view.find("root")->as_object()->find("settings")->as_object();
            // A missing setting and a null one both read "-". A fresh store gives "StoreSnapshot 0
            // -"; after patch 1 with a transparency of 0.5 it gives "StoreSnapshot 1 0.5".
            const auto* transparency = settings->find("teleprompter_transparency");
            return "StoreSnapshot " + quorel_json::write_text(*view.find("patch_sequence")) + " " +
                   (transparency != nullptr && !transparency->is_null() ? quorel_json::write_text(*transparency) : "-");
        }
        if (kind != nullptr && kind->as_string() != nullptr && *kind->as_string() == "StorePatch") {
            // A patch message may carry several records, so their sequences are listed one after
            // the other.
            std::string line = "StorePatch";
            for (const auto& record : *object->find("records")->as_array()) {
                line += " " + quorel_json::write_text(*record.as_object()->find("sequence"));
            }
            return line;
        }
        return quorel_json::write_text(message);
    }

    std::shared_ptr<wm::EventLoopQueue> queue_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<WindowOptions> created_;
    std::vector<quorel_async::oneshot::Sender<wm::CreateWindowResult>> held_;
    bool holding_ = false;
    std::uint32_t next_id_ = 1;
    // Declared last because members are built in this order: the thread starts running run() at
    // once and uses the mutex, the lists, holding_ and next_id_, which must exist by then.
    std::thread thread_;
};

// Level, message and target must all match exactly. The target ties the line to the window actor,
// so the same text logged elsewhere does not count.
bool logged(const std::vector<quorel_log::testing::CapturedLine>& lines, quorel_log::Level level,
            const std::string& message) {
    for (const auto& line : lines) {
        if (line.level == level && line.message == message &&
            line.target == "quorel::process::main::runtime::actors::window") {
            return true;
        }
    }
    return false;
}

// Joins a real window actor to a real store and the fake manager. A test calls start() first, then
// acts through the handle or sends manager events, and reads the outcome from three places: the
// manager's lines, the command channel and the actor's event broadcast.
class WindowActorTest : public ::testing::Test {
protected:
    // Discards what was logged before this test, so that an old line cannot satisfy a check made
    // here.
    void SetUp() override { quorel_log::testing::captured_log().take(); }

    // Creates the command channel and the actor. The capacity is a parameter because one test
    // needs a channel that a single command fills.
    void start(std::size_t command_capacity = 64) {
        auto [sender, receiver] = quorel_async::mpsc::channel<GenericCommand>(command_capacity);
        commands_.emplace(std::move(receiver));
        // The sender is copied into the actor here and the original kept in sender_, so a test can
        // put commands into the same channel itself. The folder "/ui" comes back in the source of
        // the main window.
        window_.emplace(window::spawn(
            runtime_.executor(), {channels_.handle, sender, store_, window::UiTarget::Bundled, std::string("/ui")}));
        // Subscribed before the test sends anything, since a broadcast receiver gets just what is
        // sent after its subscription.
        listener_.emplace(window_->subscribe());
        sender_.emplace(std::move(sender));
    }
    // Waits until the actor has stopped before the members it works with are destroyed. The check
    // covers a test that did not call start(); cancelling again after a test has already stopped
    // the actor does no harm.
    void TearDown() override {
        if (window_) {
            window_->stop_token().cancel();
            runtime_.block_on(window_->stopped_token().cancelled());
        }
    }

    // The next command the actor sent, as tree text.
    std::string next_command() {
        // Polls the channel and keeps the first command found. After a timeout the text is "none",
        // so the caller's comparison fails with a readable difference instead of blocking for
        // ever.
        std::optional<GenericCommand> command;
        eventually([&] {
            auto taken = commands_->try_recv();
            if (taken) {
                command = std::move(*taken);
            }
            return command.has_value();
        });
        return command ? quorel_store::to_tree_text(*command) : "none";
    }
    // Looks once, without waiting, and takes the command if there is one. It means something only
    // after a step which shows that the actor has got past the point where a command could have
    // been sent.
    bool no_command() { return !commands_->try_recv().has_value(); }
    // Waits until the manager events sent so far are served: they are served
    // in order, and a deep link becomes a command.
    void settle() {
        // The link's command is taken off again here, so the channel must hold no other command at
        // the call: an earlier one would be taken in its place and fail the check. Needed before a
        // handle call that relies on an event, because events and requests reach the actor by
        // different channels.
        send(ManagerEvent{manager_event::DeepLinkRequested{"settled"}});
        EXPECT_NE(next_command().find("settled"), std::string::npos);
    }

    void send(ManagerEvent event) { ASSERT_TRUE(channels_.handle.events().send(std::move(event)).has_value()); }
    // Plays the part of a page: the command arrives together with the window it was posted from,
    // or with none.
    void post_command(GenericCommand command, std::optional<std::uint32_t> window_id) {
        ASSERT_TRUE(channels_.handle.ipc_events()
                        .send({std::make_shared<const GenericCommand>(std::move(command)), window_id})
                        .has_value());
    }
    // Takes a callable, so the awaitable is made here and run to its end at once. A failed call is
    // reported and yields 0, which differs from the ids of the fake manager.
    std::uint32_t create(std::function<boost::asio::awaitable<std::expected<std::uint32_t, std::string>>()> call) {
        auto id = runtime_.block_on(call());
        EXPECT_TRUE(id.has_value()) << id.error();
        return id.value_or(0);
    }

    quorel_async::Runtime runtime_ = quorel_async::Runtime::multi_thread("window-actor-test", 2);
    std::shared_ptr<quorel_store_core::StoreManager> store_ = quorel_store_core::StoreManager::create();
    wm::WindowManagerChannels channels_ = wm::make_channels();
    // Has to follow channels_, whose queue it drains. Members are destroyed in reverse order, so
    // the handles below go first, then this thread is joined, and the runtime goes last.
    FakeManager manager_{channels_.queue};
    std::optional<quorel::process::main::runtime::actors::CommandSender> sender_;
    std::optional<quorel::process::main::runtime::actors::CommandReceiver> commands_;
    std::optional<window::WindowActorHandle> window_;
    std::optional<quorel_async::broadcast::Receiver<window::WindowActorEvent>> listener_;
};

TEST_F(WindowActorTest, MainWindowGetsTheStoreFirstAndASecondOneIsRefused) {
    start();
    const auto& w = *window_;
    EXPECT_EQ(create([&] { return w.create_main_window(); }), 1U);
    // The snapshot follows the creation because it needs the new id as its address. Sequence 0 and
    // "-" are those of a store without changes.
    EXPECT_EQ(manager_.take(2),
              (std::vector<std::string>{"CreateWindow main system", "SendIpcMessage 1 StoreSnapshot 0 -"}));
    const WindowOptions options = manager_.created().at(0);
    EXPECT_TRUE(options.content_protection);
    EXPECT_FALSE(options.title.has_value());
    EXPECT_EQ(options.size->width, 1200U);
    EXPECT_EQ(options.min_size->height, 600U);
    const auto* bundle = std::get_if<quorel_window::window::WindowSource::Bundle>(&options.source.value);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->folder, "/ui");

    // The refusal has no error text of its own: the caller sees its reply channel closed
    // unanswered, and the reason is found in the debug line alone.
    auto second = runtime_.block_on(w.create_main_window());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "channel closed");
    EXPECT_TRUE(logged(quorel_log::testing::captured_log().take(), quorel_log::Level::Debug,
                       "Requested to create main window, but it is already created"));
    // Still serving.
    ASSERT_TRUE(runtime_.block_on(w.activate_main_window()).has_value());
    EXPECT_EQ(manager_.take(1), (std::vector<std::string>{"Activate 1"}));
}

// Subscribed before the snapshot: a change committed in between reaches the
// page in the snapshot and again as a patch, which the page skips.
TEST_F(WindowActorTest, AChangeBetweenSubscriptionAndSnapshotArrivesTwice) {
    // The records of one change, made on a store of their own.
    auto scratch = quorel_store_core::StoreManager::create();
    // Subscribed before the change is applied, otherwise its patch would be missed. The records
    // taken from this store are replayed below on the one the actor uses.
    auto scratch_updates = scratch->subscribe();
    GenericCommand change;
    change.kind = CommandKind{CommandKind::SettingsTeleprompterTransparencyUpdate{0.5}};
    ASSERT_TRUE(runtime_.block_on(scratch->apply_command(change)).has_value());
    auto update = runtime_.block_on(scratch_updates.recv());
    ASSERT_TRUE(update.has_value() && update->patch() != nullptr);
    const std::vector<quorel_store::GenericPatchRecord> records = *update->patch();

    start();
    manager_.hold_creations();
    // Spawned and not awaited, because the reply is held: blocking here would keep this thread
    // from ever releasing it.
    auto created = runtime_.spawn(window_->create_main_window());
    ASSERT_TRUE(eventually([&] { return manager_.held() == 1; }));
    {
        // The write guard keeps the snapshot from being read. The subscription needs no access to
        // the view, so it can go ahead while the snapshot has to wait for the end of this block.
        auto view = runtime_.block_on(store_->view()->write());
        // Read while the creation is still held, so the new window's subscription cannot be
        // counted yet and shows up as exactly one more.
        const std::size_t before = store_->subscriber_count();
        manager_.release_creations();
        ASSERT_TRUE(eventually([&] { return store_->subscriber_count() == before + 1; }));
        // Both steps happen under the guard. Applying the records first lets the waiting snapshot
        // include the change, at sequence 1 with 0.5; sending them then puts the same record into
        // the subscription that already exists. Sent before the subscription, the patch would not
        // arrive a second time.
        ASSERT_TRUE(quorel_store_core::apply_patches(*view, records).has_value());
        store_->send_patches(records);
    }
    EXPECT_EQ(created.blocking_join()->value_or(0), 1U);
    EXPECT_EQ(manager_.take(3),
              (std::vector<std::string>{"CreateWindow main system", "SendIpcMessage 1 StoreSnapshot 1 0.5",
                                        "SendIpcMessage 1 StorePatch 1"}));
}

TEST_F(WindowActorTest, RecorderWindowsReplaceEachOtherAndReopenWhereTheyWereMoved) {
    start();
    const auto& w = *window_;
    // With no recorder open this succeeds and posts nothing: the first line expected below is
    // already a creation.
    ASSERT_TRUE(runtime_.block_on(w.close_recorder_window()).has_value());
    // True asks for the floating recorder, false for the full one. Opening one kind while the
    // other is open posts the close before the creation, here "Close 1" and then window 2.
    const std::uint32_t floating = create([&] { return w.open_recorder_window(true); });
    const std::uint32_t full = create([&] { return w.open_recorder_window(false); });
    // The same kind is open already, so the call fails and adds no line to the five expected.
    auto again = runtime_.block_on(w.open_recorder_window(false));
    EXPECT_FALSE(again.has_value());
    EXPECT_EQ(manager_.take(5), (std::vector<std::string>{
                                    "CreateWindow floating-recorder top-right",
                                    "SendIpcMessage 1 StoreSnapshot 0 -",
                                    "Close 1",
                                    "CreateWindow recorder top-center",
                                    "SendIpcMessage 2 StoreSnapshot 0 -",
                                }));
    // This report comes after window 1 has been replaced. It must not disturb the record of window
    // 2, whose moves follow.
    send(ManagerEvent{manager_event::WindowClosed{floating}});
    send(ManagerEvent{manager_event::WindowMoved{full, 300, 200}});
    // The later of two moves counts: the full recorder reopens at 310,210 and not at 300,200.
    send(ManagerEvent{manager_event::WindowMoved{full, 310, 210}});
    settle();
    // The floating recorder had never moved: top-right again.
    const std::uint32_t floating_again = create([&] { return w.open_recorder_window(true); });
    send(ManagerEvent{manager_event::WindowMoved{floating_again, 10, 20}});
    send(ManagerEvent{manager_event::WindowClosed{full}});
    settle();
    // Posts "Close 3". The manager has not reported window 3 as closed when the next one opens,
    // yet that one already starts at 10,20, so the position is kept from the moment of the close
    // request.
    ASSERT_TRUE(runtime_.block_on(w.close_recorder_window()).has_value());
    const std::uint32_t floating_third = create([&] { return w.open_recorder_window(true); });
    const std::uint32_t full_again = create([&] { return w.open_recorder_window(false); });
    EXPECT_EQ(manager_.take(9), (std::vector<std::string>{
                                    "Close 2",
                                    "CreateWindow floating-recorder top-right",
                                    "SendIpcMessage 3 StoreSnapshot 0 -",
                                    "Close 3",
                                    "CreateWindow floating-recorder at 10,20",
                                    "SendIpcMessage 4 StoreSnapshot 0 -",
                                    "Close 4",
                                    "CreateWindow recorder at 310,210",
                                    "SendIpcMessage 5 StoreSnapshot 0 -",
                                }))
        << floating_third << full_again;
    // The first window created was the floating recorder, so these are its options.
    const WindowOptions options = manager_.created().at(0);
    EXPECT_TRUE(options.always_on_top);
    EXPECT_FALSE(options.resizable);
    EXPECT_FALSE(options.maximizable);
}

// The rule on its own, over the window manager's queue.
TEST(MainWindowVisibility, FollowsTheRecordersAndTheLocks) {
    using Records = window::WindowRecords;
    // The visibility rule looks at the last argument; the four numbers between are left at zero
    // because no case depends on them.
    const auto record = [](std::uint32_t id, bool visible) { return window::WindowRecord{id, 0, 0, 0, 0, visible}; };
    struct Case {
        const char* name;
        Records records;
        std::vector<std::string> posted;
    };
    // Each row gives the main window, the floating recorder, the full recorder, a slot left empty
    // here, and the number of locks. A floating recorder decides by its own visibility; without
    // one, a visible full recorder or any lock hides the main window. In the second row the
    // floating recorder is hidden, so the main window is shown although the full recorder is
    // visible. Nothing is posted when the window is already as it should be.
    const std::vector<Case> cases{
        {"floating visible hides the main window", {record(1, true), record(2, true), {}, {}, 0}, {"Hide 1"}},
        {"a hidden floating recorder decides alone",
         {record(1, false), record(2, false), record(3, true), {}, 0},
         {"Show 1", "Activate 1"}},
        {"full recorder visible", {record(1, true), {}, record(3, true), {}, 0}, {"Hide 1"}},
        {"a lock hides", {record(1, true), {}, {}, {}, 1}, {"Hide 1"}},
        {"no lock shows", {record(1, false), {}, {}, {}, 0}, {"Show 1", "Activate 1"}},
        {"hidden and should be", {record(1, false), {}, record(3, true), {}, 0}, {}},
        {"visible and should be", {record(1, true), {}, record(3, false), {}, 0}, {}},
        {"no main window", {{}, record(2, true), {}, {}, 2}, {}},
    };
    for (const auto& item : cases) {
        // New channels for each case, so requests of one row cannot show up in the next.
        auto channels = wm::make_channels();
        window::update_main_window_visibility(item.records, channels.handle);
        std::vector<std::string> posted;
        // The function posts before it returns and no other thread uses this queue, so emptying it
        // without waiting finds all requests.
        while (auto packet = channels.queue->try_pop()) {
            std::visit(
                [&](const auto& r) {
                    if constexpr (requires { std::to_string(r.window_id); }) {
                        posted.push_back(std::string(wm::name(packet->request)) + " " + std::to_string(r.window_id));
                    }
                },
                packet->request.value);
        }
        EXPECT_EQ(posted, item.posted) << item.name;
    }
}

TEST_F(WindowActorTest, TwoLocksAndOneReleaseKeepTheMainWindowHidden) {
    start();
    const auto& w = *window_;
    create([&] { return w.create_main_window(); });
    manager_.take(2);
    // The result holds the lock itself. It stays in force as long as the value lives, which is why
    // both are kept in variables.
    auto first = runtime_.block_on(w.acquire_main_window_invisibility_lock());
    auto second = runtime_.block_on(w.acquire_main_window_invisibility_lock());
    ASSERT_TRUE(first.has_value() && second.has_value());
    // Until the manager reports the window hidden, each update hides again.
    EXPECT_EQ(manager_.take(2), (std::vector<std::string>{"Hide 1", "Hide 1"}));
    // From here on the actor's record says hidden, so another update with a lock still held has
    // nothing to post.
    send(ManagerEvent{manager_event::WindowVisibilityChanged{1, false}});
    settle();
    // Assigning an error destroys the lock inside `first`, and that is the release. One of two
    // locks remains, so no Show may follow.
    first = std::unexpected(std::string("released"));
    ASSERT_TRUE(runtime_.block_on(w.activate_main_window()).has_value());
    // The release comes from a task of its own; the activation marks when the
    // release must have been served if it came first.
    EXPECT_EQ(manager_.take(1), (std::vector<std::string>{"Activate 1"}));
    // A second activation, served after that task, would follow a Show.
    ASSERT_TRUE(runtime_.block_on(w.activate_main_window()).has_value());
    EXPECT_EQ(manager_.take(1), (std::vector<std::string>{"Activate 1"}));
    // With the last lock gone the count is 0 while the window is recorded as hidden, which gives
    // the Show and the activation after it.
    second = std::unexpected(std::string("released"));
    EXPECT_EQ(manager_.take(2), (std::vector<std::string>{"Show 1", "Activate 1"}));
}

TEST_F(WindowActorTest, FrameSizesAreReportedOnlyWhenNewOrChanged) {
    start();
    const auto& w = *window_;
    ASSERT_TRUE(w.try_push_frames({frame("a", 640, 480), frame("b", 320, 240)}).has_value());
    // Both channels are new, so one command reports both sizes together rather than one command
    // for each frame.
    EXPECT_EQ(next_command(), R"({"interaction":null,"kind":{"kind":"app.framebuffer.metadata.update","metadatas":)"
                              R"([{"height":480.0,"id":"a","width":640.0},{"height":240.0,"id":"b","width":320.0}]},)"
                              R"("scope":null,"source_window":null,"transaction":null})");
    // The same size again yields no command. Were there one, the next_command below would return
    // it in place of the report for the third push.
    ASSERT_TRUE(w.try_push_frames({frame("a", 640, 480)}).has_value());
    // Channel b grows from 320 to 330 and c is new, while a is unchanged and therefore absent from
    // the report.
    ASSERT_TRUE(w.try_push_frames({frame("a", 640, 480), frame("b", 330, 240), frame("c", 10, 10)}).has_value());
    EXPECT_EQ(next_command(), R"({"interaction":null,"kind":{"kind":"app.framebuffer.metadata.update","metadatas":)"
                              R"([{"height":240.0,"id":"b","width":330.0},{"height":10.0,"id":"c","width":10.0}]},)"
                              R"("scope":null,"source_window":null,"transaction":null})");
    // The size check affects the reports alone: all three pushes reach the manager with all their
    // channels.
    EXPECT_EQ(manager_.take(3),
              (std::vector<std::string>{"PushChannelData a b", "PushChannelData a", "PushChannelData a b c"}));
    EXPECT_TRUE(no_command());
}

TEST_F(WindowActorTest, PageCommandsCarryThePostingWindowAndWaitForRoom) {
    // Room for one command, so that a single filler is enough to block the actor's next send.
    start(1);
    GenericCommand command;
    command.kind = CommandKind{CommandKind::RequestOpenUrl{"x"}};
    // The page's own claim about its window. The id of the posting window replaces it, as 4 does
    // in the first case; without a posting window the 99 is left standing.
    command.source_window = 99;
    post_command(command, 4);
    EXPECT_EQ(next_command(), R"({"interaction":null,"kind":{"kind":"request.open_url","url":"x"},)"
                              R"("scope":null,"source_window":4,"transaction":null})");
    post_command(command, std::nullopt);
    EXPECT_EQ(next_command(), R"({"interaction":null,"kind":{"kind":"request.open_url","url":"x"},)"
                              R"("scope":null,"source_window":99,"transaction":null})");

    // A full channel: the command waits for room, after the busy line.
    GenericCommand filler;
    filler.kind = CommandKind{CommandKind::RequestExit{}};
    // Sent past the actor, straight into its channel, which is now full until the test takes
    // something out.
    ASSERT_TRUE(sender_->try_send(filler).has_value());
    post_command(command, 7);
    bool busy = false;
    ASSERT_TRUE(eventually([&] {
        for (const auto& line : quorel_log::testing::captured_log().take()) {
            // Each take() empties the log, so the finding is carried over from one poll to the
            // next. The text after the colon is left out of the comparison.
            busy = busy ||
                   (line.level == quorel_log::Level::Error &&
                    line.message.starts_with("Failed to send command to the main actor, command channel is busy: "));
        }
        return busy;
    }));
    // Taking the filler frees the slot the waiting command needs, so the two arrive in order and
    // nothing is lost.
    EXPECT_EQ(next_command(), R"({"interaction":null,"kind":{"kind":"request.exit"},)"
                              R"("scope":null,"source_window":null,"transaction":null})");
    EXPECT_EQ(next_command(), R"({"interaction":null,"kind":{"kind":"request.open_url","url":"x"},)"
                              R"("scope":null,"source_window":7,"transaction":null})");
}

TEST_F(WindowActorTest, FramesAreDroppedWhileEightRequestsWait) {
    start();
    const auto& w = *window_;
    manager_.hold_creations();
    auto created = runtime_.spawn(w.create_main_window());
    // From here the actor waits for the reply to the creation and serves no further requests, so
    // the pushes below pile up in its request channel.
    ASSERT_TRUE(eventually([&] { return manager_.held() == 1; }));
    // Nine pushes for eight places: f9 is dropped, yet its call succeeds like the others. Losing a
    // frame is no error for the one who pushes it.
    for (int i = 1; i <= 9; ++i) {
        EXPECT_TRUE(w.try_push_frames({frame("f" + std::to_string(i), 1, 1)}).has_value()) << i;
    }
    // An awaited request waits for room meanwhile: its manager request
    // follows the eight frames below.
    auto activated = runtime_.spawn(w.activate_main_window());
    EXPECT_FALSE(activated.is_finished());
    manager_.release_creations();
    ASSERT_TRUE(activated.blocking_join()->has_value());
    ASSERT_TRUE(created.blocking_join()->has_value());
    std::vector<std::string> pushed;
    bool activated_after_frames = false;
    // The eleven lines are the creation, the snapshot, eight pushes and the activation.
    for (const auto& line : manager_.take(11)) {
        if (line.starts_with("PushChannelData")) {
            // The 16 characters cut off are "PushChannelData" and the space after it, which leaves
            // the channel name.
            pushed.push_back(line.substr(16));
        }
        // Holds only if all eight pushes were seen before the activation, so it checks the order
        // and not just the presence.
        activated_after_frames |= line == "Activate 1" && pushed.size() == 8;
    }
    EXPECT_EQ(pushed, (std::vector<std::string>{"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8"}));
    EXPECT_TRUE(activated_after_frames);

    window_->stop_token().cancel();
    runtime_.block_on(window_->stopped_token().cancelled());
    EXPECT_TRUE(logged(quorel_log::testing::captured_log().take(), quorel_log::Level::Info,
                       "Window actor shutdown requested, exiting actor loop."));
    // A stopped actor is told apart from a full channel: here the push returns an error, whereas a
    // dropped frame above did not.
    auto pushed_after = w.try_push_frames({frame("late", 1, 1)});
    ASSERT_FALSE(pushed_after.has_value());
    EXPECT_EQ(pushed_after.error(), "window actor request channel closed");
    EXPECT_FALSE(runtime_.block_on(w.activate_main_window()).has_value());
}

TEST_F(WindowActorTest, WindowEventsBecomeCommands) {
    start();
    const auto& w = *window_;
    // The next three close requests differ only in whose window they name: the main one asks the
    // application to exit, the recorder's asks to close the recorder, and 42, which belongs to no
    // window of the actor, is closed directly.
    const std::uint32_t main = create([&] { return w.create_main_window(); });
    const std::uint32_t recorder = create([&] { return w.open_recorder_window(false); });
    send(ManagerEvent{manager_event::OpenFileRequested{"/p/a.qxproj"}});
    send(ManagerEvent{manager_event::DeepLinkRequested{"quorel://account/authorize/t"}});
    send(ManagerEvent{manager_event::CloseWindowRequested{main}});
    send(ManagerEvent{manager_event::CloseWindowRequested{recorder}});
    send(ManagerEvent{manager_event::CloseWindowRequested{42}});
    send(ManagerEvent{manager_event::CriticalError{std::make_shared<const std::string>("gone")}});
    send(ManagerEvent{manager_event::MenuClicked{"undo"}});
    // The commands are read in the order in which the events were sent.
    EXPECT_EQ(next_command(),
              R"({"interaction":null,"kind":{"create_if_not_exist":false,"kind":"request.project.open",)"
              R"("project_path":"/p/a.qxproj","template":null},"scope":null,"source_window":null,"transaction":null})");
    EXPECT_EQ(next_command(), R"({"interaction":null,"kind":{"kind":"request.deep_link.open",)"
                              R"("url":"quorel://account/authorize/t"},"scope":null,"source_window":null,)"
                              R"("transaction":null})");
    EXPECT_EQ(next_command(), R"({"interaction":null,"kind":{"kind":"request.exit"},"scope":null,)"
                              R"("source_window":null,"transaction":null})");
    EXPECT_EQ(next_command(), R"({"interaction":null,"kind":{"focus_window":true,"kind":"request.recorder.close"},)"
                              R"("scope":null,"source_window":null,"transaction":null})");
    // Other lines, such as those of the two creations, are thrown away on the way to this one.
    ASSERT_TRUE(eventually([&] {
        auto lines = manager_.take();
        return std::find(lines.begin(), lines.end(), "Close 42") != lines.end();
    }));
    // A menu click goes to the subscribers of the actor and not into the command channel.
    auto clicked = runtime_.block_on(listener_->recv());
    ASSERT_TRUE(clicked.has_value());
    EXPECT_EQ(std::get<window::event::MenuItemClicked>(*clicked).item_id, "undo");
    // The critical error was sent before the click and events are served in order, so its line is
    // in the log once the click has been received. It is logged and nothing more: the actor went
    // on to serve the click.
    EXPECT_TRUE(logged(quorel_log::testing::captured_log().take(), quorel_log::Level::Error, "Critical error: gone"));
}

TEST_F(WindowActorTest, TheTeleprompterFollowsTheStoreSettingAndReportsItsState) {
    start();
    const auto& w = *window_;
    // Without a window both calls succeed and leave just a warning. The 0.5 is not remembered
    // either: the window opened below starts with the store's value.
    ASSERT_TRUE(runtime_.block_on(w.set_teleprompter_transparency(0.5)).has_value());
    ASSERT_TRUE(runtime_.block_on(w.close_teleprompter_window()).has_value());
    {
        // Changes the value in place under the write guard, with no patch sent. The sequence
        // therefore stays 0 while the snapshot already carries 0.25.
        auto view = runtime_.block_on(store_->view()->write());
        view->root.settings.teleprompter_transparency = 0.25;
    }
    const std::uint32_t id = create([&] { return w.open_teleprompter_window(); });
    // Unlike the main window, a second opening is answered with the id of the window that exists.
    EXPECT_EQ(create([&] { return w.open_teleprompter_window(); }), id);
    auto logs = quorel_log::testing::captured_log().take();
    EXPECT_TRUE(
        logged(logs, quorel_log::Level::Warn, "Requested to set teleprompter transparency, but it is not created yet"));
    EXPECT_TRUE(
        logged(logs, quorel_log::Level::Warn, "Requested to close teleprompter window, but it is not created yet"));
    EXPECT_TRUE(
        logged(logs, quorel_log::Level::Debug, "Requested to create teleprompter window, but it is already created"));
    EXPECT_EQ(manager_.created().at(0).transparency, 0.25);
    // Exactly these two lines also show that the calls made before the opening posted nothing to
    // the manager.
    EXPECT_EQ(manager_.take(2), (std::vector<std::string>{"CreateWindow teleprompter top-center",
                                                          "SendIpcMessage 1 StoreSnapshot 0 0.25"}));

    // A visibility report becomes a command that puts the window's id and state into the store's
    // terms.
    send(ManagerEvent{manager_event::WindowVisibilityChanged{id, false}});
    EXPECT_EQ(next_command(), R"({"interaction":null,"kind":{"kind":"windows.teleprompter_window.update",)"
                              R"("window":{"id":1,"visible":false}},"scope":null,"source_window":null,)"
                              R"("transaction":null})");
    ASSERT_TRUE(runtime_.block_on(w.set_teleprompter_transparency(0.5)).has_value());
    EXPECT_EQ(manager_.take(1), (std::vector<std::string>{"SetTransparency 1"}));
    // The teleprompter is closed by the actor itself, without a command first as for the recorder.
    // The command with a null window follows when the manager reports the window closed.
    send(ManagerEvent{manager_event::CloseWindowRequested{id}});
    EXPECT_EQ(manager_.take(1), (std::vector<std::string>{"Close 1"}));
    send(ManagerEvent{manager_event::WindowClosed{id}});
    EXPECT_EQ(next_command(), R"({"interaction":null,"kind":{"kind":"windows.teleprompter_window.update",)"
                              R"("window":null},"scope":null,"source_window":null,"transaction":null})");
    // The close is also broadcast, with the window's id, for listeners that serve one window, such
    // as the forwarder tested below.
    auto closed = runtime_.block_on(listener_->recv());
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(std::get<window::event::WindowClosed>(*closed).window_id, id);
}

// A requester that stopped waiting costs its reply only: the actor goes on.
TEST_F(WindowActorTest, AnUndeliverableWindowIdIsOnlyLogged) {
    start();
    {
        // The request is built by hand because the handle's own method would keep the receiving
        // end and wait on it. Here that end is destroyed before the request is sent, so the reply
        // is bound to fail.
        auto [reply, answer] = quorel_async::oneshot::channel<std::uint32_t>();
        { auto dropped = std::move(answer); }
        window::WindowActorRequest request(window::request::CreateMainWindow{std::move(reply)});
        ASSERT_TRUE(runtime_.block_on(window_->requests().send(std::move(request))).has_value());
    }
    // Being served shows that the actor goes on, and "Activate 1" that the window was recorded as
    // the main one although its id could not be delivered.
    ASSERT_TRUE(runtime_.block_on(window_->activate_main_window()).has_value());
    EXPECT_EQ(manager_.take(3), (std::vector<std::string>{"CreateWindow main system",
                                                          "SendIpcMessage 1 StoreSnapshot 0 -", "Activate 1"}));
    EXPECT_TRUE(logged(quorel_log::testing::captured_log().take(), quorel_log::Level::Error,
                       "Failed to send window ID to the main actor: 1"));
}

// --- The forwarder on its own ---

class ForwarderTest : public ::testing::Test {
protected:
    void SetUp() override { quorel_log::testing::captured_log().take(); }

    // Runs the forwarder for window 3 with receivers the test fills itself. The store passed along
    // is used for snapshots; its own updates are not connected, so it stays at sequence 0.
    quorel_async::JoinHandle<void> forward(quorel_async::broadcast::Receiver<quorel_store_core::StoreUpdate> updates,
                                           quorel_async::broadcast::Receiver<window::WindowActorEvent> events) {
        return runtime_.spawn(
            window::forward_store_updates(3, std::move(updates), std::move(events), store_, channels_.handle));
    }
    // A record with nothing but a sequence. It is enough here, since the forwarder passes records
    // on and the fake manager prints their sequences.
    static quorel_store_core::StoreUpdate patch(std::uint32_t sequence) {
        quorel_store::GenericPatchRecord record;
        record.sequence = sequence;
        return {std::vector<quorel_store::GenericPatchRecord>{record}};
    }
    // Counts exact matches, because these tests care that a line was logged once and not merely
    // that it was logged.
    static int count(const std::vector<quorel_log::testing::CapturedLine>& lines, const std::string& message) {
        int found = 0;
        for (const auto& line : lines) {
            found += line.message == message ? 1 : 0;
        }
        return found;
    }

    quorel_async::Runtime runtime_ = quorel_async::Runtime::multi_thread("forwarder-test", 2);
    std::shared_ptr<quorel_store_core::StoreManager> store_ = quorel_store_core::StoreManager::create();
    // There is no fake manager in this fixture. The requests stay in the queue until a test has
    // joined the forwarder and starts a manager to read them.
    wm::WindowManagerChannels channels_ = wm::make_channels();
};

TEST_F(ForwarderTest, ALagGivesExactlyOneSnapshotAndAClosedStoreEndsIt) {
    // Room for two updates. Six are sent before the forwarder reads any, so patches 1 to 4 are
    // lost and patch 5 and the history update remain, which is the lag of 4 in the log.
    auto [updates, update_receiver] = quorel_async::broadcast::channel<quorel_store_core::StoreUpdate>(2);
    auto [events, event_receiver] = quorel_async::broadcast::channel<window::WindowActorEvent>(32);
    for (std::uint32_t sequence = 1; sequence <= 5; ++sequence) {
        ASSERT_TRUE(updates.send(patch(sequence)).has_value());
    }
    ASSERT_TRUE(updates.send({quorel_store::HistoryUpdate{"p", 2, 1}}).has_value());
    auto forwarder = forward(std::move(update_receiver), std::move(event_receiver));
    { auto closed = std::move(updates); }
    // The updates' sender is gone by now. The forwarder still serves what was left in the channel
    // before it sees the close and ends.
    ASSERT_TRUE(forwarder.blocking_join().has_value());
    FakeManager manager(channels_.queue);
    // The snapshot stands in for the four lost patches and comes before the update that survived.
    // The history update, built from 2 and 1, is sent as undo 2 and redo 1.
    EXPECT_EQ(manager.take(3), (std::vector<std::string>{
                                   "SendIpcMessage 3 StoreSnapshot 0 -", "SendIpcMessage 3 StorePatch 5",
                                   R"(SendIpcMessage 3 {"kind":"HistoryUpdate","project_id":"p","redo":1,"undo":2})"}));
    const auto lines = quorel_log::testing::captured_log().take();
    EXPECT_EQ(count(lines, "Window actor lagged store updates: 4, resending snapshot..."), 1);
    EXPECT_EQ(count(lines, "Failed to receive store update in window actor: channel closed"), 1);
}

TEST_F(ForwarderTest, OnlyItsOwnWindowsReportsReachIt) {
    auto [updates, update_receiver] = quorel_async::broadcast::channel<quorel_store_core::StoreUpdate>(8);
    auto [events, event_receiver] = quorel_async::broadcast::channel<window::WindowActorEvent>(32);
    // All events are queued before the forwarder starts, which fixes their order. Those for window
    // 4 and the menu click must pass without effect; the close for 4 in particular must not end it
    // before it reaches the request for 3.
    ASSERT_TRUE(events.send(window::event::StaleSnapshot{4}).has_value());
    ASSERT_TRUE(events.send(window::event::WindowClosed{4}).has_value());
    ASSERT_TRUE(events.send(window::event::StaleSnapshot{3}).has_value());
    ASSERT_TRUE(events.send(window::event::MenuItemClicked{"undo"}).has_value());
    ASSERT_TRUE(events.send(window::event::WindowClosed{3}).has_value());
    auto forwarder = forward(std::move(update_receiver), std::move(event_receiver));
    // The updates' sender is still open, so it is the close of window 3 that ends the task.
    ASSERT_TRUE(forwarder.blocking_join().has_value());
    // Ended: pending store updates go nowhere.
    (void)updates.send(patch(1));
    FakeManager manager(channels_.queue);
    // One snapshot, for the one stale report that named window 3.
    EXPECT_EQ(manager.take(1), (std::vector<std::string>{"SendIpcMessage 3 StoreSnapshot 0 -"}));
    const auto lines = quorel_log::testing::captured_log().take();
    EXPECT_EQ(count(lines, "Received stale snapshot request for window 3, sending snapshot..."), 1);
    EXPECT_EQ(count(lines, "Window closed: 3, exiting..."), 1);
}

TEST_F(ForwarderTest, AClosedWindowEventBroadcastEndsIt) {
    auto [updates, update_receiver] = quorel_async::broadcast::channel<quorel_store_core::StoreUpdate>(8);
    auto [events, event_receiver] = quorel_async::broadcast::channel<window::WindowActorEvent>(32);
    { auto closed = std::move(events); }
    auto forwarder = forward(std::move(update_receiver), std::move(event_receiver));
    // The sender of store updates is alive until the end of the test, so the join returns because
    // of the closed event broadcast alone. A forwarder that watched just the store would wait here
    // for ever.
    ASSERT_TRUE(forwarder.blocking_join().has_value());
    EXPECT_EQ(count(quorel_log::testing::captured_log().take(), "Window events ended for window 3, exiting..."), 1);
}

}  // namespace
