/*
 * Pins the exact bytes that the JSON writers produce for numbers, strings, containers and the
 * indented layout. Numbers and strings are checked first through the functions that append to a
 * string, then through `JsonValue` and `write_text`. The writer tests send the same calls to a
 * `TextWriter`, which keeps the order of the calls, and to a `TreeWriter`, whose result is taken
 * out and printed with names sorted. Comparisons are on text, so a change of spelling fails even
 * where the value is equal.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_json/value.hpp"
#include "quorel_json/write.hpp"

namespace quorel_json {
namespace {

// Starts from an empty string on each call because `write_f64` appends to what it is given.
std::string f64_text(double value) {
    std::string out;
    write_f64(out, value);
    return out;
}

// The rows on either side of a change of notation matter most: 1e-5 is written out as `0.00001`
// but 9.99e-6 keeps its exponent, and 9999999999999998 is written out but 1e16 is not. Whole
// numbers in plain notation end in `.0`, which keeps them apart from integers.
TEST(WriteNumber, FloatTable) {
    struct Case {
        double value;
        std::string_view text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {
             Case{0.0, "0.0"},
             Case{-0.0, "-0.0"},
             Case{2.0, "2.0"},
             Case{0.25, "0.25"},
             Case{0.5, "0.5"},
             Case{-1.5, "-1.5"},
             Case{640.0, "640.0"},
             Case{0.1, "0.1"},
             Case{1e-5, "0.00001"},
             Case{1.234e-5, "0.00001234"},
             Case{9.99e-6, "9.99e-6"},
             Case{1e-6, "1e-6"},
             Case{1.5e-7, "1.5e-7"},
             Case{1e15, "1000000000000000.0"},
             Case{9999999999999998.0, "9999999999999998.0"},
             Case{1e16, "1e16"},
             Case{1.2345e20, "1.2345e20"},
             Case{-1e300, "-1e300"},
             Case{5e-324, "5e-324"},
             Case{1.7976931348623157e308, "1.7976931348623157e308"},
             Case{123456.789, "123456.789"},
             Case{std::nan(""), "null"},
             Case{inf, "null"},
             Case{-inf, "null"},
         }) {
        SCOPED_TRACE(c.text);
        // Comparing text rather than numbers lets the table tell -0.0 from 0.0 and include NaN,
        // which is not equal to itself.
        EXPECT_EQ(f64_text(c.value), c.text);
    }
}

TEST(WriteNumber, FloatKeepsItsOwnDigitsAsTextAndWidensInTree) {
    // As a float, 0.1 needs only the digits `0.1` to be recognised. Widened to double, the same
    // value is no longer the double nearest to 0.1, so more digits are needed.
    std::string text;
    write_f32(text, 0.1f);
    EXPECT_EQ(text, "0.1");
    EXPECT_EQ(write_text(JsonValue(0.1f)), "0.10000000149011612");

    TreeWriter tree;
    // `f32` on a tree widens in the same way as building a `JsonValue` from a float.
    tree.f32(0.1f);
    EXPECT_EQ(write_text(tree.take()), "0.10000000149011612");

    // `write_f32` appends, so without this the earlier `0.1` would stay in front of `null`.
    text.clear();
    write_f32(text, std::numeric_limits<float>::infinity());
    EXPECT_EQ(text, "null");
}

TEST(WriteNumber, Integers) {
    EXPECT_EQ(write_text(JsonValue(-1)), "-1");
    // The largest unsigned and the smallest signed value show that neither end of the 64-bit
    // ranges passes through a double, which could not hold all twenty digits of the first.
    EXPECT_EQ(write_text(JsonValue(std::numeric_limits<std::uint64_t>::max())),
              "18446744073709551615");
    EXPECT_EQ(write_text(JsonValue(std::numeric_limits<std::int64_t>::min())),
              "-9223372036854775808");
    // The sign of the value picks the kind, not the C++ type: both arguments are plain `int`, yet
    // 5 is stored as unsigned.
    EXPECT_EQ(JsonValue(5).kind(), JsonKind::U64);
    EXPECT_EQ(JsonValue(-5).kind(), JsonKind::I64);
    // NaN turns into null when the value is built, before anything is written.
    EXPECT_TRUE(JsonValue(std::nan("")).is_null());
}

TEST(WriteString, EscapeTable) {
    struct Case {
        std::string_view text;
        std::string_view json;
    };
    for (const Case& c : {
             Case{"", R"("")"},
             Case{"plain", R"("plain")"},
             Case{"a\"b\\c", R"("a\"b\\c")"},
             Case{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
             Case{std::string_view("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
             Case{"/", R"("/")"},
             Case{"\x7f", "\"\x7f\""},
             Case{"\xc3\xa9", "\"\xc3\xa9\""},
             Case{"q\"b\\t\t\x1f\xc3\xa9", "\"q\\\"b\\\\t\\t\\u001f\xc3\xa9\""},
         }) {
        SCOPED_TRACE(c.json);
        std::string out;
        write_string(out, c.text);
        EXPECT_EQ(out, c.json);
    }
}

// Strings are checked and copied a word at a time, the last word overlapping
// the one before, and short ones straight from their cell: every length
// around a word, with a byte to escape at each place, comes out as written
// byte by byte, through `write_string` and as a tree's name and string.
TEST(WriteString, EscapesAtEveryPlaceOfShortAndLongStrings) {
    // A plain reference that goes byte by byte. It knows just the four special characters tried
    // below, so another control character added there needs a branch here too.
    auto escaped = [](std::string_view text) {
        std::string out = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\x01') {
                out += "\\u0001";
            } else {
                out += c;
            }
        }
        return out + '"';
    };
    for (std::size_t length = 0; length <= 20; ++length) {
        // The source text has 21 bytes, enough for the longest cut of 20. The literal is split
        // after `\xa9` because the following `f` would otherwise be read as another hex digit.
        const std::string plain = std::string("abc\xc3\xa9" "fghijklmnopqrstu").substr(0, length);
        std::vector<std::string> texts = {plain};
        // Each length n gives 4n + 1 texts: the plain one, and four for each position. Length 0
        // gives just the empty string.
        for (std::size_t at = 0; at < length; ++at) {
            for (const char special : {'"', '\\', '\n', '\x01'}) {
                std::string text = plain;
                // Overwrites one byte, so the length stays the same; at index 3 or 4 this leaves
                // half of the two-byte character, which is expected to be copied as it is.
                text[at] = special;
                texts.push_back(text);
            }
        }
        for (const std::string& text : texts) {
            SCOPED_TRACE(text);
            std::string out;
            write_string(out, text);
            EXPECT_EQ(out, escaped(text));
            JsonObject object;
            // Using the text as both name and value checks the two escaping paths with one
            // expected string.
            object.insert(text, JsonValue(text));
            EXPECT_EQ(write_text(JsonValue(object)), "{" + escaped(text) + ":" + escaped(text) + "}");
        }
    }
}

// Writes a Media-like record through any target: members in declaration order.
void write_media(Writer& w) {
    // The counts passed to `begin_object` and `begin_array` cover direct members only: the inner
    // object counts as one of these four.
    w.begin_object(4);
    w.key("id");
    w.string("m1");
    w.key("kind");
    w.begin_object(1);
    w.key("kind");
    w.string("Video");
    w.end_object();
    w.key("duration");
    // NaN has to end up as `null` in both targets.
    w.f64(std::nan(""));
    w.key("tags");
    w.begin_array(2);
    w.u64(1);
    w.integer(-2);
    w.end_array();
    w.end_object();
}

// Only the outer order differs: `duration` moves ahead of `id` in the tree, while array elements
// stay where they were put.
TEST(Writers, TextKeepsCallerOrderTreeSortsByName) {
    std::string text;
    TextWriter straight(text);
    write_media(straight);
    EXPECT_EQ(text, R"({"id":"m1","kind":{"kind":"Video"},"duration":null,"tags":[1,-2]})");

    TreeWriter tree;
    write_media(tree);
    EXPECT_EQ(write_text(tree.take()),
              R"({"duration":null,"id":"m1","kind":{"kind":"Video"},"tags":[1,-2]})");
}

TEST(Writers, EmptyContainersAndTagOrder) {
    std::string text;
    TextWriter straight(text);
    // Empty containers come first so that the commas after `{}` and `[]` are checked as well.
    straight.begin_array(3);
    straight.begin_object(0);
    straight.end_object();
    straight.begin_array(0);
    straight.end_array();
    straight.begin_object(2);
    straight.key("kind");
    straight.string("Screen");
    straight.key("is_window");
    straight.boolean(true);
    straight.end_object();
    straight.end_array();
    EXPECT_EQ(text, R"([{},[],{"kind":"Screen","is_window":true}])");

    // The tag is written first but sorts after `is_window`, so a tree does not keep `kind` in
    // front.
    TreeWriter tree;
    tree.begin_object(2);
    tree.key("kind");
    tree.string("Screen");
    tree.key("is_window");
    tree.boolean(true);
    tree.end_object();
    EXPECT_EQ(write_text(tree.take()), R"({"is_window":true,"kind":"Screen"})");
}

TEST(JsonObjectOrder, ByteOrderAndReplacement) {
    JsonObject object;
    object.insert("b", 1);
    object.insert("a", 2);
    object.insert("app", 3);
    object.insert("account", 4);
    object.insert("__patch_kind", "X");
    // Replaces the value 1 stored under "b" instead of adding a second member.
    object.insert("b", 5);
    EXPECT_EQ(write_text(JsonValue(object)),
              R"({"__patch_kind":"X","a":2,"account":4,"app":3,"b":5})");
    ASSERT_NE(object.find("app"), nullptr);
    // Lookup needs the whole name; "ap" is a prefix of "app" and is still not found.
    EXPECT_EQ(object.find("ap"), nullptr);

    // Of repeated names the last value wins, as with `insert`: z ends as 3 and a as 4.
    JsonObject built = JsonObject::from_members({{"z", 1}, {"a", 2}, {"z", 3}, {"a", 4}});
    EXPECT_EQ(write_text(JsonValue(built)), R"({"a":4,"z":3})");
    // Byte order: upper case before lower case, a prefix before a longer name.
    built = JsonObject::from_members({{"projects", 1}, {"project_loading_sessions", 2}, {"B", 3}});
    // The two longer names first differ after `project`, where the underscore (0x5f) sorts before
    // `s` (0x73).
    EXPECT_EQ(write_text(JsonValue(built)), R"({"B":3,"project_loading_sessions":2,"projects":1})");
}

TEST(WritePretty, TwoSpaceLayout) {
    JsonObject info;
    info.insert("Path", "/usr/bin/quorel");
    // The layout ends at the closing brace, with no line feed after it.
    EXPECT_EQ(write_pretty(JsonValue(info)), "{\n  \"Path\": \"/usr/bin/quorel\"\n}");

    JsonObject nested;
    // Empty containers stay on one line even inside an indented array, and `list` is printed after
    // `a` although it was inserted first.
    nested.insert("list", JsonArray{1, JsonArray{}, JsonObject{}});
    nested.insert("a", JsonObject::from_members({{"b", nullptr}}));
    EXPECT_EQ(write_pretty(JsonValue(nested)),
              "{\n"
              "  \"a\": {\n"
              "    \"b\": null\n"
              "  },\n"
              "  \"list\": [\n"
              "    1,\n"
              "    [],\n"
              "    {}\n"
              "  ]\n"
              "}");
    EXPECT_EQ(write_pretty(JsonValue(JsonArray{})), "[]");
}

}  // namespace
}  // namespace quorel_json
