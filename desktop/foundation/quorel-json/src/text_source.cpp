#include "text_source.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <iterator>
#include <system_error>
#include <tuple>
#include <utility>

#include "plain_run.hpp"
#include "region.hpp"
#include "walk.hpp"

namespace quorel_json::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// The length of the well-formed UTF-8 sequence at `p`, or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char lead = p[0];
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) {
            low = 0xa0;  // no overlong forms
        } else if (lead == 0xed) {
            high = 0x9f;  // no surrogates
        }
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) {
            low = 0x90;
        } else if (lead == 0xf4) {
            high = 0x8f;  // nothing above U+10FFFF
        }
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xbf) {
            return 0;
        }
    }
    return length;
}

// Powers of ten that a double holds exactly.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

Error TextSource::error_at(const char* at, std::string message) const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < at; ++q) {
        if (*q == '\n') {
            ++line;
            line_start = q + 1;
        }
    }
    return Error{std::move(message), line, static_cast<std::size_t>(at - line_start)};
}

Error TextSource::error(std::string message) const { return error_here(std::move(message)); }

Error TextSource::locate(Error error) const {
    if (error.line != 0) {
        return error;
    }
    return error_here(std::move(error.message));
}

Status TextSource::before_value() {
    skip_whitespace();
    if (colon_due_) {
        if (p_ == end_) {
            return std::unexpected(error_next("EOF while parsing an object"));
        }
        if (*p_ != ':') {
            return std::unexpected(error_next("expected `:`"));
        }
        ++p_;
        colon_due_ = false;
        skip_whitespace();
    }
    return {};
}

Status TextSource::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (p_ == end_) {
            return std::unexpected(error_here("EOF while parsing a value"));
        }
        if (*p_++ != expected) {
            return std::unexpected(error_here("expected ident"));
        }
    }
    return {};
}

Result<Scalar> TextSource::next() {
    if (auto status = before_value(); !status) {
        return std::unexpected(std::move(status.error()));
    }
    if (p_ == end_) {
        return std::unexpected(error_next("EOF while parsing a value"));
    }
    Scalar scalar;
    switch (*p_) {
        case 'n':
            ++p_;
            if (auto status = parse_ident("ull"); !status) {
                return std::unexpected(std::move(status.error()));
            }
            return scalar;
        case 't':
        case 'f': {
            const bool value = *p_ == 't';
            ++p_;
            if (auto status = parse_ident(value ? "rue" : "alse"); !status) {
                return std::unexpected(std::move(status.error()));
            }
            scalar.kind = JsonKind::Bool;
            scalar.boolean = value;
            return scalar;
        }
        case '"': {
            auto text = parse_string();
            if (!text) {
                return std::unexpected(std::move(text.error()));
            }
            scalar.kind = JsonKind::String;
            scalar.string = *text;
            return scalar;
        }
        case '[':
            scalar.kind = JsonKind::Array;
            return scalar;
        case '{':
            scalar.kind = JsonKind::Object;
            return scalar;
        default:
            if (*p_ == '-' || is_digit(*p_)) {
                if (auto status = parse_number(scalar); !status) {
                    return std::unexpected(std::move(status.error()));
                }
                return scalar;
            }
            return std::unexpected(error_next("expected value"));
    }
}

Status TextSource::enter() {
    // Stands on the bracket that `next` announced.
    if (--remaining_depth_ == 0) {
        return std::unexpected(error_next("recursion limit exceeded"));
    }
    ++p_;
    first_ = true;
    return {};
}

Status TextSource::close(char) {
    ++p_;
    ++remaining_depth_;
    first_ = false;
    return {};
}

Status TextSource::skip() {
    auto scalar = next();
    if (!scalar) {
        return std::unexpected(std::move(scalar.error()));
    }
    if (scalar->kind == JsonKind::Array) {
        return each_element(*this, [](TextSource& s) { return s.skip(); });
    }
    if (scalar->kind == JsonKind::Object) {
        return each_member(*this, [](std::string_view, TextSource& s) { return s.skip(); });
    }
    return {};
}

Result<bool> TextSource::next_is_null() {
    if (auto status = before_value(); !status) {
        return std::unexpected(std::move(status.error()));
    }
    if (p_ == end_ || *p_ != 'n') {
        return false;
    }
    ++p_;
    if (auto status = parse_ident("ull"); !status) {
        return std::unexpected(std::move(status.error()));
    }
    return true;
}

Result<bool> TextSource::next_element() {
    skip_whitespace();
    if (p_ == end_) {
        return std::unexpected(error_next("EOF while parsing a list"));
    }
    if (*p_ == ']') {
        close(']');
        return false;
    }
    if (first_) {
        first_ = false;
        return true;
    }
    if (*p_ != ',') {
        return std::unexpected(error_next("expected `,` or `]`"));
    }
    ++p_;
    skip_whitespace();
    if (p_ != end_ && *p_ == ']') {
        return std::unexpected(error_next("trailing comma"));
    }
    return true;
}

Result<bool> TextSource::next_key(std::string_view& name) {
    skip_whitespace();
    if (p_ == end_) {
        return std::unexpected(error_next("EOF while parsing an object"));
    }
    if (*p_ == '}') {
        close('}');
        return false;
    }
    if (first_) {
        first_ = false;
    } else {
        if (*p_ != ',') {
            return std::unexpected(error_next("expected `,` or `}`"));
        }
        ++p_;
        skip_whitespace();
        if (p_ == end_) {
            return std::unexpected(error_next("EOF while parsing a value"));
        }
        if (*p_ == '}') {
            return std::unexpected(error_next("trailing comma"));
        }
    }
    if (*p_ != '"') {
        return std::unexpected(error_next("key must be a string"));
    }
    auto text = parse_string();
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    name = *text;
    colon_due_ = true;
    return true;
}

Status TextSource::end_array(std::size_t) {
    skip_whitespace();
    if (p_ == end_) {
        return std::unexpected(error_next("EOF while parsing a list"));
    }
    if (*p_ == ']') {
        return close(']');
    }
    if (*p_ == ',') {
        ++p_;
        skip_whitespace();
        if (p_ != end_ && *p_ == ']') {
            return std::unexpected(error_next("trailing comma"));
        }
    }
    return std::unexpected(error_next("trailing characters"));
}

Status TextSource::end_object() {
    skip_whitespace();
    if (p_ == end_) {
        return std::unexpected(error_here("EOF while parsing an object"));
    }
    if (*p_ == '}') {
        return close('}');
    }
    return std::unexpected(error_here("expected value"));
}

Status TextSource::finish() {
    skip_whitespace();
    if (p_ != end_) {
        return std::unexpected(error_next("trailing characters"));
    }
    return {};
}

bool TextSource::build_tree(std::vector<Slot>& stack, JsonValue& out) {
    stack.clear();
    skip_whitespace();
    bool built = push_value(stack, {}, 0);
    skip_whitespace();
    built = built && p_ == end_;
    take_built(stack, built, out);
    return built;
}

bool TextSource::build_value(std::vector<Slot>& stack, JsonValue& out) {
    const Mark start = mark();
    stack.clear();
    skip_whitespace();
    if (colon_due_) {
        if (p_ == end_ || *p_ != ':') {
            rewind(start);
            return false;
        }
        ++p_;
        colon_due_ = false;
        skip_whitespace();
    }
    const bool container = p_ != end_ && (*p_ == '[' || *p_ == '{');
    const bool built = push_value(stack, {}, 0);
    take_built(stack, built, out);
    if (!built) {
        rewind(start);
    } else if (container) {
        // As leaving the container through `next_element`/`next_key` does.
        first_ = false;
    }
    return built;
}

void TextSource::take_built(std::vector<Slot>& stack, bool built, JsonValue& out) {
    if (built) {
        // The one slot left has no name.
        JsonValue value;
        Cells::of(value) = stack.back().value;
        out = std::move(value);
    } else {
        // A fault leaves values of open containers here.
        for (Slot& slot : stack) {
            let_go_slot(slot);
        }
    }
    stack.clear();
    // The stack stays with the thread for the next text; one grown by a
    // very long array or object is let go rather than kept for ever.
    if (stack.capacity() > 4096) {
        std::vector<Slot>().swap(stack);
    }
}

// Reads the value at the current point, whitespace skipped, onto the stack
// under `name`; then skips the whitespace after it. Each value is made in its
// place on the stack.
bool TextSource::push_value(std::vector<Slot>& stack, std::string_view name, int depth) {
    if (p_ == end_) {
        return false;
    }
    auto push = [&]() -> Cell& {
        Slot& slot = stack.emplace_back();
        set_text_chars(slot.name, name);
        return slot.value;
    };
    switch (*p_) {
        case 'n':
            if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) {
                return false;
            }
            p_ += 4;
            push();
            return true;
        case 't':
        case 'f': {
            const bool yes = *p_ == 't';
            const std::string_view word = yes ? "true" : "false";
            if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
                return false;
            }
            p_ += word.size();
            Cell& value = push();
            value.word.boolean = yes;
            value.kind = JsonKind::Bool;
            return true;
        }
        case '"': {
            auto text = parse_string();
            if (!text) {
                return false;
            }
            Cell& value = push();
            set_text_chars(value, *text);
            value.kind = JsonKind::String;
            return true;
        }
        case '[':
        case '{':
            break;
        default: {
            if (*p_ != '-' && !is_digit(*p_)) {
                return false;
            }
            Scalar number;
            if (!parse_number(number)) {
                return false;
            }
            Cell& value = push();
            value.kind = number.kind;
            if (number.kind == JsonKind::U64) {
                value.word.u64 = number.u64;
            } else if (number.kind == JsonKind::I64) {
                value.word.i64 = number.i64;
            } else if (std::isfinite(number.f64)) {
                value.word.f64 = number.f64;
            } else {
                // As a tree built by hand holds it.
                value.kind = JsonKind::Null;
            }
            return true;
        }
    }
    // Within the nesting that reading through `next` allows.
    if (depth + 2 >= remaining_depth_) {
        return false;
    }
    const bool object = *p_ == '{';
    const char close = object ? '}' : ']';
    const std::size_t at = stack.size();
    push();
    ++p_;
    skip_whitespace();
    if (p_ < end_ && *p_ == close) {
        ++p_;
    } else {
        while (true) {
            std::string_view member_name;
            if (object) {
                if (p_ == end_ || *p_ != '"') {
                    return false;
                }
                auto parsed = parse_string();
                if (!parsed) {
                    return false;
                }
                member_name = *parsed;
                if (member_name.data() == scratch_.data()) {
                    // An escaped name: the value's own escapes reuse scratch_.
                    name_scratch_.assign(member_name);
                    member_name = name_scratch_;
                }
                skip_whitespace();
                if (p_ == end_ || *p_ != ':') {
                    return false;
                }
                ++p_;
                skip_whitespace();
            }
            if (!push_value(stack, member_name, depth + 1)) {
                return false;
            }
            skip_whitespace();
            if (p_ == end_) {
                return false;
            }
            if (*p_ == close) {
                ++p_;
                break;
            }
            if (*p_ != ',') {
                return false;
            }
            ++p_;
            skip_whitespace();
        }
    }
    Slot* first = stack.data() + at + 1;
    Slot* last = stack.data() + stack.size();
    const Cell built = object ? ObjectBuilder::take(first, last) : take_elements(first, last);
    stack.resize(at + 1);
    stack[at].value = built;
    return true;
}

Result<std::string_view> TextSource::parse_string() {
    ++p_;  // the opening quotation mark
    const char* run = p_;
    // Most strings are plain ASCII to their closing quotation mark.
    if (const char* close = plain_run(run, end_, true); close != end_ && *close == '"') [[likely]] {
        p_ = close + 1;
        return std::string_view(run, static_cast<std::size_t>(close - run));
    }
    bool escaped = false;
    while (true) {
        p_ = plain_run(p_, end_, true);
        if (p_ == end_) {
            return std::unexpected(error_here("EOF while parsing a string"));
        }
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            std::string_view text;
            if (escaped) {
                scratch_.append(run, p_);
                text = scratch_;
            } else {
                text = std::string_view(run, static_cast<std::size_t>(p_ - run));
            }
            ++p_;
            return text;
        }
        if (c == '\\') {
            if (!escaped) {
                scratch_.clear();
                escaped = true;
            }
            scratch_.append(run, p_);
            ++p_;
            if (auto status = parse_escape(); !status) {
                return std::unexpected(std::move(status.error()));
            }
            run = p_;
            continue;
        }
        if (c < 0x20) {
            return std::unexpected(
                error_at(p_ + 1, "control character (\\u0000-\\u001F) found while parsing a string"));
        }
        const std::size_t length = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                                 reinterpret_cast<const unsigned char*>(end_));
        if (length == 0) {
            return std::unexpected(error_at(p_ + 1, "invalid unicode code point"));
        }
        p_ += length;
    }
}

Status TextSource::parse_escape() {
    if (p_ == end_) {
        return std::unexpected(error_here("EOF while parsing a string"));
    }
    const char c = *p_++;
    if (c != 'u') {
        // The one-letter escapes and what they stand for.
        constexpr std::string_view letters = "\"\\/bfnrt";
        constexpr std::string_view meanings = "\"\\/\b\f\n\r\t";
        const std::size_t at = letters.find(c);
        if (at == std::string_view::npos) {
            return std::unexpected(error_here("invalid escape"));
        }
        scratch_ += meanings[at];
        return {};
    }
    auto hex4 = [this]() -> Result<std::uint32_t> {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (p_ == end_) {
                return std::unexpected(error_here("EOF while parsing a string"));
            }
            const int digit = hex_value(*p_++);
            if (digit < 0) {
                return std::unexpected(error_here("invalid escape"));
            }
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        return value;
    };
    auto first = hex4();
    if (!first) {
        return std::unexpected(std::move(first.error()));
    }
    std::uint32_t code = *first;
    if (code >= 0xdc00 && code <= 0xdfff) {
        return std::unexpected(error_here("lone leading surrogate in hex escape"));
    }
    if (code >= 0xd800 && code <= 0xdbff) {
        // A character beyond the basic plane comes as two escapes in a row.
        for (char expected : {'\\', 'u'}) {
            if (p_ == end_) {
                return std::unexpected(error_here("EOF while parsing a string"));
            }
            if (*p_++ != expected) {
                return std::unexpected(error_here("unexpected end of hex escape"));
            }
        }
        auto second = hex4();
        if (!second) {
            return std::unexpected(std::move(second.error()));
        }
        if (*second < 0xdc00 || *second > 0xdfff) {
            return std::unexpected(error_here("lone leading surrogate in hex escape"));
        }
        code = 0x10000 + ((code - 0xd800) << 10) + (*second - 0xdc00);
    }
    append_utf8(scratch_, code);
    return {};
}

Status TextSource::parse_number(Scalar& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    {
        // Most numbers are integers of a few digits, with no leading zero:
        // read without the checks that fractions, exponents and 20 digits
        // or more need, which read all others from the start.
        const char* digit = start + (negative ? 1 : 0);
        if (digit != end_ && *digit >= '1' && *digit <= '9') {
            const char* const limit = digit + std::min<std::ptrdiff_t>(end_ - digit, 19);
            std::uint64_t magnitude = 0;
            while (digit != limit && static_cast<unsigned char>(*digit - '0') < 10) {
                magnitude = magnitude * 10 + static_cast<std::uint64_t>(*digit - '0');
                ++digit;
            }
            const bool plain = digit == end_ || (static_cast<unsigned char>(*digit - '0') >= 10 && *digit != '.' &&
                                                 *digit != 'e' && *digit != 'E');
            if (plain && !negative) {
                p_ = digit;
                out.kind = JsonKind::U64;
                out.u64 = magnitude;
                return {};
            }
            if (plain && magnitude <= std::uint64_t{1} << 63) {
                p_ = digit;
                out.kind = JsonKind::I64;
                out.i64 = magnitude == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                                               : -static_cast<std::int64_t>(magnitude);
                return {};
            }
        }
    }
    if (negative) {
        ++p_;
    }
    if (p_ == end_) {
        return std::unexpected(error_here("EOF while parsing a value"));
    }
    std::uint64_t magnitude = 0;
    bool overflow = false;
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
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(*digit - '0');
            ++digit;
        }
        p_ = digit;
        while (p_ < end_ && is_digit(*p_)) {
            const auto digit = static_cast<std::uint64_t>(*p_ - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                overflow = true;
            } else {
                magnitude = magnitude * 10 + digit;
            }
            ++p_;
        }
    } else {
        ++p_;
        return std::unexpected(error_here("invalid number"));
    }
    bool is_float = false;
    // The fraction's digits continue the integer's in `significand`, for a
    // value that a double holds exactly: then it needs no second reading.
    std::uint64_t significand = magnitude;
    bool exact = !overflow && magnitude < (std::uint64_t{1} << 53);
    int exponent = 0;
    auto digits_after = [this]() -> Status {
        if (p_ == end_) {
            return std::unexpected(error_next("EOF while parsing a value"));
        }
        if (!is_digit(*p_)) {
            return std::unexpected(error_next("invalid number"));
        }
        return {};
    };
    constexpr std::uint64_t exact_limit = std::uint64_t{1} << 53;
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        is_float = true;
        if (auto status = digits_after(); !status) {
            return status;
        }
        while (p_ < end_ && is_digit(*p_)) {
            if (exact) {
                significand = significand * 10 + static_cast<std::uint64_t>(*p_ - '0');
                --exponent;
                exact = significand < exact_limit;
            }
            ++p_;
        }
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        is_float = true;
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
        exponent += minus ? -written : written;
    }
    if (is_float && exact && significand < exact_limit && exponent >= -22 && exponent <= 22) {
        // One correctly rounded operation on exact operands.
        double value = static_cast<double>(significand);
        value = exponent < 0 ? value / exact_powers_of_ten[-exponent] : value * exact_powers_of_ten[exponent];
        out.kind = JsonKind::F64;
        out.f64 = negative ? -value : value;
        return {};
    }
    if (!is_float && !overflow) {
        constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
        if (!negative) {
            out.kind = JsonKind::U64;
            out.u64 = magnitude;
            return {};
        }
        // "-0" is a floating number.
        if (magnitude != 0 && magnitude <= min_magnitude) {
            out.kind = JsonKind::I64;
            out.i64 = magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
            return {};
        }
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(start, p_, value);
    if (ec == std::errc::result_out_of_range) {
        // Either too large (refused: no infinity enters from text) or too
        // small (rounds to zero). Tell them apart by the decimal magnitude.
        std::string_view literal(start, static_cast<std::size_t>(p_ - start));
        const std::size_t e = literal.find_first_of("eE");
        std::string_view mantissa = literal.substr(0, e);
        long long exponent = 0;
        if (e != std::string_view::npos) {
            std::string_view digits = literal.substr(e + 1);
            const bool minus = digits.front() == '-';
            if (digits.front() == '-' || digits.front() == '+') {
                digits.remove_prefix(1);
            }
            for (char c : digits) {
                exponent = exponent * 10 + (c - '0');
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
            first = static_cast<long long>(integer_end - nonzero) - 1;
        } else {
            first = -static_cast<long long>(nonzero - integer_end);
        }
        if (first + exponent > 0) {
            return std::unexpected(error_here("number out of range"));
        }
        value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || end != p_) {
        return std::unexpected(error_here("invalid number"));
    }
    out.kind = JsonKind::F64;
    out.f64 = value;
    return {};
}

}  // namespace quorel_json::detail
