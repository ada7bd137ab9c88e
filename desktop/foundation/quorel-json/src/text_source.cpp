/*
 * Reads JSON text by moving one pointer forward on demand, with each step returning a result or an
 * error that carries a line and column. `next` consumes a scalar completely but only announces an
 * array or object, leaving the pointer on the bracket for `enter` to pass. Inside, `next_element`
 * or `next_key` deals with separators and the closing bracket, while `end_array` and `end_object`
 * close a container whose reader expects nothing more. Three fields carry state between the calls:
 * `first_` says whether a comma is due, `colon_due_` whether a colon is, and `remaining_depth_`
 * how much nesting is left.
 */
#include "text_source.hpp"

#include <utility>

#include "walk.hpp"

namespace quorel_json::detail {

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
    // Lines count from 1, so 0 marks an error that has no position yet; one already placed keeps
    // its place.
    if (error.line != 0) {
        return error;
    }
    return error_here(std::move(error.message));
}

Status TextSource::before_value() {
    skip_whitespace();
    // The flag is cleared as the colon is taken, so a second call before the same value, as when
    // `next` follows `next_is_null`, does not ask for another colon.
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
        // The byte is consumed before it is compared, so the column includes the mismatch: `nul1`
        // fails at column 4.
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
        // The bracket is not consumed here; `enter` steps over it.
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
    // Lets the first element or member come without a comma before it.
    first_ = true;
    return {};
}

Status TextSource::close(char) {
    ++p_;
    ++remaining_depth_;
    // The container just left was itself an element or member of its parent, so the parent now
    // needs a comma. After the inner `[]` in `[[],1]`, a flag still set would let a value follow
    // without one.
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
    // On any other value only whitespace and a due colon have been taken, so the value can still
    // be read with `next`.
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
    // Tested before `first_`, so an empty array ends here without yielding an element.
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
    // If the text ends after the comma this still returns true, and the following `next` reports
    // the end of input.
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
    // The name views either the text or `scratch_`; in the second case the next string with an
    // escape overwrites it, so a caller that keeps the name must copy it first.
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
    // A comma here means more elements than the reader takes, so both paths below fail. With one
    // element read from `[1,2]`, the comma is passed and the error lands on the `2`, column 4.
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

}  // namespace quorel_json::detail
