#include <string>
#include <unordered_map>

#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_shared_pool/consumer.hpp"
#include "quorel_sys/try.hpp"
#include "state_lock.hpp"

namespace quorel_shared_pool {

namespace {

constexpr std::string_view kConsumerPoolTarget = "quorel_shared_pool::consumer::pool";
constexpr std::string_view kConsumerViewTarget = "quorel_shared_pool::consumer::view";

using ConsumerClock = std::chrono::steady_clock;

struct ConsumerEntry {
    std::optional<BufferMemory> memory;
    std::optional<ConsumerClock::time_point> last_used;
    bool in_use = false;
};

}  // namespace

namespace detail {

// Shared by a consumer pool's copies and the views it handed out, on any
// thread: `entries` is under `lock`.
struct ConsumerState {
    StateLock lock;
    // Keyed by the buffer name: the scope, size and index of the reference.
    std::unordered_map<std::string, ConsumerEntry> entries;
};

}  // namespace detail

namespace {

// The buffer's mapping, or nothing (logged) when its segment cannot be opened.
std::optional<BufferMemory> open_mapping(const SharedBufferRef& ref, const std::string& name) {
    auto memory = open_buffer_memory(name, ref.size);
    if (!memory) {
        quorel_log::warn(kConsumerPoolTarget, "Failed to open shared memory: {}", memory.error().message());
        return std::nullopt;
    }
    return std::move(*memory);
}

std::expected<quorel_named_lock::NamedLockGuard, SharedPoolError> acquire_lock(const SharedBufferRef& ref) {
    auto lock = consumer_lock(ref, true);
    if (!lock) {
        return std::unexpected(SharedPoolError{lock.error().message()});
    }
    auto guard = lock->try_lock();
    if (!guard) {
        if (guard.error() == quorel_named_lock::NamedLockError::Kind::WouldBlock) {
            return std::unexpected(SharedPoolError{"Consumer lock is already held by another process"});
        }
        return std::unexpected(SharedPoolError{"Failed to acquire consumer lock: " + guard.error().message()});
    }
    return std::move(*guard);
}

}  // namespace

ConsumerPool::ConsumerPool() : state_(std::make_shared<detail::ConsumerState>()) {}

std::expected<std::optional<SharedBufferView>, SharedPoolError> ConsumerPool::open(const SharedBufferRef& ref) const {
    auto guard = state_->lock.lock();
    if (!guard) {
        return std::unexpected(SharedPoolError{"Failed to lock shared pool for allocate operation: " + guard.error()});
    }
    std::string name = ref.buffer_name();
    auto found = state_->entries.find(name);
    ConsumerEntry* entry = found == state_->entries.end() ? nullptr : &found->second;
    if (entry != nullptr && entry->in_use) {
        return std::unexpected(SharedPoolError{"Buffer " + name + " is already in use"});
    }

    std::optional<BufferMemory> memory;
    if (entry != nullptr && entry->memory) {
        memory = std::move(entry->memory);
        entry->memory.reset();
        // A producer that ended removed the name; a later producer of the
        // same scope made another segment under it, which this mapping is not.
        if (memory->memory().unlinked()) {
            memory.reset();
        }
    }
    if (!memory) {
        memory = open_mapping(ref, name);
        if (!memory) {
            return std::nullopt;
        }
    }
    if (memory->version() != ref.version) {
        return std::nullopt;
    }
    auto held = TRY(acquire_lock(ref));
    // The producer could have handed the buffer out again between the first
    // look and the lock; with the lock held the version cannot move any more.
    if (memory->version() != ref.version) {
        return std::nullopt;
    }
    if (entry == nullptr) {
        entry = &state_->entries[name];
    }
    entry->in_use = true;
    return SharedBufferView(ref, std::move(*memory), std::move(held), state_);
}

std::expected<void, SharedPoolError> ConsumerPool::gc() const { return gc_at(ConsumerClock::now()); }

std::expected<void, SharedPoolError> ConsumerPool::gc_at(std::chrono::steady_clock::time_point now) const {
    auto guard = state_->lock.lock();
    if (!guard) {
        return std::unexpected(SharedPoolError{"Failed to lock shared pool for allocate operation: " + guard.error()});
    }
    for (auto& [name, entry] : state_->entries) {
        if (entry.in_use || !entry.last_used || now <= *entry.last_used) {
            continue;
        }
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - *entry.last_used).count() > 1000) {
            entry.memory.reset();
        }
    }
    return {};
}

SharedBufferView::~SharedBufferView() {
    // A moved-from view gives nothing back.
    if (!pool_) {
        return;
    }
    if (!memory_) {
        quorel_panic::panic("SharedBufferView has been dropped");
    }
    BufferMemory memory = std::move(*memory_);
    memory_.reset();
    {
        auto guard = pool_->lock.lock();
        if (!guard) {
            quorel_log::warn(kConsumerViewTarget, "Failed to lock shared pool for drop operation: {}", guard.error());
        } else {
            auto found = pool_->entries.find(buffer_ref_.buffer_name());
            if (found == pool_->entries.end()) {
                quorel_panic::panic("Entry not found");
            }
            found->second.in_use = false;
            found->second.memory = std::move(memory);
            found->second.last_used = ConsumerClock::now();
        }
    }
    // The lock goes only once the mapping is back, then the pool reference.
    guard_.reset();
    pool_.reset();
}

std::span<const std::byte> SharedBufferView::bytes() const {
    if (!memory_) {
        quorel_panic::panic("SharedBuffer has been dropped");
    }
    return memory_->data();
}

bool SharedBufferView::still_current() const {
    if (!memory_) {
        quorel_panic::panic("SharedBuffer has been dropped");
    }
    return memory_->version() == buffer_ref_.version;
}

}  // namespace quorel_shared_pool
