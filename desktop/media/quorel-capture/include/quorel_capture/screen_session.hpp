#pragma once

// Screen sessions: one thread per display or window entry of a capture, with
// an X connection of its own. The thread sets up its capture item, then waits
// in its loop for the posted messages start, stop and leave; once started, a
// timer at the entry's frame rate grabs the item, and each grab becomes a
// `ScreenSample` on the screen broadcast. A session that fails logs it and
// sends one `CaptureErrorPacket`. A window that is unmapped (minimised, on
// another workspace) pauses its session, which sends no frames until the
// window is mapped again; a destroyed window ends it with "The captured window
// was closed", a monitor that leaves or changes size with "display
// configuration changed". A refused grab skips its tick and is logged once.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "quorel_capture/error.hpp"
#include "quorel_capture/options.hpp"
#include "quorel_capture/packet.hpp"
#include "quorel_shared_pool/producer.hpp"

namespace quorel_capture::linux::capture::screen {

namespace session {

inline constexpr std::string_view kTarget = "quorel_capture::linux::capture::screen::session";

// The messages a session's loop takes.
enum class Message : std::uint32_t {
    Start = 0x401,
    // Ignored before the start.
    Stop = 0x402,
    // Posted by the session itself when a frame cannot be made or sent.
    Leave = 0x403,
    // Ends the session quietly, started or not.
    Quit = 0x12,
};

struct Mailbox;

}  // namespace session

// Where a session's screen sharing stands. Only a portal session asks: an
// X11 session's is always None. Asking lasts from the portal's first call
// until it answers (the user's prompt among it); Shared from the stream's
// opening on, whether or not a frame ever comes.
enum class SharingStage : std::uint8_t { None, Asking, Shared };

// The handle of one session thread. The thread is never joined; dropping
// the handle ends it (posting `Quit`, which also ends a session that never
// started) and lets it run out on its own.
class ScreenSession {
public:
    ScreenSession(std::uint32_t thread_id, std::shared_ptr<session::Mailbox> mailbox)
        : thread_id_(thread_id), mailbox_(std::move(mailbox)) {}
    ScreenSession(ScreenSession&&) noexcept = default;
    ScreenSession& operator=(ScreenSession&& other) noexcept;
    ~ScreenSession();

    // The operating system's id of the session thread.
    std::uint32_t thread_id() const { return thread_id_; }
    // Fails once the thread has ended.
    std::expected<void, CaptureError> post(session::Message message) const;
    // How many times the captured window was unmapped or mapped again so
    // far: odd while it is away, when the session sends no frames on purpose.
    std::uint64_t visibility_changes() const;
    SharingStage sharing_stage() const;
    // A session still asking gives up at once: the portal's request and
    // session are closed (the prompt goes) and the session ends with
    // "Screen sharing was stopped while the desktop asked what to share".
    // Nothing for a session that has stopped asking.
    void give_up_asking() const;

private:
    std::uint32_t thread_id_ = 0;
    std::shared_ptr<session::Mailbox> mailbox_;
};

// The capture pixel format of the sessions: the first of `formats` that a
// screen can deliver (BGRA or RGBA; NV12 is passed over).
std::expected<quorel_sample::VideoSampleFormat, CaptureError> choose_format(
    const std::vector<quorel_sample::VideoSampleFormat>& formats);

// One session per screen entry, in entry order, each set up and waiting for
// its start. Fails with the first error; the sessions already made are
// dropped.
std::expected<std::vector<ScreenSession>, CaptureError> start(const CaptureOptions& options, const PacketSender& screens,
                                                              const ErrorSender& errors,
                                                              const quorel_shared_pool::ProducerPool& pool);

namespace session {

// Posts start to each session in order, stopping at the first failure:
// "Failed to post start capture message to the capture session thread".
std::expected<void, CaptureError> post_start(const std::vector<ScreenSession>& sessions);
// Posts stop to one session.
std::expected<void, CaptureError> post_stop(const ScreenSession& session);

}  // namespace session

}  // namespace quorel_capture::linux::capture::screen
