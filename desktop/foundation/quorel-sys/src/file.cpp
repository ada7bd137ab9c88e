/*
 * Closes descriptors an `Fd` owns, writes whole buffers and makes folders for the user alone.
 * Failures come back as a `std::error_code`; an empty one means success.
 */
#include "quorel_sys/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorel_sys {

// Closes the descriptor held so far and takes over `fd`; a negative one leaves the owner empty. A
// close error is dropped here, while `close()` returns it.
void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

std::error_code Fd::close() noexcept {
    if (fd_ < 0) {
        return {};
    }
    // Linux releases the descriptor even when close fails: never retry.
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? std::error_code() : std::error_code(errno, std::system_category());
}

std::error_code write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::error_code(errno, std::system_category());
        }
        // A write may take only part: after 3 of 5 bytes the loop goes on with the last 2.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::error_code create_private_directories(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        std::filesystem::create_directories(parent, error);
        if (error) {
            return error;
        }
    }
    // Only this last folder is made with 0700; new parents get the default mode. A folder that
    // exists is accepted and keeps its mode.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::error_code(errno, std::system_category());
    }
    // Something other than a folder under that name is as good as a failure.
    if (!std::filesystem::is_directory(path, error)) {
        return error ? error : std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

}  // namespace quorel_sys
