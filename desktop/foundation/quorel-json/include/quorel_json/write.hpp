#pragma once

// Writing JSON. Two targets take the same calls through `Writer`: `TextWriter`
// appends compact text straight to a buffer, members in the order the caller
// gives; `TreeWriter` builds a `JsonValue`, whose objects order their members
// by name. A tree is written out as text with `write_text`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_json/value.hpp"

namespace quorel_json {

// Compact text: no whitespace between tokens.
std::string write_text(const JsonValue& value);
void write_text(std::string& out, const JsonValue& value);

// Two-space indented text: each member or element on its own line, an empty
// array or object as [] or {}.
std::string write_pretty(const JsonValue& value);

// One JSON string literal, quotes included: the quotation mark and the
// backslash escaped, U+0008, U+0009, U+000A, U+000C and U+000D as \b \t \n \f
// \r, other characters below U+0020 as \u00xx, everything else as its bytes.
void write_string(std::string& out, std::string_view text);

void write_u64(std::string& out, std::uint64_t value);
void write_i64(std::string& out, std::int64_t value);
// The shortest text that reads back as the same value, always with a fraction
// or an exponent: 2.0, 0.25, 0.00001, 1000000000000000.0, 1e16, 1.5e-7, -0.0.
// A value that is not finite is written as null. A float is written with the
// shortest digits at its own width (0.1f as 0.1).
void write_f64(std::string& out, double value);
void write_f32(std::string& out, float value);

// What a generated writer announces; both targets implement it.
class Writer {
public:
    virtual ~Writer() = default;

    virtual void null() = 0;
    virtual void boolean(bool value) = 0;
    virtual void u64(std::uint64_t value) = 0;
    virtual void i64(std::int64_t value) = 0;
    virtual void f64(double value) = 0;
    virtual void f32(float value) = 0;
    virtual void string(std::string_view value) = 0;

    // Records, maps and tagged variants are objects: begin, then a key before
    // each value, then end. `size` is a hint of the member count.
    virtual void begin_object(std::size_t size) = 0;
    virtual void key(std::string_view name) = 0;
    virtual void end_object() = 0;
    virtual void begin_array(std::size_t size) = 0;
    virtual void end_array() = 0;

    // Integer widths all go through the 64-bit forms.
    void integer(std::int64_t value) {
        if (value < 0) {
            i64(value);
        } else {
            u64(static_cast<std::uint64_t>(value));
        }
    }
    // An optional string, null when absent.
    void optional_string(const std::string* value) {
        if (value != nullptr) {
            string(*value);
        } else {
            null();
        }
    }

    // A file-system path, written as its text only when that text is UTF-8:
    // other bytes leave null in its place and the failure "path contains
    // invalid UTF-8 characters" for whoever checks `failure`.
    void path(std::string_view bytes);
    // Keeps the first failure met while writing. A writer that hands its
    // calls on to another hands this on too.
    virtual void refuse(std::string message);
    // The first failure met, if any; what was written then is not to be used.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    std::optional<std::string> failure_;
};

// Straight JSON text, appended to a buffer the caller owns.
class TextWriter final : public Writer {
public:
    explicit TextWriter(std::string& out) : out_(out) {}

    void null() override;
    void boolean(bool value) override;
    void u64(std::uint64_t value) override;
    void i64(std::int64_t value) override;
    void f64(double value) override;
    void f32(float value) override;
    void string(std::string_view value) override;
    void begin_object(std::size_t size) override;
    void key(std::string_view name) override;
    void end_object() override;
    void begin_array(std::size_t size) override;
    void end_array() override;

    // A value already written as JSON text.
    void raw(std::string_view text);
    // A whole tree at the current position, members in name order.
    void value(const JsonValue& value);

private:
    void separate();

    std::string& out_;
    // A comma is due before the next key or element.
    bool comma_ = false;
};

// Builds a `JsonValue`.
class TreeWriter final : public Writer {
public:
    TreeWriter();
    ~TreeWriter() override;

    void null() override;
    void boolean(bool value) override;
    void u64(std::uint64_t value) override;
    void i64(std::int64_t value) override;
    void f64(double value) override;
    void f32(float value) override;
    void string(std::string_view value) override;
    void begin_object(std::size_t size) override;
    void key(std::string_view name) override;
    void end_object() override;
    void begin_array(std::size_t size) override;
    void end_array() override;

    void value(JsonValue value);

    // The finished value; the writer is empty afterwards.
    JsonValue take();

private:
    struct Frame;
    void put(JsonValue value);

    std::vector<Frame> stack_;
    JsonValue result_;
};

}  // namespace quorel_json
