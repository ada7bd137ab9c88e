/*
 * Decodes one JSON string at a time, checking its UTF-8 on the way. `parse_string` returns a view
 * straight into the text when there is no escape; otherwise it collects plain runs in `scratch_`,
 * with `parse_escape` appending each decoded character between them. A view into `scratch_` holds
 * only until the next string with an escape is parsed.
 */
#include <cstdint>
#include <string>
#include <utility>

#include "plain_run.hpp"
#include "text_source.hpp"

namespace quorel_json::detail {
namespace {

// Gives -1 for anything but a hex digit, which `parse_escape` turns into an error.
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

// Splits the code into six-bit groups behind a lead byte that tells the length: 0xe9 becomes c3
// a9, and 0x1f600 becomes f0 9f 98 80. `parse_escape` rejects unpaired surrogates first, so none
// are encoded here.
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
    // Reads the lead byte unchecked, so `p` must be before `end`.
    const unsigned char lead = p[0];
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    // The leads c0 and c1 are left out because they could only start overlong forms of ASCII
    // characters.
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
    // The length is tested first, so a sequence cut off by the end of the text is refused before
    // `p[1]` is read. Only the second byte has a range that depends on the lead; later ones are
    // checked against 80 to bf.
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

}  // namespace

Result<std::string_view> TextSource::parse_string() {
    ++p_;  // the opening quotation mark
    const char* run = p_;
    // Most strings are plain ASCII to their closing quotation mark.
    if (const char* close = plain_run(run, end_, true); close != end_ && *close == '"') [[likely]] {
        // The fast path leaves `p_` at the start of the string until it succeeds, so the loop
        // below can begin again from there.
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
                // Adds what followed the last escape. For `ab\ncd`, the escape step stored `ab`
                // and a newline, and `cd` is appended here.
                scratch_.append(run, p_);
                text = scratch_;
            } else {
                text = std::string_view(run, static_cast<std::size_t>(p_ - run));
            }
            ++p_;
            return text;
        }
        if (c == '\\') {
            // `scratch_` is cleared at the first escape of a string, not at its start, so strings
            // without escapes leave an earlier view into it intact.
            if (!escaped) {
                scratch_.clear();
                escaped = true;
            }
            scratch_.append(run, p_);
            ++p_;
            if (auto status = parse_escape(); !status) {
                return std::unexpected(std::move(status.error()));
            }
            // The next run starts after the whole escape, so its raw characters are never copied.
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
        // A valid multibyte sequence stays part of the current run and is copied, if at all, along
        // with it.
        p_ += length;
    }
}

// Starts just after the backslash and appends one decoded character to `scratch_`. Bytes are
// consumed before they are judged, so error columns include the offending one.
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
        // The two tables are matched by index: `n` is at 5 in `letters`, and a newline is at 5 in
        // `meanings`.
        scratch_ += meanings[at];
        return {};
    }
    // Takes exactly four digits, high one first: `00e9` gives 14 after three digits, then 14 * 16
    // + 9 = 233.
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
    // A low surrogate may only come second, so one found first has no partner.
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
        // Each half carries ten bits above its base: d83d and de00 give 0x10000 + 0xf400 + 0x200 =
        // 0x1f600.
        code = 0x10000 + ((code - 0xd800) << 10) + (*second - 0xdc00);
    }
    append_utf8(scratch_, code);
    return {};
}

}  // namespace quorel_json::detail
