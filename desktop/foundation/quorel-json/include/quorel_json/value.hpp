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

using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;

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
    const std::vector<JsonMember>& members() const { return members_; }
    auto begin() const { return members_.begin(); }
    auto end() const { return members_.end(); }

    friend bool operator==(const JsonObject&, const JsonObject&);

private:
    std::vector<JsonMember> members_;
};

enum class JsonKind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class JsonValue {
public:
    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool value) : data_(value) {}
    // Integers are held unsigned when 0 or more, signed only when negative.
    JsonValue(int value) : JsonValue(static_cast<long long>(value)) {}
    JsonValue(long value) : JsonValue(static_cast<long long>(value)) {}
    JsonValue(long long value);
    JsonValue(unsigned value) : data_(std::uint64_t{value}) {}
    JsonValue(unsigned long value) : data_(std::uint64_t{value}) {}
    JsonValue(unsigned long long value) : data_(std::uint64_t{value}) {}
    // A value that is not finite becomes null; a float is widened first.
    JsonValue(double value);
    JsonValue(float value) : JsonValue(static_cast<double>(value)) {}
    JsonValue(std::string value) : data_(std::move(value)) {}
    JsonValue(std::string_view value) : data_(std::string(value)) {}
    JsonValue(const char* value) : data_(std::string(value)) {}
    JsonValue(JsonArray value) : data_(std::move(value)) {}
    JsonValue(JsonObject value) : data_(std::move(value)) {}

    JsonKind kind() const { return static_cast<JsonKind>(data_.index()); }
    bool is_null() const { return kind() == JsonKind::Null; }
    bool is_number() const;

    // Each returns null when the value is of another kind.
    const bool* as_bool() const { return std::get_if<bool>(&data_); }
    const std::uint64_t* as_u64() const { return std::get_if<std::uint64_t>(&data_); }
    const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&data_); }
    const double* as_f64() const { return std::get_if<double>(&data_); }
    const std::string* as_string() const { return std::get_if<std::string>(&data_); }
    const JsonArray* as_array() const { return std::get_if<JsonArray>(&data_); }
    JsonArray* as_array() { return std::get_if<JsonArray>(&data_); }
    const JsonObject* as_object() const { return std::get_if<JsonObject>(&data_); }
    JsonObject* as_object() { return std::get_if<JsonObject>(&data_); }

    friend bool operator==(const JsonValue&, const JsonValue&) = default;

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray,
                 JsonObject>
        data_;
};

}  // namespace quorel_json
