#pragma once

// The handler's start and stop of a recording, as its loop carries out the
// requests the main messages made. Both hold up the loop while they wait.

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/service/services/local_capture/state.hpp"

namespace quorel::service::services::local_capture {

// Starts a session once every source is ready (delivered or failed). Before
// that the request waits at the back of the request channel, 10 ms a round;
// a stop request made after it cancels it meanwhile. Fails only when the
// status cannot be sent.
boost::asio::awaitable<Status> run_start_request(const std::vector<LocalCaptureSource>& sources,
                                                 LocalCaptureState& state, const CaptureContext& context,
                                                 StartRecordingRequest request, const RequestSender& requests,
                                                 const MediaUpdateSender& media_updates);

// Ends the held session and sends the durations of the sources whose files
// were finished, and the failures of sources not reported yet; waits for
// the workers up to `deadline` when given. Fails only when the messages
// cannot be sent.
boost::asio::awaitable<Status> finalize_session(LocalCaptureState& state, const CaptureContext& context,
                                                std::optional<Instant> deadline = std::nullopt);

// Finalises the session, if there is one, and sends its media updates and the
// status.
boost::asio::awaitable<Status> run_stop_request(LocalCaptureState& state, const CaptureContext& context,
                                                StopRecordingRequest request);

}  // namespace quorel::service::services::local_capture
