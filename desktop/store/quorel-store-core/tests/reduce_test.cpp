#include "quorel_store_core/reduce.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace quorel_store_core {
namespace {

using namespace quorel_store;

GenericCommand command(CommandKind kind, std::optional<Scope> scope = std::nullopt) {
    GenericCommand value;
    value.kind = std::move(kind);
    value.scope = std::move(scope);
    return value;
}

const Root kRoot = testing::root_with_scene("p", "s", "t");

const ScenePatch& scene_patch(const GenericPatch& patch) { return get<ScenePatch>(patch.kind); }

TEST(SceneReducer, RenamesAndClearsTheName) {
    auto renamed = handle_command(
        kRoot, command(CommandKind{CommandKind::ProjectSceneNameUpdate{"Outro"}}, Scope{SceneScope{"p", "s"}}));
    ASSERT_TRUE(renamed.has_value());
    ASSERT_EQ(renamed->size(), 1u);
    EXPECT_EQ((*renamed)[0].scope, (Scope{SceneScope{"p", "s"}}));
    EXPECT_EQ(scene_patch((*renamed)[0]).name.get(), std::optional<std::string>("Outro"));

    auto cleared = handle_command(kRoot, command(CommandKind{CommandKind::ProjectSceneNameUpdate{std::nullopt}},
                                                 Scope{TakeScope{"p", "s", "t"}}));
    ASSERT_TRUE(cleared.has_value());
    ASSERT_EQ(cleared->size(), 1u);
    EXPECT_EQ((*cleared)[0].scope, (Scope{SceneScope{"p", "s"}}));
    EXPECT_TRUE(scene_patch((*cleared)[0]).name.is_set());
    EXPECT_EQ(scene_patch((*cleared)[0]).name.get(), std::nullopt);
}

TEST(SceneReducer, ScriptAndItsTimeInOnePatch) {
    RichText script;
    script.content.push_back(BlockNode{ParagraphNode{}});
    auto patches = handle_command(
        kRoot, command(CommandKind{CommandKind::ProjectSceneScriptUpdate{script}}, Scope{SceneScope{"p", "s"}}));
    ASSERT_TRUE(patches.has_value());
    ASSERT_EQ(patches->size(), 1u);
    const ScenePatch& patch = scene_patch((*patches)[0]);
    EXPECT_EQ(patch.script.get(), std::optional<RichText>(script));
    ASSERT_TRUE(patch.last_script_update.get().has_value());
    EXPECT_GT(*patch.last_script_update.get(), 1.7e9);
}

TEST(SceneReducer, TakesComeAndGo) {
    Take take;
    take.id = "t2";
    take.started_at = 3.0;
    auto created =
        handle_command(kRoot, command(CommandKind{CommandKind::TakeCreate{take, {}}}, Scope{SceneScope{"p", "s"}}));
    ASSERT_TRUE(created.has_value());
    ASSERT_EQ(created->size(), 1u);
    EXPECT_EQ(scene_patch((*created)[0]).takes_minsert, (IdMap<Take>{{"t2", take}}));

    struct Case {
        std::string name;
        Scope scope;
        std::vector<std::string> removed;
    };
    for (const Case& c : {
             Case{"clip scope", Scope{ClipScope{"p", "s", "t", "c"}}, {"t"}},
             Case{"take the scene lacks", Scope{TakeScope{"p", "s", "gone"}}, {}},
         }) {
        SCOPED_TRACE(c.name);
        auto deleted = handle_command(kRoot, command(CommandKind{CommandKind::TakeDelete{}}, c.scope));
        ASSERT_TRUE(deleted.has_value());
        ASSERT_EQ(deleted->size(), 1u);
        EXPECT_EQ(scene_patch((*deleted)[0]).takes_mremove, c.removed);
    }
}

TEST(SceneReducer, TakeDeleteWithoutTakeFailsTheWholeCommand) {
    auto failed = handle_command(kRoot, command(CommandKind{CommandKind::TakeDelete{}}, Scope{SceneScope{"p", "s"}}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "No take id in scope");
}

TEST(ReducerWalk, EntersOnlyRecordsTheScopeNamesAndTheStateHolds) {
    const CommandKind rename{CommandKind::ProjectSceneNameUpdate{"x"}};
    struct Case {
        std::string name;
        std::optional<Scope> scope;
        std::size_t patches;
    };
    for (const Case& c : {
             Case{"no scope", std::nullopt, 0},
             Case{"scene", Scope{SceneScope{"p", "s"}}, 1},
             Case{"timeline segment", Scope{SceneTimelineSegmentScope{"p", "s", "seg"}}, 1},
             Case{"clip of a missing take", Scope{ClipScope{"p", "s", "gone", "c"}}, 1},
             Case{"media", Scope{MediaScope{"p", "m"}}, 0},
             Case{"missing scene", Scope{SceneScope{"p", "gone"}}, 0},
             Case{"missing project", Scope{SceneScope{"gone", "s"}}, 0},
             Case{"source", Scope{SourceScope{"screen"}}, 0},
         }) {
        SCOPED_TRACE(c.name);
        auto patches = handle_command(kRoot, command(rename, c.scope));
        ASSERT_TRUE(patches.has_value());
        EXPECT_EQ(patches->size(), c.patches);
    }
}

TEST(ReducerWalk, RootStepsPatchWhateverTheScope) {
    for (const std::optional<Scope>& scope :
         {std::optional<Scope>{}, std::optional<Scope>{Scope{SceneScope{"p", "s"}}}}) {
        auto font = handle_command(kRoot, command(CommandKind{CommandKind::TeleprompterFontSizeUpdate{18}}, scope));
        ASSERT_TRUE(font.has_value());
        ASSERT_EQ(font->size(), 1u);
        EXPECT_EQ(get<TeleprompterPatch>((*font)[0].kind).font_size, std::optional<double>(18));
        EXPECT_EQ((*font)[0].scope, Scope{TeleprompterScope{}});

        auto player = handle_command(
            kRoot, command(CommandKind{CommandKind::PlayerUpdate{1.5, 9.0, PlayerStatus::Playing}}, scope));
        ASSERT_TRUE(player.has_value());
        ASSERT_EQ(player->size(), 1u);
        const auto& patch = get<PlayerPatch>((*player)[0].kind);
        EXPECT_EQ(patch.time, std::optional<double>(1.5));
        EXPECT_EQ(patch.duration, std::optional<double>(9.0));
        EXPECT_EQ(patch.status, std::optional<PlayerStatus>(PlayerStatus::Playing));
        EXPECT_FALSE(patch.session_id.has_value());

        auto windows = handle_command(
            kRoot, command(CommandKind{CommandKind::WindowsTeleprompterWindowUpdate{std::nullopt}}, scope));
        ASSERT_TRUE(windows.has_value());
        ASSERT_EQ(windows->size(), 1u);
        EXPECT_TRUE(get<WindowsPatch>((*windows)[0].kind).teleprompter_window.is_set());
    }
}

TEST(RootReducer, ArmsAndTheirOrder) {
    // A new project is not yet open while its creation reduces: only the root patch.
    Project created = testing::project("q");
    auto create = handle_command(kRoot, command(CommandKind{CommandKind::ProjectCreate{created}}, Scope{ProjectScope{"q"}}));
    ASSERT_TRUE(create.has_value());
    ASSERT_EQ(create->size(), 1u);
    EXPECT_EQ(get<RootPatch>((*create)[0].kind).projects_minsert.count("q"), 1u);

    // Closing an open project: the root's removal first, then the project reducer's turn.
    auto close = handle_command(kRoot, command(CommandKind{CommandKind::ProjectClose{}}, Scope{ProjectScope{"p"}}));
    ASSERT_TRUE(close.has_value());
    ASSERT_GE(close->size(), 1u);
    EXPECT_EQ(get<RootPatch>((*close)[0].kind).projects_mremove, std::vector<std::string>{"p"});

    auto transparency = handle_command(
        kRoot, command(CommandKind{CommandKind::SettingsTeleprompterTransparencyUpdate{std::nullopt}}));
    ASSERT_TRUE(transparency.has_value());
    ASSERT_EQ(transparency->size(), 1u);
    EXPECT_TRUE(get<SettingsPatch>((*transparency)[0].kind).teleprompter_transparency.is_set());

    auto missing_session = handle_command(
        kRoot, command(CommandKind{CommandKind::ProjectLoadingSessionStatusUpdate{}},
                       Scope{ProjectLoadingSessionScope{"gone"}}));
    ASSERT_TRUE(missing_session.has_value());
    EXPECT_TRUE(missing_session->empty());

    auto unhandled = handle_command(kRoot, command(CommandKind{CommandKind::Exit{}}));
    ASSERT_TRUE(unhandled.has_value());
    EXPECT_TRUE(unhandled->empty());
}

TEST(ProjectReducer, NonFiniteValuesFailNamingTheField) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Project broken = testing::project("q");
    SceneTimelineSegment segment;
    segment.id = "x";
    segment.start = nan;
    broken.scenes["s"].id = "s";
    broken.scenes["s"].timeline.segments.emplace("x", segment);

    CommandKind::ProjectTimelineCutRange cut;
    cut.range = TimelineRange{TimelinePosition{TimelinePosition::Absolute{nan}},
                              TimelinePosition{TimelinePosition::Absolute{1.0}}, std::nullopt};
    struct Case {
        CommandKind kind;
        std::optional<Scope> scope;
        std::string error;
    };
    for (const Case& c : {
             Case{CommandKind{CommandKind::ProjectCreate{broken}}, std::nullopt,
                  "project.scenes.s.timeline.segments.x.start is not a finite number"},
             Case{CommandKind{cut}, Scope{ProjectScope{"p"}}, "range.start.project_time is not a finite number"},
             Case{CommandKind{CommandKind::ProjectTimelineAudioVolumeUpdate{INFINITY, {}}}, Scope{ProjectScope{"p"}},
                  "volume is not a finite number"},
             Case{CommandKind{CommandKind::ProjectTimelineSplit{
                      TimelinePosition{TimelinePosition::Relative{"s", nan}}, std::nullopt}},
                  Scope{ProjectScope{"p"}}, "position.scene_time is not a finite number"},
         }) {
        SCOPED_TRACE(c.error);
        auto failed = handle_command(kRoot, command(c.kind, c.scope));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), c.error);
    }
}

TEST(ProjectReducer, TranscriptTextChangeSharesTheTextByLength) {
    // Two segments of one media, 1 s and 3 s under the range: one media
    // patch with both changes, in start order.
    Root root = testing::root_with_scene("p", "s", "t");
    Project& project = root.projects.at("p");
    Clip clip;
    clip.id = "c";
    clip.media = "m";
    project.scenes.at("s").takes.at("t").clips.emplace("c", clip);
    Media media;
    media.id = "m";
    std::vector<TranscriptionToken> tokens;
    for (int i = 0; i < 10; ++i) {
        tokens.push_back(TranscriptionToken{"w" + std::to_string(i), i * 1.0, i * 1.0 + 1.0});
    }
    media.transcription_status =
        TranscriptionStatus{TranscriptionStatus::Success{Transcription{{TranscriptionSegment{tokens}}}}};
    project.medias.emplace("m", media);
    auto segment = [](std::string id, double start, double duration, double clip_start) {
        SceneTimelineSegment value;
        value.id = std::move(id);
        value.start = start;
        value.duration = duration;
        value.kind = SceneTimelineSegmentKind{
            SceneTimelineSegmentKind::VideoClip{"s", "t", "c", clip_start, std::nullopt, std::nullopt}};
        return value;
    };
    project.scenes.at("s").timeline.segments.emplace("late", segment("late", 1, 3, 5));
    project.scenes.at("s").timeline.segments.emplace("early", segment("early", 0, 1, 0));

    CommandKind::ProjectTimelineTranscriptionChangeText change;
    change.range = TimelineRange{TimelinePosition{TimelinePosition::Absolute{0}},
                                 TimelinePosition{TimelinePosition::Absolute{4}}, std::nullopt};
    change.selection = std::vector<TimelineSelection>{{"s", "late"}, {"s", "early"}};
    change.new_text = "one two three four";
    auto patches = handle_command(root, command(CommandKind{change}, Scope{ProjectScope{"p"}}));
    ASSERT_TRUE(patches.has_value()) << patches.error();
    ASSERT_EQ(patches->size(), 1u);
    EXPECT_EQ((*patches)[0].scope, (Scope{MediaScope{"p", "m"}}));
    const auto& status = get<MediaPatch>((*patches)[0].kind).transcription_status;
    ASSERT_TRUE(status.is_set());
    std::string words;
    for (const auto& token : get<TranscriptionStatus::Success>(*status.get()).transcription.segments[0].tokens) {
        words += token.text + " ";
    }
    EXPECT_EQ(words, "one w1 w2 w3 w4 two three four w8 w9 ");

    change.selection = std::vector<TimelineSelection>{};
    auto none = handle_command(root, command(CommandKind{change}, Scope{ProjectScope{"p"}}));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "No durations provided");
}

}  // namespace
}  // namespace quorel_store_core
