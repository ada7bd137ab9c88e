// The timeline resolution and its queries, and the steps between the store and
// the timeline operations: group selection and segment changes.


#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorel_store_core/lookups.hpp"
#include "quorel_store_core/render_layout.hpp"
#include "quorel_store_core/resolve.hpp"
#include "quorel_store_core/segment_changes.hpp"

namespace quorel_store_core {
namespace {

using namespace quorel_store;

// Times go in as seconds, while the resolved timeline counts 10000 ticks to the second, so 5 here
// reads as 50000 there. All clips share the same source values, which leaves the id to tell them
// apart. Without `group` the segment belongs to no group.
SceneTimelineSegment video(std::string id, double start, double duration, std::optional<VideoContentKind> kind,
                           std::optional<std::string> group = std::nullopt) {
    SceneTimelineSegment segment;
    segment.id = std::move(id);
    segment.start = start;
    segment.duration = duration;
    segment.kind = SceneTimelineSegmentKind{SceneTimelineSegmentKind::VideoClip{"s", "t", "c", 0.0, std::nullopt, kind}};
    segment.group = std::move(group);
    return segment;
}

SceneTimelineSegment audio(std::string id, double start, double duration,
                           std::optional<std::string> group = std::nullopt) {
    SceneTimelineSegment segment;
    segment.id = std::move(id);
    segment.start = start;
    segment.duration = duration;
    segment.kind = SceneTimelineSegmentKind{SceneTimelineSegmentKind::AudioClip{
        "s", "t", "c", 0.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, AudioContentKind::Microphone}};
    segment.group = std::move(group);
    return segment;
}

// An absent `kind` is a value of its own: it asks for a stretch that shows no layout, which
// differs from having no layout segment and letting the clips decide.
SceneTimelineSegment layout(std::string id, double start, double duration, std::optional<LayoutKind> kind) {
    SceneTimelineSegment segment;
    segment.id = std::move(id);
    segment.start = start;
    segment.duration = duration;
    segment.kind = SceneTimelineSegmentKind{SceneTimelineSegmentKind::Layout{std::move(kind)}};
    return segment;
}

void add_scene(Project& project, std::string id, std::string seq, std::vector<SceneTimelineSegment> segments) {
    Scene scene;
    scene.id = id;
    scene.seq = LSeq{std::move(seq)};
    for (auto& segment : segments) {
        // The id is copied out first because the segment that owns it is moved in the same call,
        // and the map key has to equal `segment.id`.
        quorel_store::Id segment_id = segment.id;
        scene.timeline.segments.emplace(std::move(segment_id), std::move(segment));
    }
    project.scenes.emplace(std::move(id), std::move(scene));
}

// A failed resolve fails the test but does not stop it: the caller goes on with an empty timeline,
// so it needs its own size check before it indexes into the result.
ResolvedTimeline resolved(const Project& project) {
    auto timeline = resolve_timeline(project);
    EXPECT_TRUE(timeline.has_value());
    return timeline.value_or(ResolvedTimeline{});
}

struct RegionText {
    std::string layout;
    std::int64_t start;
    std::int64_t end;
    friend bool operator==(const RegionText&, const RegionText&) = default;
};

// Adjoining regions are not merged, so two neighbours with the same layout stay visible as two
// entries. A region without a layout reads "none".
std::vector<RegionText> regions(const ResolvedTimeline& timeline) {
    std::vector<RegionText> out;
    for (const LayoutRegion& region : timeline.layouts) {
        out.push_back(RegionText{region.layout ? debug_text(*region.layout) : "none", region.start, region.end});
    }
    return out;
}

LayoutKind screen_full(std::int32_t layer) {
    return LayoutKind{LayoutKind::ScreenFullscreen{LayoutSource{VideoContentKind::Screen, layer}}};
}

TEST(ResolveTimeline, ScenesLieEndToEnd) {
    Project empty = default_project();
    const auto none = resolved(empty);
    EXPECT_TRUE(none.scenes.empty() && none.layouts.empty() && none.segment_lanes.empty());
    EXPECT_EQ(none.duration, 0);

    Project project = default_project();
    add_scene(project, "c", "C", {layout("l", 0, 9, std::nullopt)});
    add_scene(project, "a", "A", {});
    add_scene(project, "b", "B", {video("v", 0, 1.23456, VideoContentKind::Screen)});
    const auto timeline = resolved(project);
    ASSERT_EQ(timeline.scenes.size(), 3u);
    EXPECT_EQ(timeline.scenes[0].scene->id, "a");
    EXPECT_EQ(timeline.scenes[0].end, 30000);
    EXPECT_EQ(timeline.scenes[1].start, 30000);
    EXPECT_EQ(timeline.scenes[1].end, 42346);
    EXPECT_EQ(timeline.scenes[2].start, 42346);
    EXPECT_EQ(timeline.scenes[2].end, 72346);
    EXPECT_EQ(timeline.duration, 72346);
}

TEST(ResolveTimeline, LayersAndTheirLimit) {
    Project project = default_project();
    // Clips a (0 to 5 s) and b (5 to 8 s) touch without overlapping and share layer 0. Clip c (4
    // to 6 s) overlaps both and opens layer 1.
    std::vector<SceneTimelineSegment> segments{video("a", 0, 5, VideoContentKind::Screen),
                                               video("b", 5, 3, VideoContentKind::Screen),
                                               video("c", 4, 2, VideoContentKind::Screen)};
    add_scene(project, "s", "O", segments);
    auto timeline = resolved(project);
    // This refers into `timeline`, which is assigned again further down, so it must not be read
    // after that point.
    const auto& layers = timeline.video_layers.at(VideoContentKind::Screen);
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].size(), 2u);
    EXPECT_EQ(layers[1][0].segment->id, "c");

    Project full = default_project();
    std::vector<SceneTimelineSegment> stacked;
    // Stacked over the same span, 31 clips need one layer more than the 30 allowed. Two-digit ids
    // make text order equal number order, so v30 is the one left over; it alone lasts 12 s, which
    // lets the duration check below notice it.
    for (int i = 0; i < 31; ++i) {
        stacked.push_back(video(fmt::format("v{:02}", i), 0, i == 30 ? 12 : 10, VideoContentKind::Camera));
    }
    add_scene(full, "s", "O", stacked);
    timeline = resolved(full);
    EXPECT_EQ(timeline.video_layers.at(VideoContentKind::Camera).size(), 30u);
    EXPECT_FALSE(timeline.segment_lanes.contains("v30"));
    // Though v30 has no layer and no lane, its length still counts: the result is 120000, not
    // 100000.
    EXPECT_EQ(timeline.duration, 120000);
}

TEST(ResolveTimeline, DerivedAndPlacedLayouts) {
    const LayoutKind corner{LayoutKind::ScreenWithCameraCorner{LayoutSource{VideoContentKind::Screen, 0},
                                                               LayoutSource{VideoContentKind::Camera, 0}}};
    const LayoutKind camera{LayoutKind::CameraFullscreen{LayoutSource{VideoContentKind::Camera, 0}}};
    struct Case {
        std::string name;
        std::vector<SceneTimelineSegment> segments;
        std::vector<RegionText> expected;
    };
    // Regions change where clips or placed layouts start and end, so a camera from 4 to 6 s cuts
    // the screen at 40000 and 60000. In the gap case, 2 to 3 s becomes a region without layout,
    // while the 0.1 s gap at 5 s goes to the region before it, which ends at 51000 instead of
    // 50000. A short first region has nothing before it to join and stays. A placed layout wins
    // even when no clip supplies its source, as the camera one shows.
    for (const Case& c : {
             Case{"screen alone", {video("a", 0, 10, VideoContentKind::Screen)},
                  {{debug_text(screen_full(0)), 0, 100000}}},
             Case{"camera over part",
                  {video("a", 0, 10, VideoContentKind::Screen), video("b", 4, 2, VideoContentKind::Camera)},
                  {{debug_text(screen_full(0)), 0, 40000}, {debug_text(corner), 40000, 60000},
                   {debug_text(screen_full(0)), 60000, 100000}}},
             Case{"higher layer wins",
                  {video("a", 0, 10, VideoContentKind::Screen), video("b", 2, 8, VideoContentKind::Screen)},
                  {{debug_text(screen_full(0)), 0, 20000}, {debug_text(screen_full(1)), 20000, 100000}}},
             Case{"gap, short gap absorbed",
                  {video("a", 0, 2, VideoContentKind::Screen), video("b", 3, 2, VideoContentKind::Screen),
                   video("c", 5.1, 1, VideoContentKind::Screen)},
                  {{debug_text(screen_full(0)), 0, 20000}, {"none", 20000, 30000},
                   {debug_text(screen_full(0)), 30000, 51000}, {debug_text(screen_full(0)), 51000, 61000}}},
             Case{"short first region stays",
                  {video("a", 0, 0.1, VideoContentKind::Screen), video("b", 0.1, 5, VideoContentKind::Camera)},
                  {{debug_text(screen_full(0)), 0, 1000}, {debug_text(camera), 1000, 51000}}},
             Case{"placed camera over screen",
                  {video("a", 0, 10, VideoContentKind::Screen), layout("l", 4, 2, camera)},
                  {{debug_text(screen_full(0)), 0, 40000}, {debug_text(camera), 40000, 60000},
                   {debug_text(screen_full(0)), 60000, 100000}}},
             Case{"placed absence of layout",
                  {video("a", 0, 10, VideoContentKind::Screen), layout("l", 4, 2, std::nullopt)},
                  {{debug_text(screen_full(0)), 0, 40000}, {"none", 40000, 60000},
                   {debug_text(screen_full(0)), 60000, 100000}}},
         }) {
        SCOPED_TRACE(c.name);
        Project project = default_project();
        add_scene(project, "s", "O", c.segments);
        EXPECT_EQ(regions(resolved(project)), c.expected);
    }
}

// Lanes count from 1, with one for each video layer, then audio, then the placed layouts. cam1 and
// cam2 overlap, so they need two layers and take lanes 1 and 2, which moves the screen to 3 and
// the microphone to 4. The two layouts do not overlap and share lane 5.
TEST(ResolveTimeline, LanesNumberLayersThenLayouts) {
    Project project = default_project();
    add_scene(project, "s", "O",
              {video("scr", 0, 10, VideoContentKind::Screen), video("cam1", 0, 10, VideoContentKind::Camera),
               video("cam2", 0, 10, VideoContentKind::Camera), audio("mic", 0, 10),
               layout("l1", 1, 2, std::nullopt), layout("l2", 5, 2, std::nullopt)});
    const auto timeline = resolved(project);
    // Camera sorts before Screen among the video keys.
    EXPECT_EQ(timeline.segment_lanes.at("cam1"), 1);
    EXPECT_EQ(timeline.segment_lanes.at("cam2"), 2);
    EXPECT_EQ(timeline.segment_lanes.at("scr"), 3);
    EXPECT_EQ(timeline.segment_lanes.at("mic"), 4);
    EXPECT_EQ(timeline.segment_lanes.at("l1"), 5);
    EXPECT_EQ(timeline.segment_lanes.at("l2"), 5);
}

TEST(ResolveTimeline, Queries) {
    Project project = default_project();
    add_scene(project, "a", "A", {video("v", 0, 2, VideoContentKind::Screen)});
    add_scene(project, "b", "B", {});
    const auto timeline = resolved(project);
    // A time past the end is cut to the duration, here 50000, but one before zero is not: -1 s
    // gives -10000, so a caller can receive a negative time.
    EXPECT_EQ(timeline.position_time(TimelinePosition{TimelinePosition::Absolute{1e9}}), timeline.duration);
    EXPECT_EQ(timeline.position_time(TimelinePosition{TimelinePosition::Absolute{-1}}), -10000);
    EXPECT_EQ(timeline.position_time(TimelinePosition{TimelinePosition::Relative{"b", 1}}), 30000);
    EXPECT_EQ(timeline.position_time(TimelinePosition{TimelinePosition::Relative{"x", 1}}),
              std::unexpected(std::string("Scene not found x")));

    const TimelinePosition boundary{TimelinePosition::Absolute{2.0}};
    // At 2.0 s scene a ends and scene b starts, so the bounds decide. ClosedOpen takes the start
    // and gives b at offset 0, OpenClosed takes the end and gives a at its full 20000, and Open
    // takes neither and finds no scene.
    auto later = timeline.locate(boundary, SpanBounds::ClosedOpen);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->span->scene->id, "b");
    EXPECT_EQ(later->offset, 0);
    auto earlier = timeline.locate(boundary, SpanBounds::OpenClosed);
    ASSERT_TRUE(earlier.has_value());
    EXPECT_EQ(earlier->span->scene->id, "a");
    EXPECT_EQ(earlier->offset, 20000);
    EXPECT_FALSE(timeline.locate(boundary, SpanBounds::Open).has_value());

    // The range ends exactly where scene b starts; touching is not overlapping, so only scene a is
    // found.
    const TimelineRange touching{TimelinePosition{TimelinePosition::Absolute{0}}, boundary, std::nullopt};
    auto in_range = timeline.scenes_in_range(touching, {});
    ASSERT_TRUE(in_range.has_value());
    ASSERT_EQ(in_range->size(), 1u);
    // A selection brings in its scene whatever the range covers. Scene b has no segment "x", so
    // the scene id alone is enough.
    in_range = timeline.scenes_in_range(touching, {TimelineSelection{"b", "x"}});
    ASSERT_TRUE(in_range.has_value());
    EXPECT_EQ(in_range->size(), 2u);
}

// Group "g" reaches over both scenes: v and m in a, w in b. Widening from v therefore gives three
// entries, with the chosen one still first, and leaves out x, which has no group.
TEST(SegmentChanges, GroupsWidenAndSplit) {
    Project project = default_project();
    add_scene(project, "a", "A", {video("v", 0, 2, VideoContentKind::Screen, "g"), audio("m", 0, 2, "g")});
    add_scene(project, "b", "B", {video("w", 0, 2, VideoContentKind::Screen, "g"), video("x", 0, 2, std::nullopt)});
    const std::vector<TimelineSelection> one{{"a", "v"}};
    const auto expanded = expand_selection_to_groups(project, one);
    ASSERT_EQ(expanded.size(), 3u);
    EXPECT_EQ(expanded[0], (TimelineSelection{"a", "v"}));
    // When the group is already complete, the selection comes back as it was, in the same order
    // and with its repeated entry.
    const std::vector<TimelineSelection> whole{{"a", "v"}, {"a", "v"}, {"a", "m"}, {"b", "w"}};
    EXPECT_EQ(expand_selection_to_groups(project, whole), whole);

    const Scene& scene = project.scenes.at("a");
    EXPECT_FALSE(selection_splits_group(scene, {}));
    EXPECT_TRUE(selection_splits_group(scene, one));
    // Only the given scene is judged: w in scene b also carries "g", yet leaving it out does not
    // count as a split.
    EXPECT_FALSE(selection_splits_group(scene, {{"a", "v"}, {"a", "m"}}));
}

TEST(SegmentChanges, PatchFromChanges) {
    Project project = default_project();
    add_scene(project, "a", "A",
              {video("v", 0, 2, VideoContentKind::Screen, "g"), audio("m", 0, 2, "g"),
               video("x", 0, 2, VideoContentKind::Screen, "h")});
    const Scene& scene = project.scenes.at("a");
    const auto& v = scene.timeline.segments.at("v");
    const auto& m = scene.timeline.segments.at("m");
    const auto& x = scene.timeline.segments.at("x");
    using Change = quorel_timeline_ops::SegmentChange;
    // The piece points at the original inside `project`, which must outlive the changes. An id
    // unlike the original's makes it a new segment derived from that one.
    auto piece = [](const SceneTimelineSegment& from, std::string id, std::int64_t duration) {
        quorel_timeline_ops::OpSegment segment;
        segment.id = std::move(id);
        segment.segment = &from;
        segment.start = 5000;
        segment.duration = duration;
        return segment;
    };
    // An insert of 9 ticks is dropped and one of 10 is kept, stored as 0.001 s. Updating v to
    // length 0 turns into its removal, and removing "gone", an id the scene does not hold, adds
    // nothing. That leaves n2, n3, n4 and the updated m in the insert map.
    const quorel_timeline_ops::SegmentChanges changes{
        Change{Change::Kind::Insert, piece(v, "n1", 9)},     Change{Change::Kind::Insert, piece(v, "n2", 10)},
        Change{Change::Kind::Insert, piece(m, "n3", 20000)}, Change{Change::Kind::Insert, piece(x, "n4", 20000)},
        Change{Change::Kind::Update, piece(v, "v", 0)},      Change{Change::Kind::Update, piece(m, "m", 10000)},
        Change{Change::Kind::Remove, piece(x, "gone", 0)},
    };
    std::vector<GenericPatch> patches;
    ASSERT_TRUE(apply_segment_changes("p", scene, changes, patches).has_value());
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].scope, (Scope{SceneTimelineScope{"p", "a"}}));
    const auto& patch = get<SceneTimelinePatch>(patches[0].kind);
    EXPECT_EQ(patch.segments_mremove, std::vector<std::string>{"v"});
    ASSERT_EQ(patch.segments_minsert.size(), 4u);
    const auto& n2 = patch.segments_minsert.at("n2");
    const auto& n3 = patch.segments_minsert.at("n3");
    const auto& n4 = patch.segments_minsert.at("n4");
    // n2 and n3 derive from v and m, both in "g", and receive one new group together: the new
    // pieces stay linked to each other but not to the originals. n4 derives from a member of "h"
    // and gets a different group.
    EXPECT_EQ(n2.group, n3.group);
    EXPECT_NE(n2.group, v.group);
    EXPECT_NE(n4.group, n2.group);
    EXPECT_GT(n2.created_at, 1e9);
    EXPECT_EQ(n2.start, 0.5);
    EXPECT_EQ(n2.duration, 0.001);
    const auto& updated = patch.segments_minsert.at("m");
    // An update keeps the creation time and group of the stored segment, while 10000 ticks become
    // 1.0 s.
    EXPECT_EQ(updated.created_at, m.created_at);
    EXPECT_EQ(updated.group, m.group);
    EXPECT_EQ(updated.duration, 1.0);
}

}  // namespace
}  // namespace quorel_store_core

namespace quorel_store_core {
namespace {

TEST(RenderLayout, LabelsAndDefaults) {
    using quorel_store::LayoutKind;
    using quorel_store::LayoutSource;
    using quorel_store::VideoContentKind;
    EXPECT_EQ(source_label(LayoutSource{VideoContentKind::Screen, 0}), "Screen:0");
    EXPECT_EQ(source_label(LayoutSource{VideoContentKind::Camera, 2}), "Camera:2");
    EXPECT_EQ(source_label(LayoutSource{std::nullopt, 1}), "Unknown:1");
    EXPECT_EQ(source_label(LayoutSource{VideoContentKind::Screen, 10}), "Screen:10");
    EXPECT_EQ(source_label(LayoutSource{VideoContentKind::Camera, -1}), "Camera:-1");

    const render_layout::Layout corner{
        render_layout::CornerOverlay{"Screen:0", "Camera:0", render_layout::Corner::BottomRight}};
    EXPECT_EQ(render_layout_of(LayoutKind{LayoutKind::ScreenWithCameraCorner{}}), corner);
    // The first two numbers keep their minus sign, while -5 and -1 are raised to 0 and 6 passes
    // unchanged.
    const LayoutKind custom{LayoutKind::Custom{{quorel_store::CustomLayoutSource{"a", -3, -4, -5, 6, -1}}}};
    const render_layout::Layout rendered{render_layout::Custom{{render_layout::CustomSource{"a", -3, -4, 0, 6, 0}}}};
    EXPECT_EQ(render_layout_of(custom), rendered);
    EXPECT_FALSE(render_layout_of(std::nullopt).has_value());
}

}  // namespace
}  // namespace quorel_store_core
