#pragma once

#include <atomic>
#include <string>

namespace quorel_named_lock::detail {

struct LockInner {
    LockInner(std::string full_name, int fd, bool multithreaded)
        : full_name(std::move(full_name)), fd(fd), multithreaded(multithreaded) {}
    LockInner(const LockInner&) = delete;
    LockInner& operator=(const LockInner&) = delete;
    ~LockInner();

    std::string full_name;
    int fd;
    bool multithreaded;
    // Only ever try-acquired, so a second acquire inside the process fails at
    // once even on the holding thread.
    std::atomic<bool> held{false};
};

// The lock file of one name, opened close-on-exec; the errno on failure.
int open_lock_file(const std::string& name, int& error);
// true: acquired; false: held elsewhere; errors set `failed`.
bool try_lock_file(int fd, bool& failed);
bool unlock_file(int fd);
void close_lock_file(int fd);

}  // namespace quorel_named_lock::detail
