// The playback actor over a real store manager and stub services: each stub
// records what the actor sends it, takes its messages from the test and
// ends with the status the test gives it. Then the real actor with real
// services, in quorel-actor-sim and in the headless application, on a
// PulseAudio server of the test's own.

#include <algorithm>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_process.hpp"
#include "quorel/ipc/manager.hpp"
#include "plane_sample.hpp"
#include "quorel/process/main/runtime/actors/playback/actor.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/select.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_sample/video/serialization.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_store_core/manager.hpp"
#include "screen_project.hpp"
#include "sound_server.hpp"

namespace {

namespace playback = quorel::process::main::runtime::actors::playback;
namespace window = quorel::process::main::runtime::actors::window;
using namespace std::chrono_literals;
using quorel::service::handle::ServiceStatus;
using quorel_store::PlaybackMainMessage;
using quorel_store::PlaybackServiceMessage;

// Turns a message into one short line that tests can compare. Times go through `std::to_string`,
// which prints six decimals, so a seek to 2.5 reads "Seek 2.500000".
std::string describe(const PlaybackMainMessage& message) {
    if (message.get_if<PlaybackMainMessage::Play>() != nullptr) {
        return "Play";
    }
    if (message.get_if<PlaybackMainMessage::Pause>() != nullptr) {
        return "Pause";
    }
    if (const auto* seek = message.get_if<PlaybackMainMessage::Seek>()) {
        return "Seek " + std::to_string(seek->time);
    }
    if (const auto* parameter = message.get_if<PlaybackMainMessage::SetParameter>()) {
        return "SetParameter " + parameter->key + "=" + parameter->value;
    }
    if (const auto* snapshot = message.get_if<PlaybackMainMessage::StoreSnapshot>()) {
        return "StoreSnapshot " + std::to_string(snapshot->snapshot.patch_sequence);
    }
    // The kind left over after the checks above; the pointer is used without a test, so a new kind
    // of message needs its own branch before this line. Records 7 and 8 in one patch give
    // "StorePatch 7 8".
    const auto& patch = *message.get_if<PlaybackMainMessage::StorePatch>();
    std::string described = "StorePatch";
    for (const auto& record : patch.records) {
        described += " " + std::to_string(record.sequence);
    }
    return described;
}

// One stub service: what it was started with and sent, and its end.
struct Stub {
    // Guards the fields below except the two atomics: the actor's threads change them while the
    // test's thread reads.
    std::mutex mutex;
    quorel_store::PlaybackArgs args;
    std::vector<std::string> sent;
    // Optional so that it can be reset: destroying the sender ends the stream the actor reads
    // from.
    std::optional<quorel_async::mpsc::Sender<PlaybackServiceMessage>> messages;
    std::optional<quorel_async::mpsc::Receiver<PlaybackServiceMessage>> receiver;
    ServiceStatus status;
    // Set on the actor's threads and polled by the test's without the mutex.
    std::atomic<bool> dropped = false;
    // Set when the actor asks for the status, which it does to find out why a service ended.
    std::atomic<bool> state_read = false;
    // The next send waits for it.
    std::optional<quorel_async::CancellationToken> hold;

    // Returns a copy, so the caller can examine it while the actor goes on sending.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return sent;
    }
    void send(PlaybackServiceMessage message) {
        std::lock_guard lock(mutex);
        // Fails after the stub has ended, and also when 32 messages wait unread, the capacity
        // `spawn_stub` gives the channel.
        ASSERT_TRUE(messages && messages->try_send(std::move(message)).has_value());
    }
    // The process ends unasked: its stream ends once the status is final.
    void exit(bool success) {
        std::lock_guard lock(mutex);
        // The third value tells whether the end was asked for. It is false here for both outcomes
        // and true in the destructor of `StubProcess`; success and the exit code tell a crash from
        // a normal end.
        status = ServiceStatus{ServiceStatus::Kind::Exited, success, false, success ? 0 : 1, std::nullopt};
        messages.reset();
    }
};

// The side of a stub that the actor holds. What it records lives in the shared `Stub`, which the
// test can still read after the actor has dropped this object.
class StubProcess final : public playback::PlaybackServiceProcess {
public:
    explicit StubProcess(std::shared_ptr<Stub> stub) : stub_(std::move(stub)) {}
    // As a dropped service handle: the termination is asked for, and the
    // process ends.
    ~StubProcess() override {
        std::lock_guard lock(stub_->mutex);
        stub_->dropped = true;
        // A status set by `exit` is kept, so a service that crashed by itself does not turn into
        // one that was asked to end.
        if (stub_->status.kind != ServiceStatus::Kind::Exited) {
            stub_->status = ServiceStatus{ServiceStatus::Kind::Exited, false, true, std::nullopt, 9};
        }
        stub_->messages.reset();
    }

    boost::asio::awaitable<std::expected<void, std::string>> send(const PlaybackMainMessage& message) const override {
        // Described before the first wait, so the referenced message is not read after the
        // coroutine has been suspended.
        const std::string described = describe(message);
        std::optional<quorel_async::CancellationToken> hold;
        {
            std::lock_guard lock(stub_->mutex);
            if (stub_->status.kind == ServiceStatus::Kind::Exited) {
                co_return std::unexpected(std::string("service is already terminated"));
            }
            // Swapping takes the token out, so it holds up one send and no more. The test sees the
            // optional empty and knows that the actor has arrived here.
            hold.swap(stub_->hold);
        }
        // Waits without the mutex. Held across the wait, it would block every other use of the
        // stub, including the test's own polling.
        if (hold) {
            co_await hold->cancelled();
        }
        std::lock_guard lock(stub_->mutex);
        // Recorded after the wait, so a send that is held up does not show in `sent` yet.
        stub_->sent.push_back(described);
        co_return std::expected<void, std::string>();
    }
    boost::asio::awaitable<std::expected<quorel_async::mpsc::Receiver<PlaybackServiceMessage>, std::string>>
    take_receiver() const override {
        // To be called once per stub: the receiver is moved out, and a second call would
        // dereference an empty optional.
        std::lock_guard lock(stub_->mutex);
        auto receiver = std::move(*stub_->receiver);
        stub_->receiver.reset();
        co_return std::move(receiver);
    }
    boost::asio::awaitable<ServiceStatus> state() const override {
        std::lock_guard lock(stub_->mutex);
        stub_->state_read = true;
        co_return stub_->status;
    }

private:
    std::shared_ptr<Stub> stub_;
};

struct StubServices {
    std::mutex mutex;
    // In the order of their start. A spawn that fails adds nothing, so the size counts successful
    // starts.
    std::vector<std::shared_ptr<Stub>> started;
    // Makes one spawn fail with this text; `spawn_stub` clears it, and the spawn after that works
    // again.
    std::optional<std::string> fail_next;
    // The next spawn waits for it.
    std::optional<quorel_async::CancellationToken> hold;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return started.size();
    }
    std::shared_ptr<Stub> at(std::size_t index) {
        std::lock_guard lock(mutex);
        return started.at(index);
    }
};

// Stands in for starting a real process. A hold comes first, then a requested failure, and just
// then is a stub registered. The arguments are taken by value, because the coroutine may still
// need them after its caller has returned.
boost::asio::awaitable<std::expected<std::shared_ptr<const playback::PlaybackServiceProcess>, std::string>> spawn_stub(
    StubServices* services, quorel_store::PlaybackArgs args) {
    std::optional<quorel_async::CancellationToken> hold;
    {
        std::lock_guard lock(services->mutex);
        hold.swap(services->hold);
    }
    if (hold) {
        co_await hold->cancelled();
    }
    std::lock_guard lock(services->mutex);
    if (services->fail_next) {
        std::string error = std::move(*services->fail_next);
        services->fail_next.reset();
        co_return std::unexpected(std::move(error));
    }
    auto stub = std::make_shared<Stub>();
    stub->args = std::move(args);
    auto [sender, receiver] = quorel_async::mpsc::channel<PlaybackServiceMessage>(32);
    stub->messages.emplace(std::move(sender));
    stub->receiver.emplace(std::move(receiver));
    // Listed before the actor receives the process, so a test that has seen the count rise may
    // find that no message has been sent yet; it has to wait for those separately.
    services->started.push_back(stub);
    co_return std::make_shared<const StubProcess>(std::move(stub));
}

// Generous: the tool's services are sanitized processes that start and
// restart on a loaded machine.
bool eventually(const std::function<bool()>& done) {
    // The condition is checked before the deadline, so one that already holds returns at once. It
    // is called again and again, every 2 ms, and has to bear that.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Builds the command that creates a paused project without media. The id goes in unescaped, in the
// project and in the scope, so it must be plain text and must be the same in both places.
std::string project_command(const std::string& id, unsigned width, unsigned height) {
    return R"({"kind":{"kind":"project.create","project":{"id":")" + id +
           R"(","name":"Demo","scenes":{},"sources":{},"medias":{},"playback":{"time":0,"duration":0,)"
           R"("status":{"kind":"Paused"}},"render_target":{"template":"youtube","width":)" +
           std::to_string(width) + R"(,"height":)" + std::to_string(height) +
           R"(},"active_tool":{"kind":"Script"},"is_transcript_panel_active":true,"storage_status":{"kind":"New"},)"
           R"("active_scene":null,"timeline_selection":[],"take_preview_dialog":null,"timeline_tool":{"kind":)"
           R"("Selection"},"advices":{},"closing":false}},"scope":{"kind":"Project","project_id":")" +
           id + R"("}})";
}

// Every report carries the same duration of 6.0, which the expected commands repeat. Without
// metadata the field is sent as absent.
PlaybackServiceMessage update(quorel_store::PlaybackStatus status, double time,
                              std::optional<quorel_store::VideoMetadata> metadata = std::nullopt) {
    return PlaybackServiceMessage{PlaybackServiceMessage::UpdatePlayback{status, time, 6.0, std::move(metadata)}};
}

std::shared_ptr<const quorel_sample::VideoSample> frame(std::uint32_t width, std::uint32_t height) {
    return std::make_shared<const quorel_window::tool::PlaneSample>(
        quorel_window::tool::filled_sample(quorel_sample::VideoSampleFormat::NV12, width, height, {16, 128, 128}));
}

// The actor over its own store, command channel, window channel and stubs.
class Harness {
public:
    // Sets up everything the actor touches and keeps the far ends: the receivers of its commands
    // and window requests, and the list of stubs. The actor starts before the two projects are
    // created. Their sizes differ, so a service's resolution tells which project it was started
    // for.
    Harness() {
        // The log is shared by the tests of the process, so lines of an earlier one are thrown
        // away first.
        quorel_log::testing::captured_log().take();
        auto [commands, command_receiver] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(10000);
        commands_.emplace(std::move(command_receiver));
        auto [window_requests, window_receiver] =
            quorel_async::mpsc::channel<window::WindowActorRequest>(window::kRequestCapacity);
        window_.emplace(std::move(window_receiver));
        auto [events, first_subscriber] =
            quorel_async::broadcast::channel<window::WindowActorEvent>(window::kEventCapacity);
        const quorel::ipc::IpcName name{quorel::ipc::IpcName::Kind::Path, (home_.path() / "main.sock").string()};
        auto ipc = runtime_.block_on(quorel::ipc::IpcManager::create(name));
        EXPECT_TRUE(ipc.has_value());
        window::WindowActorHandle windows(std::move(window_requests), std::move(events),
                                          quorel_async::CancellationToken(), quorel_async::CancellationToken());
        // Captures a pointer to the member, since the actor calls this long after the constructor
        // has returned.
        playback::SpawnProcess spawn = [services = &services_](quorel_store::PlaybackArgs args) {
            return spawn_stub(services, std::move(args));
        };
        handle_.emplace(playback::start(runtime_.executor(),
                                        {std::move(*ipc), consumer_, store_, std::move(commands), std::move(windows)},
                                        std::move(spawn)));
        apply(project_command("p", 1280, 720));
        apply(project_command("q", 640, 360));
    }

    void apply(const std::string& line) {
        auto command = quorel_store::from_json_text<quorel_store::GenericCommand>(line);
        ASSERT_TRUE(command.has_value()) << line;
        // Blocks until the store has taken the command, so a request made afterwards meets the new
        // state.
        auto applied = runtime_.block_on(store_->apply_command(std::move(*command)));
        ASSERT_TRUE(applied.has_value()) << applied.error().message;
    }
    // Puts the request in the actor's channel and returns; it has not been handled yet. Tests wait
    // for an effect or call `mark`.
    void request(playback::PlaybackActorRequest request) {
        ASSERT_TRUE(handle_->requests().try_send(std::move(request)).has_value());
    }

    // The next command the actor sent, as JSON.
    std::string next_command() {
        // Index 1 is the timer, and an empty optional means that the channel has closed; both are
        // reported as "none" instead of hanging the test.
        auto event = runtime_.block_on(quorel_async::select(commands_->recv_op(), quorel_async::sleep_op(30s)));
        if (event.index() == 1 || !std::get<0>(event)) {
            return "none";
        }
        return quorel_store::to_tree_text(*std::get<0>(event));
    }
    // Takes the command if there is one. A true result means little until the actor has handled
    // what came before, which is what `mark` is for.
    bool no_command() { return !commands_->try_recv().has_value(); }

    // Whether a line holding `text` was logged, waiting for it.
    bool logged(const std::string& text) {
        return eventually([&] { return count_logged(text) > 0; });
    }
    // The lines logged so far that hold `text`.
    std::size_t count_logged(const std::string& text) {
        // Taking the lines empties the shared log, so they are kept in `log_`. Each count covers
        // everything since the harness was built, and asking for one text loses nothing of
        // another.
        for (auto& line : quorel_log::testing::captured_log().take()) {
            log_.push_back(line.message);
        }
        std::size_t found = 0;
        for (const auto& line : log_) {
            found += line.find(text) != std::string::npos ? 1 : 0;
        }
        return found;
    }

    // Waits until the stub was sent `count` messages; they, or what it had.
    static std::vector<std::string> sent(Stub& stub, std::size_t count) {
        // The timeout is not reported here; a caller sees it as a list that is too short.
        eventually([&] { return stub.taken().size() >= count; });
        return stub.taken();
    }
    // Counts from one: `started(2)` is the second service. On a timeout an empty stub is returned,
    // so the test can report the failure and go on.
    std::shared_ptr<Stub> started(std::size_t count) {
        EXPECT_TRUE(eventually([&] { return services_.count() >= count; })) << services_.count();
        return services_.count() >= count ? services_.at(count - 1) : std::make_shared<Stub>();
    }

    // Registers "zz", which is not in the store, and waits for its error:
    // every request before it has been handled then.
    void mark() {
        // Relies on the actor handling its requests in order. Each call leaves one more "Failed to
        // handle" line in the log, so tests that count those lines have to include it.
        request(playback::request::Register{"zz"});
        // The error text is the same each time, so the second call has to wait for the second
        // occurrence.
        ++marks_;
        const std::string error = "Failed to handle playback actor request: Project zz not found";
        EXPECT_TRUE(eventually([&] { return count_logged(error) >= marks_; }));
    }

    quorel_async::Runtime runtime_ = quorel_async::Runtime::multi_thread("playback-actor-test", 2);
    quorel::testing::TempDir home_;
    std::shared_ptr<quorel_store_core::StoreManager> store_ = quorel_store_core::StoreManager::create();
    quorel_shared_pool::ConsumerPool consumer_;
    StubServices services_;
    std::optional<quorel_async::mpsc::Receiver<quorel_store::GenericCommand>> commands_;
    std::optional<quorel_async::mpsc::Receiver<window::WindowActorRequest>> window_;
    std::optional<playback::PlaybackActorHandle> handle_;
    std::vector<std::string> log_;
    // How often `mark` has been called, and so how many of its errors the log must hold.
    std::size_t marks_ = 0;
};

// Compared as a prefix with `rfind(kSnapshot, 0)`, because the sequence number behind it depends
// on how many records the store has sent.
const std::string kSnapshot = "StoreSnapshot";

// One session from start to end. The indices into the sent list build on each other: snapshot,
// pause, patch, seek and play after the end, then play, seek and parameter, eight in all. A
// message that should not be there shifts the rest and fails the next check.
TEST(PlaybackActor, FollowsTheStoreRelaysRequestsAndReportsTheService) {
    Harness h;
    h.request(playback::request::Register{"p"});
    auto stub = h.started(1);
    EXPECT_EQ(stub->args.project_id, "p");
    EXPECT_EQ(stub->args.resolution, (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
    EXPECT_EQ(stub->args.quality, quorel_store::PlaybackQuality::Balanced);
    ASSERT_EQ(Harness::sent(*stub, 1).at(0).rfind(kSnapshot, 0), 0U);

    // The same project again starts nothing and sends no snapshot.
    h.request(playback::request::Register{"p"});
    // Sent so that something must follow: a second snapshot from the repeated registration would
    // stand at index 1 in its place.
    h.request(playback::request::Pause{});
    EXPECT_EQ(Harness::sent(*stub, 2).at(1), "Pause");
    // Records of any project go through.
    h.apply(R"({"kind":{"kind":"project.name.update","name":"Other"},"scope":{"kind":"Project","project_id":"q"}})");
    EXPECT_EQ(Harness::sent(*stub, 3).at(2).rfind("StorePatch", 0), 0U);

    // After `End`, a play starts over.
    quorel_store::VideoMetadata layers{{quorel_store::VideoLayerMetadata{"Screen:0", 1, 2, 30, 40, 5}}};
    stub->send(update(quorel_store::PlaybackStatus::End, 5.0, layers));
    // Waiting for the command also makes sure that the actor has taken in the `End` report before
    // the play is requested; the two come from different channels.
    EXPECT_EQ(h.next_command(),
              R"({"interaction":null,"kind":{"duration":6.0,"kind":"playback.update","status":{"kind":"End"},"time":5.0,)"
              R"("video_metadata":{"layers":[{"border_radius":5,"height":40,"id":"Screen:0","width":30,"x":1,"y":2}]}},)"
              R"("scope":{"kind":"Project","project_id":"p"},"source_window":null,"transaction":null})");
    h.request(playback::request::Play{});
    auto restarted = Harness::sent(*stub, 5);
    EXPECT_EQ(std::vector<std::string>(restarted.begin() + 3, restarted.end()),
              (std::vector<std::string>{"Seek 0.000000", "Play"}));
    // A report without metadata clears it; a play after `Paused` is sent alone.
    stub->send(update(quorel_store::PlaybackStatus::Paused, 1.0));
    // The missing metadata must appear as an explicit null, so that the layers of the earlier
    // report do not stay in the store.
    EXPECT_NE(h.next_command().find(R"("time":1.0,"video_metadata":null})"), std::string::npos);
    h.request(playback::request::Play{});
    h.request(playback::request::Seek{2.5});
    h.request(playback::request::SetParameter{"skip_transitions", "true"});
    auto sent = Harness::sent(*stub, 8);
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 5, sent.end()),
              (std::vector<std::string>{"Play", "Seek 2.500000", "SetParameter skip_transitions=true"}));

    // Frames go to the window actor under "playback".
    stub->send(PlaybackServiceMessage{
        PlaybackServiceMessage::VideoPacket{quorel_sample::video::serialization::serialize(*frame(4, 2))}});
    // Reads from the test's end of the window channel, where no window actor is running.
    auto pushed = h.runtime_.block_on(h.window_->recv());
    ASSERT_TRUE(pushed.has_value());
    const auto& frames = std::get<window::request::PushFrames>(*pushed).frames;
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].channel, "playback");
    EXPECT_EQ(frames[0].sample->width(), 4U);

    // Another project's unregistration keeps the session; its own ends it.
    h.request(playback::request::Unregister{"q"});
    // This line shows that the request has been handled, so the check that the stub still lives is
    // not made too early.
    EXPECT_TRUE(h.logged("Attempted to unregister project q from playback actor, but it is not registered"));
    EXPECT_FALSE(stub->dropped);
    h.request(playback::request::Unregister{"p"});
    EXPECT_TRUE(eventually([&] { return stub->dropped.load(); }));
    // Without a session, requests are dropped silently.
    for (playback::PlaybackActorRequest dropped :
         {playback::PlaybackActorRequest(playback::request::Play{}), playback::PlaybackActorRequest(playback::request::Pause{}),
          playback::PlaybackActorRequest(playback::request::Seek{1}),
          playback::PlaybackActorRequest(playback::request::SetParameter{"k", "v"}),
          playback::PlaybackActorRequest(playback::request::Unregister{"p"})}) {
        h.request(std::move(dropped));
    }
    h.mark();
    // The single failure is the one that `mark` provokes.
    EXPECT_EQ(h.count_logged("Failed to handle playback actor request"), 1U);
    EXPECT_EQ(h.count_logged("Attempted to unregister"), 1U);
    EXPECT_EQ(stub->taken().size(), 8U);
    EXPECT_EQ(h.services_.count(), 1U);
    EXPECT_TRUE(h.no_command());
}

// A record broadcast while the service starts is in its snapshot: only the
// records after the snapshot follow it.
TEST(PlaybackActor, SendsOnlyTheRecordsThatFollowTheSnapshot) {
    Harness h;
    quorel_async::CancellationToken release;
    {
        std::lock_guard lock(h.services_.mutex);
        // Set before the registration, so that the spawn it causes is the one that stops.
        h.services_.hold = release;
    }
    h.request(playback::request::Register{"p"});
    // Once the token has been taken out, the spawn is under way, and the record applied next falls
    // between the start and the snapshot.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(h.services_.mutex);
        return !h.services_.hold.has_value();
    }));
    h.apply(R"({"kind":{"kind":"project.name.update","name":"Before"},"scope":{"kind":"Project","project_id":"q"}})");
    release.cancel();
    auto stub = h.started(1);
    const std::string snapshot = Harness::sent(*stub, 1).at(0);
    ASSERT_EQ(snapshot.rfind(kSnapshot + " ", 0), 0U);
    // The number follows the prefix and one space. With "StoreSnapshot 3" it is 3, and the next
    // message must be "StorePatch 4"; a "StorePatch 3" would mean that the actor had sent a record
    // the snapshot already contains.
    const auto sequence = std::stoul(snapshot.substr(kSnapshot.size() + 1));
    h.apply(R"({"kind":{"kind":"project.name.update","name":"After"},"scope":{"kind":"Project","project_id":"q"}})");
    EXPECT_EQ(Harness::sent(*stub, 2), (std::vector<std::string>{snapshot, "StorePatch " + std::to_string(sequence + 1)}));
}

// Only a service that ended unasked and failed is restarted: a second later
// (the first of the back-off's pauses), for the same project, with a fresh
// snapshot, then a seek to its last time.
TEST(PlaybackActor, RestartsOnlyACrashedService) {
    // Each case ends the session in its own way; `restarted` is true just for the service that
    // failed by itself.
    struct Case {
        std::string name;
        std::function<void(Harness&, Stub&)> end;
        bool restarted;
    };
    const Case cases[] = {
        {"exit 1", [](Harness&, Stub& stub) { stub.exit(false); }, true},
        {"exit 0", [](Harness&, Stub& stub) { stub.exit(true); }, false},
        {"unregistered", [](Harness& h, Stub&) { h.request(playback::request::Unregister{"p"}); }, false},
        {"replaced", [](Harness& h, Stub&) { h.request(playback::request::Register{"q"}); }, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Harness h;
        h.request(playback::request::Register{"p"});
        auto first = h.started(1);
        // `End` at 3.5 sets up two checks: the time must come back as a seek, and the status must
        // not survive the restart.
        first->send(update(quorel_store::PlaybackStatus::End, 3.5));
        ASSERT_NE(h.next_command(), "none");
        test.end(h, *first);
        EXPECT_TRUE(h.logged("Playback service handle closed"));
        // The actor has either dropped the service or asked for its status; until then it cannot
        // have decided anything about a restart.
        EXPECT_TRUE(eventually([&] { return first->dropped || first->state_read; }));
        if (test.restarted) {
            EXPECT_TRUE(h.logged("Detected that playback service has crashed, restarting in 1000 ms..."));
            EXPECT_TRUE(h.logged("Restarting playback session..."));
            auto second = h.started(2);
            EXPECT_EQ(second->args.project_id, "p");
            auto sent = Harness::sent(*second, 2);
            ASSERT_EQ(sent.size(), 2U);
            EXPECT_EQ(sent[0].rfind(kSnapshot, 0), 0U);
            EXPECT_EQ(sent[1], "Seek 3.500000");
            // The new session starts `Paused`: a play is not preceded by a seek to 0.
            h.request(playback::request::Play{});
            // Had `End` been carried over, a "Seek 0.000000" would stand here before the play.
            EXPECT_EQ(Harness::sent(*second, 3).at(2), "Play");
            EXPECT_TRUE(first->dropped);
        } else {
            // Lets the actor work through its requests first, so the absence of restart lines is
            // not checked too early.
            h.mark();
            EXPECT_EQ(h.count_logged("Detected that playback service has crashed"), 0U);
            EXPECT_EQ(h.count_logged("Restarting playback session..."), 0U);
            // The replaced session's second service belongs to "q" and is no restart.
            EXPECT_EQ(h.services_.count(), test.name == "replaced" ? 2U : 1U);
        }
    }
}

// A service that crashes again where the restart put it, before it moved,
// is not put there a third time; once one moves on, a crash puts the next
// back where that one was.
TEST(PlaybackActor, AServiceThatCrashesAgainWhereARestartPutItIsNotPutThereAThirdTime) {
    // Goes through three crashes in a row, so the test really waits the pauses of 1, 2 and 4 s
    // between them.
    Harness h;
    h.request(playback::request::Register{"p"});
    auto first = h.started(1);
    first->send(update(quorel_store::PlaybackStatus::Paused, 3.5));
    // The report must have reached the actor before the crash, or it would not know the time to
    // return to.
    ASSERT_NE(h.next_command(), "none");
    first->exit(false);
    auto second = h.started(2);
    EXPECT_EQ(Harness::sent(*second, 2).at(1), "Seek 3.500000");
    // Ends before it reports anything: it still stands where it was put.
    second->exit(false);
    auto third = h.started(3);
    EXPECT_TRUE(h.logged("Playback service crashed again at 3.5 s after its restart there; starting it from the "
                         "beginning instead"));
    // Gives a seek that should not be there the time to arrive before the messages are counted.
    h.mark();
    const auto handed = third->taken();
    // Just the snapshot was sent: the third service starts at the beginning.
    ASSERT_EQ(handed.size(), 1U);
    EXPECT_EQ(handed[0].rfind(kSnapshot, 0), 0U);

    third->send(update(quorel_store::PlaybackStatus::Paused, 1.25));
    ASSERT_NE(h.next_command(), "none");
    third->exit(false);
    auto fourth = h.started(4);
    // The third service had reported 1.25, so it had moved, and its position is used again.
    EXPECT_EQ(Harness::sent(*fourth, 2).at(1), "Seek 1.250000");
}

// Crashes in a row wait 1, 2, 4 ... 30 s; a service that ran a while counts
// as healthy and starts the count again; the fifth in a row is told once.
TEST(PlaybackActor, RestartsBackOffAndTellTheUserOnce) {
    using Clock = playback::RestartBackOff::Clock;
    using std::chrono::seconds;
    // How long the service ran before it crashed, the pause expected after that, and whether the
    // user is told at this crash.
    struct Step {
        seconds ran;
        seconds delay;
        bool told;
    };
    // The pauses double from 1 to 16 s, and the next is 30, not 32. A run of 59 s still continues
    // the row, one of 60 s starts it again at 1 s. The second row reaches 16 s too, but without
    // telling the user a second time.
    const Step steps[] = {
        {seconds(2), seconds(1), false},   {seconds(2), seconds(2), false},  {seconds(0), seconds(4), false},
        {seconds(59), seconds(8), false},  {seconds(1), seconds(16), true},  {seconds(1), seconds(30), false},
        {seconds(1), seconds(30), false},  {seconds(60), seconds(1), false}, {seconds(1), seconds(2), false},
        {seconds(1), seconds(4), false},   {seconds(1), seconds(8), false},  {seconds(1), seconds(16), false},
    };
    playback::RestartBackOff back_off;
    // The time is made up and passed in, so no step really waits. It advances by each run and each
    // pause, as it would with a real service.
    Clock::time_point now{};
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        back_off.started(now);
        now += step.ran;
        const auto decision = back_off.crashed(now);
        EXPECT_EQ(decision.delay, step.delay);
        EXPECT_EQ(decision.tell_user, step.told);
        now += decision.delay;
    }
}

TEST(PlaybackActor, RestartsWithTheCurrentSettingsAndFailsForAGoneProject) {
    Harness h;
    // With no session there is nothing to restart; the same request is repeated at the end of the
    // test, which is why the count there is 2.
    h.request(playback::request::Restart{});
    EXPECT_TRUE(h.logged("Requested to restart a playback session, but no session is present"));
    h.request(playback::request::Register{"p"});
    auto first = h.started(1);
    // A failed spawn for another project keeps the running session.
    h.services_.fail_next = "cannot start";
    h.request(playback::request::Register{"q"});
    EXPECT_TRUE(h.logged("Failed to handle playback actor request: cannot start"));
    h.request(playback::request::Pause{});
    // The old service still receives requests, so the failed start for "q" did not replace it.
    EXPECT_EQ(Harness::sent(*first, 2).at(1), "Pause");

    h.apply(R"({"kind":{"kind":"settings.playback_quality.update","playback_quality":{"kind":"Fastest"}}})");
    h.apply(R"({"kind":{"kind":"project.render_target.update","target":{"template":"youtube","width":800,)"
            R"("height":600}},"scope":{"kind":"Project","project_id":"p"}})");
    // The handle's own method, where the other restarts in this test go through the request
    // channel directly.
    ASSERT_TRUE(h.runtime_.block_on(h.handle_->restart()).has_value());
    auto second = h.started(2);
    // Quality and resolution are read from the store at the restart; the first service was started
    // with the earlier values.
    EXPECT_EQ(second->args.quality, quorel_store::PlaybackQuality::Fastest);
    EXPECT_EQ(second->args.resolution, (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
    EXPECT_TRUE(first->dropped);
    // No report had come from the first service, so its last time is still 0.
    EXPECT_EQ(Harness::sent(*second, 2).at(1), "Seek 0.000000");

    // A project that left the store leaves the actor without a session.
    h.apply(R"({"kind":{"kind":"project.close"},"scope":{"kind":"Project","project_id":"p"}})");
    ASSERT_TRUE(h.runtime_.block_on(h.handle_->restart()).has_value());
    EXPECT_TRUE(h.logged("Failed to handle playback actor request: Project p not found"));
    // The old service is gone although no new one could start. This differs from the failed
    // registration above, which left the running session alone.
    EXPECT_TRUE(eventually([&] { return second->dropped.load(); }));
    h.request(playback::request::Restart{});
    h.mark();
    EXPECT_EQ(h.count_logged("Requested to restart a playback session, but no session is present"), 2U);
    EXPECT_EQ(h.services_.count(), 2U);
}

// The seek after a restart goes straight to the new service when the
// actor's own channel is full.
TEST(PlaybackActor, TheSeekAfterARestartSkipsAFullChannel) {
    Harness h;
    h.request(playback::request::Register{"p"});
    auto first = h.started(1);
    first->send(update(quorel_store::PlaybackStatus::Paused, 2.0));
    ASSERT_NE(h.next_command(), "none");
    // The channel fills while the new service starts.
    quorel_async::CancellationToken release;
    {
        std::lock_guard lock(h.services_.mutex);
        h.services_.hold = release;
    }
    h.request(playback::request::Restart{});
    // The old service is dropped before the new one is started, so by now the restart request has
    // left the channel and the actor is held in the spawn. The channel is empty and nobody reads
    // it.
    EXPECT_TRUE(eventually([&] { return first->dropped.load(); }));
    std::size_t queued = 0;
    // Fills the channel until it refuses, which must take exactly its capacity.
    while (h.handle_->requests().try_send(playback::request::Seek{7.0}).has_value()) {
        ++queued;
    }
    EXPECT_EQ(queued, playback::kRequestCapacity);
    release.cancel();
    auto second = h.started(2);
    // A snapshot, the seek of the restart and all the queued seeks.
    auto sent = Harness::sent(*second, 2 + queued);
    ASSERT_EQ(sent.size(), 2 + queued);
    // The seek to the old time comes ahead of the queued ones. Behind them, it would move the
    // playback back after the user's own seeks.
    EXPECT_EQ(sent.at(1), "Seek 2.000000");
    EXPECT_EQ(sent.back(), "Seek 7.000000");
}

TEST(PlaybackActor, ALagResendsTheSnapshot) {
    Harness h;
    h.request(playback::request::Register{"p"});
    auto stub = h.started(1);
    // The first snapshot must be through, or the hold set below would catch it instead of the
    // pause.
    Harness::sent(*stub, 1);
    quorel_async::CancellationToken release;
    {
        std::lock_guard lock(stub->mutex);
        stub->hold = release;
    }
    h.request(playback::request::Pause{});
    // From here on the actor is stuck in a send and reads no store updates.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(stub->mutex);
        return !stub->hold.has_value();
    }));
    // More records than the broadcast keeps, while the actor waits.
    for (std::uint32_t sequence = 100; sequence < 100 + 16384 + 10; ++sequence) {
        h.store_->send_patches({quorel_store::GenericPatchRecord{sequence, {}}});
    }
    release.cancel();
    EXPECT_TRUE(h.logged("Playback actor store update lagged by 10 messages, resending snapshot..."));
    // The actor takes its ready requests and store updates in a random
    // order: the pause, a patch sent before the lag and the fresh snapshot
    // may come in any order after the first snapshot.
    auto sent = Harness::sent(*stub, 4);
    // Searches from the second entry on, since the first is the snapshot of the start and would
    // satisfy the check below it.
    EXPECT_NE(std::find(sent.begin() + 1, sent.end(), "Pause"), sent.end()) << ::testing::PrintToString(sent);
    EXPECT_NE(std::find_if(sent.begin() + 1, sent.end(),
                           [](const std::string& m) { return m.rfind(kSnapshot, 0) == 0; }),
              sent.end())
        << ::testing::PrintToString(sent);
}

// Without a session a packet is still opened, which maps and releases its
// buffer, and a report sends no command.
TEST(PlaybackActor, PacketsWithoutASessionAreOpenedAndDropped) {
    Harness h;
    // The process id keeps the pool's name apart from that of another run on the same machine.
    const std::string scope = "playbackactor" + std::to_string(::getpid());
    // Without a delay a buffer goes as soon as its last sample is released, which the stale packet
    // below needs.
    const quorel_shared_pool::ProducerPool pool(quorel_shared_pool::SharedPoolConfig{.drop_delay_ms = 0, .name = scope});
    auto stale_sample = quorel_sample::video::serialization::copy_into_shared_buffer(frame(2, 2), pool).value();
    const auto stale = quorel_sample::video::serialization::serialize(*stale_sample);
    // Releases the buffer that `stale` refers to; the packet stays well formed but leads nowhere.
    stale_sample.reset();
    const auto shared = quorel_sample::video::serialization::copy_into_shared_buffer(frame(2, 2), pool).value();
    const auto packet = quorel_sample::video::serialization::serialize(*shared);
    // The stale packet shows that the actor opens packets even now: it can fail that way just by
    // trying. The other one must pass without a trace.
    for (const auto& sent : {stale, packet}) {
        h.request(playback::request::ServiceMessage{
            std::make_shared<PlaybackServiceMessage>(PlaybackServiceMessage::VideoPacket{sent})});
    }
    h.request(playback::request::ServiceMessage{
        std::make_shared<PlaybackServiceMessage>(update(quorel_store::PlaybackStatus::Playing, 1.0))});
    h.mark();
    EXPECT_EQ(h.count_logged("Failed to deserialize video packet from playback actor: Shared buffer not found"), 1U);
    EXPECT_TRUE(h.no_command());
    // The good packet was opened but no frame went to the window actor.
    EXPECT_FALSE(h.window_->try_recv().has_value());
    // The test still holds `shared`, so its buffer must be there after the actor has opened and
    // dropped the packet.
    EXPECT_TRUE(quorel_sample::video::serialization::deserialize(packet, h.consumer_).has_value());
}

}  // namespace

namespace {

using quorel::testing::LiveProcess;

// The process ids and arguments of `parent`'s playback services.
std::vector<std::pair<pid_t, std::vector<std::string>>> playback_children(pid_t parent) {
    return quorel::testing::service_children(parent, "playback");
}

// Waits for `text` in the tool's output after `from`, letting it apply the
// actors' commands meanwhile.
bool applied(LiveProcess& sim, const std::string& text, std::size_t from) {
    return quorel::testing::apply_until_output(sim, text, 60s, from);
}

// Goes on one character after each match, so overlapping matches count: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

bool eventually_in(LiveProcess& sim, const std::string& text, std::size_t count = 1) {
    return eventually([&] {
        // The result is not used. The call waits up to 50 ms for another line of output, which
        // paces the loop, while the text itself is looked for in the error output.
        sim.wait_for_output("\n", 50ms, sim.out().size());
        return count_of(sim.err(), text) >= count;
    });
}

}  // namespace

// The tool runs the real actor: services of its own executable on a sound
// server of the test's own, for a project that a command created.
TEST(PlaybackActorSim, PreviewsAProjectAndRestartsItsCrashedService) {
    quorel_sound_test::SoundServer sound;
    ASSERT_EQ(sound.error(), "");
    quorel::testing::TempDir home;
    auto env = quorel::testing::test_env(home.path());
    // PulseAudio clients read the server's address from this variable, so the services play to the
    // test's own server and not to the desktop's.
    env["PULSE_SERVER"] = sound.address();
    const std::string project = quorel::media_test::screen_project(home.path());
    ASSERT_FALSE(project.empty());
    LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-actor-sim", {}, env);
    // Two lines of input: a store command that creates the project, then an operation of the tool
    // that registers it with the actor.
    sim.write_input(R"({"kind":{"kind":"project.create","project":)" + project +
                    R"(},"scope":{"kind":"Project","project_id":"p"}})"
                    "\n"
                    R"({"op":"playback_register","project_id":"p"})"
                    "\n");
    ASSERT_TRUE(sim.wait_for_output("reply null\n", 60s)) << sim.out() << sim.err();
    ASSERT_TRUE(eventually([&] { return playback_children(sim.pid()).size() == 1; }));
    // The process id is kept, to kill exactly this service and to tell its successor from it.
    const auto [first, args] = playback_children(sim.pid()).at(0);
    ASSERT_EQ(args.size(), 6U);
    // The fifth argument, the value of `--ipc`, is left out of the comparison; the last is checked
    // on its own.
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
              (std::vector<std::string>{"service", "--service", "playback", "--ipc"}));
    EXPECT_EQ(args.back(), "--enable-gpu");

    EXPECT_TRUE(applied(sim,
                        R"(command {"interaction":null,"kind":{"duration":40.0,"kind":"playback.update","status":)"
                        R"({"kind":"Paused"},"time":0.0,"video_metadata":null},"scope":{"kind":"Project",)"
                        R"("project_id":"p"},"source_window":null,"transaction":null})",
                        0))
        << sim.out() << sim.err();
    // Paused, the HD frame at the project's size.
    EXPECT_TRUE(sim.wait_for_output("window-actor PushFrames playback 1920x1080\n", 60s)) << sim.out() << sim.err();

    // Marks the end of the output so far, so that lines printed before the play cannot satisfy the
    // next checks.
    std::size_t from = sim.out().size();
    sim.write_input(R"({"op":"playback_play"})"
                    "\n");
    EXPECT_TRUE(applied(sim, R"("status":{"kind":"Playing"},"time":)", from)) << sim.out() << sim.err();
    EXPECT_TRUE(applied(sim, R"("video_metadata":{"layers":[{"border_radius":0,"height":1080,"id":"Screen:0",)", from))
        << sim.out();

    // Registering again starts nothing; another project is not registered.
    sim.write_input(R"({"op":"playback_register","project_id":"p"})"
                    "\n"
                    R"({"op":"playback_unregister","project_id":"q"})"
                    "\n");
    EXPECT_TRUE(eventually_in(sim, "Attempted to unregister project q from playback actor, but it is not registered"));
    // The warning about "q" comes from the later of the two requests, so the repeated registration
    // has been handled as well by now.
    EXPECT_EQ(playback_children(sim.pid()).size(), 1U);

    // A crash is restarted after the first pause of the back-off.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(eventually_in(sim, "Detected that playback service has crashed, restarting in 1000 ms...")) << sim.err();
    EXPECT_TRUE(eventually_in(sim, "Restarting playback session..."));
    // One child with another process id; the count alone would also hold for the killed one.
    EXPECT_TRUE(eventually([&] {
        auto children = playback_children(sim.pid());
        return children.size() == 1 && children[0].first != first;
    }));

    // Unregistering ends the service for good.
    sim.write_input(R"({"op":"playback_unregister","project_id":"p"})"
                    "\n");
    // The second such line: the first came from the crash.
    EXPECT_TRUE(eventually_in(sim, "Playback service handle closed", 2)) << sim.err();
    EXPECT_TRUE(eventually([&] { return playback_children(sim.pid()).empty(); }));
    sim.write_input(R"({"op":"playback_restart"})"
                    "\n"
                    R"({"op":"playback_register","project_id":"zz"})"
                    "\n");
    EXPECT_TRUE(eventually_in(sim, "Requested to restart a playback session, but no session is present"));
    EXPECT_TRUE(eventually_in(sim, "Failed to handle playback actor request: Project zz not found"));
    // Ending the service by unregistering must not have been taken for another crash.
    EXPECT_EQ(count_of(sim.err(), "Detected that playback service has crashed"), 1U);
    EXPECT_TRUE(playback_children(sim.pid()).empty());
    sim.close_input();
    EXPECT_EQ(sim.wait(60s), 0) << sim.err();
}

// Real services killed as each comes back: the fifth crash in a row tells
// the user once, and the tool (sanitized, as the main process) lives on to
// end cleanly.
TEST(PlaybackActorSim, TellsTheUserOnceThatThePreviewKeepsStopping) {
    quorel_sound_test::SoundServer sound;
    ASSERT_EQ(sound.error(), "");
    quorel::testing::TempDir home;
    auto env = quorel::testing::test_env(home.path());
    env["PULSE_SERVER"] = sound.address();
    const std::string project = quorel::media_test::screen_project(home.path());
    ASSERT_FALSE(project.empty());
    LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-actor-sim", {}, env);
    sim.write_input(R"({"kind":{"kind":"project.create","project":)" + project +
                    R"(},"scope":{"kind":"Project","project_id":"p"}})"
                    "\n"
                    R"({"op":"playback_register","project_id":"p"})"
                    "\n");
    ASSERT_TRUE(sim.wait_for_output("reply null\n", 60s)) << sim.out() << sim.err();
    // No process has this id, so the first service already counts as a new one.
    pid_t service = -1;
    // The pauses announced after each of the five crashes. The test sits through the first four,
    // 15 s together, and does not wait for a service after the fifth.
    const long delays[] = {1000, 2000, 4000, 8000, 16000};
    for (std::size_t crash = 0; crash < std::size(delays); ++crash) {
        SCOPED_TRACE(crash + 1);
        // Waits for a process id that differs from the last one killed; otherwise a service that
        // has not been reaped yet could be killed twice.
        ASSERT_TRUE(eventually([&] {
            auto children = playback_children(sim.pid());
            return children.size() == 1 && children[0].first != service;
        })) << sim.err();
        service = playback_children(sim.pid()).at(0).first;
        ASSERT_EQ(::kill(service, SIGKILL), 0);
        ASSERT_TRUE(eventually_in(sim, "Detected that playback service has crashed, restarting in " +
                                           std::to_string(delays[crash]) + " ms..."))
            << sim.err();
    }
    const std::string told = R"("title":"The preview keeps stopping")";
    EXPECT_TRUE(applied(sim, told, 0)) << sim.out() << sim.err();
    // Comes during the pause of 16 s after the fifth crash, so the tool has to end with a restart
    // still pending.
    sim.write_input(R"({"op":"playback_unregister","project_id":"p"})"
                    "\n");
    sim.close_input();
    EXPECT_EQ(sim.wait(60s), 0) << sim.err();
    // Counted after the tool has ended, when its output is complete, so a second notice could not
    // slip in later.
    EXPECT_EQ(count_of(sim.out(), told), 1U);
    EXPECT_EQ(count_of(sim.err(), "ERROR: AddressSanitizer"), 0U) << sim.err();
}

// The application previews a project that its editor registers.
TEST(PlaybackActorSim, TheHeadlessApplicationStartsThePlaybackService) {
    quorel_sound_test::SoundServer sound;
    ASSERT_EQ(sound.error(), "");
    quorel::testing::TempDir home;
    auto env = quorel::testing::headless_main_env(home.path());
    env["PULSE_SERVER"] = sound.address();
    const std::string project = quorel::media_test::screen_project(home.path());
    ASSERT_FALSE(project.empty());
    LiveProcess app(quorel::testing::quorel_binary().string(), {}, env);
    // The registration is a command here, scoped to the project, and not an operation as in the
    // tool: it takes the way through the application.
    app.write_input(R"({"kind":{"kind":"project.create","project":)" + project +
                    R"(},"scope":{"kind":"Project","project_id":"p"}})"
                    "\n"
                    R"({"kind":{"kind":"request.playback.register"},"scope":{"kind":"Project","project_id":"p"}})"
                    "\n");
    // Stops before the status and the time: the duration of 40.0 is enough to show that the
    // service has loaded the project and reported back.
    EXPECT_TRUE(app.wait_for_output(R"(command {"interaction":null,"kind":{"duration":40.0,"kind":"playback.update",)",
                                    60s))
        << app.out() << app.err();
    const auto children = playback_children(app.pid());
    ASSERT_EQ(children.size(), 1U);
    EXPECT_EQ(children[0].second.back(), "--enable-gpu");
    // The application is asked to exit by a command; the exit code of 0 shows that it ended in
    // order with a playback service running.
    app.write_input(R"({"kind":{"kind":"request.exit"}})"
                    "\n");
    EXPECT_EQ(app.wait(60s), 0) << app.err();
}
