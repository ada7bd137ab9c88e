#pragma once

// The container forms declared in random_support.hpp and the random changes
// of patch fields; included by model_random.hpp after it has declared the
// random value of every type.

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "random_support.hpp"

namespace quorel_store {

inline constexpr std::array<std::string_view, 4> kRandomIds = {"a", "b", "c", "d"};

// Limits the depth of nested containers while it lives.
class Deeper {
public:
    explicit Deeper(Random& random) : random_(random) { --random_.depth; }
    ~Deeper() { ++random_.depth; }
    Deeper(const Deeper&) = delete;
    Deeper& operator=(const Deeper&) = delete;

    bool too_deep() const { return random_.depth < 0; }

private:
    Random& random_;
};

template <typename T>
void randomize(Random& random, std::optional<T>& value) {
    Deeper deeper(random);
    if (deeper.too_deep() || random.chance()) {
        value.reset();
        return;
    }
    T held{};
    randomize(random, held);
    value = std::move(held);
}

template <typename T>
void randomize(Random& random, std::vector<T>& value) {
    Deeper deeper(random);
    value.clear();
    const std::size_t count = deeper.too_deep() ? 0 : random.below(4);
    for (std::size_t i = 0; i < count; ++i) {
        randomize(random, value.emplace_back());
    }
}

template <typename T>
void randomize(Random& random, IdMap<T>& value) {
    Deeper deeper(random);
    value.clear();
    if (deeper.too_deep()) {
        return;
    }
    for (std::string_view id : kRandomIds) {
        if (random.below(3) != 0) {
            randomize(random, value[std::string(id)]);
        }
    }
}

template <typename T>
void randomize(Random& random, Box<T>& value) {
    randomize(random, *value);
}

// Random changes of patch fields.

template <typename T>
void random_change(Random& random, std::optional<T>& change) {
    if (random.chance()) {
        T value{};
        randomize(random, value);
        change = std::move(value);
    }
}

template <typename T>
void random_change(Random& random, Clearable<T>& change) {
    switch (random.below(3)) {
        case 0: return;
        case 1: change = std::nullopt; return;
        default: {
            T value{};
            randomize(random, value);
            change = std::move(value);
        }
    }
}

// Either the whole map, or inserts and removes of distinct ids from the pool
// that maps are made of (some held, some not), or nothing.
template <typename T>
void random_map_change(Random& random, std::optional<IdMap<T>>& whole, IdMap<T>& insert,
                       std::vector<std::string>& remove) {
    switch (random.below(3)) {
        case 0: return;
        case 1: {
            IdMap<T> value;
            randomize(random, value);
            whole = std::move(value);
            return;
        }
        default: break;
    }
    for (std::string_view id : kRandomIds) {
        switch (random.below(3)) {
            case 0: randomize(random, insert[std::string(id)]); break;
            case 1: remove.emplace_back(id); break;
            default: break;
        }
    }
}

// Either the whole list, or inserts and appends, or removes, at positions
// within the list as each operation finds it, or nothing.
template <typename T>
void random_list_change(Random& random, const std::vector<T>& current, std::vector<ListInsert<T>>& insert,
                        std::vector<std::uint32_t>& remove, std::vector<T>& append,
                        std::optional<std::vector<T>>& whole) {
    std::size_t length = current.size();
    switch (random.below(4)) {
        case 0: return;
        case 1: {
            std::vector<T> value;
            randomize(random, value);
            whole = std::move(value);
            return;
        }
        case 2: {
            for (std::size_t i = random.below(3); i > 0; --i) {
                ListInsert<T>& entry = insert.emplace_back();
                entry.position = static_cast<std::uint32_t>(random.below(length + 1));
                randomize(random, entry.element);
                ++length;
            }
            for (std::size_t i = random.below(3); i > 0; --i) {
                randomize(random, append.emplace_back());
            }
            return;
        }
        default: {
            // Positions act from the last given to the first.
            std::vector<std::uint32_t> taken;
            for (std::size_t i = std::min<std::size_t>(random.below(3), length); i > 0; --i) {
                taken.push_back(static_cast<std::uint32_t>(random.below(length)));
                --length;
            }
            remove.assign(taken.rbegin(), taken.rend());
        }
    }
}

template <typename T>
const T* pick_entry(Random& random, const IdMap<T>& map, std::vector<std::string>& ids) {
    if (map.empty()) {
        return nullptr;
    }
    auto entry = std::next(map.begin(), static_cast<std::ptrdiff_t>(random.below(map.size())));
    ids.emplace_back(entry->first);
    return &entry->second;
}

}  // namespace quorel_store
