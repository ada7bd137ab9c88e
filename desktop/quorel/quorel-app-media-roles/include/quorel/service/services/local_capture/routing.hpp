#pragma once

// What the local-capture handler's loop does with each thing it receives:
// captured packets (readiness, previews, the recording), the main process's
// messages, the recording's media updates and capture errors, and on every
// tick the status and the sources' silence. None of these waits on the
// outgoing queue: a full queue costs the message, not the capture.

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "quorel_capture/error.hpp"
#include "quorel_capture/packet.hpp"
#include "quorel/service/services/local_capture/state.hpp"

namespace quorel::service::services::local_capture {

// Source id → when its latest preview frame was sent.
using PreviewTimes = std::unordered_map<std::string, Instant>;

// The least time between two preview frames of one source of `kind`.
std::chrono::milliseconds preview_interval(quorel_capture::linux::SourceKind kind);

// "2.50% (lagged: 5, total: 200)".
std::string lag_text(std::uint64_t lagged, std::uint64_t total);

Status handle_packet(LocalCaptureState& state, const CaptureContext& context,
                     const quorel_capture::linux::capture::CapturePacket& packet, PreviewTimes& last_preview_at);

// A source whose capture ended with `error`: it counts as settled for
// readiness, so the others are not kept waiting for it.
Status note_failed_source(LocalCaptureState& state, const CaptureContext& context, const std::string& id,
                          std::string error);

Status handle_main_message(LocalCaptureState& state, const CaptureContext& context, const RequestSender& requests,
                           quorel_store::LocalCaptureMainMessage message);

Status forward_media_updates(const LocalCaptureState& state, const CaptureContext& context,
                             quorel_store::MediaUpdate update);

Status send_status(LocalCaptureState& state, const CaptureContext& context);

// Each source the recording dropped for its failure goes out as an error of
// that source with the failure's text; a full queue does not cost it.
Status report_source_failures(const CaptureContext& context,
                              std::vector<record::RecordingSession::SourceFailure> failures);

// A capture error goes out once: a full queue does not cost it.
Status send_error_packet(const CaptureContext& context, const quorel_capture::linux::capture::CaptureErrorPacket& packet);

// A source that has sent nothing a few seconds after its capture started
// (for a screen the desktop asked about, after the asking ended) fails
// alone, once, with the cause in words, and no longer holds the others'
// readiness; one whose desktop still asks the user waits, and its wait is
// logged once. A ready source silent past its limit is reported on each
// tick.
Status check_source_timeouts(const std::vector<LocalCaptureSource>& sources, LocalCaptureState& state,
                             const CaptureContext& context, Instant capture_started_at);

// Why a source that was started sent nothing: "The desktop shares the screen
// but sends no picture" for a screen the desktop shares.
std::string silence_cause(const LocalCaptureSource& source, quorel_capture::linux::capture::screen::SharingStage stage);

// A recorded video source that wrote fewer than 90 % of its frames over the
// last second or so is logged and reported, once a spell, as an error of the
// source: the capture diagnostics hold it.
Status check_source_rates(LocalCaptureState& state, const CaptureContext& context);

}  // namespace quorel::service::services::local_capture
