#pragma once

// A lock that every process of the user sees under one name. Acquiring never
// waits: a held lock answers WouldBlock at once, from this process or another.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quorel_named_lock {

class NamedLockError {
public:
    enum class Kind {
        InvalidCharacter,
        EmptyName,
        CreateFailed,
        LockFailed,
        UnlockFailed,
        WouldBlock,
        AlreadyMarshalled,
        MarshallingError,
        MarshallingNotFound,
    };

    NamedLockError(Kind kind, int system_error = 0) : kind_(kind), system_error_(system_error) {}  // NOLINT

    Kind kind() const { return kind_; }
    // The errno of a failed create; 0 for every other kind.
    int system_error() const { return system_error_; }
    std::string message() const;
    std::string debug() const;

    friend bool operator==(const NamedLockError& a, Kind b) { return a.kind_ == b; }

private:
    Kind kind_;
    int system_error_;
};

namespace detail {
struct LockInner;
}

class NamedLock;

// Proof that the lock is held; destroying it releases the lock. Any thread may
// release it.
class NamedLockGuard {
public:
    NamedLockGuard(NamedLockGuard&& other) noexcept = default;
    NamedLockGuard& operator=(NamedLockGuard&& other) noexcept;
    NamedLockGuard(const NamedLockGuard&) = delete;
    NamedLockGuard& operator=(const NamedLockGuard&) = delete;
    ~NamedLockGuard();

private:
    friend class NamedLock;
    explicit NamedLockGuard(std::shared_ptr<detail::LockInner> inner) : inner_(std::move(inner)) {}
    void release();
    std::shared_ptr<detail::LockInner> inner_;
};

// A shared handle: copies, and every lock created in this process under the
// same name while one is alive, are the same lock.
class NamedLock {
public:
    // Creating acquires nothing. A name must be non-empty and hold no NUL, "/"
    // or "\". A living lock of the same name keeps the mode it was made with.
    static std::expected<NamedLock, NamedLockError> create(std::string_view name, bool multithreaded);

    std::expected<NamedLockGuard, NamedLockError> try_lock() const;

    bool multithreaded() const;

private:
    explicit NamedLock(std::shared_ptr<detail::LockInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<detail::LockInner> inner_;
};

// The folder holding the lock files: only the user may enter it.
std::expected<std::string, NamedLockError> lock_folder();

// Removes the file of the lock `name`, for locks whose names are not used
// again; a process that holds it keeps its lock. Nothing there is no error.
void remove_lock_file(std::string_view name);

}  // namespace quorel_named_lock
