#pragma once

// File descriptors and folders, the way every library of the program uses
// them: one owner per descriptor, writes that go out whole, and folders that
// only the user may enter.

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorel_sys {

// Owns one open file descriptor and closes it when dropped; -1 holds none.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes what it holds (a close error is lost) and takes `fd`.
    void reset(int fd = -1) noexcept;
    // Closes what it holds and reports the close error, which for a written
    // file can be the first sign of data that never reached it.
    std::error_code close() noexcept;

private:
    int fd_ = -1;
};

// Writes all of `data`, going on after short writes and interruptions; the
// first error ends it.
std::error_code write_all(int fd, std::string_view data);

// Creates `path` with mode 0700, and any missing parent with the default
// mode; an existing folder is left as it is. For folders that hold sockets,
// locks and logs, which other users must not reach.
std::error_code create_private_directories(const std::filesystem::path& path);

}  // namespace quorel_sys
