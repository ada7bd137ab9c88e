#pragma once

// Screen sessions of the portal back-end: like the X11 sessions (a thread
// per entry, posted start and stop, one frame a tick into the capture's
// pool), fed by the newest frame of the portal's PipeWire stream.

#include <expected>

#include "quorel_capture/error.hpp"
#include "quorel_capture/options.hpp"
#include "quorel_capture/packet.hpp"
#include "quorel_capture/screen_session.hpp"
#include "quorel_capture/screencast_portal.hpp"
#include "quorel_shared_pool/producer.hpp"

namespace quorel_capture::linux::capture::screen::portal_session {

// Starts the portal session on a thread of its own (the portal may ask the
// user) and returns without waiting for it: the session's frames come once
// its stream is open. A stream that cannot be opened fails that session
// alone: it ends at its start with an error packet ("Screen sharing was
// cancelled" when the user said no).
std::expected<ScreenSession, CaptureError> start(const ScreenCaptureConfig& entry,
                                                 quorel_sample::VideoSampleFormat format, const PacketSender& screens,
                                                 const ErrorSender& errors,
                                                 const quorel_shared_pool::ProducerPool& pool);

}  // namespace quorel_capture::linux::capture::screen::portal_session
