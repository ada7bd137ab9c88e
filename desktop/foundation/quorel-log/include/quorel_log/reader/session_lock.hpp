#pragma once

// The byte-range lock on a session folder's "lock" file that tells writers,
// the collector and readers apart. Writers hold the first byte shared for as
// long as their log file is open; whoever must know that nobody writes (the
// collector before removing a session, a reader deciding whether to follow
// it) tries it exclusively without waiting.
//
// The locks are open-file-description locks: they belong to the descriptor,
// not to the process, so a process's own collector does not pass its own test
// and closing some unrelated descriptor of the same file drops nothing.

#include <expected>
#include <filesystem>
#include <utility>

#include "quorel_log/error.hpp"
#include "quorel_sys/file.hpp"

namespace quorel_log::reader::input {

// An open descriptor of a session's lock file.
using LockFile = quorel_sys::Fd;

enum class LockMode { Shared, Exclusive };

// Holds a locked range of an open lock file; dropping it unlocks the range
// (an unlock failure is ignored) and closes the file.
class SessionLockGuard {
public:
    SessionLockGuard(LockFile file, LockMode mode) : file_(std::move(file)), mode_(mode) {}
    SessionLockGuard(SessionLockGuard&&) noexcept = default;
    SessionLockGuard& operator=(SessionLockGuard&&) noexcept;
    SessionLockGuard(const SessionLockGuard&) = delete;
    SessionLockGuard& operator=(const SessionLockGuard&) = delete;
    ~SessionLockGuard();

    LockMode mode() const { return mode_; }

private:
    void unlock();

    LockFile file_;
    LockMode mode_;
};

// Opens (creating when absent) the file "lock" in the session folder.
std::expected<LockFile, Error> open_session_lock_file(const std::filesystem::path& session_folder);

// Waits until the shared lock is granted.
std::expected<SessionLockGuard, Error> lock_session_shared(const std::filesystem::path& session_folder);

// Never waits; a lock held elsewhere gives an error whose kind is WouldBlock.
std::expected<SessionLockGuard, Error> try_lock_session_exclusive(const std::filesystem::path& session_folder);

}  // namespace quorel_log::reader::input
