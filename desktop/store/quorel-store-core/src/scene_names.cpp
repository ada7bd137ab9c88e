/*
 * Makes display names: the next numbered name for a scene, and a label for an audio track. For a
 * scene it splits the base name into a stem and a number, finds the highest number among existing
 * names that begin with the stem, and counts one up from there. Text is decoded to code points
 * first, so that digits and spaces of any script are recognised, while cuts are made at byte
 * offsets in the original string. The helpers return views into the text they were given, so that
 * text must stay alive and unchanged while a view is in use.
 */
#include "quorel_store_core/scene_names.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <iterator>

#include <fmt/format.h>

#include "quorel_sys/utf8.hpp"

namespace quorel_store_core {
namespace {

// Both ends belong to the range.
struct Range {
    char32_t first;
    char32_t last;
};

// Characters of the Unicode general categories Nd, Nl and No (decimal digits,
// letter numbers such as Roman numerals, other numbers such as superscripts),
// Unicode 14.0, in ascending order.
constexpr Range kNumeric[] = {
    {0x30, 0x39},       {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},       {0x660, 0x669},
    {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},     {0x9E6, 0x9EF},     {0x9F4, 0x9F9},
    {0xA66, 0xA6F},     {0xAE6, 0xAEF},     {0xB66, 0xB6F},     {0xB72, 0xB77},     {0xBE6, 0xBF2},
    {0xC66, 0xC6F},     {0xC78, 0xC7E},     {0xCE6, 0xCEF},     {0xD58, 0xD5E},     {0xD66, 0xD78},
    {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},     {0xF20, 0xF33},     {0x1040, 0x1049},
    {0x1090, 0x1099},   {0x1369, 0x137C},   {0x16EE, 0x16F0},   {0x17E0, 0x17E9},   {0x17F0, 0x17F9},
    {0x1810, 0x1819},   {0x1946, 0x194F},   {0x19D0, 0x19DA},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},
    {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},   {0x1C50, 0x1C59},   {0x2070, 0x2070},
    {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2150, 0x2182},   {0x2185, 0x2189},   {0x2460, 0x249B},
    {0x24EA, 0x24FF},   {0x2776, 0x2793},   {0x2CFD, 0x2CFD},   {0x3007, 0x3007},   {0x3021, 0x3029},
    {0x3038, 0x303A},   {0x3192, 0x3195},   {0x3220, 0x3229},   {0x3248, 0x324F},   {0x3251, 0x325F},
    {0x3280, 0x3289},   {0x32B1, 0x32BF},   {0xA620, 0xA629},   {0xA6E6, 0xA6EF},   {0xA830, 0xA835},
    {0xA8D0, 0xA8D9},   {0xA900, 0xA909},   {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},
    {0xABF0, 0xABF9},   {0xFF10, 0xFF19},   {0x10107, 0x10133}, {0x10140, 0x10178}, {0x1018A, 0x1018B},
    {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10341, 0x10341}, {0x1034A, 0x1034A}, {0x103D1, 0x103D5},
    {0x104A0, 0x104A9}, {0x10858, 0x1085F}, {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF},
    {0x10916, 0x1091B}, {0x109BC, 0x109BD}, {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48},
    {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F},
    {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10D30, 0x10D39}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26},
    {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB}, {0x11052, 0x1106F}, {0x110F0, 0x110F9}, {0x11136, 0x1113F},
    {0x111D0, 0x111D9}, {0x111E1, 0x111F4}, {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9},
    {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x1173B}, {0x118E0, 0x118F2}, {0x11950, 0x11959},
    {0x11C50, 0x11C6C}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11FC0, 0x11FD4}, {0x12400, 0x1246E},
    {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16E80, 0x16E96},
    {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9},
    {0x1E8C7, 0x1E8CF}, {0x1E950, 0x1E959}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4},
    {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C}, {0x1FBF0, 0x1FBF9},
};

// The search finds the first range that starts after c, so only the range before it can hold c.
// For 0x35 that is 0x30 to 0x39, which fits; 0x41 lands on the same range but lies past its end.
// This works only while the table is ascending and free of overlaps.
bool is_numeric(char32_t c) {
    const auto* after = std::upper_bound(std::begin(kNumeric), std::end(kNumeric), c,
                                         [](char32_t value, const Range& range) { return value < range.first; });
    return after != std::begin(kNumeric) && c <= (after - 1)->last;
}

// Covers Unicode spaces such as the no-break space 0xA0 and does not depend on the locale.
bool is_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// One character of the text: its value and its bytes. Names are valid UTF-8
// (they came through JSON); a stray byte stands for itself.
struct Char {
    char32_t value;
    std::size_t offset;
    std::size_t length;
};

std::vector<Char> decode(std::string_view text) {
    std::vector<Char> chars;
    std::size_t offset = 0;
    while (offset < text.size()) {
        // The lower bound of 1 keeps the loop moving on a byte that starts no valid sequence.
        const std::size_t length = std::max<std::size_t>(1, quorel_sys::utf8_sequence_length(text.substr(offset)));
        auto byte = static_cast<unsigned char>(text[offset]);
        char32_t value = byte;
        if (length > 1) {
            // The mask drops the length marker of the lead byte: 0x1F for two bytes, 0x0F for
            // three, 0x07 for four. For the bytes C3 A9 this leaves 3, and the loop adds the low
            // six bits 0x29, giving 0xE9.
            value = byte & (0xFF >> (length + 1));
            for (std::size_t i = 1; i < length; ++i) {
                value = (value << 6) | (static_cast<unsigned char>(text[offset + i]) & 0x3F);
            }
        }
        chars.push_back({value, offset, length});
        offset += length;
    }
    return chars;
}

std::string_view trim(std::string_view text) {
    const auto chars = decode(text);
    std::size_t begin = 0;
    std::size_t end = chars.size();
    while (begin < end && is_whitespace(chars[begin].value)) {
        ++begin;
    }
    while (end > begin && is_whitespace(chars[end - 1].value)) {
        --end;
    }
    // Text that is empty or all spaces must leave here, since chars[end - 1] below needs at least
    // one character.
    if (begin == end) {
        return {};
    }
    return text.substr(chars[begin].offset, chars[end - 1].offset + chars[end - 1].length - chars[begin].offset);
}

// A 32-bit signed decimal number with an optional sign, all of the text.
std::optional<std::int32_t> parse_i32(std::string_view text) {
    // from_chars takes a minus sign but no plus, so the plus is removed by hand. Without the
    // second test "+-5" would be read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) {
            return std::nullopt;
        }
    }
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Number and text must end together, so "12a" gives nothing. A value outside 32 bits gives
    // nothing as well.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Trailing spaces are skipped first, so "Scene 12 " gives "12". Text without a word gives an empty
// view.
std::string_view last_word(std::string_view text) {
    const auto chars = decode(text);
    std::size_t end = chars.size();
    while (end > 0 && is_whitespace(chars[end - 1].value)) {
        --end;
    }
    std::size_t begin = end;
    while (begin > 0 && !is_whitespace(chars[begin - 1].value)) {
        --begin;
    }
    if (begin == end) {
        return {};
    }
    return text.substr(chars[begin].offset, chars[end - 1].offset + chars[end - 1].length - chars[begin].offset);
}

}  // namespace

// Without a base the stem is "Scene". With one, its last run of numeric characters is the number
// and the text before it the stem, so "Intro 3 b" with "Intro 7" present gives "Intro 8"; the text
// after the number is dropped.
std::string next_scene_name(const std::optional<std::string>& base, const std::vector<std::string>& existing) {
    std::string stem = "Scene";
    // Kept in 64 bits, so that adding one to the largest 32-bit number does not overflow.
    std::int64_t start = 1;
    if (base.has_value()) {
        const std::string_view trimmed = trim(*base);
        const auto chars = decode(trimmed);
        auto last = std::find_if(chars.rbegin(), chars.rend(), [](const Char& c) { return is_numeric(c.value); });
        if (last == chars.rend()) {
            // A base without a number gets a space, so "Intro" leads to "Intro 2".
            stem = std::string(trimmed) + " ";
        } else {
            auto first = last;
            // The iterators run backwards, so next moves towards the front of the name and first
            // ends on the leftmost character of the run.
            while (std::next(first) != chars.rend() && is_numeric(std::next(first)->value)) {
                ++first;
            }
            const std::size_t run_begin = first->offset;
            const std::size_t run_end = last->offset + last->length;
            stem = std::string(trimmed.substr(0, run_begin));
            // Numeric characters are more than the digits parse_i32 reads. A Roman numeral
            // character, or a number too large, counts as 1.
            start = parse_i32(trimmed.substr(run_begin, run_end - run_begin)).value_or(1);
        }
    }

    // A view into stem, which must not change from here on. Trimming lets names match whatever
    // space follows the stem.
    const std::string_view key = trim(stem);
    std::optional<std::int64_t> highest;
    for (const std::string& name : existing) {
        if (!name.starts_with(key)) {
            continue;
        }
        // Only a last word that is a number as a whole counts, so "Scene 4 copy" is passed over.
        if (auto number = parse_i32(last_word(name)); number.has_value()) {
            highest = std::max<std::int64_t>(highest.value_or(*number), *number);
        }
    }
    // The base's own number takes part even when no existing name yields one: "Take12" alone has
    // no separate last word to parse, yet gives "Take13". With no number found, 1 stands in.
    const std::int64_t number = std::max(highest.value_or(1), start) + 1;
    if (base.has_value()) {
        // The stem already ends as the base did, with or without a space, so none is added here.
        return fmt::format("{}{}", stem, number);
    }
    return fmt::format("{} {}", key, number);
}

// Only the microphone has a label of its own. Every other kind, and a missing one, becomes
// "Unknown", with the index printed as given.
std::string audio_track_label(std::optional<quorel_store::AudioContentKind> kind, std::int32_t index) {
    if (kind.has_value() && *kind == quorel_store::AudioContentKind::Microphone) {
        return fmt::format("Microphone:{}", index);
    }
    return fmt::format("Unknown:{}", index);
}

}  // namespace quorel_store_core
