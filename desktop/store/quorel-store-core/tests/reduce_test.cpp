#include "quorel_store_core/reduce.hpp"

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

}  // namespace
}  // namespace quorel_store_core
