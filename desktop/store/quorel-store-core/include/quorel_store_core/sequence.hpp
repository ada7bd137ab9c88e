#pragma once

// Sequence keys (`LSeq`, the `seq` of scenes and project sources) and the
// operations over a map of sequenced items: sorting, neighbours, and the key
// for an item placed next to another.
//
// Keys are dense: a key can always be made between two neighbours, so moving
// an item writes its own key and never renumbers the others. Keys made here
// hold only the bytes "!" (0x21) to "}" (0x7D); "!" stands for the implicit
// lowest digit and "~" for the implicit highest, which never occurs in a key.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_store/model.hpp"

namespace quorel_store_core {

using quorel_store::LSeq;

// The deterministic part of `lseq_between`: the midpoint text of the two
// neighbours, "!" standing for an absent `previous` and "~" for an absent
// `following`.
std::string lseq_midpoint(const std::optional<LSeq>& previous, const std::optional<LSeq>& following);

// The midpoint followed by three random bytes from "!" to "}". The key sorts
// after `previous`, and before `following` unless `following` is `previous`
// followed only by "!" bytes (or equal to it): the key then sorts after both.
LSeq lseq_between(const std::optional<LSeq>& previous, const std::optional<LSeq>& following);

// Seeds the random part of the keys this thread makes, for a developer tool
// whose output is compared between runs.
void seed_sequence_keys(std::uint64_t seed);

// A key for a sequence without neighbours.
LSeq lseq_new();

// A key after `current`, which becomes `current`, so successive calls hand
// out increasing keys.
LSeq lseq_next_key(LSeq& current);

inline constexpr std::string_view kGenerateLSeqError = "Unable to generate lseq for sequence";

// A sequence is a map from id to an item with a `seq` key: a project's scenes
// or sources, whose map keys are their ids.
template <typename Map>
concept Sequence = requires(const typename Map::value_type& entry) {
    { entry.first } -> std::convertible_to<std::string_view>;
    { entry.second.seq } -> std::convertible_to<const LSeq&>;
};

namespace detail {

struct SequenceEntry {
    std::string_view id;  // the map's key
    const LSeq* seq;
    std::size_t index;  // position in the map's own order
};

// Ascending by key, ties by id (a stable sort).
void sort_entries(std::vector<SequenceEntry>& entries);

// `generate_lseq` over sorted entries.
std::expected<LSeq, std::string> generate_between(std::span<const SequenceEntry> sorted,
                                                  const std::optional<std::string>& previous_id,
                                                  const std::optional<std::string>& following_id);

template <Sequence Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& items) {
    std::vector<const typename Map::value_type*> by_index;
    std::vector<SequenceEntry> entries;
    by_index.reserve(items.size());
    entries.reserve(items.size());
    for (const auto& entry : items) {
        entries.push_back({entry.first, &entry.second.seq, by_index.size()});
        by_index.push_back(&entry);
    }
    sort_entries(entries);
    std::vector<const typename Map::value_type*> sorted;
    sorted.reserve(entries.size());
    for (const SequenceEntry& entry : entries) {
        sorted.push_back(by_index[entry.index]);
    }
    return sorted;
}

}  // namespace detail

// Every item, ascending by `seq`, ties broken by id.
template <Sequence Map>
std::vector<const typename Map::mapped_type*> sorted_by_sequence(const Map& items) {
    std::vector<const typename Map::mapped_type*> sorted;
    sorted.reserve(items.size());
    for (const auto* entry : detail::sorted_entries(items)) {
        sorted.push_back(&entry->second);
    }
    return sorted;
}

template <typename T>
struct SequenceNeighbours {
    const T* previous = nullptr;
    const T* item = nullptr;
    const T* following = nullptr;
};

// The item with that id and its neighbours in sorted order; all three null
// when no item has that id.
template <Sequence Map>
SequenceNeighbours<typename Map::mapped_type> sequence_neighbours(const Map& items, std::string_view id) {
    const auto sorted = detail::sorted_entries(items);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i]->first == id) {
            return {i == 0 ? nullptr : &sorted[i - 1]->second, &sorted[i]->second,
                    i + 1 == sorted.size() ? nullptr : &sorted[i + 1]->second};
        }
    }
    return {};
}

// The key for an item placed right after the item `previous_id` or, without
// it, right before the item `following_id`; any key for an empty sequence.
// An id that no item has, or neither id for a sequence that is not empty,
// logs the sequence as warnings and fails with "Unable to generate lseq for
// sequence".
template <Sequence Map>
std::expected<LSeq, std::string> generate_lseq(const Map& items, const std::optional<std::string>& previous_id,
                                               const std::optional<std::string>& following_id) {
    std::vector<detail::SequenceEntry> entries;
    entries.reserve(items.size());
    for (const auto& [id, item] : items) {
        entries.push_back({id, &item.seq, entries.size()});
    }
    detail::sort_entries(entries);
    return detail::generate_between(entries, previous_id, following_id);
}

}  // namespace quorel_store_core
