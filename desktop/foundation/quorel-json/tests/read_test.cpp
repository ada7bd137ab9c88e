/*
 * Turns JSON text into trees and typed values, and compares the written form, the error wording
 * and the reported columns with fixed expectations. Tree tests go through `parse_text` and then
 * `write_text`, so one expectation covers reading and writing together. Typed tests hand a reader
 * the same JSON from a text, a tree and a buffered source, because these can differ in positions,
 * duplicates and surplus elements. Other tests hold the nesting limit at 127 levels for trees,
 * skipped members and tagged objects, and move parsed trees between threads while parts of them
 * are still in use.
 */
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_json/codec.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"
#include "read_test_support.hpp"

namespace quorel_json {
namespace {

using testing::From;
using testing::read_from;

// Folds success and failure into one string, so a table row needs a single expected value. The
// `error: ` prefix keeps a failure from passing for written JSON, since no JSON text begins that
// way.
std::string parse_result(std::string_view text) {
    auto value = parse_text(text);
    return value ? write_text(*value) : "error: " + value.error().to_string();
}

// The literal decides the kind, not the numeric value: `12e1` is whole, yet its exponent makes it
// F64, written back as `120.0`. A plain integer stays exact as U64, or as I64 when negative, while
// it fits 64 bits, and otherwise falls back to F64.
TEST(ParseText, NumbersAreToldApartByTheirLiteral) {
    struct Case {
        std::string_view text;
        JsonKind kind;
        // An F64 is written with a fraction or an exponent, so reading that text again gives F64
        // and not an integer kind.
        std::string_view written;
    };
    for (const Case& c : {
             // The rows sit on both sides of each limit. 18446744073709551615 is the largest U64,
             // and one more becomes F64. -9999999999999999999 has a magnitude that fits 64
             // unsigned bits but lies below the I64 minimum, so it is F64 too. `-0` is F64 because
             // an integer could not keep its sign. Underflow such as `1e-400` gives zero with the
             // sign kept, not an error.
             Case{"0", JsonKind::U64, "0"},
             Case{"1234", JsonKind::U64, "1234"},
             Case{"9999999999999999999", JsonKind::U64, "9999999999999999999"},
             Case{"18446744073709551615", JsonKind::U64, "18446744073709551615"},
             Case{"18446744073709551616", JsonKind::F64, "1.8446744073709552e19"},
             Case{"-1", JsonKind::I64, "-1"},
             Case{"-9223372036854775807", JsonKind::I64, "-9223372036854775807"},
             Case{"-9223372036854775808", JsonKind::I64, "-9223372036854775808"},
             Case{"-9999999999999999999", JsonKind::F64, "-1e19"},
             Case{"[12,-3]", JsonKind::Array, "[12,-3]"},
             Case{"12.5", JsonKind::F64, "12.5"},
             Case{"12e1", JsonKind::F64, "120.0"},
             Case{"-9223372036854775809", JsonKind::F64, "-9.223372036854776e18"},
             Case{"-0", JsonKind::F64, "-0.0"},
             Case{"1.0", JsonKind::F64, "1.0"},
             Case{"1e3", JsonKind::F64, "1000.0"},
             Case{"1E+3", JsonKind::F64, "1000.0"},
             Case{"2.5e-3", JsonKind::F64, "0.0025"},
             Case{"0.1", JsonKind::F64, "0.1"},
             Case{"1e16", JsonKind::F64, "1e16"},
             Case{"1e-400", JsonKind::F64, "0.0"},
             Case{"-1e-400", JsonKind::F64, "-0.0"},
             Case{"0.000000000000000000000000000001e-380", JsonKind::F64, "0.0"},
             Case{"1.7976931348623157e308", JsonKind::F64, "1.7976931348623157e308"},
         }) {
        SCOPED_TRACE(c.text);
        auto value = parse_text(c.text);
        // Must be an ASSERT: the next lines dereference the value, which a failed parse does not
        // have.
        ASSERT_TRUE(value) << value.error().to_string();
        EXPECT_EQ(value->kind(), c.kind);
        EXPECT_EQ(write_text(*value), c.written);
    }
}

// The reported column is that of the literal's last character: `1e400` is five characters long and
// gives column 5.
TEST(ParseText, NumbersThatOverflowAreRefused) {
    EXPECT_EQ(parse_result("1e400"), "error: number out of range at line 1 column 5");
    EXPECT_EQ(parse_result("-1.8e308"), "error: number out of range at line 1 column 8");
    // One bracket, the digit 1 and 400 zeros make 402 columns. An integer literal too long for 64
    // bits falls back to F64 and is refused when it overflows that as well.
    EXPECT_EQ(parse_result("[" + std::string("1") + std::string(400, '0') + "]"),
              "error: number out of range at line 1 column 402");
    // The range is judged on the whole value, not on the exponent as written: 0.001e312 is 1e309
    // and overflows, while 0.0001e312 is 1e308 and fits.
    EXPECT_EQ(parse_result("0.001e312"), "error: number out of range at line 1 column 9");
    EXPECT_EQ(parse_result("0.0001e312"), "1e308");
}

// A 32-bit float refuses what overflows its range, from every source, just
// as 64-bit numbers are refused past theirs; what rounds to its largest
// value, or underflows, is read.
TEST(ReadLeaves, F32OverflowIsRefused) {
    // The unary plus turns the captureless lambda into a plain function pointer, the form in which
    // `check_sources` also hands its readers to `read_from`.
    const auto read_f32_value = +[](Source& source, float& out) { return read_f32(source, out); };
    struct Case {
        std::string_view json;
        std::string_view outcome;
        float value;
    };
    for (const Case& c : {
             // The largest float is about 3.4028235e38, and the halfway point to the next step is
             // about 3.40282357e38. So 3.40282356e38 still rounds down to the largest float, while
             // 3.4028236e38 lies past halfway and is refused. The last row is an integer literal,
             // rounded to the nearest float, 2 to the power 64.
             Case{"1e300", "number out of range", 0},
             Case{"-1e300", "number out of range", 0},
             Case{"3.5e38", "number out of range", 0},
             Case{"3.4028236e38", "number out of range", 0},
             Case{"3.40282356e38", "ok", std::numeric_limits<float>::max()},
             Case{"-3.4028235e38", "ok", -std::numeric_limits<float>::max()},
             Case{"1e-300", "ok", 0.0f},
             Case{"0.5", "ok", 0.5f},
             Case{"18446744073709551615", "ok", 1.8446744e19f},
         }) {
        SCOPED_TRACE(c.json);
        for (From from : {From::Text, From::Tree, From::Buffered}) {
            // No row expects -1, so a reader that reports success without storing anything is
            // caught.
            float value = -1;
            const std::string outcome = read_from(from, c.json, read_f32_value, value);
            // Cuts off the position so that the three sources share one expectation. Where there
            // is no position, `find` gives `npos` and `substr` keeps the whole message.
            EXPECT_EQ(outcome.substr(0, outcome.find(" at line ")), c.outcome);
            if (c.outcome == "ok") {
                EXPECT_EQ(value, c.value);
            }
        }
    }
}

TEST(ParseText, StringsAndObjects) {
    EXPECT_EQ(parse_result(R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")"),
              "\"\xc3\xa9\xf0\x9f\x98\x80/\\b\\f\\n\\r\\t\\\"\\\\\"");
    // A repeated key keeps its last value, so `true` replaces the array, and members are written
    // in key order without the whitespace.
    EXPECT_EQ(parse_result(" { \"b\" : [ 1 , { } ] , \"a\" : null , \"b\" : true } "),
              R"({"a":null,"b":true})");
    // Raw sequences of two, three and four bytes pass through unchanged.
    EXPECT_EQ(parse_result("\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""), "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"");
}

// A parsed tree's containers share storage: parts moved out, copied, grown or
// let go on another thread must stay sound on their own (ASan checks the
// memory), and a large text that needs many chunks reads back unchanged.
TEST(ParseText, PartsOfATreeOutliveItAnywhere) {
    // Each of the 20000 items has its keys out of order and `b` twice, so building the tree also
    // has to sort members and drop the earlier duplicate in every one.
    std::string large = "{\"items\":[";
    for (int i = 0; i < 20000; ++i) {
        large += (i ? "," : "") + std::string(R"({"z":[1,"a long string that is not inline"],"b":)") +
                 std::to_string(i) + R"(,"b":-1.5})";
    }
    large += "]}";
    // Declared outside the block so that both outlive the tree their contents come from.
    JsonValue kept;
    JsonArray grown;
    {
        auto tree = parse_text(large);
        ASSERT_TRUE(tree);
        // The tree is compared with a reparse of its own output, not with `large`, whose key order
        // and duplicate members do not survive parsing.
        EXPECT_EQ(write_text(*parse_text(write_text(*tree))), write_text(*tree));
        // A reference into the tree, so the moves and the resize below change the tree itself.
        JsonArray& items = *tree->as_object()->find("items")->as_array();
        ASSERT_EQ(items.size(), 20000u);
        EXPECT_EQ(write_text(items[7]), R"({"b":-1.5,"z":[1,"a long string that is not inline"]})");
        // Has to come before the `resize`, which destroys every item from index 10 on, this
        // moved-from one included. The value taken out must not depend on its old place.
        kept = std::move(items[19999]);
        // A copy this time, not a move: item 3 keeps its own `z` array and goes away with the tree
        // at the end of the block.
        grown = *items[3].as_object()->find("z")->as_array();
        items.resize(10);
    }
    // The tree is gone by now, so growing these containers must work on storage that is still
    // alive. `grown` gets `more` before it is copied in under `c`, and the 2 is added to `z`
    // alone, so the expected text shows that the two arrays stay separate.
    grown.push_back(JsonValue("more"));
    kept.as_object()->insert("c", JsonValue(grown));
    kept.as_object()->find("z")->as_array()->push_back(JsonValue(2));
    // The lambda owns the value through the move capture and is `mutable` so that it can reset it.
    // The reset lets the storage go at a known point inside the thread, not on the one that parsed
    // the text.
    std::thread([moved = std::move(kept)]() mutable {
        EXPECT_EQ(write_text(moved),
                  R"({"b":-1.5,"c":[1,"a long string that is not inline","more"],)"
                  R"("z":[1,"a long string that is not inline",2]})");
        moved = JsonValue();
    }).join();
}

// A short text's tree takes the chunk its thread keeps and gives it to the
// thread that lets it go, which may end: no chunk is lost or used twice
// (ASan checks both).
TEST(ParseText, ShortTreesLetGoOnAnyThread) {
    constexpr std::string_view text = R"({"Seek":{"position_ms":1234}})";
    // Lives outside the thread so that the trees outlast the one that made them. There is no lock:
    // the `join` is what makes the vector usable here again.
    std::vector<JsonValue> made;
    // All three trees are alive at once, so they cannot all be using the one chunk that the thread
    // keeps.
    std::thread([&] {
        for (int i = 0; i < 3; ++i) {
            made.push_back(*parse_text(text));
        }
    }).join();
    // Lets the trees go on this thread after their maker has ended. The parse that follows can
    // then draw on a chunk that was first obtained elsewhere.
    made.clear();
    JsonValue again = *parse_text(text);
    std::thread([moved = std::move(again)]() mutable { moved = JsonValue(); }).join();
    // Again three trees at once. Had a chunk been handed out twice, a later tree would overwrite
    // an earlier one, so the texts are compared only after all three are built.
    for (int i = 0; i < 3; ++i) {
        made.push_back(*parse_text(text));
    }
    for (const JsonValue& value : made) {
        EXPECT_EQ(write_text(value), text);
    }
}

// Columns start at 1 and usually name the offending byte. When the text ends too early they name
// the last byte read, which gives column 0 for empty text.
TEST(ParseText, SyntaxErrors) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    for (const Case& c : {
             Case{"", "EOF while parsing a value at line 1 column 0"},
             Case{"[1,2", "EOF while parsing a list at line 1 column 4"},
             Case{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
             Case{"\"abc", "EOF while parsing a string at line 1 column 4"},
             Case{"{\"a\" 1}", "expected `:` at line 1 column 6"},
             Case{"[1 2]", "expected `,` or `]` at line 1 column 4"},
             Case{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
             Case{"nul", "EOF while parsing a value at line 1 column 3"},
             Case{"nulx", "expected ident at line 1 column 4"},
             Case{"tru", "EOF while parsing a value at line 1 column 3"},
             Case{"{1:2}", "key must be a string at line 1 column 2"},
             Case{"\"\\x\"", "invalid escape at line 1 column 3"},
             Case{"\"\\u12g4\"", "invalid escape at line 1 column 6"},
             Case{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
             Case{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
             Case{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
             Case{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
             Case{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
             Case{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
             Case{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
             Case{"01", "invalid number at line 1 column 2"},
             Case{"-", "EOF while parsing a value at line 1 column 1"},
             Case{"-x", "invalid number at line 1 column 2"},
             Case{"1.", "EOF while parsing a value at line 1 column 2"},
             Case{"1.e3", "invalid number at line 1 column 3"},
             Case{"1e", "EOF while parsing a value at line 1 column 2"},
             Case{"1 2", "trailing characters at line 1 column 3"},
             Case{"[1,]", "trailing comma at line 1 column 4"},
             Case{"{\"a\":1,}", "trailing comma at line 1 column 8"},
             Case{"\n\n  x", "expected value at line 3 column 3"},
             Case{"[}", "expected value at line 1 column 2"},
         }) {
        SCOPED_TRACE(c.text);
        // Copied into a `std::string` because a string literal and a `string_view` cannot be
        // joined with `+`.
        EXPECT_EQ(parse_result(c.text), "error: " + std::string(c.error));
    }
}

// At most 127 containers may be open at once, and the error points at the bracket that opens the
// 128th.
TEST(ParseText, DepthLimit) {
    const std::string deepest = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse_text(deepest));
    const std::string too_deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(parse_result(too_deep), "error: recursion limit exceeded at line 1 column 128");
    // Arrays and objects count towards the same limit: 64 arrays, one object and 63 arrays make
    // 128. The column is 64 + 5 + 63 = 132. The brackets are left unclosed, which shows that the
    // limit is reported before the end of the text is reached.
    const std::string objects = std::string(64, '[') + R"({"a":)" + std::string(63, '[') + "1";
    EXPECT_EQ(parse_result(objects), "error: recursion limit exceeded at line 1 column 132");

    // A typed read refuses the same depth in a member it skips.
    testing::TakePreviewDialog dialog;
    // The record itself takes one level, so the 127th bracket of the skipped member is already one
    // too many. The text before it is 34 characters long, and 34 + 127 = 161.
    const std::string skipped = R"({"scene_id":"s","take_id":"t","x":)" + too_deep + "}";
    EXPECT_EQ(read_from(From::Text, skipped, testing::read_take_preview_dialog, dialog),
              "recursion limit exceeded at line 1 column 161");
    // One array fewer than above: 126 plus the record is exactly 127.
    const std::string fine = R"({"scene_id":"s","take_id":"t","x":)" + std::string(126, '[') +
                             std::string(126, ']') + "}";
    EXPECT_EQ(read_from(From::Text, fine, testing::read_take_preview_dialog, dialog), "ok");
}

// A value read as a tree from text is built straight from the text, as
// `parse_text` builds one: the same tree, the reading going on after it, and
// for faulty text or nesting at the limit the generic reading's own error.
TEST(ReadValue, TreeFromTextAsParseTextBuildsIt) {
    // `b` follows the tree member so that it can show whether reading resumes at the right place
    // after the tree.
    struct Holder {
        JsonValue a;
        std::uint32_t b = 0;
    };
    // The order matters, since `read_record` passes a field's index to the callback: 0 reads `a`
    // and 1 reads `b`. Being `static`, the array can be used in the nested lambdas without a
    // capture.
    static constexpr FieldDesc fields[] = {{"a"}, {"b"}};
    auto read_holder = [](std::string_view text, Holder& out) {
        return read_text(text, [&](Source& source) {
            return read_record(source, RecordDesc{"struct Holder", fields}, [&](std::size_t i, Source& s) {
                return i == 0 ? read_value(s, out.a) : read_u32(s, out.b);
            });
        });
    };
    for (const std::string_view value : {
             std::string_view("null"),
             std::string_view("-12"),
             std::string_view("\"plain\""),
             std::string_view(R"("a\"b\u00e9")"),
             std::string_view(R"({"z":[1,2.5,{"y":"a long string, past a word"}],"a":true,"z":false})"),
             std::string_view(R"({"esc\naped":{"esc\naped":1}})"),
             std::string_view("[[],{},[[\"x\"]]]"),
         }) {
        SCOPED_TRACE(value);
        // The same value is framed three ways: tightly in an object, with spaces around it, and in
        // the array form, where fields are matched by position instead of by name. The spaces
        // check that whitespace on either side of the tree is consumed.
        for (const std::string& text : {R"({"a":)" + std::string(value) + R"(,"b":7})",
                                        R"({ "a" :  )" + std::string(value) + R"(  , "b":7})",
                                        R"([)" + std::string(value) + R"(,7])"}) {
            Holder holder;
            const Status status = read_holder(text, holder);
            ASSERT_TRUE(status) << status.error().to_string();
            // `parse_text` on the bare value serves as the reference, so both ways of building a
            // tree must agree on key order, escapes and number kinds.
            EXPECT_EQ(write_text(holder.a), write_text(*parse_text(value)));
            EXPECT_EQ(holder.b, 7u);
        }
    }
    struct Fault {
        std::string text;
        std::string_view error;
    };
    // Columns count from the start of the whole text, not of the member: `[1,]` alone fails at
    // column 4, and behind the five characters `{"a":` it fails at column 9. The row without a
    // colon after `"a"` fails in the record's own syntax, before the tree is begun.
    for (const Fault& f : {
             Fault{R"({"a":[1,],"b":7})", "trailing comma at line 1 column 9"},
             Fault{R"({"a":{"x" 1},"b":7})", "expected `:` at line 1 column 11"},
             Fault{R"({"a":"\x","b":7})", "invalid escape at line 1 column 8"},
             Fault{R"({"a" 1,"b":7})", "expected `:` at line 1 column 6"},
             Fault{R"({"a":)", "EOF while parsing a value at line 1 column 5"},
             Fault{R"({"a":01,"b":7})", "invalid number at line 1 column 7"},
             // One level is the holder's: 126 more are the deepest allowed.
             Fault{R"({"a":)" + std::string(127, '[') + std::string(127, ']') + R"(,"b":7})",
                   "recursion limit exceeded at line 1 column 132"},
             Fault{R"({"a":)" + std::string(126, '[') + std::string(126, ']') + R"(,"b":7})", "ok"},
         }) {
        SCOPED_TRACE(f.text);
        Holder holder;
        const Status status = read_holder(f.text, holder);
        EXPECT_EQ(status ? std::string("ok") : status.error().to_string(), f.error);
    }
}

// Expected outcomes for one JSON text, one for each source. The text source adds a position. The
// tree source has none, except when the text cannot be parsed at all, which shows as a `parse: `
// prefix and the parser's own message.
struct SourceCase {
    std::string_view json;
    std::string_view text;
    std::string_view tree;
    std::string_view buffered;
};

// Compares outcomes alone; the values that were read are checked in separate tests.
template <typename T>
void check_sources(const std::vector<SourceCase>& cases, Status (*reader)(Source&, T&)) {
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.json);
        T out{};
        EXPECT_EQ(read_from(From::Text, c.json, reader, out), c.text);
        // Starts again from an empty value, so nothing left by the previous source can affect this
        // read.
        out = T{};
        EXPECT_EQ(read_from(From::Tree, c.json, reader, out), c.tree);
        out = T{};
        EXPECT_EQ(read_from(From::Buffered, c.json, reader, out), c.buffered);
    }
}

// A tree has already merged duplicates and sorted its keys. So it accepts a repeated `scene_id`,
// and for a null `take_id` followed by a numeric `scene_id` it complains about `scene_id` first,
// where the other sources stop at `take_id`. `main_clip_id` may be left out of an object, but the
// array form needs all three elements, with null for an absent one.
TEST(ReadRecord, ObjectAndArrayFormsFromEachSource) {
    const std::string_view len2 = "invalid length 2, expected struct TakePreviewDialog with 3 elements";
    check_sources<testing::TakePreviewDialog>(
        {
            {R"({"scene_id":"s","take_id":"t"})", "ok", "ok", "ok"},
            {R"({"take_id":"","x":{"deep":[1,{"a":[]}]},"main_clip_id":null,"scene_id":"s"})", "ok", "ok", "ok"},
            {R"({"Scene_id":"s","take_id":"t"})", "missing field `scene_id` at line 1 column 30",
             "missing field `scene_id`", "missing field `scene_id`"},
            {R"({"scene_id":"a","scene_id":"b","take_id":"t"})",
             "duplicate field `scene_id` at line 1 column 26", "ok", "duplicate field `scene_id`"},
            {R"({"scene_id":null,"scene_id":"b","take_id":"t"})",
             "invalid type: null, expected a string at line 1 column 16",
             "ok", "invalid type: null, expected a string"},
            {R"({"take_id":null,"scene_id":1})", "invalid type: null, expected a string at line 1 column 15",
             "invalid type: integer `1`, expected a string", "invalid type: null, expected a string"},
            {"[]", "invalid length 0, expected struct TakePreviewDialog with 3 elements at line 1 column 2",
             "invalid length 0, expected struct TakePreviewDialog with 3 elements",
             "invalid length 0, expected struct TakePreviewDialog with 3 elements"},
            {R"(["s","t"])", std::string(len2) + " at line 1 column 9", len2, len2},
            {R"(["s","t",null])", "ok", "ok", "ok"},
            {R"(["s","t",null,4])", "trailing characters at line 1 column 15",
             "invalid length 4, expected fewer elements in array",
             "invalid length 4, expected 3 elements in sequence"},
            {R"(["s","t",null,])", "trailing comma at line 1 column 15", "parse: trailing comma at line 1 column 15",
             "trailing comma"},
            {R"("s")", "invalid type: string \"s\", expected struct TakePreviewDialog at line 1 column 3",
             "invalid type: string \"s\", expected struct TakePreviewDialog",
             "invalid type: string \"s\", expected struct TakePreviewDialog"},
            {"5", "invalid type: integer `5`, expected struct TakePreviewDialog at line 1 column 1",
             "invalid type: integer `5`, expected struct TakePreviewDialog",
             "invalid type: integer `5`, expected struct TakePreviewDialog"},
        },
        testing::read_take_preview_dialog);
}

TEST(ReadRecord, ValuesReadAsDeclared) {
    testing::TakePreviewDialog dialog;
    // The escaped key decodes to `scene_id2`, an unknown member. It must be compared as a whole
    // after decoding and then skipped, not taken for `scene_id`.
    ASSERT_EQ(read_from(From::Text, R"({"scene_id":"a\"b","scene_\u0069d2":1,"take_id":"","main_clip_id":"c"})",
                        testing::read_take_preview_dialog, dialog),
              "ok");
    EXPECT_EQ(dialog.scene_id, "a\"b");
    EXPECT_EQ(dialog.take_id, "");
    EXPECT_EQ(dialog.main_clip_id, "c");

    // `dialog` still holds `c` in `main_clip_id` from the read above, so this also checks that a
    // null clears an old value.
    ASSERT_EQ(read_from(From::Tree, R"({"scene_id":"a","scene_id":"b","take_id":"t","main_clip_id":null})",
                        testing::read_take_preview_dialog, dialog),
              "ok");
    EXPECT_EQ(dialog.scene_id, "b");
    EXPECT_EQ(dialog.main_clip_id, std::nullopt);

    testing::Window window;
    // The array form fills `id`, `count` and `time` by position. The integer 3 is accepted for the
    // floating-point member.
    ASSERT_EQ(read_from(From::Text, R"([-5,4294967295,3])", testing::read_window, window), "ok");
    EXPECT_EQ(window.id, -5);
    EXPECT_EQ(window.count, 4294967295u);
    EXPECT_EQ(window.time, 3.0);
}

TEST(ReadLeaves, NumbersBooleansAndStrings) {
    // Builds the object from raw JSON fragments, so a row can put a wrong kind in one member while
    // the others stay valid.
    const auto with = [](std::string_view id, std::string_view count, std::string_view time) {
        return std::string(R"({"id":)") + std::string(id) + R"(,"count":)" + std::string(count) +
               R"(,"time":)" + std::string(time) + "}";
    };
    struct Case {
        // Owns its text, because the rows are built by `with` and a view would point into a
        // destroyed temporary.
        std::string json;
        std::string error;
    };
    // The wording separates two failures: an integer outside the target's range is an invalid
    // value, and another kind of JSON is an invalid type. Whole numbers such as `1.0` and `1e3`
    // are refused for integers because their literals are floating point, and so is `-0`.
    for (const Case& c : std::vector<Case>{
             {with("2147483647", "0", "3"), "ok"},
             {with("-2147483648", "0", "-1e300"), "ok"},
             {with("2147483648", "0", "0"), "invalid value: integer `2147483648`, expected i32"},
             {with("-2147483649", "0", "0"), "invalid value: integer `-2147483649`, expected i32"},
             {with("1.0", "0", "0"), "invalid type: floating point `1.0`, expected i32"},
             {with("1e3", "0", "0"), "invalid type: floating point `1000.0`, expected i32"},
             {with("-0", "0", "0"), "invalid type: floating point `-0.0`, expected i32"},
             {with("true", "0", "0"), "invalid type: boolean `true`, expected i32"},
             {with("\"7\"", "0", "0"), "invalid type: string \"7\", expected i32"},
             {with("[]", "0", "0"), "invalid type: sequence, expected i32"},
             {with("{}", "0", "0"), "invalid type: map, expected i32"},
             {with("null", "0", "0"), "invalid type: null, expected i32"},
             {with("0", "-1", "0"), "invalid value: integer `-1`, expected u32"},
             {with("0", "4294967296", "0"), "invalid value: integer `4294967296`, expected u32"},
             {with("0", "7.0", "0"), "invalid type: floating point `7.0`, expected u32"},
             {with("0", "0", "\"x\""), "invalid type: string \"x\", expected f64"},
             {with("0", "0", "null"), "invalid type: null, expected f64"},
             {with("0", "0", "false"), "invalid type: boolean `false`, expected f64"},
         }) {
        SCOPED_TRACE(c.json);
        for (From from : {From::Text, From::Tree, From::Buffered}) {
            testing::Window window;
            const std::string error = read_from(from, c.json, testing::read_window, window);
            EXPECT_EQ(error.substr(0, error.find(" at line ")), c.error);
        }
    }

    // A string in a message is shown with its escapes.
    testing::Window window;
    EXPECT_EQ(read_from(From::Tree, with("\"a\\\"b\\\\c\\n\\u0001\"", "0", "0"), testing::read_window, window),
              "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected i32");
}

// The tag may stand anywhere in an object but comes first in an array, and the array lengths in
// errors count only the elements after it. A tree keeps the last of two `kind` members, so `Ready`
// then `Error` goes on to miss `error`. Buffered data also takes an integer as a variant index: 0
// is accepted, and 3 is outside the three variants.
TEST(ReadEnum, TaggedByKindFromEachSource) {
    // Buffered data is all read before the variant is: the holder meets the
    // syntax error first.
    const std::string_view unknown = "unknown variant `ready`, expected one of `Ready`, `Recovering`, `Error`";
    check_sources<testing::MediaStatus>(
        {
            {R"({"kind":"Ready"})", "ok", "ok", "ok"},
            {R"(["Ready"])", "ok", "ok", "ok"},
            {R"({"progress":"x","kind":"Ready"})", "ok", "ok", "ok"},
            {R"({"k\u0069nd":"Ready"})", "ok", "ok", "ok"},
            {R"(["Ready",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 11",
             "invalid length 1, expected 0 elements in sequence",
             "invalid length 1, expected 0 elements in sequence"},
            {R"({"progress":0.5,"kind":"Recovering"})", "ok", "ok", "ok"},
            {R"(["Recovering",0.5])", "ok", "ok", "ok"},
            {R"(["Recovering"])",
             "invalid length 0, expected struct variant MediaStatus::Recovering with 1 element at line 1 column 14",
             "invalid length 0, expected struct variant MediaStatus::Recovering with 1 element",
             "invalid length 0, expected struct variant MediaStatus::Recovering with 1 element"},
            {R"(["Recovering",0.5,1])", "invalid length 2, expected 1 element in sequence at line 1 column 20",
             "invalid length 2, expected 1 element in sequence", "invalid length 2, expected 1 element in sequence"},
            {R"({"kind":"Recovering"})", "missing field `progress` at line 1 column 21", "missing field `progress`",
             "missing field `progress`"},
            // A leading tag: the data read as it comes, its faults worded and
            // placed as when the data is buffered first.
            {R"({"kind":"Recovering","progress":"x"})",
             "invalid type: string \"x\", expected f64 at line 1 column 36",
             "invalid type: string \"x\", expected f64", "invalid type: string \"x\", expected f64"},
            {R"({"kind":"Recovering","progress":0.5,"kind":"Ready"})", "duplicate field `kind` at line 1 column 42",
             "ok", "duplicate field `kind`"},
            {R"({"kind":"Recovering","progress":0.5,"more":{"kind":"x","a":[{}]}})", "ok", "ok", "ok"},
            {R"({"kind":"Ready","progress":[1,{"a":[2]}],"x":null})", "ok", "ok", "ok"},
            {R"({"kind":"Ready","progress":[1,})", "expected value at line 1 column 31",
             "parse: expected value at line 1 column 31", "expected value"},
            {R"({"kind":"ready","progress":[})", std::string(unknown) + " at line 1 column 15",
             "parse: expected value at line 1 column 29", "expected value"},
            {R"({"kind":"ready"})", std::string(unknown) + " at line 1 column 15", unknown, unknown},
            {"{}", "missing field `kind` at line 1 column 2", "missing field `kind`", "missing field `kind`"},
            {"[]", "missing field `kind` at line 1 column 2", "missing field `kind`", "missing field `kind`"},
            {R"("Ready")",
             "invalid type: string \"Ready\", expected internally tagged enum MediaStatus at line 1 column 7",
             "invalid type: string \"Ready\", expected internally tagged enum MediaStatus",
             "invalid type: string \"Ready\", expected internally tagged enum MediaStatus"},
            {R"({"kind":"Ready","kind":"Error"})", "duplicate field `kind` at line 1 column 22",
             "missing field `error`", "duplicate field `kind`"},
            {R"({"kind":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9",
             "invalid type: integer `0`, expected variant identifier", "ok"},
            {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9",
             "invalid type: integer `3`, expected variant identifier",
             "invalid value: integer `3`, expected variant index 0 <= i < 3"},
            {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 10",
             "invalid type: integer `-1`, expected variant identifier",
             "invalid type: integer `-1`, expected variant identifier"},
            {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12",
             "invalid type: boolean `true`, expected variant identifier",
             "invalid type: boolean `true`, expected variant identifier"},
        },
        testing::read_media_status);
}

// A variant whose data is another tagged enumeration (its tag among the same
// members), inside a record whose next member must still be read.
TEST(ReadEnum, VariantHoldingATaggedEnumLeavesTheRestOfTheText) {
    // `after` is the probe: it can be read only if the nested enumerations consumed exactly their
    // own object.
    struct Held {
        testing::MediaStatus status;
        std::string after;
    };
    const auto read_held = [](Source& source, Held& out) {
        static constexpr FieldDesc fields[] = {{"status"}, {"after"}};
        return read_record(source, RecordDesc{"struct Held", fields}, [&](std::size_t field, Source& s) -> Status {
            if (field == 1) {
                return read_string(s, out.after);
            }
            // With a single tag the variant index can only be 0, so the callback leaves it
            // unnamed.
            static constexpr std::string_view tags[] = {"Wrap"};
            // The outer reader takes out `type` and passes the remaining members on as the data,
            // in which the inner reader looks for its own `kind`.
            return read_tagged_enum(s, TaggedEnumDesc{"Outer", "type", tags}, [&](std::size_t, Source& data) {
                return testing::read_media_status(data, out.status);
            });
        });
    };
    for (const std::string_view text : {
             R"({"status":{"type":"Wrap","kind":"Recovering","progress":0.5},"after":"b"})",
             R"({"status":{"kind":"Recovering","type":"Wrap","progress":0.5},"after":"b"})",
             R"({"status":{"progress":0.5,"kind":"Recovering","type":"Wrap"},"after":"b"})",
         }) {
        SCOPED_TRACE(text);
        Held held;
        // The plus converts the captureless lambda to a function pointer. Variant 1 below is
        // `Recovering`, counted from zero in the order `Ready`, `Recovering`, `Error`.
        ASSERT_EQ(read_from(From::Text, text, +read_held, held), "ok");
        EXPECT_EQ(held.status.variant, 1u);
        EXPECT_EQ(held.status.progress, 0.5);
        EXPECT_EQ(held.after, "b");
    }
}

// The depth limit holds for a tagged object as for any container, whichever
// way its members are read.
TEST(ReadEnum, DepthLimitHoldsForATaggedObject) {
    // A static member function can call itself by name, which a lambda held in an `auto` variable
    // cannot do directly. Each call reads one array level, so `arrays` has to equal the number of
    // brackets in the text.
    struct Nested {
        static Status read(Source& source, std::size_t arrays, testing::MediaStatus& out) {
            if (arrays == 0) {
                return testing::read_media_status(source, out);
            }
            return read_list(source, [&](Source& element) { return read(element, arrays - 1, out); });
        }
    };
    // In the first text the tag leads; in the second another member comes before it, so that
    // member has to be dealt with while the variant is still unknown.
    for (const std::string_view object : {R"({"kind":"Ready"})", R"({"progress":1,"kind":"Ready"})"}) {
        SCOPED_TRACE(object);
        const auto text = [&](std::size_t arrays) {
            return std::string(arrays, '[') + std::string(object) + std::string(arrays, ']');
        };
        testing::MediaStatus status;
        // 126 arrays and the tagged object make 127 levels, the deepest allowed. One more array
        // makes the object itself the 128th.
        EXPECT_TRUE(read_text(text(126), [&](Source& s) { return Nested::read(s, 126, status); }));
        auto refused = read_text(text(127), [&](Source& s) { return Nested::read(s, 127, status); });
        // Must be an ASSERT, since `error()` is read next and exists only for a refused text.
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "recursion limit exceeded");
    }
}

}  // namespace
}  // namespace quorel_json
