// The JSON forms of the messages between processes and pages: the IPC
// envelope, each service's messages, sample packets, the screen picker's
// records and the web services' answers. Each family's variants are written
// and read back, and wrong tags, shapes and lengths are refused.

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "form_cases.hpp"
#include "quorel_store/model_screen_picker.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/service_messages.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel_task/worker_messages.hpp"

namespace quorel_store {
namespace {

using namespace form_cases;

// Each row names a type, an input text and the text expected back. Some rows add a fourth text
// with the keys in field order and a fifth with the readable form, such as `Register(3)`. Empty
// braces stand where a row has no text for that column. The third column has its keys sorted, so a
// new row must list them alphabetically there whatever order the input uses.
TEST(EnvelopeForm, VariantsAndRefusals) {
    // A variant without data may arrive as `"Ready"` or `{"Ready":null}`, yet it is written back
    // as the bare string. `Args` does carry data, so its null stays and `{"Args":null}` is not
    // shortened to `"Args"`. Blanks around the envelope and a line end after it are accepted.
    run({
        {"ServiceIpcMessage", R"({"Register":3})", R"({"Register":3})", R"({"Register":3})", "Register(3)", From::Text},
        {"ServiceIpcMessage", R"("Ready")", R"("Ready")", {}, "Ready", From::Text},
        {"ServiceIpcMessage", R"({"Ready":null})", R"("Ready")", {}, {}, From::Text},
        {"ServiceIpcMessage", R"( {"Payload":{"b":1,"a":[true]}} )", R"({"Payload":{"a":[true],"b":1}})", {}, {},
         From::Text},
        {"MainIpcMessage", R"("Exit")", R"("Exit")", {}, "Exit", From::Text},
        {"MainIpcMessage", R"({"Exit":null})", R"("Exit")", {}, {}, From::Text},
        {"MainIpcMessage", R"({"Args":null})", R"({"Args":null})", {}, "Args(null)", From::Text},
        {"MainIpcMessage", "{\"Payload\":\"Play\"}\n", R"({"Payload":"Play"})", {}, {}, From::Text},
    });
    // 4294967296 is 2 to the 32nd, one past the largest u32, and -1 is one below the smallest. The
    // two directions have separate sets of variants, so `Exit` fails in a service envelope and
    // `Ready` in a main one. The text reader takes exactly one key: after `"Payload":"Play"` a
    // second key gives "expected value", while a missing closing brace gives the EOF error.
    fail({
        {"ServiceIpcMessage", R"({"Register":-1})", "invalid value: integer `-1`, expected u32", From::Text},
        {"ServiceIpcMessage", R"({"Register":4294967296})", "invalid value: integer `4294967296`, expected u32",
         From::Text},
        {"ServiceIpcMessage", R"("Register")", "invalid type: unit variant, expected newtype variant", From::Text},
        {"ServiceIpcMessage", R"("Exit")", "unknown variant `Exit`, expected one of `Register`, `Ready`, `Payload`",
         From::Text},
        {"MainIpcMessage", R"("Ready")", "unknown variant `Ready`, expected one of `Args`, `Payload`, `Exit`",
         From::Text},
        {"MainIpcMessage", R"("Args")", "invalid type: unit variant, expected newtype variant", From::Text},
        {"MainIpcMessage", R"({"Payload":"Play","Exit":null})", "expected value", From::Text},
        {"MainIpcMessage", R"({"Payload":"Play")", "EOF while parsing an object", From::Text},
        {"MainIpcMessage", "[1]", "expected value", From::Text},
        {"MainIpcMessage", R"("Exit" "Exit")", "trailing characters", From::Text},
    });
}

// Follows one message both ways. Going out, the typed message becomes a tree, the tree goes into a
// `Payload`, and the envelope becomes text. Coming back, the envelope is read first and its
// content is turned into the typed message in a second step, so an envelope can be read without
// knowing which service's message it holds.
TEST(EnvelopeForm, FrameTextAndDisplayNames) {
    const ServiceIpcMessage registered{ServiceIpcMessage::Register{7}};
    EXPECT_EQ(envelope_text(registered), R"({"Register":7})");
    EXPECT_EQ(display_name(registered), "Register");
    // The conversion can fail, as the path case at the end of this test shows, so the result is
    // checked before `*tree` is used.
    auto tree = to_message_tree(PlaybackMainMessage{PlaybackMainMessage::Seek{12.5}});
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(envelope_text(MainIpcMessage{MainIpcMessage::Payload{*tree}}), R"({"Payload":{"Seek":{"time":12.5}}})");
    EXPECT_EQ(display_name(MainIpcMessage{MainIpcMessage::Exit{}}), "Exit");
    // The time is the integer 12 here, where the written form above has 12.5. A field that holds a
    // double must take both kinds of JSON number.
    auto read = read_main_envelope(R"({"Payload":{"Seek":{"time":12}}})");
    ASSERT_TRUE(read.has_value());
    const auto* payload = std::get_if<MainIpcMessage::Payload>(&read->value);
    // ASSERT rather than EXPECT, because the next statement reads through this pointer and the
    // test has to stop here if the envelope held another variant.
    ASSERT_NE(payload, nullptr);
    auto seek = from_json_tree<PlaybackMainMessage>(payload->content);
    ASSERT_TRUE(seek.has_value());
    EXPECT_EQ(seek->get_if<PlaybackMainMessage::Seek>()->time, 12.0);
    // A path without a JSON string makes the message unsendable, not garbled.
    auto unsendable = to_message_tree(PlayerMainMessage{PlayerMainMessage::MediaUpdate{"m", {"\xff.mp4"}, 0, 1}});
    // The byte 0xFF occurs nowhere in valid UTF-8, so the path has no JSON string. The failure
    // comes from the conversion to a tree, before any envelope exists, and so no half-written
    // frame can result.
    ASSERT_FALSE(unsendable.has_value());
    EXPECT_EQ(unsendable.error(), "path contains invalid UTF-8 characters");
}

// The frame text of a payload is written straight from its tree: the same
// bytes as the envelope's writer gives through a text writer.
TEST(EnvelopeForm, FrameTextIsTheWritersText) {
    // The lambda is generic because the envelopes of both directions go through it; the type of
    // the message selects the `write_json` overload.
    auto through_writer = [](const auto& message) {
        std::string out;
        quorel_json::TextWriter writer(out);
        write_json(writer, message);
        return out;
    };
    // The contents cover an object, a bare string, null, empty containers nested in an array, a
    // negative number, a very large one, and strings of more than eight bytes. Escapes occur in a
    // key as well as in values, since both must be escaped the same way by the two routes.
    for (const std::string_view content : {
             std::string_view(R"({"Seek":{"position_ms":1234}})"),
             std::string_view(R"("Play")"),
             std::string_view("null"),
             std::string_view(R"([[],{},-1,0.5,true,"a\"b\\c\n\u0001, past a word"])"),
             std::string_view(R"({"na\"me":{"a long name, past a word":"\u00e9"},"x":1e300})"),
         }) {
        SCOPED_TRACE(content);
        // Dereferenced without a check because the contents are the fixed valid JSON texts listed
        // above. A new entry has to be valid JSON as well.
        const quorel_json::JsonValue tree = *quorel_json::parse_text(content);
        const ServiceIpcMessage answer{ServiceIpcMessage::Payload{tree}};
        const MainIpcMessage payload{MainIpcMessage::Payload{tree}};
        const MainIpcMessage args{MainIpcMessage::Args{tree}};
        EXPECT_EQ(envelope_text(answer), through_writer(answer));
        EXPECT_EQ(envelope_text(payload), through_writer(payload));
        EXPECT_EQ(envelope_text(args), through_writer(args));
        // The comparisons above would also hold if both routes made the same mistake. This one
        // builds the expected envelope by hand around the tree's own text, so that content `null`
        // must give exactly `{"Args":null}`.
        EXPECT_EQ(envelope_text(args), R"({"Args":)" + quorel_json::write_text(tree) + "}");
    }
}

// Takes a cancelled result through the complete path: message to tree, tree into an envelope,
// envelope to text, and all the way back. The form tests that follow check the message alone,
// without its frame.
TEST(TaskWorkerMessageForm, ACancelledTaskInItsFrame) {
    const quorel_task::TaskWorkerServiceMessage cancelled{quorel_task::TaskWorkerServiceMessage::Result{
        5, quorel_task::TaskOutcome{quorel_task::TaskError{quorel_task::TaskError::Kind::Cancelled, {}}}}};
    auto tree = to_message_tree(cancelled);
    ASSERT_TRUE(tree.has_value());
    const std::string frame = envelope_text(ServiceIpcMessage{ServiceIpcMessage::Payload{*tree}});
    // The C++ name `Result` does not appear in the text: the tag is `TaskResult`. A failed outcome
    // is written under `Err`, and `Cancelled` carries no data, so it is a bare string there and
    // not an object.
    EXPECT_EQ(frame, R"({"Payload":{"TaskResult":{"request_id":5,"result":{"Err":"Cancelled"}}}})");
    // The line end is added by hand, since `envelope_text` gives the frame without one. The reader
    // has to accept a frame with it.
    auto envelope = read_service_envelope(frame + "\n");
    // The streamed error is evaluated only when the assertion fails. That matters because
    // `error()` may not be called on a result that holds a value.
    ASSERT_TRUE(envelope.has_value()) << envelope.error().to_string();
    // `std::get` throws when the envelope holds another variant, so a wrong tag ends the test here
    // instead of passing unrelated content to the second step.
    auto read = from_json_tree<quorel_task::TaskWorkerServiceMessage>(
        std::get<ServiceIpcMessage::Payload>(envelope->value).content);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    const auto& result = std::get<quorel_task::TaskWorkerServiceMessage::Result>(read->value);
    EXPECT_EQ(result.request_id, 5u);
    // The outcome holds either a result or a `TaskError`; asking for the error type here also
    // proves that `Err` was read as a failure.
    EXPECT_EQ(std::get<quorel_task::TaskError>(result.result.value).kind, quorel_task::TaskError::Kind::Cancelled);
}

TEST(TaskWorkerMessageForm, ResultsUpdatesAndCancels) {
    // Fields are accepted in any order and the unknown key `x` is dropped. A successful result
    // names its type in a `type` key inside the same object as its own fields, so `type` is sorted
    // in between `duration` and `warning`. Whole numbers in double fields come back with a
    // fraction: `total_time` 3 is written as 3.0.
    run({
        {"TaskWorkerServiceMessage", R"({"TaskResult":{"request_id":5,"result":{"Err":"Cancelled"}}})",
         R"({"TaskResult":{"request_id":5,"result":{"Err":"Cancelled"}}})"},
        {"TaskWorkerServiceMessage", R"({"TaskResult":{"result":{"Err":{"Other":"disk full"}},"request_id":5,"x":1}})",
         R"({"TaskResult":{"request_id":5,"result":{"Err":{"Other":"disk full"}}}})"},
        {"TaskWorkerServiceMessage",
         R"({"TaskResult":{"request_id":5,"result":{"Ok":{"type":"RecoverMediaTaskResult","duration":2.5,"warning":null}}}})",
         R"({"TaskResult":{"request_id":5,"result":{"Ok":{"duration":2.5,"type":"RecoverMediaTaskResult","warning":null}}}})"},
        // The update's own form stands beside "type", with no "value" around it.
        {"TaskWorkerServiceMessage",
         R"({"TaskUpdate":{"request_id":9,"update":{"type":"ExportVideoTaskUpdate","Progress":{"time":1.5,"total_time":3}}}})",
         R"({"TaskUpdate":{"request_id":9,"update":{"Progress":{"time":1.5,"total_time":3.0},"type":"ExportVideoTaskUpdate"}}})"},
        {"TaskWorkerMainMessage", R"({"CancelTask":12})", R"({"CancelTask":12})", {}, "CancelTask(12)"},
    });
    // `Ok` has to carry a result, so the bare string is refused. The spelling `Canceled` is not
    // accepted for a task, whose variant has two l's; the screen picker's result uses the spelling
    // with one. For the request id, -1 is a wrong value of the right type, while 1.5 is a wrong
    // type, and the two messages differ accordingly.
    fail({
        {"TaskWorkerServiceMessage", R"({"TaskUpdate":{"request_id":9}})", "missing field `update`"},
        {"TaskWorkerServiceMessage", R"({"TaskResult":{"result":{"Err":"Busy"}}})", "missing field `request_id`"},
        {"TaskWorkerServiceMessage", R"({"TaskResult":{"request_id":5,"result":"Ok"}})",
         "invalid type: unit variant, expected newtype variant"},
        {"TaskWorkerServiceMessage", R"({"TaskResult":{"request_id":5,"result":{"Err":"Canceled"}}})",
         "unknown variant `Canceled`, expected one of `Cancelled`, `Busy`, `Crashed`, `Other`"},
        {"TaskWorkerMainMessage", R"({"CancelTask":-1})", "invalid value: integer `-1`, expected u64"},
        {"TaskWorkerMainMessage", R"({"CancelTask":1.5})", "invalid type: floating point `1.5`, expected u64"},
    });
}

// Two ways of tagging meet here. `MainEventPayload` keeps its tag in a `kind` key beside the
// variant's fields, and `IpcExternalMessage` wraps the fields in an object whose single key is the
// tag.
TEST(WebviewEventForm, EventsAndScripts) {
    // The peak is a float. 0.5 is exact in binary and comes back unchanged, but 0.1 is rounded to
    // the nearest float, and that float written with double precision is 0.10000000149011612. An
    // expected text of 0.1 would fail.
    run({
        {"MainEventPayload", R"({"project_id":"p1","undo":3,"redo":0,"kind":"HistoryUpdate"})",
         R"({"kind":"HistoryUpdate","project_id":"p1","redo":0,"undo":3})"},
        {"MainEventPayload", R"({"kind":"AudioStatsUpdate","source_id":"s","peak":0.5})",
         R"({"kind":"AudioStatsUpdate","peak":0.5,"source_id":"s"})"},
        {"MainEventPayload", R"({"kind":"AudioStatsUpdate","source_id":"s","peak":0.1})",
         R"({"kind":"AudioStatsUpdate","peak":0.10000000149011612,"source_id":"s"})"},
        {"MainEventPayload", R"({"kind":"StorePatch","records":[]})", R"({"kind":"StorePatch","records":[]})"},
        {"IpcExternalMessage", R"({"RequestOpenDeepLink":{"deep_link":"x","extra":1}})",
         R"({"RequestOpenDeepLink":{"deep_link":"x"}})", {}, {}, From::Tree},
        {"IpcExternalMessage", R"({"RequestOpenProject":{"project_path":"/p/a.qrl"}})",
         R"({"RequestOpenProject":{"project_path":"/p/a.qrl"}})", {}, {}, From::Tree},
    });
    // An externally tagged message must be a string or an object with one key, so `{}` is an
    // invalid value and `[]` an invalid type. A struct variant read from a tree takes no
    // positional list either, as `["x"]` shows. With two variants the message joins them by "or";
    // with three or more it says "one of".
    fail({
        {"IpcExternalMessage", R"("RequestOpenProject")", "invalid type: unit variant, expected struct variant",
         From::Tree},
        {"IpcExternalMessage", R"({"RequestOpenProject":{}})", "missing field `project_path`", From::Tree},
        {"IpcExternalMessage", R"({"RequestOpenProject":["x"]})", "invalid type: sequence, expected struct variant",
         From::Tree},
        {"IpcExternalMessage", R"({"Open":{}})",
         "unknown variant `Open`, expected `RequestOpenProject` or `RequestOpenDeepLink`", From::Tree},
        {"IpcExternalMessage", "{}", "invalid value: map, expected map with a single key", From::Tree},
        {"IpcExternalMessage", "[]", "invalid type: sequence, expected string or map", From::Tree},
        {"MainEventPayload", R"({"kind":"HistoryUpdate","project_id":"p1","undo":3})", "missing field `redo`"},
    });
    // Built directly as a value because JSON has no way to write NaN, so no input text could
    // produce this event.
    const MainEventPayload nan_peak{
        MainEventPayload::AudioStatsUpdate{"s", std::numeric_limits<float>::quiet_NaN()}};
    // The event can still be sent: the peak becomes null and the other fields are unaffected.
    EXPECT_EQ(to_tree_text(nan_peak), R"({"kind":"AudioStatsUpdate","peak":null,"source_id":"s"})");
    // Page text is JSON written here: quotes and line ends of the text stay
    // inside its string, U+2028 and U+2029 included.
    const MainEventPayload history{HistoryUpdate{"p\");alert(1);//\xE2\x80\xA8\xE2\x80\xA9", 1, 0}};
    EXPECT_EQ(forward_event_script(to_json_tree(history)),
              R"(window.quorel.ipc.forward({"kind":"HistoryUpdate","project_id":"p\");alert(1);//\u2028\u2029",)"
              R"("redo":0,"undo":1}))");
}

TEST(PlaybackMessageForm, PlaybackAndPlayer) {
    // A field that may be absent is written as null: `metadata` is missing from the input and
    // present in the output. In the owned video packet the numbers agree with each other: 2 pixels
    // of 4 bytes make a row of 8 bytes, and one row needs the 8 data bytes given.
    run({
        {"PlaybackMainMessage", R"({"Seek":{"time":12}})", R"({"Seek":{"time":12.0}})", {}, {}, From::Tree},
        {"PlaybackMainMessage", R"({"Pause":null})", R"("Pause")", {}, {}, From::Tree},
        {"PlaybackMainMessage", R"({"SetParameter":{"value":"v","key":"k"}})",
         R"({"SetParameter":{"key":"k","value":"v"}})", {}, {}, From::Tree},
        {"PlaybackMainMessage", R"({"StorePatch":{"records":[]}})", R"({"StorePatch":{"records":[]}})", {}, {},
         From::Tree},
        {"PlaybackServiceMessage", R"({"UpdatePlayback":{"status":{"kind":"Playing"},"time":3.5,"duration":10}})",
         R"({"UpdatePlayback":{"duration":10.0,"metadata":null,"status":{"kind":"Playing"},"time":3.5}})", {}, {},
         From::Tree},
        {"PlayerMainMessage",
         R"({"MediaUpdate":{"id":"m1","location":"D:\\media\\clip.mp4","start_offset":0,"duration":8.25}})",
         R"({"MediaUpdate":{"duration":8.25,"id":"m1","location":"D:\\media\\clip.mp4","start_offset":0.0}})", {}, {},
         From::Tree},
        {"PlayerServiceMessage", R"({"UpdatePlayer":{"status":{"kind":"Paused"},"time":2,"duration":8.25}})",
         R"({"UpdatePlayer":{"duration":8.25,"status":{"kind":"Paused"},"time":2.0}})", {}, {}, From::Tree},
        {"PlayerServiceMessage",
         R"({"VideoPacket":{"packet":{"width":2,"height":1,"time":{"value":1,"timescale":30},)"
         R"("data":{"Owned":{"format":"RGBA","planes":[{"data":[1,2,3,4,5,6,7,8],"bytes_per_row":8}]}}},"media_id":"m1"}})",
         R"({"VideoPacket":{"media_id":"m1","packet":{"data":{"Owned":{"format":"RGBA","planes":[{"bytes_per_row":8,)"
         R"("data":[1,2,3,4,5,6,7,8]}]}},"height":1,"time":{"timescale":30,"value":1},"width":2}}})",
         {}, {}, From::Tree},
        // Keys in any order; one that is no field is passed over.
        {"PlayerServiceMessage", R"({"UpdatePlayer":{"time":1.5,"extra":[1],"duration":10.0,"status":{"kind":"End"}}})",
         R"({"UpdatePlayer":{"duration":10.0,"status":{"kind":"End"},"time":1.5}})", {}, {}, From::Tree},
    });
    // A repeated field is refused; neither the first nor the last value wins. A null does not
    // stand in for a required number, unlike for the optional fields above. The resolution is a
    // pair, so a third element is reported as one too many.
    fail({
        {"PlayerServiceMessage", R"({"Play":null})", "unknown variant `Play`, expected `VideoPacket` or `UpdatePlayer`",
         From::Tree},
        {"PlayerServiceMessage", R"({"VideoPacket":{},"UpdatePlayer":{}})",
         "invalid value: map, expected map with a single key", From::Tree},
        {"PlayerServiceMessage", "{}", "invalid value: map, expected map with a single key", From::Tree},
        {"PlayerServiceMessage", "[]", "invalid type: sequence, expected string or map", From::Tree},
        {"PlayerServiceMessage", R"({"UpdatePlayer":[1.5]})", "invalid type: sequence, expected struct variant",
         From::Tree},
        {"PlayerServiceMessage", R"({"UpdatePlayer":{"time":1,"time":2,"duration":3,"status":{"kind":"End"}}})",
         "duplicate field `time`", From::Text},
        {"PlaybackMainMessage", R"({"Seek":{}})", "missing field `time`", From::Tree},
        {"PlaybackMainMessage", R"({"Seek":[12.5]})", "invalid type: sequence, expected struct variant", From::Tree},
        {"PlaybackMainMessage", R"({"Seek":{"time":null}})", "invalid type: null, expected f64", From::Tree},
        {"PlaybackMainMessage", R"({"SetParameter":{"key":"k","value":1}})",
         "invalid type: integer `1`, expected a string", From::Tree},
        {"PlaybackMainMessage", R"("Seek")", "invalid type: unit variant, expected struct variant", From::Tree},
        {"PlayerServiceMessage", R"({"UpdatePlayer":{"time":2,"duration":8.25}})", "missing field `status`",
         From::Tree},
        {"PlayerServiceMessage", R"("VideoPacket")", "invalid type: unit variant, expected struct variant",
         From::Tree},
        {"PlayerMainMessage", R"("MediaUpdate")", "invalid type: unit variant, expected struct variant", From::Tree},
        {"PlaybackArgs", R"({"project_id":"p","resolution":[1,2,3],"quality":{"kind":"Best"}})",
         "invalid length 3, expected fewer elements in array", From::Tree},
    });
}

// `SourceDetectMainMessage` has no variants at all, so no input can be read as one. Its refusals
// still depend on the shape: a string or a single-key object fails on its unknown tag, while the
// number 5 fails before any tag is looked at.
TEST(SourceDetectMessageForm, SourcesAndNoMainMessages) {
    // An empty list is a valid update that names no sources. It is not the same as null, which is
    // refused below.
    run({
        {"SourceDetectServiceMessage", R"({"SourcesUpdated":[]})", R"({"SourcesUpdated":[]})", {}, {}, From::Tree},
        {"SourceDetectServiceMessage",
         R"({"SourcesUpdated":[{"id":"w","name":"Editor","kind":{"Screen":{"is_window":true}},"status":"Connected",)"
         R"("authorized":true,"supported_configurations":[]}]})",
         R"({"SourcesUpdated":[{"authorized":true,"id":"w","kind":{"Screen":{"is_window":true}},"name":"Editor",)"
         R"("status":"Connected","supported_configurations":[]}]})",
         {}, {}, From::Tree},
    });
    fail({
        {"SourceDetectServiceMessage", R"({"SourcesUpdated":null})", "invalid type: null, expected a sequence",
         From::Tree},
        {"SourceDetectServiceMessage", R"("SourcesUpdated")", "invalid type: unit variant, expected newtype variant",
         From::Tree},
        {"SourceDetectServiceMessage", R"({"Sources":[]})", "unknown variant `Sources`, expected `SourcesUpdated`",
         From::Tree},
        {"SourceDetectMainMessage", R"("Refresh")", "unknown variant `Refresh`, there are no variants", From::Tree},
        {"SourceDetectMainMessage", R"({"Refresh":{}})", "unknown variant `Refresh`, there are no variants",
         From::Tree},
        {"SourceDetectMainMessage", "5", "invalid type: integer `5`, expected string or map", From::Tree},
    });
}

TEST(LocalCaptureMessageForm, RecordingControlAndReports) {
    // The keys are already in alphabetical order, here and inside `context`. The text can
    // therefore serve both as the input and as the expected output of the same row; a key added
    // out of order would break that row.
    constexpr std::string_view kOptions =
        R"({"context":{"project_id":"p","scene_id":"s","take_id":"t"},"destination_ids":{},"destination_paths":{},)"
        R"("preferred_video_encoder":{"kind":"Hardware"}})";
    // `StartRecording` is a tuple variant: its content is an array of exactly two elements, the
    // list of sources and then the options. The empty list of sources is accepted by the reader.
    const std::string start = std::string(R"({"StartRecording":[[],)") + std::string(kOptions) + "]}";
    // One element only: the inner array is the list of sources, and the options are absent.
    const std::string start_one = R"({"StartRecording":[["cam"]]})";
    // The first two elements are valid, so the extra `1` is the sole reason for the refusal.
    const std::string start_three = std::string(R"({"StartRecording":[[],)") + std::string(kOptions) + ",1]}";
    // Optional fields come back as null when the input leaves them out. In `MediaUpdates` the
    // first entry has no `duration` and the second no `offset`, which shows that each entry is
    // filled in on its own.
    run({
        {"LocalCaptureMainMessage", start, start, {}, {}, From::Tree},
        {"LocalCaptureMainMessage", R"({"StopRecording":null})", R"("StopRecording")", {}, {}, From::Tree},
        {"LocalCaptureMainMessage", R"("ResumeRecording")", R"("ResumeRecording")", {}, {}, From::Tree},
        {"LocalCaptureServiceMessage", R"({"ErrorPacket":{"error":{"Other":"x"}}})",
         R"({"ErrorPacket":{"error":{"Other":"x"},"source":null}})", {}, {}, From::Tree},
        {"LocalCaptureServiceMessage", R"({"ErrorPacket":{"error":"SourceNotFound","source":"cam"}})",
         R"({"ErrorPacket":{"error":"SourceNotFound","source":"cam"}})", {}, {}, From::Tree},
        {"LocalCaptureServiceMessage", R"({"StatusUpdate":{"status":{"Recording":{"time":3}}}})",
         R"({"StatusUpdate":{"status":{"Recording":{"time":3.0}}}})", {}, {}, From::Tree},
        {"LocalCaptureServiceMessage", R"({"StatusUpdate":{"status":"Ready"}})",
         R"({"StatusUpdate":{"status":"Ready"}})", {}, {}, From::Tree},
        {"LocalCaptureServiceMessage",
         R"({"MediaUpdates":{"context":{"project_id":"p","scene_id":"s","take_id":"t"},)"
         R"("updates":[{"source_id":"cam","media_id":"m","offset":0.5},{"source_id":"mic","media_id":"n","duration":4}]}})",
         R"({"MediaUpdates":{"context":{"project_id":"p","scene_id":"s","take_id":"t"},"updates":[{"duration":null,)"
         R"("media_id":"m","offset":0.5,"source_id":"cam"},{"duration":4.0,"media_id":"n","offset":null,"source_id":"mic"}]}})",
         {}, {}, From::Tree},
        {"LocalCaptureServiceMessage", R"({"SourceReady":{"source":"cam","extra":[1]}})",
         R"({"SourceReady":{"source":"cam"}})", {}, {}, From::Tree},
    });
    // The length errors of the tuple variant are worded in three ways: three elements give
    // "expected fewer elements", one element gives "invalid length 1", and an empty array is
    // reported as a unit value rather than as length 0. An object is refused even when empty,
    // since the elements are found by position. The other rows name variants that need data but
    // arrive as bare strings.
    fail({
        {"LocalCaptureMainMessage", R"("StartRecording")", "invalid type: unit variant, expected tuple variant",
         From::Tree},
        {"LocalCaptureMainMessage", start_three, "invalid length 3, expected fewer elements in array", From::Tree},
        {"LocalCaptureMainMessage", start_one,
         "invalid length 1, expected tuple variant LocalCaptureMainMessage::StartRecording with 2 elements", From::Tree},
        {"LocalCaptureMainMessage", R"({"StartRecording":[]})",
         "invalid type: unit value, expected tuple variant LocalCaptureMainMessage::StartRecording", From::Tree},
        {"LocalCaptureMainMessage", R"({"StartRecording":{}})",
         "invalid type: map, expected tuple variant LocalCaptureMainMessage::StartRecording", From::Tree},
        {"LocalCaptureServiceMessage", R"({"StatusUpdate":{"status":"Recording"}})",
         "invalid type: unit variant, expected struct variant", From::Tree},
        {"LocalCaptureServiceMessage", R"({"ErrorPacket":{"error":"Other"}})",
         "invalid type: unit variant, expected newtype variant", From::Tree},
        {"LocalCaptureServiceMessage", R"({"SourceReady":{"source":"a"},"StatusUpdate":{"status":"Ready"}})",
         "invalid value: map, expected map with a single key", From::Tree},
    });
}

// The edge cases of the local-capture vocabulary beyond its main forms: data
// on a variant without any, shapes no enumeration takes, a variant name the
// main message does not know, and the readable text of `Other`.
TEST(LocalCaptureMessageForm, ShapesTheVariantsRefuseAndOtherTexts) {
    run({
        {"LocalCaptureServiceMessage", R"({"ErrorPacket":{"error":{"Other":"say \"hi\"\\"},"source":null}})",
         R"({"ErrorPacket":{"error":{"Other":"say \"hi\"\\"},"source":null}})", {},
         R"(ErrorPacket { source: None, error: Other("say \"hi\"\\") })", From::Tree},
        {"LocalCaptureError", R"({"Other":"a\nb\u0001"})", R"({"Other":"a\nb\u0001"})", {}, R"(Other("a\nb\u{1}"))",
         From::Tree},
        {"LocalCaptureSourceConfiguration", R"({"Screen":{"region":null}})", R"({"Screen":{"region":null}})", {},
         "Screen { region: None }", From::Tree},
    });
    // `StopRecording` takes null as its content, as the test above shows, but neither a number nor
    // an empty object. Failures deep inside a message, such as in `status`, `error` or an entry of
    // `updates`, surface with their own text and without the path that led to them.
    fail({
        {"LocalCaptureMainMessage", R"({"StopRecording":5})", "invalid type: integer `5`, expected unit", From::Tree},
        {"LocalCaptureMainMessage", R"({"StopRecording":{}})", "invalid type: map, expected unit", From::Tree},
        {"LocalCaptureMainMessage", "{}", "invalid value: map, expected map with a single key", From::Tree},
        {"LocalCaptureMainMessage", "5", "invalid type: integer `5`, expected string or map", From::Tree},
        {"LocalCaptureMainMessage", "[]", "invalid type: sequence, expected string or map", From::Tree},
        {"LocalCaptureMainMessage", R"("Stopped")",
         "unknown variant `Stopped`, expected one of `StartRecording`, `StopRecording`, `PauseRecording`, "
         "`ResumeRecording`",
         From::Tree},
        {"LocalCaptureServiceMessage", R"({"StatusUpdate":{"status":{}}})",
         "invalid value: map, expected map with a single key", From::Tree},
        {"LocalCaptureServiceMessage", R"({"ErrorPacket":{"error":5}})",
         "invalid type: integer `5`, expected string or map", From::Tree},
        {"LocalCaptureServiceMessage",
         R"({"MediaUpdates":{"context":{"project_id":"p","scene_id":"s","take_id":"t"},"updates":[{"media_id":"m"}]}})",
         "missing field `source_id`", From::Tree},
        {"LocalCaptureArgs", R"({"sources":[]})", "missing field `queue_configuration`", From::Tree},
    });
}

// Besides shapes and tags, reading a sample packet checks that the declared sizes agree with the
// data. The accepted rows sit exactly on the limits, and the refused ones go just past them or use
// numbers large enough to overflow.
TEST(SamplePacketForm, VariantsAndRefusals) {
    // The single plane starts at 0 and has size 3110400, which is exactly the size of the shared
    // buffer. A plane that ends at the buffer's end must be accepted, so a bounds check that used
    // "less than" would fail here. The keys are in field order, and for that reason the same text
    // is also the row's fourth column.
    constexpr std::string_view kShared =
        R"({"width":1920,"height":1080,"time":{"value":0,"timescale":600},"data":{"Shared":{"format":"NV12",)"
        R"("shared_ref":{"scope":"prod.capture","size":3110400,"index":2,"version":7},)"
        R"("planes":[{"offset":0,"size":3110400,"bytes_per_row":1920}]}}})";
    // Both audio rows fit exactly. In the owned one, 1 sample of 6 channels needs the 6 values
    // given. In the shared one, 4 samples of 1 channel at 4 bytes per float need 16 bytes, the
    // size of the buffer. The owned values are floats, so 0.1 comes back as 0.10000000149011612.
    run({
        {"VideoSamplePacket", kShared,
         R"({"data":{"Shared":{"format":"NV12","planes":[{"bytes_per_row":1920,"offset":0,"size":3110400}],)"
         R"("shared_ref":{"index":2,"scope":"prod.capture","size":3110400,"version":7}}},"height":1080,)"
         R"("time":{"timescale":600,"value":0},"width":1920})",
         kShared},
        {"AudioSamplePacket",
         R"({"sample_rate":48000,"channel_layout":{"Custom":6},"format":"PackedF32","time":{"value":0,"timescale":48000},)"
         R"("samples":1,"data":{"Owned":[0.1,0,0,0,0,1]}})",
         R"({"channel_layout":{"Custom":6},"data":{"Owned":[0.10000000149011612,0.0,0.0,0.0,0.0,1.0]},"format":"PackedF32",)"
         R"("sample_rate":48000,"samples":1,"time":{"timescale":48000,"value":0}})"},
        {"AudioSamplePacket",
         R"({"sample_rate":48000,"channel_layout":{"Mono":null},"format":"PackedF32","time":{"value":0,"timescale":48000},)"
         R"("samples":4,"data":{"Shared":{"scope":"a","size":16,"index":0,"version":1}}})",
         R"({"channel_layout":"Mono","data":{"Shared":{"index":0,"scope":"a","size":16,"version":1}},"format":"PackedF32",)"
         R"("sample_rate":48000,"samples":4,"time":{"timescale":48000,"value":0}})"},
    });
    // An unfinished object that ends in a comma. Each text built on it has to add the channel
    // layout, the sample count, the data and the closing brace.
    constexpr std::string_view kAudioHead =
        R"({"sample_rate":48000,"format":"PackedF32","time":{"value":0,"timescale":48000},)";
    // Two stereo samples need 4 values and only 3 are present.
    const std::string owned_short = std::string(kAudioHead) + R"("channel_layout":"Stereo","samples":2,"data":{"Owned":[1,2,3]}})";
    // Three stereo samples at 4 bytes per float take 24 bytes, but the buffer has 16.
    const std::string shared_past = std::string(kAudioHead) +
                                    R"("channel_layout":"Stereo","samples":3,"data":{"Shared":{"scope":"a","size":16,"index":0,"version":1}}})";
    // The true byte count is far beyond 64 bits. Multiplied in 64 bits it would wrap to 2 to the
    // 64th minus 17179869180, which is less than the buffer size of 2 to the 64th minus 1, and the
    // packet would seem to fit. The check must therefore notice the overflow and not just compare
    // the product.
    const std::string overflowing = std::string(kAudioHead) +
                                    R"("channel_layout":{"Custom":4294967295},"samples":18446744073709551615,)"
                                    R"("data":{"Shared":{"scope":"a","size":18446744073709551615,"index":0,"version":1}}})";
    // The count of 0 samples does not excuse the missing list: the tag alone is refused.
    const std::string owned_string = std::string(kAudioHead) + R"("channel_layout":"Mono","samples":0,"data":"Owned"})";
    // The number of values is right for one mono sample, so the refusal concerns the null itself.
    const std::string owned_null = std::string(kAudioHead) + R"("channel_layout":"Mono","samples":1,"data":{"Owned":[null]}})";
    // Ends right after the `data` key, so each text built on it supplies the data and then the
    // brace that closes the packet.
    constexpr std::string_view kVideoHead = R"({"width":2,"height":1,"time":{"value":0,"timescale":1},"data":)";
    // The first plane covers bytes 0 to 8 and fits. The second would end at 10 + 8 = 18 in a
    // buffer of 16. Putting the bad plane second proves that the check goes beyond the first, and
    // the message names it by its index, counted from 0.
    const std::string plane_past = std::string(kVideoHead) +
                                   R"({"Shared":{"format":"BGRA","shared_ref":{"scope":"a","size":16,"index":0,"version":1},)"
                                   R"("planes":[{"offset":0,"size":8,"bytes_per_row":8},{"offset":10,"size":8,"bytes_per_row":8}]}}})";
    // Offset plus size is 8589934590. In 32 bits the sum would wrap to 4294967294, one less than
    // the buffer size, and the plane would pass. The sum has to be formed in a wider type or
    // compared by subtraction.
    const std::string plane_wrap = std::string(kVideoHead) +
                                   R"({"Shared":{"format":"BGRA","shared_ref":{"scope":"a","size":4294967295,"index":0,"version":1},)"
                                   R"("planes":[{"offset":4294967295,"size":4294967295,"bytes_per_row":8}]}}})";
    // 255 is the largest byte, so 256 is an integer outside the range and not a wrong type.
    const std::string byte_256 = std::string(kVideoHead) +
                                 R"({"Owned":{"format":"BGRA","planes":[{"data":[256],"bytes_per_row":4}]}}})";
    // The value is whole and within range, but a number written with a fraction is refused for an
    // integer field.
    const std::string byte_float = std::string(kVideoHead) +
                                   R"({"Owned":{"format":"BGRA","planes":[{"data":[7.0],"bytes_per_row":4}]}}})";
    // A struct may also be given as an array of its fields in order, and then the length has to
    // match: `[2,1]` is refused for having 2 of 4 elements, not for being an array. A format with
    // one variant is reported as "expected" that name, without "one of".
    fail({
        // Data a consumer would read past its end is refused when the packet is read.
        {"AudioSamplePacket", owned_short, "invalid length 3, expected 2 samples of 2 channels"},
        {"AudioSamplePacket", shared_past,
         "invalid value: 3 samples of 2 channels, expected samples inside the shared buffer of 16 bytes"},
        {"AudioSamplePacket", overflowing,
         "invalid value: 18446744073709551615 samples of 4294967295 channels, expected samples inside the shared "
         "buffer of 18446744073709551615 bytes"},
        {"VideoSamplePacket", plane_past,
         "invalid value: plane 1 at offset 10 of size 8, expected a plane inside the shared buffer of 16 bytes"},
        {"VideoSamplePacket", plane_wrap,
         "invalid value: plane 0 at offset 4294967295 of size 4294967295, expected a plane inside the shared buffer "
         "of 4294967295 bytes"},
        {"AudioSamplePacket", owned_string, "invalid type: unit variant, expected newtype variant"},
        {"AudioSamplePacket", owned_null, "invalid type: null, expected f32"},
        {"VideoSamplePacket", byte_256, "invalid value: integer `256`, expected u8"},
        {"VideoSamplePacket", byte_float, "invalid type: floating point `7.0`, expected u8"},
        {"VideoSamplePacket", R"({"width":2,"height":1,"data":{"Owned":{"format":"BGRA","planes":[]}}})",
         "missing field `time`"},
        {"VideoSamplePacket", "[2,1]", "invalid length 2, expected struct VideoSamplePacket with 4 elements"},
        {"SharedBufferRef", R"(["a",1,2])", "invalid length 3, expected struct SharedBufferRef with 4 elements"},
        {"VideoSampleFormat", R"("YUY2")", "unknown variant `YUY2`, expected one of `BGRA`, `RGBA`, `NV12`"},
        {"AudioSampleChannelLayout", R"("Custom")", "invalid type: unit variant, expected newtype variant"},
        {"AudioSampleFormat", R"("F32")", "unknown variant `F32`, expected `PackedF32`"},
        {"VideoSamplePacketData", R"("Shared")", "invalid type: unit variant, expected struct variant"},
    });
    // A sample that is not finite has no JSON number: it is written as null,
    // which no reader takes back.
    AudioSamplePacket packet;
    packet.samples = 1;
    packet.data = AudioSamplePacketData{std::vector<float>{std::nanf("")}};
    const std::string text = to_tree_text(packet);
    EXPECT_NE(text.find(R"("Owned":[null])"), std::string::npos) << text;
    // Writing and reading are not symmetric for such a packet: the writer gives a text, and the
    // reader refuses it because of the null.
    EXPECT_FALSE(from_json_text<AudioSamplePacket>(text).has_value());
}

// The picker's messages appear here in the three forms they take: externally tagged results,
// events tagged by `kind`, and the state sent to the page, first as JSON and then as a script that
// carries this JSON in a string.
TEST(ScreenPickerForm, ResultStateAndEvents) {
    // The numbers run from 1 to 12 without repeats, so two fields swapped by the reader or a
    // writer would show up in the text. The keys are in field order, which differs from the sorted
    // order expected from the tree.
    constexpr std::string_view kRegion =
        R"({"display_id":"d1","logical_x":1,"logical_y":2,"logical_width":3,"logical_height":4,"logical_absolute_x":5,)"
        R"("logical_absolute_y":6,"physical_x":7,"physical_y":8,"physical_width":9,"physical_height":10,)"
        R"("physical_absolute_x":11,"physical_absolute_y":12})";
    const std::string success = R"({"Success":{"Region":)" + std::string(kRegion) + "}}";
    std::string missing = success;
    // The text cut out includes its leading comma, which leaves valid JSON, so the refusal is
    // about the missing field and not about syntax. If the field order in `kRegion` changed and
    // the text were not found, `replace` would throw.
    missing.replace(missing.find(R"(,"physical_height":10)"), std::string_view(R"(,"physical_height":10)").size(), "");
    // A variant with no fields accepts both `{}` and `[]` and is written as `{}`. The region may
    // come as an array, read by position: `[0,10,20,30,40]` is window id 0, x 10, y 20, width 30
    // and height 40. The position of `kind` does not matter, and the absent `aspect_ratio_lock` is
    // written as null.
    run({
        {"ScreenPickerResult", R"("Canceled")", R"("Canceled")", R"("Canceled")", {}, From::Text},
        {"ScreenPickerResult", R"({"Canceled":null})", R"("Canceled")", {}, {}, From::Text},
        {"ScreenPickerResult", R"({"Error":"UI Error: x"})", R"({"Error":"UI Error: x"})", {}, {}, From::Text},
        {"ScreenPickerResult", R"({"Success":{"Screen":{}}})", R"({"Success":{"Screen":{}}})", {}, {}, From::Text},
        {"ScreenPickerResult", R"({"Success":{"Screen":[]}})", R"({"Success":{"Screen":{}}})", {}, {}, From::Text},
        {"ScreenPickerResult", success,
         R"({"Success":{"Region":{"display_id":"d1","logical_absolute_x":5,"logical_absolute_y":6,"logical_height":4,)"
         R"("logical_width":3,"logical_x":1,"logical_y":2,"physical_absolute_x":11,"physical_absolute_y":12,)"
         R"("physical_height":10,"physical_width":9,"physical_x":7,"physical_y":8}}})",
         success, {}, From::Text},
        {"ScreenPickerUIEvent", R"({"x":1,"kind":"Confirm"})", R"({"kind":"Confirm"})", {}, {}, From::Text},
        {"ScreenPickerUIEvent", R"({"kind":"UpdateRegionAspectRatioLock"})",
         R"({"aspect_ratio_lock":null,"kind":"UpdateRegionAspectRatioLock"})", {}, {}, From::Text},
        {"ScreenPickerUIEvent", R"({"kind":"UpdateRegion","region":[0,10,20,30,40]})",
         R"({"kind":"UpdateRegion","region":{"height":40,"width":30,"window_id":0,"x":10,"y":20}})",
         R"({"kind":"UpdateRegion","region":{"window_id":0,"x":10,"y":20,"width":30,"height":40}})", {}, From::Text},
    });
    // `Cancelled` with two l's is refused for a picker result. An `Error` event needs its `error`
    // field, while the aspect ratio event above may leave out its own. The mode is an object with
    // a `kind` key, so the bare string `"Region"` is refused although it names a valid mode. A
    // region given as an array needs all 13 elements in place.
    fail({
        {"ScreenPickerResult", R"({"Canceled":1})", "invalid type: integer `1`, expected unit", From::Text},
        {"ScreenPickerResult", R"({"Success":"Screen"})", "invalid type: unit variant, expected struct variant",
         From::Text},
        {"ScreenPickerResult", R"("Success")", "invalid type: unit variant, expected newtype variant", From::Text},
        {"ScreenPickerResult", R"({"Cancelled":null})",
         "unknown variant `Cancelled`, expected one of `Success`, `Error`, `Canceled`", From::Text},
        {"ScreenPickerResult", R"({"Error":"x","Canceled":null})", "expected value", From::Text},
        {"ScreenPickerResult", missing, "missing field `physical_height`", From::Text},
        {"ScreenPickerResult", R"({"Success":{"Region":["d1",1,2]}})",
         "invalid length 3, expected struct variant ScreenPickerSelection::Region with 13 elements", From::Text},
        {"ScreenPickerUIEvent", R"({"kind":"UpdateRegion","region":{"window_id":0,"x":10.5,"y":0,"width":1,"height":1}})",
         "invalid type: floating point `10.5`, expected i32", From::Text},
        {"ScreenPickerUIEvent", R"({"region":null})", "missing field `kind`", From::Text},
        {"ScreenPickerUIEvent", R"({"kind":"Close"})",
         "unknown variant `Close`, expected one of `Cancel`, `Confirm`, `UpdateRegion`, `UpdateRegionAspectRatioLock`, "
         "`Error`",
         From::Text},
        {"ScreenPickerUIEvent", R"({"kind":"Error"})", "missing field `error`", From::Text},
        {"ScreenPickerMode", R"("Region")", "invalid type: string \"Region\", expected internally tagged enum ScreenPickerMode",
         From::Text},
        {"ScreenPickerMode", R"({"kind":"Area"})", "unknown variant `Area`, expected one of `Screen`, `Window`, `Region`",
         From::Text},
    });
    ScreenPickerState state;
    state.mode = ScreenPickerMode::Region;
    // The x of -1920 shows that positions are signed; a window or display can lie to the left of
    // the origin.
    state.windows.push_back(ScreenPickerStateWindow{0, "say \"hi\"\\", -1920, 0, 1920, 1080});
    // This text keeps the order of the fields, with `mode` first, unlike the sorted text made from
    // a tree. The two members not set here are written as null and not left out.
    EXPECT_EQ(to_json_text(state),
              R"({"mode":{"kind":"Region"},"windows":[{"id":0,"display_id":"say \"hi\"\\","x":-1920,"y":0,)"
              R"("width":1920,"height":1080}],"current_region":null,"region_aspect_ratio_lock":null})");
    // The JSON escapes first, the script string's escapes over them.
    state.windows.clear();
    state.windows.push_back(ScreenPickerStateWindow{0, "a\"\xE2\x80\xA8", 0, 0, 1, 1});
    // Infinity has no JSON number, so the page receives null, the same as when no lock is set.
    state.region_aspect_ratio_lock = std::numeric_limits<float>::infinity();
    EXPECT_EQ(picker_state_script(state),
              R"(window.stateManager.updateState("{\"mode\":{\"kind\":\"Region\"},\"windows\":[{\"id\":0,)"
              R"(\"display_id\":\"a\\\"\u{2028}\",\"x\":0,\"y\":0,\"width\":1,\"height\":1}],\"current_region\":null,)"
              R"(\"region_aspect_ratio_lock\":null}"))");
}

// Where a script string literal that starts at `text[0]` ends, as a script
// engine reads it.
std::size_t literal_end(std::string_view text) {
    // Starts at 1 to step over the opening quote, which would otherwise be taken for the closing
    // one.
    std::size_t i = 1;
    while (i < text.size() && text[i] != '"') {
        // A backslash and the character after it count as one unit, so the quote in `\"` does not
        // end the literal, while the quote after `\\` does.
        i += text[i] == '\\' ? 2 : 1;
    }
    // The index of the closing quote. Without one the result is at or past the end of the text: a
    // final backslash steps to one past the size. The comparison in the test below then fails, and
    // nothing is read out of bounds.
    return i;
}

// Window and display names come from other programs: whatever byte that is
// not ASCII a name holds, and whatever follows it, the script's string ends
// where it should, and the script is valid UTF-8.
TEST(ScreenPickerScript, EveryBytePairStaysInsideTheString) {
    // Stops before the opening quote of the argument, so that the rest of the script starts with
    // that quote, as `literal_end` expects.
    const std::string prefix = "window.stateManager.updateState(";
    ScreenPickerState state;
    state.mode = ScreenPickerMode::Region;
    state.windows.push_back(ScreenPickerStateWindow{0, "", 0, 0, 1, 1});
    // 128 first bytes times 256 second bytes give 32768 names. The counters are ints because a
    // byte-sized one could not reach the bound of 256 and the loop would not end.
    for (int first = 0x80; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            // The quote and backslash after the pair are what a decoder could wrongly swallow. For
            // example, the first byte 0xF0 announces three more bytes; with a valid second byte,
            // the next two would be the quote and the backslash, and their escapes would be lost.
            // The list of characters also carries a second byte of 0, where a C string would end.
            state.windows[0].display_id = {static_cast<char>(first), static_cast<char>(second), '"', '\\', 'x'};
            const std::string script = picker_state_script(state);
            ASSERT_TRUE(script.starts_with(prefix + "\"")) << first << " " << second;
            // The name itself is often not valid UTF-8, so this holds only if the bad bytes are
            // replaced on the way into the script.
            ASSERT_TRUE(quorel_sys::is_valid_utf8(script)) << first << " " << second;
            // The script ends in a quote and a parenthesis, so the closing quote has to be at the
            // size minus 2. A smaller index means that a quote from the name ended the string
            // early; a larger one means that an escape consumed the real closing quote.
            ASSERT_EQ(prefix.size() + literal_end(std::string_view(script).substr(prefix.size())), script.size() - 2)
                << first << " " << second << ": " << script;
        }
    }
    // Whole characters pass as they are; a lone lead byte becomes U+FFFD.
    state.windows[0].display_id = "\xF0\x9F\x98\x80 \xC3";
    EXPECT_NE(picker_state_script(state).find("\xF0\x9F\x98\x80 \\u{fffd}"), std::string::npos)
        << picker_state_script(state);
}

TEST(ThumbnailAndWebResponseForm, RecordsReadFromText) {
    // Image bytes are a plain array of numbers. `UserMeResponse` can also be read from an array by
    // position, with the picture address third. Optional fields that are absent come back as null,
    // and unknown keys are dropped whatever they hold, including the nested value under `x` and
    // the extra `nightly`.
    run({
        {"Thumbnail", R"({"format":"Jpeg","bytes":[255,216,255],"width":2,"height":1})",
         R"({"bytes":[255,216,255],"format":"Jpeg","height":1,"width":2})",
         R"({"format":"Jpeg","bytes":[255,216,255],"width":2,"height":1})"},
        {"Thumbnail", R"({"bytes":[],"format":{"Jpeg":null},"height":1,"width":2})",
         R"({"bytes":[],"format":"Jpeg","height":1,"width":2})"},
        {"UserMeResponse", R"({"id":"u","email":"a@b","x":{"y":[1,{}]}})", R"({"email":"a@b","id":"u","picture_url":null})",
         R"({"id":"u","email":"a@b","picture_url":null})", {}, From::Text},
        {"UserMeResponse", R"( ["u","a@b",null] )", R"({"email":"a@b","id":"u","picture_url":null})", {}, {},
         From::Text},
        {"FeedbackReportResponse", R"({"reportId":"r"})", R"({"attachmentUploadUrl":null,"reportId":"r"})",
         R"({"reportId":"r","attachmentUploadUrl":null})", {}, From::Text},
        {"FeedbackReportResponse", R"({"reportId":"r","attachmentUploadUrl":""})",
         R"({"attachmentUploadUrl":"","reportId":"r"})", {}, {}, From::Text},
        {"VersionInfo", R"({"alpha":"0.9.0","beta":"","stable":"0.8.2","nightly":"x"})",
         R"({"alpha":"0.9.0","beta":"","stable":"0.8.2"})", {}, {}, From::Text},
    });
    // Leaving out an optional field is allowed, but a value of the wrong type in it is not:
    // `picture_url` 5 is refused. The key is `reportId` in exactly this spelling, so `report_id`
    // counts as an unknown key and the required field is reported missing. Anything but blanks
    // after the closing brace is an error, even another complete object.
    fail({
        {"Thumbnail", R"({"format":"Png","bytes":[],"width":1,"height":1})", "unknown variant `Png`, expected `Jpeg`"},
        {"Thumbnail", R"({"format":"Jpeg","bytes":[300],"width":1,"height":1})",
         "invalid value: integer `300`, expected u8"},
        {"Thumbnail", R"({"format":"Jpeg","bytes":[-1],"width":1,"height":1})",
         "invalid value: integer `-1`, expected u8"},
        {"UserMeResponse", R"({"id":"u","email":"a@b","picture_url":5})", "invalid type: integer `5`, expected a string",
         From::Text},
        {"UserMeResponse", R"({"id":"u","email":5})", "invalid type: integer `5`, expected a string", From::Text},
        {"FeedbackReportResponse", R"({"report_id":"r"})", "missing field `reportId`", From::Text},
        {"VersionInfo", R"({"alpha":"1","stable":"2"})", "missing field `beta`", From::Text},
        {"VersionInfo", R"({"alpha":"1","beta":"2","stable":{}})", "invalid type: map, expected a string", From::Text},
        {"VersionInfo", R"({"alpha":"1","beta":"2","stable":"3"} {})", "trailing characters", From::Text},
        {"UserMeResponse", R"({"id":"u","id":"v","email":"a"})", "duplicate field `id`", From::Text},
    });
}

}  // namespace
}  // namespace quorel_store
