/*
 * Loops over positioned system calls until the whole request is done, since one call may transfer
 * less than asked and a signal may interrupt it.
 */
#include "file_io.hpp"

#include <unistd.h>

#include <cerrno>

#include "quorel_decode/ffmpeg/input.hpp"

namespace quorel_recovery::recovery {

std::int64_t read_at(int fd, void* buffer, std::size_t size, std::int64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, static_cast<char*>(buffer) + done, size - done, offset + done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // An error after some bytes were read still gives -1, so the partial count is lost.
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

bool write_at(int fd, std::span<const unsigned char> bytes, std::int64_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<std::int64_t>(done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // Taking 0 as failure keeps the loop from spinning without progress. Bytes written before
        // a failure stay in the file.
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

RecoverError ffmpeg_error(int code) { return RecoverError{quorel_decode::ffmpeg::error_text(code)}; }

}  // namespace quorel_recovery::recovery
