#include "number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace quorel_json::detail {
namespace {

char* copy(char* out, const char* from, std::size_t count) {
    std::memcpy(out, from, count);
    return out + count;
}

char* fill(char* out, char c, std::size_t count) {
    std::memset(out, c, count);
    return out + count;
}

// Lays out the digits d1 d2 ... dn of a value d1.d2...dn x 10^exponent.
char* layout(char* out, const char* digits, int n, int exponent, FloatStyle style) {
    // Position of the decimal point counted from the first digit.
    const int point = exponent + 1;
    const int lowest_plain = style == FloatStyle::Json ? -5 : -4;
    if (point > lowest_plain && point <= 16) {
        if (point <= 0) {
            out = copy(out, "0.", 2);
            out = fill(out, '0', static_cast<std::size_t>(-point));
            return copy(out, digits, static_cast<std::size_t>(n));
        }
        if (point >= n) {
            out = copy(out, digits, static_cast<std::size_t>(n));
            out = fill(out, '0', static_cast<std::size_t>(point - n));
            return copy(out, ".0", 2);
        }
        out = copy(out, digits, static_cast<std::size_t>(point));
        *out++ = '.';
        return copy(out, digits + point, static_cast<std::size_t>(n - point));
    }
    *out++ = digits[0];
    if (n > 1) {
        *out++ = '.';
        out = copy(out, digits + 1, static_cast<std::size_t>(n - 1));
    }
    *out++ = 'e';
    return std::to_chars(out, out + 8, exponent).ptr;
}

template <typename Float>
char* format(char* out, Float value, FloatStyle style) {
    if (value == 0) {
        return std::signbit(value) ? copy(out, "-0.0", 4) : copy(out, "0.0", 3);
    }
    if (value < 0) {
        *out++ = '-';
        value = -value;
    }
    // The shortest scientific form, such as "1.5e-07" or "1e+16", laid out
    // in place: its digits move left over the point, then the layout is
    // written after them from a copy.
    char text[40];
    char* const end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    char* e = end - 4;  // exponents have at least two digits
    while (*e != 'e') {
        --e;
    }
    char digits[24];
    int n = 0;
    digits[n++] = text[0];
    for (const char* p = text + 2; p < e; ++p) {  // text[1] is the point, if any
        digits[n++] = *p;
    }
    int exponent = 0;
    for (const char* p = e + 2; p < end; ++p) {
        exponent = exponent * 10 + (*p - '0');
    }
    if (e[1] == '-') {
        exponent = -exponent;
    }
    return layout(out, digits, n, exponent, style);
}

// The same shortest digits as std::to_chars gives (the shortest that read
// back as the value, the closest of those), found by fmt's Dragonbox, which
// takes a fraction of the time: a tree of many numbers is written mostly here.
char* format_double(char* out, double value, FloatStyle style) {
    if (value == 0) {
        return std::signbit(value) ? copy(out, "-0.0", 4) : copy(out, "0.0", 3);
    }
    if (value < 0) {
        *out++ = '-';
        value = -value;
    }
    const auto decimal = fmt::detail::dragonbox::to_decimal(value);
    char digits[24];
    int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, decimal.significand).ptr - digits);
    int exponent = decimal.exponent;
    while (n > 1 && digits[n - 1] == '0') {
        --n;
        ++exponent;
    }
    return layout(out, digits, n, exponent + n - 1, style);
}

}  // namespace

char* format_float(char* out, double value, FloatStyle style) { return format_double(out, value, style); }
char* format_float(char* out, float value, FloatStyle style) { return format(out, value, style); }

void append_float(std::string& out, double value, FloatStyle style) {
    char buffer[kFloatTextMax];
    out.append(buffer, format_float(buffer, value, style));
}

void append_float(std::string& out, float value, FloatStyle style) {
    char buffer[kFloatTextMax];
    out.append(buffer, format_float(buffer, value, style));
}

}  // namespace quorel_json::detail
