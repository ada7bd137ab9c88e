#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <expected>
#include <mutex>
#include <utility>

#include "quorel_capture/error.hpp"
#include "quorel_capture/screen_session.hpp"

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
            return std::unexpected(CaptureError{std::strerror(errno)});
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

    // Guards `messages` and `closed` between posting threads and the session.
    std::mutex mutex;
    std::deque<Message> messages;
    bool closed = false;
    int fd;
};

}  // namespace quorel_capture::linux::capture::screen::session
