#include "quorel_json/write.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "number_text.hpp"
#include "plain_run.hpp"
#include "quorel_sys/utf8.hpp"
#include "region.hpp"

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

char* copy_text(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// Writes a string literal at `out`, which has room for 6 bytes per byte of
// text and two more.
char* format_string(char* out, std::string_view text) {
    *out++ = '"';
    const char* p = text.data();
    const char* const end = p + text.size();
    if (text.size() >= sizeof(std::uint64_t)) {
        // Word by word, each copied as it is checked, up to the first byte
        // to escape: the last word ends with the text, overlapping the one
        // before, so no byte outside the text is read. The bytes of a word
        // past that first byte are written over after it.
        while (p != end) {
            const char* at = end - p >= 8 ? p : end - 8;
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            // The bytes before `p` were taken already.
            const auto taken = static_cast<unsigned>(p - at) * 8;
            const std::uint64_t found = detail::stop_bytes(word, false) & (~std::uint64_t{0} << taken);
            std::memcpy(out - (p - at), &word, sizeof word);
            if (found != 0) {
                const char* stop = at + std::countr_zero(found) / 8;
                out += stop - p;
                p = stop;
                break;
            }
            out += at + 8 - p;
            p = at + 8;
        }
        if (p == end) {
            *out++ = '"';
            return out;
        }
    }
    while (true) {
        const char* run_end = detail::plain_run(p, end, false);
        std::memcpy(out, p, static_cast<std::size_t>(run_end - p));
        out += run_end - p;
        p = run_end;
        if (p == end) {
            break;
        }
        const auto byte = static_cast<unsigned char>(*p++);
        const char escape = byte < 0x80 ? escape_table[byte] : 0;
        if (escape == 0) {
            // A false match of the word-wise test: the byte stands as it is.
            *out++ = static_cast<char>(byte);
            continue;
        }
        *out++ = '\\';
        *out++ = escape;
        if (escape == 'u') {
            *out++ = '0';
            *out++ = '0';
            *out++ = hex_digits[byte >> 4];
            *out++ = hex_digits[byte & 0xf];
        }
    }
    *out++ = '"';
    return out;
}

std::size_t string_room(std::string_view text) { return text.size() * 6 + 2; }

// Room for `format_cell_string`.
std::size_t cell_string_room(const detail::Cell& cell) {
    return std::max<std::size_t>(cell.size * std::size_t{6} + 2, 2 + detail::inline_chars_max);
}

// A string literal of a name or string value. One of up to 8 bytes, most of
// them, is held in the cell's word, zero past its end: when no byte needs an
// escape, it is written in one store of the word.
char* format_cell_string(char* out, const detail::Cell& cell) {
    if (cell.size <= detail::inline_chars_max) {
        const std::uint64_t word = cell.word.u64;
        // The zeros past the end match as control characters; only the
        // lowest match is exact, so a byte of the text that matches shows
        // below them.
        const std::uint64_t text_bytes =
            cell.size == detail::inline_chars_max ? ~std::uint64_t{0} : (std::uint64_t{1} << (cell.size * 8)) - 1;
        if ((detail::stop_bytes(word, false) & text_bytes) == 0) {
            *out = '"';
            std::memcpy(out + 1, &word, sizeof word);
            out[1 + cell.size] = '"';
            return out + 2 + cell.size;
        }
    }
    return format_string(out, detail::chars_of(cell));
}

char* format_f64(char* out, double value) {
    if (!std::isfinite(value)) {
        return copy_text(out, "null");
    }
    return detail::format_float(out, value, detail::FloatStyle::Json);
}

// Writes a whole tree into the string's storage through a cursor: the
// string grows in large steps and is cut to what was written at the end.
class Sink {
public:
    explicit Sink(std::string& out) : out_(out), start_(out.size()) {
        out_.resize(start_ + 256);
        p_ = out_.data() + start_;
        end_ = out_.data() + out_.size();
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }

    // A cursor with room for `count` bytes; `advance` takes where writing ended.
    char* room(std::size_t count) {
        if (static_cast<std::size_t>(end_ - p_) < count) {
            grow(count);
        }
        return p_;
    }
    void advance(char* to) { p_ = to; }
    void put(char c) { *room(1) = c, ++p_; }
    void put(std::string_view text) { advance(copy_text(room(text.size()), text)); }

private:
    void grow(std::size_t count) {
        // Steps as large as what was written so far: the bytes filled ahead
        // stay in proportion to the text, however long the string was before.
        const std::size_t used = static_cast<std::size_t>(p_ - out_.data());
        out_.resize(used + std::max(count, used - start_ + 256));
        p_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }

    std::string& out_;
    const std::size_t start_;
    char* p_;
    char* end_;
};

// Compact text (`Pretty` false) or the pretty layout at depth `indent`; the
// compact form is made apart from it, with no layout tests at all.
template <bool Pretty>
void write_value(Sink& out, const JsonValue& value, int indent) {
    switch (value.kind()) {
        case JsonKind::Null:
            out.put("null");
            return;
        case JsonKind::Bool:
            out.put(*value.as_bool() ? std::string_view("true") : std::string_view("false"));
            return;
        case JsonKind::U64: {
            char* p = out.room(24);
            out.advance(std::to_chars(p, p + 24, *value.as_u64()).ptr);
            return;
        }
        case JsonKind::I64: {
            char* p = out.room(24);
            out.advance(std::to_chars(p, p + 24, *value.as_i64()).ptr);
            return;
        }
        case JsonKind::F64:
            out.advance(format_f64(out.room(detail::kFloatTextMax), *value.as_f64()));
            return;
        case JsonKind::String: {
            const detail::Cell& cell = detail::Cells::of(value);
            out.advance(format_cell_string(out.room(cell_string_room(cell)), cell));
            return;
        }
        case JsonKind::Array:
        case JsonKind::Object:
            break;
    }
    auto new_line = [&](int depth) {
        if constexpr (Pretty) {
            const auto width = static_cast<std::size_t>(depth) * 2;
            char* p = out.room(width + 1);
            *p = '\n';
            std::memset(p + 1, ' ', width);
            out.advance(p + 1 + width);
        }
    };
    const int inner = indent + 1;
    if (const JsonArray* array = value.as_array()) {
        out.put('[');
        bool first = true;
        for (const JsonValue& element : *array) {
            if (!first) {
                out.put(',');
            }
            first = false;
            new_line(inner);
            write_value<Pretty>(out, element, inner);
        }
        if (!array->empty()) {
            new_line(indent);
        }
        out.put(']');
        return;
    }
    const JsonObject& object = *value.as_object();
    out.put('{');
    bool first = true;
    for (const auto& [name, member] : object) {
        if (!first) {
            out.put(',');
        }
        first = false;
        new_line(inner);
        const detail::Cell& name_cell = detail::Cells::of(name);
        char* p = format_cell_string(out.room(cell_string_room(name_cell) + 2), name_cell);
        *p++ = ':';
        if constexpr (Pretty) {
            *p++ = ' ';
        }
        out.advance(p);
        write_value<Pretty>(out, member, inner);
    }
    if (!object.empty()) {
        new_line(indent);
    }
    out.put('}');
}

// Appends what `format` writes into at most `room` bytes.
template <typename Format>
void append_formatted(std::string& out, std::size_t room, Format format) {
    const std::size_t used = out.size();
    out.resize(used + room);
    char* end = format(out.data() + used);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
    append_formatted(out, string_room(text), [&](char* p) { return format_string(p, text); });
}

void write_u64(std::string& out, std::uint64_t value) {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void write_i64(std::string& out, std::int64_t value) {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void write_f64(std::string& out, double value) {
    char buffer[detail::kFloatTextMax];
    out.append(buffer, format_f64(buffer, value));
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

void write_text(std::string& out, const JsonValue& value) {
    Sink sink(out);
    write_value<false>(sink, value, 0);
}

std::string write_pretty(const JsonValue& value) {
    std::string out;
    Sink sink(out);
    write_value<true>(sink, value, 0);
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
