#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorel_store/format.hpp"
#include "quorel_store/model.hpp"

namespace quorel_store {
namespace {

// The store's first state, field by field, as its tree text.
constexpr std::string_view kInitialRoot =
    R"({"account":{"account_id":null,"email":null,"picture_url":null,"status":{"kind":"LoggedOut"}},)"
    R"("app":{"active_screen":{"kind":"NewProject"},"activity":{"has_clicked_get_started":false,)"
    R"("has_skipped_accessibility_permissions":false,"has_skipped_camera_permissions":false,)"
    R"("has_skipped_microphone_permissions":false,"has_skipped_screen_recording_permissions":false,)"
    R"("latest_project_sources_configs":[],"loaded":false,"recent_projects":{}},"advices":{},"framebuffers":{},)"
    R"("notifications":{},"permissions":{"has_accessibility_permission":false,"has_camera_permission":false,)"
    R"("has_microphone_permission":false,"has_screen_capture_permission":false,"loaded":false},"sources":{},)"
    R"("wizard_dialog":null},"capture":{"diagnostics":{}},)"
    R"("feedback_reporting":{"draft":null,"is_dialog_open":false,"status":null},"logs_dialog":null,)"
    R"("player":{"duration":0.0,"session_id":"","status":{"kind":"Idle"},"time":0.0},)"
    R"("project_loading_sessions":{},"projects":{},)"
    R"("recorder":{"active_take":null,"active_target":null,"countdown":null,"main_preview_source":null,)"
    R"("status":{"kind":"Initializing"}},)"
    R"("settings":{"loaded":false,"playback_quality":{"kind":"Balanced"},)"
    R"("preferred_video_encoder":{"kind":"HardwareLegacy"},"show_floating_recorder_labels":true,)"
    R"("show_recorder_preview_grid":false,"show_timeline_diagnostics":false,"teleprompter_transparency":null,)"
    R"("use_source_timestamps_synchronization":true},"teleprompter":{"font_size":16.0},)"
    R"("windows":{"teleprompter_window":null}})";

TEST(InitialRoot, IsTheStoresFirstState) {
    const Root root = Root::initial();
    EXPECT_EQ(to_tree_text(root), kInitialRoot);

    // Read back from its text by both routes, it writes the same bytes again.
    auto from_text = from_json_text<Root>(kInitialRoot);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().to_string();
    EXPECT_EQ(to_tree_text(*from_text), kInitialRoot);
    EXPECT_EQ(*from_text, root);
    auto from_tree = from_json_tree<Root>(to_json_tree(root));
    ASSERT_TRUE(from_tree.has_value()) << from_tree.error().to_string();
    EXPECT_EQ(*from_tree, root);
    auto from_straight = from_json_text<Root>(to_json_text(root));
    ASSERT_TRUE(from_straight.has_value()) << from_straight.error().to_string();
    EXPECT_EQ(to_tree_text(*from_straight), kInitialRoot);
}

TEST(InitialRoot, FieldsHaveTheirStartingValues) {
    const Root root = Root::initial();
    EXPECT_EQ(root.app.active_screen, ActiveScreen{ActiveScreen::NewProject{}});
    EXPECT_EQ(root.teleprompter.font_size, 16.0);
    EXPECT_EQ(root.settings.playback_quality, PlaybackQuality::Balanced);
    EXPECT_EQ(root.settings.preferred_video_encoder, VideoEncoderKind::HardwareLegacy);
    EXPECT_TRUE(root.settings.use_source_timestamps_synchronization);
    EXPECT_TRUE(root.settings.show_floating_recorder_labels);
    EXPECT_FALSE(root.settings.teleprompter_transparency.has_value());
    EXPECT_EQ(root.player.status, PlayerStatus::Idle);
    EXPECT_EQ(root.account.status, AccountStatus::LoggedOut);
    EXPECT_EQ(root.recorder.status, RecorderStatus{RecorderStatus::Initializing{}});
    EXPECT_EQ(Settings::initial(), root.settings);
}

TEST(Equality, MapsIgnoreInsertionOrderAndNaNIsUnequal) {
    Capture a;
    a.diagnostics["b"] = CaptureDiagnostics{true, std::nullopt};
    a.diagnostics["a"] = CaptureDiagnostics{std::nullopt, "SourceNotFound"};
    Capture b;
    b.diagnostics["a"] = CaptureDiagnostics{std::nullopt, "SourceNotFound"};
    b.diagnostics["b"] = CaptureDiagnostics{true, std::nullopt};
    EXPECT_EQ(a, b);
    // Straight text follows the ids, not the insertion history.
    EXPECT_EQ(to_json_text(a), to_json_text(b));
    EXPECT_EQ(to_json_text(a), R"({"diagnostics":{"a":{"ready":null,"error":"SourceNotFound"},"b":{"ready":true,"error":null}}})");

    b.diagnostics["b"].ready = false;
    EXPECT_NE(a, b);

    Teleprompter nan{std::numeric_limits<double>::quiet_NaN()};
    const Teleprompter copy = nan;
    EXPECT_NE(nan, copy);
    EXPECT_NE(RecorderStatus{RecorderStatus::Recording{std::nan("")}}, RecorderStatus{RecorderStatus::Recording{std::nan("")}});
}

TEST(Equality, WizardDialogPresenceMatters) {
    App open = App::initial();
    open.wizard_dialog = WizardDialog{};
    EXPECT_NE(open, App::initial());
}

TEST(Copies, NestedCommandsAreDeep) {
    Notification notification{.id = "n", .title = "t", .kind = NotificationKind::Info};
    NotificationAction action{.label = "Open"};
    action.command = GenericCommand{.kind = CommandKind{CommandKind::RequestOpenFileInFolder{"/a"}}};
    notification.actions.push_back(action);

    Notification copy = notification;
    EXPECT_EQ(copy, notification);
    auto& command = get<CommandKind::RequestOpenFileInFolder>((*copy.actions[0].command)->kind);
    command.path = "/b";
    EXPECT_NE(copy, notification);
    EXPECT_EQ(get<CommandKind::RequestOpenFileInFolder>((*notification.actions[0].command)->kind).path, "/a");

    // A notification inside a command inside a notification's action.
    GenericCommand create{.kind = CommandKind{CommandKind::NotificationCreate{notification}}};
    GenericCommand create_copy = create;
    EXPECT_EQ(create_copy, create);
    auto again = from_json_tree<GenericCommand>(to_json_tree(create));
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(*again, create);
}

TEST(DiagnosticText, SecretsArePlaceholders) {
    GenericCommand authorize{.kind = CommandKind{CommandKind::RequestAccountAuthorize{"tok-123"}},
                             .scope = Scope{RootScope{}}};
    const std::string text = debug_text(authorize);
    EXPECT_EQ(text,
              "GenericCommand { kind: RequestAccountAuthorize { token: <redacted> }, scope: Some(Root(RootScope)), "
              "transaction: None, interaction: None, source_window: None }");
    EXPECT_EQ(text.find("tok-123"), std::string::npos);
    // The JSON forms carry it: the command must reach the account service.
    EXPECT_NE(to_tree_text(authorize).find(R"("token":"tok-123")"), std::string::npos);
    // Log lines format store values as their diagnostic text.
    EXPECT_EQ(fmt::format("{}", authorize), text);
    EXPECT_EQ(fmt::format("{}", PlaybackQuality::Fast), "Fast");
}

TEST(DiagnosticText, ValuesShowTheirShape) {
    Advice advice{.id = "a\"b", .message = "m"};
    EXPECT_EQ(debug_text(advice), R"(Advice { id: "a\"b", message: Some("m"), element_tour_id: None })");
    Capture capture;
    capture.diagnostics["s"] = CaptureDiagnostics{true, std::nullopt};
    EXPECT_EQ(debug_text(capture), R"(Capture { diagnostics: {"s": CaptureDiagnostics { ready: Some(true), error: None }} })");
    EXPECT_EQ(debug_text(WizardDialog{}), "WizardDialog");
    EXPECT_EQ(debug_text(MediaStatus{MediaStatus::Recovering{0.5}}), "Recovering { progress: 0.5 }");
    EXPECT_EQ(debug_text(TranscriptionStatus{TranscriptionStatus::Pending{}}), "Pending { progress: None }");
    EXPECT_EQ(debug_text(RecorderTarget{"p", "s", {}}), R"(RecorderTarget { project_id: "p", scene_id: "s", sources: [] })");
}

TEST(Writing, NumbersThatAreNotFiniteAreNull) {
    Player player = Player::initial();
    player.time = std::numeric_limits<double>::infinity();
    const std::string text = to_tree_text(player);
    EXPECT_EQ(text, R"({"duration":0.0,"session_id":"","status":{"kind":"Idle"},"time":null})");
    // A required number written as null does not read back.
    EXPECT_FALSE(from_json_text<Player>(text).has_value());
    // An optional one reads back as absent.
    FeedbackReportingStatus pending{FeedbackReportingStatus::Pending{std::nan("")}};
    EXPECT_EQ(to_tree_text(pending), R"({"kind":"Pending","progress":null})");
}

}  // namespace
}  // namespace quorel_store
