#include "../support.hpp"

namespace quorel_rich_text {
namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (at + length > text.size()) {
        length = 1;
        return lead;
    }
    char32_t value = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    return value;
}

std::uint64_t character_count(std::string_view text) {
    std::uint64_t count = 0;
    for (char byte : text) {
        count += is_continuation(byte) ? 0 : 1;
    }
    return count;
}

std::size_t byte_offset(std::string_view text, std::uint64_t characters) {
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_continuation(text[i])) {
            if (seen == characters) {
                return i;
            }
            ++seen;
        }
    }
    return text.size();
}

void strip_leading_white_space(std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t length = 1;
        if (!is_white_space(decode_at(text, at, length))) {
            break;
        }
        at += length;
    }
    text.erase(0, at);
}

void strip_trailing_white_space(std::string& text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && is_continuation(text[start])) {
            --start;
        }
        std::size_t length = 1;
        if (!is_white_space(decode_at(text, start, length))) {
            break;
        }
        end = start;
    }
    text.erase(end);
}

std::uint64_t size(const TextNode& node) { return node.text ? character_count(*node.text) : 0; }

TextNode split_at(TextNode& node, std::uint64_t characters) {
    TextNode right = node;
    if (node.text) {
        const std::size_t cut = byte_offset(*node.text, characters);
        right.text = node.text->substr(cut);
        node.text->erase(cut);
    }
    return right;
}

}  // namespace quorel_rich_text
