#pragma once

// The one-line diagnostic text of values, for log records and never read
// back: `Recovering { progress: 0.5 }`, `Some("a\"b")`, `[1, 2]`, `Root(RootScope)`.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorel_json {

// Text in double quotes; a double quote, a backslash and control characters
// escaped (\", \\, \n, \t, \r, \0, others as \u{1f}).
void debug_string(std::string& out, std::string_view text);
void debug_bool(std::string& out, bool value);
void debug_u64(std::string& out, std::uint64_t value);
void debug_i64(std::string& out, std::int64_t value);
// The shortest text that reads back, ".0" on whole numbers, exponent form
// from 1e16 up and below 0.0001 (1e16, 1e-5); NaN, inf and -inf.
void debug_f64(std::string& out, double value);
void debug_f32(std::string& out, float value);

// A record or a variant with members: `Name { a: 1, b: "x" }`, or the name
// alone when no member follows.
class DebugRecord {
public:
    DebugRecord(std::string& out, std::string_view name);
    // Writes the member's name; the caller then writes its value.
    std::string& member(std::string_view name);
    void finish();

private:
    std::string& out_;
    bool has_members_ = false;
};

// A list `[a, b]` or a map `{"k": v}`: `next` before each element or entry.
class DebugSequence {
public:
    DebugSequence(std::string& out, char open, char close) : out_(out), close_(close) { out_ += open; }
    std::string& next();
    void finish() { out_ += close_; }

private:
    std::string& out_;
    char close_;
    bool first_ = true;
};

// An absent optional value is `None`; a present one is `Some(` its text `)`.

}  // namespace quorel_json
