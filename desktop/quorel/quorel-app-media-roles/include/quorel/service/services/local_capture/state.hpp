#pragma once

// What the local-capture handler's loop keeps between passes, and what the
// routines it calls are given with it. Everything here belongs to the
// handler's one task: nothing is locked.

#include <cstdint>
#include <functional>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_capture/screen_session.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel/service/services/local_capture/record.hpp"
#include "quorel/service/services/local_capture/types.hpp"

namespace quorel::service::services::local_capture {

struct LocalCaptureState {
    std::optional<record::RecordingSession> session;
    std::optional<Instant> last_status_log;
    // The sources that have delivered at least one packet.
    std::unordered_set<std::string> ready_sources;
    // The sources whose capture ended with an error, by id, with the error's
    // text: readiness does not wait for them, and a take that starts later
    // leaves them out.
    std::unordered_map<std::string, std::string> failed_sources;
    std::unordered_map<std::string, Instant> last_packet_at;
    // For a screen whose desktop asked the user what to share, or a window
    // that was away (unmapped): when that was last seen. Its wait for a
    // first packet counts from there, not from the capture's start.
    std::unordered_map<std::string, Instant> asked_until;
    LastVideoSamples last_video_samples;
    // Packets lost to lag, and packets received plus lag reports.
    std::uint64_t lagged = 0;
    std::uint64_t total = 0;
    // Every requested source has delivered or failed; never cleared.
    bool ready = false;
    // How many recording requests were made, numbering them.
    std::uint64_t requests_made = 0;
    // Start requests numbered below this were cancelled by a stop request.
    std::uint64_t starts_cancelled_below = 0;
};

// Where the service's messages go. Messages are offered without waiting on
// the packet path, and waited for only where the handler may wait.
class Outgoing {
public:
    using Message = quorel_store::LocalCaptureServiceMessage;

    virtual ~Outgoing() = default;
    // True once queued, false when the queue is full (the message is lost);
    // fails with "Service IPC channel closed", or when the message has no
    // JSON form.
    virtual std::expected<bool, std::string> try_send(const Message& message) = 0;
    // Waits for room.
    virtual boost::asio::awaitable<Status> send(Message message) = 0;
    // Hands the message to a task that waits for room and sends it then.
    virtual void send_later(Message message) = 0;
};

// What the routines share besides the state.
struct CaptureContext {
    // The ids of the requested sources, in request order; readiness waits
    // for all of them.
    std::vector<std::string> requested;
    Outgoing& outgoing;
    NowFunction now = [] { return Clock::now(); };
    // How recording sessions create their encoders.
    record::encoder::EncoderFactory create_encoder = quorel_encode::create_encoder;
    // The capture's record of windows going away and coming back; none
    // without a capture.
    VisibilityFunction visibility_changes;
    // Where a screen source's sharing stands; None for every source without
    // a capture.
    std::function<quorel_capture::linux::capture::screen::SharingStage(const std::string&)> sharing_stage;
    // Every screen still asking the desktop gives up, its prompt closed.
    std::function<void()> give_up_asking;
};

}  // namespace quorel::service::services::local_capture
