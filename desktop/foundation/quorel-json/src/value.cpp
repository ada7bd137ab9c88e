/*
 * Copies, moves, edits, compares and releases JSON strings, arrays, objects and values, each of
 * which keeps its contents in one `cell_`. Ownership passes by taking the cell and leaving an
 * empty one behind, so a single owner is left to release it. Copy assignment builds a full copy
 * before the old contents go. Object lookups are binary searches, so the members must stay sorted
 * by name: `insert` opens a gap at the sorted place and `erase` closes one.
 */
#include "quorel_json/value.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "region.hpp"

namespace quorel_json {
namespace detail {
namespace {

bool name_less(const JsonMember& member, std::string_view name) { return member.first.view() < name; }

// Gives the first member whose name is not less than `name`, or one past the last, so callers must
// test for the end and then for equality. In {a, c}, "b" yields the position of c.
JsonMember* lower_bound(const Cell& cell, std::string_view name) {
    return std::lower_bound(cell.word.members, cell.word.members + cell.size, name, name_less);
}

}  // namespace
}  // namespace detail

using detail::Cell;
using detail::Cells;

JsonString& JsonString::operator=(const JsonString& other) {
    if (this != &other) {
        JsonString copy(other);
        *this = std::move(copy);
    }
    return *this;
}

JsonString& JsonString::operator=(JsonString&& other) noexcept {
    if (this != &other) {
        // The self test matters here: without it the chars just freed would go straight back into
        // `cell_`.
        detail::free_chars(cell_);
        cell_ = std::exchange(other.cell_, {});
    }
    return *this;
}

JsonArray::JsonArray(std::initializer_list<JsonValue> values) : JsonArray(values.begin(), values.end()) {}

// The delegated default constructor has already finished, so if copying an element throws, the
// destructor still runs and releases those made so far.
JsonArray::JsonArray(const JsonValue* first, const JsonValue* last) : JsonArray() {
    reserve(static_cast<std::size_t>(last - first));
    for (; first != last; ++first) {
        push_back(*first);
    }
}

JsonArray::JsonArray(const JsonArray& other) : JsonArray() { detail::copy_cell(other.cell_, cell_); }

JsonArray& JsonArray::operator=(const JsonArray& other) {
    if (this != &other) {
        JsonArray copy(other);
        std::swap(cell_, copy.cell_);
    }
    return *this;
}

JsonArray& JsonArray::operator=(JsonArray&& other) noexcept {
    if (this != &other) {
        // `other` may be nested inside this array, so its cell is taken out first. The old
        // contents leave through `taken`, after the swap.
        JsonArray taken(std::move(other));
        std::swap(cell_, taken.cell_);
    }
    return *this;
}

JsonArray::~JsonArray() { detail::let_go(cell_); }

void JsonArray::reserve(std::size_t count) { detail::grow(cell_, count, sizeof(JsonValue)); }

void JsonArray::push_back(JsonValue value) {
    // A null block counts as capacity 0, so the first push grows to 1. `value` is a separate
    // object by now, so an element of this same array can be pushed even if growing moves the
    // storage.
    if (cell_.size == (cell_.word.elements == nullptr ? 0 : detail::capacity_of(cell_.word.elements))) {
        detail::grow(cell_, std::size_t{cell_.size} + 1, sizeof(JsonValue));
    }
    ::new (cell_.word.elements + cell_.size) JsonValue(std::move(value));
    ++cell_.size;
}

JsonValue& JsonArray::emplace_back() {
    push_back(JsonValue());
    return back();
}

void JsonArray::pop_back() {
    back().~JsonValue();
    --cell_.size;
}

void JsonArray::resize(std::size_t count) {
    reserve(count);
    while (size() > count) {
        pop_back();
    }
    while (size() < count) {
        ::new (cell_.word.elements + cell_.size) JsonValue();
        ++cell_.size;
    }
}

bool operator==(const JsonArray& a, const JsonArray& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

JsonObject::JsonObject(const JsonObject& other) : JsonObject() { detail::copy_cell(other.cell_, cell_); }

JsonObject& JsonObject::operator=(const JsonObject& other) {
    if (this != &other) {
        JsonObject copy(other);
        std::swap(cell_, copy.cell_);
    }
    return *this;
}

JsonObject& JsonObject::operator=(JsonObject&& other) noexcept {
    if (this != &other) {
        JsonObject taken(std::move(other));
        std::swap(cell_, taken.cell_);
    }
    return *this;
}

JsonObject::~JsonObject() { detail::let_go(cell_); }

JsonObject JsonObject::from_members(std::vector<JsonMember> members) {
    std::vector<detail::Slot> slots;
    // Room is made up front so that no push allocates once cells have left their members. The
    // emptied members then have nothing to release when the vector is destroyed.
    slots.reserve(members.size());
    for (JsonMember& member : members) {
        slots.push_back({std::exchange(Cells::of(member.first), {}), std::exchange(Cells::of(member.second), {})});
    }
    JsonObject object;
    object.cell_ = detail::ObjectBuilder::take(slots.data(), slots.data() + slots.size());
    return object;
}

void JsonObject::insert(std::string_view name, JsonValue value) {
    JsonMember* it = detail::lower_bound(cell_, name);
    if (it != end() && it->first == name) {
        it->second = std::move(value);
        return;
    }
    // `name` may view characters stored in this object, so it is copied before the storage can
    // move. The place is kept as an index for the same reason.
    JsonString owned(name);
    const auto at = it - cell_.word.members;
    detail::grow(cell_, std::size_t{cell_.size} + 1, sizeof(JsonMember));
    JsonMember* members = cell_.word.members;
    JsonMember* place = members + at;
    // The members move as raw bytes: adding b to {a, c, d} gives `at` 1 and shifts two. The slot
    // at `place` then holds stale bytes of c, so the new member is constructed there; assigning
    // would release what c still owns.
    std::memmove(static_cast<void*>(place + 1), static_cast<const void*>(place),
                 (cell_.size - static_cast<std::size_t>(at)) * sizeof(JsonMember));
    ::new (place) JsonMember(std::move(owned), std::move(value));
    ++cell_.size;
}

const JsonValue* JsonObject::find(std::string_view name) const {
    JsonMember* it = detail::lower_bound(cell_, name);
    if (it != end() && it->first == name) {
        return &it->second;
    }
    return nullptr;
}

JsonValue* JsonObject::find(std::string_view name) {
    return const_cast<JsonValue*>(std::as_const(*this).find(name));
}

bool JsonObject::erase(std::string_view name) {
    JsonMember* it = detail::lower_bound(cell_, name);
    if (it == end() || it->first != name) {
        return false;
    }
    // Destroyed before the bytes of the later members slide over it. The last slot keeps a stale
    // copy that the lowered size puts out of use.
    it->~JsonMember();
    JsonMember* last = cell_.word.members + cell_.size;
    std::memmove(static_cast<void*>(it), static_cast<const void*>(it + 1),
                 static_cast<std::size_t>(last - (it + 1)) * sizeof(JsonMember));
    --cell_.size;
    return true;
}

bool operator==(const JsonObject& a, const JsonObject& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

JsonValue::JsonValue(double value) : cell_() {
    if (std::isfinite(value)) {
        cell_.word.f64 = value;
        cell_.kind = JsonKind::F64;
    }
}

void JsonValue::reset() noexcept {
    detail::let_go(cell_);
    cell_ = {};
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (this != &other) {
        // `other` may live inside this value: taken before this is let go.
        Cell taken = std::exchange(other.cell_, {});
        // Relies on the order of `JsonKind`: kinds from String on may own storage, those before it
        // can be overwritten.
        if (cell_.kind >= JsonKind::String) {
            reset();
        }
        cell_ = taken;
    }
    return *this;
}

JsonValue::JsonValue(const JsonValue& other) : cell_() { detail::copy_cell(other.cell_, cell_); }

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) {
        JsonValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
    // Numbers of different kinds are unequal even when they stand for the same amount: U64 1
    // differs from F64 1.0. Past this test the accessor chosen below fits both values, so its
    // result can be dereferenced.
    if (a.kind() != b.kind()) {
        return false;
    }
    switch (a.kind()) {
        case JsonKind::Null:
            return true;
        case JsonKind::Bool:
            return *a.as_bool() == *b.as_bool();
        case JsonKind::U64:
            return *a.as_u64() == *b.as_u64();
        case JsonKind::I64:
            return *a.as_i64() == *b.as_i64();
        case JsonKind::F64:
            return *a.as_f64() == *b.as_f64();
        case JsonKind::String:
            return *a.as_string() == *b.as_string();
        case JsonKind::Array:
            return *a.as_array() == *b.as_array();
        case JsonKind::Object:
            return *a.as_object() == *b.as_object();
    }
    return false;
}

}  // namespace quorel_json
