#include "quorel_json/write.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "number_text.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel_json {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// What each byte below 0x80 turns into inside a string: 0 for itself, 'u' for
// \u00xx, any other letter for a backslash and that letter.
constexpr std::array<char, 128> escape_table = [] {
    std::array<char, 128> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[c] = 'u';
    }
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

template <typename Int>
void append_integer(std::string& out, Int value) {
    std::array<char, 24> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), end);
}

void write_value(std::string& out, const JsonValue& value, int indent) {
    switch (value.kind()) {
        case JsonKind::Null:
            out += "null";
            return;
        case JsonKind::Bool:
            out += *value.as_bool() ? "true" : "false";
            return;
        case JsonKind::U64:
            write_u64(out, *value.as_u64());
            return;
        case JsonKind::I64:
            write_i64(out, *value.as_i64());
            return;
        case JsonKind::F64:
            write_f64(out, *value.as_f64());
            return;
        case JsonKind::String:
            write_string(out, *value.as_string());
            return;
        case JsonKind::Array:
        case JsonKind::Object:
            break;
    }
    // indent < 0: compact; otherwise the depth of the pretty layout.
    const bool pretty = indent >= 0;
    auto new_line = [&](int depth) {
        if (pretty) {
            out += '\n';
            out.append(static_cast<std::size_t>(depth) * 2, ' ');
        }
    };
    const int inner = pretty ? indent + 1 : -1;
    if (const JsonArray* array = value.as_array()) {
        out += '[';
        bool first = true;
        for (const JsonValue& element : *array) {
            if (!first) {
                out += ',';
            }
            first = false;
            new_line(inner);
            write_value(out, element, inner);
        }
        if (!array->empty()) {
            new_line(indent);
        }
        out += ']';
        return;
    }
    const JsonObject& object = *value.as_object();
    out += '{';
    bool first = true;
    for (const auto& [name, member] : object) {
        if (!first) {
            out += ',';
        }
        first = false;
        new_line(inner);
        write_string(out, name);
        out += pretty ? ": " : ":";
        write_value(out, member, inner);
    }
    if (!object.empty()) {
        new_line(indent);
    }
    out += '}';
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
    out += '"';
    const char* run = text.data();
    const char* const end = text.data() + text.size();
    for (const char* p = run; p != end; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte >= 0x80 || escape_table[byte] == 0) {
            continue;
        }
        out.append(run, p);
        run = p + 1;
        const char escape = escape_table[byte];
        out += '\\';
        out += escape;
        if (escape == 'u') {
            out += "00";
            out += hex_digits[byte >> 4];
            out += hex_digits[byte & 0xf];
        }
    }
    out.append(run, end);
    out += '"';
}

void write_u64(std::string& out, std::uint64_t value) { append_integer(out, value); }
void write_i64(std::string& out, std::int64_t value) { append_integer(out, value); }

void write_f64(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    detail::append_float(out, value, detail::FloatStyle::Json);
}

void write_f32(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    detail::append_float(out, value, detail::FloatStyle::Json);
}

std::string write_text(const JsonValue& value) {
    std::string out;
    write_text(out, value);
    return out;
}

void write_text(std::string& out, const JsonValue& value) { write_value(out, value, -1); }

std::string write_pretty(const JsonValue& value) {
    std::string out;
    write_value(out, value, 0);
    return out;
}

// TextWriter

void TextWriter::separate() {
    if (comma_) {
        out_ += ',';
    }
}

void TextWriter::null() {
    separate();
    out_ += "null";
    comma_ = true;
}

void TextWriter::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    comma_ = true;
}

void TextWriter::u64(std::uint64_t value) {
    separate();
    write_u64(out_, value);
    comma_ = true;
}

void TextWriter::i64(std::int64_t value) {
    separate();
    write_i64(out_, value);
    comma_ = true;
}

void TextWriter::f64(double value) {
    separate();
    write_f64(out_, value);
    comma_ = true;
}

void TextWriter::f32(float value) {
    separate();
    write_f32(out_, value);
    comma_ = true;
}

void Writer::path(std::string_view bytes) {
    if (quorel_sys::is_valid_utf8(bytes)) {
        string(bytes);
        return;
    }
    refuse("path contains invalid UTF-8 characters");
    null();
}

void Writer::refuse(std::string message) {
    if (!failure_) {
        failure_ = std::move(message);
    }
}

void TextWriter::string(std::string_view value) {
    separate();
    write_string(out_, value);
    comma_ = true;
}

void TextWriter::begin_object(std::size_t) {
    separate();
    out_ += '{';
    comma_ = false;
}

void TextWriter::key(std::string_view name) {
    separate();
    write_string(out_, name);
    out_ += ':';
    // The value that follows belongs to this key: no comma before it.
    comma_ = false;
}

void TextWriter::end_object() {
    out_ += '}';
    comma_ = true;
}

void TextWriter::begin_array(std::size_t) {
    separate();
    out_ += '[';
    comma_ = false;
}

void TextWriter::end_array() {
    out_ += ']';
    comma_ = true;
}

void TextWriter::raw(std::string_view text) {
    separate();
    out_ += text;
    comma_ = true;
}

void TextWriter::value(const JsonValue& value) {
    separate();
    write_text(out_, value);
    comma_ = true;
}

// TreeWriter

struct TreeWriter::Frame {
    bool is_object = false;
    JsonArray elements;
    std::vector<JsonMember> members;
    std::string pending_key;
};

TreeWriter::TreeWriter() = default;
TreeWriter::~TreeWriter() = default;

void TreeWriter::put(JsonValue value) {
    if (stack_.empty()) {
        result_ = std::move(value);
        return;
    }
    Frame& frame = stack_.back();
    if (frame.is_object) {
        frame.members.emplace_back(std::move(frame.pending_key), std::move(value));
        frame.pending_key.clear();
    } else {
        frame.elements.push_back(std::move(value));
    }
}

void TreeWriter::value(JsonValue value) { put(std::move(value)); }
void TreeWriter::null() { put(JsonValue()); }
void TreeWriter::boolean(bool value) { put(JsonValue(value)); }
void TreeWriter::u64(std::uint64_t value) { put(JsonValue(static_cast<unsigned long long>(value))); }
void TreeWriter::i64(std::int64_t value) { put(JsonValue(static_cast<long long>(value))); }
void TreeWriter::f64(double value) { put(JsonValue(value)); }
// The tree holds 64-bit numbers only: a float is widened, so its text shows
// the digits of the widened value (0.1f as 0.10000000149011612).
void TreeWriter::f32(float value) { put(JsonValue(static_cast<double>(value))); }
void TreeWriter::string(std::string_view value) { put(JsonValue(value)); }

void TreeWriter::begin_object(std::size_t size) {
    Frame frame;
    frame.is_object = true;
    frame.members.reserve(size);
    stack_.push_back(std::move(frame));
}

void TreeWriter::key(std::string_view name) { stack_.back().pending_key = name; }

void TreeWriter::end_object() {
    JsonObject object = JsonObject::from_members(std::move(stack_.back().members));
    stack_.pop_back();
    put(std::move(object));
}

void TreeWriter::begin_array(std::size_t size) {
    Frame frame;
    frame.elements.reserve(size);
    stack_.push_back(std::move(frame));
}

void TreeWriter::end_array() {
    JsonArray array = std::move(stack_.back().elements);
    stack_.pop_back();
    put(std::move(array));
}

JsonValue TreeWriter::take() {
    stack_.clear();
    return std::exchange(result_, JsonValue());
}

}  // namespace quorel_json
