#pragma once

// The in-memory JSON value tree. Objects keep their members in ascending byte
// order of their names and hold each name once, so a tree written out as text
// always lists members in the same order whatever order they were put in.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorel_json {

class JsonValue;

namespace detail {

// The storage of arrays' elements and objects' members. A tree parsed from
// text takes it from one region per parse (see value.cpp), which is let go
// when the last container that came from it is gone; everywhere else it is
// ordinary heap memory.
void* allocate_nodes(std::size_t bytes);
void free_nodes(void* nodes, std::size_t bytes) noexcept;

template <typename T>
struct NodeAllocator {
    using value_type = T;
    NodeAllocator() = default;
    template <typename U>
    NodeAllocator(const NodeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_nodes(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { free_nodes(p, n * sizeof(T)); }
    template <typename U>
    friend bool operator==(const NodeAllocator&, const NodeAllocator<U>&) {
        return true;
    }
};

struct ObjectBuilder;

}  // namespace detail

using JsonArray = std::vector<JsonValue, detail::NodeAllocator<JsonValue>>;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonMembers = std::vector<JsonMember, detail::NodeAllocator<JsonMember>>;

class JsonObject {
public:
    JsonObject() = default;

    // Takes members in any order; a later member of a repeated name replaces
    // the earlier one.
    static JsonObject from_members(std::vector<JsonMember> members);

    // Replaces the value of an existing member of that name.
    void insert(std::string name, JsonValue value);
    const JsonValue* find(std::string_view name) const;
    JsonValue* find(std::string_view name);
    bool erase(std::string_view name);

    std::size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    const JsonMembers& members() const { return members_; }
    auto begin() const { return members_.begin(); }
    auto end() const { return members_.end(); }

    friend bool operator==(const JsonObject&, const JsonObject&);

private:
    friend struct detail::ObjectBuilder;
    JsonMembers members_;
};

enum class JsonKind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class JsonValue {
public:
    JsonValue() noexcept {}
    JsonValue(std::nullptr_t) noexcept {}
    JsonValue(bool value) noexcept : boolean_(value), kind_(JsonKind::Bool) {}
    // Integers are held unsigned when 0 or more, signed only when negative.
    JsonValue(int value) : JsonValue(static_cast<long long>(value)) {}
    JsonValue(long value) : JsonValue(static_cast<long long>(value)) {}
    JsonValue(long long value);
    JsonValue(unsigned value) noexcept : u64_(value), kind_(JsonKind::U64) {}
    JsonValue(unsigned long value) noexcept : u64_(value), kind_(JsonKind::U64) {}
    JsonValue(unsigned long long value) noexcept : u64_(value), kind_(JsonKind::U64) {}
    // A value that is not finite becomes null; a float is widened first.
    JsonValue(double value);
    JsonValue(float value) : JsonValue(static_cast<double>(value)) {}
    JsonValue(std::string value) noexcept : string_(std::move(value)), kind_(JsonKind::String) {}
    JsonValue(std::string_view value) : string_(value), kind_(JsonKind::String) {}
    JsonValue(const char* value) : string_(value), kind_(JsonKind::String) {}
    JsonValue(JsonArray value) noexcept : array_(std::move(value)), kind_(JsonKind::Array) {}
    JsonValue(JsonObject value) noexcept : object_(std::move(value)), kind_(JsonKind::Object) {}

    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue();

    JsonKind kind() const { return kind_; }
    bool is_null() const { return kind_ == JsonKind::Null; }
    bool is_number() const;

    // Each returns null when the value is of another kind.
    const bool* as_bool() const { return kind_ == JsonKind::Bool ? &boolean_ : nullptr; }
    const std::uint64_t* as_u64() const { return kind_ == JsonKind::U64 ? &u64_ : nullptr; }
    const std::int64_t* as_i64() const { return kind_ == JsonKind::I64 ? &i64_ : nullptr; }
    const double* as_f64() const { return kind_ == JsonKind::F64 ? &f64_ : nullptr; }
    const std::string* as_string() const { return kind_ == JsonKind::String ? &string_ : nullptr; }
    const JsonArray* as_array() const { return kind_ == JsonKind::Array ? &array_ : nullptr; }
    JsonArray* as_array() { return kind_ == JsonKind::Array ? &array_ : nullptr; }
    const JsonObject* as_object() const { return kind_ == JsonKind::Object ? &object_ : nullptr; }
    JsonObject* as_object() { return kind_ == JsonKind::Object ? &object_ : nullptr; }

    friend bool operator==(const JsonValue&, const JsonValue&);

private:
    // Moves `other` into this value, which holds nothing that needs letting go;
    // `other` keeps its kind, moved from.
    void take(JsonValue& other) noexcept;
    void reset() noexcept;

    // A tagged union rather than std::variant: moving and letting go of a
    // value, which a parse does for every value it builds, are one switch
    // (defined with the parser, which inlines them).
    union {
        bool boolean_;
        std::uint64_t u64_ = 0;
        std::int64_t i64_;
        double f64_;
        std::string string_;
        JsonArray array_;
        JsonObject object_;
    };
    JsonKind kind_ = JsonKind::Null;
};

}  // namespace quorel_json
