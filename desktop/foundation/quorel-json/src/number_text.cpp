#include "number_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace quorel_json::detail {
namespace {

// Lays out the digits d1 d2 ... dn of a value d1.d2...dn x 10^exponent.
void layout(std::string& out, bool negative, std::string_view digits, int exponent,
            FloatStyle style) {
    if (negative) {
        out += '-';
    }
    const int n = static_cast<int>(digits.size());
    // Position of the decimal point counted from the first digit.
    const int point = exponent + 1;
    const int lowest_plain = style == FloatStyle::Json ? -5 : -4;
    if (point > lowest_plain && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(point - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    std::array<char, 8> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), exponent);
    out.append(buffer.data(), end);
}

template <typename Float>
void append(std::string& out, Float value, FloatStyle style) {
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // Shortest scientific form, such as "-1.5e-07" or "1e+16".
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                   std::chars_format::scientific);
    std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const bool negative = text.front() == '-';
    if (negative) {
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::array<char, 32> digits{};
    std::size_t count = 0;
    for (char c : text.substr(0, e)) {
        if (c != '.') {
            digits[count++] = c;
        }
    }
    int exponent = 0;
    std::string_view exponent_text = text.substr(e + 1);
    if (exponent_text.front() == '+') {
        exponent_text.remove_prefix(1);
    }
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    layout(out, negative, std::string_view(digits.data(), count), exponent, style);
}

}  // namespace

void append_float(std::string& out, double value, FloatStyle style) { append(out, value, style); }
void append_float(std::string& out, float value, FloatStyle style) { append(out, value, style); }

}  // namespace quorel_json::detail
