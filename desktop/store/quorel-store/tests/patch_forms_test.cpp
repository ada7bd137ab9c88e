// The JSON forms of patches of every domain, patch records, store views and
// history updates, as they reach the pages and the playback service: objects
// with their members sorted by name at every depth, patches writing only the
// fields they change.

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "form_cases.hpp"
#include "quorel_json/write.hpp"
#include "quorel_store/model_patches.hpp"
#include "tagged_writer.hpp"

namespace quorel_store {
namespace {

using namespace form_cases;

// The rows follow the order of the names in the `unknown variant` message further down, 25 in
// total. A new domain needs a row here, its name in that message, an entry in the field count
// table, and new numbers in the scope index test, where 24 is the last index and 25 the first one
// refused.
TEST(PatchForm, OnePatchOfEveryDomain) {
    // Each row gives a type name, the JSON to read and the sorted text expected back. The Root row
    // adds a fourth text, a second written form that is not sorted: `projects_mremove` stays ahead
    // of `logs_dialog` there. Inputs are deliberately out of order in many rows, so that the
    // sorting shows, also inside nested values and scopes: `clip_id` moves before `kind`, while
    // `media_id` goes after it.
    run({
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"Root","projects_mremove":["p1"],"logs_dialog":null},"scope":{"kind":"Root"}})",
         R"({"kind":{"__patch_kind":"Root","logs_dialog":null,"projects_mremove":["p1"]},"scope":{"kind":"Root"}})",
         R"({"kind":{"__patch_kind":"Root","projects_mremove":["p1"],"logs_dialog":null},"scope":{"kind":"Root"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"App","wizard_dialog":{},"notifications_mremove":["n1"]},"scope":{"kind":"App"}})",
         R"({"kind":{"__patch_kind":"App","notifications_mremove":["n1"],"wizard_dialog":{}},"scope":{"kind":"App"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"Settings","show_timeline_diagnostics":true,"teleprompter_transparency":null},)"
         R"("scope":{"kind":"Settings"}})",
         R"({"kind":{"__patch_kind":"Settings","show_timeline_diagnostics":true,"teleprompter_transparency":null},)"
         R"("scope":{"kind":"Settings"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"Windows","teleprompter_window":{"id":3,"visible":true}},"scope":{"kind":"Windows"}})",
         R"({"kind":{"__patch_kind":"Windows","teleprompter_window":{"id":3,"visible":true}},"scope":{"kind":"Windows"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"Activity","loaded":true,"latest_project_sources_configs_lremove":[1]},)"
         R"("scope":{"kind":"Activity"}})",
         R"({"kind":{"__patch_kind":"Activity","latest_project_sources_configs_lremove":[1],"loaded":true},)"
         R"("scope":{"kind":"Activity"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"Permissions","has_camera_permission":true},"scope":{"kind":"Permissions"}})",
         R"({"kind":{"__patch_kind":"Permissions","has_camera_permission":true},"scope":{"kind":"Permissions"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"Notification","description":null,"foreground":false,)"
         R"("actions_linsert":[[0,{"label":"Open","command":null,"close":null,"delete":null}]]},)"
         R"("scope":{"kind":"Notification","notification_id":"n1"}})",
         R"({"kind":{"__patch_kind":"Notification",)"
         R"("actions_linsert":[[0,{"close":null,"command":null,"delete":null,"label":"Open"}]],)"
         R"("description":null,"foreground":false},"scope":{"kind":"Notification","notification_id":"n1"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"Recorder","active_target":null,"countdown":-1},"scope":{"kind":"Recorder"}})",
         R"({"kind":{"__patch_kind":"Recorder","active_target":null,"countdown":-1},"scope":{"kind":"Recorder"}})"},
        {"GenericPatch", R"({"kind":{"__patch_kind":"Teleprompter","font_size":18},"scope":{"kind":"Teleprompter"}})",
         R"({"kind":{"__patch_kind":"Teleprompter","font_size":18.0},"scope":{"kind":"Teleprompter"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"Capture","diagnostics_minsert":{"cam":{"ready":true,"error":null}}},)"
         R"("scope":{"kind":"Capture"}})",
         R"({"kind":{"__patch_kind":"Capture","diagnostics_minsert":{"cam":{"error":null,"ready":true}}},)"
         R"("scope":{"kind":"Capture"}})"},
        {"GenericPatch", R"({"kind":{"__patch_kind":"Player","time":1.5,"session_id":"s"},"scope":{"kind":"Player"}})",
         R"({"kind":{"__patch_kind":"Player","session_id":"s","time":1.5},"scope":{"kind":"Player"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"FeedbackReporting","is_dialog_open":false,"status":null},)"
         R"("scope":{"kind":"FeedbackReporting"}})",
         R"({"kind":{"__patch_kind":"FeedbackReporting","is_dialog_open":false,"status":null},)"
         R"("scope":{"kind":"FeedbackReporting"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"ProjectLoadingSession","status":{"kind":"Loading","progress":0.5}},)"
         R"("scope":{"kind":"ProjectLoadingSession","project_loading_session_id":"l1"}})",
         R"({"kind":{"__patch_kind":"ProjectLoadingSession","status":{"kind":"Loading","progress":0.5}},)"
         R"("scope":{"kind":"ProjectLoadingSession","project_loading_session_id":"l1"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"Project","closing":true,"active_scene":null,)"
         R"("timeline_selection_linsert":[[0,{"scene_id":"s1","segment_id":"g1"}]]},)"
         R"("scope":{"kind":"Project","project_id":"p1"}})",
         R"({"kind":{"__patch_kind":"Project","active_scene":null,"closing":true,)"
         R"("timeline_selection_linsert":[[0,{"scene_id":"s1","segment_id":"g1"}]]},)"
         R"("scope":{"kind":"Project","project_id":"p1"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"Scene","seq":"O5x","name":"Intro","script":null},)"
         R"("scope":{"kind":"Scene","project_id":"p1","scene_id":"s1"}})",
         R"({"kind":{"__patch_kind":"Scene","name":"Intro","script":null,"seq":"O5x"},)"
         R"("scope":{"kind":"Scene","project_id":"p1","scene_id":"s1"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"Take","clips_mremove":["c1","c2"]},)"
         R"("scope":{"kind":"Take","project_id":"p1","scene_id":"s1","take_id":"t1"}})",
         R"({"kind":{"__patch_kind":"Take","clips_mremove":["c1","c2"]},)"
         R"("scope":{"kind":"Take","project_id":"p1","scene_id":"s1","take_id":"t1"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"Clip","start_offset":2.5},)"
         R"("scope":{"kind":"Clip","project_id":"p1","scene_id":"s1","take_id":"t1","clip_id":"c1"}})",
         R"({"kind":{"__patch_kind":"Clip","start_offset":2.5},)"
         R"("scope":{"clip_id":"c1","kind":"Clip","project_id":"p1","scene_id":"s1","take_id":"t1"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"Media","status":{"kind":"Ready"},"location":null},)"
         R"("scope":{"kind":"Media","project_id":"p1","media_id":"m1"}})",
         R"({"kind":{"__patch_kind":"Media","location":null,"status":{"kind":"Ready"}},)"
         R"("scope":{"kind":"Media","media_id":"m1","project_id":"p1"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"SceneTimeline","segments_mremove":["g1"]},)"
         R"("scope":{"kind":"SceneTimeline","project_id":"p1","scene_id":"s1"}})",
         R"({"kind":{"__patch_kind":"SceneTimeline","segments_mremove":["g1"]},)"
         R"("scope":{"kind":"SceneTimeline","project_id":"p1","scene_id":"s1"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"SceneTimelineSegment","kind":{"kind":"Layout","layout_kind":null},"order":-5},)"
         R"("scope":{"kind":"SceneTimelineSegment","project_id":"p1","scene_id":"s1","scene_timeline_segment_id":"g1"}})",
         R"({"kind":{"__patch_kind":"SceneTimelineSegment","kind":{"kind":"Layout","layout_kind":null},"order":-5},)"
         R"("scope":{"kind":"SceneTimelineSegment","project_id":"p1","scene_id":"s1","scene_timeline_segment_id":"g1"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"Source",)"
         R"("supported_configurations_lappend":[{"kind":"Camera","width":1280,"height":720,"framerate":30}]},)"
         R"("scope":{"kind":"Source","source_id":"cam"}})",
         R"({"kind":{"__patch_kind":"Source",)"
         R"("supported_configurations_lappend":[{"framerate":30.0,"height":720,"kind":"Camera","width":1280}]},)"
         R"("scope":{"kind":"Source","source_id":"cam"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"ProjectSource","seq":"a\"b\\","preferred_source_affinities":["x"],)"
         R"("binded_source":null},"scope":{"kind":"ProjectSource","project_id":"p1","project_source_id":"ps1"}})",
         R"({"kind":{"__patch_kind":"ProjectSource","binded_source":null,"preferred_source_affinities":["x"],)"
         R"("seq":"a\"b\\"},"scope":{"kind":"ProjectSource","project_id":"p1","project_source_id":"ps1"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"Playback","status":{"kind":"Playing"},"video_metadata":null},)"
         R"("scope":{"kind":"Playback","project_id":"p1"}})",
         R"({"kind":{"__patch_kind":"Playback","status":{"kind":"Playing"},"video_metadata":null},)"
         R"("scope":{"kind":"Playback","project_id":"p1"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"RenderTarget","width":-1,"template":null},)"
         R"("scope":{"kind":"RenderTarget","project_id":"p1"}})",
         R"({"kind":{"__patch_kind":"RenderTarget","template":null,"width":-1},)"
         R"("scope":{"kind":"RenderTarget","project_id":"p1"}})"},
        {"GenericPatch",
         R"({"kind":{"__patch_kind":"Account","status":{"kind":"LoggedIn"},"email":null},"scope":{"kind":"Account"}})",
         R"({"kind":{"__patch_kind":"Account","email":null,"status":{"kind":"LoggedIn"}},"scope":{"kind":"Account"}})"},
    });
}

// Null in a field whose state field is optional clears it; elsewhere it is
// no change, like an absent member.
TEST(PatchForm, NullClearsOnlyWhereTheStateFieldIsOptional) {
    // The first row shows both meanings of null at once. `start_offset` reads as `None`, no
    // change, and vanishes from the output; `duration` reads as `Some(None)`, a change to nothing,
    // and is written as null. Empty `_minsert` and `_mremove` collections also count as no change
    // and are dropped, and an unknown member such as `newer` is skipped. In the array form a null
    // follows the rule of the field at its position: it changes nothing between the `s` and `n` of
    // Scene, but clears `template` in RenderTarget.
    run({
        {"PatchKind",
         R"({"__patch_kind":"Clip","start_offset":null,"duration":null})",
         R"({"__patch_kind":"Clip","duration":null})",
         {},
         "Clip(ClipPatch { id: None, media: None, source: None, start_offset: None, duration: Some(None) })"},
        {"PatchKind", R"({"__patch_kind":"Clip"})", R"({"__patch_kind":"Clip"})"},
        {"PatchKind", R"({"__patch_kind":"Capture","diagnostics_minsert":{},"diagnostics_mremove":[]})",
         R"({"__patch_kind":"Capture"})"},
        {"PatchKind", R"({"__patch_kind":"Player","newer":[1,2],"time":3})", R"({"__patch_kind":"Player","time":3.0})"},
        // The array form: fields by position, trailing ones left off.
        {"PatchKind", R"(["Scene","s",null,"n"])", R"({"__patch_kind":"Scene","id":"s","name":"n"})"},
        {"PatchKind", R"(["Windows",null])", R"({"__patch_kind":"Windows","teleprompter_window":null})"},
        {"PatchKind", R"(["RenderTarget",null,1920])",
         R"({"__patch_kind":"RenderTarget","template":null,"width":1920})"},
        {"PatchKind", R"(["Permissions",true])", R"({"__patch_kind":"Permissions","loaded":true})"},
    });
    // Null is no way to say "no change" for the `_mremove` and `_minsert` fields: they must be
    // absent or hold a collection. The numbers sit just outside their types: 4294967296 is one
    // above the largest u32, 2147483648 one above the largest i32. An `_linsert` entry must be an
    // array of exactly two elements. In the Clip array the tag is not counted, so six values
    // follow it where ClipPatch has five fields. Variant names are case sensitive, and an index is
    // no substitute for the name here. The repeated `time` is marked `From::Text` because a parsed
    // tree has already dropped the repetition.
    fail({
        {"PatchKind", R"({"__patch_kind":"Take","clips_mremove":null})", "invalid type: null, expected a sequence"},
        {"PatchKind", R"({"__patch_kind":"Take","clips_minsert":null})", "invalid type: null, expected a map"},
        {"PatchKind", R"({"__patch_kind":"Take","clips_mremove":[7]})", "invalid type: integer `7`, expected a string"},
        {"PatchKind", R"({"__patch_kind":"Project","timeline_selection_lremove":[-1]})",
         "invalid value: integer `-1`, expected u32"},
        {"PatchKind", R"({"__patch_kind":"Project","timeline_selection_lremove":[4294967296]})",
         "invalid value: integer `4294967296`, expected u32"},
        {"PatchKind", R"({"__patch_kind":"Project","timeline_selection_lremove":[2.5]})",
         "invalid type: floating point `2.5`, expected u32"},
        {"PatchKind", R"({"__patch_kind":"Activity","latest_project_sources_configs_linsert":[[0]]})",
         "invalid length 1, expected a tuple of size 2"},
        {"PatchKind", R"({"__patch_kind":"Activity","latest_project_sources_configs_linsert":[{}]})",
         "invalid type: map, expected a tuple of size 2"},
        {"PatchKind", R"({"__patch_kind":"SceneTimelineSegment","order":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {"PatchKind", R"(["Clip","c","m","s",1,null,7])", "invalid length 6, expected 5 elements in sequence"},
        {"PatchKind", R"({"__patch_kind":"clip"})",
         "unknown variant `clip`, expected one of `Root`, `App`, `Settings`, `Windows`, `Activity`, `Permissions`, "
         "`Notification`, `Recorder`, `Teleprompter`, `Capture`, `Player`, `FeedbackReporting`, "
         "`ProjectLoadingSession`, `Project`, `Scene`, `Take`, `Clip`, `Media`, `SceneTimeline`, "
         "`SceneTimelineSegment`, `Source`, `ProjectSource`, `Playback`, `RenderTarget`, `Account`"},
        {"PatchKind", R"({"__patch_kind":16})", "invalid type: integer `16`, expected variant identifier"},
        {"PatchKind", R"({"time":1})", "missing field `__patch_kind`"},
        {"PatchKind", "null", "invalid type: null, expected internally tagged enum PatchKind"},
        {"PatchKind", R"({"__patch_kind":"Player","time":1,"time":2})", "duplicate field `time`", From::Text},
    });
}

// JSON has no spelling for NaN or infinity, so null takes the place of the number instead of the
// write failing.
TEST(PatchForm, ValuesThatAreNotFiniteAreWrittenAsNull) {
    ClipPatch patch;
    // The optional field now holds a value, even though that value is not a number. That is why
    // the member still appears in the output, where an unset field would be left out.
    patch.start_offset = std::numeric_limits<double>::quiet_NaN();
    // Reading this text back does not restore the NaN: the state field behind `start_offset` is
    // not optional, so its null is taken as no change, as the first Clip row above shows.
    EXPECT_EQ(to_tree_text(PatchKind{patch}), R"({"__patch_kind":"Clip","start_offset":null})");
}

// A record pairs a patch with its sequence number, so these cases also cover how a whole patch,
// kind and scope together, nests inside another struct.
TEST(PatchRecordForm, NumberedPatches) {
    // Sorting puts `patch` before `sequence`, while the unsorted form and the diagnostic text keep
    // `sequence` first. The second row uses arrays at each level: 42 is the sequence, and the
    // inner array holds the kind and then the scope. `["Teleprompter",18]` sets the first field,
    // `font_size`, which is written as 18.0 because it is a floating point field, and
    // `["Teleprompter"]` is a scope with no members beyond its tag.
    run({
        {"GenericPatchRecord",
         R"({"sequence":42,"patch":{"kind":{"__patch_kind":"Clip","start_offset":2.5},)"
         R"("scope":{"kind":"Clip","project_id":"p1","scene_id":"s1","take_id":"t1","clip_id":"c1"}}})",
         R"({"patch":{"kind":{"__patch_kind":"Clip","start_offset":2.5},)"
         R"("scope":{"clip_id":"c1","kind":"Clip","project_id":"p1","scene_id":"s1","take_id":"t1"}},"sequence":42})",
         R"({"sequence":42,"patch":{"kind":{"__patch_kind":"Clip","start_offset":2.5},)"
         R"("scope":{"kind":"Clip","project_id":"p1","scene_id":"s1","take_id":"t1","clip_id":"c1"}}})",
         R"(GenericPatchRecord { sequence: 42, patch: GenericPatch { kind: Clip(ClipPatch { id: None, media: None, )"
         R"(source: None, start_offset: Some(2.5), duration: None }), scope: Clip(ClipScope { project_id: "p1", )"
         R"(scene_id: "s1", take_id: "t1", clip_id: "c1" }) } })"},
        {"GenericPatchRecord", R"([42,[["Teleprompter",18],["Teleprompter"]]])",
         R"({"patch":{"kind":{"__patch_kind":"Teleprompter","font_size":18.0},"scope":{"kind":"Teleprompter"}},)"
         R"("sequence":42})"},
    });
    // Unlike the fields of a patch kind, both members of a record and both members of a patch are
    // required, by name or by position. An array that is too short is refused with the struct's
    // name and its element count; one that is too long gets a different message, and that row is
    // tied to reading from a tree. `["Root"]` by itself is valid, a patch that changes nothing, so
    // the rows with bad sequences fail on the number alone.
    fail({
        {"GenericPatchRecord", R"("x")", R"(invalid type: string "x", expected struct GenericPatchRecord)"},
        {"GenericPatchRecord", R"({"sequence":1})", "missing field `patch`"},
        {"GenericPatchRecord", R"([42])", "invalid length 1, expected struct GenericPatchRecord with 2 elements"},
        {"GenericPatchRecord", R"({"sequence":-1,"patch":[["Root"],["Root"]]})",
         "invalid value: integer `-1`, expected u32"},
        {"GenericPatchRecord", R"({"sequence":4294967296,"patch":[["Root"],["Root"]]})",
         "invalid value: integer `4294967296`, expected u32"},
        {"GenericPatchRecord", R"([1,[["Root"],["Root"]],3])", "invalid length 3, expected fewer elements in array",
         From::Tree},
        {"GenericPatch", R"(5)", "invalid type: integer `5`, expected struct GenericPatch"},
        {"GenericPatch", R"({"kind":{"__patch_kind":"Root"}})", "missing field `scope`"},
        {"GenericPatch", R"([{"__patch_kind":"Root"}])",
         "invalid length 1, expected struct GenericPatch with 2 elements"},
    });
}

// Every patch type has, per state field, one field (plain or optional), three
// (a map) or four (a list).
TEST(PatchForm, FieldCountsOfEveryPatchType) {
    // Adding a state field raises its patch's count by one, three or four. ClipPatch has five
    // plain or optional fields and so counts 5; CapturePatch has a single map, `diagnostics` with
    // its `_minsert` and `_mremove` companions, and so counts 3. The tag `__patch_kind` belongs to
    // the enclosing kind and is not counted.
    const std::pair<std::string_view, std::size_t> counts[] = {
        {"RootPatch", 16},
        {"AppPatch", 16},
        {"SettingsPatch", 8},
        {"WindowsPatch", 1},
        {"ActivityPatch", 13},
        {"PermissionsPatch", 5},
        {"NotificationPatch", 13},
        {"RecorderPatch", 5},
        {"TeleprompterPatch", 1},
        {"CapturePatch", 3},
        {"PlayerPatch", 4},
        {"FeedbackReportingPatch", 3},
        {"ProjectLoadingSessionPatch", 2},
        {"ProjectPatch", 32},
        {"ScenePatch", 9},
        {"TakePatch", 7},
        {"ClipPatch", 5},
        {"MediaPatch", 8},
        {"SceneTimelinePatch", 3},
        {"SceneTimelineSegmentPatch", 8},
        {"SourcePatch", 9},
        {"ProjectSourcePatch", 11},
        {"PlaybackPatch", 4},
        {"RenderTargetPatch", 3},
        {"AccountPatch", 4},
    };
    for (const auto& [name, count] : counts) {
        // Names the patch type in the failure output, since the assertions below are shared by the
        // whole table.
        SCOPED_TRACE(name);
        const quorel_json::ToolType* type = find_model_type(name);
        // The pointer is used right after this, so a name that the lookup does not know ends the
        // test here and leaves the later entries unchecked.
        ASSERT_NE(type, nullptr);
        // The empty patch's diagnostic text names every field once.
        auto forms = type->read("{}", ReadFrom::Tree);
        // An empty object must be accepted by each of these types, because a patch may leave out
        // any of its fields.
        ASSERT_TRUE(forms.has_value());
        std::size_t fields = 0;
        // Each field prints as a name, a colon and a space, then its empty value. For ClipPatch
        // that is `id: None, media: None, source: None, start_offset: None, duration: None`, which
        // gives five matches. The count is right only as long as no empty value prints that
        // separator itself.
        for (auto at = forms->debug.find(": "); at != std::string::npos; at = forms->debug.find(": ", at + 1)) {
            ++fields;
        }
        // The diagnostic text is added to a failure so that the missing or surplus field can be
        // read off directly.
        EXPECT_EQ(fields, count) << forms->debug;
        // Fields that were never set leave no trace in the written form, not even a null, which a
        // reader could take for a clearing.
        EXPECT_EQ(forms->tree, "{}");
    }
}

// A scope inside buffered content (a command that a notification action
// holds) may name its variant by index: `Account` is the last, 24.
TEST(ScopeForm, IndexesFollowTheDomainTable) {
    // The text stops right where the variant of the inner scope is due, so that each case below
    // can append its own number and the closing brackets.
    constexpr std::string_view kBefore =
        R"({"kind":{"kind":"notification.create","notification":{"id":"n","created_at":0,"title":"t",)"
        R"("kind":{"kind":"Info"},"closed":false,"actions":[{"label":"x","command":{"kind":{"kind":"exit"},)"
        R"("scope":{"kind":)";
    // The brackets close, in order, the scope, the action's command, the action, the list of
    // actions, the notification, the outer kind and the outer command. The scope sits inside an
    // internally tagged kind, whose content is buffered before its variant is read.
    const std::string account = std::string(kBefore) + "24}}}]}}}";
    auto command = from_json_text<GenericCommand>(account);
    ASSERT_TRUE(command.has_value()) << command.error().to_string();
    // The index is accepted on input only; writing gives the name again. Counting from zero, 24 is
    // the last of the 25 domains, so inserting a domain before `Account` or reordering them
    // changes what stored indexes mean and breaks this check.
    EXPECT_NE(to_tree_text(*command).find(R"("scope":{"kind":"Account"})"), std::string::npos);
    // One past the last index. The upper bound in the message is exclusive, so it equals the
    // number of domains.
    auto beyond = from_json_text<GenericCommand>(std::string(kBefore) + "25}}}]}}}");
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().message, "invalid value: integer `25`, expected variant index 0 <= i < 25");

    // With `kind` given twice, the tree keeps the last one, so the scope reads as a Scene and
    // needs its `scene_id`; the empty columns only fill the places before `From::Tree`. In the
    // second row `scene_id` is foreign to a Project scope and is dropped without an error.
    run({
        {"Scope",
         R"({"kind":"Project","kind":"Scene","project_id":"p1","scene_id":"s1"})",
         R"({"kind":"Scene","project_id":"p1","scene_id":"s1"})",
         {},
         {},
         From::Tree},
        {"Scope", R"({"kind":"Project","project_id":"p1","scene_id":"s1"})", R"({"kind":"Project","project_id":"p1"})"},
    });
    // The index 24 that works inside buffered content is refused when a scope is read directly,
    // where the tag has to be a name.
    fail({
        {"Scope", R"({"kind":"Scene","project_id":"p1","scene_id":7})", "invalid type: integer `7`, expected a string"},
        {"Scope", R"({"kind":24})", "invalid type: integer `24`, expected variant identifier"},
    });
}

TEST(StoreViewForm, SnapshotOfTheWholeState) {
    // The text of the initial state serves as a building block for the inputs and expectations
    // below, so this test checks the envelope around the state and does not need changing when the
    // state gains fields.
    const std::string root = to_tree_text(Root::initial());
    // `patch_sequence` comes first because members are sorted, although the struct itself holds
    // the root first, as the initialiser below and the array form show.
    const std::string view = R"({"patch_sequence":7,"root":)" + root + "}";
    EXPECT_EQ(to_tree_text(StoreView{Root::initial(), 7}), view);

    // Members may come in any order and unknown ones are skipped. 4294967295 is the largest u32
    // and must still be read without loss.
    auto read = from_json_text<StoreView>(R"({"unknown":1,"root":)" + root + R"(,"patch_sequence":4294967295})");
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->patch_sequence, 4294967295u);
    // By position the root comes first and the sequence second, the reverse of the order in the
    // sorted object.
    auto array = from_json_tree<StoreView>(quorel_json::parse_text("[" + root + ",7]").value());
    ASSERT_TRUE(array.has_value()) << array.error().to_string();
    EXPECT_EQ(array->patch_sequence, 7u);

    // The playback service reads the view from the parsed tree of its message.
    struct Refusal {
        // An owned string, because most of these inputs are built at run time around the root's
        // text; the expected messages are literals and can be held as views.
        std::string text;
        std::string_view message;
    };
    // The empty object lacks both members but is refused for `root`, which is reported first. A
    // number is judged by how it is written, not by its value: 7.0 is refused as floating point
    // although it equals 7. An array must have exactly two elements, with separate messages for
    // too few and too many.
    const Refusal refusals[] = {
        {"[" + root + "]", "invalid length 1, expected struct StoreView with 2 elements"},
        {"[" + root + ",7,8]", "invalid length 3, expected fewer elements in array"},
        {"{}", "missing field `root`"},
        {R"({"root":)" + root + "}", "missing field `patch_sequence`"},
        {R"({"root":)" + root + R"(,"patch_sequence":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"root":)" + root + R"(,"patch_sequence":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"root":)" + root + R"(,"patch_sequence":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"root":)" + root + R"(,"patch_sequence":7.0})", "invalid type: floating point `7.0`, expected u32"},
        {"null", "invalid type: null, expected struct StoreView"},
    };
    for (const Refusal& refusal : refusals) {
        // Cut to 60 characters, since an input may contain the text of the whole state; shorter
        // inputs such as `null` appear in full.
        SCOPED_TRACE(refusal.text.substr(0, 60));
        // Each input is well-formed JSON, so `value()` on the parse result holds and the refusal
        // comes from reading the tree as a StoreView, not from the parser.
        auto refused = from_json_tree<StoreView>(quorel_json::parse_text(refusal.text).value());
        // The error may be looked at only when there is no value, so a wrongly accepted input has
        // to stop the test here.
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message, refusal.message);
    }
    // A tree keeps the last of repeated members; read straight from text the
    // repetition is refused.
    auto twice = from_json_text<StoreView>(R"({"root":)" + root + R"(,"root":)" + root + R"(,"patch_sequence":7})");
    ASSERT_FALSE(twice.has_value());
    // The repeated roots are identical and the sequence is valid, so the repetition itself is what
    // gets refused, whether or not the two values agree.
    EXPECT_EQ(twice.error().message, "duplicate field `root`");
}

TEST(HistoryUpdateForm, WrittenAsThePageEvent) {
    // The order is project, undo, redo. Different counts are used so that swapping the two would
    // show up in the texts below.
    const HistoryUpdate update{"p1", 3, 0};
    // A count of zero is written like any other number. Sorting places `redo` before `undo`, the
    // opposite of the struct's order.
    EXPECT_EQ(to_tree_text(update), R"({"project_id":"p1","redo":0,"undo":3})");
    // The event of the pages: the record's members beside the event's tag.
    quorel_json::TreeWriter tree;
    // The writer stands between the record and the tree: `write_json` writes the record as usual,
    // and the tag ends up in the same object as its members, with no nested object around them.
    // The record's own code needs to know nothing about the tag.
    TaggedWriter event(tree, "kind", "HistoryUpdate");
    write_json(event, update);
    // The finished tree is taken out only after `write_json` has filled it through the tagged
    // writer.
    EXPECT_EQ(quorel_json::write_text(tree.take()), R"({"kind":"HistoryUpdate","project_id":"p1","redo":0,"undo":3})");
    // The diagnostic text keeps the struct's order, `undo` before `redo`, and is not sorted like
    // the JSON.
    EXPECT_EQ(debug_text(update), R"(HistoryUpdate { project_id: "p1", undo: 3, redo: 0 })");
}

}  // namespace
}  // namespace quorel_store
