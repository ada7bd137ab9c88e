/*
 * Checks the JSON text in which project, settings and activity values are stored, in both
 * directions: domain value to text, and text back to value or to an exact error message. Most
 * tests walk a table of cases, with the case's text as a scoped trace so that a failure names its
 * row. Segment kinds also have a faster reader and a faster writer for clips, and these are held
 * to the results of the general JSON route. The later tests cover what is lost or replaced on
 * loading, and which values are refused on saving. The tests share constants and small helpers but
 * no mutable state, so their order does not matter.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quorel_store_persistence/activity.hpp"
#include "quorel_store_persistence/project.hpp"
#include "quorel_store_persistence/settings.hpp"
#include "written_segment_kind.hpp"

namespace {

using namespace quorel_store;
namespace project = quorel_store_persistence::project;
namespace settings = quorel_store_persistence::settings;
namespace activity = quorel_store_persistence::activity;

// NaN never equals itself, so tests that use it compare the written text or the error message, not
// the values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Flattens a read result to one string for tables of expected failures. A read that succeeds gives
// "read", so a case that should have failed shows up as a plain string mismatch, and error() is
// not called on a result that holds a value.
template <typename T>
std::string message_of(const quorel_json::Result<T>& result) {
    return result.has_value() ? "read" : result.error().message;
}

// Builds the source of a layout: its content kind, which may be none, and its layer index.
LayoutSource source(std::optional<VideoContentKind> kind, std::int32_t layer) { return LayoutSource{kind, layer}; }

// Pins the exact bytes written for a segment and then reads those bytes back. Comparing text
// rather than parsed JSON is what fixes the member order, the `null` for unset optionals and the
// `3.0` form of a whole float.
TEST(PersistedSegmentKind, WrittenFormsKeepDeclaredOrderWithKindFirst) {
    using S = SceneTimelineSegmentKind;
    struct Case {
        SceneTimelineSegmentKind value;
        std::string_view text;
    };
    // Text order is not the order of the C++ initializers: the audio clip takes its group "g"
    // straight after the start 0.5, while the text puts `collapse_group_id` after the
    // noise-cancelling mode. The side layout is built from its two sources alone, so its position,
    // size, radius and side members come out as null.
    const Case cases[] = {
        {S{S::VideoClip{"s", "t", "c", 3.0, std::nullopt, std::nullopt}},
         R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":3.0,)"
         R"("collapse_group_id":null,"content_kind":null})"},
        {S{S::AudioClip{"s", "t", "c", 0.5, "g", -10.0, 0.25, NoiseCancellingMode::Speed,
                        AudioContentKind::Microphone}},
         R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0.5,"volume_filter":-10.0,)"
         R"("noise_cancelling_filter":0.25,"noise_cancelling_mode":{"kind":"Speed"},"collapse_group_id":"g",)"
         R"("content_kind":{"kind":"Microphone"}})"},
        {S{S::Layout{std::nullopt}}, R"({"kind":"Layout","layout_kind":null})"},
        {S{S::Layout{LayoutKind{LayoutKind::ScreenWithCameraSide{source(VideoContentKind::Screen, 0), std::nullopt}}}},
         R"({"kind":"Layout","layout_kind":{"kind":"ScreenWithCameraSide",)"
         R"("screen_source":{"content_kind":{"kind":"Screen"},"layer_index":0},"camera_source":null,)"
         R"("screen_position":null,"screen_size":null,"screen_radius":null,"camera_side":null,)"
         R"("camera_position":null,"camera_size":null,"camera_radius":null}})"},
        {S{S::Layout{LayoutKind{LayoutKind::Custom{{CustomLayoutSource{"a", 1, -2, 300, 200, 8}}}}}},
         R"({"kind":"Layout","layout_kind":{"kind":"Custom","sources":)"
         R"([{"id":"a","x":1,"y":-2,"width":300,"height":200,"border_radius":8}]}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto written = project::write_segment_kind(c.value);
        // An assertion rather than an expectation, because the lines below dereference the result.
        ASSERT_TRUE(written.has_value()) << written.error().message;
        EXPECT_EQ(*written, c.text);
        // Reads the text just written, not the literal, so this step tests that writer and reader
        // agree with each other even when the literal is out of date.
        auto read = project::read_segment_kind(*written);
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_EQ(*read, c.value);
    }
}

// Covers what the reader accepts beyond the writer's own form, and the words in which it refuses
// the rest. Accepted text is judged by writing the value back, which shows both what was
// understood and what was dropped.
TEST(PersistedSegmentKind, ReadingRules) {
    struct Case {
        std::string_view text;
        // The message of the failure, or the text written back after a read.
        std::string_view expected;
    };
    // Missing members are reported in declared order: the clip lacking both `scene_id` and
    // `clip_start` names `scene_id`. A key of another variant is skipped whatever it holds, but a
    // repeated key of the variant itself is an error. Variant numbers count from zero and work
    // only inside the segment: mode 2 reads as Quality and layout 4 as Custom, while 3 and 5 are
    // out of range, and a number as the outermost `kind` is refused.
    const Case cases[] = {
        // Optional members absent, null, or beside a key of another variant.
        {R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":1})",
         R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":1.0,"volume_filter":null,)"
         R"("noise_cancelling_filter":null,"noise_cancelling_mode":null,"collapse_group_id":null,"content_kind":null})"},
        {R"({"layout_kind":{},"clip_start":1,"volume_filter":null,"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c"})",
         R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":1.0,"volume_filter":null,)"
         R"("noise_cancelling_filter":null,"noise_cancelling_mode":null,"collapse_group_id":null,"content_kind":null})"},
        {R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c"})", "missing field `clip_start`"},
        {R"({"kind":"VideoClip","take_id":"t","clip_id":"c"})", "missing field `scene_id`"},
        {R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":null})",
         "invalid type: null, expected f64"},
        {R"({"kind":"VideoClip","scene_id":"s","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0})",
         "duplicate field `scene_id`"},
        {R"({"kind":"Layout","kind":"Layout"})", "duplicate field `kind`"},
        // The noise-cancelling mode: by name, by index inside the segment, never bare.
        {R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"noise_cancelling_mode":{"kind":2}})",
         R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0.0,"volume_filter":null,)"
         R"("noise_cancelling_filter":null,"noise_cancelling_mode":{"kind":"Quality"},"collapse_group_id":null,"content_kind":null})"},
        {R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"noise_cancelling_mode":{"kind":3}})",
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"noise_cancelling_mode":"Speed"})",
         "invalid type: string \"Speed\", expected internally tagged enum PersistedNoiseCancellingMode"},
        {R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"content_kind":{"kind":"Camera"}})",
         "unknown variant `Camera`, expected `Microphone`"},
        {R"({"kind":"videoClip"})", "unknown variant `videoClip`, expected one of `VideoClip`, `AudioClip`, `Layout`"},
        {R"({"kind":0})", "invalid type: integer `0`, expected variant identifier"},
        {R"({"scene_id":"s"})", "missing field `kind`"},
        {R"("Layout")", "invalid type: string \"Layout\", expected internally tagged enum PersistedSceneTimelineSegmentKind"},
        // The array form: read, never written.
        {R"(["Layout"])", "invalid length 0, expected struct variant PersistedSceneTimelineSegmentKind::Layout with 1 element"},
        {R"(["Layout",null])", R"({"kind":"Layout","layout_kind":null})"},
        {R"(["VideoClip","s","t","c",2,null,{"kind":"Screen"}])",
         R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":2.0,)"
         R"("collapse_group_id":null,"content_kind":{"kind":"Screen"}})"},
        {R"({"kind":"Layout"} {"kind":"Layout"})", "trailing characters"},
        {" \n {\"kind\":\"Layout\"} \n ", R"({"kind":"Layout","layout_kind":null})"},
        // Layouts, read from the buffered segment.
        {R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen"}})",
         R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","camera_source":null,"camera_position":null,)"
         R"("camera_size":null,"camera_radius":null}})"},
        {R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","camera_source":{"layer_index":1}}})",
         R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","camera_source":{"content_kind":null,)"
         R"("layer_index":1},"camera_position":null,"camera_size":null,"camera_radius":null}})"},
        {R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","camera_source":{"content_kind":{"kind":"Camera"}}}})",
         "missing field `layer_index`"},
        {R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","camera_source":{"layer_index":2147483648}}})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","camera_source":{"layer_index":-2147483649}}})",
         "invalid value: integer `-2147483649`, expected i32"},
        {R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","camera_source":{"layer_index":1.5}}})",
         "invalid type: floating point `1.5`, expected i32"},
        {R"({"kind":"Layout","layout_kind":{"kind":"Custom"}})", "missing field `sources`"},
        {R"({"kind":"Layout","layout_kind":{"kind":"Custom","sources":null}})", "invalid type: null, expected a sequence"},
        {R"({"kind":"Layout","layout_kind":{"kind":4,"sources":[]}})",
         R"({"kind":"Layout","layout_kind":{"kind":"Custom","sources":[]}})"},
        {R"({"kind":"Layout","layout_kind":{"kind":5}})", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {R"({"kind":"Layout","layout_kind":{"kind":"custom","sources":[]}})",
         "unknown variant `custom`, expected one of `CameraFullscreen`, `ScreenFullscreen`, `ScreenWithCameraCorner`, "
         "`ScreenWithCameraSide`, `Custom`"},
        {R"({"kind":"Layout","layout_kind":{"kind":"ScreenFullscreen","screen_radius":1,"screen_radius":2}})",
         "duplicate field `screen_radius`"},
        {R"({"kind":"Layout","layout_kind":["CameraFullscreen"]})",
         "invalid length 0, expected struct variant PersistedLayoutKind::CameraFullscreen with 4 elements"},
        {R"({"kind":"Layout","layout_kind":["CameraFullscreen",null,null,null,null]})",
         R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","camera_source":null,"camera_position":null,)"
         R"("camera_size":null,"camera_radius":null}})"},
        {R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","camera_source":[null]}})",
         "invalid length 1, expected struct PersistedLayoutSource with 2 elements"},
        {R"({"kind":"Layout","layout_kind":{"kind":"Custom","sources":[["a",1,2,3,4]]}})",
         "invalid length 5, expected struct PersistedCustomLayoutSource with 6 elements"},
        {R"({"kind":"Layout","layout_kind":{"kind":"ScreenFullscreen","screen_size":[1]}})",
         "invalid length 1, expected struct PersistedLayoutSize with 2 elements"},
        {R"({"kind":"Layout","layout_kind":{"kind":"ScreenFullscreen","screen_position":{"anchor":{"kind":"TopLeft"},"x":1}}})",
         "missing field `y`"},
        // A content kind with a further key; a camera corner read, then lost.
        {R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","camera_source":{"content_kind":{"kind":"Camera","x":1},"layer_index":0}}})",
         R"({"kind":"Layout","layout_kind":{"kind":"CameraFullscreen","camera_source":{"content_kind":{"kind":"Camera"},)"
         R"("layer_index":0},"camera_position":null,"camera_size":null,"camera_radius":null}})"},
        {R"({"kind":"Layout","layout_kind":{"kind":"ScreenWithCameraCorner","camera_corner":{"kind":"TopLeft"},)"
         R"("screen_position":{"anchor":{"kind":3},"x":3,"y":4},"camera_radius":2.5}})",
         R"({"kind":"Layout","layout_kind":{"kind":"ScreenWithCameraCorner","screen_source":null,"camera_source":null,)"
         R"("screen_position":null,"screen_size":null,"screen_radius":null,"camera_corner":null,"camera_position":null,)"
         R"("camera_size":null,"camera_radius":null}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = project::read_segment_kind(c.text);
        // The outcome of the read decides how `expected` is used, so the table needs no flag for
        // it. A case that lands on the wrong side still fails, since an error message does not
        // equal a written segment.
        if (!read.has_value()) {
            // Only the message is compared here; the position that goes with it has its own test
            // below.
            EXPECT_EQ(read.error().message, c.expected);
            continue;
        }
        auto written = project::write_segment_kind(*read);
        ASSERT_TRUE(written.has_value());
        // Writing back gives the normal form: a start of `1` becomes `1.0`, an absent optional
        // becomes `null`, a variant number becomes its name, and the array form becomes an object.
        EXPECT_EQ(*written, c.expected);
    }
}

TEST(PersistedSegmentKind, TextErrorsCarryTheirPosition) {
    // The newline after the first member puts the faulty layout on the second line of the text. It
    // is a real newline, because this is an ordinary literal and not a raw one.
    auto read = project::read_segment_kind("{\"kind\":\"Layout\",\n\"layout_kind\":{\"kind\":\"Custom\"}}");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().line, 2U);
    // The column is only required to be set, so the test does not depend on which byte of the line
    // the reader blames.
    EXPECT_NE(read.error().column, 0U);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It leaves out the column number that follows.
    EXPECT_EQ(read.error().to_string().rfind("missing field `sources` at line 2 column ", 0), 0U);
}

// Clip kinds in the writer's own form are read without the general JSON
// reader; whatever that shortcut takes must read as the general reader reads
// it, and everything else is left to the general reader, errors and all.
TEST(PersistedSegmentKind, TheWritersClipFormReadsLikeTheGeneralReader) {
    // Both prefixes stop after the comma behind `clip_id`, so each case supplies the text from
    // `clip_start` to the closing brace. The ids here contain a space, a dash and a slash, which
    // the shortcut has to take as they are.
    constexpr std::string_view kVideo = R"({"kind":"VideoClip","scene_id":"s 1","take_id":"t-1","clip_id":"c/1",)";
    constexpr std::string_view kAudio = R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c",)";
    struct Case {
        // Owns its text, because the helpers below return temporary strings that a view would
        // outlive.
        std::string text;
        // Whether the shortcut must take the text. A start needs a fraction or an exponent for
        // that: `1e16` is taken, while `3` is left to the general reader, since the writer would
        // have put `3.0`. Member order and spacing count as well, so one space after a colon is
        // enough to decline.
        bool shortcut;
    };
    const auto video = [&](std::string_view rest) { return std::string(kVideo) + std::string(rest); };
    const auto audio = [&](std::string_view rest) { return std::string(kAudio) + std::string(rest); };
    // Fifteen digits is the safe limit because such an integer is below 2^53 and exact in a
    // double: 12345678901234.5 is 123456789012345 over 10, rounded once. In the string cases
    // `abcdefg` and its quote fill eight bytes, `abcdefgh` pushes the quote to the ninth, and the
    // 17-letter group puts it past the sixteenth. Some literals are split after a hex escape,
    // since `\xa9def` would otherwise be read as one long escape.
    const Case cases[] = {
        {video(R"("clip_start":2.5,"collapse_group_id":"g","content_kind":{"kind":"Camera"}})"), true},
        {video(R"("clip_start":-0.0,"collapse_group_id":null,"content_kind":null})"), true},
        {video(R"("clip_start":1e16,"collapse_group_id":"","content_kind":{"kind":"Screen"}})"), true},
        {video(R"("clip_start":0.1000000000000000055511151231257827,"collapse_group_id":null,"content_kind":null})"),
         true},
        // Decimals of up to 15 digits read as digits over a power of ten;
        // longer ones, and exponents, as the general reader reads them.
        {video(R"("clip_start":12345678901234.5,"collapse_group_id":null,"content_kind":null})"), true},
        {video(R"("clip_start":1.00000000000001,"collapse_group_id":null,"content_kind":null})"), true},
        {video(R"("clip_start":0.00000000000003,"collapse_group_id":null,"content_kind":null})"), true},
        {video(R"("clip_start":-98765.4321,"collapse_group_id":null,"content_kind":null})"), true},
        {video(R"("clip_start":1234567890123456.7,"collapse_group_id":null,"content_kind":null})"), true},
        {video(R"("clip_start":0.0000000000000000000000123,"collapse_group_id":null,"content_kind":null})"), true},
        {video(R"("clip_start":123.456e2,"collapse_group_id":null,"content_kind":null})"), true},
        {audio(R"("clip_start":12.25,"volume_filter":-10.5,"noise_cancelling_filter":2.5E-7,)"
               R"("noise_cancelling_mode":{"kind":"Quality"},"collapse_group_id":"g",)"
               R"("content_kind":{"kind":"Microphone"}})"),
         true},
        {audio(R"("clip_start":0.0,"volume_filter":null,"noise_cancelling_filter":null,"noise_cancelling_mode":null,)"
               R"("collapse_group_id":null,"content_kind":null})"),
         true},
        {audio(R"("clip_start":1.5,"volume_filter":1.0,"noise_cancelling_filter":null,)"
               R"("noise_cancelling_mode":{"kind":"Auto"},"collapse_group_id":null,"content_kind":null})"),
         true},
        {audio(R"("clip_start":1.5,"volume_filter":null,"noise_cancelling_filter":0.5,)"
               R"("noise_cancelling_mode":{"kind":"Speed"},"collapse_group_id":null,"content_kind":null})"),
         true},
        // Ids of a UUID's length, past what an id keeps in place, and empty.
        {R"({"kind":"VideoClip","scene_id":"3f2b8c1e-9d4a-4e7b-8f6a-2c5d7e9b1a03",)"
         R"("take_id":"a take id of more than thirty-eight bytes","clip_id":"",)"
         R"("clip_start":1.5,"collapse_group_id":null,"content_kind":null})",
         true},
        // Left to the general reader: accepted there, or refused with its words.
        {video(R"("clip_start":3,"collapse_group_id":null,"content_kind":null})"), false},
        {video(R"("clip_start":1e400,"collapse_group_id":null,"content_kind":null})"), false},
        {video(R"("clip_start":1e-400,"collapse_group_id":null,"content_kind":null})"), false},
        {video(R"("clip_start":01.5,"collapse_group_id":null,"content_kind":null})"), false},
        {video(R"("clip_start":1.,"collapse_group_id":null,"content_kind":null})"), false},
        {video(R"("clip_start":1.5,"collapse_group_id":"a\"b","content_kind":null})"), false},
        {video(R"("clip_start":1.5,"collapse_group_id":"\u00e9","content_kind":null})"), false},
        {video("\"clip_start\":1.5,\"collapse_group_id\":\"\xc3\xa9\",\"content_kind\":null}"), false},
        {video("\"clip_start\":1.5,\"collapse_group_id\":\"\xc3\",\"content_kind\":null}"), false},
        {video("\"clip_start\":1.5,\"collapse_group_id\":\"a\tb\",\"content_kind\":null}"), false},
        // Strings longer than a word, with what must be declined inside or
        // at the end of one, and printable ASCII (space, `~`, DEL) that is taken.
        {video("\"clip_start\":1.5,\"collapse_group_id\":\"a b~\x7f" "0123456789abcdef\",\"content_kind\":null}"), true},
        // The closing quote as a word's last byte, as the next word's first
        // and past two words.
        {video(R"("clip_start":1.5,"collapse_group_id":"abcdefg","content_kind":null})"), true},
        {video(R"("clip_start":1.5,"collapse_group_id":"abcdefgh","content_kind":null})"), true},
        {video(R"("clip_start":1.5,"collapse_group_id":"abcdefghijklmnopq","content_kind":null})"), true},
        {video(R"("clip_start":1.5,"collapse_group_id":"a234567\nb2345678","content_kind":null})"), false},
        {video("\"clip_start\":1.5,\"collapse_group_id\":\"abcdefghi\tjklmnop\",\"content_kind\":null}"), false},
        {video("\"clip_start\":1.5,\"collapse_group_id\":\"abc\xc3\xa9" "defghijklm\",\"content_kind\":null}"), false},
        {video("\"clip_start\":1.5,\"collapse_group_id\":\"\x1f" "bcdefghijkl\",\"content_kind\":null}"), false},
        {video("\"clip_start\":1.5,\"collapse_group_id\":\"abcdefghijklmno\x01\",\"content_kind\":null}"), false},
        {video("\"clip_start\":1.5,\"collapse_group_id\":\"abcdefgh\x85" "ijklmno\",\"content_kind\":null}"), false},
        {video(R"("clip_start":1.5,"collapse_group_id":null,"content_kind":{"kind":"Webcam"}})"), false},
        {video(R"("clip_start":1.5,"collapse_group_id":null,"content_kind":{"kind":"CameraX"}})"), false},
        {video(R"("clip_start":1.5,"content_kind":null,"collapse_group_id":null})"), false},
        {video(R"("clip_start":1.5,"collapse_group_id":null})"), false},
        {video(R"("clip_start":1.5,"collapse_group_id":null,"content_kind":null} )"), false},
        {video(R"("clip_start":1.5,"collapse_group_id":null,"content_kind":null}x)"), false},
        {video(R"("clip_start": 1.5,"collapse_group_id":null,"content_kind":null})"), false},
        {video(R"("clip_start":1.5,"collapse_group_id":null,"content_kind":null,"x":1})"), false},
        {video(R"("clip_start":1.5,"collapse_group_id":null,"content_kind":null)"), false},
        {video(R"("clip_start":1.5,"collapse_group_id":"g)"), false},
        {audio(R"("clip_start":1.5,"volume_filter":1,"noise_cancelling_filter":null,"noise_cancelling_mode":null,)"
               R"("collapse_group_id":null,"content_kind":null})"),
         false},
        {audio(R"("clip_start":1.5,"volume_filter":null,"noise_cancelling_filter":null,)"
               R"("noise_cancelling_mode":{"kind":"Fast"},"collapse_group_id":null,"content_kind":null})"),
         false},
        {R"({"kind":"AudioClip","take_id":"t","scene_id":"s","clip_id":"c","clip_start":1.5})", false},
        {R"({"kind":"VideoClipX","scene_id":"s","take_id":"t","clip_id":"c","clip_start":1.5})", false},
        {R"({"kind":"Layout","layout_kind":null})", false},
    };
    // Equal values compare equal whatever their sign; the sign of a zero is
    // read too.
    SceneTimelineSegmentKind negative_zero;
    // Must succeed before the next check, which dereferences the pointer from get_if.
    ASSERT_TRUE(project::read_written_segment_kind(
        video(R"("clip_start":-0.0,"collapse_group_id":null,"content_kind":null})"), negative_zero));
    EXPECT_TRUE(std::signbit(negative_zero.get_if<SceneTimelineSegmentKind::VideoClip>()->clip_start));
    // The text is read over what the kind held: another alternative, or the
    // same one with every member set to something else.
    using S = SceneTimelineSegmentKind;
    // Starting values that would show a member left over from before. For example, a text with
    // `"collapse_group_id":null` read over "old group" must end with no group. The ids range from
    // empty to more than thirty-eight bytes, so long ids are replaced by short ones and short ones
    // by long.
    const S held[] = {
        S{S::Layout{}},
        S{S::VideoClip{"old scene", "old take", "old clip with a long id", 9.0, "old group", VideoContentKind::Camera}},
        S{S::AudioClip{"old scene", "old take", "old clip with a long id", 9.0, "old group", 0.25, 0.75,
                       NoiseCancellingMode::Quality, AudioContentKind::Microphone}},
        S{S::VideoClip{"an old scene id of more than thirty-eight bytes", "old take", "", 9.0, std::nullopt,
                       std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The reference result, parsed straight into the persisted type so that the shortcut
        // cannot take part in it.
        const auto general = from_json_text<PersistedSceneTimelineSegmentKind>(c.text);
        for (const S& before : held) {
            // A fresh copy for each starting value; otherwise the second read would start from the
            // result of the first and the leftovers would no longer be tested.
            S shortcut = before;
            // Checked in both directions: taking a text marked false fails just as declining one
            // marked true does. The false cases that the general reader accepts would otherwise go
            // unnoticed.
            EXPECT_EQ(project::read_written_segment_kind(c.text, shortcut), c.shortcut);
            // When the shortcut declines, nothing is required of the value it was given, so a
            // caller must not use that value.
            if (c.shortcut) {
                ASSERT_TRUE(general.has_value()) << general.error().to_string();
                EXPECT_EQ(shortcut, project::from_persisted(*general));
            }
        }
        // The public reader has to agree with the general one whether or not the shortcut applies,
        // so callers cannot tell which route was taken.
        const auto read = project::read_segment_kind(c.text);
        // Asserted because both branches below rely on the two results being of the same sort: one
        // dereferences both, the other takes both errors.
        ASSERT_EQ(read.has_value(), general.has_value());
        if (read.has_value()) {
            EXPECT_EQ(*read, project::from_persisted(*general));
        } else {
            // Compares the error objects themselves, where the tables elsewhere compare only the
            // message.
            EXPECT_EQ(read.error(), general.error());
        }
    }
}

// The clip kinds' own writer gives the general writer's bytes.
TEST(PersistedSegmentKind, TheClipWriterWritesTheGeneralWritersText) {
    using S = SceneTimelineSegmentKind;
    // Fixes the ids, the start and the empty group, leaving the four optional audio members to
    // vary. The group comes before the volume in the struct, hence the none in the middle of the
    // list.
    const auto audio = [](std::optional<double> volume, std::optional<double> noise,
                          std::optional<NoiseCancellingMode> mode, std::optional<AudioContentKind> content) {
        return S{S::AudioClip{"s", "t", "c", 1.5, std::nullopt, volume, noise, mode, content}};
    };
    // Chosen for the places where two writers could part: quotes, backslashes, control characters
    // and UTF-8 in strings, an empty id, a negative zero, and starts from 5e-324, the smallest
    // positive double, up to 1e16. The last entry has a NaN volume and an infinite noise filter,
    // which the clip writer must still write, as both are optional.
    const S clips[] = {
        S{S::VideoClip{"scene", "take", "clip", 2.5, "group", VideoContentKind::Camera}},
        S{S::VideoClip{"", "t", "c", -0.0, std::nullopt, VideoContentKind::Screen}},
        S{S::VideoClip{"a\"b\\c", "line\nfeed\x01", "caf\xc3\xa9", 0.1, "\t", std::nullopt}},
        S{S::VideoClip{"s", "t", "c", 1e16, std::nullopt, std::nullopt}},
        S{S::VideoClip{"s", "t", "c", 1e-5, std::nullopt, std::nullopt}},
        S{S::VideoClip{"s", "t", "c", 5e-324, std::nullopt, std::nullopt}},
        S{S::VideoClip{"s", "t", "c", 123456789.125, std::nullopt, std::nullopt}},
        audio(-10.0, 0.25, NoiseCancellingMode::Auto, AudioContentKind::Microphone),
        audio(1e300, 1.5e-7, NoiseCancellingMode::Speed, std::nullopt),
        audio(std::nullopt, std::nullopt, NoiseCancellingMode::Quality, std::nullopt),
        audio(kNaN, kInfinity, std::nullopt, std::nullopt),
    };
    for (const S& clip : clips) {
        // The expected text is computed by the general route rather than spelled out, so a
        // deliberate change of that format needs no edit here. The exact form is pinned by the
        // first test.
        const std::string general = to_json_text(project::to_persisted(clip));
        SCOPED_TRACE(general);
        // The clip writer returns an optional, and an empty one does not equal any string, so
        // declining a clip from this list fails too.
        EXPECT_EQ(project::write_clip_segment_kind(clip), general);
    }
    // Left to the general writer: a layout, and a start it refuses.
    EXPECT_EQ(project::write_clip_segment_kind(S{S::Layout{std::nullopt}}), std::nullopt);
    // No text here means that the clip writer does not refuse the value itself. The refusal, with
    // its message, comes from the general route, as the test of non-finite floats shows.
    EXPECT_EQ(project::write_clip_segment_kind(S{S::VideoClip{"s", "t", "c", kNaN, std::nullopt, std::nullopt}}),
              std::nullopt);
    EXPECT_EQ(project::write_clip_segment_kind(S{S::AudioClip{"s", "t", "c", -kInfinity}}), std::nullopt);
}

// Shows that the conversion is lossless in one direction only. A domain layout survives the trip
// to the persisted type and back, but a persisted layout loses the members that the domain type
// has no place for.
TEST(PersistedLayout, ConversionKeepsVariantAndSourcesAndDropsTheRest) {
    // Includes sources that are none, a source with no content kind, and a custom layout with no
    // sources, so that empty values are seen to stay empty and not to turn into defaults.
    const LayoutKind layouts[] = {
        LayoutKind{LayoutKind::CameraFullscreen{std::nullopt}},
        LayoutKind{LayoutKind::CameraFullscreen{source(std::nullopt, 3)}},
        LayoutKind{LayoutKind::ScreenFullscreen{source(VideoContentKind::Screen, 0)}},
        LayoutKind{LayoutKind::ScreenWithCameraCorner{source(VideoContentKind::Screen, 0),
                                                      source(VideoContentKind::Camera, 1)}},
        LayoutKind{LayoutKind::ScreenWithCameraSide{std::nullopt, source(VideoContentKind::Camera, 2)}},
        LayoutKind{LayoutKind::Custom{{CustomLayoutSource{"a", 0, 0, 10, 10, 2}, CustomLayoutSource{"b", 5, 5, 1, 1, 0}}}},
        LayoutKind{LayoutKind::Custom{}},
    };
    for (const LayoutKind& layout : layouts) {
        SCOPED_TRACE(debug_text(layout));
        EXPECT_EQ(project::from_persisted(project::to_persisted(layout)), layout);
    }
    // A persisted corner layout's positions, sizes, radii and corner are dropped on loading.
    PersistedLayoutKind::ScreenWithCameraCorner stored{};
    // The source is the one member set here that has to survive loading; the corner, size and
    // radius that follow are set so that their loss can be seen.
    stored.camera_source = PersistedLayoutSource{PersistedVideoContentKind::Camera, 1};
    stored.camera_corner = PersistedLayoutCorner::BottomLeft;
    stored.camera_size = PersistedLayoutSize{0.25, 0.25};
    stored.screen_radius = 12.0;
    const LayoutKind loaded = project::from_persisted(PersistedLayoutKind{stored});
    // The extra parentheses are needed: the preprocessor splits macro arguments at commas inside
    // braces, but not at those inside parentheses.
    EXPECT_EQ(loaded, (LayoutKind{LayoutKind::ScreenWithCameraCorner{std::nullopt, source(VideoContentKind::Camera, 1)}}));
    // What a load followed by a save leaves: the same variant with its camera source, and the
    // corner, the 0.25 by 0.25 size and the radius of 12 gone for good.
    PersistedLayoutKind::ScreenWithCameraCorner saved{};
    saved.camera_source = stored.camera_source;
    EXPECT_EQ(project::to_persisted(loaded), PersistedLayoutKind{saved});
}

TEST(PersistedTranscriptionStatus, ColumnForms) {
    using T = TranscriptionStatus;
    // Two segments, the first with two tokens and the second with none, to show that an empty
    // segment is kept with `"tokens":[]` and not dropped.
    const Transcription transcript{{TranscriptionSegment{{TranscriptionToken{"Hi", 0.0, 0.5}, TranscriptionToken{"there", 0.5, 1.25}}},
                                    TranscriptionSegment{}}};
    struct Case {
        std::optional<TranscriptionStatus> value;
        // None stands for a column without a value, which is different from the text `null`: the
        // first reads as no status, the second is refused in the table of failures below.
        std::optional<std::string_view> column;
    };
    // The error text of the failed case is an ordinary literal with a real newline, while its
    // column is a raw literal in which `\n` is two characters. The pair therefore checks escaping
    // on writing and unescaping on reading.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {T{T::Pending{std::nullopt}}, R"({"kind":"Pending","progress":null})"},
        {T{T::Pending{0.5}}, R"({"kind":"Pending","progress":0.5})"},
        {T{T::Success{Transcription{}}}, R"({"kind":"Success","transcription":{"segments":[]}})"},
        {T{T::Success{transcript}},
         R"({"kind":"Success","transcription":{"segments":[{"tokens":[{"text":"Hi","start":0.0,"end":0.5},)"
         R"({"text":"there","start":0.5,"end":1.25}]},{"tokens":[]}]}})"},
        {T{T::Failed{"No \"model\"\n"}}, R"({"kind":"Failed","error":"No \"model\"\n"})"},
        {T{T::Cancelled{}}, R"({"kind":"Cancelled"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column.value_or("NULL"));
        auto written = project::write_transcription_status(c.value);
        ASSERT_TRUE(written.has_value());
        // Both sides are optionals, so this also checks that no status writes no column at all.
        EXPECT_EQ(*written, c.column);
        auto read = project::read_transcription_status(c.column);
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_EQ(*read, c.value);
    }
    struct Failure {
        std::string_view text;
        std::string_view message;
    };
    // Types are not converted: a start of `"0"` is a string and is refused. Structures may also be
    // given as arrays, but then need all their members, so the token `["a",0]` fails for having
    // two of three. Errors deep inside a transcription name the innermost type.
    const Failure failures[] = {
        {R"({"kind":"Success"})", "missing field `transcription`"},
        {R"({"kind":"Failed"})", "missing field `error`"},
        {R"({"kind":"Success","transcription":{"segments":[{"tokens":[{"text":"a","start":0}]}]}})", "missing field `end`"},
        {R"({"kind":"Success","transcription":{"segments":[{"tokens":[{"text":"a","start":"0","end":1}]}]}})",
         "invalid type: string \"0\", expected f64"},
        {R"({"kind":"Success","transcription":{"segments":[{"tokens":[["a",0]]}]}})",
         "invalid length 2, expected struct PersistedTranscriptionToken with 3 elements"},
        {R"({"kind":"Success","transcription":[]})", "invalid length 0, expected struct PersistedTranscription with 1 element"},
        {R"({"kind":"Success","transcription":{"segments":[[]]}})",
         "invalid length 0, expected struct PersistedTranscriptionSegment with 1 element"},
        {R"(["Pending"])", "invalid length 0, expected struct variant PersistedTranscriptionStatus::Pending with 1 element"},
        {R"({"kind":"Done"})", "unknown variant `Done`, expected one of `Pending`, `Success`, `Failed`, `Cancelled`"},
        {R"({"kind":"Cancelled"} [])", "trailing characters"},
        {"null", "invalid type: null, expected internally tagged enum PersistedTranscriptionStatus"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.text);
        EXPECT_EQ(message_of(project::read_transcription_status(f.text)), f.message);
    }
    // Extra members: a token's unknown key, a cancelled status's data.
    auto token = project::read_transcription_status(
        R"({"kind":"Success","transcription":{"segments":[{"tokens":[{"text":"a","start":0,"end":1,"speaker":2}]}]}})");
    ASSERT_TRUE(token.has_value());
    // The integers 0 and 1 of the text load as the floats 0.0 and 1.0, and the unknown `speaker`
    // leaves no trace.
    EXPECT_EQ(*token, (T{T::Success{Transcription{{TranscriptionSegment{{TranscriptionToken{"a", 0.0, 1.0}}}}}}}));
    EXPECT_EQ(project::read_transcription_status(R"({"kind":"Cancelled","error":"x"})").value(), T{T::Cancelled{}});
}

// A region that is well formed but out of bounds is not an error. The configuration still loads as
// a screen, only without its region, so one bad rectangle does not make the row unreadable.
TEST(PersistedSourceAndMedia, ScreenRegionsBeyondAnyScreenLoadAsTheWholeItem) {
    using C = SourceConfiguration;
    struct Case {
        const char* region;
        std::optional<ScreenRegion> loaded;
    };
    // The accepted cases reach 32767 in size and 32767 either way in position; a side of 32768,
    // zero or less is dropped, and so is a position of 40000. For the wide case, 1073741825 times
    // 4 is 4294967300, which is 4 more than 2^32, so a 32-bit product would have come out as 4
    // bytes a row.
    const Case cases[] = {
        {R"({"x":10,"y":20,"width":640,"height":480})", ScreenRegion{10, 20, 640, 480}},
        {R"({"x":-32767,"y":32767,"width":32767,"height":1})", ScreenRegion{-32767, 32767, 32767, 1}},
        // A width of 2^30 + 1 made rows of 4 bytes in 32 bits.
        {R"({"x":0,"y":0,"width":1073741825,"height":2})", std::nullopt},
        {R"({"x":0,"y":0,"width":32768,"height":10})", std::nullopt},
        {R"({"x":0,"y":0,"width":0,"height":10})", std::nullopt},
        {R"({"x":0,"y":0,"width":10,"height":-1})", std::nullopt},
        {R"({"x":-2147483648,"y":0,"width":10,"height":10})", std::nullopt},
        {R"({"x":0,"y":40000,"width":10,"height":10})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region);
        const auto read =
            project::read_source_configuration(std::string(R"({"kind":"Screen","region":)") + c.region + "}");
        ASSERT_TRUE(read.has_value());
        // The variant must still be Screen. That sets this apart from a bad camera, where the
        // whole configuration is lost.
        EXPECT_EQ(read.value(), (C{C::Screen{c.loaded}}));
    }
}

// A camera configuration no camera offers loads as none: the device's own.
TEST(PersistedSourceAndMedia, CameraConfigurationsBeyondAnyCameraLoadAsNone) {
    using C = SourceConfiguration;
    struct Case {
        const char* camera;
        // None means no configuration at all, not a camera with some members cleared: a single bad
        // member discards the good ones beside it.
        std::optional<C> loaded;
    };
    // The second case sits at the generous end and must pass: 16384 by 1 at a rate of 1000, an
    // integer that loads as 1000.0. The refused ones each spoil one member of an otherwise
    // ordinary camera, so a failure points to the check concerned.
    const Case cases[] = {
        {R"("width":1280,"height":720,"framerate":30.0)", C{C::Camera{1280, 720, 30.0}}},
        {R"("width":16384,"height":1,"framerate":1000)", C{C::Camera{16384, 1, 1000.0}}},
        {R"("width":1280,"height":720,"framerate":1e300)", std::nullopt},
        {R"("width":1280,"height":720,"framerate":-1)", std::nullopt},
        {R"("width":1280,"height":720,"framerate":0)", std::nullopt},
        {R"("width":0,"height":720,"framerate":30)", std::nullopt},
        {R"("width":1280,"height":2147483647,"framerate":30)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.camera);
        // The fragment holds bare members, so the prefix ends in a comma and the closing brace is
        // added here.
        const auto read = project::read_source_configuration(std::string(R"({"kind":"Camera",)") + c.camera + "}");
        ASSERT_TRUE(read.has_value()) << read.error().to_string();
        EXPECT_EQ(read.value(), c.loaded);
    }
}

TEST(PersistedSourceAndMedia, ColumnForms) {
    using K = SourceKind;
    EXPECT_EQ(project::write_source_kind(K{K::Screen{true}}), R"({"kind":"Screen","is_window":true})");
    EXPECT_EQ(project::write_source_kind(K{K::Camera{}}), R"({"kind":"Camera"})");
    // The `kind` may come after the members it governs, so the reader cannot rely on seeing it
    // first.
    EXPECT_EQ(project::read_source_kind(R"({"is_window":true,"kind":"Screen"})").value(), K{K::Screen{true}});
    // A microphone has no `is_window`, so the key is skipped without looking at its type; the `1`
    // would not do as a boolean.
    EXPECT_EQ(project::read_source_kind(R"({"kind":"Microphone","is_window":1})").value(), K{K::Microphone{}});

    // Rows written before the affinity and configuration columns existed.
    EXPECT_EQ(project::read_source_affinities(std::nullopt).value(), std::vector<std::string>{});
    EXPECT_EQ(project::read_source_configuration(std::nullopt).value(), std::nullopt);
    // An empty list is written as `[]`, although a missing column reads as the same empty list.
    EXPECT_EQ(project::write_source_affinities({}), "[]");
    EXPECT_EQ(project::write_source_affinities({"usb-1", "Cam \"A\""}), R"(["usb-1","Cam \"A\""])");
    // No configuration writes no column rather than the text `null`, which matches the read of a
    // missing column above.
    EXPECT_EQ(project::write_source_configuration(std::nullopt).value(), std::nullopt);

    using C = SourceConfiguration;
    EXPECT_EQ(project::write_source_configuration(C{C::Screen{}}).value(), R"({"kind":"Screen","region":null})");
    EXPECT_EQ(project::write_source_configuration(C{C::Screen{ScreenRegion{10, 20, 640, 480}}}).value(),
              R"({"kind":"Screen","region":{"x":10,"y":20,"width":640,"height":480}})");
    EXPECT_EQ(project::write_source_configuration(C{C::Camera{1920, 1080, 30.0}}).value(),
              R"({"kind":"Camera","width":1920,"height":1080,"framerate":30.0})");
    // Leaving out `region` means the same as the `null` that the writer puts there.
    EXPECT_EQ(project::read_source_configuration(R"({"kind":"Screen"})").value(), C{C::Screen{}});
    EXPECT_EQ(project::read_source_configuration(R"({"kind":"Camera","width":1920,"height":1080,"framerate":30})").value(),
              (C{C::Camera{1920, 1080, 30.0}}));

    using M = MediaStatus;
    EXPECT_EQ(project::write_media_kind(MediaKind::Audio), R"({"kind":"Audio"})");
    EXPECT_EQ(project::read_media_kind(R"({"kind":"Video"})").value(), MediaKind::Video);
    EXPECT_EQ(project::write_media_status(M{M::Recovering{0.0}}).value(), R"({"kind":"Recovering","progress":0.0})");
    EXPECT_EQ(project::write_media_status(M{M::Error{"bad\tfile \"x\""}}).value(),
              R"({"kind":"Error","error":"bad\tfile \"x\""})");
    EXPECT_EQ(project::read_media_status(R"({"kind":"Error","error":"bad\tfile \"x\""})").value(),
              M{M::Error{"bad\tfile \"x\""}});
    EXPECT_EQ(project::read_media_status(R"({"kind":"Ready"})").value(), M{M::Ready{}});

    struct Failure {
        // Chooses the reader for the row in the chain below, and appears in the trace.
        std::string_view column;
        std::string_view text;
        std::string_view message;
    };
    // Integers are taken where a float is expected, as with a frame rate of 30, but not the
    // reverse: a width of `1920.0` is refused. Size limits do not come into it until the number
    // fits: 2147483648 is one past the largest i32 and is an error, while a smaller but absurd
    // size loads as none. The wording for an unknown variant follows the number of names: "`A` or
    // `B`" for two, "one of" for more.
    const Failure failures[] = {
        {"kind", R"("Camera")", "invalid type: string \"Camera\", expected internally tagged enum PersistedSourceKind"},
        {"kind", R"({"kind":"Screen"})", "missing field `is_window`"},
        {"kind", R"({"is_window":true})", "missing field `kind`"},
        {"kind", R"({"kind":"Window"})", "unknown variant `Window`, expected one of `Camera`, `Microphone`, `Screen`"},
        {"kind", "null", "invalid type: null, expected internally tagged enum PersistedSourceKind"},
        {"affinities", R"(["a",1])", "invalid type: integer `1`, expected a string"},
        {"affinities", "null", "invalid type: null, expected a sequence"},
        {"configuration", R"({"kind":"Camera","width":1920,"height":1080})", "missing field `framerate`"},
        {"configuration", R"({"kind":"Camera","width":1920.0,"height":1080,"framerate":30})",
         "invalid type: floating point `1920.0`, expected i32"},
        {"configuration", R"({"kind":"Camera","width":2147483648,"height":1080,"framerate":30})",
         "invalid value: integer `2147483648`, expected i32"},
        {"configuration", R"({"kind":"Screen","region":{"x":0,"y":0,"width":1}})", "missing field `height`"},
        {"configuration", R"({"kind":"Screen","region":[0,0,1]})",
         "invalid length 3, expected struct PersistedScreenRegion with 4 elements"},
        {"configuration", R"({"kind":"Microphone"})", "unknown variant `Microphone`, expected `Camera` or `Screen`"},
        {"media kind", R"({"kind":"Image"})", "unknown variant `Image`, expected `Video` or `Audio`"},
        {"status", R"("Ready")", "invalid type: string \"Ready\", expected internally tagged enum PersistedMediaStatus"},
        {"status", R"({"kind":"Recovering"})", "missing field `progress`"},
        {"status", R"({"kind":"Recovering","progress":null})", "invalid type: null, expected f64"},
        {"status", R"({"kind":"Done"})", "unknown variant `Done`, expected one of `Recording`, `Ready`, `Recovering`, `Error`"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(testing::Message() << f.column << " " << f.text);
        std::string message;
        if (f.column == "kind") {
            message = message_of(project::read_source_kind(f.text));
        } else if (f.column == "affinities") {
            message = message_of(project::read_source_affinities(f.text));
        } else if (f.column == "configuration") {
            message = message_of(project::read_source_configuration(f.text));
        } else if (f.column == "media kind") {
            message = message_of(project::read_media_kind(f.text));
        } else {
            // The last branch takes any other column name, so a new kind of column needs its own
            // branch above or it will be read as a media status.
            message = message_of(project::read_media_status(f.text));
        }
        EXPECT_EQ(message, f.message);
    }
}

// The two settings treat `null` differently: the encoder falls back to its initial value, while
// the playback quality refuses the text. Only a missing row is a fallback for both. An unknown
// name is an error in either, never a silent default.
TEST(PersistedPreferences, SettingsRows) {
    // No row, or null for the encoder, keeps the initial values.
    EXPECT_EQ(settings::read_playback_quality(std::nullopt).value(), PlaybackQuality::Balanced);
    EXPECT_EQ(settings::read_preferred_video_encoder(std::nullopt).value(), VideoEncoderKind::HardwareLegacy);
    EXPECT_EQ(settings::read_preferred_video_encoder("null").value(), VideoEncoderKind::HardwareLegacy);
    EXPECT_EQ(message_of(settings::read_playback_quality("null")),
              "invalid type: null, expected internally tagged enum PersistedPlaybackQuality");
    EXPECT_EQ(message_of(settings::read_playback_quality(R"({"kind":"Slow"})")),
              "unknown variant `Slow`, expected one of `Best`, `Balanced`, `Fast`, `Fastest`");
    EXPECT_EQ(message_of(settings::read_preferred_video_encoder(R"({"kind":"Software"})")),
              "unknown variant `Software`, expected one of `FFmpeg`, `Native`, `Hardware`, `HardwareLegacy`");
    EXPECT_EQ(settings::write_playback_quality(PlaybackQuality::Best), R"({"kind":"Best"})");
    // The error message above lists these same four names, so a new quality has to be added here
    // as well as there.
    for (PlaybackQuality quality :
         {PlaybackQuality::Best, PlaybackQuality::Balanced, PlaybackQuality::Fast, PlaybackQuality::Fastest}) {
        EXPECT_EQ(settings::read_playback_quality(settings::write_playback_quality(quality)).value(), quality);
    }

    // The encoder's lossy conversion: the names never written still load, as Hardware.
    struct Case {
        // Read from left to right as one load followed by one save. `stored` is the row's text,
        // and the last member is what replaces it.
        std::string_view stored;
        VideoEncoderKind loaded;
        std::string_view saved_again;
    };
    const Case cases[] = {
        {R"({"kind":"FFmpeg"})", VideoEncoderKind::Hardware, R"({"kind":"Hardware"})"},
        {R"({"kind":"Native"})", VideoEncoderKind::Hardware, R"({"kind":"Hardware"})"},
        {R"({"kind":"Hardware"})", VideoEncoderKind::Hardware, R"({"kind":"Hardware"})"},
        {R"({"kind":"HardwareLegacy"})", VideoEncoderKind::HardwareLegacy, R"({"kind":"HardwareLegacy"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        auto loaded = settings::read_preferred_video_encoder(c.stored);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
        EXPECT_EQ(*loaded, c.loaded);
        // Saves the loaded value and not the stored text: a row with `FFmpeg` becomes `Hardware`
        // after one load and save, so the old name does not come back. `HardwareLegacy` has to
        // stay itself and not be folded into `Hardware`.
        EXPECT_EQ(settings::write_preferred_video_encoder(*loaded), c.saved_again);
    }
}

TEST(PersistedPreferences, ActivityRow) {
    // A missing row and an empty list both load as no configurations, so a caller cannot tell them
    // apart.
    EXPECT_TRUE(activity::read_latest_project_sources_configs(std::nullopt).value().empty());
    EXPECT_TRUE(activity::read_latest_project_sources_configs("[]").value().empty());
    // One entry has affinities and one has none, and the second kind carries a member of its own,
    // so the nested kind is seen to be written as an object with its data.
    const std::vector<LatestProjectSourceConfig> configs = {
        {SourceKind{SourceKind::Camera{}}, {"usb-1", "Cam"}},
        {SourceKind{SourceKind::Screen{false}}, {}},
    };
    const std::string written = activity::write_latest_project_sources_configs(configs);
    EXPECT_EQ(written,
              R"([{"project_source_kind":{"kind":"Camera"},"preferred_source_affinities":["usb-1","Cam"]},)"
              R"({"project_source_kind":{"kind":"Screen","is_window":false},"preferred_source_affinities":[]}])");
    EXPECT_EQ(activity::read_latest_project_sources_configs(written).value(), configs);
    // The inner array is one entry given by position, the kind first and the affinities second. It
    // loads although the writer uses objects.
    EXPECT_EQ(activity::read_latest_project_sources_configs(R"([[{"kind":"Microphone"},["m"]]])").value(),
              (std::vector<LatestProjectSourceConfig>{{SourceKind{SourceKind::Microphone{}}, {"m"}}}));
    EXPECT_EQ(message_of(activity::read_latest_project_sources_configs(
                  R"([{"project_source_kind":"Camera","preferred_source_affinities":[]}])")),
              "invalid type: string \"Camera\", expected internally tagged enum PersistedSourceKind");
    // An entry must have its list, even an empty one. The leniency for something missing applies
    // to the row as a whole, not to its members.
    EXPECT_EQ(message_of(activity::read_latest_project_sources_configs(R"([{"project_source_kind":{"kind":"Camera"}}])")),
              "missing field `preferred_source_affinities`");
    EXPECT_EQ(message_of(activity::read_latest_project_sources_configs("[null]")),
              "invalid type: null, expected struct PersistedLatestProjectSourceConfig");
}

// A required float that is not finite would be written as null and refused by
// the next read, making the whole project unloadable: saving refuses it.
TEST(PersistedNonFinite, RequiredFloatsAreRefusedWhenStored) {
    using S = SceneTimelineSegmentKind;
    using T = TranscriptionStatus;
    // The message names the persisted type, its variant and the member, and shows the value, so
    // that a failed save can be traced to one field.
    EXPECT_EQ(project::write_segment_kind(S{S::VideoClip{"s", "t", "c", kNaN, std::nullopt, std::nullopt}}).error().message,
              "Cannot store PersistedSceneTimelineSegmentKind::VideoClip: `clip_start` is NaN, not a finite number");
    // Everything but the start is left at its default, so the start is the only value that can be
    // refused.
    S::AudioClip audio{};
    audio.clip_start = -kInfinity;
    EXPECT_EQ(project::write_segment_kind(S{audio}).error().message,
              "Cannot store PersistedSceneTimelineSegmentKind::AudioClip: `clip_start` is -inf, not a finite number");
    // The check reaches through segments into tokens and reports the first type that holds the bad
    // value, without the path to it. The start of 0.0 passes, so the message must name `end`.
    EXPECT_EQ(project::write_transcription_status(
                  T{T::Success{Transcription{{TranscriptionSegment{{TranscriptionToken{"a", 0.0, kInfinity}}}}}}})
                  .error()
                  .message,
              "Cannot store PersistedTranscriptionToken: `end` is inf, not a finite number");
    EXPECT_EQ(project::write_media_status(MediaStatus{MediaStatus::Recovering{kNaN}}).error().message,
              "Cannot store PersistedMediaStatus::Recovering: `progress` is NaN, not a finite number");
    EXPECT_EQ(project::write_source_configuration(SourceConfiguration{SourceConfiguration::Camera{1, 1, kNaN}})
                  .error()
                  .message,
              "Cannot store PersistedSourceConfiguration::Camera: `framerate` is NaN, not a finite number");
    // Built as a persisted value because the domain layout has no size to carry a NaN: converting
    // one would leave these members empty. That is also why the search is called directly here and
    // not through a writer.
    PersistedLayoutKind::ScreenFullscreen layout{};
    layout.screen_size = PersistedLayoutSize{1.0, kNaN};
    EXPECT_EQ(quorel_store_persistence::find_non_finite(
                  PersistedSceneTimelineSegmentKind{PersistedSceneTimelineSegmentKind::Layout{PersistedLayoutKind{layout}}})
                  ->message,
              "Cannot store PersistedLayoutSize: `height` is NaN, not a finite number");

    // Optional floats are not refused: null reads back as none.
    S::AudioClip volume{};
    // The volume is optional, so the same NaN that stops a save when it is in `clip_start` has to
    // pass here.
    volume.volume_filter = kNaN;
    auto written = project::write_segment_kind(S{volume});
    ASSERT_TRUE(written.has_value());
    EXPECT_NE(written->find(R"("volume_filter":null)"), std::string::npos);
    const SceneTimelineSegmentKind read = project::read_segment_kind(*written).value();
    // The NaN does not survive: it is written as null and comes back as no volume, so a saved and
    // reloaded clip differs from the one in memory.
    EXPECT_EQ(get<S::AudioClip>(read).volume_filter, std::nullopt);
    // Progress is optional while pending but required while a medium is recovering, so a NaN is
    // written as null here and refused there.
    EXPECT_EQ(project::write_transcription_status(T{T::Pending{kNaN}}).value(), R"({"kind":"Pending","progress":null})");
}

}  // namespace
