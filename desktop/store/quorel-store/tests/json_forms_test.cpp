// The JSON forms of the application records and the state enumerations.

#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "form_cases.hpp"
#include "quorel_store/model_types.hpp"

namespace quorel_store {
namespace {

using namespace form_cases;

// A row names a type, its input and then the expected forms. The first expected form lists members
// sorted by name, while the second keeps the record's declared order, so `Advice` gives
// `element_tour_id`, `id`, `message` in one and `id`, `message`, `element_tour_id` in the other.
// Later tests rely on the same two orders, so moving a member in a record changes the second form
// and the array input, but not the first form.
TEST(RootForm, RecordsAndOptionalMembers) {
    // An object may leave out an optional member, which then reads as null, and unknown members
    // are dropped however deeply they nest. An array fills the members by position instead, so
    // `["a",null,null]` has to spell out both nulls. `WizardDialog` has no members, which makes
    // `[]` a complete array for it and turns `{"any":1}` into `{}`.
    run({
        {"Advice", R"({"id":"a"})", R"({"element_tour_id":null,"id":"a","message":null})",
         R"({"id":"a","message":null,"element_tour_id":null})",
         R"(Advice { id: "a", message: None, element_tour_id: None })"},
        {"Advice", R"(["a",null,null])", R"({"element_tour_id":null,"id":"a","message":null})"},
        {"Advice", R"({"message":"m","id":"a","extra":{"deep":[1,{"x":null}]}})",
         R"({"element_tour_id":null,"id":"a","message":"m"})"},
        {"LogsDialog", "{}", R"({"session_id":null})", R"({"session_id":null})", "LogsDialog { session_id: None }"},
        {"WizardDialog", R"({"any":1})", "{}", "{}", "WizardDialog"},
        {"WizardDialog", "[]", "{}"},
    });
    // Optional members are no excuse in the array form: `["a"]` has one element where three are
    // wanted, although `{"id":"a"}` is accepted. The surplus element in `[1]` is tied to the tree
    // route because the wording for extra elements differs between routes, as the two
    // `FramebufferMetadata` rows further down show.
    fail({
        {"Advice", R"(["a"])", "invalid length 1, expected struct Advice with 3 elements"},
        {"Advice", R"({"message":"m"})", "missing field `id`"},
        {"Advice", "true", "invalid type: boolean `true`, expected struct Advice"},
        {"WizardDialog", "[1]", "invalid length 1, expected fewer elements in array", From::Tree},
        {"WizardDialog", "true", "invalid type: boolean `true`, expected struct WizardDialog"},
        {"WizardDialog", "5", "invalid type: integer `5`, expected struct WizardDialog"},
        {"WizardDialog", R"("x")", "invalid type: string \"x\", expected struct WizardDialog"},
        {"LogsDialog", "[]", "invalid length 0, expected struct LogsDialog with 1 element"},
    });
}

// `App` has one optional record, `wizard_dialog`, among maps that must be present. The test tells
// apart a member that is absent, one that is present but empty, and one of the wrong type, since a
// member-less record could easily blur the first two.
TEST(RootForm, AppWizardAndRequiredMaps) {
    // The outer braces are left off so that each document below can append its own `wizard_dialog`
    // before closing. `permissions` and `activity` are written as arrays, so their elements follow
    // the declared member order: five booleans for the first, and six booleans, a map and a list
    // for the second. A member added to either record needs an element here too.
    constexpr std::string_view base =
        R"("active_screen":{"kind":"NewProject"},"sources":{},"notifications":{},"permissions":[false,false,false,false,false],)"
        R"("activity":[false,false,false,false,false,false,{},[]],"advices":{},"framebuffers":{})";
    // Without a `wizard_dialog` member the document is still complete, and the dialog reads as
    // null.
    const std::string closed = "{" + std::string(base) + "}";
    // The unknown `step` is dropped, so the dialog comes out as `{}`. It must not come out as
    // null, because being present is the only information this record carries.
    const std::string open = "{" + std::string(base) + R"(,"wizard_dialog":{"step":3}})";
    // An empty array is the positional form of a record with no members, so it also means an open
    // dialog.
    const std::string open_array = "{" + std::string(base) + R"(,"wizard_dialog":[]})";
    const std::string bad_array = "{" + std::string(base) + R"(,"wizard_dialog":[1]})";
    const std::string bad_bool = "{" + std::string(base) + R"(,"wizard_dialog":true})";
    std::string without_advices = closed;
    // The 13 characters are exactly `"advices":{},` including its trailing comma, which leaves
    // valid JSON with `framebuffers` as the last member. If the text in `base` changes, the search
    // string and the count have to change with it; a search that finds nothing makes `replace`
    // throw `std::out_of_range`.
    without_advices.replace(without_advices.find(R"("advices":{},)"), 13, "");
    const quorel_json::ToolType* app = find_model_type("App");
    // The pointer is dereferenced throughout the rest of the test, so a failed lookup has to end
    // the test here rather than just be recorded.
    ASSERT_NE(app, nullptr);
    // Both routes must agree on everything checked in this loop. Results that depend on the route,
    // such as the wording for surplus array elements, are left out of it.
    for (ReadFrom from : {ReadFrom::Text, ReadFrom::Tree}) {
        // The loop body runs the same checks twice, so the route name is attached to a failure to
        // tell the two passes apart.
        SCOPED_TRACE(route_name(from));
        // Searching for the member with its value separates the outcomes: an absent dialog must be
        // written out as null and not be left out of the tree.
        EXPECT_NE(app->read(closed, from)->tree.find(R"("wizard_dialog":null)"), std::string::npos);
        EXPECT_NE(app->read(open, from)->tree.find(R"("wizard_dialog":{})"), std::string::npos);
        EXPECT_NE(app->read(open_array, from)->tree.find(R"("wizard_dialog":{})"), std::string::npos);
        // Only the refusal is checked, not its message, because the two routes word a surplus
        // element differently.
        EXPECT_FALSE(app->read(bad_array, from).has_value());
        // The error names the inner record, `WizardDialog`, and not `App`: a failure in a nested
        // value comes up unchanged.
        EXPECT_EQ(app->read(bad_bool, from).error().message,
                  "invalid type: boolean `true`, expected struct WizardDialog");
        // A map may be empty but may not be missing. `"advices":{}` is accepted in the other
        // documents, while leaving the member out is an error and does not default to an empty
        // map.
        EXPECT_EQ(app->read(without_advices, from).error().message, "missing field `advices`");
    }
    // The tree lists App's members by name.
    EXPECT_EQ(app->read(closed, ReadFrom::Tree)->tree,
              R"({"active_screen":{"kind":"NewProject"},"activity":{"has_clicked_get_started":false,)"
              R"("has_skipped_accessibility_permissions":false,"has_skipped_camera_permissions":false,)"
              R"("has_skipped_microphone_permissions":false,"has_skipped_screen_recording_permissions":false,)"
              R"("latest_project_sources_configs":[],"loaded":false,"recent_projects":{}},"advices":{},)"
              R"("framebuffers":{},"notifications":{},"permissions":{"has_accessibility_permission":false,)"
              R"("has_camera_permission":false,"has_microphone_permission":false,)"
              R"("has_screen_capture_permission":false,"loaded":false},"sources":{},"wizard_dialog":null})");
}

// The same text gives two outcomes. By the tree route the last of two equal names wins, so `id` is
// `b`; by the text route the second name is itself an error. Rows elsewhere that repeat a member
// therefore have to state their route.
TEST(RootForm, RepeatedMembersDependOnTheRoute) {
    const quorel_json::ToolType* advice = find_model_type("Advice");
    ASSERT_NE(advice, nullptr);
    constexpr std::string_view twice = R"({"id":"a","id":"b"})";
    // The member order here is the declared one, `message` before `element_tour_id`, unlike in the
    // sorted tree form.
    EXPECT_EQ(advice->read(twice, ReadFrom::Tree)->straight, R"({"id":"b","message":null,"element_tour_id":null})");
    auto text = advice->read(twice, ReadFrom::Text);
    // The error is read next, and it exists only if reading failed, so an unexpected success has
    // to stop the test at this point.
    ASSERT_FALSE(text.has_value());
    // `to_string` adds the position, which `message` leaves out. Counting from 1, column 14 of
    // `{"id":"a","id":"b"}` is the closing quote of the second `id`, so the error is raised as
    // soon as the repeated name has been read and before its value `"b"` is looked at.
    EXPECT_EQ(text.error().to_string(), "duplicate field `id` at line 1 column 14");
}

// Whole numbers given for floating-point members are accepted and written back with a decimal
// point, so `1` becomes `1.0` and `1700000000` becomes `1700000000.0`. Code that compares the
// written text must expect that form.
TEST(SettingsForm, MembersAndNumbers) {
    // `teleprompter_transparency` stands last on purpose for the edits below: it can be cut
    // together with the comma in front of it. The input order also differs from the declared one,
    // where `preferred_video_encoder` comes last, so the second expected form shows that the input
    // order is not kept.
    constexpr std::string_view settings =
        R"({"loaded":true,"show_timeline_diagnostics":false,"use_source_timestamps_synchronization":true,)"
        R"("playback_quality":{"kind":"Fast"},"show_floating_recorder_labels":true,"show_recorder_preview_grid":false,)"
        R"("preferred_video_encoder":{"kind":"Hardware"},"teleprompter_transparency":1})";
    // In the last row arrays nest. The outer one is the record by position, and `["Screen",true]`
    // is an enumeration whose first element is the tag and whose remaining elements are the
    // variant's data, here `is_window`.
    run({
        {"Settings", settings,
         R"({"loaded":true,"playback_quality":{"kind":"Fast"},"preferred_video_encoder":{"kind":"Hardware"},)"
         R"("show_floating_recorder_labels":true,"show_recorder_preview_grid":false,"show_timeline_diagnostics":false,)"
         R"("teleprompter_transparency":1.0,"use_source_timestamps_synchronization":true})",
         R"({"loaded":true,"show_timeline_diagnostics":false,"use_source_timestamps_synchronization":true,)"
         R"("playback_quality":{"kind":"Fast"},"show_floating_recorder_labels":true,"show_recorder_preview_grid":false,)"
         R"("teleprompter_transparency":1.0,"preferred_video_encoder":{"kind":"Hardware"}})",
         "Settings { loaded: true, show_timeline_diagnostics: false, use_source_timestamps_synchronization: true, "
         "playback_quality: Fast, show_floating_recorder_labels: true, show_recorder_preview_grid: false, "
         "teleprompter_transparency: Some(1.0), preferred_video_encoder: Hardware }"},
        {"RecentProject", R"({"id":"p","path":"/x","last_opened_at":1700000000})",
         R"({"id":"p","last_opened_at":1700000000.0,"name":null,"path":"/x"})"},
        {"LatestProjectSourceConfig", R"([["Screen",true],[]])",
         R"({"preferred_source_affinities":[],"project_source_kind":{"is_window":true,"kind":"Screen"}})",
         R"({"project_source_kind":{"kind":"Screen","is_window":true},"preferred_source_affinities":[]})"},
    });
    std::string encoder_null(settings);
    // The 19 characters are the whole object `{"kind":"Hardware"}`, so the member stays in place
    // with the value null. This tests a null value rather than a missing member.
    encoder_null.replace(encoder_null.find(R"({"kind":"Hardware"})"), 19, "null");
    std::string no_transparency(settings);
    // The 30 characters start at the comma before the name and end with the value `1`, which
    // leaves the closing brace directly after the encoder. Cutting from the name alone would leave
    // a dangling comma and test a syntax error instead.
    no_transparency.replace(no_transparency.find(R"(,"teleprompter_transparency":1)"), 30, "");
    // The optional number reads as null when it is left out, not as zero, so an unset transparency
    // stays distinct from a transparency of 0.
    EXPECT_NE(find_model_type("Settings")
                  ->read(no_transparency, ReadFrom::Tree)
                  ->tree.find(R"("teleprompter_transparency":null)"),
              std::string::npos);
    // Null stands in for a value only where the member is optional. `last_opened_at` and the
    // encoder are required, so null is a type error for them. The `Activity` row leaves out just
    // its last list, showing that a required list does not default to an empty one.
    fail({
        {"Settings", encoder_null, "invalid type: null, expected internally tagged enum VideoEncoderKind"},
        {"RecentProject", R"({"id":"p","name":"n","path":"/x","last_opened_at":null})",
         "invalid type: null, expected f64"},
        {"RecentProject", R"({"id":"p","name":"n","last_opened_at":1})", "missing field `path`"},
        {"Activity",
         R"({"loaded":true,"has_clicked_get_started":true,"has_skipped_screen_recording_permissions":true,)"
         R"("has_skipped_camera_permissions":true,"has_skipped_microphone_permissions":true,)"
         R"("has_skipped_accessibility_permissions":true,"recent_projects":{}})",
         "missing field `latest_project_sources_configs`"},
    });
}

// A recorder needs only its `status`; the other four members are optional. Integer and
// floating-point members sit side by side here, and the rows make sure that neither kind takes on
// the written form of the other.
TEST(RecorderForm, IntegersAndOptionalMembers) {
    // In one row `["Paused",2]` gives `"time":2.0` while `"countdown":-1` stays an integer. The
    // `Capture` rows show that the keys of a map are sorted even in the declared-order form: `b`
    // is given first, yet `a` comes out first. The repeated key `a` keeps its last value and is
    // tied to the tree route; the two empty columns only hold the places before the route.
    run({
        {"Recorder", R"({"status":{"kind":"Initializing"}})",
         R"({"active_take":null,"active_target":null,"countdown":null,"main_preview_source":null,)"
         R"("status":{"kind":"Initializing"}})",
         R"({"status":{"kind":"Initializing"},"active_target":null,"active_take":null,"main_preview_source":null,)"
         R"("countdown":null})",
         "Recorder { status: Initializing, active_target: None, active_take: None, main_preview_source: None, "
         "countdown: None }"},
        {"Recorder", R"({"status":["Paused",2],"countdown":-1,"active_target":["p","s",["a","b"]]})",
         R"({"active_take":null,"active_target":{"project_id":"p","scene_id":"s","sources":["a","b"]},)"
         R"("countdown":-1,"main_preview_source":null,"status":{"kind":"Paused","time":2.0}})"},
        {"Teleprompter", R"({"font_size":18})", R"({"font_size":18.0})", R"({"font_size":18.0})",
         "Teleprompter { font_size: 18.0 }"},
        {"CaptureDiagnostics", "{}", R"({"error":null,"ready":null})"},
        {"Capture", R"({"diagnostics":{"b":{"ready":true},"a":{"error":"SourceNotFound"}}})",
         R"({"diagnostics":{"a":{"error":"SourceNotFound","ready":null},"b":{"error":null,"ready":true}}})",
         R"({"diagnostics":{"a":{"ready":null,"error":"SourceNotFound"},"b":{"ready":true,"error":null}}})"},
        {"Capture",
         R"({"diagnostics":{"a":{"ready":true},"a":{"ready":false}}})",
         R"({"diagnostics":{"a":{"error":null,"ready":false}}})",
         {},
         {},
         From::Tree},
        {"Permissions",
         R"({"loaded":true,"has_camera_permission":true,"has_microphone_permission":false,)"
         R"("has_accessibility_permission":false,"has_screen_capture_permission":true,"x":[]})",
         R"({"has_accessibility_permission":false,"has_camera_permission":true,"has_microphone_permission":false,)"
         R"("has_screen_capture_permission":true,"loaded":true})"},
    });
    // Conversion runs one way: an integer is accepted for a floating-point member, but `2.0` is
    // refused for the integer `countdown` even though it is whole. `2147483648` is one more than
    // the largest i32 and is reported as an invalid value, not an invalid type. `{"loaded":null}`
    // fails on the null although four other members are missing, because missing members are
    // reported only after the given ones have been read.
    fail({
        {"Recorder", R"({"active_take":"t"})", "missing field `status`"},
        {"Recorder", R"([{"kind":"Ready"},null,null,null])",
         "invalid length 4, expected struct Recorder with 5 elements"},
        {"Recorder", R"({"status":{"kind":"Ready"},"countdown":2.0})",
         "invalid type: floating point `2.0`, expected i32"},
        {"Recorder", R"({"status":{"kind":"Ready"},"countdown":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {"RecorderTarget", R"({"project_id":"p","scene_id":"s"})", "missing field `sources`"},
        {"RecorderTarget", R"({"project_id":"p","scene_id":"s","sources":[1]})",
         "invalid type: integer `1`, expected a string"},
        {"Teleprompter", "{}", "missing field `font_size`"},
        {"Capture", "{}", "missing field `diagnostics`"},
        {"Capture", R"({"diagnostics":[]})", "invalid type: sequence, expected a map"},
        {"Permissions", R"({"loaded":null})", "invalid type: null, expected a boolean"},
    });
}

// `Player` keeps its times as floating-point seconds-like numbers, whereas `Time` is a pair of
// integers, `value` in 64 bits and `timescale` in 32. The two must not be mixed up when members
// are added.
TEST(PlayerForm, TimesAndMediaTime) {
    // The unknown `extra` sits inside the status and is dropped there too, so unknown members are
    // ignored in enumerations as well as in records. `start_offset` may be left out of the object,
    // but the array form needs its null. A negative `timescale` is accepted: the form checks the
    // width of the integer, not its meaning.
    run({
        {"Player", R"({"status":{"kind":"Playing","extra":1},"time":3,"duration":4.5,"session_id":"s"})",
         R"({"duration":4.5,"session_id":"s","status":{"kind":"Playing"},"time":3.0})",
         R"({"session_id":"s","time":3.0,"duration":4.5,"status":{"kind":"Playing"}})",
         R"(Player { session_id: "s", time: 3.0, duration: 4.5, status: Playing })"},
        {"PlayerMedia", R"({"id":"m","kind":{"kind":"Audio"}})",
         R"({"id":"m","kind":{"kind":"Audio"},"start_offset":null})"},
        {"PlayerMedia", R"(["m",["Video"],null])", R"({"id":"m","kind":{"kind":"Video"},"start_offset":null})"},
        {"Time", R"({"value":1500,"timescale":-1})", R"({"timescale":-1,"value":1500})",
         R"({"value":1500,"timescale":-1})", "Time { value: 1500, timescale: -1 }"},
    });
    // A variant without data still has to be written as an object or an array with its tag; the
    // bare string `"Playing"` is refused. `value` is not rounded, so `1.5` is a type error, and
    // the limit on `timescale` is that of i32 although `value` beside it is an i64.
    fail({
        {"Player", R"({"session_id":"s","time":3,"duration":4,"status":"Playing"})",
         "invalid type: string \"Playing\", expected internally tagged enum PlayerStatus"},
        {"Player", R"({"session_id":"s","time":null,"duration":4,"status":{"kind":"End"}})",
         "invalid type: null, expected f64"},
        {"PlayerMedia", R"(["m",{"kind":"Video"}])", "invalid length 2, expected struct PlayerMedia with 3 elements"},
        {"Time", R"({"value":1,"timescale":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {"Time", R"({"value":1.5,"timescale":1000})", "invalid type: floating point `1.5`, expected i64"},
    });
}

// The two framebuffer records treat the same names differently. `FramebufferMetadata` has
// floating-point `width` and `height`, so 640 is written as `640.0`, while `FramebufferView` has
// integers, so 320 stays `320`.
TEST(WindowsForm, WindowsAndFramebuffers) {
    // `{}` and `[null]` give the same `Windows` record: the object may leave the window out, while
    // the array has to hold its place. Ids and view positions are signed, so `-1` and `-4` are
    // valid.
    run({
        {"Windows", "{}", R"({"teleprompter_window":null})"},
        {"Windows", "[null]", R"({"teleprompter_window":null})"},
        {"Windows", R"({"teleprompter_window":{"id":3,"visible":false}})",
         R"({"teleprompter_window":{"id":3,"visible":false}})"},
        {"WindowState", R"({"id":-1,"visible":true,"other":"x"})", R"({"id":-1,"visible":true})"},
        {"FramebufferMetadata", R"({"id":"playback","width":640,"height":360})",
         R"({"height":360.0,"id":"playback","width":640.0})", R"({"id":"playback","width":640.0,"height":360.0})"},
        {"FramebufferMetadata", R"(["playback",640,360])", R"({"height":360.0,"id":"playback","width":640.0})"},
        {"FramebufferView", R"({"channel":"playback","x":-4,"y":10,"width":320,"height":180})",
         R"({"channel":"playback","height":180,"width":320,"x":-4,"y":10})"},
    });
    // With too many elements the routes part ways. By the tree route the whole array is known, so
    // its length, 4, is reported; by the text route reading stops after the third element and the
    // rest counts as trailing characters. In `FramebufferView` a position may be negative but
    // `width` is unsigned, so `-1` is an invalid value there.
    fail({
        {"Windows", "[]", "invalid length 0, expected struct Windows with 1 element"},
        {"WindowState", R"({"id":2})", "missing field `visible`"},
        {"WindowState", R"({"id":2147483648,"visible":true})", "invalid value: integer `2147483648`, expected i32"},
        {"WindowState", R"({"id":2.0,"visible":true})", "invalid type: floating point `2.0`, expected i32"},
        {"FramebufferMetadata", R"(["playback",640])",
         "invalid length 2, expected struct FramebufferMetadata with 3 elements"},
        {"FramebufferMetadata", R"(["playback",640,360,1])", "invalid length 4, expected fewer elements in array",
         From::Tree},
        {"FramebufferMetadata", R"(["playback",640,360,1])", "trailing characters", From::Text},
        {"FramebufferView", R"({"channel":"p","x":10.5,"y":0,"width":1,"height":1})",
         "invalid type: floating point `10.5`, expected i32"},
        {"FramebufferView", R"({"channel":"p","x":1,"y":0,"width":-1,"height":1})",
         "invalid value: integer `-1`, expected u32"},
        {"FramebufferView", R"({"x":1,"y":0,"width":1,"height":1})", "missing field `channel`"},
    });
}

// A notification carries actions, and an action may carry a whole command, so these rows also
// exercise a command's tagged data several levels down. The expected trees show the optional
// members of each nested record filled in with null.
TEST(NotificationForm, NotificationsActionsAndUpdates) {
    // `task_id` stays the integer 7 while `progress` 0 becomes `0.0`. In `NotificationUpdate`
    // every member is optional, so `{}` is a valid update. Its `actions` keeps null and `[]`
    // apart: the first row has no list at all, the second has an empty one, and merging the two
    // would lose that difference.
    run({
        {"Notification",
         R"({"id":"n","created_at":1700000000,"title":"Exporting video...","kind":{"kind":"Info"},"progress":0,)"
         R"("foreground":true,"closeable":true,"closed":false,"actions":[{"label":"Cancel","command":)"
         R"({"kind":{"kind":"request.project.export_video.cancel","task_id":7}}}]})",
         R"({"actions":[{"close":null,"command":{"interaction":null,"kind":{"kind":"request.project.export_video.cancel",)"
         R"("task_id":7},"scope":null,"source_window":null,"transaction":null},"delete":null,"label":"Cancel"}],)"
         R"("closeable":true,"closed":false,"created_at":1700000000.0,"description":null,"foreground":true,"id":"n",)"
         R"("kind":{"kind":"Info"},"progress":0.0,"title":"Exporting video..."})"},
        {"NotificationAction", R"({"label":"Ok"})", R"({"close":null,"command":null,"delete":null,"label":"Ok"})",
         R"({"label":"Ok","command":null,"close":null,"delete":null})",
         R"(NotificationAction { label: "Ok", command: None, close: None, delete: None })"},
        {"NotificationUpdate", "{}",
         R"({"actions":null,"clear_description":null,"clear_progress":null,"closeable":null,"closed":null,)"
         R"("description":null,"foreground":null,"kind":null,"progress":null,"title":null})"},
        {"NotificationUpdate", R"({"clear_description":true,"actions":[]})",
         R"({"actions":[],"clear_description":true,"clear_progress":null,"closeable":null,"closed":null,)"
         R"("description":null,"foreground":null,"kind":null,"progress":null,"title":null})"},
    });
    // `actions` is required in a notification but optional in an update, so the same omission
    // fails here and passes above. Nine nulls are one short of the ten members of an update, so
    // adding a member to that record changes both the array and the count in the message.
    fail({
        {"Notification", R"({"id":"n","created_at":1,"title":"t","kind":{"kind":"Info"},"closed":false})",
         "missing field `actions`"},
        {"NotificationAction", R"(["Ok",null,null])",
         "invalid length 3, expected struct NotificationAction with 4 elements"},
        {"NotificationUpdate", R"([null,null,null,null,null,null,null,null,null])",
         "invalid length 9, expected struct NotificationUpdate with 10 elements"},
    });
}

// Menu items are tagged by `kind` like the state enumerations, but their variants carry many
// members and can hold further items, so nesting is covered as well.
TEST(MenuForm, ItemsAcceleratorsAndBuiltins) {
    constexpr std::string_view undo = R"({"kind":{"kind":"request.undo"}})";
    // The item leaves out its accelerator, the one optional member of this variant, so that the
    // expected tree has to supply the null.
    const std::string item = std::string(R"({"kind":"Item","id":"i","label":"Undo","enabled":true,"primary":true,)") +
                             R"("secondary":false,"command":)" + std::string(undo) + "}";
    // One expected tree serves the object and the array input, which proves that both spellings
    // give the same item.
    const std::string item_tree =
        R"({"accelerator":null,"command":{"interaction":null,"kind":{"kind":"request.undo"},"scope":null,)"
        R"("source_window":null,"transaction":null},"enabled":true,"id":"i","kind":"Item","label":"Undo",)"
        R"("primary":true,"secondary":false})";
    // In the array form the tag comes first and the variant's seven members follow in declared
    // order, with the accelerator's null written out. Members of other variants are ignored, so a
    // separator drops its `label`. Of an accelerator only `key` is required, and a modifier given
    // as false stays false while the ones left out become null.
    run({
        {"MenuItem", item, item_tree},
        {"MenuItem", R"(["Item","i","Undo",true,true,false,{"kind":{"kind":"request.undo"}},null])", item_tree},
        {"MenuItem",
         R"({"kind":"Separator","primary":false,"secondary":true,"label":"x"})",
         R"({"kind":"Separator","primary":false,"secondary":true})",
         {},
         "Separator { primary: false, secondary: true }"},
        {"MenuItem",
         R"({"kind":"Builtin","label":"","enabled":false,"primary":true,"secondary":true,)"
         R"("item":{"kind":"Copy","x":1}})",
         R"({"enabled":false,"item":{"kind":"Copy"},"kind":"Builtin","label":"","primary":true,"secondary":true})"},
        {"MenuItemAccellerator", R"({"shift":false,"key":"KeyZ"})",
         R"({"alt":null,"cmd_or_control":null,"control":null,"key":"KeyZ","meta":null,"shift":false})",
         R"({"shift":false,"meta":null,"alt":null,"control":null,"cmd_or_control":null,"key":"KeyZ"})"},
        {"Menu",
         R"({"items":[{"kind":"Submenu","label":"Edit","enabled":true,"primary":true,"secondary":true,)"
         R"("items":[{"kind":"Separator","primary":true,"secondary":true}]}]})",
         R"({"items":[{"enabled":true,"items":[{"kind":"Separator","primary":true,"secondary":true}],)"
         R"("kind":"Submenu","label":"Edit","primary":true,"secondary":true}]})"},
    });
    // The array holds seven elements, but the tag is not counted, so the message says length 6
    // where the variant wants 7. The same counting applies wherever a variant is written as an
    // array. The `Menu` row shows that an error inside a list of items is reported without naming
    // the menu or the item's position.
    fail({
        {"MenuItem", R"({"id":"i"})", "missing field `kind`"},
        {"MenuItem", R"({"kind":"Entry"})",
         "unknown variant `Entry`, expected one of `Item`, `Submenu`, `Builtin`, `Checkbox`, `Separator`"},
        {"MenuItem", R"(["Item","i","Undo",true,true,false,{"kind":{"kind":"request.undo"}}])",
         "invalid length 6, expected struct variant MenuItem::Item with 7 elements"},
        {"MenuItemAccellerator", R"({"shift":true})", "missing field `key`"},
        {"Menu", R"({"items":[{"kind":"Separator","primary":true}]})", "missing field `secondary`"},
    });
}

// In these records the required members are few and the rest read as null when absent, including
// those inside a nested draft or status.
TEST(AccountForm, AccountFeedbackAndLoadingSessions) {
    // `{"kind":"Pending"}` gains `"progress":null`, because the variant's optional data is always
    // written out. The tag need not come first: in the last row `progress` precedes `kind`.
    run({
        {"Account", R"({"status":{"kind":"LoggedOut"}})",
         R"({"account_id":null,"email":null,"picture_url":null,"status":{"kind":"LoggedOut"}})"},
        {"FeedbackReporting", R"({"is_dialog_open":false})", R"({"draft":null,"is_dialog_open":false,"status":null})"},
        {"FeedbackReporting", R"({"is_dialog_open":true,"status":{"kind":"Pending"},"draft":{"attachment_paths":[]}})",
         R"({"draft":{"attachment_paths":[],"description":null,"email":null,"kind":null},"is_dialog_open":true,)"
         R"("status":{"kind":"Pending","progress":null}})"},
        {"ProjectLoadingSession", R"({"id":"b","status":{"progress":0.25,"kind":"Loading"}})",
         R"({"id":"b","status":{"kind":"Loading","progress":0.25}})"},
    });
    // Giving the optional members does not make up for a required one: a draft with a `kind` still
    // needs its `attachment_paths`, though that list may be empty as in the rows above.
    fail({
        {"Account", R"({"account_id":"a"})", "missing field `status`"},
        {"FeedbackReportDraft", R"({"kind":{"kind":"Bug"}})", "missing field `attachment_paths`"},
        {"ProjectLoadingSession", R"({"id":"b"})", "missing field `status`"},
    });
}

// Two similar enumerations meet here. `SupportedSourceConfiguration` knows only `Camera`, while
// `SourceConfiguration` also has `Screen` with an optional region, so a configuration that is
// valid in a `SourceSpec` may be refused in a source's list.
TEST(SourceForm, SourcesAndConfigurations) {
    // `["s",["Camera",1920,1080,29.97]]` nests a tagged array in a record array: after the tag
    // come width, height and framerate. Width and height stay integers, while a framerate of 30 is
    // written as `30.0`. A screen region may start at a negative coordinate.
    run({
        {"Source",
         R"({"id":"s","kind":{"kind":"Screen","is_window":false},"name":"Display","status":{"kind":"Connected"},)"
         R"("authorized":true,"supported_configurations":[{"kind":"Camera","width":1280,"height":720,"framerate":30}]})",
         R"({"authorized":true,"id":"s","kind":{"is_window":false,"kind":"Screen"},"name":"Display",)"
         R"("status":{"kind":"Connected"},"supported_configurations":[{"framerate":30.0,"height":720,"kind":"Camera",)"
         R"("width":1280}]})"},
        {"SourceSpec", R"({"source":"s","configuration":{"kind":"Screen"}})",
         R"({"configuration":{"kind":"Screen","region":null},"source":"s"})"},
        {"SourceSpec", R"(["s",["Camera",1920,1080,29.97]])",
         R"({"configuration":{"framerate":29.97,"height":1080,"kind":"Camera","width":1920},"source":"s"})",
         R"({"source":"s","configuration":{"kind":"Camera","width":1920,"height":1080,"framerate":29.97}})"},
        {"SourceConfiguration",
         R"({"kind":"Screen","region":{"x":-10,"y":0,"width":800,"height":600}})",
         R"({"kind":"Screen","region":{"height":600,"width":800,"x":-10,"y":0}})",
         {},
         "Screen { region: Some(ScreenRegion { x: -10, y: 0, width: 800, height: 600 }) }"},
        // `name` comes before `kind` in a source update.
        {"SourceUpdate", R"(["m","Mic",["Microphone"],["Disconnected"],false,[]])",
         R"({"authorized":false,"id":"m","kind":{"kind":"Microphone"},"name":"Mic","status":{"kind":"Disconnected"},)"
         R"("supported_configurations":[]})",
         R"({"id":"m","name":"Mic","kind":{"kind":"Microphone"},"status":{"kind":"Disconnected"},"authorized":false,)"
         R"("supported_configurations":[]})"},
    });
    // With a single variant the message reads "expected `Camera`", without "one of", so the
    // wording changes as soon as a second variant is added.
    fail({
        {"Source", R"({"id":"s","kind":{"kind":"Camera"},"name":"c","status":{"kind":"Connected"},"authorized":true})",
         "missing field `supported_configurations`"},
        {"SupportedSourceConfiguration", R"({"kind":"Screen"})", "unknown variant `Screen`, expected `Camera`"},
        {"SourceConfiguration", R"({"kind":"Camera","width":1,"height":1})", "missing field `framerate`"},
    });
}

// `GenericCommand` wraps the tagged command with optional data about its origin. There are two
// levels of `kind`: the outer one is the required member of the envelope, and the inner one is the
// tag that selects the command.
TEST(CommandForm, EnvelopeAndTags) {
    // 4294967295 is the largest u32 and must come through unchanged. In that row `session_id`
    // comes before the tag, so the data has to be held until the tag is known. In the nested
    // command the number 170 selects `request.undo` by position, so adding a variant before that
    // one shifts the number this row needs.
    run({
        {"GenericCommand", R"({"kind":{"kind":"request.undo"},"scope":{"kind":"Root"}})",
         R"({"interaction":null,"kind":{"kind":"request.undo"},"scope":{"kind":"Root"},"source_window":null,)"
         R"("transaction":null})",
         R"({"kind":{"kind":"request.undo"},"scope":{"kind":"Root"},"transaction":null,"interaction":null,)"
         R"("source_window":null})",
         "GenericCommand { kind: RequestUndo, scope: Some(Root(RootScope)), transaction: None, interaction: None, "
         "source_window: None }"},
        {"GenericCommand", R"({"transaction":4294967295,"kind":{"session_id":null,"kind":"logs_dialog.open"}})",
         R"({"interaction":null,"kind":{"kind":"logs_dialog.open","session_id":null},"scope":null,)"
         R"("source_window":null,"transaction":4294967295})"},
        // A command nested in another command's data is buffered content: its
        // tag may be the command's integer tag.
        {"GenericCommand",
         R"({"kind":{"kind":"notification.create","notification":{"id":"n","created_at":1,"title":"t",)"
         R"("kind":{"kind":"Info"},"closed":false,"actions":[{"label":"x","command":{"kind":{"kind":170}}}]}}})",
         R"({"interaction":null,"kind":{"kind":"notification.create","notification":{"actions":[{"close":null,)"
         R"("command":{"interaction":null,"kind":{"kind":"request.undo"},"scope":null,"source_window":null,)"
         R"("transaction":null},"delete":null,"label":"x"}],"closeable":null,"closed":false,"created_at":1.0,)"
         R"("description":null,"foreground":null,"id":"n","kind":{"kind":"Info"},"progress":null,"title":"t"}},)"
         R"("scope":null,"source_window":null,"transaction":null})"},
    });
    // The integer tag that works in a nested command is refused for the outermost one, which is
    // not read from buffered content. 4294967296 is one more than a u32 can hold. The array with
    // only a tag has length 0, since the tag is not counted, and the message names the variant
    // rather than the tag's text.
    fail({
        {"GenericCommand", R"({"kind":{"kind":1}})", "invalid type: integer `1`, expected variant identifier"},
        {"GenericCommand", R"({"kind":{"kind":"request.undo"},"transaction":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"GenericCommand", R"({"kind":{"kind":"request.open_file_in_folder"}})", "missing field `path`"},
        {"GenericCommand", R"({"kind":{"kind":"request.project.export_video.cancel"}})", "missing field `task_id`"},
        {"GenericCommand", R"({"kind":["request.project.export_video.cancel"]})",
         "invalid length 0, expected struct variant CommandKind::RequestProjectExportVideoCancel with 1 element"},
        {"GenericCommand", R"({"scope":null})", "missing field `kind`"},
    });
}

// Each enumeration: its written form, and the names and order of its variants
// as the unknown-variant failure lists them.
TEST(EnumerationForm, VariantNamesInDeclarationOrder) {
    // A row drives four checks on one enumeration in the last loop of this test.
    struct Names {
        // Used to look the type up, and also as the end of the message for a bare string, so it
        // must match the name in that message exactly.
        std::string_view type;
        std::string_view first;  // the first variant, written
        // The text that follows "expected " in the failure. Its shape depends on the number of
        // variants: one stands alone, two are joined by "or", and three or more follow "one of"
        // with commas.
        std::string_view list;
    };
    // `first` is both the input and the expected tree, so it has to be written exactly as the tree
    // form writes it: members sorted by name, optional ones present as null, and floating-point
    // numbers with their decimal point. That is why the `VideoClip` row spells out
    // `"clip_start":0.0` and places `kind` between `content_kind` and `scene_id`.
    const Names all[] = {
        {"ActiveScreen", R"({"kind":"NewProject"})", "one of `NewProject`, `ProjectLoading`, `Project`, `Settings`"},
        {"RecorderKind", R"({"kind":"Floating"})", "`Floating` or `Full`"},
        {"RecorderStatus", R"({"kind":"Initializing"})", "one of `Initializing`, `Ready`, `Recording`, `Paused`"},
        {"SourceKind", R"({"kind":"Camera"})", "one of `Camera`, `Microphone`, `Screen`"},
        {"SourceStatus", R"({"kind":"Connected"})", "`Connected` or `Disconnected`"},
        {"VideoEncoderKind", R"({"kind":"Hardware"})", "`Hardware` or `HardwareLegacy`"},
        {"ActiveProjectTool", R"({"kind":"Script"})", "one of `Script`, `Record`, `Edit`"},
        {"ActiveEditPanel", R"({"kind":"Layout"})", "`Layout` or `Audio`"},
        {"TimelineTool", R"({"kind":"Selection"})", "`Selection` or `Cut`"},
        {"PlaybackStatus", R"({"kind":"Playing"})", "one of `Playing`, `Paused`, `End`"},
        {"PlaybackQuality", R"({"kind":"Best"})", "one of `Best`, `Balanced`, `Fast`, `Fastest`"},
        {"PlayerStatus", R"({"kind":"Idle"})", "one of `Idle`, `Loading`, `Playing`, `Paused`, `End`"},
        {"ProjectStorageStatus", R"({"kind":"New"})", "one of `New`, `Dirty`, `Saving`, `Saved`, `Error`"},
        {"ProjectLoadingSessionStatus", R"({"kind":"Loading","progress":null})", "`Loading` or `Error`"},
        {"ExportTimelineFormat", R"({"kind":"DaVinciXML"})",
         "one of `DaVinciXML`, `PremiereProXML`, `FinalCutProXML`, `OtherXML`"},
        {"MediaKind", R"({"kind":"Video"})", "`Video` or `Audio`"},
        {"MediaStatus", R"({"kind":"Recording"})", "one of `Recording`, `Ready`, `Recovering`, `Error`"},
        {"TranscriptionStatus", R"({"kind":"Pending","progress":null})",
         "one of `Pending`, `Success`, `Failed`, `Cancelled`"},
        {"NoiseCancellingMode", R"({"kind":"Auto"})", "one of `Auto`, `Speed`, `Quality`"},
        {"AudioContentKind", R"({"kind":"Microphone"})", "`Microphone`"},
        {"VideoContentKind", R"({"kind":"Camera"})", "`Camera` or `Screen`"},
        {"SceneTimelineSegmentKind",
         R"({"clip_id":"","clip_start":0.0,"collapse_group_id":null,"content_kind":null,"kind":"VideoClip",)"
         R"("scene_id":"","take_id":""})",
         "one of `VideoClip`, `AudioClip`, `Layout`"},
        {"LayoutKind", R"({"kind":"Custom","sources":[]})",
         "one of `Custom`, `CameraFullscreen`, `ScreenFullscreen`, `ScreenWithCameraCorner`, `ScreenWithCameraSide`"},
        {"AccountStatus", R"({"kind":"LoggedOut"})", "one of `LoggedOut`, `LoggedIn`, `Offline`"},
        {"NotificationKind", R"({"kind":"Info"})", "one of `Info`, `Success`, `Failure`, `Warning`"},
        {"FeedbackReportKind", R"({"kind":"Idea"})", "one of `Idea`, `Bug`, `UrgentBug`"},
        {"FeedbackReportingStatus", R"({"kind":"Pending","progress":null})", "one of `Pending`, `Success`, `Failure`"},
    };
    // Every enumeration tagged by "kind" in the generated type table has a row
    // here, unless it is not state and its forms are tested beside its
    // records: the persisted records' enumerations ("Persisted..."), and the
    // few listed here. A new one must join one of these.
    const std::set<std::string_view> elsewhere = {
        "NewProjectIntent",    "TimelinePosition", "MenuItem", "BuiltinMenuItem",
        "SourceConfiguration", "SupportedSourceConfiguration", "Scope", "CommandKind",
        "SourceMetadata",      "MainEventPayload", "ScreenPickerMode", "ScreenPickerUIEvent",
    };
    // Collected from the rows first so that the walk over the type table can test each name
    // against them.
    std::set<std::string_view> listed;
    for (const Names& names : all) {
        listed.insert(names.type);
    }
    // This walk goes from the types to the rows, and the loop after it goes from the rows to the
    // types. Together they catch an enumeration without a row as well as a row whose type does not
    // exist.
    for (const quorel_json::ToolType& type : model_types()) {
        // The walk has no list of enumerations to go by, so it finds them by their answer to a tag
        // that no variant uses. The tree route is enough, as only the start of the message
        // matters.
        auto unknown = type.read(R"({"kind":"none"})", ReadFrom::Tree);
        // A record either accepts the probe, as `WizardDialog` does by ignoring the unknown
        // `kind`, or fails with some other message; both are skipped. The success test must come
        // first, because only a failed read has an error to inspect.
        if (unknown.has_value() || !unknown.error().message.starts_with("unknown variant `none`, expected")) {
            continue;
        }
        // Persisted enumerations are exempt from having a row, but they also must not have one, so
        // that each is covered in one place.
        if (type.name.starts_with("Persisted")) {
            EXPECT_FALSE(listed.contains(type.name)) << type.name;
            continue;
        }
        // This is the check that fails when a new tagged enumeration is added to the model without
        // a row above or an entry in `elsewhere`.
        EXPECT_TRUE(listed.contains(type.name) || elsewhere.contains(type.name))
            << type.name << " is an enumeration without a row";
        // A name in both lists would leave a stale exemption that hides the later removal of its
        // row, so the two lists must not overlap.
        EXPECT_FALSE(listed.contains(type.name) && elsewhere.contains(type.name)) << type.name;
    }
    for (const Names& names : all) {
        SCOPED_TRACE(names.type);
        const quorel_json::ToolType* type = find_model_type(names.type);
        // A misspelt type name in a row ends up here, since the walk above only looks at names
        // from the type table. The failure ends the whole test, so the rows after it are not
        // checked.
        ASSERT_NE(type, nullptr);
        auto first = type->read(names.first, ReadFrom::Tree);
        ASSERT_TRUE(first.has_value()) << first.error().to_string();
        // Comparing with the input itself shows that the written form survives a read unchanged.
        EXPECT_EQ(first->tree, names.first);
        auto unknown = type->read(R"({"kind":"none"})", ReadFrom::Tree);
        ASSERT_FALSE(unknown.has_value());
        // The whole list is compared, so adding, renaming or reordering a variant fails here. The
        // order matters beyond the message, because buffered content may select a variant by its
        // position.
        EXPECT_EQ(unknown.error().message, "unknown variant `none`, expected " + std::string(names.list));
        // A bare name is not an enumeration, and an integer tag is refused
        // outside buffered content.
        EXPECT_EQ(type->read(R"("x")", ReadFrom::Tree).error().message,
                  "invalid type: string \"x\", expected internally tagged enum " + std::string(names.type));
        // Position 0 exists in each enumeration, so the refusal is about the kind of value and not
        // about its range.
        EXPECT_EQ(type->read(R"({"kind":0})", ReadFrom::Tree).error().message,
                  "invalid type: integer `0`, expected variant identifier");
    }
}

// Which members count depends on the tag: what belongs to another variant is ignored like any
// unknown member, and what the chosen variant requires must be there. The rows use the object and
// the array spelling in turn.
TEST(EnumerationForm, VariantsWithData) {
    // `NewProject` drops `session_id` even though its neighbour `ProjectLoading` requires a member
    // of that name, and `Cancelled` likewise drops `progress`. `Loading` without progress gives
    // null, since its progress is optional. The escaped quote in `a\"b` must stay escaped in the
    // output. Arrays nest freely: the token `["hi",0,1.5]` becomes a record with `text`, `start`
    // and `end`.
    run({
        {"ActiveScreen", R"({"kind":"Project","id":"a"})", R"({"id":"a","kind":"Project"})",
         R"({"kind":"Project","id":"a"})", R"(Project { id: "a" })"},
        {"ActiveScreen", R"({"kind":"NewProject","session_id":"a"})", R"({"kind":"NewProject"})", {}, "NewProject"},
        {"ActiveScreen", R"(["Settings"])", R"({"kind":"Settings"})"},
        {"RecorderStatus", R"(["Recording",2.5])", R"({"kind":"Recording","time":2.5})"},
        {"SourceKind", R"({"kind":"Camera","is_window":true})", R"({"kind":"Camera"})"},
        {"SourceKind", R"({"kind":"Screen","is_window":true})", R"({"is_window":true,"kind":"Screen"})",
         R"({"kind":"Screen","is_window":true})", "Screen { is_window: true }"},
        {"ProjectLoadingSessionStatus", R"({"error":"abc","kind":"Error"})", R"({"error":"abc","kind":"Error"})",
         R"({"kind":"Error","error":"abc"})", R"(Error { error: "abc" })"},
        {"ProjectLoadingSessionStatus",
         R"({"kind":"Loading"})",
         R"({"kind":"Loading","progress":null})",
         {},
         "Loading { progress: None }"},
        {"PlaybackQuality", R"({"kind":"Fastest","extra":[1,2]})", R"({"kind":"Fastest"})", {}, "Fastest"},
        {"MediaStatus",
         R"({"progress":1,"kind":"Recovering"})",
         R"({"kind":"Recovering","progress":1.0})",
         {},
         "Recovering { progress: 1.0 }"},
        {"MediaStatus",
         R"({"kind":"Error","error":"a\"b"})",
         R"({"error":"a\"b","kind":"Error"})",
         {},
         R"(Error { error: "a\"b" })"},
        {"TranscriptionStatus",
         R"({"kind":"Success","transcription":{"segments":[{"tokens":[["hi",0,1.5]]}]}})",
         R"({"kind":"Success","transcription":{"segments":[{"tokens":[{"end":1.5,"start":0.0,"text":"hi"}]}]}})",
         {},
         R"(Success { transcription: Transcription { segments: [TranscriptionSegment { tokens: [TranscriptionToken )"
         R"({ text: "hi", start: 0.0, end: 1.5 }] }] } })"},
        {"TranscriptionStatus", R"({"kind":"Cancelled","progress":0.5})", R"({"kind":"Cancelled"})"},
        {"FeedbackReportingStatus", R"(["Pending",null])", R"({"kind":"Pending","progress":null})"},
        {"FeedbackReportingStatus", R"({"kind":"Success","error":"abc"})", R"({"kind":"Success"})"},
        {"FeedbackReportingStatus", R"(["Failure","abc"])", R"({"error":"abc","kind":"Failure"})",
         R"({"kind":"Failure","error":"abc"})"},
        {"SceneTimelineSegmentKind",
         R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":3})",
         R"({"clip_id":"c","clip_start":3.0,"collapse_group_id":null,"content_kind":null,"kind":"VideoClip",)"
         R"("scene_id":"s","take_id":"t"})",
         R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":3.0,"collapse_group_id":null,)"
         R"("content_kind":null})"},
        {"SceneTimelineSegmentKind",
         R"({"kind":"AudioClip","scene_id":"s1","take_id":"t1","clip_id":"c2","clip_start":2.5,"collapse_group_id":"g1",)"
         R"("volume_filter":0.8,"noise_cancelling_filter":null,"noise_cancelling_mode":{"kind":"Auto"},)"
         R"("content_kind":{"kind":"Microphone"}})",
         R"({"clip_id":"c2","clip_start":2.5,"collapse_group_id":"g1","content_kind":{"kind":"Microphone"},)"
         R"("kind":"AudioClip","noise_cancelling_filter":null,"noise_cancelling_mode":{"kind":"Auto"},)"
         R"("scene_id":"s1","take_id":"t1","volume_filter":0.8})",
         R"({"kind":"AudioClip","scene_id":"s1","take_id":"t1","clip_id":"c2","clip_start":2.5,"collapse_group_id":"g1",)"
         R"("volume_filter":0.8,"noise_cancelling_filter":null,"noise_cancelling_mode":{"kind":"Auto"},)"
         R"("content_kind":{"kind":"Microphone"}})"},
        {"SceneTimelineSegmentKind", R"(["Layout",null])", R"({"kind":"Layout","layout_kind":null})"},
        {"SceneTimelineSegmentKind",
         R"({"kind":"Layout","layout_kind":{"kind":"ScreenWithCameraCorner","screen_source":{"content_kind":)"
         R"({"kind":"Screen"},"layer_index":0}}})",
         R"({"kind":"Layout","layout_kind":{"camera_source":null,"kind":"ScreenWithCameraCorner","screen_source":)"
         R"({"content_kind":{"kind":"Screen"},"layer_index":0}}})",
         R"({"kind":"Layout","layout_kind":{"kind":"ScreenWithCameraCorner","screen_source":{"content_kind":)"
         R"({"kind":"Screen"},"layer_index":0},"camera_source":null}})"},
        {"LayoutKind",
         R"({"kind":"Custom","sources":[{"id":"a","x":0,"y":0,"width":40,"height":30,"border_radius":2}]})",
         R"({"kind":"Custom","sources":[{"border_radius":2,"height":30,"id":"a","width":40,"x":0,"y":0}]})"},
    });
    // Tags are matched exactly: `connected` fails on its case and `Full ` on its trailing space.
    // An empty array is reported as a missing `kind`, since its first element would be the tag.
    // When several members are missing, the first in declared order is named, so a bare
    // `VideoClip` reports `scene_id`. Repeated names are tied to the text route, because the tree
    // route keeps the last value.
    fail({
        {"ActiveScreen", R"({"kind":"Project"})", "missing field `id`"},
        {"ActiveScreen", R"({"kind":"ProjectLoading","id":"a"})", "missing field `session_id`"},
        {"ActiveScreen", R"({"id":"a"})", "missing field `kind`"},
        {"ActiveScreen", "[]", "missing field `kind`"},
        {"RecorderStatus", R"(["Recording"])",
         "invalid length 0, expected struct variant RecorderStatus::Recording with 1 element"},
        {"RecorderStatus", R"({"kind":"Paused","time":"3"})", "invalid type: string \"3\", expected f64"},
        {"SourceKind", R"({"kind":"Screen"})", "missing field `is_window`"},
        {"SourceKind", R"({"kind":"Screen","is_window":1})", "invalid type: integer `1`, expected a boolean"},
        {"VideoEncoderKind", R"({"kind":"FFmpeg"})",
         "unknown variant `FFmpeg`, expected `Hardware` or `HardwareLegacy`"},
        {"SourceStatus", R"({"kind":"connected"})",
         "unknown variant `connected`, expected `Connected` or `Disconnected`"},
        {"RecorderKind", R"({"kind":"Full "})", "unknown variant `Full `, expected `Floating` or `Full`"},
        {"PlaybackQuality", R"(["Fastest",1])", "invalid length 1, expected 0 elements in sequence"},
        {"PlaybackQuality", "null", "invalid type: null, expected internally tagged enum PlaybackQuality"},
        {"ProjectStorageStatus", R"({"kind":"Error","error":"x","kind":"Dirty"})", "duplicate field `kind`",
         From::Text},
        {"ProjectLoadingSessionStatus", R"({"kind":"Error"})", "missing field `error`"},
        {"ProjectLoadingSessionStatus", R"(["Loading"])",
         "invalid length 0, expected struct variant ProjectLoadingSessionStatus::Loading with 1 element"},
        {"MediaStatus", R"({"kind":"Recovering","progress":null})", "invalid type: null, expected f64"},
        {"MediaStatus", R"({"kind":"Recovering"})", "missing field `progress`"},
        {"TranscriptionStatus", R"({"kind":"Success"})", "missing field `transcription`"},
        {"FeedbackReportingStatus", R"(["Pending"])",
         "invalid length 0, expected struct variant FeedbackReportingStatus::Pending with 1 element"},
        {"FeedbackReportingStatus", R"({"kind":"Warning"})",
         "unknown variant `Warning`, expected one of `Pending`, `Success`, `Failure`"},
        {"NotificationKind", R"({"kind":"Pending"})",
         "unknown variant `Pending`, expected one of `Info`, `Success`, `Failure`, `Warning`"},
        {"SceneTimelineSegmentKind", R"({"kind":"VideoClip"})", "missing field `scene_id`"},
        {"SceneTimelineSegmentKind", R"({"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c"})",
         "missing field `clip_start`"},
        {"SceneTimelineSegmentKind", R"(["VideoClip","s","t","c",1.0])",
         "invalid length 4, expected struct variant SceneTimelineSegmentKind::VideoClip with 6 elements"},
        {"SceneTimelineSegmentKind", R"({"kind":"Layout","layout_kind":null,"layout_kind":null})",
         "duplicate field `layout_kind`", From::Text},
        {"SceneTimelineSegmentKind", R"({"kind":"layout"})",
         "unknown variant `layout`, expected one of `VideoClip`, `AudioClip`, `Layout`"},
        {"LayoutKind", R"({"kind":"Custom"})", "missing field `sources`"},
    });
}

// Inside an enumeration's data values come from buffered content, where a tag
// may be the variant's position.
TEST(EnumerationForm, IndexTagsInBufferedContent) {
    // Positions count from 0, so 1 selects `CameraFullscreen`, the second layout. The other three
    // rows use the last valid position of their enumeration: 2 of three modes, 3 of four screens
    // and 7 of eight built-in items. The output always has the name, never the number.
    run({
        {"SceneTimelineSegmentKind", R"({"kind":"Layout","layout_kind":{"kind":1}})",
         R"({"kind":"Layout","layout_kind":{"camera_source":null,"kind":"CameraFullscreen"}})"},
        {"SceneTimelineSegmentKind",
         R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,"noise_cancelling_mode":{"kind":2}})",
         R"({"clip_id":"c","clip_start":0.0,"collapse_group_id":null,"content_kind":null,"kind":"AudioClip",)"
         R"("noise_cancelling_filter":null,"noise_cancelling_mode":{"kind":"Quality"},"scene_id":"s","take_id":"t",)"
         R"("volume_filter":null})"},
        {"GenericCommand", R"({"kind":{"kind":"app.active_screen.update","screen":{"kind":3}}})",
         R"({"interaction":null,"kind":{"kind":"app.active_screen.update","screen":{"kind":"Settings"}},"scope":null,)"
         R"("source_window":null,"transaction":null})"},
        {"MenuItem",
         R"({"kind":"Builtin","label":"","enabled":true,"primary":true,"secondary":true,"item":{"kind":7}})",
         R"({"enabled":true,"item":{"kind":"Paste"},"kind":"Builtin","label":"","primary":true,"secondary":true})"},
    });
    // Each number is the first one past the end, so it equals the count in the message: 5 is
    // refused where `0 <= i < 5` holds for valid positions. Adding a variant to one of these
    // enumerations makes its number valid and raises the bound, so the row has to move up with it.
    fail({
        {"SceneTimelineSegmentKind", R"({"kind":"Layout","layout_kind":{"kind":5}})",
         "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {"GenericCommand", R"({"kind":{"kind":"app.active_screen.update","screen":{"kind":4}}})",
         "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"GenericCommand", R"({"kind":{"kind":"settings.playback_quality.update","playback_quality":{"kind":4}}})",
         "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"MenuItem",
         R"({"kind":"Builtin","label":"","enabled":true,"primary":true,"secondary":true,"item":{"kind":8}})",
         "invalid value: integer `8`, expected variant index 0 <= i < 8"},
        {"SceneTimelineSegmentKind",
         R"({"kind":"AudioClip","scene_id":"s","take_id":"t","clip_id":"c","clip_start":0,)"
         R"("noise_cancelling_mode":{"kind":3}})",
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
    });
}

// Each scope variant wraps a record of its own, as the form `Clip(ClipScope { ... })` shows, yet
// in JSON that record's members lie flat beside `kind`. The identifiers of the enclosing entities
// are part of the scope, so a clip names its project, scene and take too.
TEST(ScopeForm, ScopesNameTheirEntities) {
    // `App` has no members, so the given `project_id` is dropped. In the array form the
    // identifiers follow the tag from the outermost entity inwards. An empty `source_id` is
    // accepted: the member must be present, but its content is not checked.
    run({
        {"Scope", R"({"kind":"Clip","project_id":"p1","scene_id":"s1","take_id":"t1","clip_id":"c1"})",
         R"({"clip_id":"c1","kind":"Clip","project_id":"p1","scene_id":"s1","take_id":"t1"})",
         R"({"kind":"Clip","project_id":"p1","scene_id":"s1","take_id":"t1","clip_id":"c1"})",
         R"(Clip(ClipScope { project_id: "p1", scene_id: "s1", take_id: "t1", clip_id: "c1" }))"},
        {"Scope", R"({"kind":"App","project_id":"p1"})", R"({"kind":"App"})", {}, "App(AppScope)"},
        {"Scope", R"(["Scene","p1","s1"])", R"({"kind":"Scene","project_id":"p1","scene_id":"s1"})"},
        {"Scope", R"({"kind":"SceneTimelineSegment","project_id":"p","scene_id":"s","scene_timeline_segment_id":"g"})",
         R"({"kind":"SceneTimelineSegment","project_id":"p","scene_id":"s","scene_timeline_segment_id":"g"})"},
        {"Scope", R"({"kind":"Source","source_id":""})", R"({"kind":"Source","source_id":""})"},
    });
    // A short array names the wrapped record, `SceneScope`, where variants with members of their
    // own are reported as "struct variant". The last row holds the full variant list, because
    // `Scope` is exempt from the table of enumerations and its names and order are checked here
    // instead.
    fail({
        {"Scope", R"({"kind":"Take","project_id":"p1","scene_id":"s1","clip_id":"c1"})", "missing field `take_id`"},
        {"Scope", R"(["Scene","p1"])", "invalid length 1, expected struct SceneScope with 2 elements"},
        {"Scope", R"(["Root","x"])", "invalid length 1, expected 0 elements in sequence"},
        {"Scope", R"({"kind":"project"})",
         "unknown variant `project`, expected one of `Root`, `App`, `Settings`, `Windows`, `Activity`, `Permissions`, "
         "`Notification`, `Recorder`, `Teleprompter`, `Capture`, `Player`, `FeedbackReporting`, "
         "`ProjectLoadingSession`, `Project`, `Scene`, `Take`, `Clip`, `Media`, `SceneTimeline`, "
         "`SceneTimelineSegment`, `Source`, `ProjectSource`, `Playback`, `RenderTarget`, `Account`"},
    });
}

}  // namespace
}  // namespace quorel_store
