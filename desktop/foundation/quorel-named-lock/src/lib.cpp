/*
 * Turns a name into a lock that excludes both other processes and other holders in this one.
 * Creating checks the name, then returns the living lock from a process-wide registry or opens the
 * lock file and registers it. Acquiring first claims an in-process flag and then the file lock;
 * the guard gives them back in the opposite order. Handles and guards share ownership of the same
 * inner object, so the file stays open until the last of them is gone.
 */
#include <map>
#include <mutex>

#include "lock_inner.hpp"
#include "quorel_named_lock/named_lock.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sys/error_text.hpp"

namespace quorel_named_lock {

namespace {

// The locks this process holds by name, so that two holders in one process
// share one file lock: any thread acquires, and `locks` is under `mutex`.
struct LockRegistry {
    std::mutex mutex;
    // Weak pointers, so the registry does not keep a lock's file open; an expired entry stays
    // until the same name is created again.
    std::map<std::string, std::weak_ptr<detail::LockInner>, std::less<>> locks;
};

LockRegistry& lock_registry() {
    static auto* registry = new LockRegistry();  // lives until the process ends
    return *registry;
}

}  // namespace

std::string NamedLockError::message() const {
    switch (kind_) {
        case Kind::InvalidCharacter: return "Invalid character in name";
        case Kind::EmptyName: return "Name must not be empty";
        case Kind::CreateFailed:
            return std::string("Failed to create named lock: ") + quorel_sys::errno_text(system_error_);
        case Kind::LockFailed: return "Failed to lock named lock";
        case Kind::UnlockFailed: return "Failed to unlock named lock";
        case Kind::WouldBlock: return "Named lock would block";
        case Kind::AlreadyMarshalled: return "Lock has been marshalled already";
        case Kind::MarshallingError: return "Marshalling error with multithreaded lock";
        case Kind::MarshallingNotFound: return "Marshelled lock not found";
    }
    return {};
}

std::string NamedLockError::debug() const {
    switch (kind_) {
        case Kind::InvalidCharacter: return "InvalidCharacter";
        case Kind::EmptyName: return "EmptyName";
        case Kind::CreateFailed: return "CreateFailed(" + quorel_sys::errno_text(system_error_) + ")";
        case Kind::LockFailed: return "LockFailed";
        case Kind::UnlockFailed: return "UnlockFailed";
        case Kind::WouldBlock: return "WouldBlock";
        case Kind::AlreadyMarshalled: return "AlreadyMarshalled";
        case Kind::MarshallingError: return "MarshallingError";
        case Kind::MarshallingNotFound: return "MarshallingNotFound";
    }
    return {};
}

detail::LockInner::~LockInner() { close_lock_file(fd); }

std::expected<NamedLock, NamedLockError> NamedLock::create(std::string_view name, bool multithreaded) {
    using Kind = NamedLockError::Kind;
    if (name.empty()) {
        return std::unexpected(NamedLockError(Kind::EmptyName));
    }
    // The length is given because the set starts with a NUL, which would otherwise end the literal
    // and leave an empty set.
    if (name.find_first_of(std::string_view("\0/\\", 3)) != std::string_view::npos) {
        return std::unexpected(NamedLockError(Kind::InvalidCharacter));
    }
    std::string full_name = "Global\\" + std::string(name);
    auto& registry = lock_registry();
    // Held through lookup, open and insert: two threads creating one name at once would otherwise
    // open the file twice, and their file locks would shut each other out.
    std::lock_guard registry_lock(registry.mutex);
    if (auto found = registry.locks.find(full_name); found != registry.locks.end()) {
        if (auto living = found->second.lock()) {
            return NamedLock(std::move(living));
        }
    }
    int error = 0;
    int fd = detail::open_lock_file(std::string(name), error);
    if (fd < 0) {
        return std::unexpected(NamedLockError(Kind::CreateFailed, error));
    }
    auto inner = std::make_shared<detail::LockInner>(full_name, fd, multithreaded);
    // Replaces an expired entry of the same name, which a plain insert would leave in place.
    registry.locks.insert_or_assign(std::move(full_name), inner);
    return NamedLock(std::move(inner));
}

std::expected<NamedLockGuard, NamedLockError> NamedLock::try_lock() const {
    using Kind = NamedLockError::Kind;
    // The flag is needed because `flock` succeeds again on an open file that already holds the
    // lock, so it cannot tell two holders in this process apart.
    if (inner_->held.exchange(true)) {
        return std::unexpected(NamedLockError(Kind::WouldBlock));
    }
    bool failed = false;
    if (!detail::try_lock_file(inner_->fd, failed)) {
        // The flag is given back, or this process could not acquire the lock even after the other
        // holder let go.
        inner_->held.store(false);
        return std::unexpected(NamedLockError(failed ? Kind::LockFailed : Kind::WouldBlock));
    }
    return NamedLockGuard(inner_);
}

bool NamedLock::multithreaded() const { return inner_->multithreaded; }

NamedLockGuard& NamedLockGuard::operator=(NamedLockGuard&& other) noexcept {
    if (this != &other) {
        // The lock this guard holds is released before it takes over the other one; a self-move is
        // left alone so that it does not drop the lock.
        release();
        inner_ = std::move(other.inner_);
    }
    return *this;
}

NamedLockGuard::~NamedLockGuard() { release(); }

void NamedLockGuard::release() {
    // A moved-from guard holds nothing and releases nothing.
    if (!inner_) {
        return;
    }
    // A file lock belongs to the open file, not to a thread, so both modes
    // release it the same way from any thread.
    if (!detail::unlock_file(inner_->fd)) {
        quorel_panic::panic("unable to unlock named lock: {}", NamedLockError(NamedLockError::Kind::UnlockFailed).debug());
    }
    // Cleared only after the file is unlocked. The other way round, a thread could claim the flag
    // and lock the same open file, and the unlock here would then drop its lock.
    inner_->held.store(false);
    inner_.reset();
}

}  // namespace quorel_named_lock
