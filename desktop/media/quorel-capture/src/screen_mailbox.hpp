#pragma once

// What the screen sessions of both back-ends share: the mailbox of posted
// messages, the thread's priority and the frame ticks.

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include "quorel_capture/error.hpp"
#include "quorel_capture/screen_session.hpp"
#include "quorel_sys/error_text.hpp"

namespace quorel_capture::linux::capture::screen::session {

// The nice value asked for a session thread: before ordinary threads (the
// encoders among them, whose queues absorb a delay), after the microphones'.
inline constexpr int kSessionNice = -5;

// Messages posted to a session thread, and the eventfd that wakes its loop.
struct Mailbox {
    Mailbox() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;
    ~Mailbox() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    std::expected<void, CaptureError> post(Message message) {
        std::lock_guard lock(mutex);
        if (closed) {
            return std::unexpected(CaptureError{"the session thread has ended"});
        }
        messages.push_back(message);
        const std::uint64_t one = 1;
        if (::write(fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            messages.pop_back();
            return std::unexpected(CaptureError{quorel_sys::errno_text(errno)});
        }
        return {};
    }

    std::deque<Message> take() {
        std::uint64_t count = 0;
        static_cast<void>(::read(fd, &count, sizeof count));
        std::lock_guard lock(mutex);
        return std::exchange(messages, {});
    }

    void close_box() {
        std::lock_guard lock(mutex);
        closed = true;
    }

    // Guards `messages` and `closed` between posting threads (the handle's
    // owner, and the session itself for `Leave`) and the session thread, which
    // alone takes the messages and closes the box.
    std::mutex mutex;
    std::deque<Message> messages;
    bool closed = false;
    int fd;
    // Raised by the session each time its window is unmapped or mapped
    // again: odd while the window is away.
    std::atomic<std::uint64_t> visibility_changes{0};
    // Set by a portal session as it asks and once it shares.
    std::atomic<SharingStage> sharing{SharingStage::None};
    // Raised by the session's owner: a portal session still asking gives up.
    std::atomic<bool> give_up{false};
};

inline std::int64_t monotonic_nanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A session's frame ticks: tick k falls at the start plus k frame intervals,
// in whole nanoseconds of the monotonic clock. The timer wakes the loop once
// an interval; which tick is due is read from the clock, so that its
// rounding to whole nanoseconds never adds up.
class FrameTicks {
public:
    explicit FrameTicks(std::uint32_t rate) : rate_(rate) {}

    // Arms `timer` for the first tick one interval from now; false with
    // errno set when it cannot.
    bool start(int timer) {
        const std::int64_t period = 1'000'000'000 / rate_;
        armed_ = monotonic_nanos();
        const std::int64_t first = armed_ + period;
        const itimerspec every{{period / 1'000'000'000, period % 1'000'000'000},
                               {first / 1'000'000'000, first % 1'000'000'000}};
        return ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &every, nullptr) == 0;
    }

    // When `start` armed the timer, on the monotonic clock.
    std::int64_t armed_at() const { return armed_; }

    struct Due {
        std::int64_t nanos = 0;
        // Ticks before it that came while the thread was held up: skipped,
        // not bunched.
        std::uint64_t skipped = 0;
    };
    // The latest tick that has come since the last call; none when no new
    // one has. With `catch_up` ticks, the earliest one not taken yet instead,
    // as long as no more than that many ticks came after it: a grab that
    // took longer than an interval, now and then, costs no frame (the next
    // ones are taken at once, each timed by its own tick), and only a thread
    // held up for longer skips ticks.
    std::optional<Due> take_due(std::uint64_t catch_up = 0, std::int64_t now = monotonic_nanos()) {
        const auto due = static_cast<std::uint64_t>(static_cast<__int128>(now - armed_) * rate_ / 1'000'000'000);
        if (due <= ticks_) {
            return std::nullopt;
        }
        const std::uint64_t taken = std::max(ticks_ + 1, due > catch_up ? due - catch_up : 0);
        const Due result{armed_ + static_cast<std::int64_t>(static_cast<__int128>(taken) * 1'000'000'000 / rate_),
                         taken - ticks_ - 1};
        ticks_ = taken;
        return result;
    }

    // The time of a frame whose grab is asked of the server at `asked`: the
    // tick whose interval holds that moment, its own tick unless the grab
    // came an interval or more late. Nothing when that tick is no later than
    // the last frame's: the grab would show that frame's moment again. A
    // tick taken late (`take_due` catching up) is so timed by its grab, not
    // by when it was due: with the due tick's time, two grabs a few
    // milliseconds apart, catching up two ticks, held one picture at two
    // times an interval apart.
    std::optional<std::int64_t> frame_nanos(std::int64_t asked) {
        const auto tick = static_cast<std::int64_t>(static_cast<__int128>(asked - armed_) * rate_ / 1'000'000'000);
        if (last_frame_ && tick <= *last_frame_) {
            return std::nullopt;
        }
        last_frame_ = tick;
        return armed_ + static_cast<std::int64_t>(static_cast<__int128>(tick) * 1'000'000'000 / rate_);
    }

private:
    std::uint32_t rate_;
    std::int64_t armed_ = 0;
    std::uint64_t ticks_ = 0;
    // The tick of the last frame timed, counted from the start.
    std::optional<std::int64_t> last_frame_;
};

}  // namespace quorel_capture::linux::capture::screen::session
