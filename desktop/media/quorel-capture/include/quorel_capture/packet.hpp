#pragma once

// What the capture's broadcasts carry: samples with the source that made
// them, and the errors that ended sessions.

#include <memory>
#include <variant>

#include "quorel_async/broadcast.hpp"
#include "quorel_capture/error.hpp"
#include "quorel_capture/source.hpp"
#include "quorel_sample/audio.hpp"
#include "quorel_sample/video.hpp"

namespace quorel_capture::linux::capture {

// What the microphone, camera and screen broadcasts carry. Copies share the
// sample, never its bytes.
struct CapturePacket {
    struct Video {
        std::shared_ptr<const quorel_sample::VideoSample> sample;
        SharedSource source;
    };
    struct Audio {
        std::shared_ptr<const quorel_sample::AudioSample> sample;
        SharedSource source;
    };
    std::variant<Video, Audio> value;

    const SharedSource& source() const {
        return std::visit([](const auto& packet) -> const SharedSource& { return packet.source; }, value);
    }
};

// The error that ended a session, with the source whose session it was.
struct CaptureErrorPacket {
    std::shared_ptr<const CaptureError> error;
    // Always set by the sessions of this library.
    SharedSource source;
};

using PacketReceiver = quorel_async::broadcast::Receiver<CapturePacket>;
using ErrorReceiver = quorel_async::broadcast::Receiver<CaptureErrorPacket>;

using PacketSender = quorel_async::broadcast::Sender<CapturePacket>;
using ErrorSender = quorel_async::broadcast::Sender<CaptureErrorPacket>;

}  // namespace quorel_capture::linux::capture
