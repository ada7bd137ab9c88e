// The command envelope and tag, the records only commands carry, the routing
// facts, building envelopes in code, and commands nested in commands.

#include "quorel_store/commands.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "form_cases.hpp"
#include "quorel_store/format.hpp"

namespace quorel_store {
namespace {

using form_cases::Case;
using form_cases::Failure;
using form_cases::From;

// Neither the array form nor missing members survive a round trip. Whatever shape comes in, the
// tree text has its keys in alphabetical order and the straight text in the order the struct
// prints them, with absent optional members written as null. That is why the two expected texts of
// the first case differ while holding the same values.
TEST(CommandEnvelope, ReadsAndWritesTheEnvelope) {
    // Array input fills members in the order kind, scope, transaction, interaction, source_window,
    // so `1,2,3` must come back as transaction 1, interaction 2 and window 3. Moving a member
    // would break that case. In the last case the bare 0 and 2 return as 0.0 and 2.0, because
    // project_time is a floating number however it was spelled. 4294967295 is the largest u32 and
    // must still be accepted.
    form_cases::run({
        // Only `kind`: no scope and no identifiers.
        {"GenericCommand", R"({"kind":{"kind":"request.undo"}})",
         R"({"interaction":null,"kind":{"kind":"request.undo"},"scope":null,"source_window":null,"transaction":null})",
         R"({"kind":{"kind":"request.undo"},"scope":null,"transaction":null,"interaction":null,"source_window":null})",
         "GenericCommand { kind: RequestUndo, scope: None, transaction: None, interaction: None, source_window: None "
         "}"},
        // The command's tag last among its keys, extra keys ignored.
        {"GenericCommand",
         R"({"source_window":3,"kind":{"name":"Take","extra":[1],"kind":"take.name.update"},"transaction":null,)"
         R"("interaction":4294967295,"scope":{"kind":"Take","project_id":"p","scene_id":"s","take_id":"t"}})",
         R"({"interaction":4294967295,"kind":{"kind":"take.name.update","name":"Take"},)"
         R"("scope":{"kind":"Take","project_id":"p","scene_id":"s","take_id":"t"},"source_window":3,"transaction":null})",
         {},
         "GenericCommand { kind: TakeNameUpdate { name: Some(\"Take\") }, scope: Some(Take(TakeScope { project_id: "
         "\"p\", scene_id: \"s\", take_id: \"t\" })), transaction: None, interaction: Some(4294967295), "
         "source_window: Some(3) }"},
        // The array form, by position.
        {"GenericCommand", R"([["request.undo"],{"kind":"Project","project_id":"p"},1,2,3])",
         R"({"interaction":2,"kind":{"kind":"request.undo"},"scope":{"kind":"Project","project_id":"p"},)"
         R"("source_window":3,"transaction":1})"},
        {"GenericCommand",
         R"({"kind":["project.timeline.layout.update_for_range",)"
         R"({"start":["Absolute",0],"end":["Absolute",2]},null,true]})",
         R"({"interaction":null,"kind":{"kind":"project.timeline.layout.update_for_range","layout":null,)"
         R"("range":{"end":{"kind":"Absolute","project_time":2.0},"source":null,)"
         R"("start":{"kind":"Absolute","project_time":0.0}},"select_segment":true},"scope":null,)"
         R"("source_window":null,"transaction":null})"},
    });
}

// Messages are compared whole, so rewording one in the reader fails here. Most rows run by both
// routes and must give the same words. A row is tied to one route where the two can't agree: a
// parsed tree no longer holds a repeated key, so `duplicate field` can be seen from text alone.
TEST(CommandEnvelope, RefusesMalformedEnvelopes) {
    // Lengths in the array form are counted after the tag has been taken. The range command with
    // two values after its tag reports length 2 of 3, and `["request.undo",1]` reports length 1 of
    // 0. In the project.open row the tree lists `create_if_not_exist` before `project_path`, so
    // the boolean's error wins although the input text has the bad path first.
    form_cases::fail({
        {"GenericCommand", R"({"scope":null})", "missing field `kind`"},
        {"GenericCommand", R"("request.undo")",
         "invalid type: string \"request.undo\", expected struct GenericCommand"},
        {"GenericCommand", R"({"kind":"request.undo"})",
         "invalid type: string \"request.undo\", expected internally tagged enum CommandKind"},
        {"GenericCommand", R"({"kind":5})", "invalid type: integer `5`, expected internally tagged enum CommandKind"},
        {"GenericCommand", R"({"kind":{}})", "missing field `kind`"},
        {"GenericCommand", R"({"kind":[]})", "missing field `kind`"},
        {"GenericCommand", R"({"kind":{"kind":"request.undo"},"transaction":-1})",
         "invalid value: integer `-1`, expected u32"},
        {"GenericCommand", R"({"kind":{"kind":"request.undo"},"interaction":1.0})",
         "invalid type: floating point `1.0`, expected u32"},
        {"GenericCommand", R"([{"kind":"exit"},null,null,null])",
         "invalid length 4, expected struct GenericCommand with 5 elements"},
        // A page's envelope of six values.
        {"GenericCommand", R"([{"kind":"exit"},null,null,null,null,null])",
         "invalid length 6, expected fewer elements in array", From::Tree},
        {"GenericCommand",
         R"({"kind":["project.timeline.layout.update_for_range",)"
         R"({"start":["Absolute",0],"end":["Absolute",2]},null]})",
         "invalid length 2, expected struct variant CommandKind::ProjectTimelineLayoutUpdateForRange with 3 elements"},
        {"GenericCommand", R"({"kind":["request.undo",1]})", "invalid length 1, expected 0 elements in sequence"},
        {"GenericCommand", R"({"kind":{"kind":"request.undo"},"kind":{"kind":"exit"}})", "duplicate field `kind`",
         From::Text},
        {"CommandKind", R"({"kind":"exit","kind":"exit"})", "duplicate field `kind`", From::Text},
        // A required field given null; a field of the wrong type reported by
        // the key that comes first.
        {"CommandKind", R"({"kind":"request.open_url","url":null})", "invalid type: null, expected a string"},
        {"CommandKind", R"({"kind":"request.project.open","project_path":1,"create_if_not_exist":"no"})",
         "invalid type: string \"no\", expected a boolean", From::Tree},
        {"CommandKind", R"({"kind":"request.project.open"})", "missing field `project_path`"},
        {"CommandKind", R"({"kind":"request.project.export_video.cancel","task_id":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {"CommandKind", R"({"kind":"request.project.export_video.cancel","task_id":1.0})",
         "invalid type: floating point `1.0`, expected i32"},
        {"CommandKind", R"({"kind":"request.playback.seek","time":"3"})", "invalid type: string \"3\", expected f64"},
        {"CommandKind", R"({"kind":"project.timeline.layout.update_for_selection","selection":[],"layout":null})",
         "invalid type: null, expected internally tagged enum LayoutKind"},
        {"CommandKind", R"({"kind":"project.timeline_selection.update","selection":null})",
         "invalid type: null, expected a sequence"},
        {"CommandKind", R"({"kind":"request.event.track","name":"e","params":{"a":1}})",
         "invalid type: integer `1`, expected a string"},
        {"CommandKind", R"({"kind":"request.event.track","name":"e","params":[]})",
         "invalid type: sequence, expected a map"},
    });
}

// Unknown keys are skipped whatever they hold, and names match by exact case: `Id` with a number
// is not a second, badly typed `id`. Skipped keys are also gone from what is written back.
TEST(CommandEnvelope, ExtraKeysAreNeverExamined) {
    // The `params` row is read from a tree, where a repeated key has already been reduced to its
    // last value, so `"1"` is lost and `"2"` remains.
    form_cases::run({
        {"CommandKind", R"({"kind":"advice.close","id":"a","bogus":[1,{"x":null}],"Id":5})",
         R"({"id":"a","kind":"advice.close"})"},
        {"CommandKind",
         R"({"kind":"request.event.track","name":"e","params":{"a":"1","a":"2"}})",
         R"({"kind":"request.event.track","name":"e","params":{"a":"2"}})",
         {},
         {},
         From::Tree},
    });
}

// Errors inside commands' fields, group by group.
TEST(CommandFields, RefusesWhatTheirTablesRefuse) {
    // An error from deep inside a field reaches the caller with its own words and no path to the
    // field, so `missing field` names just the innermost key. Reading stops at the first error,
    // which is why the long inputs fill in so many fields: a required field added to those records
    // could be reported in place of the expected one. 2147483648 is one past the largest i32. In
    // the array row the tag is taken first, so `"m1"` lands on the number field.
    form_cases::fail({
        {"CommandKind", R"({"kind":"app.active_screen.update","screen":{"kind":"Project"}})", "missing field `id`"},
        {"CommandKind",
         R"({"kind":"app.activity.update","update":{"loaded":true,"has_clicked_get_started":true,)"
         R"("has_skipped_screen_recording_permissions":false,"has_skipped_camera_permissions":false,)"
         R"("has_skipped_microphone_permissions":true,"has_skipped_accessibility_permissions":false,)"
         R"("latest_project_sources_configs":[]}})",
         "missing field `recent_projects`"},
        {"CommandKind", R"({"kind":"app.framebuffer.metadata.update","metadatas":{}})",
         "invalid type: map, expected a sequence"},
        {"CommandKind", R"({"kind":"recorder.countdown.update","countdown":2.5})",
         "invalid type: floating point `2.5`, expected i32"},
        {"CommandKind", R"({"kind":"recorder.countdown.update","countdown":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {"CommandKind", R"({"kind":"recorder.status.update","status":{"kind":"Recording"}})", "missing field `time`"},
        {"CommandKind", R"({"kind":"request.sources.preview.unregister","sources":[{"source":"s"}],"tag":"t"})",
         "invalid type: map, expected a string"},
        {"CommandKind", R"({"kind":"request.sources.preview.register","sources":["s"],"tag":"t"})",
         "invalid type: string \"s\", expected struct SourceSpec"},
        {"CommandKind", R"({"kind":"project.source.enabled.update","enabled":1})",
         "invalid type: integer `1`, expected a boolean"},
        {"CommandKind", R"({"kind":"project.create","project":{"id":"p"}})", "missing field `name`"},
        {"CommandKind",
         R"({"kind":"project.timeline.take.add_to_scene","take_scene_id":"s","take_id":"t",)"
         R"("replace_matching":null})",
         "invalid type: null, expected a boolean"},
        {"CommandKind", R"({"kind":"project.timeline.audio.volume.update","volume":"3","selection":[]})",
         "invalid type: string \"3\", expected f64"},
        {"CommandKind", R"({"kind":"project.timeline.move","earliest_position":{"kind":"Absolute"},"selection":[]})",
         "missing field `project_time`"},
        {"CommandKind",
         R"({"kind":"project.timeline.clip_left_trim","range":[{"kind":"Absolute","project_time":1}],)"
         R"("selection":[]})",
         "invalid length 1, expected struct TimelineRange with 3 elements"},
        {"CommandKind", R"({"kind":"project.timeline_selection.add","selection":[["s"]]})",
         "invalid length 1, expected struct TimelineSelection with 2 elements"},
        {"CommandKind", R"({"kind":"project.export_timeline_dialog.update","options":{"format":{"kind":"OtherXML"}}})",
         "missing field `export_layouts`"},
        {"CommandKind", R"({"kind":"project.export_recordings_dialog.update","dialog":{}})", "missing field `options`"},
        {"CommandKind", R"({"kind":"request.project.export_timeline","options":"x"})",
         "invalid type: string \"x\", expected struct ExportTimelineOptions"},
        {"CommandKind", R"({"kind":"request.project.transcribe_medias","medias":"m1"})",
         "invalid type: string \"m1\", expected a sequence"},
        {"CommandKind", R"({"kind":"windows.teleprompter_window.update","window":"w"})",
         "invalid type: string \"w\", expected struct WindowState"},
        {"CommandKind", R"({"kind":"project.take_preview_dialog.open","dialog":{"scene_id":"s"}})",
         "missing field `take_id`"},
        {"CommandKind", R"({"kind":"project.scene.create","scene":{"id":"s","takes":{},"timeline":{"segments":{}}}})",
         "missing field `seq`"},
        {"CommandKind", R"({"kind":"project.scene.split","position":3.0})",
         "invalid type: floating point `3.0`, expected i32"},
        {"CommandKind", R"({"kind":"take.ended_at.update","ended_at":null})", "invalid type: null, expected f64"},
        {"CommandKind", R"({"kind":"take.create","take":{"id":"t","started_at":0,"clips":{}},"medias":{}})",
         "invalid type: map, expected a sequence"},
        {"CommandKind", R"({"kind":"media.status.update","status":{"kind":"Recovering"}})", "missing field `progress`"},
        {"CommandKind", R"({"kind":"media.status.update","status":null})",
         "invalid type: null, expected internally tagged enum MediaStatus"},
        {"CommandKind", R"(["clip.start_offset.update_all_for_media","m1",0.5])",
         "invalid type: string \"m1\", expected f64"},
        {"CommandKind", R"({"kind":"feedback_reporting.status.update","status":{"kind":"Failure"}})",
         "missing field `error`"},
        {"CommandKind", R"({"kind":"feedback_reporting.draft.email.update","email":null})",
         "invalid type: null, expected a string"},
        {"CommandKind", R"({"kind":"feedback_reporting.attachment.add","paths":["a",1]})",
         "invalid type: integer `1`, expected a string"},
        {"CommandKind",
         R"({"kind":"settings.update","settings":{"show_timeline_diagnostics":false,)"
         R"("use_source_timestamps_synchronization":true,"playback_quality":{"kind":"Best"},)"
         R"("show_floating_recorder_labels":true,"show_recorder_preview_grid":false,)"
         R"("preferred_video_encoder":{"kind":"Hardware"}}})",
         "missing field `loaded`"},
        {"CommandKind", R"({"kind":"settings.playback_quality.update","playback_quality":"Best"})",
         "invalid type: string \"Best\", expected internally tagged enum PlaybackQuality"},
        {"CommandKind", R"({"kind":"settings.playback_quality.update","playback_quality":{"kind":"Good"}})",
         "unknown variant `Good`, expected one of `Best`, `Balanced`, `Fast`, `Fastest`"},
        {"CommandKind", R"({"kind":"settings.preferred_video_encoder.update","preferred_video_encoder":null})",
         "invalid type: null, expected internally tagged enum VideoEncoderKind"},
    });
}

// A number that is not finite is written as null, which a required number
// refuses and an optional one reads as none.
TEST(CommandFields, NumbersThatAreNotFinite) {
    // The aggregate is filled by position: infinity is the volume and the empty braces are the
    // selection.
    const CommandKind volume{
        CommandKind::ProjectTimelineAudioVolumeUpdate{std::numeric_limits<double>::infinity(), {}}};
    // Writing succeeds with no error, so a volume that is not finite is noticed when the text is
    // read back and not when it is saved.
    const std::string text = to_tree_text(volume);
    EXPECT_EQ(text, R"({"kind":"project.timeline.audio.volume.update","selection":[],"volume":null})");
    // The null just written meets a field that must be a number, so this value does not survive a
    // round trip.
    auto refused = from_json_text<CommandKind>(text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "invalid type: null, expected f64");
    // Same loss of the number, but here the field is optional: NaN becomes null, null becomes
    // none, and the result equals a command built with no duration at all.
    const CommandKind duration{CommandKind::MediaDurationUpdate{std::nan("")}};
    auto read = from_json_text<CommandKind>(to_tree_text(duration));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, CommandKind{CommandKind::MediaDurationUpdate{}});
}

// Tags match by exact case, so the capital R alone makes this tag unknown. The expected list is
// built from the facts table, which ties the reader's list to that table in both content and
// order.
TEST(CommandTag, UnknownTagsListEveryCommand) {
    auto forms = find_model_type("CommandKind")->read(R"({"kind":"Request.undo"})", quorel_json::ReadFrom::Tree);
    ASSERT_FALSE(forms.has_value());
    std::string expected = "unknown variant `Request.undo`, expected one of ";
    for (const CommandFacts& facts : command_facts()) {
        // The first entry is recognised by its address, which works because the loop binds a
        // reference into the table and command_facts() gives the same storage on every call.
        // Copying the entry in the loop would make the comparison false for the first one too and
        // put a stray comma at the start of the list.
        expected += (&facts == command_facts().data() ? "`" : ", `") + std::string(facts.tag) + "`";
    }
    EXPECT_EQ(forms.error().message, expected);
}

// Rebuilds each variant name from its tag, so a command whose name and tag drift apart fails here.
// For example `take.name.update` gives `TakeNameUpdate`, and
// `project.timeline.layout.update_for_range` gives `ProjectTimelineLayoutUpdateForRange`.
TEST(CommandTag, VariantNamesFollowFromTags) {
    for (const CommandFacts& facts : command_facts()) {
        std::string name;
        bool capital = true;
        for (char c : facts.tag) {
            // Both separators are dropped and do the same thing, so two tags that differ just in
            // `.` against `_` would give the same name.
            if (c == '.' || c == '_') {
                capital = true;
            } else {
                // The arithmetic shifts a lowercase ASCII letter to its capital and is right for
                // nothing else. A tag with a digit straight after a separator would produce a
                // control character here and fail the comparison.
                name += capital ? static_cast<char>(c - 'a' + 'A') : c;
                capital = false;
            }
        }
        EXPECT_EQ(facts.name, name);
    }
    // Default-built commands are enough, since the tag depends on which alternative is held and
    // not on its fields.
    EXPECT_EQ(as_str(CommandKind{CommandKind::AppActiveScreenUpdate{}}), "app.active_screen.update");
    EXPECT_EQ(as_str(CommandKind{CommandKind::Exit{}}), "exit");
    // The position is a literal, so it has to be updated here whenever the table gives this
    // command another index.
    EXPECT_EQ(facts(CommandKind{CommandKind::Exit{}}).index, 180);
}

// A menu item that sends `command`.
std::string menu_with(const std::string& command) {
    // `command` is spliced in unescaped and must already be a JSON object for a command kind, not
    // an envelope; the envelope around it is added here with `kind` as its one member. The result
    // is itself a command kind, so it can be passed back in to nest menus. The closing text ends
    // the envelope, the item, the list, the menu and the outer command, in that order.
    return R"({"kind":"request.context_menu.show","menu":{"items":[{"kind":"Item","id":"i","label":"L",)"
           R"("enabled":true,"primary":true,"secondary":false,"command":{"kind":)" +
           command + "}}]}}";
}

// A tag may be an integer when the command sits inside another tagged value, as it does in a menu
// item. It is written back as its text tag, so the number does not outlast the read.
TEST(CommandTag, IntegerTagsInMenus) {
    auto forms = find_model_type("CommandKind")->read(menu_with(R"({"kind":170})"), quorel_json::ReadFrom::Tree);
    ASSERT_TRUE(forms.has_value()) << forms.error().message;
    // Searching for this fragment also shows that the short envelope in the menu was filled out:
    // interaction, which the input left out, appears as null ahead of `kind`.
    EXPECT_NE(forms->tree.find(R"("command":{"interaction":null,"kind":{"kind":"request.undo"})"), std::string::npos);
    // The first two rows are refused for their type, not for being out of range: neither a
    // negative number nor a floating one, even a whole one such as 1.0, counts as an identifier.
    form_cases::fail({
        {"CommandKind", menu_with(R"({"kind":-1})"), "invalid type: integer `-1`, expected variant identifier"},
        {"CommandKind", menu_with(R"({"kind":1.0})"),
         "invalid type: floating point `1.0`, expected variant identifier"},
        {"CommandKind", menu_with(R"({"kind":176})"),
         "invalid value: integer `176`, expected variant index 0 <= i < 203"},
    });
}

// The same six-value mistake is worded differently by depth. At the top level a tree reports
// `expected fewer elements in array`, while an envelope inside a menu reports the count it wanted.
TEST(CommandTag, NestedEnvelopeOfSixValues) {
    const std::string menu =
        R"({"kind":"request.context_menu.show","menu":{"items":[{"kind":"Item","id":"i","label":"L",)"
        R"("enabled":true,"primary":true,"secondary":false,"command":[{"kind":"exit"},null,null,null,null,null]}]}})";
    auto forms = find_model_type("CommandKind")->read(menu, quorel_json::ReadFrom::Tree);
    ASSERT_FALSE(forms.has_value());
    EXPECT_EQ(forms.error().message, "invalid length 6, expected 5 elements in sequence");
}

// Besides their own shapes, these records show two reading rules. An optional member may be left
// out of an object, where it reads as null, but not out of an array, where the length must match.
// A key belonging to another variant, such as `scene_id` on an Absolute position, is ignored like
// any unknown key.
TEST(CarriedRecords, TimelinePositionIntentAndBinding) {
    // The last row reads a position by the integer tag 1, which is accepted because the position
    // is nested in a command; the result is written with the text tag `Absolute`.
    form_cases::run({
        {"TimelinePosition",
         R"({"scene_time":1.5,"kind":"Relative","scene_id":"s"})",
         R"({"kind":"Relative","scene_id":"s","scene_time":1.5})",
         {},
         R"(Relative { scene_id: "s", scene_time: 1.5 })"},
        {"TimelinePosition", R"({"kind":"Absolute","project_time":3,"scene_id":"x"})",
         R"({"kind":"Absolute","project_time":3.0})"},
        {"TimelinePosition", R"(["Absolute",3.0])", R"({"kind":"Absolute","project_time":3.0})"},
        {"NewProjectIntent",
         R"({"kind":"QuickRecording","extra":true})",
         R"({"kind":"QuickRecording"})",
         {},
         "QuickRecording"},
        {"NewProjectIntent", R"(["Structured"])", R"({"kind":"Structured"})"},
        {"SourceBindingUpdate",
         R"({"project_source":"p","source":null})",
         R"({"project_source":"p","source":null})",
         {},
         R"(SourceBindingUpdate { project_source: "p", source: None })"},
        {"SourceBindingUpdate", R"({"project_source":"p"})", R"({"project_source":"p","source":null})"},
        {"SourceBindingUpdate", R"(["p","cam"])", R"({"project_source":"p","source":"cam"})"},
        {"CommandKind", R"({"kind":"project.timeline.split","position":{"kind":1,"project_time":2}})",
         R"({"kind":"project.timeline.split","position":{"kind":"Absolute","project_time":2.0},"selection":null})"},
    });
    // `{"kind":0}` on a bare position is refused as no identifier at all, while inside a command
    // an integer is taken as an index and checked against the range, so 2 fails as out of bounds
    // for the two variants. An assertion that stops the table above returns from `run` and not
    // from this test, so these rows are still checked.
    form_cases::fail({
        {"TimelinePosition", R"({"kind":"Relative","scene_time":2})", "missing field `scene_id`"},
        {"TimelinePosition", R"({"kind":"Relative","scene_id":"s","scene_time":"2"})",
         "invalid type: string \"2\", expected f64"},
        {"TimelinePosition", R"({"kind":"Absolute","project_time":null})", "invalid type: null, expected f64"},
        {"TimelinePosition", R"(["Absolute"])",
         "invalid length 0, expected struct variant TimelinePosition::Absolute with 1 element"},
        {"TimelinePosition", R"({"kind":"relative"})", "unknown variant `relative`, expected `Relative` or `Absolute`"},
        {"TimelinePosition", R"({"kind":0,"project_time":1})",
         "invalid type: integer `0`, expected variant identifier"},
        {"TimelinePosition", R"(5)", "invalid type: integer `5`, expected internally tagged enum TimelinePosition"},
        {"NewProjectIntent", R"({"kind":"quick"})",
         "unknown variant `quick`, expected `Structured` or `QuickRecording`"},
        {"NewProjectIntent", R"(["Structured",1])", "invalid length 1, expected 0 elements in sequence"},
        {"SourceBindingUpdate", R"(["p"])", "invalid length 1, expected struct SourceBindingUpdate with 2 elements"},
        {"SourceBindingUpdate", R"("p")", "invalid type: string \"p\", expected struct SourceBindingUpdate"},
        {"CommandKind", R"({"kind":"project.timeline.split","position":{"kind":2,"project_time":2}})",
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"CommandKind", R"({"kind":"request.project.create","intent":{"kind":2}})",
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
    });
}

// Transaction and interaction are left at their defaults, so a case built with this varies just
// the kind, the scope and the window. An omitted window means none.
GenericCommand with_scope(CommandKind kind, std::optional<Scope> scope, std::optional<std::uint32_t> window = {}) {
    return GenericCommand{.kind = std::move(kind), .scope = std::move(scope), .source_window = window};
}

// The rule runs one way: a command routed purely to effects must have a `request.` tag, but a
// `request.` tag does not prove that route. The exceptions are named one by one further down.
TEST(CommandRouting, RoutesFollowTheTagWithTheirExceptions) {
    std::size_t consumed = 0;
    for (const CommandFacts& facts : command_facts()) {
        const bool request = facts.tag.starts_with("request.");
        // The total is compared with a literal, so adding a command with this route, or moving one
        // to or from it, means changing that number as well.
        consumed += facts.route == CommandRoute::Effect ? 1 : 0;
        if (facts.route == CommandRoute::Effect) {
            EXPECT_TRUE(request) << facts.tag;
        }
    }
    // Every request but the four the store applies.
    EXPECT_EQ(consumed, 74u);
    // The facts are looked up by tag text here, so a renamed tag would match no entry and the
    // checks inside would silently not run. `found` turns that into a failure.
    for (std::string_view tag : {"request.recorder.kind.update", "request.check_for_updates", "request.update",
                                 "request.settings.teleprompter_transparency.update"}) {
        bool found = false;
        // Inside this loop the variable `facts` hides the function of the same name, so the lookup
        // by command used further down can't be called here.
        for (const CommandFacts& facts : command_facts()) {
            if (facts.tag == tag) {
                found = true;
                EXPECT_TRUE(facts.applied_to_store()) << tag;
                EXPECT_FALSE(facts.handled_before_store()) << tag;
            }
        }
        EXPECT_TRUE(found) << tag;
    }
    // Being handled before the store and being applied to it are not exclusive: this command does
    // both, while the recorder request below stops before the store. The command passed in is a
    // temporary that is gone after this statement, so the returned facts must not refer into it.
    const CommandFacts& sources = facts(CommandKind{CommandKind::SourcesUpdate{}});
    EXPECT_TRUE(sources.handled_before_store());
    EXPECT_TRUE(sources.applied_to_store());
    const CommandFacts& open = facts(CommandKind{CommandKind::RequestRecorderOpen{}});
    EXPECT_TRUE(open.handled_before_store());
    EXPECT_FALSE(open.applied_to_store());
    // Commands without a `request.` tag can still cause an effect, but after the store has applied
    // them.
    EXPECT_TRUE(facts(CommandKind{CommandKind::ProjectSourceBindingUpdate{}}).effect_after_store());
    EXPECT_TRUE(facts(CommandKind{CommandKind::SettingsPlaybackQualityUpdate{}}).effect_after_store());
}

// An empty result means the envelope carries what its command needs; otherwise the result is the
// exact message. Some commands need just a project id and accept a narrower scope that contains
// one, while others insist on one particular kind of scope.
TEST(CommandRouting, NeedsOfTheEnvelope) {
    const Scope project{ProjectScope{"p"}};
    const Scope scene{SceneScope{"p", "s"}};
    const Scope app{AppScope{}};
    const Scope project_source{ProjectSourceScope{"p", "ps"}};
    // This command needs the source window, not a scope: a project scope alone fails, and window 4
    // with no scope passes.
    EXPECT_EQ(unmet_need(with_scope(CommandKind::RequestMenuShow{}, project)), "No window scope in menu show command");
    EXPECT_EQ(unmet_need(with_scope(CommandKind::RequestMenuShow{}, {}, 4)), std::nullopt);
    // A scene scope carries its project's id, which is enough for undo. An app scope has none and
    // gives the same kind of answer as having no scope.
    EXPECT_EQ(unmet_need(with_scope(CommandKind::RequestUndo{}, scene)), std::nullopt);
    EXPECT_EQ(unmet_need(with_scope(CommandKind::RequestUndo{}, app)), "No project scope in undo command");
    EXPECT_EQ(unmet_need(with_scope(CommandKind::RequestRedo{}, {})), "No project scope in redo command");
    EXPECT_EQ(unmet_need(with_scope(CommandKind::RequestPlaybackRegister{}, {})),
              "No scope for playback register command");
    // Unlike undo, registering playback does not accept a scene scope in place of a project one,
    // and it words a wrong scope differently from an absent one.
    EXPECT_EQ(unmet_need(with_scope(CommandKind::RequestPlaybackRegister{}, scene)),
              "Invalid scope for playback register command, expected Project scope");
    EXPECT_EQ(unmet_need(with_scope(CommandKind::RequestPlayerRegister{}, project)), std::nullopt);
    EXPECT_EQ(unmet_need(with_scope(CommandKind::RequestProjectExportRecordings{}, {})),
              "No scope for project export video command");
    // The project is checked before the scene, so with no scope at all the message is about the
    // project, and with just a project it is about the scene. A take scope passes because it names
    // both.
    EXPECT_EQ(unmet_need(with_scope(CommandKind::RequestProjectSceneDelete{}, project)),
              "No scene scope in scene delete command");
    EXPECT_EQ(unmet_need(with_scope(CommandKind::RequestProjectSceneDelete{}, {})),
              "No project scope in scene delete command");
    EXPECT_EQ(unmet_need(with_scope(CommandKind::RequestProjectSceneDelete{}, Scope{TakeScope{"p", "s", "t"}})),
              std::nullopt);
    EXPECT_EQ(unmet_need(with_scope(CommandKind::RequestProjectSourceSelectRegionWithScreenPicker{}, project)),
              "No project source scope in select region with screen picker command");
    EXPECT_EQ(unmet_need(with_scope(CommandKind::RequestProjectSourceSelectRegionWithScreenPicker{}, project_source)),
              std::nullopt);
    // A source scope holds a source id and no project, so it is refused even though the command is
    // about binding sources.
    EXPECT_EQ(unmet_need(with_scope(CommandKind::ProjectSourceBindingUpdate{}, Scope{SourceScope{"cam"}})),
              "No project scope in project source binding update command");
    // Unregistering asks for nothing although registering does, and closing a project passes with
    // no scope as well.
    EXPECT_EQ(unmet_need(with_scope(CommandKind::RequestPlayerUnregister{}, {})), std::nullopt);
    EXPECT_EQ(unmet_need(with_scope(CommandKind::ProjectClose{}, {})), std::nullopt);
}

// The setters may come in any order, and `kind` is the one that can't be left out. Without it
// `build` returns an error with the same words the JSON reader uses for a missing `kind`.
TEST(CommandBuilder, BuildsOnlyWithAKind) {
    auto built = GenericCommandBuilder().kind(CommandKind::Exit{}).build();
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(*built, GenericCommand{.kind = CommandKind{CommandKind::Exit{}}});
    auto full = GenericCommandBuilder()
                    .scope(Scope{ProjectScope{"p"}})
                    .transaction(1)
                    .interaction(2)
                    .source_window(3)
                    .kind(CommandKind::RequestUndo{})
                    .build();
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->interaction, 2u);
    EXPECT_EQ(full->source_window, 3u);
    auto missing = GenericCommandBuilder().transaction(1).build();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "missing field `kind`");
}

TEST(CommandValues, CopiesAreDeepAndTheTokenStaysOutOfLogs) {
    // Gives three layers: an envelope, a menu command whose item holds a second envelope, and in
    // that the command with the token.
    auto read = from_json_text<GenericCommand>(
        "{\"kind\":" + menu_with(R"({"kind":"request.account.authorize","token":"secret-token"})") + "}");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    GenericCommand copy = *read;
    EXPECT_EQ(copy, *read);
    // A reference into `copy`, so the change below is made in place. If copying shared the nested
    // command instead of duplicating it, `*read` would change too and the two would still compare
    // equal.
    auto& item =
        get<MenuItem::Item>(get<CommandKind::RequestContextMenuShow>(copy.kind).menu.items[0]);
    get<CommandKind::RequestAccountAuthorize>(item.command->kind).token = "other";
    EXPECT_NE(copy, *read);
    // Formats `*read` and not `copy`, since `*read` still holds the original token after the
    // change above.
    const std::string text = fmt::format("{}", *read);
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    // Guards against passing for the wrong reason: the nested command has to appear in the text
    // with its token replaced, not be missing from it altogether.
    EXPECT_NE(text.find("RequestAccountAuthorize { token: <redacted> }"), std::string::npos);
    // NaN is never equal, not even to itself.
    const CommandKind volume{CommandKind::ProjectTimelineAudioVolumeUpdate{std::nan(""), {}}};
    // Both sides are the same object, so a comparison that took equal addresses as equal values
    // would fail here.
    EXPECT_NE(volume, volume);
    // Assigned from a command nested in itself.
    CommandKind outer = copy.kind;
    // Taken from `copy`, which the assignment below does not touch, so it stays a valid expected
    // value after `outer` has been overwritten.
    const CommandKind inner = item.command->kind;
    CommandKind& self = outer;
    // The right side lives inside the value being replaced. The assignment must take hold of the
    // nested command before it destroys the old menu, or it would read freed memory. Afterwards
    // `outer` is the authorize command with the token `other`.
    self = get<MenuItem::Item>(get<CommandKind::RequestContextMenuShow>(outer).menu.items[0])
               .command->kind;
    EXPECT_EQ(outer, inner);
}

// An envelope of a context menu whose one item sends a context menu, `depth`
// times over.
std::string nested_menus(int depth) {
    // The innermost command opens one JSON level of its own, and the envelope added at the end
    // opens one more. Depth 0 gives just `{"kind":{"kind":"exit"}}`.
    std::string command = R"({"kind":"exit"})";
    for (int i = 0; i < depth; ++i) {
        command = menu_with(command);
    }
    return "{\"kind\":" + command + "}";
}

// With 25 menus the count is 1 for the outer envelope, 125 for the menus and 1 for the exit
// command: exactly 127. One more menu makes 132. A change to the JSON shape of a menu item shifts
// these sums, and both depths would have to be worked out again.
TEST(CommandValues, NestingIsBoundedByTheReader) {
    // Each menu takes five levels of JSON; the reader stops past 127.
    const std::string deepest = nested_menus(25);
    auto read = from_json_text<GenericCommand>(deepest);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // At the greatest depth the reader allows, copying, comparing, printing and writing must also
    // cope, as they too have to go through every nested command.
    GenericCommand copy = *read;
    EXPECT_EQ(copy, *read);
    EXPECT_FALSE(debug_text(copy).empty());
    auto again = from_json_text<GenericCommand>(to_tree_text(copy));
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again, *read);
    // The second route, parsing to a tree first and converting after, must accept the same depth
    // and give the same value.
    auto tree = quorel_json::parse_text(deepest);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(*from_json_tree<GenericCommand>(*tree), *read);
    const std::string too_deep = nested_menus(26);
    auto refused = from_json_text<GenericCommand>(too_deep);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "recursion limit exceeded");
    // The tree parser refuses the deeper text as well, so going through a tree does not get past
    // the limit.
    EXPECT_FALSE(quorel_json::parse_text(too_deep).has_value());
}

}  // namespace
}  // namespace quorel_store
