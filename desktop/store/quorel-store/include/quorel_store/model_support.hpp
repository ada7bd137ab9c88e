#pragma once

// What the generated store model is built from: the containers of its fields,
// and the JSON and diagnostic-text forms of the leaf values and containers.
// The generated header declares one `write_json`, `read_json` and
// `write_debug` per type beside these; model_support_impl.hpp then defines the
// container forms, which reach the generated ones through ordinary lookup.

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quorel_json/codec.hpp"
#include "quorel_json/debug.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/value.hpp"
#include "quorel_json/write.hpp"
#include "quorel_store/id.hpp"

namespace quorel_store {

// Maps keyed by entity id. They iterate in ascending byte order of the ids,
// so text written straight from a value never depends on insertion history
// (task hashes are built on that text), and two maps compare equal whatever
// order their entries were put in. A key of an id's length costs no
// allocation of its own (see id.hpp).
template <typename T>
using IdMap = std::map<Id, T, std::less<>>;

// A value held on the heap, for types that contain themselves (a notification
// action's command may carry notifications). Copies are deep, comparison is
// by value. A moved-from box may only be assigned to or destroyed.
template <typename T>
class Box {
public:
    Box() : value_(std::make_unique<T>()) {}
    Box(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: a box stands for its value
    Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) {
            value_ = std::make_unique<T>(*other.value_);
        }
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    ~Box() = default;

    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a.value_ == *b.value_; }

private:
    std::unique_ptr<T> value_;
};

// A patch field whose state field is optional: unset (no change), set to none
// (the state field is emptied) or set to a value. Written only when set, null
// for none; read as unset when its member is absent and as none when it is
// null.
template <typename T>
class Clearable {
public:
    Clearable() = default;
    Clearable(std::nullopt_t) : set_(true) {}                                    // NOLINT: clears
    Clearable(T value) : set_(true), value_(std::move(value)) {}                 // NOLINT: sets
    Clearable(std::optional<T> value) : set_(true), value_(std::move(value)) {}  // NOLINT: sets or clears

    bool is_set() const { return set_; }
    // The value the state field takes; only meaningful when set.
    const std::optional<T>& get() const { return value_; }

    friend bool operator==(const Clearable&, const Clearable&) = default;

private:
    bool set_ = false;
    std::optional<T> value_;
};

// One entry of a list insert: the element goes in at `position`, the elements
// from there on moving up by one. Its JSON form is the array [position, element].
template <typename T>
struct ListInsert {
    std::uint32_t position = 0;
    T element{};

    friend bool operator==(const ListInsert&, const ListInsert&) = default;
};

// An immutable value shared between its holders (a patch between its record,
// every broadcast copy and the history). Copies share; comparison is by value.
template <typename T>
class Shared {
public:
    Shared() : value_(std::make_shared<const T>()) {}
    Shared(T value) : value_(std::make_shared<const T>(std::move(value))) {}  // NOLINT: a share stands for its value
    Shared(std::shared_ptr<const T> value) : value_(std::move(value)) {}      // NOLINT

    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_.get(); }
    const std::shared_ptr<const T>& pointer() const { return value_; }

    friend bool operator==(const Shared& a, const Shared& b) { return a.value_ == b.value_ || *a.value_ == *b.value_; }

private:
    std::shared_ptr<const T> value_;
};

// The alternatives of an enumeration that keeps its large ones boxed: one far
// larger than the small ones lives on the heap, its storage a pointer, so the
// enumeration (and each patch the history keeps for a small edit) weighs what
// its small alternatives weigh.
template <typename T>
inline constexpr bool boxed_alternative = sizeof(T) > 512;

template <typename T>
using AlternativeSlot = std::conditional_t<boxed_alternative<T>, T*, T>;

// Builds the alternative in its raw storage.
template <typename T, typename... Args>
void construct_alternative(void* storage, Args&&... args) {
    if constexpr (boxed_alternative<T>) {
        ::new (storage) T*(new T(std::forward<Args>(args)...));
    } else {
        ::new (storage) T(std::forward<Args>(args)...);
    }
}

template <typename T>
void destroy_alternative(void* storage) noexcept {
    if constexpr (boxed_alternative<T>) {
        delete *static_cast<T**>(storage);
    } else {
        static_cast<T*>(storage)->~T();
    }
}

template <typename T>
T& alternative_at(void* storage) noexcept {
    if constexpr (boxed_alternative<T>) {
        return **static_cast<T**>(storage);
    } else {
        return *static_cast<T*>(storage);
    }
}

template <typename T>
const T& alternative_at(const void* storage) noexcept {
    if constexpr (boxed_alternative<T>) {
        return **static_cast<T* const*>(storage);
    } else {
        return *static_cast<const T*>(storage);
    }
}

// A patch refused as a whole, the state left as it was: a list position out
// of range of the list it acts on.
struct PatchError {
    std::string message;
    friend bool operator==(const PatchError&, const PatchError&) = default;
};

// Whether a patch field changes something: a replacement when present, an
// operation when it has entries.
template <typename T>
bool is_set(const std::optional<T>& field) {
    return field.has_value();
}
template <typename T>
bool is_set(const Clearable<T>& field) {
    return field.is_set();
}
template <typename T>
bool is_set(const std::vector<T>& field) {
    return !field.empty();
}
template <typename T>
bool is_set(const IdMap<T>& field) {
    return !field.empty();
}
template <typename... T>
std::size_t count_set(const T&... fields) {
    return (std::size_t{0} + ... + static_cast<std::size_t>(is_set(fields)));
}

// The alternative an enumeration holds, which must be a `T`: like std::get, a
// different one throws std::bad_variant_access.
template <typename T, typename Enum>
    requires requires(Enum& value) { value.template get_if<T>(); }
auto& get(Enum& value) {
    auto* held = value.template get_if<T>();
    if (held == nullptr) {
        throw std::bad_variant_access();
    }
    return *held;
}

// A file-system path in a JSON form: its text, a JSON string, named "path
// string" in messages. Kept as text rather than std::filesystem::path so the
// model's header stays light; callers convert where they open files.
struct FilePath {
    std::string text;

    friend auto operator<=>(const FilePath&, const FilePath&) = default;
};

// Set for every generated type; the formatter of format.hpp keys on it.
template <typename T>
struct IsModelType : std::false_type {};

// A pair as a JSON array of exactly two elements; `element` reads each by its
// index. Anything else fails expecting "a tuple of size 2".
quorel_json::Status read_pair(quorel_json::Source& source,
                              quorel_json::FunctionRef<quorel_json::Status(std::size_t, quorel_json::Source&)> element);

// Reads the value behind `value` with `read` from JSON text or from a tree
// (the entry points from_json_text and from_json_tree).
quorel_json::Status read_text_erased(std::string_view text, void* value,
                                     quorel_json::Status (*read)(void*, quorel_json::Source&));
quorel_json::Status read_tree_erased(const quorel_json::JsonValue& tree, void* value,
                                     quorel_json::Status (*read)(void*, quorel_json::Source&));

// Leaf values.

inline void write_json(quorel_json::Writer& writer, const std::string& value) { writer.string(value); }
inline void write_json(quorel_json::Writer& writer, const Id& value) { writer.string(value.view()); }
inline void write_json(quorel_json::Writer& writer, bool value) { writer.boolean(value); }
inline void write_json(quorel_json::Writer& writer, std::uint8_t value) { writer.u64(value); }
inline void write_json(quorel_json::Writer& writer, std::int32_t value) { writer.integer(value); }
inline void write_json(quorel_json::Writer& writer, std::int64_t value) { writer.integer(value); }
inline void write_json(quorel_json::Writer& writer, std::uint32_t value) { writer.u64(value); }
inline void write_json(quorel_json::Writer& writer, std::uint64_t value) { writer.u64(value); }
inline void write_json(quorel_json::Writer& writer, double value) { writer.f64(value); }
inline void write_json(quorel_json::Writer& writer, float value) { writer.f32(value); }

// A path that is not UTF-8 text cannot be written: the writer keeps the
// failure, and the text is not to be used.
inline void write_json(quorel_json::Writer& writer, const FilePath& value) { writer.path(value.text); }
quorel_json::Status read_json(quorel_json::Source& source, FilePath& out);
inline void write_debug(std::string& out, const FilePath& value) { quorel_json::debug_string(out, value.text); }

inline quorel_json::Status read_json(quorel_json::Source& source, std::string& out) {
    return quorel_json::read_string(source, out);
}
quorel_json::Status read_json(quorel_json::Source& source, Id& out);
inline quorel_json::Status read_json(quorel_json::Source& source, bool& out) {
    return quorel_json::read_bool(source, out);
}
inline quorel_json::Status read_json(quorel_json::Source& source, std::uint8_t& out) {
    return quorel_json::read_u8(source, out);
}
inline quorel_json::Status read_json(quorel_json::Source& source, std::int32_t& out) {
    return quorel_json::read_i32(source, out);
}
inline quorel_json::Status read_json(quorel_json::Source& source, std::int64_t& out) {
    return quorel_json::read_i64(source, out);
}
inline quorel_json::Status read_json(quorel_json::Source& source, std::uint32_t& out) {
    return quorel_json::read_u32(source, out);
}
inline quorel_json::Status read_json(quorel_json::Source& source, std::uint64_t& out) {
    return quorel_json::read_u64(source, out);
}
inline quorel_json::Status read_json(quorel_json::Source& source, double& out) {
    return quorel_json::read_f64(source, out);
}
inline quorel_json::Status read_json(quorel_json::Source& source, float& out) {
    return quorel_json::read_f32(source, out);
}

inline void write_debug(std::string& out, const std::string& value) { quorel_json::debug_string(out, value); }
inline void write_debug(std::string& out, const Id& value) { quorel_json::debug_string(out, value.view()); }
inline void write_debug(std::string& out, bool value) { quorel_json::debug_bool(out, value); }
inline void write_debug(std::string& out, std::uint8_t value) { quorel_json::debug_u64(out, value); }
inline void write_debug(std::string& out, std::int32_t value) { quorel_json::debug_i64(out, value); }
inline void write_debug(std::string& out, std::int64_t value) { quorel_json::debug_i64(out, value); }
inline void write_debug(std::string& out, std::uint32_t value) { quorel_json::debug_u64(out, value); }
inline void write_debug(std::string& out, std::uint64_t value) { quorel_json::debug_u64(out, value); }
inline void write_debug(std::string& out, double value) { quorel_json::debug_f64(out, value); }
inline void write_debug(std::string& out, float value) { quorel_json::debug_f32(out, value); }

// Containers (defined in model_support_impl.hpp).

template <typename T>
void write_json(quorel_json::Writer& writer, const std::optional<T>& value);
template <typename T>
void write_json(quorel_json::Writer& writer, const std::vector<T>& value);
template <typename T>
void write_json(quorel_json::Writer& writer, const IdMap<T>& value);
template <typename T>
void write_json(quorel_json::Writer& writer, const Box<T>& value);
template <typename T>
void write_json(quorel_json::Writer& writer, const Clearable<T>& value);
template <typename T>
void write_json(quorel_json::Writer& writer, const ListInsert<T>& value);
template <typename T>
void write_json(quorel_json::Writer& writer, const Shared<T>& value);
template <typename A, typename B>
void write_json(quorel_json::Writer& writer, const std::pair<A, B>& value);

template <typename T>
quorel_json::Status read_json(quorel_json::Source& source, std::optional<T>& out);
template <typename T>
quorel_json::Status read_json(quorel_json::Source& source, std::vector<T>& out);
template <typename T>
quorel_json::Status read_json(quorel_json::Source& source, IdMap<T>& out);
template <typename T>
quorel_json::Status read_json(quorel_json::Source& source, Box<T>& out);
template <typename T>
quorel_json::Status read_json(quorel_json::Source& source, Clearable<T>& out);
template <typename T>
quorel_json::Status read_json(quorel_json::Source& source, ListInsert<T>& out);
template <typename T>
quorel_json::Status read_json(quorel_json::Source& source, Shared<T>& out);
template <typename A, typename B>
quorel_json::Status read_json(quorel_json::Source& source, std::pair<A, B>& out);

template <typename T>
void write_debug(std::string& out, const std::optional<T>& value);
template <typename T>
void write_debug(std::string& out, const std::vector<T>& value);
template <typename T>
void write_debug(std::string& out, const IdMap<T>& value);
template <typename T>
void write_debug(std::string& out, const Box<T>& value);
template <typename T>
void write_debug(std::string& out, const Clearable<T>& value);
template <typename T>
void write_debug(std::string& out, const ListInsert<T>& value);
template <typename T>
void write_debug(std::string& out, const Shared<T>& value);
template <typename A, typename B>
void write_debug(std::string& out, const std::pair<A, B>& value);

}  // namespace quorel_store
