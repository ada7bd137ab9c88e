// A project as a value: its starting state, copies, equality, and the texts it
// is written as, which must not depend on the order its maps were filled in.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_store/model.hpp"
#include "quorel_store/video_layer_metadata.hpp"

namespace quorel_store {
namespace {

// The tree text sorts the members of each object by name, from "active_edit_panel" to
// "timeline_tool", so this is not declaration order. Adjacent literals join with nothing between
// them, so each piece carries its own trailing comma.
constexpr std::string_view kInitialProject =
    R"({"active_edit_panel":null,"active_scene":null,"active_tool":{"kind":"Script"},"advices":{},"closing":false,)"
    R"("export_recordings_dialog":null,"export_timeline_dialog":null,"id":"","is_transcript_panel_active":true,)"
    R"("medias":{},"name":"","playback":{"duration":0.0,"status":{"kind":"Paused"},"time":0.0,"video_metadata":null},)"
    R"("recovery_dialog":null,"render_target":{"height":1080,"template":"youtube","width":1920},"scenes":{},)"
    R"("sources":{},"storage_status":{"kind":"New"},"take_preview_dialog":null,"timeline_range":null,)"
    R"("timeline_selection":[],"timeline_tool":{"kind":"Selection"}})";

TEST(ProjectModel, StartsWithTheDefaultProject) {
    const Project project = Project::initial();
    EXPECT_EQ(to_tree_text(project), kInitialProject);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(project.render_target, (RenderTarget{"youtube", 1920, 1080}));
    EXPECT_EQ(project.playback, (Playback{0.0, 0.0, PlaybackStatus::Paused, std::nullopt}));
    EXPECT_EQ(project.active_tool, ActiveProjectTool::Script);
    EXPECT_EQ(project.timeline_tool, TimelineTool::Selection);
    EXPECT_EQ(project.storage_status, ProjectStorageStatus::New);
    EXPECT_EQ(project.is_transcript_panel_active, std::optional<bool>(true));
    EXPECT_FALSE(project.active_edit_panel.has_value());

    // The dialogs open with these.
    EXPECT_EQ(to_tree_text(ExportTimelineDialog::initial()),
              R"({"export_layouts":true,"format":{"kind":"DaVinciXML"}})");
    EXPECT_EQ(to_tree_text(ExportRecordingsDialog::initial()), R"({"options":{"merge_audio_and_video":true}})");
}

// `entries` is taken by value, so reversing and moving touch only a local copy and callers can
// pass their vectors twice. For a braced list, T is deduced from the map alone. Ids must be
// distinct: of two equal ones the last inserted would stay, and the reversed fill would then build
// a different map.
template <typename T>
void insert_all(IdMap<T>& map, std::vector<T> entries, bool reversed) {
    if (reversed) {
        std::reverse(entries.begin(), entries.end());
    }
    for (T& entry : entries) {
        // The key is copied out first, because the entry that holds it is given away in the same
        // call.
        Id id = entry.id;
        map.insert_or_assign(std::move(id), std::move(entry));
    }
}

// Builds a segment whose duration and creation time are fixed, so segments differ only in what the
// caller passes. Both fixed numbers are exact in binary (2.5 and a fraction of 1/8).
SceneTimelineSegment segment(std::string id, double start, SceneTimelineSegmentKind kind, std::int32_t order) {
    return SceneTimelineSegment{.id = std::move(id),
                                .start = start,
                                .duration = 2.5,
                                .kind = std::move(kind),
                                .edited = false,
                                .group = std::nullopt,
                                .order = order,
                                .created_at = 1700000000.125};
}

// A project of three scenes with two takes of two clips each, their medias and
// timeline segments, and two sources; `reversed` fills every map in the
// opposite order.
Project sample_project(bool reversed) {
    Project project = Project::initial();
    project.id = "5c3e0f7a-8d2b-4c1e-9f6a-1b2c3d4e5f60";
    project.name = "Launch video";
    project.active_scene = "scene-b";
    // The sort keys run against the ids: "O" comes before "f", yet "ps-camera" comes before
    // "ps-screen". One source fills its optional members and the other leaves them empty, so both
    // forms get written and read.
    insert_all(project.sources,
               {ProjectSource{"ps-screen",
                              LSeq{"O"},
                              "Screen",
                              SourceKind{SourceKind::Screen{false}},
                              true,
                              {"Display 1"},
                              SourceConfiguration{SourceConfiguration::Screen{}},
                              "screen-0"},
                ProjectSource{"ps-camera",
                              LSeq{"f"},
                              "Camera",
                              SourceKind{SourceKind::Camera{}},
                              true,
                              {"cam-1", "Webcam"},
                              std::nullopt,
                              std::nullopt}},
               reversed);
    // Scenes and medias are gathered first and inserted after the loop, so that `reversed` turns
    // around the whole list and not just the part from one scene.
    std::vector<Scene> scenes;
    std::vector<Media> medias;
    // The loop variable is a std::string rather than a pointer to characters, which lets the ids
    // below be built with +. The order b, a, c is sorted in neither direction, so neither fill
    // matches the order of the ids.
    for (const std::string scene_id : {"scene-b", "scene-a", "scene-c"}) {
        Scene scene{.id = scene_id, .seq = LSeq{scene_id == "scene-a" ? "f" : scene_id == "scene-b" ? "O" : "r"}};
        std::vector<Take> takes;
        for (const std::string take_suffix : {"2", "1"}) {
            Take take{.id = scene_id + "/take-" + take_suffix, .started_at = 1700000000.5, .ended_at = 1700000012.75};
            std::vector<Clip> clips;
            for (const std::string source : {"ps-screen", "ps-camera"}) {
                // Ids nest by path: the first media is "scene-b/take-2/ps-screen" and its clip is
                // "scene-b/take-2/clip-ps-screen". They are read from `take.id`, so this has to
                // happen before the take is moved away.
                const std::string media_id = take.id + "/" + source;
                clips.push_back(Clip{take.id + "/clip-" + source, media_id, source, 0.25, std::nullopt});
                medias.push_back(Media{media_id, MediaKind::Video, MediaStatus{MediaStatus::Ready{}}, "dev-" + source,
                                       source, 12.5, TranscriptionStatus{TranscriptionStatus::Cancelled{}},
                                       "/bundle/medias/" + media_id});
            }
            // The clips must be in the take before it is moved into the list, since they travel
            // with it.
            insert_all(take.clips, clips, reversed);
            takes.push_back(std::move(take));
        }
        insert_all(scene.takes, takes, reversed);
        // Rebuilt from the scene id because the takes of the loop are out of scope. It must spell
        // the same path as there, or the segments would name clips that do not exist.
        const std::string take_id = scene_id + "/take-1";
        // The order numbers 0, 1, 2 go to video, audio, layout, while by id the sequence is audio,
        // layout, video, so a mix-up of the two orders shows.
        insert_all(
            scene.timeline.segments,
            {segment("seg-video", 0.0,
                     SceneTimelineSegmentKind{SceneTimelineSegmentKind::VideoClip{
                         scene_id, take_id, take_id + "/clip-ps-screen", 0.0, std::nullopt, VideoContentKind::Screen}},
                     0),
             segment("seg-audio", 0.0,
                     SceneTimelineSegmentKind{SceneTimelineSegmentKind::AudioClip{
                         scene_id, take_id, take_id + "/clip-ps-camera", 0.0, "g1", 0.8, std::nullopt,
                         NoiseCancellingMode::Auto, AudioContentKind::Microphone}},
                     1),
             segment("seg-layout", 1.5,
                     SceneTimelineSegmentKind{SceneTimelineSegmentKind::Layout{LayoutKind{
                         LayoutKind::ScreenWithCameraCorner{LayoutSource{VideoContentKind::Screen, 0}, std::nullopt}}}},
                     2)},
            reversed);
        scenes.push_back(std::move(scene));
    }
    insert_all(project.scenes, scenes, reversed);
    insert_all(project.medias, medias, reversed);
    // Ids with bytes above 0x7F order after every ASCII id only when bytes
    // compare unsigned.
    insert_all(project.advices,
               {Advice{"adv-2", "Record a take", std::nullopt}, Advice{"adv-\xc3\xa9", std::nullopt, "accent"},
                Advice{"adv-1", std::nullopt, "rec"}, Advice{"adv-z", std::nullopt, std::nullopt}},
               reversed);
    // Names a scene and a segment that were inserted above.
    project.timeline_selection = {TimelineSelection{"scene-a", "seg-video"}};
    project.playback.video_metadata = VideoMetadata{{VideoLayerMetadata{"Screen:0", 0, 0, 1920, 1080, 0}}};
    return project;
}

// Takes the sample through three routes: tree text, straight text, and the tree as a value with no
// text between. Comparing values finds lost data, and writing again and comparing bytes finds a
// text that is not stable.
TEST(ProjectModel, RoundTripsThroughBothTextsWithIdenticalBytes) {
    const Project project = sample_project(false);
    ASSERT_EQ(project.scenes.size(), 3u);
    // Three scenes, two takes each, two clips per take, one media per clip: 3 * 2 * 2 = 12.
    ASSERT_EQ(project.medias.size(), 12u);

    const std::string tree = to_tree_text(project);
    auto from_tree_text = from_json_text<Project>(tree);
    // Must be an ASSERT, as the next line dereferences the result. The message after it is
    // evaluated only on failure, when there is an error to ask for.
    ASSERT_TRUE(from_tree_text.has_value()) << from_tree_text.error().to_string();
    EXPECT_EQ(*from_tree_text, project);
    EXPECT_EQ(to_tree_text(*from_tree_text), tree);

    const std::string straight = to_json_text(project);
    auto from_straight = from_json_text<Project>(straight);
    ASSERT_TRUE(from_straight.has_value()) << from_straight.error().to_string();
    EXPECT_EQ(*from_straight, project);
    EXPECT_EQ(to_json_text(*from_straight), straight);
    // Ties the two formats together: a project read from straight text writes the same tree text
    // as the original.
    EXPECT_EQ(to_tree_text(*from_straight), tree);

    auto from_value_tree = from_json_tree<Project>(to_json_tree(project));
    ASSERT_TRUE(from_value_tree.has_value()) << from_value_tree.error().to_string();
    EXPECT_EQ(*from_value_tree, project);
}

TEST(ProjectModel, TextsDoNotDependOnTheOrderMapsWereFilled) {
    const Project forward = sample_project(false);
    const Project backward = sample_project(true);
    EXPECT_EQ(forward, backward);
    // Task hashes are computed over the straight text.
    EXPECT_EQ(to_json_text(forward), to_json_text(backward));
    EXPECT_EQ(to_tree_text(forward), to_tree_text(backward));

    // Straight text keeps declaration order for members, and lists map entries
    // by id.
    const std::string straight = to_json_text(forward);
    // "scene-a" comes first although it was the second scene inserted in either direction.
    EXPECT_TRUE(straight.starts_with(R"({"id":"5c3e0f7a-8d2b-4c1e-9f6a-1b2c3d4e5f60","name":"Launch video","scenes":)"
                                     R"({"scene-a":{"id":"scene-a","seq":"f","name":null,)"))
        << straight.substr(0, 200);
    // The colon and brace in the pattern make it match a map key, not the same id where it appears
    // as a string value.
    EXPECT_LT(straight.find(R"("scene-b":{)"), straight.find(R"("scene-c":{)"));

    // Map keys go in ascending byte order, a byte above 0x7F after all ASCII,
    // in both texts.
    for (const std::string& text : {straight, to_tree_text(forward)}) {
        const std::size_t one = text.find(R"("adv-1":{)");
        const std::size_t two = text.find(R"("adv-2":{)");
        const std::size_t z = text.find(R"("adv-z":{)");
        // An ordinary literal, because a raw one would keep the \x escapes as plain characters.
        // The backslash after \xa9 also ends that escape.
        const std::size_t accent = text.find("\"adv-\xc3\xa9\":{");
        // npos is the largest size, so a missing key would pass the last comparison below. With
        // this check, the rising chain also proves that the other three keys were found.
        ASSERT_NE(accent, std::string::npos);
        EXPECT_LT(one, two);
        EXPECT_LT(two, z);
        EXPECT_LT(z, accent);
    }
}

TEST(ProjectModel, CopiesAreDeep) {
    Project project = sample_project(false);
    const Project copy = project;
    // The inner maps are emptied before the outer one, since afterwards there would be no scene
    // left to reach them through. A copy that shared inner maps would lose its clips here.
    project.scenes.begin()->second.takes.begin()->second.clips.clear();
    project.scenes.begin()->second.timeline.segments.clear();
    project.scenes.clear();
    project.medias.clear();
    // Compared with a freshly built sample, which shares nothing with either project.
    EXPECT_EQ(copy, sample_project(false));
    EXPECT_EQ(copy.scenes.at("scene-a").takes.at("scene-a/take-1").clips.size(), 2u);
    EXPECT_EQ(copy.scenes.at("scene-a").timeline.segments.size(), 3u);
    EXPECT_NE(copy, project);
}

// Each change starts again from `base`, so every inequality rests on a single field: one three
// maps deep, one optional flag, and one number.
TEST(ProjectModel, EqualityComparesEveryField) {
    const Project base = sample_project(false);
    Project changed = base;
    changed.scenes.at("scene-c").takes.at("scene-c/take-2").ended_at.reset();
    EXPECT_NE(changed, base);
    changed = base;
    changed.is_transcript_panel_active = false;
    EXPECT_NE(changed, base);
    changed = base;
    changed.playback.duration = std::nan("");
    // A plain copy, so the two differ in no field except that NaN compares unequal.
    Project other = changed;
    EXPECT_NE(changed, other);  // a NaN equals nothing, itself included
}

TEST(ProjectModel, AnEnumerationHoldsOneAlternativeAtATime) {
    const LayoutSource screen{std::nullopt, 2};
    LayoutKind kind{LayoutKind::ScreenFullscreen{screen}};
    EXPECT_TRUE(kind.holds<LayoutKind::ScreenFullscreen>());
    EXPECT_EQ(kind.get_if<LayoutKind::Custom>(), nullptr);
    // Asking for an alternative that is not held throws with get, whereas get_if gives a null
    // pointer.
    EXPECT_THROW(get<LayoutKind::Custom>(kind), std::bad_variant_access);
    EXPECT_EQ(get<LayoutKind::ScreenFullscreen>(kind).screen_source, screen);
    // The generic lambda is instantiated for each alternative, and all must return the same type.
    // The text of the held alternative has to equal that of the whole value.
    const auto visited = [](const LayoutKind& value) {
        return value.visit([](const auto& held) { return debug_text(held); });
    };
    EXPECT_EQ(visited(kind), debug_text(kind));

    // Assignment replaces the alternative, its old data going with it;
    // moving leaves the source a value that can be assigned again.
    kind = LayoutKind{LayoutKind::Custom{{CustomLayoutSource{}}}};
    EXPECT_EQ(kind.index(), 0u);
    ASSERT_NE(kind.get_if<LayoutKind::Custom>(), nullptr);
    EXPECT_EQ(kind.get_if<LayoutKind::Custom>()->sources.size(), 1u);
    LayoutKind moved = std::move(kind);
    // Nothing reads `kind` between the move and this assignment, as its contents are unspecified
    // until then.
    kind = moved;
    EXPECT_EQ(kind, moved);
    EXPECT_NE(kind, LayoutKind{LayoutKind::ScreenFullscreen{screen}});
}

// Positions count from 0, and a default value holds the alternative at position 0. Cancelled at 3
// is therefore the fourth.
TEST(ProjectModel, VariantsCountInDeclarationOrder) {
    EXPECT_EQ(LayoutKind{}.index(), 0u);
    EXPECT_TRUE(LayoutKind{}.holds<LayoutKind::Custom>());
    EXPECT_TRUE(SceneTimelineSegmentKind{}.holds<SceneTimelineSegmentKind::VideoClip>());
    EXPECT_EQ(TranscriptionStatus{TranscriptionStatus::Cancelled{}}.index(), 3u);

    // Inside an enumeration's data a tag may be the variant's position.
    auto layout =
        from_json_text<SceneTimelineSegmentKind>(R"({"kind":"Layout","layout_kind":{"kind":0,"sources":[]}})");
    ASSERT_TRUE(layout.has_value()) << layout.error().to_string();
    // The outer tag was given by name and the inner one as the number 0, which selects Custom; the
    // empty list of sources equals a default Custom.
    EXPECT_EQ(*layout, (SceneTimelineSegmentKind{SceneTimelineSegmentKind::Layout{LayoutKind{LayoutKind::Custom{}}}}));
}

// NaN and infinity are both written as null. What happens on reading depends on the field: a plain
// double rejects null with an error, while an optional one accepts it as empty, so the clip's
// infinity comes back as no duration.
TEST(ProjectModel, NumbersThatAreNotFiniteDoNotReadBack) {
    Playback playback = Playback::initial();
    playback.duration = std::numeric_limits<double>::quiet_NaN();
    const std::string text = to_tree_text(playback);
    EXPECT_EQ(text, R"({"duration":null,"status":{"kind":"Paused"},"time":0.0,"video_metadata":null})");
    EXPECT_EQ(from_json_text<Playback>(text).error().message, "invalid type: null, expected f64");

    Clip clip{"c", "m", "ps", 0.0, std::numeric_limits<double>::infinity()};
    auto back = from_json_text<Clip>(to_json_text(clip));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_FALSE(back->duration.has_value());
}

// By byte value, '!' is 0x21, 'O' 0x4F, 'a' 0x61, 'b' 0x62 and '}' 0x7D. A key that is a prefix of
// another comes first, so "a" precedes "aO".
TEST(ProjectModel, SortKeysCompareByteByByte) {
    std::vector<LSeq> keys{LSeq{"b"}, LSeq{"aO"}, LSeq{"a"}, LSeq{"}"}, LSeq{"!!"}};
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<LSeq>{LSeq{"!!"}, LSeq{"a"}, LSeq{"aO"}, LSeq{"b"}, LSeq{"}"}}));
    EXPECT_EQ(debug_text(LSeq{"O5x"}), R"(LSeq("O5x"))");
}

TEST(VideoLayerMetadata, SizesPastTheSignedRangeClampToItsMaximum) {
    constexpr std::int32_t largest = std::numeric_limits<std::int32_t>::max();
    // The unsigned inputs are 4294967295, 2147483648 (one past the limit) and 2147483647 (exactly
    // on it); all three must give 2147483647. A plain cast would turn the first into -1. The
    // signed positions pass through, even at their minimum.
    const VideoLayerMetadata saturated = video_layer_metadata(
        "Screen:0", -3, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::uint32_t>::max(),
        std::uint32_t{1} << 31, static_cast<std::uint32_t>(largest));
    EXPECT_EQ(saturated, (VideoLayerMetadata{"Screen:0", -3, std::numeric_limits<std::int32_t>::min(), largest, largest,
                                             largest}));
    EXPECT_EQ(video_layer_metadata("cam", 10, 20, 640, 360, 0), (VideoLayerMetadata{"cam", 10, 20, 640, 360, 0}));
}

}  // namespace
}  // namespace quorel_store
