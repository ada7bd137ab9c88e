#pragma once

// The three rules by which the generated field appliers change a record and
// fill the inverse patch: value fields, map fields and list fields. Values
// are copied out of the patch, which may be shared; the record's old values
// move into the inverse.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorel_store/model.hpp"

namespace quorel_store::patch_apply {

template <typename T>
void apply_value(T& field, const std::optional<T>& change, std::optional<T>& inverse) {
    if (change.has_value()) {
        inverse = std::exchange(field, *change);
    }
}

template <typename T>
void apply_value(std::optional<T>& field, const Clearable<T>& change, Clearable<T>& inverse) {
    if (change.is_set()) {
        inverse = std::exchange(field, change.get());
    }
}

// Whole map, then inserts (replacing an entry of the same id), then removes
// (an absent id is passed over). An entry the inverse's insert map already
// holds is replaced.
template <typename T>
void apply_map(IdMap<T>& field, const std::optional<IdMap<T>>& whole, const IdMap<T>& insert,
               const std::vector<std::string>& remove, std::optional<IdMap<T>>& inverse_whole, IdMap<T>& inverse_insert,
               std::vector<std::string>& inverse_remove) {
    apply_value(field, whole, inverse_whole);
    for (const auto& [id, value] : insert) {
        auto found = field.find(id);
        if (found == field.end()) {
            inverse_remove.emplace_back(id);
            field.emplace(id, value);
        } else {
            inverse_insert.insert_or_assign(id, std::exchange(found->second, value));
        }
    }
    for (const std::string& id : remove) {
        auto found = field.find(id);
        if (found == field.end()) {
            continue;
        }
        inverse_insert.insert_or_assign(id, std::move(found->second));
        field.erase(found);
    }
}

// List positions come from other processes too: each is checked against the
// length the list will have when it is used, before anything changes, so a
// patch with one bad position is refused whole.
template <typename T>
std::expected<void, PatchError> check_list(const std::vector<T>& field, const std::vector<ListInsert<T>>& insert,
                                           const std::vector<std::uint32_t>& remove, std::string_view name) {
    std::size_t length = field.size();
    for (const ListInsert<T>& entry : insert) {
        if (entry.position > length) {
            return std::unexpected(PatchError{fmt::format(
                "List insert position {} of {} is beyond the list's length {}", entry.position, name, length)});
        }
        ++length;
    }
    for (auto position = remove.rbegin(); position != remove.rend(); ++position) {
        if (*position >= length) {
            return std::unexpected(PatchError{fmt::format(
                "List remove position {} of {} is not below the list's length {}", *position, name, length)});
        }
        --length;
    }
    return {};
}

// Inserts in order, removes from the last position given to the first,
// appends, then the whole list. Positions were checked by `check_list`.
template <typename T>
void apply_list(std::vector<T>& field, const std::vector<ListInsert<T>>& insert,
                const std::vector<std::uint32_t>& remove, const std::vector<T>& append,
                const std::optional<std::vector<T>>& whole, std::vector<ListInsert<T>>& inverse_insert,
                std::vector<std::uint32_t>& inverse_remove, std::optional<std::vector<T>>& inverse_whole) {
    for (const ListInsert<T>& entry : insert) {
        inverse_remove.push_back(entry.position);
        field.insert(field.begin() + entry.position, entry.element);
    }
    // The inverse puts the removed elements back in the patch's order: the
    // entry for the patch's first position first.
    const std::size_t first_insert = inverse_insert.size();
    for (auto position = remove.rbegin(); position != remove.rend(); ++position) {
        auto element = field.begin() + *position;
        inverse_insert.push_back(ListInsert<T>{*position, std::move(*element)});
        field.erase(element);
    }
    std::reverse(inverse_insert.begin() + static_cast<std::ptrdiff_t>(first_insert), inverse_insert.end());
    for (const T& element : append) {
        inverse_remove.push_back(static_cast<std::uint32_t>(field.size()));
        field.push_back(element);
    }
    apply_value(field, whole, inverse_whole);
}

template <typename T>
T* find_entry(IdMap<T>& map, const std::string* id) {
    if (id == nullptr) {
        return nullptr;
    }
    auto found = map.find(*id);
    return found == map.end() ? nullptr : &found->second;
}

// The inverse of a patch applied to `record`, wrapped with the patch's scope;
// none when the scope named no record.
template <typename Record, typename Patch>
std::expected<std::optional<GenericPatch>, PatchError> apply_to(Record* record, const Patch& patch,
                                                                const Scope& scope) {
    if (record == nullptr) {
        return std::optional<GenericPatch>{};
    }
    auto inverse = record->apply_fields(patch);
    if (!inverse.has_value()) {
        return std::unexpected(std::move(inverse.error()));
    }
    return std::optional<GenericPatch>{GenericPatch{PatchKind{std::move(*inverse)}, scope}};
}

}  // namespace quorel_store::patch_apply
