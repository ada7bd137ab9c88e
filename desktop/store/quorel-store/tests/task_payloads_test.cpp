// The typed task payloads of the store's task types, the task request form
// with its hash, and the scripts and projects they carry.

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "form_cases.hpp"
#include "model_random.hpp"
#include "quorel_json/codec.hpp"
#include "quorel_store/task_payloads.hpp"
#include "quorel_task/request.hpp"

namespace quorel_store {
namespace {

// Reads one payload from text; read_payload chooses the concrete type from the "type" member
// within the given family and stores it through the captured reference. A failed read is recorded
// without ending the test, so callers assert that the pointer is not null before they use it.
std::unique_ptr<quorel_task::TaskPayload> read_payload_text(std::string_view text, quorel_task::Family family) {
    std::unique_ptr<quorel_task::TaskPayload> payload;
    auto status = quorel_json::read_text(
        text, [&](quorel_json::Source& source) { return quorel_task::read_payload(source, family, payload); });
    // The streamed operand is evaluated only when the expectation fails, so error() is not called
    // on a successful status.
    EXPECT_TRUE(status.has_value()) << status.error().to_string();
    return payload;
}

// Writes through a tree, which yields the keys in name order; payload_text instead puts "type"
// first and keeps the order of the fields.
std::string tree_text(const quorel_task::TaskPayload& payload) {
    quorel_json::TreeWriter writer;
    quorel_task::write_payload(writer, payload);
    return quorel_json::write_text(writer.take());
}

// Returns the message of a failed read, or "ok" if the text was accepted, so a case that
// unexpectedly succeeds shows up as a plain mismatch. The flag selects the route, and both routes
// share one reader. The tree route parses first, so its text has to be well-formed JSON.
std::string payload_error(std::string_view text, quorel_task::Family family, bool tree) {
    std::unique_ptr<quorel_task::TaskPayload> payload;
    auto reader = [&](quorel_json::Source& source) { return quorel_task::read_payload(source, family, payload); };
    auto status = tree ? quorel_json::read_tree(*quorel_json::parse_text(text), reader)
                       : quorel_json::read_text(text, reader);
    return status ? std::string("ok") : status.error().message;
}

// The request of a camera permission, as it travels inside a worker message,
// with the hashes that b3sum gives for "\"Camera\"" and for
// "request_permissions:" followed by that digest.
TEST(TaskRequestForm, PermissionRequestRoundTripsWithItsHash) {
    // The variant is hashed as the bare string "Camera", quotes included, although the request
    // writes it as "Camera":null beside its type. A change to the text that is hashed therefore
    // shows up here even if the written form stays the same.
    constexpr std::string_view kArgsHash = "95d981485418f4cf937173a4beabcdc0b3c7849b01e2dbbaa0c14d1d516d8fb8";
    constexpr std::string_view kRequestHash = "17f00687915e3fdbdc87537e847bed1d9bbbd5623b5b0098661c46cf3e49bb05";
    // The arguments after the payload are the priority, the poisonous flag and max_concurrency, as
    // the expected text shows with "Normal", false and 4.
    auto request = quorel_task::make_request(7, "request_permissions", make_args(RequestPermissionsTaskArgs::Camera),
                                             quorel_task::TaskPriority::Normal, false, 4);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->args->hash().value(), kArgsHash);
    EXPECT_EQ(request->hash, kRequestHash);
    EXPECT_EQ(request->args->affinity(), (quorel_task::Affinity{{"request_permissions", "true"}}));
    // In the tree's name order "Camera" comes before "type", because capital letters sort before
    // small ones. The reader must thus find the type even when it is not the first key.
    const std::string expected = std::string(R"({"args":{"Camera":null,"type":"RequestPermissionsTaskArgs"},"hash":")") +
                                 std::string(kRequestHash) +
                                 R"(","id":7,"kind":"request_permissions","max_concurrency":4,"poisonous":false,)"
                                 R"("priority":"Normal"})";
    quorel_json::TreeWriter writer;
    write_json(writer, *request);
    EXPECT_EQ(quorel_json::write_text(writer.take()), expected);
    quorel_task::TaskRequest read;
    // Reading into an empty request and writing it again must give the same text, which covers the
    // id, the priority and the limits as well as the arguments.
    ASSERT_TRUE(quorel_json::read_tree(*quorel_json::parse_text(expected),
                                       [&](quorel_json::Source& s) { return read_json(s, read); }));
    quorel_json::TreeWriter again;
    write_json(again, read);
    EXPECT_EQ(quorel_json::write_text(again.take()), expected);
    // This hash is computed from the arguments that were read, so it shows that the variant itself
    // survived and not just the hash string in the message.
    EXPECT_EQ(read.args->hash().value(), kArgsHash);
}

// Work on one file stays with the workers of that file; the kinds without
// a file have one scope each. Priority and id never enter the hash.
TEST(TaskRequestForm, AffinitiesAndHashesOfTheKinds) {
    const quorel_task::Affinity waveform{{"compute_waveform", "/m/a.mp4"}};
    EXPECT_EQ(make_args(ComputeWaveformTaskArgs{FilePath{"/m/a.mp4"}})->affinity(), waveform);
    // An affinity never fails on a bad path here: the byte ff is replaced by ef bf bd, the UTF-8
    // form of the replacement character. Hashing or writing a path that is not UTF-8 gives an
    // error instead.
    EXPECT_EQ(make_args(ComputeThumbnailTaskArgs{FilePath{"/m/\xff.mp4"}, 1.0})->affinity(),
              (quorel_task::Affinity{{"compute_thumbnail", "/m/\xef\xbf\xbd.mp4"}}));
    EXPECT_EQ(make_args(RecoverMediaTaskArgs{FilePath{"/m/a.mp4"}})->affinity(),
              (quorel_task::Affinity{{"recover_media", "/m/a.mp4"}}));
    EXPECT_EQ(make_args(CheckPermissionsTaskArgs{})->affinity(), (quorel_task::Affinity{{"check_permissions", "true"}}));
    // The source id "s1" does not enter the affinity, so thumbnails of different sources share one
    // scope.
    EXPECT_EQ(make_args(SourceThumbnailTaskArgs{"s1"})->affinity(), (quorel_task::Affinity{{"source_thumbnail", "true"}}));
    // Transcription names three files and still has a single scope; it is not keyed by the media
    // path as the waveform is.
    EXPECT_EQ(make_args(TranscribeMediaTaskArgs{FilePath{"a"}, FilePath{"w"}, FilePath{"s"}})->affinity(),
              (quorel_task::Affinity{{"transcribe_media", "true"}}));

    // The id, the poisonous flag and the limit stay fixed, so two hashes from this helper can
    // differ only through the kind, the arguments or the priority.
    auto request = [](std::string kind, std::unique_ptr<quorel_task::TaskArgs> args, quorel_task::TaskPriority priority) {
        return quorel_task::make_request(1, std::move(kind), std::move(args), priority, false, 2)->hash;
    };
    using quorel_task::TaskPriority;
    const auto normal = request("compute_waveform", make_args(ComputeWaveformTaskArgs{FilePath{"/a"}}), TaskPriority::Normal);
    EXPECT_EQ(normal, request("compute_waveform", make_args(ComputeWaveformTaskArgs{FilePath{"/a"}}), TaskPriority::Critical));
    // Both argument types hold nothing but the same path, so the kind that goes into the request
    // hash is what keeps the two tasks apart.
    EXPECT_NE(normal, request("recover_media", make_args(RecoverMediaTaskArgs{FilePath{"/a"}}), TaskPriority::Normal));
    // The time is part of the arguments, so thumbnails of one file at 1.0 and 2.0 must not count
    // as the same task.
    EXPECT_NE(request("compute_thumbnail", make_args(ComputeThumbnailTaskArgs{FilePath{"/a"}, 1.0}), TaskPriority::Normal),
              request("compute_thumbnail", make_args(ComputeThumbnailTaskArgs{FilePath{"/a"}, 2.0}), TaskPriority::Normal));
    // b3sum of "{}".
    EXPECT_EQ(make_args(CheckPermissionsTaskArgs{})->hash().value(),
              "6e46dd10defc9b56c29a6ec56b508c21f54c08192194e4df25bf36f0c9c3c279");
}

// A text is read and written back, then the payload goes through a tree and is written once more;
// both results must equal the input byte for byte. The case texts therefore have to be spelled
// just as the writer prints them, with "type" first, fields in their order, nulls written out and
// whole floats as 30.0.
TEST(TaskPayloadForms, EveryFamilyReadsAndWritesItsTypes) {
    using quorel_task::Family;
    struct Case {
        Family family;
        std::string_view text;  // the straight typed form
    };
    for (const Case& c : {
             // The type name sits in the same object as the payload's own members. For an
             // enumeration the variant's key stands beside it, as in "Microphone":null or
             // "Progress":0.25. Optional fields such as whisper_model_sha256 and warning appear
             // once as null and once with a value, since both must survive.
             Case{Family::Args, R"({"type":"CheckPermissionsTaskArgs"})"},
             Case{Family::Args, R"({"type":"ComputeThumbnailTaskArgs","path":"/v/a.mp4","time":2.5})"},
             Case{Family::Args, R"({"type":"ComputeWaveformTaskArgs","path":"/v/a.wav"})"},
             Case{Family::Args, R"({"type":"RecoverMediaTaskArgs","path":"/v/a.mov"})"},
             Case{Family::Args, R"({"type":"RequestPermissionsTaskArgs","Microphone":null})"},
             Case{Family::Args, R"({"type":"SourceThumbnailTaskArgs","source_id":"screen:0"})"},
             Case{Family::Args,
                  R"({"type":"TranscribeMediaTaskArgs","media_path":"m","whisper_model_path":"w",)"
                  R"("silero_vad_model_path":"s","whisper_model_sha256":null})"},
             Case{Family::Args,
                  R"({"type":"TranscribeMediaTaskArgs","media_path":"m","whisper_model_path":"w",)"
                  R"("silero_vad_model_path":"s","whisper_model_sha256":"0a1b"})"},
             Case{Family::Result,
                  R"({"type":"CheckPermissionsTaskResult","camera":true,"microphone":true,"screen":true,)"
                  R"("accessibility":false})"},
             Case{Family::Result,
                  R"({"type":"ComputeThumbnailTaskResult","thumbnail":{"format":"Jpeg","bytes":[255,216,0],)"
                  R"("width":200,"height":113}})"},
             Case{Family::Result, R"({"type":"ComputeWaveformTaskResult","waveform":[]})"},
             Case{Family::Result, R"({"type":"ExportRecordingsTaskResult","export_dir":"/out/Demo"})"},
             Case{Family::Result, R"({"type":"ExportTimelineTaskResult","export_dir":"/out/Demo"})"},
             Case{Family::Result, R"({"type":"ExportVideoTaskResult","output_path":"/out/Demo.mp4"})"},
             Case{Family::Result, R"({"type":"RecoverMediaTaskResult","duration":12.04,"warning":null})"},
             Case{Family::Result,
                  R"({"type":"RecoverMediaTaskResult","duration":6.5,"warning":"Recovered 6.5 s of this recording"})"},
             Case{Family::Result, R"({"type":"RequestPermissionsTaskResult","granted":true})"},
             Case{Family::Result, R"({"type":"SourceThumbnailTaskResult","data":[137,80,78,71]})"},
             Case{Family::Result,
                  R"({"type":"TranscribeMediaTaskResult","transcription":{"segments":[{"tokens":)"
                  R"([{"text":"Hi","start":0.0,"end":0.5}]}]}})"},
             Case{Family::Update, R"({"type":"ExportRecordingsTaskUpdate","Progress":{"percentage":0.625}})"},
             Case{Family::Update, R"({"type":"ExportTimelineTaskUpdate","Progress":{"percentage":0.8}})"},
             Case{Family::Update, R"({"type":"ExportVideoTaskUpdate","Progress":{"time":30.0,"total_time":120.0}})"},
             Case{Family::Update, R"({"type":"RecoverMediaTaskUpdate","Progress":0.25})"},
             Case{Family::Update, R"({"type":"TranscribeMediaTaskUpdate","Progress":{"percentage":0.42}})"},
             Case{Family::Update, R"({"type":"VoidTaskUpdate"})"},
         }) {
        // Adds the text of the current case to a failure message, as the expectations below share
        // the same lines for all cases.
        SCOPED_TRACE(c.text);
        auto payload = read_payload_text(c.text, c.family);
        // Leaves the test before the pointer is used below. It also ends the loop, so later cases
        // do not run after such a failure.
        ASSERT_NE(payload, nullptr);
        EXPECT_EQ(quorel_task::payload_text(*payload).value(), c.text);
        // Through a tree the keys come in name order and read the same.
        auto from_tree = quorel_json::parse_text(tree_text(*payload));
        std::unique_ptr<quorel_task::TaskPayload> again;
        ASSERT_TRUE(quorel_json::read_tree(*from_tree, [&](quorel_json::Source& source) {
            return quorel_task::read_payload(source, c.family, again);
        }));
        // The tree puts the thumbnail arguments in the order path, time, type; writing the payload
        // read from it must bring "type" back to the front.
        EXPECT_EQ(quorel_task::payload_text(*again).value(), c.text);
    }
}

TEST(TaskPayloadForms, Failures) {
    using quorel_task::Family;
    struct Case {
        Family family;
        std::string_view text;
        std::string_view error;
        // No case below sets this flag, so all of them are read through a tree.
        bool tree = true;
    };
    for (const Case& c : {
             // Names are looked up within the family, so an Args type is unknown among the
             // results. Once the type is set aside, RequestPermissionsTaskArgs must have exactly
             // one key left; Camera and Screen together are too many. A bad value is reported
             // before an absent field: the CheckPermissionsTaskResult case also lacks
             // accessibility, yet the message is about screen. An update type without variants
             // rejects any name, even "Progress".
             Case{Family::Result, R"({"type":"ExportVideoTaskArgs"})",
                  "unknown variant `ExportVideoTaskArgs`, expected one of `CheckPermissionsTaskResult`, "
                  "`ComputeThumbnailTaskResult`, `ComputeWaveformTaskResult`, `ExportRecordingsTaskResult`, "
                  "`ExportTimelineTaskResult`, `ExportVideoTaskResult`, `RecoverMediaTaskResult`, "
                  "`RequestPermissionsTaskResult`, `SourceThumbnailTaskResult`, `TranscribeMediaTaskResult`"},
             Case{Family::Args, R"({"Camera":null,"Screen":null,"type":"RequestPermissionsTaskArgs"})",
                  "invalid value: map, expected map with a single key"},
             Case{Family::Args, R"({"type":"RequestPermissionsTaskArgs","microphone":null})",
                  "unknown variant `microphone`, expected one of `Screen`, `Camera`, `Microphone`, `Accessibility`"},
             Case{Family::Args, R"({"type":"ComputeThumbnailTaskArgs","path":"a"})", "missing field `time`"},
             Case{Family::Args, R"({"type":"ComputeThumbnailTaskArgs","path":5,"time":0})",
                  "invalid type: integer `5`, expected path string"},
             Case{Family::Args, R"({"type":"ExportVideoTaskArgs","output_path":"a","project":[]})",
                  "invalid length 0, expected struct Project with 21 elements"},
             Case{Family::Result, R"({"type":"CheckPermissionsTaskResult","camera":true,"microphone":true,"screen":1})",
                  "invalid type: integer `1`, expected a boolean"},
             Case{Family::Result, R"({"type":"ComputeWaveformTaskResult","waveform":[256]})",
                  "invalid value: integer `256`, expected u8"},
             Case{Family::Update, R"({"type":"ComputeWaveformTaskUpdate","Progress":0.5})",
                  "unknown variant `Progress`, there are no variants"},
             Case{Family::Update, R"({"type":"TranscribeMediaTaskUpdate","Progress":0.5})",
                  "invalid type: floating point `0.5`, expected struct variant TranscribeMediaTaskUpdate::Progress"},
             Case{Family::Update, R"({"type":"ExportVideoTaskUpdate","Progress":"x"})",
                  "invalid type: string \"x\", expected struct variant ExportVideoTaskUpdate::Progress"},
             Case{Family::Update, R"({"type":"RecoverMediaTaskUpdate","Stall":0.5})",
                  "unknown variant `Stall`, expected `Progress`"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(payload_error(c.text, c.family, c.tree), c.error);
    }
}

TEST(TaskPayloadForms, TakingOutUpdatesAndResults) {
    // The update is held by its base type, as a receiver would have it, so take_update has to
    // check the concrete type at run time.
    std::shared_ptr<const quorel_task::TaskUpdate> update =
        make_update(TranscribeMediaTaskUpdate{TranscribeMediaTaskUpdate::Progress{0.5F}});
    // On a mismatch the error names the update type that was asked for, not the one that is held.
    auto wrong = quorel_task::take_update<ExportVideoTaskUpdate>(update, kExportVideoTask);
    EXPECT_EQ(wrong.error(), "update is not of type quorel::tasks::export_video::ExportVideoTask::Update");
    auto right = quorel_task::take_update<TranscribeMediaTaskUpdate>(update, kTranscribeMediaTask);
    ASSERT_TRUE(right.has_value());
    // The value 0.5 has an exact binary form, so comparing the floats for equality is sound.
    EXPECT_EQ(right->get_if<TranscribeMediaTaskUpdate::Progress>()->percentage, 0.5F);
    std::shared_ptr<const quorel_task::TaskResult> result = make_result(RequestPermissionsTaskResult{true});
    // The kind passed by the caller goes into the message, here check_permissions, although the
    // result belongs to request_permissions.
    EXPECT_EQ(quorel_task::take_result<CheckPermissionsTaskResult>(result, "check_permissions").error(),
              "Executor returned a result of unexpected type for task check_permissions");
}

// A random project with several scenes, carried by an export.
Project several_scenes() {
    // Tries seeds upwards from 1 until a project has at least three scenes and two medias. The
    // loop has no upper bound, so it relies on randomize being able to produce such sizes; a
    // change to the generator that makes them impossible would hang the test.
    for (std::uint64_t seed = 1;; ++seed) {
        Random random(seed);
        Project project;
        randomize(random, project);
        if (project.scenes.size() >= 3 && project.medias.size() >= 2) {
            return project;
        }
    }
}

TEST(TaskPayloadForms, ExportArgumentsCarryTheWholeProject) {
    const Project project = several_scenes();
    auto args = make_args(ExportVideoTaskArgs{project, "/home/u/Videos/Demo.mp4", VideoEncoderKind::Hardware});
    // An export has two affinity entries, one for its kind and one for the project's id, so it is
    // tied to its project as well as to other exports.
    EXPECT_EQ(args->affinity(), (quorel_task::Affinity{{"export_video", "true"}, {"project", project.id}}));
    const std::string text = quorel_task::payload_text(*args).value();
    auto read = read_payload_text(text, quorel_task::Family::Args);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(quorel_task::payload_text(*read).value(), text);
    // The cast is unchecked; it holds because the text was written from ExportVideoTaskArgs and
    // names that type.
    const auto* value = static_cast<const ExportVideoTaskArgs*>(read->value());
    // Equal texts alone would not reveal a field that is never written, since it would be absent
    // from both. Comparing the projects does.
    EXPECT_EQ(value->project, project);
    // Through a tree, as a worker message carries it.
    const std::string tree = tree_text(*args);
    // The pointer is typed as TaskArgs, which tells read_payload the family, so this overload
    // takes no Family argument.
    std::unique_ptr<quorel_task::TaskArgs> from_tree;
    ASSERT_TRUE(quorel_json::read_tree(*quorel_json::parse_text(tree), [&](quorel_json::Source& source) {
        return quorel_task::read_payload(source, from_tree);
    }));
    EXPECT_EQ(tree_text(*from_tree), tree);
    // The tree reorders the keys, yet the hash must not change: sender and receiver have to agree
    // on it although the message's key order differs from the straight form.
    EXPECT_EQ(from_tree->hash().value(), args->hash().value());
    // The same project built in another order hashes the same.
    Project reversed = project;
    // Only the scenes are rebuilt, inserted from last to first; with at least three of them the
    // insertion order really differs. The hash may depend on the contents but not on that order,
    // or equal exports would count as different tasks.
    reversed.scenes.clear();
    for (auto scene = project.scenes.rbegin(); scene != project.scenes.rend(); ++scene) {
        reversed.scenes.emplace(scene->first, scene->second);
    }
    auto other = make_args(ExportVideoTaskArgs{reversed, "/home/u/Videos/Demo.mp4", VideoEncoderKind::Hardware});
    EXPECT_EQ(other->hash().value(), args->hash().value());
}

TEST(TaskPayloadForms, PathsThatAreNotTextFailTheWholePayload) {
    // The byte c3 opens a two-byte sequence, but 28 is an opening parenthesis and not a
    // continuation byte, so the path is invalid. Building the arguments still succeeds; the error
    // appears when they are hashed or written.
    auto args = make_args(ComputeWaveformTaskArgs{"/media/\xc3\x28.wav"});
    EXPECT_EQ(args->hash().error().message, "path contains invalid UTF-8 characters");
    EXPECT_EQ(quorel_task::payload_text(*args).error().message, "path contains invalid UTF-8 characters");
}

// The script of a heading, a paragraph with a bold word and a list of two
// items, as the database keeps it.
constexpr std::string_view kScript =
    R"({"selection":null,"content":[)"
    R"({"type":"heading","level":1,"content":[{"type":"text","text":"Welcome","bold":null,"italic":null,"code":null,)"
    R"("strike":null}]},)"
    R"({"type":"paragraph","content":[{"type":"text","text":"This is ","bold":null,"italic":null,"code":null,)"
    R"("strike":null},{"type":"text","text":"bold","bold":true,"italic":null,"code":null,"strike":null},)"
    R"({"type":"text","text":" text.","bold":null,"italic":null,"code":null,"strike":null}]},)"
    R"({"type":"bullet-list","content":[{"content":[{"type":"paragraph","content":[{"type":"text","text":"One",)"
    R"("bold":null,"italic":null,"code":null,"strike":null}]}]},{"content":[{"type":"paragraph","content":[)"
    R"({"type":"text","text":"Two","bold":null,"italic":null,"code":null,"strike":null}]}]}]}]})";

TEST(RichTextForm, ScriptRoundTripsByteForByte) {
    // The type is looked up by its name at run time, and a null result means that the name is not
    // registered.
    const quorel_json::ToolType* type = find_model_type("RichText");
    ASSERT_NE(type, nullptr);
    auto forms = type->read(kScript, quorel_json::ReadFrom::Text);
    ASSERT_TRUE(forms.has_value()) << forms.error().to_string();
    // The straight form keeps the field order, so "selection" comes before "content" and each
    // unset mark is written as null. Items of a list carry no "type" of their own, unlike the
    // blocks inside them.
    EXPECT_EQ(forms->straight, kScript);
}

TEST(RichTextForm, EdgeCases) {
    using form_cases::Failure;
    // A selection may run backwards, with start 9 and end 1, and is kept as it is. Text in a
    // paragraph keeps its "type", but in a code block that key is ignored on reading and absent on
    // writing. A mark set to false stays distinct from null. A block can also be an array with its
    // type first: ["heading",0,[]] gives level 0 and no content.
    form_cases::run({
        {"RichText", R"({"content":[]})", R"({"content":[],"selection":null})"},
        {"RichText", R"({"content":[{"content":[{"type":"text"}],"type":"paragraph"}],"selection":{"end":1,"start":9}})",
         R"({"content":[{"content":[{"bold":null,"code":null,"italic":null,"strike":null,"text":null,"type":"text"}],)"
         R"("type":"paragraph"}],"selection":{"end":1,"start":9}})"},
        {"RichText", R"({"content":[{"type":"code-block","content":[{"type":"text","text":"x","bold":false}]}]})",
         R"({"content":[{"content":[{"bold":false,"code":null,"italic":null,"strike":null,"text":"x"}],)"
         R"("type":"code-block"}],"selection":null})"},
        {"RichText", R"({"content":[{"type":"heading","level":4294967295,"content":[]}]})",
         R"({"content":[{"content":[],"level":4294967295,"type":"heading"}],"selection":null})"},
        {"RichText", R"({"content":[["heading",0,[]]]})",
         R"({"content":[{"content":[],"level":0,"type":"heading"}],"selection":null})"},
    });
    // Block names are matched exactly, so "Paragraph" fails. The type is taken off an array before
    // its elements are counted: ["heading",1] leaves one of the two a heading needs. A number as
    // the type is read as a variant index, and with six block kinds 9 is beyond the last index of
    // 5. The repeated selection is read from text, where a second key is an error; MediaUpdate
    // shows that a tree keeps the later value.
    form_cases::fail({
        Failure{"RichText", R"({"content":[{"type":"list-item","content":[]}]})",
                "unknown variant `list-item`, expected one of `paragraph`, `heading`, `bullet-list`, `ordered-list`, "
                "`code-block`, `quote`"},
        Failure{"RichText", R"({"content":[{"type":"Paragraph","content":[]}]})",
                "unknown variant `Paragraph`, expected one of `paragraph`, `heading`, `bullet-list`, `ordered-list`, "
                "`code-block`, `quote`"},
        Failure{"RichText", R"({"content":[{"type":"paragraph","content":[{"text":"a"}]}]})", "missing field `type`"},
        Failure{"RichText", R"({"content":[{"type":"paragraph","content":[{"type":"link"}]}]})",
                "unknown variant `link`, expected `text`"},
        Failure{"RichText", R"({"content":["paragraph"]})",
                "invalid type: string \"paragraph\", expected internally tagged enum BlockNode"},
        Failure{"RichText", R"({"content":[["heading",1]]})",
                "invalid length 1, expected struct HeadingNode with 2 elements"},
        Failure{"RichText", R"({"content":[{"type":"heading","level":-1,"content":[]}]})",
                "invalid value: integer `-1`, expected u32"},
        Failure{"RichText", R"({"content":[{"type":"heading","level":4294967296,"content":[]}]})",
                "invalid value: integer `4294967296`, expected u32"},
        Failure{"RichText", R"({"content":[{"type":"heading","level":2.5,"content":[]}]})",
                "invalid type: floating point `2.5`, expected u32"},
        Failure{"RichText", R"({"selection":null,"selection":null,"content":[]})", "duplicate field `selection`",
                form_cases::From::Text},
        Failure{"RichText", R"({"content":[{"type":"quote","content":[{"type":"quote","content":[{"type":9}]}]}]})",
                "invalid value: integer `9`, expected variant index 0 <= i < 6"},
    });
}

TEST(CarriedRecords, TupleRecordsEnumerationsAndArrayForms) {
    using form_cases::Failure;
    // LSeq wraps a single value and is written as that bare value, though it can also be read from
    // an array of one element. A whole number given for the time is written as a float, 1 becoming
    // 1.0, so equal arguments have one spelling.
    form_cases::run({
        {"LSeq", R"("O5x")", R"("O5x")"},
        {"LSeq", R"(["O5x"])", R"("O5x")"},
        {"ExportRecordingsOptions", R"({})", R"({"merge_audio_and_video":null})"},
        {"ComputeThumbnailTaskArgs", R"({"time":1,"path":"a"})", R"({"path":"a","time":1.0})",
         R"({"path":"a","time":1.0})"},
        {"ExportVideoTaskResult", R"(["/out/a.mp4"])", R"({"output_path":"/out/a.mp4"})"},
    });
    // Read on its own, a bare "Progress" is rejected for ExportVideoTaskUpdate because that
    // variant has fields, and for CheckPermissionsTaskUpdate because it has no variants at all.
    // The message is shorter than for the same update inside a typed payload, which also names the
    // type and the variant.
    form_cases::fail({
        Failure{"LSeq", R"([])", "invalid length 0, expected tuple struct LSeq with 1 element"},
        Failure{"VideoEncoderKind", R"({"kind":"Soft"})", "unknown variant `Soft`, expected `Hardware` or `HardwareLegacy`"},
        Failure{"ExportTimelineDialog", R"({})", "missing field `format`"},
        Failure{"ComputeThumbnailTaskArgs", R"(["a"])", "invalid length 1, expected struct ComputeThumbnailTaskArgs with 2 elements"},
        Failure{"ExportVideoTaskUpdate", R"("Progress")", "invalid type: unit variant, expected struct variant"},
        Failure{"CheckPermissionsTaskUpdate", R"("Progress")", "unknown variant `Progress`, there are no variants"},
    });
}

}  // namespace
}  // namespace quorel_store
