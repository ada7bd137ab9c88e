/*
 * Locks a session folder through a byte range of its "lock" file. A shared lock waits until it is
 * granted, while an exclusive one is only tried and reports WouldBlock if another holder is in the
 * way. The returned guard owns the open file and unlocks it when destroyed or assigned over.
 */
#include "quorel_log/reader/session_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "quorel_sys/try.hpp"

namespace quorel_log::reader::input {
namespace {

// Only the first byte carries the lock; the file itself stays empty.
constexpr off_t kLockOffset = 0;
constexpr off_t kLockLength = 1;

int set_lock(int fd, short type, bool wait) {
    // Zeroed because the OFD commands require l_pid to be 0. These locks belong to the open file,
    // not the process, so two separate opens conflict even within one process.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kLockOffset;
    lock.l_len = kLockLength;
    int result;
    do {
        result = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (result == -1 && errno == EINTR);
    return result == -1 ? errno : 0;
}

std::expected<SessionLockGuard, Error> lock_session(const std::filesystem::path& session_folder, LockMode mode) {
    auto file = TRY(open_session_lock_file(session_folder));
    const bool shared = mode == LockMode::Shared;
    if (int error = set_lock(file.get(), shared ? F_RDLCK : F_WRLCK, shared)) {
        // POSIX lets a refused lock report either code.
        if (error == EAGAIN || error == EACCES) {
            return std::unexpected(Error{Error::Kind::WouldBlock, "the session lock is held by another process"});
        }
        return std::unexpected(Error::from_errno(error));
    }
    return SessionLockGuard(std::move(file), mode);
}

}  // namespace

SessionLockGuard& SessionLockGuard::operator=(SessionLockGuard&& other) noexcept {
    if (this != &other) {
        // Gives up the lock held so far before its descriptor is replaced.
        unlock();
        file_ = std::move(other.file_);
        mode_ = other.mode_;
    }
    return *this;
}

SessionLockGuard::~SessionLockGuard() { unlock(); }

void SessionLockGuard::unlock() {
    if (file_.get() >= 0) {
        static_cast<void>(set_lock(file_.get(), F_UNLCK, false));
    }
}

std::expected<LockFile, Error> open_session_lock_file(const std::filesystem::path& session_folder) {
    const std::filesystem::path path = session_folder / "lock";
    int fd;
    do {
        // Opened for reading and writing, since a read lock needs the one and a write lock the
        // other. The file is created if absent, the folder is not.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        return std::unexpected(Error::from_errno(errno));
    }
    return LockFile(fd);
}

std::expected<SessionLockGuard, Error> lock_session_shared(const std::filesystem::path& session_folder) {
    return lock_session(session_folder, LockMode::Shared);
}

std::expected<SessionLockGuard, Error> try_lock_session_exclusive(const std::filesystem::path& session_folder) {
    return lock_session(session_folder, LockMode::Exclusive);
}

}  // namespace quorel_log::reader::input
