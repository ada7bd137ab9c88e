#pragma once

// The local-capture actor's handle: the only way from the main process to
// the capture service, and the broadcast of what the service sends back.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/ipc/manager.hpp"
#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/request.hpp"
#include "quorel_async/broadcast.hpp"
#include "quorel_async/broadcast_instances.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_async/mpsc_instances.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_shared_pool/consumer.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/model_service_records.hpp"

namespace quorel_sample {
class VideoSample;
class AudioSample;
}  // namespace quorel_sample

namespace quorel::process::main::runtime::actors::local_capture {

inline constexpr std::size_t kRequestCapacity = 8;
// Rounded up to a ring of 16 by the broadcast.
inline constexpr std::size_t kEventCapacity = 10;

using SourceSpec = quorel_store::LocalCaptureSourceSpecRequest;

namespace request {
// Keeps a session for these sources while the recorder is open, previewed
// or not.
struct PrepareSources {
    std::vector<SourceSpec> sources;
};
// The recorder closed: what `PrepareSources` kept may be dropped once
// nothing previews it.
struct ReleaseSources {};
struct StartPreview {
    std::vector<SourceSpec> sources;
};
struct StopPreview {};
struct StartRecording {
    std::vector<SourceSpec> sources;
    quorel_store::LocalCaptureRecordingOptions options;
};
struct StopRecording {};
struct PauseRecording {};
struct ResumeRecording {};
struct Restart {};
// What the session's watcher read from the service, queued behind the
// other requests.
struct ServiceMessage {
    quorel_store::LocalCaptureServiceMessage message;
};
}  // namespace request

using LocalCaptureActorRequest =
    std::variant<request::PrepareSources, request::StartPreview, request::StopPreview, request::StartRecording,
                 request::StopRecording, request::PauseRecording, request::ResumeRecording, request::Restart,
                 request::ReleaseSources, request::ServiceMessage>;

// The requests' printed names, by variant index, as error texts use them.
inline constexpr std::array<std::string_view, std::variant_size_v<LocalCaptureActorRequest>> kRequestNames = {
    "PrepareSources",  "StartPreview",    "StopPreview", "StartRecording", "StopRecording",
    "PauseRecording",  "ResumeRecording", "Restart",     "ReleaseSources", "ServiceMessage"};

inline std::string_view request_name(const LocalCaptureActorRequest& request) { return kRequestNames[request.index()]; }

namespace event {
struct PreviewVideoPacket {
    std::string source;
    std::shared_ptr<const quorel_sample::VideoSample> packet;
};
struct PreviewAudioPacket {
    std::string source;
    std::shared_ptr<const quorel_sample::AudioSample> packet;
};
// Empty when the session was terminated.
struct StatusUpdate {
    std::optional<quorel_store::LocalCaptureStatus> status;
};
struct MediasFinalized {
    quorel_store::LocalCaptureRecordingContext context;
    std::vector<quorel_store::MediaUpdate> updates;
};
struct ErrorPacket {
    std::optional<std::string> source;
    std::shared_ptr<const quorel_store::LocalCaptureError> error;
};
// The service's process ended without being asked to.
struct ServiceCrashed {};
}  // namespace event

// Copied for every receiver: the samples and errors are shared, never copied.
using LocalCaptureEvent = std::variant<event::PreviewVideoPacket, event::PreviewAudioPacket, event::StatusUpdate,
                                       event::MediasFinalized, event::ErrorPacket, event::ServiceCrashed>;

// What the recording must not miss: the statuses, a take's media updates
// (offsets, durations), the sources' errors and the service's crash. On the
// event broadcast a burst of previews could push them out before the
// recording actor read them: they come on a channel of their own that never
// drops them, in the order the service sent them. The broadcast still
// carries them for those who only watch. The recording actor takes the
// receiver once.
using RecordingEvent =
    std::variant<event::StatusUpdate, event::MediasFinalized, event::ErrorPacket, event::ServiceCrashed>;

// The event as the recording's channel carries it; none for a preview.
inline std::optional<RecordingEvent> recording_event_of(const LocalCaptureEvent& event) {
    return std::visit(
        [](const auto& value) -> std::optional<RecordingEvent> {
            if constexpr (std::is_constructible_v<RecordingEvent, decltype(value)>) {
                return RecordingEvent{value};
            } else {
                return std::nullopt;
            }
        },
        event);
}

// The recording events of one capture session: every copy of the actor's
// handle sends through `sender()` from any runtime thread, and the one
// consumer takes the receiver once. The sender is set at construction and
// never changed, so only the taking of the receiver is under `mutex_`.
class RecordingEventsChannel {
public:
    RecordingEventsChannel() {
        auto [sender, receiver] = quorel_async::mpsc::unbounded_channel<RecordingEvent>();
        sender_.emplace(std::move(sender));
        receiver_.emplace(std::move(receiver));
    }

    const quorel_async::mpsc::UnboundedSender<RecordingEvent>& sender() const { return *sender_; }
    // The receiver the first time; none after.
    std::optional<quorel_async::mpsc::Receiver<RecordingEvent>> take_receiver() {
        std::lock_guard lock(mutex_);
        return std::exchange(receiver_, std::nullopt);
    }

private:
    std::optional<quorel_async::mpsc::UnboundedSender<RecordingEvent>> sender_;
    std::mutex mutex_;
    std::optional<quorel_async::mpsc::Receiver<RecordingEvent>> receiver_;
};

// Requests carry no reply: each operation succeeds once its request is
// queued, and fails only when the actor has ended.
class LocalCaptureActorHandle {
public:
    LocalCaptureActorHandle(quorel_async::mpsc::Sender<LocalCaptureActorRequest> requests,
                            quorel_async::broadcast::Sender<LocalCaptureEvent> events,
                            quorel_async::CancellationToken stop, quorel_async::CancellationToken stopped,
                            std::shared_ptr<RecordingEventsChannel> recording_events =
                                std::make_shared<RecordingEventsChannel>())
        : requests_(std::move(requests)),
          events_(std::move(events)),
          stop_(std::move(stop)),
          stopped_(std::move(stopped)),
          recording_events_(std::move(recording_events)) {}

    boost::asio::awaitable<SendResult> prepare_sources(std::vector<SourceSpec> sources) const;
    boost::asio::awaitable<SendResult> start_preview(std::vector<SourceSpec> sources) const;
    boost::asio::awaitable<SendResult> stop_preview() const;
    boost::asio::awaitable<SendResult> start_recording(std::vector<SourceSpec> sources,
                                                       quorel_store::LocalCaptureRecordingOptions options) const;
    boost::asio::awaitable<SendResult> stop_recording() const;
    boost::asio::awaitable<SendResult> pause_recording() const;
    boost::asio::awaitable<SendResult> resume_recording() const;
    boost::asio::awaitable<SendResult> restart() const;
    boost::asio::awaitable<SendResult> release_sources() const;

    // The events sent from now on.
    quorel_async::broadcast::Receiver<LocalCaptureEvent> subscribe() const { return events_.subscribe(); }
    // Stops the actor and waits until its loop has ended.
    boost::asio::awaitable<void> shutdown() const;

    const quorel_async::mpsc::Sender<LocalCaptureActorRequest>& requests() const { return requests_; }
    // Where the developer tool publishes events of its own.
    const quorel_async::broadcast::Sender<LocalCaptureEvent>& events() const { return events_; }
    const quorel_async::CancellationToken& stop_token() const { return stop_; }
    const quorel_async::CancellationToken& stopped_token() const { return stopped_; }
    // Where the actor (and the developer tool) sends what the recording
    // must not miss.
    const quorel_async::mpsc::UnboundedSender<RecordingEvent>& recording_events() const {
        return recording_events_->sender();
    }
    std::optional<quorel_async::mpsc::Receiver<RecordingEvent>> take_recording_events() const {
        return recording_events_->take_receiver();
    }

private:
    quorel_async::mpsc::Sender<LocalCaptureActorRequest> requests_;
    quorel_async::broadcast::Sender<LocalCaptureEvent> events_;
    quorel_async::CancellationToken stop_;
    quorel_async::CancellationToken stopped_;
    std::shared_ptr<RecordingEventsChannel> recording_events_;
};

struct LocalCaptureInputs {
    quorel::ipc::IpcManager ipc;
    // Opens the shared buffers of the preview packets.
    quorel_shared_pool::ConsumerPool pool;
    CommandSender commands;
    // The program the services start from; empty: the running executable.
    std::string executable;
};

// Starts the actor on `executor` with no session; never fails.
LocalCaptureActorHandle spawn(const quorel_async::Executor& executor, LocalCaptureInputs inputs);

}  // namespace quorel::process::main::runtime::actors::local_capture

// Sent to and received from by the runtime, the handlers and the tests: the
// channels' code compiles once, beside the actor that makes them.
QUOREL_MPSC_EXTERN(quorel::process::main::runtime::actors::local_capture::LocalCaptureActorRequest);
QUOREL_BROADCAST_EXTERN(quorel::process::main::runtime::actors::local_capture::LocalCaptureEvent);
