/*
 * Checks the readers, error messages, debug text and text writer of the JSON code against exact
 * strings. Small local readers such as `read_take_patch` and `read_queue` describe a shape in
 * static tables and pass a callback, which gets the index of the field or variant and fills the
 * output. `read_from` runs such a reader over JSON as text, as a tree or buffered, and yields "ok"
 * or the error, while `read_text` runs one over text alone. Errors that `read_from` gives for text
 * end with a line and column, so expectations for the same input differ by source.
 */
#include "quorel_json/codec.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_json/debug.hpp"
#include "quorel_json/write.hpp"
#include "read_test_support.hpp"

namespace quorel_json {
namespace {

using testing::From;
using testing::read_from;

TEST(Messages, NameLists) {
    constexpr std::string_view three[] = {"A", "B", "C"};
    constexpr std::string_view two[] = {"A", "B"};
    constexpr std::string_view one[] = {"A"};
    // The wording follows the number of names: three are listed after "one of", two are joined by
    // "or", one stands alone, and an empty list says that there are no variants.
    EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `A`, `B`, `C`");
    EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `A` or `B`");
    EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `A`");
    EXPECT_EQ(unknown_variant("Refresh", {}), "unknown variant `Refresh`, there are no variants");
    EXPECT_EQ(unknown_field("x", one), "unknown field `x`, expected `A`");
    EXPECT_EQ(with_elements("struct ClipScope", 4), "struct ClipScope with 4 elements");
    EXPECT_EQ(with_elements("struct NotificationScope", 1), "struct NotificationScope with 1 element");
    EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
    EXPECT_EQ(elements_in_sequence(0), "0 elements in sequence");
    EXPECT_EQ(variant_index_text(200), "variant index 0 <= i < 200");
    EXPECT_EQ(struct_variant_text("CommandKind", "ProjectTimelineClipRightTrim"),
              "struct variant CommandKind::ProjectTimelineClipRightTrim");
    EXPECT_EQ(tagged_enum_text("PatchKind"), "internally tagged enum PatchKind");
    EXPECT_EQ(struct_text("Root"), "struct Root");
}

// A patch record: every field optional, a short array form accepted.
struct TakePatch {
    std::optional<std::string> name;
    // Two levels: absent (no change), null (clear), a value.
    std::optional<std::optional<double>> duration;
    std::optional<bool> hidden;
};

Status read_take_patch(Source& source, TakePatch& out) {
    // The callback gets a position in this table, so the order here and the cases of the switch
    // must change together: 0 is name, 1 duration, and `default` takes hidden, 2. The `true` lets
    // a field be absent, as the read of {} below shows.
    static constexpr FieldDesc fields[] = {{"name", true}, {"duration", true}, {"hidden", true}};
    return read_record(source, RecordDesc{"struct TakePatch", fields, true}, [&](std::size_t i, Source& s) -> Status {
        switch (i) {
            case 0: return read_optional_string(s, out.name);
            case 1: {
                std::optional<double> value;
                if (auto status = read_optional_f64(s, value); !status) {
                    return status;
                }
                // The assignment fills the outer optional even from an empty `value`. A null in
                // the JSON thus ends as a set outer and an empty inner one, while an absent field
                // does not reach this case and leaves the outer one unset.
                out.duration = value;
                return {};
            }
            default: return read_optional_bool(s, out.hidden);
        }
    });
}

TEST(ReadPatch, ShortArraysAndTwoLevelFields) {
    TakePatch patch;
    EXPECT_EQ(read_from(From::Tree, "{}", read_take_patch, patch), "ok");
    EXPECT_FALSE(patch.name || patch.duration || patch.hidden);

    patch = {};
    EXPECT_EQ(read_from(From::Tree, R"({"duration":null})", read_take_patch, patch), "ok");
    ASSERT_TRUE(patch.duration);
    EXPECT_EQ(*patch.duration, std::nullopt);

    patch = {};
    // The array form goes by position: the one element is name, and the missing tail leaves the
    // other fields unset.
    EXPECT_EQ(read_from(From::Buffered, R"(["n"])", read_take_patch, patch), "ok");
    EXPECT_EQ(patch.name, "n");
    EXPECT_FALSE(patch.duration);

    EXPECT_EQ(read_from(From::Tree, R"(["n",1,true,4])", read_take_patch, patch),
              "invalid length 4, expected fewer elements in array");
    // Column 23 is the closing quote of the second "hidden" key, so the repeat is refused at the
    // name, before its value is read.
    EXPECT_EQ(read_from(From::Text, R"({"hidden":true,"hidden":false})", read_take_patch, patch),
              "duplicate field `hidden` at line 1 column 23");
}

Status read_names(Source& source, std::vector<std::string>& out) {
    // The string is added before it is read, so an element that fails leaves its slot in `out`;
    // what `out` held before stays in front.
    return read_list(source, [&](Source& s) { return read_string(s, out.emplace_back()); });
}

Status read_counts(Source& source, std::map<std::string, std::uint32_t>& out) {
    // Indexing creates the entry or finds the earlier one, which is how a repeated key ends with
    // the later value: "b" is 1, then 3.
    return read_map(source, [&](std::string&& key, Source& s) { return read_u32(s, out[std::move(key)]); });
}

// Without the marker `find` gives npos and `substr` returns the whole text, so one expectation
// serves sources with and without positions.
std::string without_position(std::string error) { return error.substr(0, error.find(" at line ")); }

TEST(ReadContainers, ListsAndMaps) {
    for (From from : {From::Text, From::Tree, From::Buffered}) {
        std::vector<std::string> names;
        EXPECT_EQ(read_from(from, R"(["a","","b"])", read_names, names), "ok");
        EXPECT_EQ(names, (std::vector<std::string>{"a", "", "b"}));
        names.clear();
        EXPECT_EQ(read_from(from, "[]", read_names, names), "ok");
        EXPECT_TRUE(names.empty());
        EXPECT_EQ(without_position(read_from(from, R"({"a":"b"})", read_names, names)),
                  "invalid type: map, expected a sequence");

        // A repeated key keeps the later value, from every source.
        std::map<std::string, std::uint32_t> counts;
        EXPECT_EQ(read_from(from, R"({"b":1,"a":2,"b":3})", read_counts, counts), "ok");
        EXPECT_EQ(counts, (std::map<std::string, std::uint32_t>{{"a", 2}, {"b", 3}}));
        EXPECT_EQ(without_position(read_from(from, "[]", read_counts, counts)),
                  "invalid type: sequence, expected a map");
    }
    std::vector<std::string> names;
    EXPECT_EQ(read_from(From::Text, R"(["a",1])", read_names, names),
              "invalid type: integer `1`, expected a string at line 1 column 6");
}

// Keyed by variant name: a queue setting without data and a source
// configuration whose variants have fields.
struct SourceConfiguration {
    std::size_t variant = 0;  // Camera, Screen
    std::uint32_t framerate = 0;
    std::vector<std::string> resolution;
    std::optional<std::string> region;
};

Status read_queue(Source& source, std::size_t& out) {
    static constexpr std::string_view tags[] = {"HighQuality", "Balanced", "LowMemory"};
    static constexpr VariantShape shapes[] = {VariantShape::Unit, VariantShape::Unit, VariantShape::Unit};
    // The three variants carry no data, so the callback has nothing to read; the result is the
    // tag's index, 2 for LowMemory. `out` is written only after success.
    auto variant = read_keyed_enum(source, KeyedEnumDesc{"Queue", tags, shapes},
                                   [&](std::size_t, Source&) -> Status { return {}; });
    if (!variant) {
        return std::unexpected(std::move(variant.error()));
    }
    out = *variant;
    return {};
}

Status read_source_configuration(Source& source, SourceConfiguration& out) {
    static constexpr std::string_view tags[] = {"Camera", "Screen"};
    static constexpr VariantShape shapes[] = {VariantShape::Struct, VariantShape::Struct};
    auto variant =
        read_keyed_enum(source, KeyedEnumDesc{"SourceConfiguration", tags, shapes}, [&](std::size_t v, Source& s) {
            // Set before the fields are read, so a failure further on still leaves the variant
            // here.
            out.variant = v;
            if (v == 0) {
                // Neither field is marked as optional, so an object with only resolution fails
                // with a missing framerate. Index 0 must stay resolution for the choice in the
                // callback.
                static constexpr FieldDesc fields[] = {{"resolution"}, {"framerate"}};
                return read_struct_variant(
                    s, RecordDesc{"struct variant SourceConfiguration::Camera", fields}, [&](std::size_t i, Source& f) {
                        return i == 0 ? read_names(f, out.resolution) : read_u32(f, out.framerate);
                    });
            }
            static constexpr FieldDesc fields[] = {{"region", true}};
            return read_struct_variant(s, RecordDesc{"struct variant SourceConfiguration::Screen", fields},
                                       [&](std::size_t, Source& f) { return read_optional_string(f, out.region); });
        });
    if (!variant) {
        return std::unexpected(std::move(variant.error()));
    }
    return {};
}

TEST(ReadKeyedEnum, StringsAndSingleKeyObjects) {
    struct Case {
        std::string_view json;
        std::string text;
        std::string tree;
    };
    const std::string unknown = "unknown variant `lowmemory`, expected one of `HighQuality`, `Balanced`, `LowMemory`";
    // Text is judged as it is read, a tree as a whole. With two keys, text stops at column 17, the
    // end of the first null, where it needs the closing brace; the tree sees a map with more than
    // one key.
    for (const Case& c : {
             Case{R"("LowMemory")", "ok", "ok"},
             Case{R"({"LowMemory":null})", "ok", "ok"},
             Case{R"({"LowMemory":0})", "invalid type: integer `0`, expected unit at line 1 column 14",
                  "invalid type: integer `0`, expected unit"},
             Case{R"("lowmemory")", std::string(unknown) + " at line 1 column 11", unknown},
             Case{"{}", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
             Case{R"({"LowMemory":null,"Balanced":null})", "expected value at line 1 column 17",
                  "invalid value: map, expected map with a single key"},
             Case{"1", "expected value at line 1 column 1", "invalid type: integer `1`, expected string or map"},
         }) {
        SCOPED_TRACE(c.json);
        std::size_t variant = 99;
        EXPECT_EQ(read_from(From::Text, c.json, read_queue, variant), c.text);
        if (c.text == "ok") {
            EXPECT_EQ(variant, 2u);  // LowMemory, also when it carries no data
        }
        EXPECT_EQ(read_from(From::Tree, c.json, read_queue, variant), c.tree);
    }

    // Text takes the array form of Camera while the tree refuses it. With Camera and Screen both
    // present, text fails at column 12, the brace closing the empty Camera, before it meets the
    // second key.
    for (const Case& c : {
             Case{R"({"Screen":{}})", "ok", "ok"},
             Case{R"({"Screen":{"region":null}})", "ok", "ok"},
             Case{R"({"Camera":[["1280","720"],30]})", "ok", "invalid type: sequence, expected struct variant"},
             Case{R"("Screen")", "invalid type: unit variant, expected struct variant at line 1 column 8",
                  "invalid type: unit variant, expected struct variant"},
             Case{R"({"Camera":{"resolution":[]}})", "missing field `framerate` at line 1 column 27",
                  "missing field `framerate`"},
             Case{R"({"Camera":5})",
                  "invalid type: integer `5`, expected struct variant SourceConfiguration::Camera at line 1 column 11",
                  "invalid type: integer `5`, expected struct variant"},
             Case{R"({"Camera":{},"Screen":{}})", "missing field `resolution` at line 1 column 12",
                  "invalid value: map, expected map with a single key"},
         }) {
        SCOPED_TRACE(c.json);
        SourceConfiguration configuration;
        EXPECT_EQ(read_from(From::Text, c.json, read_source_configuration, configuration), c.text);
        configuration = {};
        EXPECT_EQ(read_from(From::Tree, c.json, read_source_configuration, configuration), c.tree);
    }
}

std::string debug_f64_text(double value) {
    std::string out;
    debug_f64(out, value);
    return out;
}

TEST(DebugText, NumbersStringsAndRecords) {
    struct Case {
        double value;
        std::string_view text;
    };
    // Plain notation reaches from 1e-4 to 1e15 in these cases, with exponents at 1e-5 and 1e16.
    // Whole numbers in plain notation keep a ".0", and negative zero keeps its sign.
    for (const Case& c : {
             Case{1.0, "1.0"},
             Case{0.25, "0.25"},
             Case{0.5, "0.5"},
             Case{0.0, "0.0"},
             Case{-0.0, "-0.0"},
             Case{1e16, "1e16"},
             Case{1e15, "1000000000000000.0"},
             Case{1e-4, "0.0001"},
             Case{1e-5, "1e-5"},
             Case{1.5e-7, "1.5e-7"},
             Case{std::nan(""), "NaN"},
             Case{std::numeric_limits<double>::infinity(), "inf"},
             Case{-std::numeric_limits<double>::infinity(), "-inf"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(debug_f64_text(c.value), c.text);
    }
    std::string text;
    // A float gets the shortest digits that identify it as a float; widened to double first, it
    // would show 0.10000000149011612.
    debug_f32(text, 0.1f);
    EXPECT_EQ(text, "0.1");

    text.clear();
    // The length is given because the text holds a zero byte, where a view made from the bare
    // literal would end. The bytes c2 85 are U+0085, a control character that is escaped; c3 a9 is
    // a printable letter and passes through, as does the single quote.
    debug_string(text, std::string_view("a\"b\\\n\t\r\0\x1f\x7f\xc2\x85\xc3\xa9'", 15));
    EXPECT_EQ(text, "\"a\\\"b\\\\\\n\\t\\r\\0\\u{1f}\\u{7f}\\u{85}\xc3\xa9'\"");

    text.clear();
    DebugRecord recovering(text, "Recovering");
    // `member` writes the name and hands back the string to append the value to; the closing brace
    // comes with `finish`.
    debug_f64(recovering.member("progress"), 1.0);
    recovering.finish();
    EXPECT_EQ(text, "Recovering { progress: 1.0 }");

    text.clear();
    DebugRecord scope(text, "RootScope");
    scope.finish();
    EXPECT_EQ(text, "RootScope");

    text.clear();
    DebugRecord pending(text, "Pending");
    // `progress` refers to the text being built, so a value can be put together in pieces, and it
    // must be complete before the next `member` call.
    std::string& progress = pending.member("progress");
    progress += "Some(";
    debug_f64(progress, 0.5);
    progress += ')';
    DebugSequence list(pending.member("ids"), '[', ']');
    debug_string(list.next(), "a");
    debug_string(list.next(), "b");
    list.finish();
    // A map is a sequence with braces: `next` separates the entries, while the colon and the value
    // are appended by hand to `text`, the same string.
    DebugSequence map(pending.member("map"), '{', '}');
    debug_string(map.next(), "k");
    text += ": ";
    debug_i64(text, -1);
    map.finish();
    pending.finish();
    EXPECT_EQ(text, R"(Pending { progress: Some(0.5), ids: ["a", "b"], map: {"k": -1} })");
}

}  // namespace
}  // namespace quorel_json

namespace quorel_json {
namespace {

// Generated matchers switch on the name's length; the reader uses them in
// place of comparing with each declared name.
std::optional<std::size_t> match_command(std::string_view name) {
    switch (name.size()) {
        case 4:
            if (name == "exit") {
                // The result is a position in the `tags` of the test below, where "exit" stands
                // second; it does not follow the order of these cases.
                return 1;
            }
            break;
        case 12:
            if (name == "request.undo") {
                return 0;
            }
            break;
        default: break;
    }
    return std::nullopt;
}

TEST(ReadTaggedEnum, UsesTheGeneratedMatcher) {
    static constexpr std::string_view tags[] = {"request.undo", "exit"};
    // The matcher finds the variant, but the names in `tags` are still needed for the message that
    // lists them.
    const TaggedEnumDesc desc{"CommandKind", "kind", tags, match_command};
    std::size_t variant = 9;
    auto read = [&](Source& s) {
        return read_tagged_enum(s, desc, [&](std::size_t v, Source& data) {
            variant = v;
            return read_unit_data(data);
        });
    };
    EXPECT_TRUE(read_text(R"({"kind":"exit","scope":null})", read));
    EXPECT_EQ(variant, 1u);
    EXPECT_EQ(read_text(R"({"kind":"Exit"})", read).error().message,
              "unknown variant `Exit`, expected `request.undo` or `exit`");
}

TEST(ReadTaggedEnum, IntegerTagsWithGaps) {
    // Integer tags 0, 2 and 3; 1 is unused.
    static constexpr std::string_view tags[] = {"a", "c", "d"};
    // Indexed by the integer tag, giving a position in `tags`, or -1 for a gap: 2 leads to 1
    // ("c"), 3 to 2 ("d"). Tag 1 hits the gap and 4 lies past the end; both are refused with the
    // table's size, 4, as the bound.
    static constexpr std::int16_t positions[] = {0, -1, 1, 2};
    const TaggedEnumDesc inner{"Inner", "kind", tags, nullptr, positions};
    static constexpr std::string_view outer_tags[] = {"wrap"};
    const TaggedEnumDesc outer{"Outer", "kind", outer_tags};
    std::size_t variant = 9;
    // The inner enumeration is the outer one's data (the elements after its
    // tag), which is buffered.
    auto read = [&](Source& s) {
        return read_tagged_enum(s, outer, [&](std::size_t, Source& data) {
            return read_tagged_enum(data, inner, [&](std::size_t v, Source& d) {
                variant = v;
                return read_unit_data(d);
            });
        });
    };
    EXPECT_TRUE(read_text(R"(["wrap",2])", read));
    EXPECT_EQ(variant, 1u);
    EXPECT_TRUE(read_text(R"(["wrap",3])", read));
    EXPECT_EQ(variant, 2u);
    EXPECT_TRUE(read_text(R"(["wrap","d"])", read));
    EXPECT_EQ(variant, 2u);
    EXPECT_EQ(read_text(R"(["wrap",1])", read).error().message,
              "invalid value: integer `1`, expected variant index 0 <= i < 4");
    EXPECT_EQ(read_text(R"(["wrap",4])", read).error().message,
              "invalid value: integer `4`, expected variant index 0 <= i < 4");
    // Outside buffered content an integer is no tag at all.
    EXPECT_EQ(read_text(R"({"kind":2})",
                        [&](Source& s) {
                            return read_tagged_enum(s, inner, [](std::size_t, Source& d) { return read_unit_data(d); });
                        })
                  .error()
                  .message,
              "invalid type: integer `2`, expected variant identifier");
}

}  // namespace
}  // namespace quorel_json

namespace quorel_json {
namespace {

struct Header {
    std::string name;
    std::uint32_t pid = 0;
};

Status read_header(Source& source, Header& out) {
    static constexpr FieldDesc fields[] = {{"name"}, {"pid"}};
    return read_record(source, RecordDesc{"struct Header", fields}, [&](std::size_t i, Source& s) {
        return i == 0 ? read_string(s, out.name) : read_u32(s, out.pid);
    });
}

TEST(HandWritten, LogLineRoundTrip) {
    std::string line;
    TextWriter writer(line);
    // The text writer does not use the size: its commas come from what was written before, none
    // after an opening brace or a key, one after a value.
    writer.begin_object(2);
    writer.key("name");
    writer.string("main");
    writer.key("pid");
    writer.u64(123);
    writer.end_object();
    EXPECT_EQ(line, R"({"name":"main","pid":123})");

    Header header;
    ASSERT_TRUE(read_text(line, [&](Source& s) { return read_header(s, header); }));
    EXPECT_EQ(header.name, "main");
    EXPECT_EQ(header.pid, 123u);
    // Column 15 is the brace that closes the object, so the missing field is reported before the
    // stray x is reached. `to_string` adds the position, which `message` leaves out.
    EXPECT_EQ(read_text(R"({"name":"main"} x)", [&](Source& s) { return read_header(s, header); }).error().to_string(),
              "missing field `pid` at line 1 column 15");
}

}  // namespace
}  // namespace quorel_json
