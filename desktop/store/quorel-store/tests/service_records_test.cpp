// The JSON forms of the records the main process and its services exchange:
// built and read as trees, enumerations keyed by the variant's name.

#include <cmath>
#include <limits>
#include <string_view>

#include <gtest/gtest.h>

#include "form_cases.hpp"
#include "quorel_store/model_types.hpp"
#include "quorel_store/service_records.hpp"

namespace quorel_store {
namespace {

using namespace form_cases;

// An enumeration variant without data is written as a bare string such as "Balanced", and one with
// fields as a map whose single key is the variant, such as {"Camera":{...}}. The reader also takes
// {"LowMemory":null} for a variant without data, but the writer turns it back into the string.
TEST(ServiceArgsForm, LocalCaptureArgs) {
    // A case gives the record's name, the input and the expected text with keys in name order;
    // where filled in, the next two hold the text in field order and the debug form. An absent
    // optional comes back as null, as for "mic". The framerate is a 32-bit float: 29.97 prints
    // short in field order but widens to 29.969999313354492 in the tree. A width of -1 is accepted
    // because the camera resolution is signed.
    run({
        {"LocalCaptureArgs",
         R"({"sources":[{"source":"cam","configuration":{"Camera":{"resolution":[1280,720],"framerate":30}}},)"
         R"({"source":"mic"},{"source":"scr","configuration":{"Screen":{"region":{"x":10,"y":20,"width":640,"height":480}}}}],)"
         R"("queue_configuration":"Balanced"})",
         R"({"queue_configuration":"Balanced","sources":[{"configuration":{"Camera":{"framerate":30.0,"resolution":[1280,720]}},)"
         R"("source":"cam"},{"configuration":null,"source":"mic"},{"configuration":{"Screen":{"region":{"height":480,)"
         R"("width":640,"x":10,"y":20}}},"source":"scr"}]})",
         {},
         R"(LocalCaptureArgs { sources: [LocalCaptureSourceSpecRequest { source: "cam", configuration: )"
         R"(Some(Camera { resolution: (1280, 720), framerate: 30.0 }) }, LocalCaptureSourceSpecRequest { source: "mic", )"
         R"(configuration: None }, LocalCaptureSourceSpecRequest { source: "scr", configuration: Some(Screen { region: )"
         R"(Some(ScreenCaptureRegion { x: 10, y: 20, width: 640, height: 480 }) }) }], queue_configuration: Balanced })",
         From::Tree},
        {"LocalCaptureArgs", R"({"sources":[],"queue_configuration":{"LowMemory":null}})",
         R"({"queue_configuration":"LowMemory","sources":[]})", {}, {}, From::Tree},
        {"LocalCaptureSourceSpecRequest", R"(["s",null])", R"({"configuration":null,"source":"s"})", {}, {}, From::Tree},
        {"LocalCaptureSourceConfiguration", R"({"Screen":{}})", R"({"Screen":{"region":null}})", {}, {}, From::Tree},
        {"LocalCaptureSourceConfiguration", R"({"Camera":{"resolution":[-1,720],"framerate":29.97}})",
         R"({"Camera":{"framerate":29.969999313354492,"resolution":[-1,720]}})",
         R"({"Camera":{"resolution":[-1,720],"framerate":29.97}})", {}, From::Tree},
        {"ScreenCaptureRegion", R"({"x":10,"y":20,"width":640,"height":480})",
         R"({"height":480,"width":640,"x":10,"y":20})", R"({"x":10,"y":20,"width":640,"height":480})", {}, From::Tree},
    });
    // A variant without data accepts only null as its map value, so 0 fails. Maps with no key and
    // with two keys give the same message, since exactly one key must name the variant. A fraction
    // is an error of type, while 4294967295 is an integer above the i32 maximum of 2147483647 and
    // so an error of value. When several fields are absent, the first in field order is reported:
    // {"x":1,"height":2} lacks y and width, and the message names y.
    fail({
        {"LocalCaptureArgs", R"({"sources":[],"queue_configuration":{"LowMemory":0}})",
         "invalid type: integer `0`, expected unit", From::Tree},
        {"LocalCaptureArgs", R"({"sources":[],"queue_configuration":"lowMemory"})",
         "unknown variant `lowMemory`, expected one of `HighQuality`, `Balanced`, `LowMemory`", From::Tree},
        {"LocalCaptureArgs", R"({"sources":[],"queue_configuration":{}})",
         "invalid value: map, expected map with a single key", From::Tree},
        {"LocalCaptureArgs", R"({"sources":[],"queue_configuration":1})",
         "invalid type: integer `1`, expected string or map", From::Tree},
        {"LocalCaptureArgs", R"({})", "missing field `sources`", From::Tree},
        {"LocalCaptureSourceSpecRequest", R"(["s"])",
         "invalid length 1, expected struct LocalCaptureSourceSpecRequest with 2 elements", From::Tree},
        {"LocalCaptureSourceConfiguration", R"("Screen")", "invalid type: unit variant, expected struct variant", From::Tree},
        {"LocalCaptureSourceConfiguration", R"({"Camera":[[1280,720],30]})",
         "invalid type: sequence, expected struct variant", From::Tree},
        {"LocalCaptureSourceConfiguration", R"({"Camera":{"resolution":[1280,720]}})", "missing field `framerate`",
         From::Tree},
        {"LocalCaptureSourceConfiguration", R"({"Camera":{},"Screen":{}})",
         "invalid value: map, expected map with a single key", From::Tree},
        {"LocalCaptureSourceConfiguration", "5", "invalid type: integer `5`, expected string or map", From::Tree},
        {"LocalCaptureSourceConfiguration", R"({"Camera":{"resolution":[1280],"framerate":30}})",
         "invalid length 1, expected a tuple of size 2", From::Tree},
        {"LocalCaptureSourceConfiguration", R"({"Camera":{"resolution":[1920.5,1080],"framerate":30}})",
         "invalid type: floating point `1920.5`, expected i32", From::Tree},
        {"LocalCaptureSourceConfiguration", R"({"Camera":{"resolution":[4294967295,1],"framerate":30}})",
         "invalid value: integer `4294967295`, expected i32", From::Tree},
        {"LocalCaptureSourceConfiguration", R"({"Webcam":{}})", "unknown variant `Webcam`, expected `Camera` or `Screen`",
         From::Tree},
        {"ScreenCaptureRegion", R"({"x":1,"height":2})", "missing field `y`", From::Tree},
    });
}

// Unlike the camera resolution, the playback resolution is unsigned, and quality is tagged by a
// "kind" member instead of being keyed by the variant's name.
TEST(ServiceArgsForm, PlaybackPlayerAndEmptyArgs) {
    // A record without fields can be read from an empty map, from an empty array or from a map
    // with unknown keys, which are dropped, so {"any":[1,2]} is written back as {}. The order of
    // keys in the input does not matter, and a media without start_offset gets null.
    run({
        {"PlaybackArgs", R"({"resolution":[1920,1080],"quality":{"kind":"Fast"},"project_id":"p"})",
         R"({"project_id":"p","quality":{"kind":"Fast"},"resolution":[1920,1080]})",
         R"({"project_id":"p","resolution":[1920,1080],"quality":{"kind":"Fast"}})", {}, From::Tree},
        {"PlayerArgs", R"({"medias":[{"id":"m","kind":{"kind":"Video"}}]})",
         R"({"medias":[{"id":"m","kind":{"kind":"Video"},"start_offset":null}]})", {}, {}, From::Tree},
        {"PlayerArgs", R"({"medias":[]})", R"({"medias":[]})", {}, {}, From::Tree},
        {"SourceDetectArgs", "{}", "{}", "{}", "SourceDetectArgs", From::Tree},
        {"SourceDetectArgs", R"({"any":[1,2]})", "{}", {}, {}, From::Tree},
        {"TaskWorkerArgs", "[]", "{}", {}, {}, From::Tree},
    });
    // The values -1 and 4294967296 lie just outside the u32 range on either side. In the array
    // form the count must match exactly: two elements for PlaybackArgs report the three that were
    // expected, while a surplus element, as in [1] for TaskWorkerArgs, gives "expected fewer
    // elements in array". Null does not stand in for an empty record.
    fail({
        {"PlaybackArgs", R"({"project_id":"p","resolution":[-1,720],"quality":{"kind":"Fast"}})",
         "invalid value: integer `-1`, expected u32", From::Tree},
        {"PlaybackArgs", R"({"project_id":"p","resolution":[4294967296,720],"quality":{"kind":"Fast"}})",
         "invalid value: integer `4294967296`, expected u32", From::Tree},
        {"PlaybackArgs", R"({"project_id":"p","resolution":[1280,720,1],"quality":{"kind":"Fast"}})",
         "invalid length 3, expected fewer elements in array", From::Tree},
        {"PlaybackArgs", R"({"project_id":"p","resolution":[1280,720]})", "missing field `quality`", From::Tree},
        {"PlaybackArgs", R"(["p",[1,1]])", "invalid length 2, expected struct PlaybackArgs with 3 elements", From::Tree},
        {"PlayerArgs", "[]", "invalid length 0, expected struct PlayerArgs with 1 element", From::Tree},
        {"TaskWorkerArgs", "[1]", "invalid length 1, expected fewer elements in array", From::Tree},
        {"TaskWorkerArgs", "null", "invalid type: null, expected struct TaskWorkerArgs", From::Tree},
        {"SourceDetectArgs", "null", "invalid type: null, expected struct SourceDetectArgs", From::Tree},
    });
}

// Two enumeration forms meet here. The kind and status of a source are keyed by the variant's
// name, while preferred_video_encoder is an object tagged by "kind". Changing a field from one
// form to the other breaks both reading and writing.
TEST(RecordingRecordsForm, OptionsUpdatesAndSources) {
    // The destination maps are written in key order whatever the input order, so "cam" comes
    // before "scr". Unknown keys such as "extra" are ignored. The repeated offset is read through
    // a tree, where the later value wins: 1 and then 2 gives 2.0. In the array form null marks an
    // absent optional, so ["s","m",null,1.5] sets the duration and leaves the offset empty.
    run({
        {"LocalCaptureRecordingOptions",
         R"({"context":{"project_id":"p","scene_id":"s","take_id":"t"},"destination_ids":{"scr":"m2","cam":"m1"},)"
         R"("destination_paths":{"m2":"/media/m2.mp4","m1":"/media/m1.mp4"},"preferred_video_encoder":{"kind":"Hardware"}})",
         R"({"context":{"project_id":"p","scene_id":"s","take_id":"t"},"destination_ids":{"cam":"m1","scr":"m2"},)"
         R"("destination_paths":{"m1":"/media/m1.mp4","m2":"/media/m2.mp4"},"preferred_video_encoder":{"kind":"Hardware"}})",
         {}, {}, From::Tree},
        {"MediaUpdate", R"({"source_id":"s","media_id":"m"})",
         R"({"duration":null,"media_id":"m","offset":null,"source_id":"s"})",
         R"({"source_id":"s","media_id":"m","offset":null,"duration":null})",
         R"(MediaUpdate { source_id: "s", media_id: "m", offset: None, duration: None })"},
        {"MediaUpdate", R"({"source_id":"s","media_id":"m","offset":3,"duration":null,"extra":1})",
         R"({"duration":null,"media_id":"m","offset":3.0,"source_id":"s"})"},
        {"MediaUpdate", R"(["s","m",null,1.5])", R"({"duration":1.5,"media_id":"m","offset":null,"source_id":"s"})"},
        {"MediaUpdate", R"({"source_id":"s","media_id":"m","offset":1,"offset":2})",
         R"({"duration":null,"media_id":"m","offset":2.0,"source_id":"s"})", {}, {}, From::Tree},
        {"SourceMetadata",
         R"({"id":"w1","name":"Editor","kind":{"Screen":{"is_window":true}},"status":"Disconnected","authorized":true,)"
         R"("supported_configurations":[]})",
         R"({"authorized":true,"id":"w1","kind":{"Screen":{"is_window":true}},"name":"Editor","status":"Disconnected",)"
         R"("supported_configurations":[]})",
         {}, {}, From::Tree},
        {"SourceMetadata",
         R"({"id":"c","name":"Cam","kind":"Camera","status":{"Connected":null},"authorized":false,)"
         R"("supported_configurations":[{"Camera":{"resolution":[1280,720],"framerate":30}}]})",
         R"({"authorized":false,"id":"c","kind":"Camera","name":"Cam","status":"Connected",)"
         R"("supported_configurations":[{"Camera":{"framerate":30.0,"resolution":[1280,720]}}]})",
         {}, {}, From::Tree},
    });
    // The encoder has to be present and may not be null, despite being called preferred. The
    // five-element MediaUpdate appears twice because the message depends on the origin: a tree
    // knows the array's length and reports 5, whereas the text reader stops after four fields and
    // meets trailing characters. For the source kind, {"kind":"Camera"} fails because its key is
    // taken as the variant's name, and a bare "Screen" fails because that variant carries fields.
    fail({
        {"LocalCaptureRecordingOptions",
         R"({"context":{"project_id":"p","scene_id":"s","take_id":"t"},"destination_ids":{},"destination_paths":{}})",
         "missing field `preferred_video_encoder`", From::Tree},
        {"LocalCaptureRecordingOptions",
         R"({"context":{"project_id":"p","scene_id":"s","take_id":"t"},"destination_ids":{},"destination_paths":{},)"
         R"("preferred_video_encoder":{"kind":"FFmpeg"}})",
         "unknown variant `FFmpeg`, expected `Hardware` or `HardwareLegacy`", From::Tree},
        {"LocalCaptureRecordingOptions",
         R"({"context":{"project_id":"p","scene_id":"s","take_id":"t"},"destination_ids":{},"destination_paths":{},)"
         R"("preferred_video_encoder":null})",
         "invalid type: null, expected internally tagged enum VideoEncoderKind", From::Tree},
        {"LocalCaptureRecordingOptions",
         R"({"context":{"project_id":"p","scene_id":"s","take_id":"t"},"destination_ids":{},"destination_paths":{"m":1},)"
         R"("preferred_video_encoder":{"kind":"Hardware"}})",
         "invalid type: integer `1`, expected path string", From::Tree},
        {"LocalCaptureRecordingOptions", R"([{"project_id":"p","scene_id":"s","take_id":"t"},{},{}])",
         "invalid length 3, expected struct LocalCaptureRecordingOptions with 4 elements", From::Tree},
        {"LocalCaptureRecordingContext", R"(["p","s"])",
         "invalid length 2, expected struct LocalCaptureRecordingContext with 3 elements", From::Tree},
        {"MediaUpdate", R"({"source_id":"s"})", "missing field `media_id`"},
        {"MediaUpdate", R"({"source_id":"s","media_id":"m","offset":"3"})", "invalid type: string \"3\", expected f64"},
        {"MediaUpdate", R"(["s","m",null])", "invalid length 3, expected struct MediaUpdate with 4 elements"},
        {"MediaUpdate", R"(["s","m",null,1,2])", "invalid length 5, expected fewer elements in array", From::Tree},
        {"MediaUpdate", R"(["s","m",null,1,2])", "trailing characters", From::Text},
        {"SourceMetadata", R"({"id":"c","name":"Cam","kind":"Camera","status":"Connected","supported_configurations":[]})",
         "missing field `authorized`", From::Tree},
        {"SourceMetadata", R"(["c","Cam","Camera","Connected",true])",
         "invalid length 5, expected struct SourceMetadata with 6 elements", From::Tree},
        {"SourceMetadata",
         R"({"id":"c","name":"Cam","kind":{"kind":"Camera"},"status":"Connected","authorized":true,"supported_configurations":[]})",
         "unknown variant `kind`, expected one of `Camera`, `Microphone`, `Screen`", From::Tree},
        {"SourceMetadata",
         R"({"id":"c","name":"Cam","kind":"Screen","status":"Connected","authorized":true,"supported_configurations":[]})",
         "invalid type: unit variant, expected struct variant", From::Tree},
        {"SourceMetadata",
         R"({"id":"c","name":"Cam","kind":"Camera","status":"Connected","authorized":true,)"
         R"("supported_configurations":[{"Camera":{"resolution":[1,2,3],"framerate":1}}]})",
         "invalid length 3, expected fewer elements in array", From::Tree},
        {"SourceMetadata",
         R"({"id":1,"name":"Cam","kind":"Camera","status":"Connected","authorized":true,"supported_configurations":[]})",
         "invalid type: integer `1`, expected a string", From::Tree},
    });
}

// JSON has no notation for NaN, so the writer puts null in its place and the reader turns that
// into an empty optional. The round trip therefore loses the difference between a NaN and no
// value.
TEST(RecordingRecordsForm, NonFiniteTimesAreWrittenAsNull) {
    const MediaUpdate update{"s", "m", std::numeric_limits<double>::quiet_NaN(), 2.0};
    const std::string text = to_tree_text(update);
    EXPECT_EQ(text, R"({"duration":2.0,"media_id":"m","offset":null,"source_id":"s"})");
    // The expected record is spelled out because the offset comes back empty; the original could
    // not serve, as a NaN does not even equal itself.
    EXPECT_EQ(from_json_tree<MediaUpdate>(quorel_json::parse_text(text).value()).value(),
              (MediaUpdate{"s", "m", std::nullopt, 2.0}));
}

// A path may hold arbitrary bytes, but JSON text must be UTF-8, so to_checked_tree returns either
// a tree or an error.
TEST(RecordingRecordsForm, DestinationPathsMustBeUtf8) {
    LocalCaptureRecordingOptions options{};
    options.context = LocalCaptureRecordingContext{"p", "s", "t"};
    options.destination_ids = {{"mic", "m1"}, {"cam", "m2"}};
    // The bytes c3 a9 are the valid two-byte UTF-8 form of one accented letter, so this path must
    // pass through unchanged.
    options.destination_paths = {{"m1", FilePath{"/media/m1.wav"}}, {"m2", FilePath{"/media/caf\xc3\xa9.mp4"}}};
    options.preferred_video_encoder = VideoEncoderKind::HardwareLegacy;
    auto tree = to_checked_tree(options);
    ASSERT_TRUE(tree.has_value()) << tree.error();
    // The middle piece is an ordinary literal because a raw string would keep \xc3\xa9 as
    // backslashes and letters instead of the two bytes.
    EXPECT_EQ(quorel_json::write_text(*tree),
              R"({"context":{"project_id":"p","scene_id":"s","take_id":"t"},"destination_ids":{"cam":"m2","mic":"m1"},)"
              "\"destination_paths\":{\"m1\":\"/media/m1.wav\",\"m2\":\"/media/caf\xc3\xa9.mp4\"},"
              R"("preferred_video_encoder":{"kind":"HardwareLegacy"}})");
    // The byte ff occurs in no UTF-8 sequence, so this single entry makes the whole conversion
    // fail although the path of m1 is still valid.
    options.destination_paths["m2"] = FilePath{"/media/\xff.mp4"};
    EXPECT_EQ(to_checked_tree(options).error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace quorel_store
