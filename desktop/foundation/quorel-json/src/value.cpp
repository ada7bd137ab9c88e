#include "quorel_json/value.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "region.hpp"

namespace quorel_json {
namespace detail {

// Every block of nodes starts with the region it came from, null for the heap.
struct alignas(16) NodesHeader {
    Region* region;
};

// The chunks a region is carved from; the first holds the region itself.
struct alignas(16) Chunk {
    Chunk* next;
    std::size_t size;
};

struct Region {
    // Containers made in the region, and the parse while it runs.
    std::atomic<std::size_t> users{1};
    Chunk* chunks = nullptr;
    char* next = nullptr;
    char* end = nullptr;
};

namespace {

constexpr std::size_t header_size = sizeof(NodesHeader);
static_assert(header_size == 16 && sizeof(Chunk) == 16);
constexpr std::size_t region_header_size = (sizeof(Region) + 15) / 16 * 16;
constexpr std::size_t chunk_size = 64 * 1024 - 64;
// Larger blocks (a container of hundreds of members) go to the heap.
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
    bool active = false;
};
thread_local Building building;

void release(Region* region) noexcept {
    Chunk* chunks = region->chunks;
    region->~Region();
    kept_chunks().give(chunks);
}

void drop(Region* region) noexcept {
    if (region->users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        release(region);
    }
}

void* from_region(Building& b, std::size_t total) {
    if (b.region == nullptr) {
        // A short text's few containers take a chunk of their own size.
        Chunk* chunk = nullptr;
        if (b.first_size >= chunk_size) {
            chunk = kept_chunks().take();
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
    void* block = b.region->next;
    b.region->next += total;
    b.region->users.fetch_add(1, std::memory_order_relaxed);
    return block;
}

bool name_less(const JsonMember& member, std::string_view name) {
    return std::string_view(member.first) < name;
}

}  // namespace

void* allocate_nodes(std::size_t bytes) {
    Building& b = building;
    if (!b.active || bytes > largest_region_block) {
        if (bytes > std::numeric_limits<std::size_t>::max() - header_size) {
            throw std::bad_alloc();
        }
        auto* header = ::new (::operator new(header_size + bytes)) NodesHeader{nullptr};
        return header + 1;
    }
    const std::size_t total = header_size + (bytes + 15) / 16 * 16;
    auto* header = ::new (from_region(b, total)) NodesHeader{b.region};
    return header + 1;
}

void free_nodes(void* nodes, std::size_t bytes) noexcept {
    auto* header = static_cast<NodesHeader*>(nodes) - 1;
    Region* region = header->region;
    if (region == nullptr) {
        ::operator delete(header);
        return;
    }
    // A container used after it was let go is still caught.
    poison(header, header_size + bytes);
    drop(region);
}

RegionScope::RegionScope(std::size_t text_size) {
    // Containers take a few times the bytes of their text.
    building.first_size =
        std::clamp<std::size_t>(text_size * 8, 1024, chunk_size) / 16 * 16;
    building.region = nullptr;
    building.active = true;
}

RegionScope::~RegionScope() {
    building.active = false;
    if (building.region != nullptr) {
        Region* region = std::exchange(building.region, nullptr);
        poison(region->next, static_cast<std::size_t>(region->end - region->next));
        drop(region);
    }
}

JsonObject ObjectBuilder::take(std::span<JsonMember> members) {
    const auto first = members.begin();
    const auto last = members.end();
    // Text written from a tree comes back already in order.
    const bool ordered = std::adjacent_find(first, last, [](const JsonMember& a, const JsonMember& b) {
                             return !(a.first < b.first);
                         }) == last;
    auto kept = last;
    if (!ordered) {
        // A stable sort keeps repeated names in the order given, so the last
        // of a run is the one that stays. Small objects, most of them, are
        // sorted in place: std::stable_sort would take a heap buffer for each.
        if (members.size() <= 16) {
            for (auto it = first + 1; it != last; ++it) {
                if (!(it->first < (it - 1)->first)) {
                    continue;
                }
                JsonMember moving = std::move(*it);
                auto hole = it;
                do {
                    *hole = std::move(*(hole - 1));
                    --hole;
                } while (hole != first && moving.first < (hole - 1)->first);
                *hole = std::move(moving);
            }
        } else {
            std::stable_sort(first, last, [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
        }
        kept = first;
        for (auto it = first; it != last; ++it) {
            auto next = it + 1;
            if (next != last && next->first == it->first) {
                continue;
            }
            if (kept != it) {
                *kept = std::move(*it);
            }
            ++kept;
        }
    }
    JsonObject object;
    object.members_.reserve(static_cast<std::size_t>(kept - first));
    for (auto it = first; it != kept; ++it) {
        object.members_.push_back(std::move(*it));
    }
    return object;
}

}  // namespace detail

JsonObject JsonObject::from_members(std::vector<JsonMember> members) {
    return detail::ObjectBuilder::take(members);
}

void JsonObject::insert(std::string name, JsonValue value) {
    auto it = std::lower_bound(members_.begin(), members_.end(), name, detail::name_less);
    if (it != members_.end() && it->first == name) {
        it->second = std::move(value);
        return;
    }
    members_.emplace(it, std::move(name), std::move(value));
}

const JsonValue* JsonObject::find(std::string_view name) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), name, detail::name_less);
    if (it != members_.end() && it->first == name) {
        return &it->second;
    }
    return nullptr;
}

JsonValue* JsonObject::find(std::string_view name) {
    return const_cast<JsonValue*>(std::as_const(*this).find(name));
}

bool JsonObject::erase(std::string_view name) {
    auto it = std::lower_bound(members_.begin(), members_.end(), name, detail::name_less);
    if (it != members_.end() && it->first == name) {
        members_.erase(it);
        return true;
    }
    return false;
}

bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

JsonValue::JsonValue(long long value) {
    if (value < 0) {
        i64_ = static_cast<std::int64_t>(value);
        kind_ = JsonKind::I64;
    } else {
        u64_ = static_cast<std::uint64_t>(value);
        kind_ = JsonKind::U64;
    }
}

JsonValue::JsonValue(double value) {
    if (std::isfinite(value)) {
        f64_ = value;
        kind_ = JsonKind::F64;
    }
}

void JsonValue::take(JsonValue& other) noexcept {
    switch (other.kind_) {
        case JsonKind::String:
            ::new (&string_) std::string(std::move(other.string_));
            break;
        case JsonKind::Array:
            ::new (&array_) JsonArray(std::move(other.array_));
            break;
        case JsonKind::Object:
            ::new (&object_) JsonObject(std::move(other.object_));
            break;
        case JsonKind::Bool:
            boolean_ = other.boolean_;
            break;
        case JsonKind::U64:
            u64_ = other.u64_;
            break;
        case JsonKind::I64:
            i64_ = other.i64_;
            break;
        case JsonKind::F64:
            f64_ = other.f64_;
            break;
        case JsonKind::Null:
            break;
    }
    kind_ = other.kind_;
}

void JsonValue::reset() noexcept {
    switch (kind_) {
        case JsonKind::String:
            string_.~basic_string();
            break;
        case JsonKind::Array:
            array_.~JsonArray();
            break;
        case JsonKind::Object:
            object_.~JsonObject();
            break;
        default:
            break;
    }
    kind_ = JsonKind::Null;
}

JsonValue::JsonValue(JsonValue&& other) noexcept { take(other); }

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (kind_ < JsonKind::String) {
        // Nothing here can hold `other`.
        take(other);
    } else if (this != &other) {
        // `other` may live inside this value: taken before this is let go.
        JsonValue taken(std::move(other));
        reset();
        take(taken);
    }
    return *this;
}

JsonValue::~JsonValue() { reset(); }

JsonValue::JsonValue(const JsonValue& other) {
    switch (other.kind_) {
        case JsonKind::String:
            ::new (&string_) std::string(other.string_);
            break;
        case JsonKind::Array:
            ::new (&array_) JsonArray(other.array_);
            break;
        case JsonKind::Object:
            ::new (&object_) JsonObject(other.object_);
            break;
        case JsonKind::Bool:
            boolean_ = other.boolean_;
            break;
        case JsonKind::U64:
            u64_ = other.u64_;
            break;
        case JsonKind::I64:
            i64_ = other.i64_;
            break;
        case JsonKind::F64:
            f64_ = other.f64_;
            break;
        case JsonKind::Null:
            break;
    }
    kind_ = other.kind_;
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) {
        JsonValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
    if (a.kind_ != b.kind_) {
        return false;
    }
    switch (a.kind_) {
        case JsonKind::Null:
            return true;
        case JsonKind::Bool:
            return a.boolean_ == b.boolean_;
        case JsonKind::U64:
            return a.u64_ == b.u64_;
        case JsonKind::I64:
            return a.i64_ == b.i64_;
        case JsonKind::F64:
            return a.f64_ == b.f64_;
        case JsonKind::String:
            return a.string_ == b.string_;
        case JsonKind::Array:
            return a.array_ == b.array_;
        case JsonKind::Object:
            return a.object_ == b.object_;
    }
    return false;
}

bool JsonValue::is_number() const {
    const JsonKind k = kind();
    return k == JsonKind::U64 || k == JsonKind::I64 || k == JsonKind::F64;
}

}  // namespace quorel_json
