// The JSON forms of a project and the records under it.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "form_cases.hpp"

namespace quorel_store {
namespace {

using namespace form_cases;

// `text` with its one occurrence of `from` replaced by `to`.
std::string with(std::string_view text, std::string_view from, std::string_view to) {
    // Works on a copy, so a shared constant such as kRequired keeps its text for the next row. The
    // result is a std::string, which converts back to a string_view argument. That lets calls
    // nest, with the innermost replacement made first; its temporary lives until the whole
    // expression is finished.
    std::string out(text);
    // The search stops at the first match, so `from` must be long enough to name one place.
    // Keeping the quotes helps: `"id"` does not match inside `"width"`, and `"source":"cam"` does
    // not match inside `"project_source":"ps"`.
    const auto at = out.find(from);
    // This check guards the test data itself: if a base text is edited and a row's `from` no
    // longer occurs in it, the row would otherwise go on testing the unchanged base. EXPECT is
    // used because the fatal ASSERT macros need a function that returns void.
    EXPECT_NE(at, std::string::npos) << from;
    // EXPECT_NE lets the function carry on after a failure, so the missing case has to be held
    // back here: std::string::replace throws std::out_of_range when it is given npos as its
    // position.
    if (at != std::string::npos) {
        // The length removed is that of `from`, and `to` may be longer, shorter or empty. To drop
        // a member, a row passes an empty `to` and includes one neighbouring comma in `from`, so
        // that the remainder is still valid JSON.
        out.replace(at, from.size(), to);
    }
    // When nothing matched, this is the input unchanged, with the failure already recorded against
    // the running test.
    return out;
}

// A project with its thirteen required members only.
constexpr std::string_view kRequired =
    R"({"id":"p","name":"Demo","scenes":{},"sources":{},"medias":{},)"
    R"("playback":{"time":0,"duration":0,"status":{"kind":"Paused"}},"render_target":{"width":1920,"height":1080},)"
    R"("active_tool":{"kind":"Edit"},"storage_status":{"kind":"Saved"},"timeline_selection":[],)"
    R"("timeline_tool":{"kind":"Selection"},"advices":{},"closing":false})";

// The same project written back: every member, by name through the tree.
constexpr std::string_view kRequiredTree =
    R"({"active_edit_panel":null,"active_scene":null,"active_tool":{"kind":"Edit"},"advices":{},"closing":false,)"
    R"("export_recordings_dialog":null,"export_timeline_dialog":null,"id":"p","is_transcript_panel_active":null,)"
    R"("medias":{},"name":"Demo","playback":{"duration":0.0,"status":{"kind":"Paused"},"time":0.0,)"
    R"("video_metadata":null},"recovery_dialog":null,"render_target":{"height":1080,"template":null,"width":1920},)"
    R"("scenes":{},"sources":{},"storage_status":{"kind":"Saved"},"take_preview_dialog":null,"timeline_range":null,)"
    R"("timeline_selection":[],"timeline_tool":{"kind":"Selection"}})";

// ... and in declaration order, straight to text.
constexpr std::string_view kRequiredStraight =
    R"({"id":"p","name":"Demo","scenes":{},"sources":{},"medias":{},)"
    R"("playback":{"time":0.0,"duration":0.0,"status":{"kind":"Paused"},"video_metadata":null},)"
    R"("render_target":{"template":null,"width":1920,"height":1080},"active_tool":{"kind":"Edit"},)"
    R"("active_scene":null,"active_edit_panel":null,"is_transcript_panel_active":null,"take_preview_dialog":null,)"
    R"("storage_status":{"kind":"Saved"},"timeline_selection":[],"timeline_range":null,)"
    R"("timeline_tool":{"kind":"Selection"},"recovery_dialog":null,"advices":{},"export_timeline_dialog":null,)"
    R"("export_recordings_dialog":null,"closing":false})";

// The array form: 21 values in declaration order.
constexpr std::string_view kArrayHead =
    R"(["p","Demo",{},{},{},[0,0,["Paused"],null],[null,1920,1080],{"kind":"Edit"},null,null,null,null,)"
    R"({"kind":"Saved"},[],null,{"kind":"Selection"},null,{},null,null)";

// Covers the outermost record. Thirteen members must be present and eight may be left out, and
// those eight are written back as null. The optional ones sit among the required ones in
// declaration order, which matters only to the array form, where position takes the place of the
// name.
TEST(ProjectForm, RequiredAndOptionalMembers) {
    // kArrayHead stops after 20 values and leaves its bracket open, so that the ending can vary.
    // Here `closing` is added as the 21st value to give a full array; the failing rows below close
    // it at 20 values or run on to 22.
    const std::string array = std::string(kArrayHead) + ",false]";
    // Gives the eight optional members a value and fills two of the empty containers. The
    // innermost call runs first and swaps `closing` for a long run of members; the two outer calls
    // then look for `"timeline_selection":[]` and `"advices":{}`, so the inserted text must
    // contain neither of these. `is_transcript_panel_active` is set to false rather than true to
    // show that false is kept apart from an absent value.
    const std::string open =
        with(with(with(kRequired, R"("closing":false)",
                       R"("closing":true,"active_scene":"s","active_edit_panel":{"kind":"Audio"},)"
                       R"("is_transcript_panel_active":false,"take_preview_dialog":{"scene_id":"s","take_id":"t"},)"
                       R"("timeline_range":{"start":{"kind":"Absolute","project_time":1},"end":{"kind":"Absolute",)"
                       R"("project_time":2.5}},"recovery_dialog":{"medias":["m"]},"export_timeline_dialog":)"
                       R"({"format":{"kind":"OtherXML"},"export_layouts":false},"export_recordings_dialog":)"
                       R"({"options":{"merge_audio_and_video":null}})"),
                  R"("timeline_selection":[])", R"("timeline_selection":[{"scene_id":"s","segment_id":"g"}])"),
             R"("advices":{})", R"("advices":{"a":{"id":"a","message":"Try the cut tool"}})");
    // Writes three of the optional members as explicit nulls. The row below expects the same tree
    // as for kRequired, so null and absence have to read alike.
    const std::string nulls =
        with(kRequired, R"("closing":false)",
             R"("closing":false,"active_scene":null,"timeline_range":null,"recovery_dialog":null)");
    // Adds a member the record does not have, with an object and a list nested in it. The reader
    // has to step over the whole value, not just a scalar, and `zoom` does not come back in the
    // output.
    const std::string unknown = with(kRequired, R"("closing":false)", R"("closing":false,"zoom":{"level":[1,2]})");
    // The later of two equal names has to win. "Old" is placed first and "Demo" second so that the
    // row can reuse kRequiredTree; a reader that kept the first would give "Old" and fail.
    const std::string names_twice = with(kRequired, R"("name":"Demo")", R"("name":"Old","name":"Demo")");
    // A row gives the type, the input, the text expected through the tree with names sorted, then
    // optionally the text in declaration order and the debug text. Rows that repeat a name end
    // with From::Tree, and the empty braces before it fill the two skipped columns. In the last
    // row nulls are also filled in below the top level: the advice gains `element_tour_id`, the
    // take preview `main_clip_id` and the range `source`.
    run({
        {"Project", kRequired, kRequiredTree, kRequiredStraight},
        {"Project", nulls, kRequiredTree},
        {"Project", unknown, kRequiredTree},
        {"Project", array, kRequiredTree},
        {"Project", names_twice, kRequiredTree, {}, {}, From::Tree},
        {"Project", open,
         R"({"active_edit_panel":{"kind":"Audio"},"active_scene":"s","active_tool":{"kind":"Edit"},)"
         R"("advices":{"a":{"element_tour_id":null,"id":"a","message":"Try the cut tool"}},"closing":true,)"
         R"("export_recordings_dialog":{"options":{"merge_audio_and_video":null}},)"
         R"("export_timeline_dialog":{"export_layouts":false,"format":{"kind":"OtherXML"}},"id":"p",)"
         R"("is_transcript_panel_active":false,"medias":{},"name":"Demo","playback":{"duration":0.0,)"
         R"("status":{"kind":"Paused"},"time":0.0,"video_metadata":null},"recovery_dialog":{"medias":["m"]},)"
         R"("render_target":{"height":1080,"template":null,"width":1920},"scenes":{},"sources":{},)"
         R"("storage_status":{"kind":"Saved"},"take_preview_dialog":{"main_clip_id":null,"scene_id":"s",)"
         R"("take_id":"t"},"timeline_range":{"end":{"kind":"Absolute","project_time":2.5},)"
         R"("source":null,"start":{"kind":"Absolute","project_time":1.0}},)"
         R"("timeline_selection":[{"scene_id":"s","segment_id":"g"}],"timeline_tool":{"kind":"Selection"}})"},
    });
    fail({
        {"Project", "{}", "missing field `id`"},
        {"Project", with(kRequired, R"("closing":false)", R"("closing":null)"),
         "invalid type: null, expected a boolean"},
        {"Project", with(kRequired, R"("closing":false)", R"("closing":1)"),
         "invalid type: integer `1`, expected a boolean"},
        {"Project", with(kRequired, R"(,"closing":false)", ""), "missing field `closing`"},
        {"Project", with(kRequired, R"("timeline_selection":[])", R"("timeline_selection":null)"),
         "invalid type: null, expected a sequence"},
        {"Project", with(kRequired, R"("scenes":{})", R"("scenes":[])"), "invalid type: sequence, expected a map"},
        {"Project", with(kRequired, R"("advices":{})", R"("advices":[])"), "invalid type: sequence, expected a map"},
        {"Project", with(kRequired, R"({"kind":"Edit"})", R"({"kind":"Cut"})"),
         "unknown variant `Cut`, expected one of `Script`, `Record`, `Edit`"},
        // The first missing required member in declaration order is named.
        {"Project", with(with(kRequired, R"("medias":{},)", ""), R"(,"closing":false)", ""), "missing field `medias`"},
        {"Project", std::string(kArrayHead) + "]", "invalid length 20, expected struct Project with 21 elements"},
        {"Project", std::string(kArrayHead) + ",false,1]", "invalid length 22, expected fewer elements in array",
         From::Tree},
        {"Project", R"("p")", "invalid type: string \"p\", expected struct Project"},
        {"Project", "7", "invalid type: integer `7`, expected struct Project"},
        {"Project", "null", "invalid type: null, expected struct Project"},
        {"Project", "true", "invalid type: boolean `true`, expected struct Project"},
    });
}

// Covers the small records that a project holds for its dialogs, its selection and its time range.
// Several pairs differ only in what they demand, so the passing and failing rows are best read
// together.
TEST(ProjectForm, DialogsSelectionsAndRanges) {
    // Lists keep their order and their repeats, as `["a","b","a"]` shows. ExportTimelineOptions
    // may leave out `export_layouts` and gets null, whereas the same name is required in
    // ExportTimelineDialog. TimelineSelection is a plain struct, so a `kind` in it is just an
    // unknown name and is dropped. The range mixes an object and an array for its two positions,
    // and both come back as objects. Selection's end of 18446744073709551615 is the largest 64-bit
    // unsigned value and would lose digits if it passed through a double.
    run({
        {"TakePreviewDialog", R"({"scene_id":"s","take_id":"t"})",
         R"({"main_clip_id":null,"scene_id":"s","take_id":"t"})",
         R"({"scene_id":"s","take_id":"t","main_clip_id":null})",
         R"(TakePreviewDialog { scene_id: "s", take_id: "t", main_clip_id: None })"},
        {"TakePreviewDialog", R"(["s","t",null])", R"({"main_clip_id":null,"scene_id":"s","take_id":"t"})"},
        {"TakePreviewDialog",
         R"({"scene_id":"a","take_id":"t","scene_id":"s","main_clip_id":"c"})",
         R"({"main_clip_id":"c","scene_id":"s","take_id":"t"})",
         {},
         {},
         From::Tree},
        {"RecoveryDialog", R"({"medias":[]})", R"({"medias":[]})"},
        {"RecoveryDialog", R"({"medias":["a","b","a"]})", R"({"medias":["a","b","a"]})"},
        {"ExportTimelineDialog", R"({"format":{"kind":"FinalCutProXML"},"export_layouts":true})",
         R"({"export_layouts":true,"format":{"kind":"FinalCutProXML"}})",
         R"({"format":{"kind":"FinalCutProXML"},"export_layouts":true})"},
        {"ExportTimelineOptions", R"({"format":{"kind":"PremiereProXML"}})",
         R"({"export_layouts":null,"format":{"kind":"PremiereProXML"}})",
         R"({"format":{"kind":"PremiereProXML"},"export_layouts":null})"},
        {"ExportRecordingsDialog",
         R"({"options":{}})",
         R"({"options":{"merge_audio_and_video":null}})",
         {},
         "ExportRecordingsDialog { options: ExportRecordingsOptions { merge_audio_and_video: None } }"},
        {"ExportRecordingsOptions", R"([true])", R"({"merge_audio_and_video":true})"},
        {"TimelineSelection", R"({"kind":"x","segment_id":"g","scene_id":"s"})", R"({"scene_id":"s","segment_id":"g"})",
         R"({"scene_id":"s","segment_id":"g"})"},
        {"TimelineRange", R"({"start":{"kind":"Relative","scene_id":"s","scene_time":1},"end":["Absolute",4.5]})",
         R"({"end":{"kind":"Absolute","project_time":4.5},"source":null,)"
         R"("start":{"kind":"Relative","scene_id":"s","scene_time":1.0}})",
         R"({"start":{"kind":"Relative","scene_id":"s","scene_time":1.0},)"
         R"("end":{"kind":"Absolute","project_time":4.5},"source":null})",
         R"(TimelineRange { start: Relative { scene_id: "s", scene_time: 1.0 }, end: Absolute { project_time: 4.5 }, )"
         R"(source: None })"},
        {"Selection", R"({"start":3,"end":7})", R"({"end":7,"start":3})", R"({"start":3,"end":7})",
         "Selection { start: 3, end: 7 }"},
        {"Selection", R"([0,18446744073709551615])", R"({"end":18446744073709551615,"start":0})"},
    });
    // An optional member may be left out of an object but not out of an array: `["s","t"]` is
    // refused with length 2 of 3, though `main_clip_id` would be null. In the array form of a
    // tagged variant the tag is not counted, so `["Relative","s"]` reports length 1 of 2. Names
    // are matched by case, which makes `Scene_id` unknown and leaves `scene_id` missing. For
    // Selection, -1 is an "invalid value", an integer out of range, while 2.5 is an "invalid
    // type".
    fail({
        {"TakePreviewDialog", R"(["s","t"])", "invalid length 2, expected struct TakePreviewDialog with 3 elements"},
        {"TakePreviewDialog", "[]", "invalid length 0, expected struct TakePreviewDialog with 3 elements"},
        {"TakePreviewDialog", R"(["s","t",null,null])", "invalid length 4, expected fewer elements in array",
         From::Tree},
        {"TakePreviewDialog", R"("s")", "invalid type: string \"s\", expected struct TakePreviewDialog"},
        {"TakePreviewDialog", R"({"scene_id":"s"})", "missing field `take_id`"},
        {"TakePreviewDialog", R"({"Scene_id":"s","take_id":"t"})", "missing field `scene_id`"},
        {"ExportTimelineDialog", R"({"format":{"kind":"DaVinciXML"}})", "missing field `export_layouts`"},
        {"ExportTimelineDialog", R"({"export_layouts":true})", "missing field `format`"},
        {"ExportTimelineDialog", R"({"format":{"kind":"Avid"},"export_layouts":true})",
         "unknown variant `Avid`, expected one of `DaVinciXML`, `PremiereProXML`, `FinalCutProXML`, `OtherXML`"},
        {"ExportTimelineDialog", R"({"format":{"kind":"OtherXML"},"export_layouts":1})",
         "invalid type: integer `1`, expected a boolean"},
        {"ExportTimelineOptions", R"([{"kind":"OtherXML"}])",
         "invalid length 1, expected struct ExportTimelineOptions with 2 elements"},
        {"ExportRecordingsDialog", "{}", "missing field `options`"},
        {"ExportRecordingsDialog", R"({"options":null})",
         "invalid type: null, expected struct ExportRecordingsOptions"},
        {"ExportRecordingsDialog", R"({"options":"x"})",
         "invalid type: string \"x\", expected struct ExportRecordingsOptions"},
        {"ExportRecordingsOptions", R"({"merge_audio_and_video":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {"RecoveryDialog", R"({"medias":["a",1]})", "invalid type: integer `1`, expected a string"},
        {"RecoveryDialog", R"({"medias":"a"})", "invalid type: string \"a\", expected a sequence"},
        {"RecoveryDialog", "[]", "invalid length 0, expected struct RecoveryDialog with 1 element"},
        {"TimelineSelection", R"({"segment_id":"g"})", "missing field `scene_id`"},
        {"TimelineRange", R"({"end":{"kind":"Absolute","project_time":1}})", "missing field `start`"},
        {"TimelineRange", R"({"source":"cut"})", "missing field `start`"},
        {"TimelineRange", R"({"start":{"kind":"Absolute","project_time":null},"end":["Absolute",1]})",
         "invalid type: null, expected f64"},
        {"TimelinePosition", R"(["Relative","s"])",
         "invalid length 1, expected struct variant TimelinePosition::Relative with 2 elements"},
        {"TimelinePosition", R"({"kind":"Relative","scene_time":1})", "missing field `scene_id`"},
        {"TimelinePosition", R"({"project_time":1})", "missing field `kind`"},
        {"TimelinePosition", "1", "invalid type: integer `1`, expected internally tagged enum TimelinePosition"},
        {"Selection", R"({"start":-1,"end":7})", "invalid value: integer `-1`, expected u64"},
        {"Selection", R"({"start":2.5,"end":7})", "invalid type: floating point `2.5`, expected u64"},
        {"Selection", R"({"end":7})", "missing field `start`"},
        {"Selection", R"([3])", "invalid length 1, expected struct Selection with 2 elements"},
    });
}

// Goes down the nesting from scene to take to clip. Scenes also carry a script and a timeline, so
// defaults filled in deep inside other records show up in the expected text here.
TEST(ProjectForm, ScenesTakesAndClips) {
    // Expected tree text for a single clip, used on its own and again inside the take that holds
    // it. `duration` is null because the inputs leave it out, and `start_offset` reads 2.0 because
    // the inputs give the integer 2 for a floating-point member.
    constexpr std::string_view clip_tree = R"({"duration":null,"id":"c","media":"m","source":"ps","start_offset":2.0})";
    // `"timeline":[{}]` is the array form of a one-member struct: the inner `{}` is its empty
    // segment map. In the scene array the positions are id, seq, name, script, last_script_update,
    // takes and timeline, so the null in third place is the name. The script's text node gains
    // nulls for its four unset marks. Times such as 1700000000.25 have fractions that a double
    // holds exactly, so their digits come back unchanged.
    run({
        {"Scene", R"({"id":"s","seq":"O5x","takes":{},"timeline":{"segments":{}},"colour":"red"})",
         R"({"id":"s","last_script_update":null,"name":null,"script":null,"seq":"O5x","takes":{},)"
         R"("timeline":{"segments":{}}})",
         R"({"id":"s","seq":"O5x","name":null,"script":null,"last_script_update":null,"takes":{},)"
         R"("timeline":{"segments":{}}})",
         R"(Scene { id: "s", seq: LSeq("O5x"), name: None, script: None, last_script_update: None, takes: {}, )"
         R"(timeline: SceneTimeline { segments: {} } })"},
        {"Scene",
         R"({"id":"s","seq":"O","name":"Intro","name":"Opening","takes":{},"timeline":[{}]})",
         R"({"id":"s","last_script_update":null,"name":"Opening","script":null,"seq":"O","takes":{},)"
         R"("timeline":{"segments":{}}})",
         {},
         {},
         From::Tree},
        {"Scene",
         R"(["s","O",null,{"content":[{"type":"paragraph","content":[{"type":"text","text":"Hi"}]}]},)"
         R"(1700000000.25,{},{"segments":{}}])",
         R"({"id":"s","last_script_update":1700000000.25,"name":null,"script":{"content":[{"content":[{"bold":null,)"
         R"("code":null,"italic":null,"strike":null,"text":"Hi","type":"text"}],"type":"paragraph"}],)"
         R"("selection":null},"seq":"O","takes":{},"timeline":{"segments":{}}})"},
        // The later of two takes under one id is kept; a key that differs
        // from the take's own id is not compared with it.
        {"Scene",
         R"({"id":"s","seq":"O","takes":{"t":{"id":"t","started_at":1,"clips":{}},)"
         R"("t":{"id":"u","started_at":2,"clips":{}}},"timeline":{"segments":{}}})",
         R"({"id":"s","last_script_update":null,"name":null,"script":null,"seq":"O","takes":{"t":{"clips":{},)"
         R"("ended_at":null,"id":"u","name":null,"started_at":2.0}},"timeline":{"segments":{}}})",
         {},
         {},
         From::Tree},
        {"Take", R"({"id":"t","started_at":1700000000.5,"clips":{}})",
         R"({"clips":{},"ended_at":null,"id":"t","name":null,"started_at":1700000000.5})",
         R"({"id":"t","name":null,"started_at":1700000000.5,"ended_at":null,"clips":{}})"},
        {"Take", R"({"id":"t","started_at":1700000000.5,"ended_at":null,"clips":{}})",
         R"({"clips":{},"ended_at":null,"id":"t","name":null,"started_at":1700000000.5})"},
        {"Take", R"(["t",null,10,null,{"c":{"id":"c","media":"m","source":"ps","start_offset":2}}])",
         R"({"clips":{"c":)" + std::string(clip_tree) + R"(},"ended_at":null,"id":"t","name":null,"started_at":10.0})"},
        {"Clip", R"({"id":"c","media":"m","source":"ps","start_offset":2})", clip_tree,
         R"({"id":"c","media":"m","source":"ps","start_offset":2.0,"duration":null})",
         R"(Clip { id: "c", media: "m", source: "ps", start_offset: 2.0, duration: None })"},
    });
    // Messages carry no path: a take without its start inside a scene gives just "missing field
    // `started_at`", the same as a take read alone. An optional member is still read strictly once
    // it is present, so a script with only a selection fails for want of `content`. Strings are
    // not turned into numbers, hence the refusal of "0". `{"id":"t"}` lacks both `started_at` and
    // `clips`, and the one declared first is named.
    fail({
        {"Scene", R"({"seq":"O","takes":{},"timeline":{"segments":{}}})", "missing field `id`"},
        {"Scene", R"({"id":"s","takes":{},"timeline":{"segments":{}}})", "missing field `seq`"},
        {"Scene", R"({"id":"s","seq":"O","timeline":{"segments":{}}})", "missing field `takes`"},
        {"Scene", R"({"id":"s","seq":"O","takes":{}})", "missing field `timeline`"},
        {"Scene", R"({"id":"s","seq":1,"takes":{},"timeline":{"segments":{}}})",
         "invalid type: integer `1`, expected a string"},
        {"Scene", R"({"id":"s","seq":"O","takes":{"t":{"id":"t","clips":{}}},"timeline":{"segments":{}}})",
         "missing field `started_at`"},
        {"Scene", R"({"id":"s","seq":"O","script":{"selection":null},"takes":{},"timeline":{"segments":{}}})",
         "missing field `content`"},
        {"Scene", R"(["s","O",null,null,null,{}])", "invalid length 6, expected struct Scene with 7 elements"},
        {"Take", R"({"id":"t","started_at":1})", "missing field `clips`"},
        {"Take", R"({"id":"t"})", "missing field `started_at`"},
        {"Take", R"(["t",null,1,null])", "invalid length 4, expected struct Take with 5 elements"},
        {"Take", R"({"id":"t","started_at":null,"clips":{}})", "invalid type: null, expected f64"},
        {"Clip", R"({"id":"c","media":"m","source":"ps","start_offset":"0"})",
         "invalid type: string \"0\", expected f64"},
        {"Clip", R"({"id":"c","media":"m","start_offset":0})", "missing field `source`"},
        {"Clip", R"(["c","m","ps",0])", "invalid length 4, expected struct Clip with 5 elements"},
        {"Clip", "[]", "invalid length 0, expected struct Clip with 5 elements"},
    });
}

// Covers media with their kind, status and transcription, then the transcription records down to
// single tokens. The rows that change a member start from one base text, so that they differ from
// it only in the part under test.
TEST(ProjectForm, MediasAndTranscriptions) {
    // Holds just the five required members, in declaration order. `source` and `project_source`
    // are separate members with different values here, so that a mix-up of the two would show.
    constexpr std::string_view media =
        R"({"id":"m","kind":{"kind":"Video"},"status":{"kind":"Ready"},"source":"cam","project_source":"ps"})";
    // The tree text for the base above: names sorted and the three optional members present as
    // null. Rows whose input should read as the same media share it.
    constexpr std::string_view media_tree =
        R"({"duration":null,"id":"m","kind":{"kind":"Video"},"location":null,"project_source":"ps","source":"cam",)"
        R"("status":{"kind":"Ready"},"transcription_status":null})";
    // The `transcription` name is unknown at this level and is dropped; only
    // `transcription_status` carries one. In the repeated-status row the replacement closes an
    // Error value and opens a second `status`, so Ready comes last and wins, with nothing left
    // over from the error. `[[["a",0.5,0.1]]]` is three arrays deep: the segment struct, its token
    // list, then one token as text, start and end. That token ends before it starts and is read as
    // it stands.
    run({
        {"Media", media, media_tree,
         R"({"id":"m","kind":{"kind":"Video"},"status":{"kind":"Ready"},"source":"cam","project_source":"ps",)"
         R"("duration":null,"transcription_status":null,"location":null})",
         R"(Media { id: "m", kind: Video, status: Ready, source: "cam", project_source: "ps", duration: None, )"
         R"(transcription_status: None, location: None })"},
        {"Media", with(media, R"("id":"m")", R"("id":"m","transcription":{"segments":[]})"), media_tree},
        {"Media", R"(["m",{"kind":"Video"},{"kind":"Ready"},"cam","ps",null,null,null])", media_tree},
        {"Media",
         with(media, R"({"kind":"Ready"})", R"({"kind":"Error","error":"gone"},"status":{"kind":"Ready"})"),
         media_tree,
         {},
         {},
         From::Tree},
        {"Media",
         with(media, R"("project_source":"ps")",
              R"("project_source":"ps","duration":12,"location":"/v/m.mp4",)"
              R"("transcription_status":{"kind":"Success","transcription":{"segments":[]}})"),
         R"({"duration":12.0,"id":"m","kind":{"kind":"Video"},"location":"/v/m.mp4","project_source":"ps",)"
         R"("source":"cam","status":{"kind":"Ready"},"transcription_status":{"kind":"Success",)"
         R"("transcription":{"segments":[]}}})"},
        {"Transcription", R"({"segments":[]})", R"({"segments":[]})"},
        {"TranscriptionToken", R"({"text":"hello","start":1,"end":1.5})", R"({"end":1.5,"start":1.0,"text":"hello"})",
         R"({"text":"hello","start":1.0,"end":1.5})", R"(TranscriptionToken { text: "hello", start: 1.0, end: 1.5 })"},
        {"TranscriptionSegment", R"([[["a",0.5,0.1]]])", R"({"tokens":[{"end":0.1,"start":0.5,"text":"a"}]})"},
    });
    // An empty array means different things by type: for the struct Media it is "invalid length
    // 0", but for a tagged enum such as the status it is "missing field `kind`", since the tag
    // would come first. A bare "Video" is refused as well, because the kind must be an object or
    // an array. The message for an unknown variant lists two choices with "or"; longer lists in
    // these tests begin with "one of".
    fail({
        {"Media", R"(["m",{"kind":"Video"},{"kind":"Ready"},"cam","ps",null,null])",
         "invalid length 7, expected struct Media with 8 elements"},
        {"Media", R"(["m",{"kind":"Video"},{"kind":"Ready"},"cam","ps",null,null,null,null])",
         "invalid length 9, expected fewer elements in array", From::Tree},
        {"Media", "{}", "missing field `id`"},
        {"Media", with(media, R"(,"project_source":"ps")", ""), "missing field `project_source`"},
        {"Media", with(media, R"("id":"m","kind":{"kind":"Video"},)", ""), "missing field `id`"},
        {"Media", with(media, R"({"kind":"Video"})", R"({"kind":"Image"})"),
         "unknown variant `Image`, expected `Video` or `Audio`"},
        {"Media", with(media, R"({"kind":"Video"})", R"("Video")"),
         "invalid type: string \"Video\", expected internally tagged enum MediaKind"},
        {"Media", with(media, R"({"kind":"Ready"})", "[]"), "missing field `kind`"},
        {"Media", with(media, R"("source":"cam")", R"("source":"cam","duration":"12")"),
         "invalid type: string \"12\", expected f64"},
        {"Media", with(media, R"("source":"cam")", R"("source":"cam","transcription_status":1)"),
         "invalid type: integer `1`, expected internally tagged enum TranscriptionStatus"},
        {"Media", "[]", "invalid length 0, expected struct Media with 8 elements"},
        {"Media", R"("m")", "invalid type: string \"m\", expected struct Media"},
        {"Transcription", "{}", "missing field `segments`"},
        {"Transcription", "[]", "invalid length 0, expected struct Transcription with 1 element"},
        {"TranscriptionSegment", R"({"tokens":{}})", "invalid type: map, expected a sequence"},
        {"TranscriptionToken", R"({"text":"a","start":0})", "missing field `end`"},
        {"TranscriptionToken", R"(["a",0])", "invalid length 2, expected struct TranscriptionToken with 3 elements"},
        {"TranscriptionToken", R"({"text":1,"start":0,"end":1})", "invalid type: integer `1`, expected a string"},
    });
}

// Covers the timeline with its segments, then the records that describe regions and layouts. Both
// kinds of number meet in a segment: `start`, `duration` and `created_at` are floating point,
// while `order` is a 32-bit integer.
TEST(ProjectForm, TimelinesAndLayouts) {
    // `group` is the one member left out. `layout_kind` is written as null, and the `kind` object
    // nests a tag of the same name, so a replacement has to aim at `"kind":"Layout"` to reach the
    // inner one.
    constexpr std::string_view segment =
        R"({"id":"g","start":3,"duration":1.5,"kind":{"kind":"Layout","layout_kind":null},"edited":false,)"
        R"("order":0,"created_at":1700000000.125})";
    // The rows below derive further expectations from this text by replacing `group`, `order` or
    // `id`, so these must keep occurring here exactly as those rows spell them.
    constexpr std::string_view segment_tree =
        R"({"created_at":1700000000.125,"duration":1.5,"edited":false,"group":null,"id":"g",)"
        R"("kind":{"kind":"Layout","layout_kind":null},"order":0,"start":3.0})";
    // The `order` row uses -2147483648, the lowest 32-bit value, and edits the input and the
    // expected tree side by side. The array row needs eight values, with null in sixth place for
    // the group and `["Layout",null]` for the kind. Negative coordinates and a border radius of -1
    // are read as they stand, and the unknown `z` of the region is dropped.
    run({
        {"SceneTimeline", R"({"segments":{}})", R"({"segments":{}})", R"({"segments":{}})",
         "SceneTimeline { segments: {} }"},
        {"SceneTimelineSegment", segment, segment_tree,
         R"({"id":"g","start":3.0,"duration":1.5,"kind":{"kind":"Layout","layout_kind":null},"edited":false,)"
         R"("group":null,"order":0,"created_at":1700000000.125})"},
        {"SceneTimelineSegment", R"(["g",3,1.5,["Layout",null],false,null,0,1700000000.125])", segment_tree},
        {"SceneTimelineSegment", with(segment, R"("order":0)", R"("order":-2147483648,"group":"grp")"),
         with(with(segment_tree, R"("group":null)", R"("group":"grp")"), R"("order":0)", R"("order":-2147483648)")},
        // Two segments under one name: the second wins, and its own id may differ.
        {"SceneTimeline",
         R"({"segments":{"g":)" + std::string(segment) + R"(,"g":)" + with(segment, R"("id":"g")", R"("id":"h")") +
             "}}",
         R"({"segments":{"g":)" + with(segment_tree, R"("id":"g")", R"("id":"h")") + "}}",
         {},
         {},
         From::Tree},
        {"ScreenRegion", R"({"x":-20,"y":0,"width":800,"height":600,"z":1})",
         R"({"height":600,"width":800,"x":-20,"y":0})", R"({"x":-20,"y":0,"width":800,"height":600})"},
        {"LayoutSource", R"({"layer_index":0})", R"({"content_kind":null,"layer_index":0})",
         R"({"content_kind":null,"layer_index":0})", "LayoutSource { content_kind: None, layer_index: 0 }"},
        {"LayoutSource", "[null,0]", R"({"content_kind":null,"layer_index":0})"},
        {"CustomLayoutSource", R"(["cam",-10,20,640,360,-1])",
         R"({"border_radius":-1,"height":360,"id":"cam","width":640,"x":-10,"y":20})",
         R"({"id":"cam","x":-10,"y":20,"width":640,"height":360,"border_radius":-1})"},
    });
    // Integer members refuse a number written with a point even when it is whole: `1.0` is a
    // floating-point type error for `order`. 2147483648 is one above the largest 32-bit value, so
    // its type is fine and its value is not. The opposite direction works, as the segment's
    // `start` of 3 becomes 3.0. A timeline may itself be an array, but its segments must be a map,
    // because they are kept under names.
    fail({
        {"SceneTimeline", "{}", "missing field `segments`"},
        {"SceneTimeline", R"({"segments":[]})", "invalid type: sequence, expected a map"},
        {"SceneTimeline", "[]", "invalid length 0, expected struct SceneTimeline with 1 element"},
        {"SceneTimelineSegment", with(segment, R"("order":0)", R"("order":1.0)"),
         "invalid type: floating point `1.0`, expected i32"},
        {"SceneTimelineSegment", with(segment, R"("order":0)", R"("order":2147483648)"),
         "invalid value: integer `2147483648`, expected i32"},
        {"SceneTimelineSegment", with(segment, R"("edited":false)", R"("edited":1)"),
         "invalid type: integer `1`, expected a boolean"},
        {"SceneTimelineSegment", with(segment, R"("duration":1.5)", R"("duration":null)"),
         "invalid type: null, expected f64"},
        {"SceneTimelineSegment", with(segment, R"(,"order":0)", ""), "missing field `order`"},
        {"SceneTimelineSegment", R"(["g",3,1.5,["Layout",null],false,null,0])",
         "invalid length 7, expected struct SceneTimelineSegment with 8 elements"},
        {"SceneTimelineSegment", R"(["g",3,1.5,["Layout",null],false,null,0,1,2])",
         "invalid length 9, expected fewer elements in array", From::Tree},
        {"SceneTimelineSegment", with(segment, R"("kind":"Layout")", R"("kind":"Title")"),
         "unknown variant `Title`, expected one of `VideoClip`, `AudioClip`, `Layout`"},
        {"ScreenRegion", R"({"x":10.5,"y":0,"width":1,"height":1})",
         "invalid type: floating point `10.5`, expected i32"},
        {"ScreenRegion", "[1,2,3]", "invalid length 3, expected struct ScreenRegion with 4 elements"},
        {"LayoutSource", "[null]", "invalid length 1, expected struct LayoutSource with 2 elements"},
        {"LayoutSource", R"({"content_kind":{"kind":"Microphone"},"layer_index":0})",
         "unknown variant `Microphone`, expected `Camera` or `Screen`"},
        {"CustomLayoutSource", R"({"id":"a","x":0,"y":0,"width":1,"height":1})", "missing field `border_radius`"},
        {"CustomLayoutSource", R"(["a",0,0,1,1])",
         "invalid length 5, expected struct CustomLayoutSource with 6 elements"},
    });
}

// Covers the source slots of a project, the sources they can name and the configurations of both.
// The configuration is a tagged enum whose two variants have different members, so what must be
// present depends on the tag.
TEST(ProjectForm, SourcesAndConfigurations) {
    // Holds the six required members, leaving out `preferred_source_configuration` and
    // `binded_source`. The two affinities differ, so a changed order in the list would show.
    constexpr std::string_view slot = R"({"id":"ps","seq":"O","name":"Camera","kind":{"kind":"Camera"},"enabled":true,)"
                                      R"("preferred_source_affinities":["cam-1","Webcam"]})";
    // Both members left out above appear as null. The affinities stay in the order they were
    // given: sorting applies to the names of members, not to the entries of a list.
    constexpr std::string_view slot_tree =
        R"({"binded_source":null,"enabled":true,"id":"ps","kind":{"kind":"Camera"},"name":"Camera",)"
        R"("preferred_source_affinities":["cam-1","Webcam"],"preferred_source_configuration":null,"seq":"O"})";
    // The tag may stand anywhere in an object: `framerate` comes before `kind` in the last row, so
    // members met earlier have to be kept until the variant is known. In declaration order the tag
    // is written first. A Screen configuration without a region gets null, and a region given as
    // `[0,0,1280,720]` comes back as an object with x, y, width and height. The frame rate of 30
    // becomes 30.0 while width and height stay integers.
    run({
        {"ProjectSource", slot, slot_tree,
         R"({"id":"ps","seq":"O","name":"Camera","kind":{"kind":"Camera"},"enabled":true,)"
         R"("preferred_source_affinities":["cam-1","Webcam"],"preferred_source_configuration":null,)"
         R"("binded_source":null})",
         R"(ProjectSource { id: "ps", seq: LSeq("O"), name: "Camera", kind: Camera, enabled: true, )"
         R"(preferred_source_affinities: ["cam-1", "Webcam"], preferred_source_configuration: None, )"
         R"(binded_source: None })"},
        {"ProjectSource", with(slot, R"("enabled":true)", R"("enabled":true,"binded_source":null)"), slot_tree},
        {"ProjectSource", R"(["ps","O","Camera",["Camera"],true,["cam-1","Webcam"],null,null])", slot_tree},
        {"ProjectSource",
         R"({"id":"w","seq":"Of","name":"Screen","kind":{"kind":"Screen","is_window":true},"enabled":false,)"
         R"("preferred_source_affinities":["Editor"],"preferred_source_configuration":{"kind":"Screen",)"
         R"("region":[0,0,1280,720]},"binded_source":"win-7"})",
         R"({"binded_source":"win-7","enabled":false,"id":"w","kind":{"is_window":true,"kind":"Screen"},)"
         R"("name":"Screen","preferred_source_affinities":["Editor"],"preferred_source_configuration":)"
         R"({"kind":"Screen","region":{"height":720,"width":1280,"x":0,"y":0}},"seq":"Of"})"},
        {"Source", R"(["cam-1",{"kind":"Camera"},"Webcam",{"kind":"Connected"},true,[]])",
         R"({"authorized":true,"id":"cam-1","kind":{"kind":"Camera"},"name":"Webcam","status":{"kind":"Connected"},)"
         R"("supported_configurations":[]})"},
        {"SourceConfiguration", R"({"kind":"Screen"})", R"({"kind":"Screen","region":null})",
         R"({"kind":"Screen","region":null})"},
        {"SourceConfiguration", R"({"framerate":30,"kind":"Camera","width":1920,"height":1080})",
         R"({"framerate":30.0,"height":1080,"kind":"Camera","width":1920})",
         R"({"kind":"Camera","width":1920,"height":1080,"framerate":30.0})"},
    });
    // Seven values are too few for ProjectSource although the eighth would only be the null
    // `binded_source`. `["Camera",1,2]` counts two values after the tag, of the three that Camera
    // needs. `{"region":null}` is refused for its missing `kind`; the variant is not inferred from
    // the members present. A single affinity must still be wrapped in a list.
    fail({
        {"ProjectSource", R"(["ps","O","Camera",["Camera"],true,[],null])",
         "invalid length 7, expected struct ProjectSource with 8 elements"},
        {"ProjectSource", with(slot, R"(,"preferred_source_affinities":["cam-1","Webcam"])", ""),
         "missing field `preferred_source_affinities`"},
        {"ProjectSource", with(slot, R"("enabled":true)", R"("enabled":"yes")"),
         "invalid type: string \"yes\", expected a boolean"},
        {"ProjectSource", with(slot, R"(["cam-1","Webcam"])", R"("cam-1")"),
         "invalid type: string \"cam-1\", expected a sequence"},
        {"Source", R"(["cam-1",{"kind":"Camera"},"Webcam",{"kind":"Connected"},true])",
         "invalid length 5, expected struct Source with 6 elements"},
        {"Source",
         R"({"id":"c","kind":{"kind":"Camera"},"name":"W","status":{"kind":"Connected"},"authorized":1,)"
         R"("supported_configurations":[]})",
         "invalid type: integer `1`, expected a boolean"},
        {"SourceConfiguration", R"({"kind":"Camera","width":1920.5,"height":1080,"framerate":30})",
         "invalid type: floating point `1920.5`, expected i32"},
        {"SourceConfiguration", R"({"kind":"Window"})", "unknown variant `Window`, expected `Camera` or `Screen`"},
        {"SourceConfiguration", R"({"region":null})", "missing field `kind`"},
        {"SourceConfiguration", "null", "invalid type: null, expected internally tagged enum SourceConfiguration"},
        {"SourceConfiguration", R"(["Camera",1,2])",
         "invalid length 2, expected struct variant SourceConfiguration::Camera with 3 elements"},
    });
}

// Covers playback, the size to render at and the layers of a video frame. Times are floating point
// and sizes are 32-bit integers, so the same digits are accepted for one and refused for the
// other.
TEST(ProjectForm, PlaybackRenderTargetAndVideoMetadata) {
    // Written in declaration order, with integers only and no member left out. Its text in
    // declaration order is therefore the input itself, and the row below passes `layer` for both
    // columns.
    constexpr std::string_view layer = R"({"id":"Screen:0","x":-4,"y":8,"width":-5,"height":720,"border_radius":12})";
    // The same layer with its names sorted, which puts `border_radius` first and `id` after
    // `height`. It also serves inside the playback row, where the layer is nested two levels down.
    constexpr std::string_view layer_tree =
        R"({"border_radius":12,"height":720,"id":"Screen:0","width":-5,"x":-4,"y":8})";
    // `template` is declared first, so the array form has to begin with its null:
    // `[null,1280,720]`. In an object it can be left out. The limits are those of the integer type
    // alone: a width of -1 and a height of 2147483647, the largest 32-bit value, both come back
    // unchanged.
    run({
        {"Playback", R"({"time":3,"duration":10.5,"status":{"kind":"Playing"}})",
         R"({"duration":10.5,"status":{"kind":"Playing"},"time":3.0,"video_metadata":null})",
         R"({"time":3.0,"duration":10.5,"status":{"kind":"Playing"},"video_metadata":null})",
         "Playback { time: 3.0, duration: 10.5, status: Playing, video_metadata: None }"},
        {"Playback", R"([1.5,10.0,{"kind":"Playing"},null])",
         R"({"duration":10.0,"status":{"kind":"Playing"},"time":1.5,"video_metadata":null})"},
        {"Playback",
         R"({"time":0,"duration":0,"status":{"kind":"End"},"video_metadata":{"layers":[)" + std::string(layer) + "]}}",
         R"({"duration":0.0,"status":{"kind":"End"},"time":0.0,"video_metadata":{"layers":[)" +
             std::string(layer_tree) + "]}}"},
        {"RenderTarget", R"({"width":1280,"height":720})", R"({"height":720,"template":null,"width":1280})",
         R"({"template":null,"width":1280,"height":720})", "RenderTarget { template: None, width: 1280, height: 720 }"},
        {"RenderTarget", "[null,1280,720]", R"({"height":720,"template":null,"width":1280})"},
        {"RenderTarget", R"({"template":"youtube","width":-1,"height":2147483647})",
         R"({"height":2147483647,"template":"youtube","width":-1})"},
        {"VideoMetadata", R"({"layers":[]})", R"({"layers":[]})", R"({"layers":[]})", "VideoMetadata { layers: [] }"},
        {"VideoLayerMetadata", layer, layer_tree, layer},
        {"VideoLayerMetadata", with(layer, R"("x":-4)", R"("x":1,"x":-4)"), layer_tree, {}, {}, From::Tree},
    });
    // Playback has four members, so three values fall short and name the struct, while five give
    // the general message. 1920.0 is refused for a width although it is whole, and 2147483648 is
    // one too large. Renaming `id` to `layer` leaves an unknown name, which is passed over, so the
    // error reported is the missing `id` and not the extra name.
    fail({
        {"Playback", R"({"time":1,"duration":2})", "missing field `status`"},
        {"Playback", R"({"time":null,"duration":2,"status":{"kind":"End"}})", "invalid type: null, expected f64"},
        {"Playback", R"({"time":"3","duration":2,"status":{"kind":"End"}})",
         "invalid type: string \"3\", expected f64"},
        {"Playback", R"([1.5,10.0,{"kind":"Playing"}])", "invalid length 3, expected struct Playback with 4 elements"},
        {"Playback", R"([1.5,10.0,{"kind":"Playing"},null,1])", "invalid length 5, expected fewer elements in array",
         From::Tree},
        {"Playback", R"({"time":1,"duration":2,"status":{"kind":"Stopped"}})",
         "unknown variant `Stopped`, expected one of `Playing`, `Paused`, `End`"},
        {"RenderTarget", R"(["youtube",1280])", "invalid length 2, expected struct RenderTarget with 3 elements"},
        {"RenderTarget", R"({"width":1920.0,"height":1080})", "invalid type: floating point `1920.0`, expected i32"},
        {"RenderTarget", R"({"width":2147483648,"height":1080})", "invalid value: integer `2147483648`, expected i32"},
        {"RenderTarget", R"({"template":"youtube","height":1080})", "missing field `width`"},
        {"VideoMetadata", "{}", "missing field `layers`"},
        {"VideoMetadata", R"({"layers":{}})", "invalid type: map, expected a sequence"},
        {"VideoMetadata", "[]", "invalid length 0, expected struct VideoMetadata with 1 element"},
        {"VideoLayerMetadata", with(layer, R"("id")", R"("layer")"), "missing field `id`"},
        {"VideoLayerMetadata", R"(["Screen:0",0,0,1,1])",
         "invalid length 5, expected struct VideoLayerMetadata with 6 elements"},
        {"VideoLayerMetadata", "7", "invalid type: integer `7`, expected struct VideoLayerMetadata"},
    });
}

// Covers the sort key, which is a bare string in JSON but shows its type name in debug text, and
// the script, a tree of blocks that hold text or further blocks.
TEST(ProjectForm, ScriptsAndSortKeys) {
    // `selection` is declared before `content`, so the two expected texts begin differently. Text
    // inside a heading or paragraph carries a `type`, whereas text in a code block and the items
    // of a list have none, and none is added on writing. The marks have three states: in "one",
    // bold is true, italic stays false, and the unset code and strike become null.
    run({
        {"LSeq", R"("O5x")", R"("O5x")", R"("O5x")", R"(LSeq("O5x"))"},
        {"RichText", R"({"content":[]})", R"({"content":[],"selection":null})", R"({"selection":null,"content":[]})",
         "RichText { selection: None, content: [] }"},
        {"RichText",
         R"({"selection":{"start":1,"end":4},"content":[{"type":"heading","level":1,"content":[{"type":"text",)"
         R"("text":"Intro"}]},{"type":"bullet-list","content":[{"content":[{"type":"paragraph","content":[{"type":)"
         R"("text","text":"one","bold":true,"italic":false}]}]}]},{"type":"code-block","content":[{"text":"x"}]}]})",
         R"({"content":[{"content":[{"bold":null,"code":null,"italic":null,"strike":null,"text":"Intro","type":"text"}],)"
         R"("level":1,"type":"heading"},{"content":[{"content":[{"content":[{"bold":true,"code":null,"italic":false,)"
         R"("strike":null,"text":"one","type":"text"}],"type":"paragraph"}]}],"type":"bullet-list"},{"content":)"
         R"([{"bold":null,"code":null,"italic":null,"strike":null,"text":"x"}],"type":"code-block"}],)"
         R"("selection":{"end":4,"start":1}})",
         R"({"selection":{"start":1,"end":4},"content":[{"type":"heading","level":1,"content":[{"type":"text",)"
         R"("text":"Intro","bold":null,"italic":null,"code":null,"strike":null}]},{"type":"bullet-list","content":)"
         R"([{"content":[{"type":"paragraph","content":[{"type":"text","text":"one","bold":true,"italic":false,)"
         R"("code":null,"strike":null}]}]}]},{"type":"code-block","content":[{"text":"x","bold":null,"italic":null,)"
         R"("code":null,"strike":null}]}]})"},
    });
    // The sort key has no object form, so `{"value":"O"}` is refused. Block types are matched by
    // case: `Paragraph` is unknown although `paragraph` is listed. Text in a paragraph must have
    // its `type`, the opposite of the code block above, so the same text node cannot be moved
    // between the two unchanged. A block given as a bare string is refused even when it spells a
    // known type.
    fail({
        {"LSeq", "1", "invalid type: integer `1`, expected a string"},
        {"LSeq", R"({"value":"O"})", "invalid type: map, expected a string"},
        {"RichText", R"({"content":[{"type":"Paragraph","content":[]}]})",
         "unknown variant `Paragraph`, expected one of `paragraph`, `heading`, `bullet-list`, `ordered-list`, "
         "`code-block`, `quote`"},
        {"RichText", R"({"content":[{"type":"paragraph","content":[{"text":"a"}]}]})", "missing field `type`"},
        {"RichText", R"({"content":["paragraph"]})",
         "invalid type: string \"paragraph\", expected internally tagged enum BlockNode"},
    });
}

}  // namespace
}  // namespace quorel_store
