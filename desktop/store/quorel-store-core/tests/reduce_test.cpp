/*
 * Feeds commands to handle_command, once to reduce_scene directly, and compares the returned
 * patches, or the error text, with what is expected. The command helper pairs a payload with an
 * optional scope, and scene_patch unwraps the scene results. Tests that need nothing more read the
 * constant kRoot; the others build a Root of their own with sources, medias or timeline segments
 * before the call. Results come back as patches that the tests inspect but do not apply, so one
 * command's outcome does not feed the next. The last test walks a command table from disk against
 * a Root filled to match it.
 */
#include "quorel_store_core/reduce.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store/command_facts.hpp"

namespace quorel_store_core {
namespace {

using namespace quorel_store;

// Leaving the scope out gives a command that names no record. Both arguments are taken by value
// and then moved, so a loop can pass its const case's kind and scope without losing them.
GenericCommand command(CommandKind kind, std::optional<Scope> scope = std::nullopt) {
    GenericCommand value;
    value.kind = std::move(kind);
    value.scope = std::move(scope);
    return value;
}

// Shared and const: a test that needs a source, a media or a clip in the state must start from its
// own root_with_scene call, as the transcript and source tests do. Ids such as "gone" stand for
// records this state lacks.
const Root kRoot = testing::root_with_scene("p", "s", "t");

// Expects the patch to hold a ScenePatch; it does not test that first. The result refers into the
// patch passed in, so the patch list must outlive it.
const ScenePatch& scene_patch(const GenericPatch& patch) { return get<ScenePatch>(patch.kind); }

// Covers both a new name and an empty one, because the payload is optional and an empty name is a
// change in its own right.
TEST(SceneReducer, RenamesAndClearsTheName) {
    auto renamed = handle_command(
        kRoot, command(CommandKind{CommandKind::ProjectSceneNameUpdate{"Outro"}}, Scope{SceneScope{"p", "s"}}));
    ASSERT_TRUE(renamed.has_value());
    ASSERT_EQ(renamed->size(), 1u);
    EXPECT_EQ((*renamed)[0].scope, (Scope{SceneScope{"p", "s"}}));
    EXPECT_EQ(scene_patch((*renamed)[0]).name.get(), std::optional<std::string>("Outro"));

    // The scope goes one level deeper than the scene. The command still reaches scene "s", and the
    // patch comes back addressed to the scene, not to the take.
    auto cleared = handle_command(kRoot, command(CommandKind{CommandKind::ProjectSceneNameUpdate{std::nullopt}},
                                                 Scope{TakeScope{"p", "s", "t"}}));
    ASSERT_TRUE(cleared.has_value());
    ASSERT_EQ(cleared->size(), 1u);
    EXPECT_EQ((*cleared)[0].scope, (Scope{SceneScope{"p", "s"}}));
    // A patch field that is set to nothing differs from one left alone. is_set proves that the
    // name is being changed, and the next check that its new value is empty.
    EXPECT_TRUE(scene_patch((*cleared)[0]).name.is_set());
    EXPECT_EQ(scene_patch((*cleared)[0]).name.get(), std::nullopt);
}

// Script and time must travel in the same patch, so that whoever applies it cannot end up with a
// new script beside an old time.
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
    // The command carries only the script, so the time is supplied while reducing and cannot be
    // compared for equality. A lower bound is enough to show that it was really filled in.
    EXPECT_GT(*patch.last_script_update.get(), 1.7e9);
}

// Creation and deletion both answer with two patches in a fixed order, and the scene's own patch
// is read from the back in both.
TEST(SceneReducer, TakesComeAndGo) {
    Take take;
    take.id = "t2";
    take.started_at = 3.0;
    auto created =
        handle_command(kRoot, command(CommandKind{CommandKind::TakeCreate{take, {}}}, Scope{SceneScope{"p", "s"}}));
    // The project's medias come first, the scene's take last.
    ASSERT_TRUE(created.has_value());
    // The media list in this command is empty, yet the project patch is still emitted, so the
    // count is two and not one.
    ASSERT_EQ(created->size(), 2u);
    EXPECT_TRUE((*created)[0].kind.holds<ProjectPatch>());
    EXPECT_EQ(scene_patch(created->back()).takes_minsert, (IdMap<Take>{{"t2", take}}));

    // removed is the exact list of take ids the scene patch must carry; an empty list means that
    // the patch is there but removes nothing.
    struct Case {
        std::string name;
        Scope scope;
        std::vector<std::string> removed;
    };
    for (const Case& c : {
             // A clip scope also names its take, so deleting from it removes "t". A take id the
             // scene does not hold is no error: the command succeeds and the removal list stays
             // empty.
             Case{"clip scope", Scope{ClipScope{"p", "s", "t", "c"}}, {"t"}},
             Case{"take the scene lacks", Scope{TakeScope{"p", "s", "gone"}}, {}},
         }) {
        SCOPED_TRACE(c.name);
        auto deleted = handle_command(kRoot, command(CommandKind{CommandKind::TakeDelete{}}, c.scope));
        // The timeline of each scene first, then the take.
        ASSERT_TRUE(deleted.has_value());
        // One scene in kRoot gives one timeline patch, and the take's patch makes two. A scene
        // added to kRoot would raise this count.
        ASSERT_EQ(deleted->size(), 2u);
        EXPECT_EQ(scene_patch(deleted->back()).takes_mremove, c.removed);
    }
}

// A scene scope names no take, so there is nothing to delete. Unlike an unknown take id, which
// passes with an empty removal, a missing one is an error.
TEST(SceneReducer, TakeDeleteWithoutTakeFailsTheWholeCommand) {
    const GenericCommand without_take = command(CommandKind{CommandKind::TakeDelete{}}, Scope{SceneScope{"p", "s"}});
    auto failed = handle_command(kRoot, without_take);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "No take id in scope for take delete command");

    // The whole command answers with a longer text than the scene reducer does, so the shorter one
    // is checked by calling reduce_scene directly with the scene, its scope and a list for the
    // output.
    Patches patches;
    auto scene_failed = reduce_scene(kRoot.projects.at("p").scenes.at("s"), SceneScope{"p", "s"}, without_take, patches);
    ASSERT_FALSE(scene_failed.has_value());
    EXPECT_EQ(scene_failed.error(), "No take id in scope");
}

// Uses one rename throughout, so the number of patches tells whether the scene's reducer was
// entered: 1 if it was, 0 if the walk stopped earlier.
TEST(ReducerWalk, EntersOnlyRecordsTheScopeNamesAndTheStateHolds) {
    const CommandKind rename{CommandKind::ProjectSceneNameUpdate{"x"}};
    struct Case {
        std::string name;
        std::optional<Scope> scope;
        std::size_t patches;
    };
    // A scope below the scene still enters it, even when the take it names is missing, because
    // only the project and the scene have to exist for a rename. A media scope names a project but
    // no scene, so it gives 0, as does a scope whose project or scene is not in the state.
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
        // A scope that leads nowhere is a success with an empty list, not an error; callers cannot
        // tell from has_value alone that something changed.
        ASSERT_TRUE(patches.has_value());
        EXPECT_EQ(patches->size(), c.patches);
    }
}

// These commands address state outside the projects, so each is run once without a scope and once
// with a scene's scope, and must give the same single patch.
TEST(ReducerWalk, RootStepsPatchWhateverTheScope) {
    for (const std::optional<Scope>& scope :
         {std::optional<Scope>{}, std::optional<Scope>{Scope{SceneScope{"p", "s"}}}}) {
        auto font = handle_command(kRoot, command(CommandKind{CommandKind::TeleprompterFontSizeUpdate{18}}, scope));
        ASSERT_TRUE(font.has_value());
        ASSERT_EQ(font->size(), 1u);
        EXPECT_EQ(get<TeleprompterPatch>((*font)[0].kind).font_size, std::optional<double>(18));
        // The patch carries the scope of the record it changes, not the one the command came with.
        EXPECT_EQ((*font)[0].scope, Scope{TeleprompterScope{}});

        auto player = handle_command(
            kRoot, command(CommandKind{CommandKind::PlayerUpdate{1.5, 9.0, PlayerStatus::Playing}}, scope));
        ASSERT_TRUE(player.has_value());
        ASSERT_EQ(player->size(), 1u);
        const auto& patch = get<PlayerPatch>((*player)[0].kind);
        EXPECT_EQ(patch.time, std::optional<double>(1.5));
        EXPECT_EQ(patch.duration, std::optional<double>(9.0));
        EXPECT_EQ(patch.status, std::optional<PlayerStatus>(PlayerStatus::Playing));
        // The command has no session id, so the patch must leave that field unset; a value here
        // would overwrite the state's.
        EXPECT_FALSE(patch.session_id.has_value());

        auto windows = handle_command(
            kRoot, command(CommandKind{CommandKind::WindowsTeleprompterWindowUpdate{std::nullopt}}, scope));
        ASSERT_TRUE(windows.has_value());
        ASSERT_EQ(windows->size(), 1u);
        // The payload is empty, yet the field must count as set, or clearing the teleprompter
        // window would look like no change.
        EXPECT_TRUE(get<WindowsPatch>((*windows)[0].kind).teleprompter_window.is_set());
    }
}

// Checks the sequence of patches as well as their content: the root's own patch comes first and
// the patches of later reducers follow.
TEST(RootReducer, ArmsAndTheirOrder) {
    // A new project is not yet open while its creation reduces: no project patch.
    Project created = testing::project("q");
    // The scope names "q", which kRoot does not hold yet, so the project reducer has no record to
    // enter. That leaves the root's insertion and the app's screen change: two patches.
    auto create = handle_command(kRoot, command(CommandKind{CommandKind::ProjectCreate{created}}, Scope{ProjectScope{"q"}}));
    // A new project is shown at once: the app reducer follows with the screen.
    ASSERT_TRUE(create.has_value());
    ASSERT_EQ(create->size(), 2u);
    EXPECT_EQ(get<RootPatch>((*create)[0].kind).projects_minsert.count("q"), 1u);
    EXPECT_EQ(get<AppPatch>((*create)[1].kind).active_screen, ActiveScreen{ActiveScreen::Project{"q"}});

    // Closing an open project: the root's removal first, then the project reducer's turn.
    auto close = handle_command(kRoot, command(CommandKind{CommandKind::ProjectClose{}}, Scope{ProjectScope{"p"}}));
    ASSERT_TRUE(close.has_value());
    // Only the first patch is pinned down. The project reducer may add more after it, so the size
    // is a lower bound and not an exact count.
    ASSERT_GE(close->size(), 1u);
    EXPECT_EQ(get<RootPatch>((*close)[0].kind).projects_mremove, std::vector<std::string>{"p"});

    // An empty transparency is again a change that must arrive as a set field.
    auto transparency = handle_command(
        kRoot, command(CommandKind{CommandKind::SettingsTeleprompterTransparencyUpdate{std::nullopt}}));
    ASSERT_TRUE(transparency.has_value());
    ASSERT_EQ(transparency->size(), 1u);
    EXPECT_TRUE(get<SettingsPatch>((*transparency)[0].kind).teleprompter_transparency.is_set());

    // A loading session that is not in the state is passed over without an error, like a missing
    // scene.
    auto missing_session = handle_command(
        kRoot, command(CommandKind{CommandKind::ProjectLoadingSessionStatusUpdate{}},
                       Scope{ProjectLoadingSessionScope{"gone"}}));
    ASSERT_TRUE(missing_session.has_value());
    EXPECT_TRUE(missing_session->empty());

    // A command that changes no state still succeeds, with an empty list.
    auto unhandled = handle_command(kRoot, command(CommandKind{CommandKind::Exit{}}));
    ASSERT_TRUE(unhandled.has_value());
    EXPECT_TRUE(unhandled->empty());
}

// A bad number must refuse the whole command, and the message must give the path to the field,
// through the ids of the records on the way. Each fixture below has one bad value, so the expected
// text can name only that one.
TEST(ProjectReducer, NonFiniteAndHugeValuesFailNamingTheField) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Project broken = testing::project("q");
    SceneTimelineSegment segment;
    segment.id = "x";
    segment.start = nan;
    // Indexing the map creates the scene with an empty id, so the id is set by hand to agree with
    // its key. The same goes for the takes, clips and sources below.
    broken.scenes["s"].id = "s";
    broken.scenes["s"].timeline.segments.emplace("x", segment);
    // A finite time this large would saturate on the timeline and overflow
    // the next sum.
    Project huge = broken;
    // The copy still has the NaN start from broken; overwriting it leaves the range rule as the
    // only reason to refuse this project.
    huge.scenes["s"].timeline.segments["x"].start = 1e300;

    Project negative_offset = testing::project("q");
    negative_offset.scenes["s"].id = "s";
    negative_offset.scenes["s"].takes["t"].id = "t";
    negative_offset.scenes["s"].takes["t"].clips["c"].id = "c";
    negative_offset.scenes["s"].takes["t"].clips["c"].start_offset = -1.0;

    // A new take whose recording claims a duration no time can hold.
    quorel_store::Take take;
    take.id = "t";
    quorel_store::Media endless;
    endless.id = "m";
    endless.duration = 1e19;
    // Copied from the valid take, so the start time is the only difference between the two.
    quorel_store::Take unstarted = take;
    unstarted.started_at = nan;

    // A source whose camera is asked for a rate no float holds.
    Project fast_camera = testing::project("q");
    fast_camera.sources["cam"].id = "cam";
    fast_camera.sources["cam"].preferred_source_configuration =
        quorel_store::SourceConfiguration{quorel_store::SourceConfiguration::Camera{1280, 720, 1e300}};

    CommandKind::ProjectTimelineCutRange cut;
    // Only the start is NaN; the end is finite, so the error has to name range.start.
    cut.range = TimelineRange{TimelinePosition{TimelinePosition::Absolute{nan}},
                              TimelinePosition{TimelinePosition::Absolute{1.0}}, std::nullopt};
    struct Case {
        CommandKind kind;
        std::optional<Scope> scope;
        std::string error;
    };
    // Whole messages are compared, including how numbers are printed: 1e300 appears as 1e+300,
    // -2e10 as -20000000000 and -1.0 as -1. NaN and infinity share one text, while finite values
    // get either "out of range" or "negative". The path starts at the payload's field, for example
    // "project" for a created project and "medias" for the recordings that come with a take.
    for (const Case& c : {
             Case{CommandKind{CommandKind::ProjectCreate{broken}}, std::nullopt,
                  "project.scenes.s.timeline.segments.x.start is not a finite number"},
             Case{CommandKind{cut}, Scope{ProjectScope{"p"}}, "range.start.project_time is not a finite number"},
             Case{CommandKind{CommandKind::ProjectTimelineAudioVolumeUpdate{INFINITY, {}}}, Scope{ProjectScope{"p"}},
                  "volume is not a finite number"},
             Case{CommandKind{CommandKind::ProjectTimelineSplit{
                      TimelinePosition{TimelinePosition::Relative{"s", nan}}, std::nullopt}},
                  Scope{ProjectScope{"p"}}, "position.scene_time is not a finite number"},
             Case{CommandKind{CommandKind::ProjectCreate{huge}}, std::nullopt,
                  "project.scenes.s.timeline.segments.x.start is out of range: 1e+300"},
             Case{CommandKind{CommandKind::ProjectTimelineSplit{
                      TimelinePosition{TimelinePosition::Relative{"s", 1e300}}, std::nullopt}},
                  Scope{ProjectScope{"p"}}, "position.scene_time is out of range: 1e+300"},
             Case{CommandKind{CommandKind::ProjectTimelineAudioVolumeUpdate{-2e10, {}}}, Scope{ProjectScope{"p"}},
                  "volume is out of range: -20000000000"},
             // A clip's offset is a place in its file: none before its start.
             Case{CommandKind{CommandKind::ClipStartOffsetUpdateAllForMedia{-0.5, "m"}}, Scope{ProjectScope{"p"}},
                  "start_offset is negative: -0.5"},
             Case{CommandKind{CommandKind::ClipStartOffsetUpdateAllForMedia{nan, "m"}}, Scope{ProjectScope{"p"}},
                  "start_offset is not a finite number"},
             Case{CommandKind{CommandKind::ProjectCreate{negative_offset}}, std::nullopt,
                  "project.scenes.s.takes.t.clips.c.start_offset is negative: -1"},
             Case{CommandKind{CommandKind::TakeCreate{take, {endless}}}, Scope{SceneScope{"p", "s"}},
                  "medias.m.duration is out of range: 1e+19"},
             Case{CommandKind{CommandKind::TakeCreate{unstarted, {}}}, Scope{SceneScope{"p", "s"}},
                  "take.started_at is not a finite number"},
             Case{CommandKind{CommandKind::ProjectCreate{fast_camera}}, std::nullopt,
                  "project.sources.cam.preferred_source_configuration of a camera, 1280x720 at 1e+300 frames a "
                  "second, is out of range: each side must be from 1 to 16384 and the frame rate above 0 and at "
                  "most 1000"},
         }) {
        // The expected error doubles as the case's label, since the texts differ from case to
        // case.
        SCOPED_TRACE(c.error);
        auto failed = handle_command(kRoot, command(c.kind, c.scope));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), c.error);
    }
}

// A render target's sides are what a renderer's memory and an encoder take:
// 16 to 8192 pixels, refused otherwise, by the update and in a whole project.
TEST(ProjectReducer, RenderTargetsOutsideTheirBoundsAreRefused) {
    // Starts from the initial render target and changes only the sides, so no other field can
    // cause a refusal.
    const auto target = [](std::int32_t width, std::int32_t height) {
        quorel_store::RenderTarget value = quorel_store::RenderTarget::initial();
        value.width = width;
        value.height = height;
        return value;
    };
    struct Case {
        quorel_store::RenderTarget target;
        bool accepted;
    };
    // Both limits are inclusive: 16 and 8192 pass, 15 and 8193 do not. 1921 shows that an odd side
    // is accepted. Zero and negative sides are refused with the same text as oversized ones.
    for (const Case& c : {Case{target(16, 16), true}, Case{target(8192, 8192), true}, Case{target(1921, 1080), true},
                          Case{target(60000, 60000), false}, Case{target(15, 1080), false},
                          Case{target(1920, 8193), false}, Case{target(0, 1080), false},
                          Case{target(1920, -1080), false}}) {
        SCOPED_TRACE(::testing::Message() << c.target.width << "x" << c.target.height);
        // Built for accepted cases too, but compared only for refused ones. The text has no field
        // path, which lets one string serve both commands.
        const std::string refusal = "render target " + std::to_string(c.target.width) + "x" +
                                    std::to_string(c.target.height) +
                                    " is out of range: each side must be from 16 to 8192";
        auto updated = handle_command(
            kRoot, command(CommandKind{CommandKind::ProjectRenderTargetUpdate{c.target}}, Scope{ProjectScope{"p"}}));
        // The same target goes in through a whole new project, so that creation cannot bring in
        // sides the update would refuse.
        Project whole = testing::project("q");
        whole.render_target = c.target;
        auto created = handle_command(kRoot, command(CommandKind{CommandKind::ProjectCreate{whole}}, std::nullopt));
        for (const auto* result : {&updated, &created}) {
            EXPECT_EQ(result->has_value(), c.accepted);
            // The error is read only when there is one. A case that is wrongly accepted is already
            // reported by the line before, and asking its result for an error would not be valid.
            if (!c.accepted && !result->has_value()) {
                EXPECT_EQ(result->error(), refusal);
            }
        }
    }
}

// A source's screen region is refused by both commands that set it when no
// screen could hold it (the capture sizes its buffers from it), and so is a
// camera's wish no camera offers (its rate goes to the capture as a float).
TEST(ProjectReducer, SourceConfigurationsOutsideAnyDeviceAreRefused) {
    // Needs a project source to address, which kRoot is not given, so the test extends a root of
    // its own. Both commands use the scope of this source.
    Root root = testing::root_with_scene("p", "s", "t");
    ProjectSource source;
    source.id = "ps";
    root.projects.at("p").sources.emplace("ps", source);
    const Scope scope{ProjectSourceScope{"p", "ps"}};
    const auto screen = [](ScreenRegion region) {
        return SourceConfiguration{SourceConfiguration::Screen{region}};
    };
    struct Case {
        SourceConfiguration configuration;
        std::string refusal;
    };
    // The two tails are shared by the cases below; each case adds its own front part with the
    // rejected values. The camera's tail starts with a comma because it closes a phrase about the
    // frame rate.
    const std::string bounds = " is out of range: each side must be from 1 to 32767 and each coordinate from -32767 to 32767";
    const std::string camera_bounds =
        ", is out of range: each side must be from 1 to 16384 and the frame rate above 0 and at most 1000";
    // Accepted cases have no text to label them, so the trace shows a running number starting at
    // 0.
    int index = 0;
    // Limits are tested on both sides: 32767 passes as a side and as a coordinate, 32768 does not.
    // A screen without a region is accepted. The smallest int32 has no positive counterpart, so a
    // check that negated the coordinate would overflow. For cameras, 16384x1 at 1000 is the
    // accepted corner, and a rate of 0 is refused. NaN compares false with any number, so testing
    // only for "too low" or "too high" would let it through.
    for (const Case& c : {
             Case{screen({0, 0, 1920, 1080}), ""},
             Case{screen({-32767, 32767, 32767, 1}), ""},
             Case{SourceConfiguration{SourceConfiguration::Screen{}}, ""},
             Case{SourceConfiguration{SourceConfiguration::Camera{1280, 720, 30.0}}, ""},
             Case{screen({0, 0, 0, 1080}), "screen region 0x1080 at (0, 0)" + bounds},
             Case{screen({0, 0, 1920, -1}), "screen region 1920x-1 at (0, 0)" + bounds},
             Case{screen({0, 0, 32768, 1080}), "screen region 32768x1080 at (0, 0)" + bounds},
             Case{screen({0, 0, 1073741825, 1}), "screen region 1073741825x1 at (0, 0)" + bounds},
             Case{screen({32768, 0, 100, 100}), "screen region 100x100 at (32768, 0)" + bounds},
             Case{screen({0, std::numeric_limits<std::int32_t>::min(), 100, 100}),
                  "screen region 100x100 at (0, -2147483648)" + bounds},
             // A camera's wish: sides and a frame rate some camera offers.
             Case{SourceConfiguration{SourceConfiguration::Camera{16384, 1, 1000.0}}, ""},
             Case{SourceConfiguration{SourceConfiguration::Camera{1280, 720, 1e300}},
                  "configuration of a camera, 1280x720 at 1e+300 frames a second" + camera_bounds},
             Case{SourceConfiguration{SourceConfiguration::Camera{1280, 720, std::nan("")}},
                  "configuration of a camera, 1280x720 at nan frames a second" + camera_bounds},
             Case{SourceConfiguration{SourceConfiguration::Camera{1280, 720, 0.0}},
                  "configuration of a camera, 1280x720 at 0 frames a second" + camera_bounds},
             Case{SourceConfiguration{SourceConfiguration::Camera{0, 720, 30.0}},
                  "configuration of a camera, 0x720 at 30 frames a second" + camera_bounds},
             Case{SourceConfiguration{SourceConfiguration::Camera{1280, 16385, 30.0}},
                  "configuration of a camera, 1280x16385 at 30 frames a second" + camera_bounds},
         }) {
        SCOPED_TRACE(::testing::Message() << "case " << index++);
        // This command names a device along with the configuration and the next one sends the
        // configuration alone; both must give the same verdict and the same text.
        auto bound = handle_command(
            root, command(CommandKind{CommandKind::ProjectSourceBindingUpdate{"screen-1", c.configuration}}, scope));
        auto preferred = handle_command(
            root, command(CommandKind{CommandKind::ProjectSourcePreferredSourceConfigurationUpdate{c.configuration}},
                          scope));
        for (const auto* result : {&bound, &preferred}) {
            // An empty refusal marks a case that must be accepted and give exactly one patch.
            if (c.refusal.empty()) {
                ASSERT_TRUE(result->has_value()) << result->error();
                EXPECT_EQ((*result)->size(), 1u);
            } else {
                ASSERT_FALSE(result->has_value());
                EXPECT_EQ(result->error(), c.refusal);
            }
        }
    }
}

// New text is dealt out to the selected segments in proportion to their durations: four words over
// 1 s and 3 s give one word and three words.
TEST(ProjectReducer, TranscriptTextChangeSharesTheTextByLength) {
    // Two segments of one media, 1 s and 3 s under the range: one media
    // patch with both changes, in start order.
    Root root = testing::root_with_scene("p", "s", "t");
    Project& project = root.projects.at("p");
    // A timeline segment names its clip, and the clip names its media. Without this link the words
    // could not be traced to a transcription.
    Clip clip;
    clip.id = "c";
    clip.media = "m";
    project.scenes.at("s").takes.at("t").clips.emplace("c", clip);
    Media media;
    media.id = "m";
    std::vector<TranscriptionToken> tokens;
    // Token i covers the second from i to i + 1 of the media, so a position in seconds is also the
    // index of the word there.
    for (int i = 0; i < 10; ++i) {
        tokens.push_back(TranscriptionToken{"w" + std::to_string(i), i * 1.0, i * 1.0 + 1.0});
    }
    media.transcription_status =
        TranscriptionStatus{TranscriptionStatus::Success{Transcription{{TranscriptionSegment{tokens}}}}};
    project.medias.emplace("m", media);
    // start and duration are places on the timeline, while clip_start is where the segment begins
    // in the media. The two differ for "late", which the expected words depend on.
    auto segment = [](std::string id, double start, double duration, double clip_start) {
        SceneTimelineSegment value;
        value.id = std::move(id);
        value.start = start;
        value.duration = duration;
        value.kind = SceneTimelineSegmentKind{
            SceneTimelineSegmentKind::VideoClip{"s", "t", "c", clip_start, std::nullopt, std::nullopt}};
        return value;
    };
    // "late" plays timeline 1 to 4 from media 5 to 8, which is w5 to w7. "early" plays timeline 0
    // to 1 from media 0 to 1, which is w0.
    project.scenes.at("s").timeline.segments.emplace("late", segment("late", 1, 3, 5));
    project.scenes.at("s").timeline.segments.emplace("early", segment("early", 0, 1, 0));

    CommandKind::ProjectTimelineTranscriptionChangeText change;
    change.range = TimelineRange{TimelinePosition{TimelinePosition::Absolute{0}},
                                 TimelinePosition{TimelinePosition::Absolute{4}}, std::nullopt};
    // Listed against their order in time on purpose of the check: the first word must still go to
    // "early".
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
    // "one" replaces w0, and "two three four" replace w5 to w7. The words between and after keep
    // their text, which shows that both edits landed in a single token list. The loop above adds a
    // space after each word, hence the one at the end.
    EXPECT_EQ(words, "one w1 w2 w3 w4 two three four w8 w9 ");

    // The command was built from a copy of change, so it can be altered and sent again. With no
    // segments selected there are no durations to share the text by, and the command fails instead
    // of doing nothing.
    change.selection = std::vector<TimelineSelection>{};
    auto none = handle_command(root, command(CommandKind{change}, Scope{ProjectScope{"p"}}));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "No durations provided");
}


// A reference to a missing record does not fail the command: the rest of the batch goes through,
// and the log is the only trace of what was skipped.
TEST(ProjectReducer, MissingReferencesAreLoggedAndSkipped) {
    quorel_log::testing::CapturingLogger& log = quorel_log::testing::captured_log();
    // Empties the captured log first, so that lines from earlier tests cannot upset the count
    // below.
    log.take();
    Root root = testing::root_with_scene("p", "s", "t");
    // "ps2" is left out so that the batch below names a source the project lacks.
    for (const char* id : {"ps1", "ps3"}) {
        ProjectSource source;
        source.id = id;
        root.projects.at("p").sources.emplace(id, source);
    }
    auto bound = handle_command(root, command(CommandKind{CommandKind::ProjectSourceBindingBatchUpdate{{
                                                  {"ps1", "cam"}, {"ps2", "mic"}, {"ps3", std::nullopt}}}},
                                              Scope{ProjectScope{"p"}}));
    ASSERT_TRUE(bound.has_value());
    // Three entries go in and two patches come out. "ps3" has no device, which is still a change,
    // and it moves up to index 1 because the skipped "ps2" leaves no gap.
    ASSERT_EQ(bound->size(), 2u);
    EXPECT_EQ((*bound)[1].scope, (Scope{ProjectSourceScope{"p", "ps3"}}));

    // Here the missing project is named by the payload, not by the scope. The result is an empty
    // success, and the log gets an error instead of a warning.
    auto latest = handle_command(
        root, command(CommandKind{CommandKind::AppActivityLatestProjectSourcesConfigsUpdate{"gone"}}));
    ASSERT_TRUE(latest.has_value());
    EXPECT_TRUE(latest->empty());

    const auto lines = log.take();
    // One line per missing reference, in the order the commands ran.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, quorel_log::Level::Warn);
    EXPECT_EQ(lines[0].target, "quorel_store::store::project");
    EXPECT_EQ(lines[0].message, "Received source batch update, but project source was not found ps2");
    EXPECT_EQ(lines[1].level, quorel_log::Level::Error);
    EXPECT_EQ(lines[1].target, "quorel_store::store::app::activity");
    EXPECT_EQ(lines[1].message, "Project not found in root for latest project sources configs update");
}

// What the command table's forms name, so that each reaches its reducer.
Root root_the_forms_name() {
    Root root = testing::root_with_scene("p1", "s1", "t1");
    Project& project = root.projects.at("p1");
    for (const char* id : {"s2", "s3", "s4"}) {
        Scene scene;
        scene.id = id;
        // Each added scene gets a distinct order key made from its id, such as "Ps2".
        scene.seq = LSeq{std::string("P") + id};
        project.scenes.emplace(id, scene);
    }
    Clip clip;
    clip.id = "c1";
    clip.media = "m1";
    project.scenes.at("s1").takes.at("t1").clips.emplace("c1", clip);
    Media media;
    media.id = "m1";
    // Longer than the 5 s segments below, which start at 0.0 in the clip, so they fit inside the
    // media.
    media.duration = 10.0;
    project.medias.emplace("m1", media);
    for (const char* id : {"g1", "a1"}) {
        SceneTimelineSegment segment;
        segment.id = id;
        segment.duration = 5.0;
        // Comparing with a string_view compares the characters; two const char pointers would be
        // compared by address. "a1" becomes an audio segment and "g1" a video one, both on the
        // same clip.
        if (id == std::string_view("a1")) {
            segment.kind = SceneTimelineSegmentKind{
                SceneTimelineSegmentKind::AudioClip{"s1", "t1", "c1", 0.0, {}, {}, {}, {}, {}}};
        } else {
            segment.kind =
                SceneTimelineSegmentKind{SceneTimelineSegmentKind::VideoClip{"s1", "t1", "c1", 0.0, {}, {}}};
        }
        project.scenes.at("s1").timeline.segments.emplace(id, segment);
    }
    for (const char* id : {"ps1", "ps2"}) {
        ProjectSource source;
        source.id = id;
        project.sources.emplace(id, source);
    }
    // The dialog, notification, recent project and loading session give commands outside the
    // scenes a record to act on.
    project.take_preview_dialog = TakePreviewDialog{"s1", "t1", std::nullopt};
    Notification notification;
    notification.id = "n1";
    root.app.notifications.emplace("n1", notification);
    root.app.activity.recent_projects.emplace("p1", RecentProject{"p1", "Project", "/p1", 1.0});
    root.project_loading_sessions.emplace("load-1", ProjectLoadingSession{"load-1", {}});
    return root;
}

// Each command the store applies, in one of its forms, must patch
// the state, or be refused by its reducer, under one of the scopes its
// reducers take; only the few whose payload no state holds pass unreduced.
TEST(ReducerWalk, EveryCommandTheStoreAppliesHasItsReducer) {
    // These tags are skipped entirely. A command that starts to change state should leave this
    // set, or its reducer stays untested here.
    const std::set<std::string_view> changes_nothing = {"request.recorder.kind.update", "request.check_for_updates",
                                                        "request.update",
                                                        "request.settings.teleprompter_transparency.update", "exit"};
    std::ifstream table(std::string(QUOREL_TEST_DATA_DIR) + "/../../../quorel-store/tests/data/commands.txt");
    ASSERT_TRUE(table.good());
    std::map<std::string, std::vector<std::string>> forms;
    std::string line;
    std::string tag;
    // A "command " line holds a word and then the tag: in "command a b c" the search from index 8
    // finds the space after "a", so the tag is "b". If the tag ends the line, the second search
    // finds nothing and substr takes the rest. Lines starting with "< " are JSON forms and go to
    // the latest tag; other lines are ignored.
    while (std::getline(table, line)) {
        if (line.starts_with("command ")) {
            const auto tag_start = line.find(' ', 8) + 1;
            tag = line.substr(tag_start, line.find(' ', tag_start) - tag_start);
        } else if (line.starts_with("< ")) {
            forms[tag].push_back(line.substr(2));
        }
    }
    // The table's one form of this command selects nothing.
    forms["project.timeline.audio.noise_cancelling.strength.update"].push_back(
        R"({"kind":"project.timeline.audio.noise_cancelling.strength.update","strength":2.5,)"
        R"("selection":[{"scene_id":"s1","segment_id":"a1"}]})");
    const Root root = root_the_forms_name();
    // The table's forms carry no scope, so the test tries them all, from none down to a clip. One
    // scope that works is enough.
    const std::vector<std::optional<Scope>> scopes = {
        std::nullopt,
        Scope{ProjectScope{"p1"}},
        Scope{SceneScope{"p1", "s2"}},
        Scope{ClipScope{"p1", "s1", "t1", "c1"}},
        Scope{MediaScope{"p1", "m1"}},
        Scope{ProjectSourceScope{"p1", "ps1"}},
        Scope{NotificationScope{"n1"}},
        Scope{ProjectLoadingSessionScope{"load-1"}},
    };
    std::size_t checked = 0;
    for (const CommandFacts& facts : command_facts()) {
        if (!facts.applied_to_store() || changes_nothing.contains(facts.tag)) {
            continue;
        }
        SCOPED_TRACE(std::string(facts.tag));
        // A command that has no form in the table fails here, so a new one cannot slip by
        // unchecked.
        ASSERT_TRUE(forms.contains(std::string(facts.tag)));
        bool reduced = false;
        for (const std::string& form : forms[std::string(facts.tag)]) {
            // Wrapping the form as the "kind" of an object lets it be parsed as a whole command.
            // Only the parsed kind is used afterwards, joined with each scope in turn.
            auto kind = from_json_text<GenericCommand>("{\"kind\":" + form + "}");
            ASSERT_TRUE(kind.has_value()) << form;
            for (const auto& scope : scopes) {
                auto patches = handle_command(root, command(kind->kind, scope));
                // A refusal counts as well as a patch, since both show that a reducer looked at
                // the command. Success with an empty list is what an unhandled command gives, so
                // it does not count.
                reduced = reduced || !patches.has_value() || !patches->empty();
            }
        }
        // An expectation and not an assertion, so that one run reports all the commands without a
        // reducer.
        EXPECT_TRUE(reduced);
        ++checked;
    }
    // Keeps the test from passing with nothing checked, for instance if the filter above skipped
    // nearly all commands.
    EXPECT_GT(checked, 100u);
}

}  // namespace
}  // namespace quorel_store_core
