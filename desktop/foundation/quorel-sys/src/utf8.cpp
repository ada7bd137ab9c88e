/*
 * Checks bytes for well-formed UTF-8 and repairs those that are not. `utf8_sequence_length` holds
 * the rules for one sequence; the other two functions walk a text with it, after a quicker test
 * for the common case.
 */
#include "quorel_sys/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorel_sys {

std::size_t utf8_sequence_length(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    char32_t code = 0;
    // The lead byte's high bits give the length, its low bits the start of the code point.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        // Each further byte adds six bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
        code = (code << 6) | (next & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length. C0 AF decodes to 0x2F,
    // below 0x80, and is refused as overlong.
    constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kShortest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

bool is_valid_utf8(std::string_view text) {
    // Most text is plain ASCII: eight bytes at a time while it is.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (text.size() >= sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        // `memcpy` reads from any alignment, and byte order doesn't matter as the mask is the same
        // for every byte.
        std::memcpy(&word, text.data(), sizeof word);
        if ((word & kHighBits) != 0) {
            break;
        }
        text.remove_prefix(sizeof word);
    }
    // The fewer than eight bytes left of an ASCII text in one test too,
    // rather than one sequence at a time.
    if (text.size() < sizeof(std::uint64_t)) {
        unsigned char seen = 0;
        for (const char byte : text) {
            seen |= static_cast<unsigned char>(byte);
        }
        // No byte had its high bit set; this also accepts an empty text.
        if (seen < 0x80) {
            return true;
        }
    }
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        if (length == 0) {
            return false;
        }
        text.remove_prefix(length);
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    // Fast path: most text from the system is already well formed.
    if (is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    std::string text;
    text.reserve(bytes.size() + 8);
    while (!bytes.empty()) {
        const std::size_t length = utf8_sequence_length(bytes);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            // Skips one byte only, so a good sequence right after a broken lead byte survives.
            bytes.remove_prefix(1);
        } else {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return text;
}

}  // namespace quorel_sys
