/*
 * Hands out shared-memory buffers grouped by data size and takes them back for reuse. An
 * allocation first looks for a free entry that is old enough and has no reader, and makes a new
 * segment when there is none. The memory itself travels with the handed-out buffer, and its
 * release moves it back into the entry it came from. Pool copies and buffers share one state
 * through a shared pointer, so the state ends after the last of them. The pool's methods and a
 * buffer's release take the state lock before they touch the entries or the current scope.
 */
#include <chrono>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_sys/try.hpp"
#include "state_lock.hpp"

namespace quorel_shared_pool {

namespace {

constexpr std::string_view kProducerPoolTarget = "quorel_shared_pool::producer::pool";
constexpr std::string_view kProducerBufferTarget = "quorel_shared_pool::producer::buffer";

using ProducerClock = std::chrono::steady_clock;

// Counts finished milliseconds, so 1.9 ms gives 1. A time that is not after `then` gives 0, as a
// negative difference would turn into a huge age in the unsigned result.
std::uint64_t whole_ms_since(ProducerClock::time_point then, ProducerClock::time_point now) {
    if (now <= then) {
        return 0;
    }
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}

// A producer's new names are tried this many times before it gives up.
constexpr int kNameAttempts = 8;

// Names that others cannot guess: another local user could otherwise create
// them first and block our pools.
std::string random_scope(const std::string& name) {
    // Two 32-bit draws give 16 hex digits, then a dot and the name. The random part thus brings in
    // neither ':' nor '_', and only the configured name can fail the checks in
    // SharedBufferRef::create.
    std::random_device device;
    std::string scope;
    for (int i = 0; i < 2; ++i) {
        scope += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
    }
    return scope + "." + name;
}

// One buffer of a size. Its position in the list is the index in its name, so entries must not be
// erased or reordered.
struct BufferEntry {
    // The scope in its name, the pool's when it was made.
    std::string scope;
    // Empty while the buffer is handed out; give_back fills it again and clears `in_use` in the
    // same step.
    std::optional<BufferMemory> memory;
    // Set at hand-out and left alone at release, so the time a buffer is held counts towards the
    // drop delay.
    ProducerClock::time_point handed_out_at;
    quorel_named_lock::NamedLock consumer_lock;
    std::uint32_t version = 0;
    bool in_use = false;
};

}  // namespace

namespace detail {

struct ProducerState {
    // The parameter hides the member and has been moved from by the time the scope is made, hence
    // `this->config`. It also needs `config` to stay declared before `scope`.
    explicit ProducerState(SharedPoolConfig config) : config(std::move(config)), scope(random_scope(this->config.name)) {}
    ProducerState(const ProducerState&) = delete;
    ProducerState& operator=(const ProducerState&) = delete;
    ~ProducerState();

    // Under the lock: puts a released buffer's memory back into its entry.
    std::expected<void, SharedPoolError> give_back(const SharedBufferRef& ref, BufferMemory memory);

    SharedPoolConfig config;
    // The configured name behind a random part; a new random part replaces
    // it when a new buffer's name is taken.
    std::string scope;
    // A producer pool's copies allocate on any thread, and a buffer comes
    // back on whichever thread drops its last holder: `scope` and `buffers`
    // are under it.
    StateLock lock;
    std::unordered_map<std::uint64_t, std::vector<BufferEntry>> buffers;
};

// Takes no lock: each handed-out buffer holds a share of this state, so none is left and nobody
// else can reach the entries.
ProducerState::~ProducerState() {
    if (config.delayed_drop) {
        auto now = ProducerClock::now();
        std::uint64_t longest = 0;
        for (const auto& [size, entries] : buffers) {
            for (const BufferEntry& entry : entries) {
                std::uint64_t age = whole_ms_since(entry.handed_out_at, now);
                if (age < config.drop_delay_ms) {
                    // The longest remaining wait covers all entries: with a delay of 300 ms and
                    // ages of 120 and 250 ms, 180 and 50 ms remain, and the pool sleeps 180 ms.
                    // The entries keep their mappings meanwhile, as members go after this body.
                    longest = std::max(longest, config.drop_delay_ms - age);
                }
            }
        }
        if (longest > 0) {
            quorel_log::info(kProducerPoolTarget, "Delaying shared memory drop for {} ms", longest);
            std::this_thread::sleep_for(std::chrono::milliseconds(longest));
        }
    }
    // The segments go with their last mapping; their lock files go with them.
    for (const auto& [size, entries] : buffers) {
        for (std::size_t index = 0; index < entries.size(); ++index) {
            // The version plays no part in the buffer name, so 0 serves here. The entry's own
            // scope is used because the pool's may have changed since.
            quorel_named_lock::remove_lock_file(
                consumer_lock_name(SharedBufferRef{entries[index].scope, size, index, 0}.buffer_name()));
        }
    }
}

// Needs the state lock held by the caller. When the reference matches no entry, the memory goes
// with the parameter and the entries stay as they were.
std::expected<void, SharedPoolError> ProducerState::give_back(const SharedBufferRef& ref, BufferMemory memory) {
    auto found = buffers.find(ref.size);
    if (found == buffers.end()) {
        return std::unexpected(SharedPoolError{"No entry for buffer size " + std::to_string(ref.size)});
    }
    auto& entries = found->second;
    if (ref.index >= entries.size()) {
        return std::unexpected(SharedPoolError{"Buffer index out of bounds: " + std::to_string(ref.index) +
                                               " >= " + std::to_string(entries.size())});
    }
    BufferEntry& entry = entries[ref.index];
    entry.in_use = false;
    entry.memory = std::move(memory);
    quorel_log::trace(kProducerPoolTarget, "freed up memory for buffer {}", ref.buffer_name());
    return {};
}

}  // namespace detail

std::expected<SharedBufferRef, SharedPoolError> SharedBufferRef::create(std::string scope, std::uint64_t size,
                                                                        std::uint64_t index, std::uint32_t version) {
    // The colon is checked first, so "a_b:c" is refused for its ':'. The underscore is kept out
    // because it separates the parts of a buffer name.
    if (scope.find(':') != std::string::npos) {
        return std::unexpected(SharedPoolError{"Scope cannot contain ':'"});
    }
    if (scope.find('_') != std::string::npos) {
        return std::unexpected(SharedPoolError{"Scope cannot contain '_'"});
    }
    return SharedBufferRef{std::move(scope), size, index, version};
}

// Scope "ab.cam", size 64 and index 1 give "ab.cam_64_1". The version is left out, so a reused
// buffer keeps its segment and its lock.
std::string SharedBufferRef::buffer_name() const {
    return scope + "_" + std::to_string(size) + "_" + std::to_string(index);
}

// Lock creation, the end of a pool and leftover removal all derive the name here; if they
// differed, lock files would stay behind.
std::string consumer_lock_name(std::string_view buffer_name) { return "quorel-shm-" + std::string(buffer_name); }

std::expected<quorel_named_lock::NamedLock, quorel_named_lock::NamedLockError> consumer_lock(const SharedBufferRef& ref,
                                                                                             bool multithreaded) {
    return quorel_named_lock::NamedLock::create(consumer_lock_name(ref.buffer_name()), multithreaded);
}

// The configured name is not checked yet; a bad one comes back as an error from allocate.
ProducerPool::ProducerPool(SharedPoolConfig config)
    : state_(std::make_shared<detail::ProducerState>(std::move(config))) {}

std::string ProducerPool::scope() const {
    auto guard = state_->lock.lock();
    if (!guard) {
        // The return type has no room for an error, so a broken lock ends in a panic here, while
        // the allocating methods return it.
        quorel_panic::panic("Failed to lock shared pool: " + guard.error());
    }
    return state_->scope;
}

// Under the pool's lock: the lowest-index free buffer of `size` that is old
// enough and not held by a consumer, handed out, or nothing.
std::expected<std::optional<SharedBuffer>, SharedPoolError> ProducerPool::reuse(std::uint64_t size) const {
    const SharedPoolConfig& config = state_->config;
    // A size not seen before gets an empty list here, even when the caller is allocate_free.
    auto& entries = state_->buffers[size];
    for (std::size_t index = 0; index < entries.size(); ++index) {
        BufferEntry& entry = entries[index];
        if (entry.in_use) {
            continue;
        }
        auto now = ProducerClock::now();
        // The age runs from the last hand-out, and a delay of 0 lets every free buffer pass.
        if (whole_ms_since(entry.handed_out_at, now) < config.drop_delay_ms) {
            continue;
        }
        // Held until the new version is in the header, so that a consumer
        // never takes the buffer between the probe and the version change.
        auto consumer = entry.consumer_lock.try_lock();
        if (!consumer) {
            // A lock held elsewhere means the buffer is being read, so the search goes on to the
            // next index. Any other failure ends the search with an error.
            if (consumer.error() == quorel_named_lock::NamedLockError::Kind::WouldBlock) {
                continue;
            }
            return std::unexpected(
                SharedPoolError{"Failed to check consumer lock status: " + consumer.error().message()});
        }
        if (!entry.memory) {
            return std::unexpected(
                SharedPoolError{"Shared memory not found for buffer index " + std::to_string(index)});
        }
        // Made before the entry is touched, so a failure leaves the buffer free with its memory in
        // place. The version is 32 bits wide and goes from 4294967295 back to 0.
        auto ref = TRY(SharedBufferRef::create(entry.scope, size, index, entry.version + 1));
        BufferMemory memory = std::move(*entry.memory);
        // An optional that was moved from still counts as filled, so it is emptied by hand.
        entry.memory.reset();
        memory.set_version(ref.version);
        entry.in_use = true;
        entry.handed_out_at = now;
        entry.version = ref.version;
        return SharedBuffer(std::move(ref), std::move(memory), state_);
    }
    return std::nullopt;
}

std::expected<std::optional<SharedBuffer>, SharedPoolError> ProducerPool::allocate_free(std::uint64_t size) const {
    auto guard = state_->lock.lock();
    if (!guard) {
        return std::unexpected(SharedPoolError{"Failed to lock shared pool for allocate operation: " + guard.error()});
    }
    return reuse(size);
}

std::expected<SharedBuffer, SharedPoolError> ProducerPool::allocate(std::uint64_t size) const {
    auto guard = state_->lock.lock();
    if (!guard) {
        return std::unexpected(SharedPoolError{"Failed to lock shared pool for allocate operation: " + guard.error()});
    }
    auto reused = TRY(reuse(size));
    if (reused) {
        return std::move(*reused);
    }
    const SharedPoolConfig& config = state_->config;
    auto& entries = state_->buffers[size];
    // Run only for its error: once the configured name passes, references built from the random
    // scope pass too, and the code below uses them without a check.
    TRY(SharedBufferRef::create(config.name, size, entries.size(), 0));
    auto ref = SharedBufferRef::create(state_->scope, size, entries.size(), 0);
    auto memory = create_or_open_memory(ref->buffer_name(), size, config.populate);
    // Starts at 1 because the first try is already made, which leaves seven more. Only a taken
    // name is worth another try; other errors would not change with the name.
    for (int attempt = 1; attempt < kNameAttempts && !memory &&
                          memory.error().kind() == SharedMemoryError::Kind::AlreadyExists;
         ++attempt) {
        quorel_log::warn(kProducerPoolTarget, "Shared memory name {} is taken, choosing another", ref->buffer_name());
        // The new scope stays for later buffers of the pool, while existing entries keep the scope
        // they were made with.
        state_->scope = random_scope(config.name);
        ref = SharedBufferRef::create(state_->scope, size, entries.size(), 0);
        memory = create_or_open_memory(ref->buffer_name(), size, config.populate);
    }
    if (!memory) {
        return std::unexpected(SharedPoolError{memory.error().message()});
    }
    // An adopted leftover keeps its old content, version word included, so the header is set to
    // match the reference.
    memory->set_version(0);
    auto lock = consumer_lock(*ref, false);
    if (!lock) {
        return std::unexpected(SharedPoolError{lock.error().message()});
    }
    // Added only after every step that can fail, so a failed allocation uses up no index. The
    // memory slot starts empty because the caller's buffer holds the memory.
    entries.push_back(BufferEntry{ref->scope, std::nullopt, ProducerClock::now(), std::move(*lock), 0, true});
    return SharedBuffer(std::move(*ref), std::move(*memory), state_);
}

SharedBuffer& SharedBuffer::operator=(SharedBuffer&& other) noexcept {
    if (this != &other) {
        // The buffer held so far goes back to its own pool before the other one's parts replace
        // it.
        release();
        buffer_ref_ = std::move(other.buffer_ref_);
        memory_ = std::move(other.memory_);
        other.memory_.reset();
        pool_ = std::move(other.pool_);
    }
    return *this;
}

SharedBuffer::~SharedBuffer() { release(); }

std::span<const std::byte> SharedBuffer::data() const {
    if (!memory_) {
        quorel_panic::panic("SharedBuffer has been dropped");
    }
    return memory_->data();
}

std::span<std::byte> SharedBuffer::bytes() {
    if (!memory_) {
        quorel_panic::panic("SharedBuffer has been dropped");
    }
    return memory_->data();
}

const SharedMemory& SharedBuffer::memory() const {
    if (!memory_) {
        quorel_panic::panic("SharedBuffer has been dropped");
    }
    return memory_->memory();
}

void SharedBuffer::release() noexcept {
    // A moved-from buffer gives nothing back.
    if (!pool_) {
        return;
    }
    // Taking the pointer out makes a second release do nothing. The local copy also keeps the
    // state alive to the end of this function, where it may be the last one and run the state's
    // destructor.
    std::shared_ptr<detail::ProducerState> pool = std::move(pool_);
    if (!memory_) {
        quorel_panic::panic("SharedBuffer has been dropped");
    }
    BufferMemory memory = std::move(*memory_);
    memory_.reset();
    {
        // The inner block ends the guard before `pool` goes; otherwise the last buffer could
        // destroy the mutex while it is still locked.
        auto guard = pool->lock.lock();
        if (!guard) {
            // Nothing can be returned from here, so failures are logged. The entry then stays
            // marked as in use and is not handed out again, and the memory is dropped at the end
            // of this function.
            quorel_log::error(kProducerBufferTarget, "Failed to lock shared pool for free operation: {}",
                              guard.error());
        } else if (auto given = pool->give_back(buffer_ref_, std::move(memory)); !given) {
            quorel_log::error(kProducerBufferTarget, "Failed to free shared buffer: {}", given.error().message);
        }
    }
}

}  // namespace quorel_shared_pool
