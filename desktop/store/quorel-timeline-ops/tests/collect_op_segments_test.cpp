/*
 * Checks how collect_op_segments turns a scene of the store's model into the flat map that the
 * operations work on. The sample project has one segment for each way a source length can be found
 * or be absent, and the tests compare the resulting records and one failure.
 */
#include "quorel_timeline_ops/collect_op_segments.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "quorel_store/model.hpp"

namespace {

using namespace quorel_store;
using quorel_timeline_ops::collect_op_segments;

SceneTimelineSegment clip_segment(std::string id, std::string clip_id, double clip_start, double start,
                                  double duration, bool audio) {
    SceneTimelineSegment segment;
    segment.id = std::move(id);
    segment.start = start;
    segment.duration = duration;
    if (audio) {
        segment.kind = SceneTimelineSegmentKind{
            SceneTimelineSegmentKind::AudioClip{"scene", "take", std::move(clip_id), clip_start, {}, {}, {}, {}, {}}};
    } else {
        segment.kind = SceneTimelineSegmentKind{
            SceneTimelineSegmentKind::VideoClip{"scene", "take", std::move(clip_id), clip_start, {}, {}}};
    }
    return segment;
}

Project sample_project() {
    Project project = Project::initial();
    Scene scene;
    scene.id = "scene";
    Take take;
    take.id = "take";
    // Its media m1 is not among the project's medias, so the expected length of 5.0 can only come
    // from the clip itself.
    take.clips["own"] = Clip{"own", "m1", "src", 0.0, 5.0};
    // No length of its own, so the 8.0 of media m2 has to be used.
    take.clips["from-media"] = Clip{"from-media", "m2", "src", 0.0, std::nullopt};
    take.clips["unknown"] = Clip{"unknown", "m3", "src", 0.0, std::nullopt};
    scene.takes["take"] = take;
    Media media;
    media.id = "m2";
    media.duration = 8.0;
    project.medias["m2"] = media;
    media.id = "m3";
    // The same object is reused for m3 with its length cleared, which leaves the clip "unknown"
    // without any length.
    media.duration = std::nullopt;
    project.medias["m3"] = media;

    auto& segments = scene.timeline.segments;
    segments["v"] = clip_segment("v", "own", 1.5, 0.25, 2.0, false);
    segments["a"] = clip_segment("a", "from-media", 0.0, 1.0, 3.0, true);
    segments["u"] = clip_segment("u", "unknown", 0.5, 0.0, 1.0, false);
    // The tiny clip start tests rounding: scaled by 10000 it is about half a unit, and the test
    // expects 1, not 0.
    segments["x"] = clip_segment("x", "missing", 0.00005, 0.0, 1.0, true);
    SceneTimelineSegment layout;
    layout.id = "l";
    layout.duration = 4.0;
    layout.kind = SceneTimelineSegmentKind{SceneTimelineSegmentKind::Layout{}};
    layout.group = "g";
    segments["l"] = layout;
    // Stored by copy, so the scene has to be complete by now.
    project.scenes["scene"] = scene;
    return project;
}

TEST(CollectOpSegments, FlattensTheScene) {
    const Project project = sample_project();
    const Scene& scene = project.scenes.at("scene");
    // The lanes come in by segment id; "x" is left out on purpose.
    const auto map = collect_op_segments(project, {{"v", 1}, {"a", 2}, {"l", 3}, {"u", 1}}, scene);
    ASSERT_TRUE(map.has_value()) << map.error().message;
    ASSERT_EQ(map->size(), 5u);

    const auto& v = map->at("v");
    EXPECT_EQ(v.id, "v");
    // The record points at the scene's own segment, so the scene must outlive the map.
    EXPECT_EQ(v.segment, &scene.timeline.segments.at("v"));
    // Times become whole units, 10000 to one of the model: 0.25 gives 2500.
    EXPECT_EQ(v.start, 2500);
    EXPECT_EQ(v.duration, 20000);
    EXPECT_EQ(v.clip_start, 15000);
    EXPECT_EQ(v.source_length, 50000);  // the clip's own length
    EXPECT_EQ(v.lane, 1);
    EXPECT_FALSE(v.layout);
    EXPECT_EQ(v.group, nullptr);

    EXPECT_EQ(map->at("a").source_length, 80000);  // the media's length
    EXPECT_EQ(map->at("u").source_length, std::nullopt);
    // A missing clip still has its clip start; it was left out of every lane.
    EXPECT_EQ(map->at("x").clip_start, 1);
    EXPECT_EQ(map->at("x").source_length, std::nullopt);
    EXPECT_EQ(map->at("x").lane, 0);

    const auto& l = map->at("l");
    EXPECT_TRUE(l.layout);
    EXPECT_EQ(l.clip_start, std::nullopt);
    EXPECT_EQ(l.source_length, std::nullopt);
    ASSERT_NE(l.group, nullptr);
    EXPECT_EQ(*l.group, "g");
    EXPECT_EQ(l.lane, 3);
}

TEST(CollectOpSegments, NonFiniteTimeFails) {
    Project project = sample_project();
    Scene& scene = project.scenes.at("scene");
    scene.timeline.segments.at("v").duration = std::nan("");
    // One bad time fails the whole call, and the message names the segment. The lanes can stay
    // empty, as a missing lane is no error.
    const auto map = collect_op_segments(project, {}, scene);
    ASSERT_FALSE(map.has_value());
    EXPECT_EQ(map.error().message, "Segment v: Time is not a finite number: nan");
}

}  // namespace
