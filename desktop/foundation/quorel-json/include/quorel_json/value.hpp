#pragma once

// The in-memory JSON value tree. Objects keep their members in ascending byte
// order of their names and hold each name once, so a tree written out as text
// always lists members in the same order whatever order they were put in.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorel_json {

class JsonValue;
class JsonString;
enum class JsonKind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
using JsonMember = std::pair<JsonString, JsonValue>;

namespace detail {

// Every value, string, array and object is these 16 bytes, so moving one is
// copying them. A string of up to 8 bytes is held in `word`; a longer one,
// an array's elements and an object's members are a block of their own,
// which a tree parsed from text takes from one region per parse (see
// value.cpp) and everything else from the heap.
union Word {
    bool boolean;
    std::uint64_t u64;
    std::int64_t i64;
    double f64;
    char inline_chars[8];
    const char* chars;
    JsonValue* elements;
    JsonMember* members;
};

struct Cell {
    Word word{.u64 = 0};
    std::uint32_t size = 0;
    JsonKind kind = JsonKind::Null;
    std::uint8_t spare[3] = {};
};

constexpr std::size_t inline_chars_max = sizeof(Word);

void set_long_chars(Cell& cell, std::string_view text);
inline void set_chars(Cell& cell, std::string_view text) {
    if (text.size() <= inline_chars_max) {
        // Zero past the end: names of up to 8 bytes then compare as words.
        cell.word.u64 = 0;
        std::char_traits<char>::copy(cell.word.inline_chars, text.data(), text.size());
        cell.size = static_cast<std::uint32_t>(text.size());
    } else {
        set_long_chars(cell, text);
    }
}
void free_chars(Cell& cell) noexcept;
inline std::string_view chars_of(const Cell& cell) {
    return {cell.size <= inline_chars_max ? cell.word.inline_chars : cell.word.chars, cell.size};
}

// Blocks of elements or members, at least `count` long; the count the block
// can take is kept with it.
void* allocate_nodes(std::size_t count, std::size_t each);
std::size_t capacity_of(const void* nodes) noexcept;
void free_nodes(void* nodes, std::size_t bytes) noexcept;

template <typename T>
struct Range {
    T* first;
    T* last;
    T* begin() const { return first; }
    T* end() const { return last; }
    T* data() const { return first; }
    std::size_t size() const { return static_cast<std::size_t>(last - first); }
    bool empty() const { return first == last; }
    T& front() const { return *first; }
    T& back() const { return *(last - 1); }
    T& operator[](std::size_t i) const { return first[i]; }
};

struct ObjectBuilder;
struct Cells;

}  // namespace detail

// A string of a tree: its bytes, owned; read as a std::string_view.
class JsonString {
public:
    JsonString() noexcept = default;
    JsonString(std::string_view text) { detail::set_chars(cell_, text); }
    JsonString(const std::string& text) : JsonString(std::string_view(text)) {}
    JsonString(const char* text) : JsonString(std::string_view(text)) {}
    JsonString(const JsonString& other) : JsonString(other.view()) {}
    JsonString(JsonString&& other) noexcept : cell_(std::exchange(other.cell_, {})) {}
    JsonString& operator=(const JsonString& other);
    JsonString& operator=(JsonString&& other) noexcept;
    ~JsonString() { detail::free_chars(cell_); }

    std::string_view view() const { return detail::chars_of(cell_); }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    const char* data() const { return view().data(); }
    std::size_t size() const { return cell_.size; }
    bool empty() const { return cell_.size == 0; }

    friend bool operator==(const JsonString& a, const JsonString& b) { return a.view() == b.view(); }
    friend auto operator<=>(const JsonString& a, const JsonString& b) { return a.view() <=> b.view(); }
    // Any other text compares without being copied into a JsonString.
    template <typename Text>
        requires(std::is_convertible_v<const Text&, std::string_view> && !std::is_same_v<Text, JsonString>)
    friend bool operator==(const JsonString& a, const Text& b) {
        return a.view() == std::string_view(b);
    }
    template <typename Text>
        requires(std::is_convertible_v<const Text&, std::string_view> && !std::is_same_v<Text, JsonString>)
    friend auto operator<=>(const JsonString& a, const Text& b) {
        return a.view() <=> std::string_view(b);
    }

private:
    friend class JsonValue;
    friend struct detail::Cells;
    detail::Cell cell_;
};

class JsonArray {
public:
    using value_type = JsonValue;
    using iterator = JsonValue*;
    using const_iterator = const JsonValue*;
    using size_type = std::size_t;

    JsonArray() noexcept { cell_.kind = JsonKind::Array; }
    JsonArray(std::initializer_list<JsonValue> values);
    JsonArray(const JsonValue* first, const JsonValue* last);
    JsonArray(const JsonArray& other);
    JsonArray(JsonArray&& other) noexcept : JsonArray() { std::swap(cell_, other.cell_); }
    JsonArray& operator=(const JsonArray& other);
    JsonArray& operator=(JsonArray&& other) noexcept;
    ~JsonArray();

    std::size_t size() const { return cell_.size; }
    bool empty() const { return cell_.size == 0; }
    JsonValue* data() { return cell_.word.elements; }
    const JsonValue* data() const { return cell_.word.elements; }
    JsonValue* begin() { return data(); }
    JsonValue* end();
    const JsonValue* begin() const { return data(); }
    const JsonValue* end() const;
    JsonValue& operator[](std::size_t i);
    const JsonValue& operator[](std::size_t i) const;
    JsonValue& front() { return (*this)[0]; }
    const JsonValue& front() const { return (*this)[0]; }
    JsonValue& back() { return (*this)[size() - 1]; }
    const JsonValue& back() const { return (*this)[size() - 1]; }

    void reserve(std::size_t count);
    void push_back(JsonValue value);
    JsonValue& emplace_back();
    void pop_back();
    // Added elements are null.
    void resize(std::size_t count);
    void clear() { resize(0); }

    friend bool operator==(const JsonArray&, const JsonArray&);

private:
    friend class JsonValue;
    friend struct detail::Cells;
    detail::Cell cell_;
};

class JsonObject {
public:
    JsonObject() noexcept { cell_.kind = JsonKind::Object; }
    JsonObject(const JsonObject& other);
    JsonObject(JsonObject&& other) noexcept : JsonObject() { std::swap(cell_, other.cell_); }
    JsonObject& operator=(const JsonObject& other);
    JsonObject& operator=(JsonObject&& other) noexcept;
    ~JsonObject();

    // Takes members in any order; a later member of a repeated name replaces
    // the earlier one.
    static JsonObject from_members(std::vector<JsonMember> members);

    // Replaces the value of an existing member of that name.
    void insert(std::string_view name, JsonValue value);
    const JsonValue* find(std::string_view name) const;
    JsonValue* find(std::string_view name);
    bool erase(std::string_view name);

    std::size_t size() const { return cell_.size; }
    bool empty() const { return cell_.size == 0; }
    detail::Range<const JsonMember> members() const { return {begin(), end()}; }
    const JsonMember* begin() const { return cell_.word.members; }
    const JsonMember* end() const;

    friend bool operator==(const JsonObject&, const JsonObject&);

private:
    friend class JsonValue;
    friend struct detail::ObjectBuilder;
    friend struct detail::Cells;
    detail::Cell cell_;
};

class JsonValue {
public:
    JsonValue() noexcept : cell_() {}
    JsonValue(std::nullptr_t) noexcept : cell_() {}
    JsonValue(bool value) noexcept : cell_() {
        cell_.word.boolean = value;
        cell_.kind = JsonKind::Bool;
    }
    // Integers are held unsigned when 0 or more, signed only when negative.
    JsonValue(int value) : JsonValue(static_cast<long long>(value)) {}
    JsonValue(long value) : JsonValue(static_cast<long long>(value)) {}
    JsonValue(long long value) noexcept : cell_() {
        if (value < 0) {
            cell_.word.i64 = value;
            cell_.kind = JsonKind::I64;
        } else {
            cell_.word.u64 = static_cast<std::uint64_t>(value);
            cell_.kind = JsonKind::U64;
        }
    }
    JsonValue(unsigned value) noexcept : JsonValue(static_cast<unsigned long long>(value)) {}
    JsonValue(unsigned long value) noexcept : JsonValue(static_cast<unsigned long long>(value)) {}
    JsonValue(unsigned long long value) noexcept : cell_() {
        cell_.word.u64 = value;
        cell_.kind = JsonKind::U64;
    }
    // A value that is not finite becomes null; a float is widened first.
    JsonValue(double value);
    JsonValue(float value) : JsonValue(static_cast<double>(value)) {}
    JsonValue(std::string_view value) : cell_() {
        detail::set_chars(cell_, value);
        cell_.kind = JsonKind::String;
    }
    JsonValue(const std::string& value) : JsonValue(std::string_view(value)) {}
    JsonValue(const char* value) : JsonValue(std::string_view(value)) {}
    JsonValue(JsonString value) noexcept : cell_(std::exchange(value.cell_, {})) { cell_.kind = JsonKind::String; }
    JsonValue(JsonArray value) noexcept : cell_(std::exchange(value.cell_, {})) { value.cell_.kind = JsonKind::Array; }
    JsonValue(JsonObject value) noexcept : cell_(std::exchange(value.cell_, {})) {
        value.cell_.kind = JsonKind::Object;
    }

    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept : cell_(std::exchange(other.cell_, {})) {}
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue() {
        if (cell_.kind >= JsonKind::String) {
            reset();
        }
    }

    JsonKind kind() const { return cell_.kind; }
    bool is_null() const { return cell_.kind == JsonKind::Null; }
    bool is_number() const {
        return cell_.kind == JsonKind::U64 || cell_.kind == JsonKind::I64 || cell_.kind == JsonKind::F64;
    }

    // Each returns null when the value is of another kind.
    const bool* as_bool() const { return cell_.kind == JsonKind::Bool ? &cell_.word.boolean : nullptr; }
    const std::uint64_t* as_u64() const { return cell_.kind == JsonKind::U64 ? &cell_.word.u64 : nullptr; }
    const std::int64_t* as_i64() const { return cell_.kind == JsonKind::I64 ? &cell_.word.i64 : nullptr; }
    const double* as_f64() const { return cell_.kind == JsonKind::F64 ? &cell_.word.f64 : nullptr; }
    const JsonString* as_string() const { return cell_.kind == JsonKind::String ? &string_ : nullptr; }
    const JsonArray* as_array() const { return cell_.kind == JsonKind::Array ? &array_ : nullptr; }
    JsonArray* as_array() { return cell_.kind == JsonKind::Array ? &array_ : nullptr; }
    const JsonObject* as_object() const { return cell_.kind == JsonKind::Object ? &object_ : nullptr; }
    JsonObject* as_object() { return cell_.kind == JsonKind::Object ? &object_ : nullptr; }

    friend bool operator==(const JsonValue&, const JsonValue&);

private:
    friend struct detail::Cells;
    void reset() noexcept;

    // One cell seen as the string, array or object it holds: each of those
    // is a cell and nothing else.
    union {
        detail::Cell cell_;
        JsonString string_;
        JsonArray array_;
        JsonObject object_;
    };
};

static_assert(sizeof(JsonValue) == 16 && sizeof(JsonMember) == 32);

inline JsonValue* JsonArray::end() { return cell_.word.elements + cell_.size; }
inline const JsonValue* JsonArray::end() const { return cell_.word.elements + cell_.size; }
inline JsonValue& JsonArray::operator[](std::size_t i) { return cell_.word.elements[i]; }
inline const JsonValue& JsonArray::operator[](std::size_t i) const { return cell_.word.elements[i]; }
inline const JsonMember* JsonObject::end() const { return cell_.word.members + cell_.size; }

}  // namespace quorel_json
