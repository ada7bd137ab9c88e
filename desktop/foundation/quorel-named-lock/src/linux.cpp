#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lock_inner.hpp"
#include "quorel_named_lock/named_lock.hpp"

namespace quorel_named_lock {

std::expected<std::string, NamedLockError> lock_folder() {
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = (runtime_dir != nullptr && runtime_dir[0] == '/')
                             ? std::string(runtime_dir) + "/quorel-locks"
                             : "/tmp/quorel-locks-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(NamedLockError(NamedLockError::Kind::CreateFailed, errno));
    }
    // Someone else's folder, or one open to others, could hand our locks to
    // another user: refuse it rather than trust it.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return std::unexpected(NamedLockError(NamedLockError::Kind::CreateFailed, errno));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        return std::unexpected(NamedLockError(NamedLockError::Kind::CreateFailed, EACCES));
    }
    return folder;
}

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
