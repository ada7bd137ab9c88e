#pragma once

// Microphone sessions: one thread per microphone entry of a capture, with a
// PulseAudio record stream of its own in 32-bit float. The thread sets up its
// stream, waits for the start order on its control channel, then reads 10 ms
// blocks straight into buffers of the capture's pool and sends each as an
// audio packet, timed by the samples (`SampleClock`): the stream asks for
// fragments a block long (a source of a fixed latency sends longer ones), and
// a block is taken as soon as it is there. A stop also ends the wait for a
// block, however long the source keeps silent. A session that fails logs it and sends one
// `CaptureErrorPacket`; one that fails to set up sends it once it has its
// first order, so that the owner's start always reaches it and the error
// comes after the owner subscribed.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel_async/mpsc.hpp"
#include "quorel_capture/error.hpp"
#include "quorel_capture/microphone_source.hpp"
#include "quorel_capture/options.hpp"
#include "quorel_capture/packet.hpp"
#include "quorel_shared_pool/producer.hpp"

namespace quorel_capture::linux::capture::microphone {

namespace session {
class StopSignal;
}  // namespace session

// The caller's handle of one session thread, never joined. Its control
// channel carries false for start and true for stop; dropping the handle
// sends stop, unless one was sent already, and lets the thread run out on
// its own.
class MicrophoneSession {
public:
    MicrophoneSession(quorel_async::mpsc::UnboundedSender<bool> control, std::shared_ptr<session::StopSignal> stop)
        : control_(std::move(control)), stop_(std::move(stop)) {}
    MicrophoneSession(MicrophoneSession&& other) noexcept
        : control_(std::exchange(other.control_, std::nullopt)), stop_(std::move(other.stop_)) {}
    MicrophoneSession& operator=(MicrophoneSession&& other) noexcept;
    ~MicrophoneSession();

    // Fails with "sending on a closed channel" once the thread has ended.
    std::expected<void, CaptureError> send(bool stop) const;

private:
    std::optional<quorel_async::mpsc::UnboundedSender<bool>> control_;
    // Shared with the thread: a stop wakes its wait for the next block.
    std::shared_ptr<session::StopSignal> stop_;
};

// One session per microphone entry, in entry order. Each prepares its stream
// on its own thread while the caller goes on. Fails with the first error; the
// sessions already made are dropped (each is sent stop).
std::expected<std::vector<MicrophoneSession>, CaptureError> start(const CaptureOptions& options,
                                                                  const PacketSender& microphones,
                                                                  const ErrorSender& errors,
                                                                  const quorel_shared_pool::ProducerPool& pool);

// Sends start to each session in order; the first that fails ends the loop
// and is returned.
std::expected<void, CaptureError> start_sessions(const std::vector<MicrophoneSession>& sessions);

namespace session {

inline constexpr std::string_view kTarget = "quorel_capture::linux::capture::microphone::session";

// Frames of one block at 48 kHz: 10 ms.
inline constexpr std::uint32_t kBlockMillis = 10;

// Spawns the thread "microphone-session-" + the source's name. Fails with
// "Failed to downcast source to NativeMicrophoneSource" for another source.
std::expected<MicrophoneSession, CaptureError> spawn(const MicrophoneCaptureConfig& config,
                                                     const quorel_shared_pool::ProducerPool& pool,
                                                     const PacketSender& microphones, const ErrorSender& errors);

// Sends stop; a session whose thread has ended logs "Error sending stop
// request to microphone session: " and the send error.
void stop(const MicrophoneSession& session);

// 48000 Hz, else 44100 Hz, else the highest rate; at equal rates the most
// channels. "No supported configs found" for none.
std::expected<source::SupportedConfig, CaptureError> best_supported_config(std::vector<source::SupportedConfig> configs);

// "SupportedConfig { channels: 1, sample_rate: 48000 }", as the logs show it.
std::string debug_text(const source::SupportedConfig& config);

}  // namespace session

}  // namespace quorel_capture::linux::capture::microphone
