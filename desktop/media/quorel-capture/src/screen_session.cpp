/*
 * Runs each native screen capture on a thread of its own and gives callers a handle that talks to
 * it. start prepares a session per configured source and waits until each native session's thread
 * has set itself up or failed; the session then idles until post_start. From there a poll loop
 * serves posted messages, X events and a frame timer, and passes due ticks to the frame handler.
 * Handle and thread share a mailbox of messages and atomic flags. The thread is detached, so it is
 * ended by a message, at the latest from the handle's destructor.
 */
#include "quorel_capture/screen_session.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>

#include "portal_session.hpp"
#include "quorel_capture/screen_source.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/file.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_sys/try.hpp"
#include "screen_grabber.hpp"
#include "screen_mailbox.hpp"
#include "screen_ticker.hpp"

namespace quorel_capture::linux::capture::screen {

using quorel_sample::VideoSampleFormat;
using source::NativeScreenSource;

namespace session {

namespace {

using quorel_sys::os_error_text;

// The session's thread id, or nothing when its set-up failed; the manager
// waits for one or the other.
struct ThreadIdChannel {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::uint32_t> id;
    bool dropped = false;

    // Blocks until one of the two is set. An id that was sent is returned even when the sender has
    // dropped since, as it does once the session's run is over.
    std::optional<std::uint32_t> receive() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return id || dropped; });
        return id;
    }
};

class ThreadIdSender {
public:
    explicit ThreadIdSender(std::shared_ptr<ThreadIdChannel> channel) : channel_(std::move(channel)) {}
    // A copy's destructor would mark the channel dropped while the first sender still had an id to
    // give.
    ThreadIdSender(const ThreadIdSender&) = delete;
    ThreadIdSender& operator=(const ThreadIdSender&) = delete;
    // Wakes a waiting receive on an early return from the set-up too, when no id was sent.
    ~ThreadIdSender() { drop(); }

    void send(std::uint32_t id) {
        std::lock_guard lock(channel_->mutex);
        channel_->id = id;
        channel_->changed.notify_all();
    }
    void drop() {
        if (!channel_) {
            return;
        }
        std::lock_guard lock(channel_->mutex);
        channel_->dropped = true;
        channel_->changed.notify_all();
    }

private:
    std::shared_ptr<ThreadIdChannel> channel_;
};

// The loop of a started or waiting session: posted messages, the item's
// events and the frame ticks, on the session's thread.
class Loop {
public:
    // Keeps references, so the set-up, the item and the handler have to outlive the loop.
    Loop(const Setup& setup, Item& item, int timer, FrameHandler& handler)
        : setup_(setup), item_(item), timer_(timer), handler_(handler), ticks_(setup.entry.frame_rate) {}

    // Until a stop, a quit or a failure; the item's end is `ended`.
    std::expected<void, CaptureError> run() {
        while (!leave_) {
            // Before the wait, not after it: xcb may have moved events from the socket into its
            // own queue while it read a reply, and poll would not wake for those.
            item_.take_events();
            if (item_.ended()) {
                ended_ = item_.ended();
                break;
            }
            follow_visibility();
            // The connection's result is not looked at: its being readable ends the wait, and
            // take_events runs at the top of the next round.
            pollfd fds[3] = {{setup_.mailbox->fd, POLLIN, 0},
                             {xcb_get_file_descriptor(item_.connection()), POLLIN, 0},
                             {timer_, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(
                    CaptureError::with_cause("Failed to wait for the session's events", os_error_text(errno)));
            }
            if ((fds[0].revents & POLLIN) != 0) {
                // Messages go before ticks, so a stop that arrives together with a due tick lets
                // no further frame through.
                TRY(take_messages());
            }
            if (!leave_ && (fds[2].revents & POLLIN) != 0) {
                take_ticks();
            }
        }
        return {};
    }

    bool started() const { return started_; }
    bool failed() const { return failed_; }
    std::optional<CaptureError>& ended() { return ended_; }

private:
    void follow_visibility() {
        if (item_.paused() == paused_) {
            return;
        }
        paused_ = item_.paused();
        // The release pairs with the acquire in ScreenSession::visibility_changes.
        setup_.mailbox->visibility_changes.fetch_add(1, std::memory_order_release);
        if (paused_) {
            quorel_log::info(kTarget, "Window {} is unmapped: its capture pauses", setup_.source->name());
        } else {
            quorel_log::info(kTarget, "Window {} is mapped again: its capture resumes", setup_.source->name());
        }
    }

    // A second Start is ignored, and so is a Stop before the first Start, which leaves the session
    // waiting; Quit ends it in either state. Leave ends it too, but as a failure that the
    // session's run reports. Messages behind the one that ends the loop are discarded.
    std::expected<void, CaptureError> take_messages() {
        for (const Message message : setup_.mailbox->take()) {
            if (message == Message::Start && !started_) {
                // Done before the timer starts, so that no tick falls due while the pool is being
                // filled.
                handler_.fill_pool(item_);
                if (!ticks_.start(timer_)) {
                    return std::unexpected(CaptureError::with_cause("Failed to start capture", os_error_text(errno)));
                }
                started_ = true;
            } else if ((message == Message::Stop && started_) || message == Message::Quit) {
                leave_ = true;
            } else if (message == Message::Leave) {
                leave_ = true;
                failed_ = true;
            }
            if (leave_) {
                break;
            }
        }
        return {};
    }

    void take_ticks() {
        // Reading resets the timer's readiness; without it poll would return at once again and
        // again. The count itself is not used, as ticks_ works out which ticks are due.
        std::uint64_t expirations = 0;
        static_cast<void>(::read(timer_, &expirations, sizeof expirations));
        // Each tick that has come, while no more than kCatchUpTicks came
        // after it: those missed for longer, while a grab or the machine
        // held the thread up, are skipped, not bunched.
        bool taken = false;
        while (const auto due = ticks_.take_due(kCatchUpTicks)) {
            // The ticks of a paused window are used up without a frame and are not counted as
            // dropped.
            if (paused_) {
                continue;
            }
            handler_.dropped += due->skipped;
            handler_.on_frame(item_, ticks_, due->nanos);
            taken = true;
        }
        // Once per wake-up, after the due frames and not between them, and not at all while the
        // window is paused.
        if (taken) {
            handler_.prepare_band(item_);
        }
    }

    const Setup& setup_;
    Item& item_;
    int timer_;
    FrameHandler& handler_;
    FrameTicks ticks_;
    bool started_ = false;
    bool leave_ = false;
    bool failed_ = false;
    bool paused_ = false;
    std::optional<CaptureError> ended_;
};

// Sets the session up, reports the thread's id, runs the loop and turns the way it ended into a
// result. Linux keeps nice values per thread, so the priority call changes this thread alone.
std::expected<void, CaptureError> run(const Setup& setup, ThreadIdSender& id_sender) {
    // A refusal (no privilege) leaves the thread at its ordinary priority.
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kSessionNice));
    const std::string& name = setup.source->name();
    if (setup.mailbox->fd < 0) {
        return std::unexpected(
            CaptureError::with_cause("Failed to create the session's message queue", os_error_text(errno)));
    }
    auto opened = Item::open(setup.native);
    if (!opened) {
        return std::unexpected(CaptureError::with_cause("Failed to create capture item", opened.error().message));
    }
    std::unique_ptr<Item> item = std::move(*opened);
    const auto thread_id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    // Checked before Loop builds its ticks from the same rate.
    if (setup.entry.frame_rate == 0) {
        return std::unexpected(CaptureError{"Failed to create frame timer: the frame rate is 0"});
    }
    // Non-blocking, so that a read with no expiry pending returns instead of holding the loop up.
    const quorel_sys::Fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer.valid()) {
        return std::unexpected(CaptureError::with_cause("Failed to create frame timer", os_error_text(errno)));
    }
    // A missing cursor feature costs the cursor, not the capture.
    bool cursor = setup.entry.capture_cursor;
    if (cursor && !item->cursor_supported()) {
        quorel_log::warn(kTarget, "Cursor capture is not supported on this system");
        cursor = false;
    }
    FrameHandler handler{setup, cursor};
    Loop loop(setup, *item, timer.get(), handler);
    // Sent once the set-up has succeeded: each return above leaves the id unsent, and the caller's
    // receive then comes back empty.
    id_sender.send(thread_id);
    TRY(loop.run());
    if (loop.started()) {
        quorel_log::info(kTarget,
                         "Screen capture {}: {} frames captured, {} grabbed late, {} dropped at capture ({} while "
                         "the frames handed on were still held)",
                         name, handler.captured, handler.late, handler.dropped, handler.held_back);
    }
    quorel_log::debug(kTarget, "Releasing resources for screen capture {}", name);
    // The loop still refers to the item here, but from now on it is asked for its own flags alone.
    item.reset();
    quorel_log::debug(kTarget, "Screen capture {} stopped", name);
    if (loop.failed()) {
        return std::unexpected(CaptureError{"Error capturing screen " + name});
    }
    if (loop.ended()) {
        return std::unexpected(std::move(*loop.ended()));
    }
    return {};
}

void thread_main(const Setup& setup, std::shared_ptr<ThreadIdChannel> id_channel) {
    std::expected<void, CaptureError> result;
    {
        // The inner block destroys the sender as soon as run returns, so start is not kept waiting
        // while the error is logged and sent. A failed set-up is reported both ways, as start's
        // own error and as an error packet.
        ThreadIdSender id_sender(std::move(id_channel));
        result = run(setup, id_sender);
    }
    if (!result) {
        // Logged first, since the packet below takes the error over.
        quorel_log::error(kTarget, "Error capturing screen {}: {}", setup.source->name(), result.error().message);
        auto sent = setup.errors.send(
            CaptureErrorPacket{std::make_shared<const CaptureError>(std::move(result.error())), setup.source});
        if (!sent) {
            quorel_log::error(kTarget, "Failed to send error packet: {}", sent.error().message());
        }
    }
    setup.mailbox->close_box();
}

}  // namespace

// Stops at the first session that cannot be posted to; those before it already have their Start
// and are not called back.
std::expected<void, CaptureError> post_start(const std::vector<ScreenSession>& sessions) {
    for (const ScreenSession& session : sessions) {
        if (auto posted = session.post(Message::Start); !posted) {
            return std::unexpected(CaptureError::with_cause(
                "Failed to post start capture message to the capture session thread", posted.error().message));
        }
    }
    return {};
}

std::expected<void, CaptureError> post_stop(const ScreenSession& session) { return session.post(Message::Stop); }

}  // namespace session

// The old session moves into a local whose destructor, run as this returns, posts Quit to it once
// the new mailbox is in place.
ScreenSession& ScreenSession::operator=(ScreenSession&& other) noexcept {
    ScreenSession dropped(std::move(*this));
    thread_id_ = other.thread_id_;
    mailbox_ = std::move(other.mailbox_);
    return *this;
}

// A session without a mailbox, such as one moved from, has nothing to end. The destructor posts
// and returns without waiting for the thread.
ScreenSession::~ScreenSession() {
    if (mailbox_) {
        // A prompt nobody waits for any more goes with its session.
        give_up_asking();
        static_cast<void>(mailbox_->post(session::Message::Quit));
    }
}

// Needs a mailbox, unlike the getters below, so a moved-from session must not be posted to.
std::expected<void, CaptureError> ScreenSession::post(session::Message message) const {
    return mailbox_->post(message);
}

// Comparing two readings shows whether the window was unmapped or mapped in between.
std::uint64_t ScreenSession::visibility_changes() const {
    return mailbox_ ? mailbox_->visibility_changes.load(std::memory_order_acquire) : 0;
}

SharingStage ScreenSession::sharing_stage() const {
    return mailbox_ ? mailbox_->sharing.load(std::memory_order_acquire) : SharingStage::None;
}

void ScreenSession::give_up_asking() const {
    if (mailbox_) {
        mailbox_->give_up.store(true, std::memory_order_release);
    }
}

// The list's order is the preference: NV12 followed by RGBA gives RGBA. NV12 is passed over
// because the frame copy writes a single plane of four-byte pixels.
std::expected<VideoSampleFormat, CaptureError> choose_format(const std::vector<VideoSampleFormat>& formats) {
    for (const VideoSampleFormat format : formats) {
        if (format != VideoSampleFormat::NV12) {
            return format;
        }
    }
    return std::unexpected(CaptureError{"No supported color format found for screen capture"});
}

// An early return destroys the sessions made so far, and their destructors post Quit, so a failure
// on the third source also ends the first two.
std::expected<std::vector<ScreenSession>, CaptureError> start(const CaptureOptions& options,
                                                              const PacketSender& screens, const ErrorSender& errors,
                                                              const quorel_shared_pool::ProducerPool& pool) {
    std::vector<ScreenSession> sessions;
    for (const ScreenCaptureConfig& entry : options.screens) {
        // Sorted out before from_source, which accepts nothing but a NativeScreenSource.
        if (dynamic_cast<const portal::PortalScreenSource*>(entry.source.get()) != nullptr) {
            auto format = choose_format(options.screen_formats);
            if (!format) {
                return std::unexpected(format.error());
            }
            auto session = portal_session::start(entry, *format, screens, errors, pool);
            if (!session) {
                return std::unexpected(session.error());
            }
            sessions.push_back(std::move(*session));
            continue;
        }
        auto native = NativeScreenSource::from_source(entry.source);
        if (!native) {
            return std::unexpected(native.error());
        }
        auto format = choose_format(options.screen_formats);
        if (!format) {
            return std::unexpected(format.error());
        }
        auto id_channel = std::make_shared<session::ThreadIdChannel>();
        auto mailbox = std::make_shared<session::Mailbox>();
        // The mailbox pointer is copied here and moved into the handle later, so thread and handle
        // share it and it lasts until both have let go.
        session::Setup setup{std::move(*native),
                             entry.source,
                             pool,
                             screens,
                             entry,
                             *format,
                             errors,
                             mailbox,
                             options.screen_capacity + session::kFramesBeyondQueue};
        std::jthread thread = quorel_sys::spawn_thread(
            "screen-capture-" + entry.source->name(),
            [setup = std::move(setup), id_channel]() mutable { session::thread_main(setup, std::move(id_channel)); });
        // Never joined: stopping is a message, and the thread ends by itself;
        // the handle is dropped on a runtime thread, which must not wait on
        // a frame the display server is slow to give.
        thread.detach();
        // Blocks until that thread's set-up is over, so native sessions are set up one after
        // another.
        const auto thread_id = id_channel->receive();
        if (!thread_id) {
            return std::unexpected(CaptureError{"Failed to receive thread ID"});
        }
        sessions.emplace_back(*thread_id, std::move(mailbox));
    }
    return sessions;
}

}  // namespace quorel_capture::linux::capture::screen
