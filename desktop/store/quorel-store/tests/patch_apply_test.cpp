// Applying patches to the state and the inverse patches it returns: the rules
// of value, map and list fields, the routing from kind and scope to a record,
// refused list positions, and what a patch says about the saved project.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_store/model_patches.hpp"
#include "quorel_store/patch_builders.hpp"

namespace quorel_store {
namespace {

// One record of every domain below the root, each under the id named after
// it: project "p", scene "s", take "t", clip "c", media "m", project source
// "ps", segment "g", source "src", notification "n", loading session "ls".
Root fixture() {
    Root root = Root::initial();
    root.app.sources["src"] = Source{.id = "src", .name = "Camera"};
    root.app.notifications["n"] = Notification{.id = "n", .title = "Hello"};
    root.project_loading_sessions["ls"] = ProjectLoadingSession{.id = "ls"};
    Project project = Project::initial();
    project.id = "p";
    project.name = "Demo";
    project.active_scene = "s";
    Scene scene{.id = "s", .seq = LSeq{"O"}};
    Take take{.id = "t", .started_at = 1.0};
    take.clips["c"] = Clip{.id = "c", .media = "m", .source = "ps"};
    scene.takes["t"] = take;
    scene.timeline.segments["g"] = SceneTimelineSegment{.id = "g", .order = 1};
    project.scenes["s"] = scene;
    project.medias["m"] = Media{.id = "m"};
    project.sources["ps"] = ProjectSource{.id = "ps", .seq = LSeq{"O"}};
    root.projects["p"] = project;
    return root;
}

GenericPatch project_patch(ProjectPatch patch) {
    return GenericPatch{PatchKind{std::move(patch)}, Scope{ProjectScope{"p"}}};
}

// Applies and expects an inverse.
GenericPatch apply(Root& root, const GenericPatch& patch) {
    auto inverse = root.apply_patch(patch);
    EXPECT_TRUE(inverse.has_value()) << inverse.error().message;
    if (!inverse.has_value() || !inverse->has_value()) {
        ADD_FAILURE() << "no inverse for " << debug_text(patch);
        return patch;
    }
    return **inverse;
}

const ProjectPatch& project_inverse(const GenericPatch& inverse) { return get<ProjectPatch>(inverse.kind); }

TEST(ApplyValueFields, ReplaceClearAndRecordTheOldValue) {
    Root root = fixture();
    const Root before = root;
    ProjectPatch patch;
    patch.name = "Renamed";
    patch.active_scene = std::nullopt;  // clears
    patch.closing = false;              // the value it already has
    patch.render_target = RenderTarget{.template_ = std::nullopt, .width = 640, .height = 480};
    const GenericPatch inverse = apply(root, project_patch(patch));

    const Project& project = root.projects.at("p");
    EXPECT_EQ(project.name, "Renamed");
    EXPECT_EQ(project.active_scene, std::nullopt);
    EXPECT_EQ(project.render_target.width, 640);
    EXPECT_EQ(project.is_transcript_panel_active, before.projects.at("p").is_transcript_panel_active);

    const ProjectPatch& undo = project_inverse(inverse);
    EXPECT_EQ(undo.name, "Demo");
    EXPECT_EQ(undo.active_scene, Clearable<std::string>(std::string("s")));
    EXPECT_EQ(undo.closing, false);
    EXPECT_FALSE(undo.is_transcript_panel_active.is_set());
    EXPECT_EQ(inverse.scope, Scope{ProjectScope{"p"}});

    apply(root, inverse);
    EXPECT_EQ(root, before);
}

TEST(ApplyValueFields, EmptyPatchChangesNothingAndHasAnEmptyInverse) {
    Root root = fixture();
    const Root before = root;
    const GenericPatch inverse = apply(root, project_patch(ProjectPatch{}));
    EXPECT_EQ(root, before);
    EXPECT_EQ(project_inverse(inverse), ProjectPatch{});
}

IdMap<Advice> advices(std::string_view ids) {
    IdMap<Advice> map;
    for (char id : ids) {
        map[std::string(1, id)] = Advice{.id = std::string(1, id), .message = "old"};
    }
    return map;
}

TEST(ApplyMapFields, WholeThenInsertThenRemove) {
    struct Case {
        std::string_view name;
        std::string_view before;  // ids of the advices held, each with message "old"
        std::optional<std::string_view> whole;
        std::string_view insert;  // each inserted with message "new"
        std::vector<std::string> remove;
        std::string_view after;                   // ids held after
        std::vector<std::string> inverse_insert;  // ids the inverse puts back
        std::vector<std::string> inverse_remove;
    };
    const Case cases[] = {
        {"insert of a held id replaces it", "ab", std::nullopt, "a", {}, "ab", {"a"}, {}},
        {"insert of a new id", "a", std::nullopt, "b", {}, "ab", {}, {"b"}},
        {"remove of a held id", "ab", std::nullopt, "", {"a"}, "b", {"a"}, {}},
        {"remove of an absent id", "a", std::nullopt, "", {"z"}, "a", {}, {}},
        {"whole, then insert, then remove", "ab", "cd", "e", {"c", "z"}, "de", {"c"}, {"e"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Root root = fixture();
        root.projects.at("p").advices = advices(c.before);
        const Root before = root;
        ProjectPatch patch;
        if (c.whole.has_value()) {
            patch.advices = advices(*c.whole);
        }
        for (char id : c.insert) {
            patch.advices_minsert[std::string(1, id)] = Advice{.id = std::string(1, id), .message = "new"};
        }
        patch.advices_mremove = c.remove;
        const GenericPatch inverse = apply(root, project_patch(patch));

        std::string held;
        for (const auto& [id, advice] : root.projects.at("p").advices) {
            held += id;
            EXPECT_EQ(advice.message, c.insert.find(id) != std::string_view::npos ? "new" : "old");
        }
        EXPECT_EQ(held, c.after);
        const ProjectPatch& undo = project_inverse(inverse);
        std::vector<std::string> put_back;
        for (const auto& [id, advice] : undo.advices_minsert) {
            put_back.emplace_back(id);
        }
        EXPECT_EQ(put_back, c.inverse_insert);
        EXPECT_EQ(undo.advices_mremove, c.inverse_remove);
        EXPECT_EQ(undo.advices.has_value(), c.whole.has_value());

        if (!c.whole.has_value()) {
            apply(root, inverse);
            EXPECT_EQ(root, before);
        }
    }
}

std::vector<TimelineSelection> selection(std::string_view letters) {
    std::vector<TimelineSelection> list;
    for (char letter : letters) {
        list.push_back(TimelineSelection{std::string(1, letter), ""});
    }
    return list;
}

std::string letters(const std::vector<TimelineSelection>& list) {
    std::string out;
    for (const TimelineSelection& item : list) {
        out += item.scene_id;
    }
    return out;
}

struct ListCase {
    std::string_view name;
    std::string_view before;
    std::vector<std::pair<std::uint32_t, char>> insert;
    std::vector<std::uint32_t> remove;
    std::string_view append;
    std::optional<std::string_view> whole;
    std::string_view after;
    std::vector<std::uint32_t> inverse_remove;
    std::vector<std::pair<std::uint32_t, char>> inverse_insert;
};

ProjectPatch list_patch(const ListCase& c) {
    ProjectPatch patch;
    for (const auto& [position, letter] : c.insert) {
        patch.timeline_selection_linsert.push_back({position, TimelineSelection{std::string(1, letter), ""}});
    }
    patch.timeline_selection_lremove = c.remove;
    patch.timeline_selection_lappend = selection(c.append);
    if (c.whole.has_value()) {
        patch.timeline_selection = selection(*c.whole);
    }
    return patch;
}

TEST(ApplyListFields, InsertRemoveAppendWholeInThatOrder) {
    const ListCase cases[] = {
        {"inserts in order", "AB", {{0, 'X'}, {2, 'Y'}}, {}, "", std::nullopt, "XAYB", {0, 2}, {}},
        {"removes from the last position given", "ABCD", {}, {1, 2}, "", std::nullopt, "AD", {}, {{1, 'B'}, {2, 'C'}}},
        {"removes of the front two", "ABC", {}, {0, 1}, "", std::nullopt, "C", {}, {{0, 'A'}, {1, 'B'}}},
        {"appends", "ABC", {}, {}, "DE", std::nullopt, "ABCDE", {3, 4}, {}},
        {"two inserts at the front", "", {{0, 'a'}, {0, 'b'}}, {}, "", std::nullopt, "ba", {0, 0}, {}},
        {"a remove sees the insert before it", "BC", {{0, 'A'}}, {1}, "", std::nullopt, "AC", {0}, {{1, 'B'}}},
        {"the whole list comes last", "AB", {}, {}, "C", "XY", "XY", {2}, {}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        Root root = fixture();
        root.projects.at("p").timeline_selection = selection(c.before);
        const Root before = root;
        const GenericPatch inverse = apply(root, project_patch(list_patch(c)));
        EXPECT_EQ(letters(root.projects.at("p").timeline_selection), c.after);

        const ProjectPatch& undo = project_inverse(inverse);
        EXPECT_EQ(undo.timeline_selection_lremove, c.inverse_remove);
        std::vector<std::pair<std::uint32_t, char>> put_back;
        for (const auto& entry : undo.timeline_selection_linsert) {
            put_back.emplace_back(entry.position, entry.element.scene_id.at(0));
        }
        EXPECT_EQ(put_back, c.inverse_insert);
        EXPECT_TRUE(undo.timeline_selection_lappend.empty());

        // Patches that do not mix removes with inserts or appends, nor the
        // whole list with operations, are undone by their inverse.
        const bool mixed = (!c.remove.empty() && (!c.insert.empty() || !c.append.empty())) || c.whole.has_value();
        if (!mixed) {
            apply(root, inverse);
            EXPECT_EQ(root, before);
        }
    }
}

// List positions arrive from other processes too: one out of range refuses
// the whole patch, and nothing of it is applied.
TEST(ApplyListFields, PositionsOutOfRangeRefuseThePatch) {
    const ListCase cases[] = {
        {"insert beyond the end", "AB", {{3, 'X'}}, {}, "", std::nullopt, "", {}, {}},
        {"remove at the end", "AB", {}, {2}, "", std::nullopt, "", {}, {}},
        {"remove on an empty list", "", {}, {0}, "", std::nullopt, "", {}, {}},
        {"a second remove past what the first left", "AB", {}, {1, 1}, "", std::nullopt, "", {}, {}},
        {"an insert after a refused position", "A", {{5, 'X'}, {0, 'Y'}}, {}, "", std::nullopt, "", {}, {}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        Root root = fixture();
        root.projects.at("p").timeline_selection = selection(c.before);
        const Root before = root;
        ProjectPatch patch = list_patch(c);
        patch.name = "Renamed";
        auto result = root.apply_patch(project_patch(patch));
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().message.find("timeline_selection"), std::string::npos) << result.error().message;
        EXPECT_EQ(root, before);
    }

    Root root = fixture();
    root.projects.at("p").timeline_selection = selection("AB");
    ProjectPatch patch;
    patch.timeline_selection_linsert.push_back({3, TimelineSelection{"X", ""}});
    EXPECT_EQ(root.apply_patch(project_patch(patch)).error().message,
              "List insert position 3 of timeline_selection is beyond the list's length 2");
    patch = {};
    patch.timeline_selection_lremove = {2};
    EXPECT_EQ(root.apply_patch(project_patch(patch)).error().message,
              "List remove position 2 of timeline_selection is not below the list's length 2");

    // A position that only the insert of the same patch makes valid is fine.
    patch = {};
    patch.timeline_selection_linsert.push_back({2, TimelineSelection{"X", ""}});
    patch.timeline_selection_lremove = {2};
    EXPECT_TRUE(root.apply_patch(project_patch(patch)).has_value());
    EXPECT_EQ(letters(root.projects.at("p").timeline_selection), "AB");
}

TEST(ApplyRouting, KindFixesTheRecordAndTheScopesIdsTheInstance) {
    struct Case {
        std::string_view name;
        GenericPatch patch;
        bool applies;
    };
    ScenePatch rename_scene;
    rename_scene.name = std::string("Intro");
    TakePatch end_take;
    end_take.ended_at = 2.0;
    ClipPatch move_clip;
    move_clip.start_offset = 3.0;
    MediaPatch locate_media;
    locate_media.location = std::string("/tmp/m.mp4");
    ProjectPatch close_project;
    close_project.closing = true;
    SettingsPatch settings;
    settings.show_timeline_diagnostics = true;
    AppPatch screen;
    screen.active_screen = ActiveScreen{ActiveScreen::Settings{}};
    SourcePatch source;
    source.authorized = true;
    NotificationPatch notification;
    notification.closed = true;
    SceneTimelineSegmentPatch segment;
    segment.edited = true;
    ProjectSourcePatch project_source;
    project_source.enabled = true;
    ProjectLoadingSessionPatch session;
    session.status = ProjectLoadingSessionStatus{ProjectLoadingSessionStatus::Error{"broken"}};
    PlaybackPatch playback;
    playback.time = 4.0;
    const Case cases[] = {
        {"scene", {PatchKind{rename_scene}, Scope{SceneScope{"p", "s"}}}, true},
        {"scene of no such id", {PatchKind{rename_scene}, Scope{SceneScope{"p", "x"}}}, false},
        {"scene of no such project", {PatchKind{rename_scene}, Scope{SceneScope{"x", "s"}}}, false},
        {"take with a scene scope", {PatchKind{end_take}, Scope{SceneScope{"p", "s"}}}, false},
        {"take with a clip scope", {PatchKind{end_take}, Scope{ClipScope{"p", "s", "t", "c"}}}, true},
        {"clip with a take scope", {PatchKind{move_clip}, Scope{TakeScope{"p", "s", "t"}}}, false},
        {"clip", {PatchKind{move_clip}, Scope{ClipScope{"p", "s", "t", "c"}}}, true},
        {"media with a project scope", {PatchKind{locate_media}, Scope{ProjectScope{"p"}}}, false},
        {"media", {PatchKind{locate_media}, Scope{MediaScope{"p", "m"}}}, true},
        {"project with a clip scope", {PatchKind{close_project}, Scope{ClipScope{"p", "x", "y", "z"}}}, true},
        {"project with an app scope", {PatchKind{close_project}, Scope{AppScope{}}}, false},
        {"settings with a project scope", {PatchKind{settings}, Scope{ProjectScope{"x"}}}, true},
        {"app with a notification scope", {PatchKind{screen}, Scope{NotificationScope{"x"}}}, true},
        {"source", {PatchKind{source}, Scope{SourceScope{"src"}}}, true},
        {"source of no such id", {PatchKind{source}, Scope{SourceScope{"x"}}}, false},
        {"notification", {PatchKind{notification}, Scope{NotificationScope{"n"}}}, true},
        {"segment", {PatchKind{segment}, Scope{SceneTimelineSegmentScope{"p", "s", "g"}}}, true},
        {"segment with a scene scope", {PatchKind{segment}, Scope{SceneScope{"p", "s"}}}, false},
        {"project source", {PatchKind{project_source}, Scope{ProjectSourceScope{"p", "ps"}}}, true},
        {"project source with a source scope", {PatchKind{project_source}, Scope{SourceScope{"ps"}}}, false},
        {"loading session", {PatchKind{session}, Scope{ProjectLoadingSessionScope{"ls"}}}, true},
        {"playback with a media scope", {PatchKind{playback}, Scope{MediaScope{"p", "x"}}}, true},
        {"playback of no such project", {PatchKind{playback}, Scope{PlaybackScope{"x"}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Root root = fixture();
        const Root before = root;
        auto inverse = root.apply_patch(c.patch);
        ASSERT_TRUE(inverse.has_value());
        EXPECT_EQ(inverse->has_value(), c.applies);
        EXPECT_EQ(root != before, c.applies);
        if (c.applies) {
            apply(root, **inverse);
            EXPECT_EQ(root, before);
        }
    }
    Root root = fixture();
    apply(root, {PatchKind{move_clip}, Scope{ClipScope{"p", "s", "t", "c"}}});
    EXPECT_EQ(root.projects.at("p").scenes.at("s").takes.at("t").clips.at("c").start_offset, 3.0);
    apply(root, {PatchKind{settings}, Scope{ProjectScope{"x"}}});
    EXPECT_TRUE(root.settings.show_timeline_diagnostics);
}

TEST(PatchKindPersistence, OnlyFieldsOfTheSavedProjectCount) {
    auto kind = [](auto patch) { return PatchKind{std::move(patch)}; };
    struct Case {
        std::string_view name;
        PatchKind kind;
        bool saved;
    };
    MediaPatch location;
    location.location = std::string("/m.mp4");
    MediaPatch transcription;
    transcription.transcription_status = std::nullopt;
    ScenePatch script_update;
    script_update.last_script_update = 5.0;
    ScenePatch script;
    script.script = std::nullopt;
    ProjectSourcePatch binding;
    binding.binded_source = std::string("src");
    ProjectSourcePatch affinities;
    affinities.preferred_source_affinities_lappend = {"cam"};
    ProjectPatch tool;
    tool.active_tool = ActiveProjectTool::Edit;
    ProjectPatch selection_append;
    selection_append.timeline_selection_lappend = {TimelineSelection{"s", "g"}};
    ProjectPatch scenes_remove;
    scenes_remove.scenes_mremove = {"s"};
    ProjectPatch name;
    name.name = "Demo";
    TakePatch ended;
    ended.ended_at = 1.0;
    RenderTargetPatch size;
    size.width = 1280;
    PlaybackPatch time;
    time.time = 1.0;
    SceneTimelinePatch segments;
    segments.segments_mremove = {"g"};
    SettingsPatch settings;
    settings.loaded = true;
    const Case cases[] = {
        {"media location", kind(location), false},
        {"media transcription cleared", kind(transcription), true},
        {"scene script update time", kind(script_update), false},
        {"scene script cleared", kind(script), true},
        {"project source binding", kind(binding), false},
        {"project source affinities", kind(affinities), true},
        {"project tool", kind(tool), false},
        {"project selection append", kind(selection_append), false},
        {"project scene removed", kind(scenes_remove), true},
        {"project name", kind(name), true},
        {"take end", kind(ended), true},
        {"render target", kind(size), false},
        {"playback", kind(time), false},
        {"timeline segments", kind(segments), true},
        {"settings", kind(settings), false},
        {"empty project patch", kind(ProjectPatch{}), false},
        {"empty clip patch", kind(ClipPatch{}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.kind.affects_persistence(), c.saved);
    }
}

TEST(ScopeIds, ProjectAndSceneIdsByVariant) {
    struct Case {
        Scope scope;
        const char* project_id;
        const char* scene_id;
    };
    const Case cases[] = {
        {Scope{RootScope{}}, nullptr, nullptr},
        {Scope{AppScope{}}, nullptr, nullptr},
        {Scope{SettingsScope{}}, nullptr, nullptr},
        {Scope{WindowsScope{}}, nullptr, nullptr},
        {Scope{ActivityScope{}}, nullptr, nullptr},
        {Scope{PermissionsScope{}}, nullptr, nullptr},
        {Scope{NotificationScope{"n"}}, nullptr, nullptr},
        {Scope{RecorderScope{}}, nullptr, nullptr},
        {Scope{TeleprompterScope{}}, nullptr, nullptr},
        {Scope{CaptureScope{}}, nullptr, nullptr},
        {Scope{PlayerScope{}}, nullptr, nullptr},
        {Scope{FeedbackReportingScope{}}, nullptr, nullptr},
        {Scope{ProjectLoadingSessionScope{"ls"}}, nullptr, nullptr},
        {Scope{ProjectScope{"p"}}, "p", nullptr},
        {Scope{SceneScope{"p", "s"}}, "p", "s"},
        {Scope{TakeScope{"p", "s", "t"}}, "p", "s"},
        {Scope{ClipScope{"p", "s", "t", "c"}}, "p", "s"},
        {Scope{MediaScope{"p", "m"}}, "p", nullptr},
        {Scope{SceneTimelineScope{"p", "s"}}, "p", "s"},
        {Scope{SceneTimelineSegmentScope{"p", "s", "g"}}, "p", "s"},
        {Scope{SourceScope{"src"}}, nullptr, nullptr},
        {Scope{ProjectSourceScope{"p", "ps"}}, "p", nullptr},
        {Scope{PlaybackScope{"p"}}, "p", nullptr},
        {Scope{RenderTargetScope{"p"}}, "p", nullptr},
        {Scope{AccountScope{}}, nullptr, nullptr},
    };
    ASSERT_EQ(std::size(cases), Scope::kAlternatives);
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(debug_text(c.scope));
        EXPECT_EQ(c.scope.index(), index);
        auto text = [](const std::string* id) { return id == nullptr ? std::string("none") : *id; };
        EXPECT_EQ(text(c.scope.project_id()), c.project_id == nullptr ? "none" : c.project_id);
        EXPECT_EQ(text(c.scope.scene_id()), c.scene_id == nullptr ? "none" : c.scene_id);
    }
    EXPECT_EQ(SceneTimelineScope::within(SceneScope{"p", "s"}), (SceneTimelineScope{"p", "s"}));
    EXPECT_EQ(ClipScope::within(TakeScope{"p", "s", "t"}, "c"), (ClipScope{"p", "s", "t", "c"}));
}

TEST(PatchBuilders, FillOnePatchAndAppendIt) {
    const Root root = fixture();
    const Project& project = root.projects.at("p");
    std::vector<GenericPatch> patches;

    ProjectPatchBuilder builder(project, ProjectScope{"p"});
    builder.name("First");
    builder.name("Second");
    builder.active_scene(std::nullopt);
    builder.advices_minsert("a", Advice{.id = "a", .message = "one"});
    builder.advices_minsert("a", Advice{.id = "a", .message = "two"});
    builder.scenes_mremove("x");  // not in the project
    builder.scenes_mremove("s");
    builder.scenes_mremove("s");
    builder.advices_mremove("a");  // inserted by this builder only
    std::move(builder).finish(patches);
    ScenePatchBuilder(project.scenes.at("s"), SceneScope{"p", "s"}).finish(patches);

    ASSERT_EQ(patches.size(), 2u);
    const ProjectPatch& patch = get<ProjectPatch>(patches[0].kind);
    EXPECT_EQ(patch.name, "Second");
    EXPECT_EQ(patch.active_scene, Clearable<std::string>(std::nullopt));
    EXPECT_EQ(patch.advices_minsert.at("a").message, "two");
    EXPECT_EQ(patch.scenes_mremove, (std::vector<std::string>{"s", "s"}));
    EXPECT_TRUE(patch.advices_mremove.empty());
    EXPECT_EQ(patches[0].scope, Scope{ProjectScope{"p"}});
    EXPECT_EQ(get<ScenePatch>(patches[1].kind), ScenePatch{});
    EXPECT_EQ(patches[1].scope, (Scope{SceneScope{"p", "s"}}));

    RecorderPatchBuilder recorder;
    recorder.countdown(3);
    std::move(recorder).finish(patches);
    EXPECT_EQ(patches.back().scope, Scope{RecorderScope{}});
}

}  // namespace
}  // namespace quorel_store
