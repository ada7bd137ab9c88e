// The local-capture actor's handling of the service's messages, fed straight
// into its request channel as a session's watcher feeds them: events for the
// subscribers, the capture-diagnostics commands, and what it does when
// nobody listens or a packet's buffer is gone.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quorel/ipc/manager.hpp"
#include "quorel/process/main/runtime/actors/local_capture/handle.hpp"
#include "quorel/process/main/runtime/actors/local_capture/session.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "run_process.hpp"

namespace quorel::process::main::runtime::actors::local_capture {
namespace {

using namespace std::chrono_literals;
using quorel_store::CommandKind;
using quorel_store::LocalCaptureError;
using quorel_store::LocalCaptureServiceMessage;
using quorel_store::LocalCaptureStatus;

// Bounds each single wait below, not a whole test: a message that never comes ends as an empty
// optional and a failed check instead of a hang.
constexpr auto kLimit = 30s;

// Runs the real actor on a runtime of its own, with the test holding the far ends of its channels:
// requests go in through `send`, store commands come out through `next_command`, and events
// through receivers taken from `handle`.
class Actor {
public:
    Actor() {
        // A socket of the test's own: tests run side by side.
        const quorel::ipc::IpcName name{quorel::ipc::IpcName::Kind::Path, (home.path() / "main.sock").string()};
        auto ipc = runtime.block_on(quorel::ipc::IpcManager::create(name));
        // Without the socket there is no actor to test, and the destructor would dereference an
        // empty `handle`, so the process ends here after recording the failure.
        if (!ipc.has_value()) {
            ADD_FAILURE() << ipc.error();
            std::abort();
        }
        // The actor gets the sender and the test keeps the receiver. A test that never reads its
        // commands must stay within the 16 slots: the recording test below causes three per actor,
        // one for each error with a source.
        auto [sender, receiver] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(16);
        commands.emplace(std::move(receiver));
        handle.emplace(spawn(runtime.executor(), {*ipc, quorel_shared_pool::ConsumerPool(), sender, {}}));
    }
    // Waits for the shutdown while the runtime, the command receiver and the socket's directory
    // still exist; the members are destroyed only after this body, in reverse order of
    // declaration.
    ~Actor() { runtime.block_on(handle->shutdown()); }

    // Returns once the message is queued, not once it is handled, so a test has to wait for a
    // command or an event before it checks any effect. A failed ASSERT here leaves only this
    // function; the calling test goes on.
    void send(LocalCaptureServiceMessage message) {
        LocalCaptureActorRequest request{request::ServiceMessage{std::move(message)}};
        ASSERT_TRUE(handle->requests().blocking_send(std::move(request)).has_value());
    }

    std::optional<quorel_store::GenericCommand> next_command() {
        // The lambda is a coroutine that reads its captures through the closure object. That
        // temporary lives to the end of the full expression, and `block_on` finishes within it, so
        // the capture stays valid across the suspension.
        return runtime.block_on([this]() -> boost::asio::awaitable<std::optional<quorel_store::GenericCommand>> {
            // Two layers come back: the outer one is empty when the limit passes, the inner one
            // when the channel has no command to give. Both are flattened to an empty optional.
            auto command = co_await quorel_async::timeout(kLimit, commands->recv_op());
            co_return command ? std::move(*command) : std::nullopt;
        }());
    }

    std::optional<LocalCaptureEvent> next_event(quorel_async::broadcast::Receiver<LocalCaptureEvent>& events) {
        return runtime.block_on([&events]() -> boost::asio::awaitable<std::optional<LocalCaptureEvent>> {
            auto event = co_await quorel_async::timeout(kLimit, events.recv_op());
            // A timeout and a failed receive look the same to the caller: both give an empty
            // optional.
            if (!event || !*event) {
                co_return std::nullopt;
            }
            co_return std::move(**event);
        }());
    }

    quorel::testing::TempDir home;
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("local-capture-test", 2);
    std::optional<quorel_async::mpsc::Receiver<quorel_store::GenericCommand>> commands;
    std::optional<LocalCaptureActorHandle> handle;
};

LocalCaptureServiceMessage status(LocalCaptureStatus value) {
    return LocalCaptureServiceMessage{LocalCaptureServiceMessage::StatusUpdate{std::move(value)}};
}
LocalCaptureServiceMessage error_packet(std::optional<std::string> source, LocalCaptureError error) {
    return LocalCaptureServiceMessage{LocalCaptureServiceMessage::ErrorPacket{std::move(source), std::move(error)}};
}
LocalCaptureServiceMessage finalized() {
    // The last two values are the offset and the duration; the tests look for the 1.5 again in the
    // event that comes out.
    quorel_store::MediaUpdate update{"screen", "m1", 0.0, 1.5};
    return LocalCaptureServiceMessage{
        LocalCaptureServiceMessage::MediaUpdates{quorel_store::LocalCaptureRecordingContext{"p", "s", "t"}, {update}}};
}
// A 2 x 2 frame in the packet (`owned`), or in a shared buffer nobody made.
LocalCaptureServiceMessage video(bool owned) {
    // Both forms describe the same picture: BGRA takes 4 bytes a pixel, so 2 pixels make a row of
    // 8 bytes and 2 rows make 16. The shared form only refers to its bytes, so it parses here and
    // fails later, when the actor looks for the buffer.
    const std::string data =
        owned ? R"({"Owned":{"format":"BGRA","planes":[{"bytes_per_row":8,"data":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]}]}})"
              : R"({"Shared":{"format":"BGRA","planes":[{"bytes_per_row":8,"offset":0,"size":16}],)"
                R"("shared_ref":{"index":7,"scope":"local-capture-test-gone","size":16,"version":3}}})";
    auto packet = quorel_store::from_json_text<quorel_store::VideoSamplePacket>(
        R"({"data":)" + data + R"(,"height":2,"time":{"timescale":1000000000,"value":0},"width":2})");
    EXPECT_TRUE(packet.has_value()) << packet.error().to_string();
    return LocalCaptureServiceMessage{LocalCaptureServiceMessage::PreviewVideoPacket{"screen", std::move(*packet)}};
}

// Nobody follows the broadcast: the previews are refused; what the
// recording must not miss is kept for it, and an error of a source sets its
// diagnostics all the same.
TEST(LocalCaptureActor, WithoutSubscribersPreviewsAreRefusedAndErrorsStillSetDiagnostics) {
    auto& log = quorel_log::testing::captured_log();
    // Empties the log of whatever earlier tests in this process left, since the lines are compared
    // as a complete list below.
    log.take();
    Actor actor;
    actor.send(status(LocalCaptureStatus{LocalCaptureStatus::Ready{}}));
    actor.send(finalized());
    actor.send(error_packet("mic", LocalCaptureError{LocalCaptureError::SourceNotFound{}}));
    actor.send(video(true));
    // The marker: a ready source sets its diagnostics.
    actor.send(LocalCaptureServiceMessage{LocalCaptureServiceMessage::SourceReady{"cam"}});
    // Commands come in the order of the messages behind them. Once the marker's command for "cam"
    // is here, the four messages before it have been handled, so the log and the recording events
    // can be read without waiting.
    auto command = actor.next_command();
    ASSERT_TRUE(command.has_value());
    const auto* error = command->kind.get_if<CommandKind::CaptureDiagnosticsError>();
    ASSERT_NE(error, nullptr) << quorel_store::to_json_text(*command);
    EXPECT_EQ(error->source, "mic");
    command = actor.next_command();
    ASSERT_TRUE(command.has_value());
    const auto* ready = command->kind.get_if<CommandKind::CaptureDiagnosticsReady>();
    ASSERT_NE(ready, nullptr) << quorel_store::to_json_text(*command);
    EXPECT_EQ(ready->source, "cam");
    EXPECT_FALSE(command->scope.has_value());

    std::vector<std::string> lines;
    for (const auto& line : log.take()) {
        // Other targets may log at the same time; only the actor's own lines count.
        if (line.target == "quorel::process::main::runtime::actors::local_capture") {
            lines.push_back(std::string(quorel_log::level_name(line.level)) + ' ' + line.message);
        }
    }
    // Two of the messages leave a line: the status, as no session exists, and the preview, as
    // nobody takes it. The media update and the error go unheard on the broadcast without a line.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "WARN Received status update for non-existing session",
                         "ERROR Failed to forward video packet to local capture preview actor: channel closed",
                     }));
    // Taken only now, after the messages were handled: the events must have been kept from before
    // anyone asked for them.
    auto recorded = actor.handle->take_recording_events();
    ASSERT_TRUE(recorded.has_value());
    // The index is the event's place in the variant: 0 the status, 1 the finalized media, 2 the
    // error. That is also the order they were sent in, so one counter checks both kind and order.
    for (const std::size_t kind : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
        auto event = recorded->try_recv();
        ASSERT_TRUE(event.has_value()) << kind;
        EXPECT_EQ(event->index(), kind);
    }
}

// What the recording must not miss never waits on the event broadcast: with
// nobody watching, or behind a burst of previews that overruns a
// subscriber's ring, every status, media update and error is there for the
// recording, in the order the service sent them.
TEST(LocalCaptureActor, RecordingEventsAreNeverLostToPreviewsOrToNobodyWatching) {
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "watched" : "nobody watching");
        Actor actor;
        auto recorded = actor.handle->take_recording_events();
        ASSERT_TRUE(recorded.has_value());
        // The receiver can be taken once; a second request gets nothing.
        EXPECT_FALSE(actor.handle->take_recording_events().has_value());
        std::optional<quorel_async::broadcast::Receiver<LocalCaptureEvent>> events;
        if (watched) {
            // Subscribed but never read, so the previews pile up in this receiver's ring.
            events.emplace(actor.handle->subscribe());
        }
        for (int take = 0; take < 3; ++take) {
            const std::string id = "t" + std::to_string(take);
            // Four times the capacity before the error and again after it: each take sends eight
            // rings' worth of previews around its events.
            for (std::size_t preview = 0; preview < 4 * kEventCapacity; ++preview) {
                actor.send(video(true));
            }
            actor.send(error_packet(id, LocalCaptureError{std::string("Camera " + id + " is busy")}));
            for (std::size_t preview = 0; preview < 4 * kEventCapacity; ++preview) {
                actor.send(video(true));
            }
            auto message = finalized();
            // Each take gets its own id, so a lost, repeated or swapped update shows up as a wrong
            // `take_id`.
            message.get_if<LocalCaptureServiceMessage::MediaUpdates>()->context.take_id = id;
            actor.send(std::move(message));
            actor.send(status(LocalCaptureStatus{LocalCaptureStatus::Ready{}}));
        }
        // Reading starts only after all three takes are sent, so up to nine events have to wait in
        // the channel. The actor may still be working through the previews, hence a timed wait and
        // not `try_recv`.
        const auto next = [&]() {
            return actor.runtime.block_on([&]() -> boost::asio::awaitable<std::optional<RecordingEvent>> {
                auto received = co_await quorel_async::timeout(kLimit, recorded->recv_op());
                co_return received ? std::move(*received) : std::nullopt;
            }());
        };
        for (int take = 0; take < 3; ++take) {
            const std::string id = "t" + std::to_string(take);
            auto event = next();
            ASSERT_TRUE(event.has_value());
            const auto* error = std::get_if<event::ErrorPacket>(&*event);
            ASSERT_NE(error, nullptr) << event->index();
            EXPECT_EQ(error->source, id);
            EXPECT_EQ(readable_error(*error->error), "Camera " + id + " is busy");
            // Assigning to `event` ends the life of what `error` points to, so each event is
            // checked in full before the next is fetched.
            event = next();
            ASSERT_TRUE(event.has_value());
            const auto* update = std::get_if<event::MediasFinalized>(&*event);
            ASSERT_NE(update, nullptr) << event->index();
            EXPECT_EQ(update->context.take_id, id);
            ASSERT_EQ(update->updates.size(), 1u);
            EXPECT_EQ(update->updates[0].duration, 1.5);
            event = next();
            ASSERT_TRUE(event.has_value());
            const auto* ready = std::get_if<event::StatusUpdate>(&*event);
            ASSERT_NE(ready, nullptr) << event->index();
            EXPECT_EQ(ready->status, LocalCaptureStatus{LocalCaptureStatus::Ready{}});
        }
    }
}

TEST(LocalCaptureActor, ReportsBecomeEventsInOrderAndErrorsWithASourceSetDiagnostics) {
    auto& log = quorel_log::testing::captured_log();
    log.take();
    Actor actor;
    // Subscribed before the first message, so the opening status finds a listener.
    auto events = actor.handle->subscribe();
    // No session: the status is still broadcast.
    actor.send(status(LocalCaptureStatus{LocalCaptureStatus::Initializing{}}));
    actor.send(error_packet(std::nullopt, LocalCaptureError{LocalCaptureError::ReadySourcePacketTimeout{}}));
    // The quotes inside the text show later whether the diagnostic carries plain text or an
    // escaped JSON string.
    actor.send(error_packet("mic", LocalCaptureError{std::string("Error \"x\"")}));
    // A frame whose buffer is gone is dropped; the next one goes out.
    actor.send(video(false));
    actor.send(video(true));
    actor.send(finalized());

    auto event = actor.next_event(events);
    ASSERT_TRUE(event.has_value());
    const auto* update = std::get_if<event::StatusUpdate>(&*event);
    ASSERT_NE(update, nullptr) << event->index();
    EXPECT_EQ(update->status, LocalCaptureStatus{LocalCaptureStatus::Initializing{}});
    // The error without a source comes first, as sent: it is still an event, though it sets no
    // diagnostic.
    for (const std::optional<std::string>& source : {std::optional<std::string>(), std::optional<std::string>("mic")}) {
        event = actor.next_event(events);
        ASSERT_TRUE(event.has_value());
        const auto* error = std::get_if<event::ErrorPacket>(&*event);
        ASSERT_NE(error, nullptr) << event->index();
        EXPECT_EQ(error->source, source);
    }
    // Directly after the errors comes the owned frame. The frame without a buffer leaves no event,
    // so six messages make five events.
    event = actor.next_event(events);
    ASSERT_TRUE(event.has_value());
    const auto* frame = std::get_if<event::PreviewVideoPacket>(&*event);
    ASSERT_NE(frame, nullptr) << event->index();
    EXPECT_EQ(frame->source, "screen");
    EXPECT_EQ(frame->packet->width(), 2u);
    event = actor.next_event(events);
    ASSERT_TRUE(event.has_value());
    const auto* medias = std::get_if<event::MediasFinalized>(&*event);
    ASSERT_NE(medias, nullptr) << event->index();
    EXPECT_EQ(medias->context.take_id, "t");
    ASSERT_EQ(medias->updates.size(), 1u);
    EXPECT_EQ(medias->updates[0].duration, 1.5);

    // Only the error with a source set a diagnostic, in its readable form.
    auto command = actor.next_command();
    // Had the error without a source set a diagnostic, it would have come first and failed the
    // check for "mic".
    ASSERT_TRUE(command.has_value());
    const auto* diagnostic = command->kind.get_if<CommandKind::CaptureDiagnosticsError>();
    ASSERT_NE(diagnostic, nullptr) << quorel_store::to_json_text(*command);
    EXPECT_EQ(diagnostic->source, "mic");
    EXPECT_EQ(diagnostic->error, R"(Error "x")");
    // No wait is needed: the last event has been received, so both errors were handled long
    // before.
    EXPECT_FALSE(actor.commands->try_recv().has_value());

    std::vector<std::string> warnings;
    for (const auto& line : log.take()) {
        if (line.target == "quorel::process::main::runtime::actors::local_capture") {
            warnings.push_back(line.message);
        }
    }
    // Stops the test before the indexing below if a line is missing. The second text is compared
    // only by its start, as the cause follows it.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Received status update for non-existing session");
    EXPECT_TRUE(warnings[1].starts_with("Failed to deserialize video packet from local capture preview actor: "))
        << warnings[1];
}

}  // namespace
}  // namespace quorel::process::main::runtime::actors::local_capture
