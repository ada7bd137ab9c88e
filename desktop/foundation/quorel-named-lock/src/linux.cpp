/*
 * Implements the lock files with `flock` on one file per name, in a folder that must belong to the
 * user alone. The folder is worked out and checked anew on each open and removal, so changes to
 * the environment take effect at once.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lock_inner.hpp"
#include "quorel_named_lock/named_lock.hpp"
#include "quorel_sys/file.hpp"

namespace quorel_named_lock {

namespace {

// Without a runtime folder, the user's own data folder: a name in a shared
// folder such as /tmp could be taken first by another user.
std::string fallback_folder() {
    // A relative path is passed over, since it would depend on the working directory and processes
    // could end up with different lock files.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return std::string(data) + "/quorel/locks";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* entry = ::getpwuid(::getuid());
        home = entry != nullptr ? entry->pw_dir : "/";
    }
    return std::string(home) + "/.local/share/quorel/locks";
}

}  // namespace

std::expected<std::string, NamedLockError> lock_folder() {
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = (runtime_dir != nullptr && runtime_dir[0] == '/') ? std::string(runtime_dir) + "/quorel-locks"
                                                                           : fallback_folder();
    if (auto error = quorel_sys::create_private_directories(folder)) {
        return std::unexpected(NamedLockError(NamedLockError::Kind::CreateFailed, error.value()));
    }
    // Someone else's folder, or one open to others, could hand our locks to
    // another user: refuse it rather than trust it.
    struct stat info {};
    // `lstat` does not follow a symbolic link, so a link in the folder's place fails the directory
    // check below.
    if (::lstat(folder.c_str(), &info) != 0) {
        return std::unexpected(NamedLockError(NamedLockError::Kind::CreateFailed, errno));
    }
    // The mask 077 covers all group and other bits: mode 0700 leaves 0 and passes, 0750 leaves 050
    // and is refused with EACCES.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        return std::unexpected(NamedLockError(NamedLockError::Kind::CreateFailed, EACCES));
    }
    return folder;
}

// A later create makes a new file, which does not conflict with a lock still held on the removed
// one; hence only for names not used again.
void remove_lock_file(std::string_view name) {
    if (auto folder = lock_folder()) {
        ::unlink((*folder + "/" + std::string(name) + ".lock").c_str());
    }
}

namespace detail {

int open_lock_file(const std::string& name, int& error) {
    auto folder = lock_folder();
    if (!folder) {
        error = folder.error().system_error();
        return -1;
    }
    std::string path = *folder + "/" + name + ".lock";
    // Close-on-exec keeps a started program from inheriting the open file and with it the lock. An
    // existing file is simply reused.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = errno;
    }
    return fd;
}

bool try_lock_file(int fd, bool& failed) {
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return true;
    }
    // EWOULDBLOCK means another open file holds the lock, an ordinary answer and not a failure.
    failed = errno != EWOULDBLOCK;
    return false;
}

bool unlock_file(int fd) { return ::flock(fd, LOCK_UN) == 0; }

void close_lock_file(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace detail
}  // namespace quorel_named_lock
