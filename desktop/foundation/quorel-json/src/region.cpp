#include "region.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace quorel_json::detail {

// Every block of nodes starts with the region it came from, null for the
// heap, and how many nodes it can take.
struct NodesHeader {
    Region* region;
    std::size_t capacity;
};

// The bytes of a string longer than a word follow the region they came from.
struct CharsHeader {
    Region* region;
};

// The chunks a region is carved from; the first holds the region itself.
struct alignas(16) Chunk {
    Chunk* next;
    std::size_t size;
};

struct Region {
    // Blocks made in the region, and the parse while it runs; blocks made
    // while the parse runs are counted once at its end.
    std::atomic<std::size_t> users{1};
    Chunk* chunks = nullptr;
    char* next = nullptr;
    char* end = nullptr;
};

namespace {

static_assert(sizeof(NodesHeader) == 16 && sizeof(CharsHeader) == 8 && sizeof(Chunk) == 16);
constexpr std::size_t region_header_size = (sizeof(Region) + 15) / 16 * 16;
constexpr std::size_t chunk_size = 64 * 1024 - 64;
// Larger blocks (a container of hundreds of members, a long string) go to
// the heap.
constexpr std::size_t largest_region_block = chunk_size / 4;
// Chunks of regions let go are kept for the next parse, which then writes to
// memory the process already has instead of fresh pages (on a large text,
// taking fresh pages costs more than the parse). Up to 64 MB, about what the
// heap would keep of freed containers anyway.
constexpr std::size_t kept_chunks_limit = 1024;

void poison(const void* memory, std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(memory, bytes);
#else
    (void)memory;
    (void)bytes;
#endif
}

void unpoison(const void* memory, std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(memory, bytes);
#else
    (void)memory;
    (void)bytes;
#endif
}

class KeptChunks {
public:
    Chunk* take() {
        Chunk* chunk = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (head_ != nullptr) {
                chunk = head_;
                head_ = chunk->next;
                --count_;
            }
        }
        if (chunk != nullptr) {
            unpoison(chunk, sizeof(Chunk) + chunk_size);
            chunk->next = nullptr;
            return chunk;
        }
        return ::new (::operator new(sizeof(Chunk) + chunk_size)) Chunk{nullptr, chunk_size};
    }

    // Keeps the full-size chunks of the list while there is room.
    void give(Chunk* chunks) noexcept {
        Chunk* rest = nullptr;
        {
            std::lock_guard lock(mutex_);
            while (chunks != nullptr) {
                Chunk* next = chunks->next;
                if (chunks->size == chunk_size && count_ < kept_chunks_limit) {
                    chunks->next = head_;
                    head_ = chunks;
                    ++count_;
                    poison(reinterpret_cast<char*>(chunks) + sizeof(Chunk), chunk_size);
                } else {
                    chunks->next = rest;
                    rest = chunks;
                }
                chunks = next;
            }
        }
        while (rest != nullptr) {
            Chunk* next = rest->next;
            ::operator delete(rest);
            rest = next;
        }
    }

private:
    std::mutex mutex_;
    Chunk* head_ = nullptr;
    std::size_t count_ = 0;
};

// Never destroyed: a region may be let go on any thread until the end.
KeptChunks& kept_chunks() {
    static KeptChunks* kept = new KeptChunks();
    return *kept;
}

struct Building {
    std::size_t first_size = 0;
    Region* region = nullptr;
    // Blocks made in `region` by the parse and not let go yet.
    std::size_t pending = 0;
    bool active = false;
};
thread_local Building building;

// The chunk of a short text's region, the smallest one, kept by each thread
// for its next short text: a small message, read many times a second, then
// takes no allocation, and lets none go. A region is let go on whichever
// thread lets go of its last block, so a chunk may change threads.
constexpr std::size_t smallest_chunk_size = 1024 - sizeof(Chunk);

// Trivially destructible, so it stays usable until the thread's end; the
// closer's destructor lets the chunk go and refuses any later one.
struct SmallChunkCache {
    Chunk* chunk = nullptr;
    bool closed = false;
};
thread_local SmallChunkCache small_chunk;

struct SmallChunkCloser {
    ~SmallChunkCloser() {
        ::operator delete(std::exchange(small_chunk.chunk, nullptr));
        small_chunk.closed = true;
    }
};
thread_local SmallChunkCloser small_chunk_closer;

Chunk* take_small_chunk() {
    if (Chunk* chunk = std::exchange(small_chunk.chunk, nullptr); chunk != nullptr) {
        unpoison(chunk, sizeof(Chunk) + smallest_chunk_size);
        return chunk;
    }
    return ::new (::operator new(sizeof(Chunk) + smallest_chunk_size)) Chunk{nullptr, smallest_chunk_size};
}

void give_small_chunk(Chunk* chunk) noexcept {
    if (small_chunk.chunk == nullptr && !small_chunk.closed) {
        // Registers the closer with the thread, once.
        static_cast<void>(&small_chunk_closer);
        poison(chunk, sizeof(Chunk) + smallest_chunk_size);
        small_chunk.chunk = chunk;
        return;
    }
    ::operator delete(chunk);
}

void release(Region* region) noexcept {
    Chunk* chunks = region->chunks;
    region->~Region();
    if (chunks->next == nullptr && chunks->size != chunk_size) {
        // A short text's one chunk goes nowhere near the lock.
        if (chunks->size == smallest_chunk_size) {
            give_small_chunk(chunks);
        } else {
            ::operator delete(chunks);
        }
        return;
    }
    kept_chunks().give(chunks);
}

void drop(Region* region, std::size_t count) noexcept {
    if (region->users.fetch_sub(count, std::memory_order_acq_rel) == count) {
        release(region);
    }
}

// Blocks let go while a tree is let go, counted per region so that a region
// is told once rather than for each block.
class Drops {
public:
    Drops() = default;
    Drops(const Drops&) = delete;
    Drops& operator=(const Drops&) = delete;
    ~Drops() { flush(); }

    void add(Region* region) noexcept {
        if (region != region_) {
            flush();
            region_ = region;
        }
        ++count_;
    }

    void flush() noexcept {
        if (count_ == 0) {
            return;
        }
        Building& b = building;
        if (b.active && region_ == b.region) {
            // Blocks of the parse running on this thread are not counted yet.
            b.pending -= count_;
        } else {
            drop(region_, count_);
        }
        count_ = 0;
    }

private:
    Region* region_ = nullptr;
    std::size_t count_ = 0;
};

// Makes room for `total` bytes in the region: its first chunk, or the next.
[[gnu::noinline]] void grow_region(Building& b, std::size_t total) {
    if (b.region == nullptr) {
        // A short text's few blocks take a chunk of their own size.
        Chunk* chunk = nullptr;
        if (b.first_size >= chunk_size) {
            chunk = kept_chunks().take();
        } else if (b.first_size == smallest_chunk_size) {
            chunk = take_small_chunk();
        } else {
            chunk = ::new (::operator new(sizeof(Chunk) + b.first_size)) Chunk{nullptr, b.first_size};
        }
        char* start = reinterpret_cast<char*>(chunk + 1);
        b.region = ::new (start) Region();
        b.region->chunks = chunk;
        b.region->next = start + region_header_size;
        b.region->end = start + chunk->size;
    }
    if (static_cast<std::size_t>(b.region->end - b.region->next) < total) {
        Chunk* chunk = kept_chunks().take();
        chunk->next = b.region->chunks;
        b.region->chunks = chunk;
        b.region->next = reinterpret_cast<char*>(chunk + 1);
        b.region->end = b.region->next + chunk->size;
    }
}

inline char* from_region(Building& b, std::size_t total) {
    if (b.region == nullptr || static_cast<std::size_t>(b.region->end - b.region->next) < total) [[unlikely]] {
        grow_region(b, total);
    }
    char* block = b.region->next;
    b.region->next += total;
    ++b.pending;
    return block;
}

std::size_t round8(std::size_t bytes) { return (bytes + 7) / 8 * 8; }

inline void let_go_chars(Cell& cell, Drops& drops) noexcept {
    if (cell.size <= inline_chars_max) [[likely]] {
        return;
    }
    auto* header = reinterpret_cast<CharsHeader*>(const_cast<char*>(cell.word.chars)) - 1;
    if (header->region == nullptr) {
        ::operator delete(header);
        return;
    }
    Region* region = header->region;
    // A string used after it was let go is still caught.
    poison(header, sizeof(CharsHeader) + cell.size);
    drops.add(region);
}

void let_go_nodes(void* nodes, std::size_t bytes, Drops& drops) noexcept {
    auto* header = static_cast<NodesHeader*>(nodes) - 1;
    if (header->region == nullptr) {
        ::operator delete(header);
        return;
    }
    Region* region = header->region;
    poison(header, sizeof(NodesHeader) + bytes);
    drops.add(region);
}

// Lets go of what the cell holds, its parts before itself: a region is then
// never let go while a block of it is still read.
void let_go(Cell& cell, Drops& drops) noexcept {
    switch (cell.kind) {
        case JsonKind::String:
            let_go_chars(cell, drops);
            break;
        case JsonKind::Array:
            if (cell.word.elements != nullptr) {
                JsonValue* elements = cell.word.elements;
                for (std::uint32_t i = 0; i < cell.size; ++i) {
                    Cell& element = Cells::of(elements[i]);
                    if (element.kind == JsonKind::String) {
                        let_go_chars(element, drops);
                    } else if (element.kind > JsonKind::String) {
                        let_go(element, drops);
                    }
                }
                let_go_nodes(elements, capacity_of(elements) * sizeof(JsonValue), drops);
            }
            break;
        case JsonKind::Object:
            if (cell.word.members != nullptr) {
                JsonMember* members = cell.word.members;
                for (std::uint32_t i = 0; i < cell.size; ++i) {
                    let_go_chars(Cells::of(members[i].first), drops);
                    Cell& value = Cells::of(members[i].second);
                    if (value.kind == JsonKind::String) {
                        let_go_chars(value, drops);
                    } else if (value.kind > JsonKind::String) {
                        let_go(value, drops);
                    }
                }
                let_go_nodes(members, capacity_of(members) * sizeof(JsonMember), drops);
            }
            break;
        default:
            break;
    }
}

std::uint32_t checked_size(std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("JSON string or container too long");
    }
    return static_cast<std::uint32_t>(size);
}

template <typename Node>
void copy_nodes(const Cell& from, Cell& to) {
    to.kind = from.kind;
    if (from.size == 0) {
        return;
    }
    auto* nodes = static_cast<Node*>(allocate_nodes(from.size, sizeof(Node)));
    const Node* source = reinterpret_cast<const Node*>(from.word.elements);
    std::uint32_t made = 0;
    try {
        for (; made < from.size; ++made) {
            ::new (nodes + made) Node(source[made]);
        }
    } catch (...) {
        for (std::uint32_t i = 0; i < made; ++i) {
            nodes[i].~Node();
        }
        Drops drops;
        let_go_nodes(nodes, from.size * sizeof(Node), drops);
        throw;
    }
    to.word.elements = reinterpret_cast<JsonValue*>(nodes);
    to.size = from.size;
}

// The body of `allocate_nodes`, made part of the parse's own builders.
[[gnu::always_inline]] inline void* new_nodes(std::size_t count, std::size_t each) {
    if (count > std::numeric_limits<std::size_t>::max() / each - 1) {
        throw std::bad_alloc();
    }
    const std::size_t bytes = count * each;
    Building& b = building;
    NodesHeader* header = nullptr;
    if (!b.active || bytes > largest_region_block) {
        header = ::new (::operator new(sizeof(NodesHeader) + bytes)) NodesHeader{nullptr, count};
    } else {
        header = ::new (from_region(b, sizeof(NodesHeader) + round8(bytes))) NodesHeader{b.region, count};
    }
    return header + 1;
}

// Names of up to 8 bytes, zero past their end, compare as big-endian words;
// equal words leave the shorter name first.
[[gnu::always_inline]] inline bool name_before(const Cell& a, const Cell& b) {
    if (a.size <= inline_chars_max && b.size <= inline_chars_max) {
        const std::uint64_t x = __builtin_bswap64(a.word.u64);
        const std::uint64_t y = __builtin_bswap64(b.word.u64);
        return x != y ? x < y : a.size < b.size;
    }
    return chars_of(a) < chars_of(b);
}

[[gnu::always_inline]] inline bool same_name(const Cell& a, const Cell& b) {
    if (a.size != b.size) {
        return false;
    }
    if (a.size <= inline_chars_max) {
        return a.word.u64 == b.word.u64;
    }
    return std::memcmp(a.word.chars, b.word.chars, a.size) == 0;
}

}  // namespace

void let_go(Cell& cell) noexcept {
    Drops drops;
    let_go(cell, drops);
}

void grow(Cell& cell, std::size_t count, std::size_t each) {
    void* old = cell.word.elements;
    const std::size_t capacity = old == nullptr ? 0 : capacity_of(old);
    if (count <= capacity) {
        return;
    }
    checked_size(count);
    count = std::max(count, std::min<std::size_t>(std::max<std::size_t>(capacity * 2, 4),
                                                  std::numeric_limits<std::uint32_t>::max()));
    void* nodes = allocate_nodes(count, each);
    if (old != nullptr) {
        // Values and members hold no pointer into themselves.
        std::memcpy(nodes, old, cell.size * each);
        Drops drops;
        let_go_nodes(old, capacity * each, drops);
    }
    cell.word.elements = static_cast<JsonValue*>(nodes);
}

// `to` holds nothing.
void copy_cell(const Cell& from, Cell& to) {
    switch (from.kind) {
        case JsonKind::String:
            set_chars(to, chars_of(from));
            to.kind = JsonKind::String;
            break;
        case JsonKind::Array:
            copy_nodes<JsonValue>(from, to);
            break;
        case JsonKind::Object:
            copy_nodes<JsonMember>(from, to);
            break;
        default:
            to = from;
            break;
    }
}

void set_long_chars(Cell& cell, std::string_view text) {
    const std::uint32_t size = checked_size(text.size());
    Building& b = building;
    char* block = nullptr;
    if (b.active && size <= largest_region_block) {
        block = from_region(b, round8(sizeof(CharsHeader) + size));
        ::new (block) CharsHeader{b.region};
    } else {
        block = static_cast<char*>(::operator new(sizeof(CharsHeader) + size));
        ::new (block) CharsHeader{nullptr};
    }
    char* chars = block + sizeof(CharsHeader);
    std::memcpy(chars, text.data(), size);
    cell.word.chars = chars;
    cell.size = size;
}

void free_chars(Cell& cell) noexcept {
    Drops drops;
    let_go_chars(cell, drops);
}

void* allocate_nodes(std::size_t count, std::size_t each) { return new_nodes(count, each); }

std::size_t capacity_of(const void* nodes) noexcept { return (static_cast<const NodesHeader*>(nodes) - 1)->capacity; }

void free_nodes(void* nodes, std::size_t bytes) noexcept {
    Drops drops;
    let_go_nodes(nodes, bytes, drops);
}

RegionScope::RegionScope(std::size_t text_size) {
    // A tree takes a few times the bytes of its text.
    // The smallest chunk, header included, is 1 KB: where the thread keeps
    // none, the allocator hands out blocks up to that size without search.
    building.first_size = std::clamp<std::size_t>(text_size * 4, smallest_chunk_size, chunk_size) / 16 * 16;
    building.region = nullptr;
    building.pending = 0;
    building.active = true;
}

RegionScope::~RegionScope() {
    building.active = false;
    if (building.region != nullptr) {
        Region* region = std::exchange(building.region, nullptr);
        poison(region->next, static_cast<std::size_t>(region->end - region->next));
        // The parse's own count turns into one of its blocks' counts. No
        // other thread has a block of the region yet.
        if (building.pending == 0) {
            drop(region, 1);
        } else if (building.pending > 1) {
            region->users.fetch_add(building.pending - 1, std::memory_order_relaxed);
        }
    }
}

void let_go_slot(Slot& slot) noexcept {
    Drops drops;
    let_go_chars(slot.name, drops);
    let_go(slot.value, drops);
}

Cell ObjectBuilder::take(Slot* first, Slot* last) {
    auto before = [](const Slot& a, const Slot& b) { return name_before(a.name, b.name); };
    // Text written from a tree comes back already in order.
    const bool ordered =
        std::adjacent_find(first, last, [&](const Slot& a, const Slot& b) { return !before(a, b); }) == last;
    Slot* kept = last;
    if (!ordered) {
        // A stable sort keeps repeated names in the order given, so the last
        // of a run is the one that stays. Small objects, most of them, are
        // sorted in place: std::stable_sort would take a heap buffer for each.
        if (last - first <= 16) {
            for (Slot* it = first + 1; it != last; ++it) {
                if (!before(*it, *(it - 1))) {
                    continue;
                }
                const Slot moving = *it;
                Slot* hole = it;
                do {
                    *hole = *(hole - 1);
                    --hole;
                } while (hole != first && before(moving, *(hole - 1)));
                *hole = moving;
            }
        } else {
            std::stable_sort(first, last, before);
        }
        kept = first;
        for (Slot* it = first; it != last; ++it) {
            Slot* next = it + 1;
            if (next != last && same_name(next->name, it->name)) {
                let_go_slot(*it);
                continue;
            }
            if (kept != it) {
                *kept = *it;
            }
            ++kept;
        }
    }
    Cell object;
    object.kind = JsonKind::Object;
    const auto count = static_cast<std::size_t>(kept - first);
    if (count != 0) {
        object.size = checked_size(count);
        void* members = new_nodes(count, sizeof(JsonMember));
        std::memcpy(members, static_cast<const void*>(first), count * sizeof(Slot));
        object.word.members = static_cast<JsonMember*>(members);
    }
    return object;
}

Cell take_elements(Slot* first, Slot* last) {
    Cell array;
    array.kind = JsonKind::Array;
    const auto count = static_cast<std::size_t>(last - first);
    if (count != 0) {
        array.size = checked_size(count);
        auto* elements = static_cast<Cell*>(new_nodes(count, sizeof(JsonValue)));
        for (std::size_t i = 0; i < count; ++i) {
            elements[i] = first[i].value;
        }
        array.word.elements = reinterpret_cast<JsonValue*>(elements);
    }
    return array;
}

}  // namespace quorel_json::detail
