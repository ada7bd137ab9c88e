#pragma once

// Reading JSON from three sources through one pull interface, `Source`: JSON
// text read directly, a `JsonValue` tree, and buffered content (the members
// of a tagged object, collected before its tag is matched). Typed readers are
// written once against `Source` and see the sources' few differences only in
// the errors the sources make (see codec.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quorel_json/value.hpp"

namespace quorel_json {

namespace detail {
class TextSource;
}  // namespace detail

struct Error {
    std::string message;
    // 1-based line and the bytes read on that line, for errors met while
    // reading text; line 0 when the error has no position.
    std::size_t line = 0;
    std::size_t column = 0;

    // The message, followed by " at line L column C" when it has a position.
    std::string to_string() const;
    friend bool operator==(const Error&, const Error&) = default;
};

using Status = std::expected<void, Error>;
template <typename T>
using Result = std::expected<T, Error>;

// A non-owning reference to a callable, cheaper to pass than std::function.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
                 std::is_invocable_r_v<R, F&, Args...>)
    FunctionRef(F&& f)  // NOLINT: implicit on purpose, like a function pointer
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(
                  std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

enum class SourceKind : std::uint8_t { Text, Tree, Buffered };

// The next value as the source sees it. For an array or an object only the
// kind is set and the source stands before it: `enter` goes inside, `skip`
// passes over it.
struct Scalar {
    JsonKind kind = JsonKind::Null;
    bool boolean = false;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    double f64 = 0;
    // Valid until the source moves on.
    std::string_view string;
};

class Source {
public:
    virtual ~Source() = default;

    virtual SourceKind kind() const = 0;

    // Takes the next value if it is a scalar; announces an array or object.
    virtual Result<Scalar> next() = 0;
    // Goes inside the array or object that `next` announced.
    virtual Status enter() = 0;
    // Passes over the next value, whatever it is.
    virtual Status skip() = 0;
    // Takes a null if one comes next.
    virtual Result<bool> next_is_null() = 0;

    // Inside an array: true when another element follows, false (having
    // left the array) at its end.
    virtual Result<bool> next_element() = 0;
    // Inside an object: the next member's name, or false (having left the
    // object) at its end. The name is valid until the source moves on.
    virtual Result<bool> next_key(std::string_view& name) = 0;

    // Inside an array of which `read` elements were taken: leaves it, or
    // fails when elements remain, in the source's own words.
    virtual Status end_array(std::size_t read) = 0;
    // Inside an object whose one expected member was taken: leaves it, or
    // fails when another member follows.
    virtual Status end_object() = 0;

    // The element or member count of the array or object that `next`
    // announced, where the source knows it ahead (not in text).
    virtual std::optional<std::size_t> announced_size() const = 0;

    // An error made at the current point: text sources add the position.
    virtual Error error(std::string message) const = 0;
    // Adds the current position to an error that has none (text sources).
    virtual Error locate(Error error) const = 0;

    // The JSON text this source reads straight from, if any: the library's
    // readers may read ahead in it and come back (see `read_tagged_enum`).
    virtual detail::TextSource* text_source() { return nullptr; }
};

// Parses one JSON text (whitespace around it allowed) into a tree. A member
// name repeated in one object keeps its last value.
Result<JsonValue> parse_text(std::string_view text);

// Runs a typed reader over one JSON text; only whitespace may follow the value.
Status read_text(std::string_view text, FunctionRef<Status(Source&)> reader);
// Runs a typed reader over a tree.
Status read_tree(const JsonValue& value, FunctionRef<Status(Source&)> reader);

}  // namespace quorel_json
