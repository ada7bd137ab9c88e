/*
 * Appends values to a caller's string in diagnostic form: quoted text, booleans, numbers, and
 * records or lists built piece by piece. Text already in the string is kept. For a record, the
 * caller appends each value to the string member() returns, then calls finish() last.
 */
#include "quorel_json/debug.hpp"

#include <charconv>
#include <cmath>

#include "number_text.hpp"

namespace quorel_json {

void debug_string(std::string& out, std::string_view text) {
    constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        // C0 controls and DEL; C1 controls arrive as the two bytes C2 80..9F.
        std::uint32_t control = 0x110000;
        if (c < 0x20 || c == 0x7f) {
            control = c;
        } else if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                control = next;
                ++i;
            }
        }
        // 0x110000 is one past the last Unicode code point, so it can mark a byte that needs no
        // escape.
        if (control == 0x110000) {
            out += static_cast<char>(c);
            continue;
        }
        out += "\\u{";
        if (control >= 0x10) {
            out += hex[control >> 4];
        }
        out += hex[control & 0xf];
        out += '}';
    }
    out += '"';
}

void debug_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void debug_u64(std::string& out, std::uint64_t value) {
    // The longest 64-bit value takes 20 characters, so the conversion cannot run out of room.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

void debug_i64(std::string& out, std::int64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

template <typename Float>
static void debug_float(std::string& out, Float value) {
    // append_float takes finite values, so NaN and the infinities are written here. A float keeps
    // its own type: 0.1f prints as 0.1, not with the digits of its double.
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
    } else {
        detail::append_float(out, value, detail::FloatStyle::Debug);
    }
}

void debug_f64(std::string& out, double value) { debug_float(out, value); }
void debug_f32(std::string& out, float value) { debug_float(out, value); }

DebugRecord::DebugRecord(std::string& out, std::string_view name) : out_(out) { out_ += name; }

std::string& DebugRecord::member(std::string_view name) {
    out_ += has_members_ ? ", " : " { ";
    has_members_ = true;
    out_ += name;
    out_ += ": ";
    return out_;
}

void DebugRecord::finish() {
    // A record without members is its bare name, with no braces.
    if (has_members_) {
        out_ += " }";
    }
}

std::string& DebugSequence::next() {
    if (!first_) {
        out_ += ", ";
    }
    first_ = false;
    return out_;
}

}  // namespace quorel_json
