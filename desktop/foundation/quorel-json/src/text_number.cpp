/*
 * Reads a JSON number at the cursor `p_` and stores it in a `Scalar` as U64, I64 or F64. Plain
 * integers of up to 19 digits take a short path that leaves the cursor alone when it declines.
 * Other input is scanned by grammar, integer part first and then fraction and exponent, while a
 * shared `NumberParts` gathers the value. From those parts the number becomes an integer, a double
 * made by one multiplication or division, or a double that `std::from_chars` reads again from the
 * start. That last step takes its end from `p_`, so it must follow the full scan.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>

#include "text_source.hpp"

namespace quorel_json::detail {
namespace {

// Powers of ten that a double holds exactly.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A double has 53 significant bits, so it holds each integer below this limit exactly.
constexpr std::uint64_t exact_limit = std::uint64_t{1} << 53;
// 2^63, the magnitude of the lowest `std::int64_t`, one more than the highest positive value.
constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;

// Takes magnitudes up to 2^63. That last one has no positive `std::int64_t` to negate, so it is
// answered directly.
std::int64_t negated(std::uint64_t magnitude) {
    return magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
}

// A literal that `std::from_chars` finds out of range is either too large
// (refused: no infinity enters from text) or too small (rounds to zero); the
// decimal magnitude tells them apart.
bool too_large(std::string_view literal) {
    const std::size_t e = literal.find_first_of("eE");
    std::string_view mantissa = literal.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        // The scan has already required a digit after the `e` and its optional sign, so `front()`
        // has a character to read.
        std::string_view digits = literal.substr(e + 1);
        const bool minus = digits.front() == '-';
        if (digits.front() == '-' || digits.front() == '+') {
            digits.remove_prefix(1);
        }
        for (char c : digits) {
            exponent = exponent * 10 + (c - '0');
            // Stopping here keeps a long run of exponent digits from overflowing `exponent`.
            if (exponent > 1'000'000'000) {
                break;
            }
        }
        if (minus) {
            exponent = -exponent;
        }
    }
    // The power of ten of the first non-zero digit.
    long long first = 0;
    const std::size_t point = mantissa.find('.');
    const std::size_t integer_end = point == std::string_view::npos ? mantissa.size() : point;
    const std::size_t nonzero = mantissa.find_first_of("123456789");
    if (nonzero < integer_end) {
        // Only the distance to the point counts, so a leading minus changes nothing: in "123.4"
        // the 1 stands at 3 - 0 - 1 = 2, for 10^2.
        first = static_cast<long long>(integer_end - nonzero) - 1;
    } else {
        // In "0.001" the point is at 1 and the first non-zero digit at 4, which gives -3.
        first = -static_cast<long long>(nonzero - integer_end);
    }
    // "1e400" gives 0 + 400 and is too large; "0.001e-400" gives -3 - 400 and is too small.
    return first + exponent > 0;
}

}  // namespace

// What the text of a number says, read once.
struct TextSource::NumberParts {
    // The integer part without its sign; not meaningful once `overflow` is set.
    std::uint64_t magnitude = 0;
    // The integer part does not fit 64 bits.
    bool overflow = false;
    bool is_float = false;
    // The fraction's digits continue the integer's in `significand`, for a
    // value that a double holds exactly: then it needs no second reading.
    std::uint64_t significand = 0;
    // True while every digit read so far is in `significand` and it stays below 2^53.
    bool exact = false;
    // The power of ten that scales `significand`: "12.5e3" gives 125 with -1 + 3 = 2, so 125 * 100
    // = 12500.
    int exponent = 0;
};

// Needs at least one character at `p_`, which is read before any check against `end_`.
Status TextSource::parse_number(Scalar& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (parse_short_integer(negative, out)) {
        return {};
    }
    if (negative) {
        ++p_;
    }
    // Reached with a lone "-" at the end of the text.
    if (p_ == end_) {
        return std::unexpected(error_here("EOF while parsing a value"));
    }
    NumberParts parts;
    if (auto status = parse_integer_part(parts); !status) {
        return status;
    }
    if (auto status = parse_fraction_and_exponent(parts); !status) {
        return status;
    }
    if (parts.is_float && parts.exact && parts.significand < exact_limit && parts.exponent >= -22 &&
        parts.exponent <= 22) {
        // One correctly rounded operation on exact operands.
        double value = static_cast<double>(parts.significand);
        // Negative powers of ten are not exact in binary, so "0.3" is computed as 3 / 10, which
        // rounds once, rather than as 3 * 0.1.
        value = parts.exponent < 0 ? value / exact_powers_of_ten[-parts.exponent]
                                   : value * exact_powers_of_ten[parts.exponent];
        out.kind = JsonKind::F64;
        // The sign goes on last, so "-0.0" keeps its negative zero.
        out.f64 = negative ? -value : value;
        return {};
    }
    if (!parts.is_float && !parts.overflow) {
        if (!negative) {
            out.kind = JsonKind::U64;
            out.u64 = parts.magnitude;
            return {};
        }
        // "-0" is a floating number.
        if (parts.magnitude != 0 && parts.magnitude <= min_magnitude) {
            out.kind = JsonKind::I64;
            out.i64 = negated(parts.magnitude);
            return {};
        }
    }
    // Besides floats outside the exact range, this takes "-0" and integers that fit neither 64-bit
    // kind, such as -9223372036854775809, which become doubles.
    return parse_double(start, negative, out);
}

bool TextSource::parse_short_integer(bool negative, Scalar& out) {
    // Most numbers are integers of a few digits, with no leading zero: read
    // without the checks that fractions, exponents and 20 digits or more
    // need, which read all others from the start.
    const char* digit = p_ + (negative ? 1 : 0);
    if (digit == end_ || *digit < '1' || *digit > '9') {
        return false;
    }
    // Nineteen nines are below 2^64, so the loop needs no overflow check.
    const char* const limit = digit + std::min<std::ptrdiff_t>(end_ - digit, 19);
    std::uint64_t magnitude = 0;
    while (digit != limit && static_cast<unsigned char>(*digit - '0') < 10) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*digit - '0');
        ++digit;
    }
    // With 20 digits or more the loop stops at the limit with a digit next, so the number is not
    // plain and goes to the full scan.
    const bool plain = digit == end_ || (static_cast<unsigned char>(*digit - '0') >= 10 && *digit != '.' &&
                                         *digit != 'e' && *digit != 'E');
    if (plain && !negative) {
        p_ = digit;
        out.kind = JsonKind::U64;
        out.u64 = magnitude;
        return true;
    }
    // A negative number of 19 digits can still pass 2^63; it is then declined with `p_` unmoved.
    if (plain && magnitude <= min_magnitude) {
        p_ = digit;
        out.kind = JsonKind::I64;
        out.i64 = negated(magnitude);
        return true;
    }
    return false;
}

Status TextSource::parse_integer_part(NumberParts& parts) {
    if (*p_ == '0') {
        ++p_;
        // Only one leading zero.
        if (p_ < end_ && is_digit(*p_)) {
            return std::unexpected(error_next("invalid number"));
        }
    } else if (is_digit(*p_)) {
        // Up to 19 digits cannot overflow 64 bits: read without the check.
        const char* digit = p_;
        const char* const unchecked_end = digit + std::min<std::ptrdiff_t>(end_ - digit, 19);
        while (digit < unchecked_end && is_digit(*digit)) {
            parts.magnitude = parts.magnitude * 10 + static_cast<std::uint64_t>(*digit - '0');
            ++digit;
        }
        p_ = digit;
        while (p_ < end_ && is_digit(*p_)) {
            const auto digit = static_cast<std::uint64_t>(*p_ - '0');
            // Tests whether `magnitude * 10 + digit` would pass the maximum without computing it:
            // 18446744073709551615 still fits, and one more sets `overflow`. Scanning goes on so
            // that `p_` reaches the end of the digits.
            if (parts.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                parts.overflow = true;
            } else {
                parts.magnitude = parts.magnitude * 10 + digit;
            }
            ++p_;
        }
    } else {
        ++p_;
        return std::unexpected(error_here("invalid number"));
    }
    parts.significand = parts.magnitude;
    parts.exact = !parts.overflow && parts.magnitude < exact_limit;
    return {};
}

// Both parts are optional; after an integer neither branch runs and `is_float` stays false.
Status TextSource::parse_fraction_and_exponent(NumberParts& parts) {
    auto digits_after = [this]() -> Status {
        if (p_ == end_) {
            return std::unexpected(error_next("EOF while parsing a value"));
        }
        if (!is_digit(*p_)) {
            return std::unexpected(error_next("invalid number"));
        }
        return {};
    };
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        parts.is_float = true;
        if (auto status = digits_after(); !status) {
            return status;
        }
        while (p_ < end_ && is_digit(*p_)) {
            if (parts.exact) {
                // Cannot overflow: `significand` is below 2^53 here, so the result is below 2^57.
                parts.significand = parts.significand * 10 + static_cast<std::uint64_t>(*p_ - '0');
                --parts.exponent;
                parts.exact = parts.significand < exact_limit;
            }
            ++p_;
        }
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        parts.is_float = true;
        bool minus = false;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
            minus = *p_ == '-';
            ++p_;
        }
        if (auto status = digits_after(); !status) {
            return status;
        }
        int written = 0;
        while (p_ < end_ && is_digit(*p_)) {
            if (written < 1000) {
                written = written * 10 + (*p_ - '0');
            }
            ++p_;
        }
        parts.exponent += minus ? -written : written;
    }
    return {};
}

Status TextSource::parse_double(const char* start, bool negative, Scalar& out) {
    double value = 0;
    const auto [end, ec] = std::from_chars(start, p_, value);
    if (ec == std::errc::result_out_of_range) {
        if (too_large(std::string_view(start, static_cast<std::size_t>(p_ - start)))) {
            return std::unexpected(error_here("number out of range"));
        }
        // `std::from_chars` leaves `value` unchanged when out of range, so the sign is restored by
        // hand: "-1e-400" becomes -0.0.
        value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != p_) {
        return std::unexpected(error_here("invalid number"));
    }
    out.kind = JsonKind::F64;
    out.f64 = value;
    return {};
}

}  // namespace quorel_json::detail
