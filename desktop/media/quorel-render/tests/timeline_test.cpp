/*
 * Looks up what a timeline shows or plays at given times, and checks the debug text of its parts.
 * Most tests share one small sample whose segments touch, leave a gap and sit in layers with
 * repeated names. Segments are compared by pointer, so a lookup must return the very object in the
 * list, not an equal one. The log capture carries over between calls, so tests that check warnings
 * empty it before they start.
 */
#include "quorel_render/timeline.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace {

using namespace quorel_render::timeline;

using quorel_render::test::logs;
using quorel_time::ticks_from_seconds;

// The media start is 10 s (100'000 ticks), yet a lookup at 0 s must find the first segment: only
// the place on the timeline counts.
std::shared_ptr<const VideoSegment> video(double start, double end, std::string path = "a.mp4") {
    return std::make_shared<const VideoSegment>(VideoSegment{VideoKind{std::move(path)}, Ticks{100'000}, ticks_from_seconds(start), ticks_from_seconds(end)});
}

std::shared_ptr<const AudioSegment> audio(double start, double end) {
    return std::make_shared<const AudioSegment>(
        AudioSegment{.path = "a.wav", .media_start_time = {},
                     .segment_start_time = ticks_from_seconds(start),
                     .segment_end_time = ticks_from_seconds(end)});
}

// Apart from their times these segments are alike, so it is the pointer that tells which one a
// lookup returned.
std::shared_ptr<const LayoutSegment> layout(double start, double end) {
    return std::make_shared<const LayoutSegment>(
        LayoutSegment{RenderLayoutKind{CameraFullscreen{"Camera:0"}}, ticks_from_seconds(start), ticks_from_seconds(end),
                      true});
}

// The second video layer repeats the name Screen:0 and spans 0 to 10 s, so it also fills the first
// one's gap from 2 to 3 s. A search that went on to it would return a segment where the tests
// expect none.
Timeline sample_timeline() {
    Timeline timeline;
    timeline.video_layers = {
        std::make_shared<const VideoLayer>(VideoLayer{"Screen:0", {video(0, 1), video(1, 2), video(3, 4)}}),
        std::make_shared<const VideoLayer>(VideoLayer{"Screen:0", {video(0, 10, "second.mp4")}}),
    };
    timeline.audio_layers = {
        std::make_shared<const AudioLayer>(
            AudioLayer{"Microphone:0", {audio(0, 1), audio(1, 1.5), audio(1.5, 3), audio(3, 4)}}),
    };
    timeline.layouts = std::make_shared<const LayoutSegments>(LayoutSegments{layout(0, 1), layout(1, 2), layout(3, 4)});
    return timeline;
}

TEST(Timeline, EmptyTimelineFindsNothingAndWarnsOfEveryLayer) {
    // take() returns the records and removes them, so this drops whatever was logged earlier.
    logs().take();
    const Timeline timeline = Timeline::empty();
    // Even an empty timeline owns its lists, so they can be dereferenced without a null check.
    ASSERT_NE(timeline.layouts, nullptr);
    ASSERT_NE(timeline.backgrounds, nullptr);
    const LayoutAt found = timeline.layout_at(ticks_from_seconds(0.0));
    EXPECT_EQ(found.current, nullptr);
    EXPECT_EQ(found.previous, nullptr);
    EXPECT_EQ(timeline.video_segment_at(ticks_from_seconds(0.0), "Screen:0"), nullptr);
    EXPECT_TRUE(timeline.audio_segments_in(ticks_from_seconds(0.0), ticks_from_seconds(1.0), "Microphone:0").empty());
    // The warnings follow the order of the two layer lookups; the layout lookup before them has no
    // layer to name and logs nothing.
    EXPECT_EQ(logs().take(), (std::vector<std::string>{"WARN quorel_render::cursor Layer Screen:0 not found",
                                                       "WARN quorel_render::cursor Layer Microphone:0 not found"}));
}

TEST(Timeline, LookupsAreHalfOpen) {
    logs().take();
    const Timeline timeline = sample_timeline();
    const auto& segments = timeline.video_layers[0]->segments;
    struct Case {
        double t;
        std::shared_ptr<const VideoSegment> expected;
    };
    // A start belongs to its segment and an end does not: 1.0 already gives the second segment,
    // while 2.0 and 4.0 give nothing. A time below zero is simply not found.
    for (const Case& lookup :
         {Case{0.0, segments[0]}, Case{0.999, segments[0]}, Case{1.0, segments[1]}, Case{2.0, nullptr},
          Case{2.5, nullptr}, Case{4.0, nullptr}, Case{-1.0, nullptr}}) {
        EXPECT_EQ(timeline.video_segment_at(ticks_from_seconds(lookup.t), "Screen:0"), lookup.expected) << lookup.t;
    }
    // Only the first of two layers named alike is searched, and a found
    // layer without a segment at the time logs nothing.
    EXPECT_TRUE(logs().take().empty());
}

// The previous segment is the neighbour in the list, however long ago it ended.
TEST(Timeline, LayoutAtGivesTheSegmentListedBeforeEvenAcrossAGap) {
    const Timeline timeline = sample_timeline();
    const auto& layouts = *timeline.layouts;
    LayoutAt found = timeline.layout_at(ticks_from_seconds(0.5));
    EXPECT_EQ(found.current, layouts[0]);
    EXPECT_EQ(found.previous, nullptr);
    found = timeline.layout_at(ticks_from_seconds(1.0));
    EXPECT_EQ(found.current, layouts[1]);
    EXPECT_EQ(found.previous, layouts[0]);
    // The neighbour ended at 2 s, 1.5 s before this time, and is still reported.
    found = timeline.layout_at(ticks_from_seconds(3.5));
    EXPECT_EQ(found.current, layouts[2]);
    EXPECT_EQ(found.previous, layouts[1]);
    // Without a current segment there is no previous one either, though at 2.5 s two layouts have
    // already passed.
    for (const double t : {2.5, 4.0}) {
        found = timeline.layout_at(ticks_from_seconds(t));
        EXPECT_EQ(found.current, nullptr) << t;
        EXPECT_EQ(found.previous, nullptr) << t;
    }
}

TEST(Timeline, AudioSegmentsInKeepsTheOverlappingOnes) {
    const Timeline timeline = sample_timeline();
    const auto& segments = timeline.audio_layers[0]->segments;
    using Segments = std::vector<std::shared_ptr<const AudioSegment>>;
    // The first segment ends exactly at 1 s and so only touches the range. The third, from 1.5 to
    // 3 s, reaches beyond it and is returned whole, not trimmed.
    EXPECT_EQ(timeline.audio_segments_in(ticks_from_seconds(1.0), ticks_from_seconds(2.0), "Microphone:0"), (Segments{segments[1], segments[2]}));
    EXPECT_EQ(timeline.audio_segments_in(ticks_from_seconds(0.0), ticks_from_seconds(10.0), "Microphone:0"), segments);
    // The last segment ends at 4 s, where this range begins, and touching is not overlapping.
    EXPECT_EQ(timeline.audio_segments_in(ticks_from_seconds(4.0), ticks_from_seconds(5.0), "Microphone:0"), Segments{});
    // A range that ends before it starts gives an empty list, not an error.
    EXPECT_EQ(timeline.audio_segments_in(ticks_from_seconds(2.0), ticks_from_seconds(1.0), "Microphone:0"), Segments{});
}

TEST(Timeline, LayersListsTheNamesInOrder) {
    using Names = std::vector<std::string_view>;
    // Camera:0 is listed twice on purpose: repeats must survive, in the order of the sources.
    const RenderLayoutKind custom{Custom{{{.id = "Camera:0"}, {.id = "Screen:0"}, {.id = "Camera:0"}}}};
    EXPECT_EQ(custom.layers(), (Names{"Camera:0", "Screen:0", "Camera:0"}));
    EXPECT_EQ(RenderLayoutKind{ScreenFullscreen{}}.layers(), Names{});
    EXPECT_EQ(RenderLayoutKind{CameraFullscreen{"Camera:0"}}.layers(), Names{"Camera:0"});
    // A layer left unset is skipped, with no empty name in its place.
    EXPECT_EQ((RenderLayoutKind{CornerOverlay{.main_layer = {}, .overlay_layer = "Camera:0"}}.layers()),
              Names{"Camera:0"});
    EXPECT_EQ((RenderLayoutKind{Side{.main_layer = "Screen:0", .side_layer = "Camera:0"}}.layers()),
              (Names{"Screen:0", "Camera:0"}));
    EXPECT_EQ((RenderLayoutKind{FloatingSide{.main_layer = "Screen:0", .side_layer = {}}}.layers()), Names{"Screen:0"});
}

TEST(Timeline, TextForms) {
    // Times in ticks of 1/10000 s.
    EXPECT_EQ(debug_text(VideoSegment{ImageKind{"a\"b\\c\n"}, Ticks{-7}, Ticks{15'000}, Ticks{1}}),
              "VideoSegment { kind: Image { path: Some(\"a\\\"b\\\\c\\n\") }, media_start_time: -7, "
              "segment_start_time: 15000, segment_end_time: 1 }");
    // An absent path prints as a bare None, which keeps it apart from a path whose text is "None",
    // shown inside Some with quotes.
    EXPECT_EQ(debug_text(VideoSegment{VideoKind{}, {}, {}, Ticks{20'000}}),
              "VideoSegment { kind: Video { path: None }, media_start_time: 0, segment_start_time: 0, "
              "segment_end_time: 20000 }");
    EXPECT_EQ(debug_text(RenderLayoutKind{
                  Custom{{{.id = "S", .x = -1, .y = 2, .width = 3, .height = 4, .border_radius = 5}}}}),
              "Custom { sources: [CustomLayoutSource { id: \"S\", x: -1, y: 2, width: 3, height: 4, "
              "border_radius: 5 }] }");
    // Set and unset layers side by side: the unset one keeps its field name and prints None,
    // though layers() leaves it out.
    EXPECT_EQ(debug_text(RenderLayoutKind{
                  CornerOverlay{.main_layer = "S", .overlay_layer = {}, .corner = LayoutCorner::BottomRight}}),
              "CornerOverlay { main_layer: Some(\"S\"), overlay_layer: None, corner: BottomRight }");
    EXPECT_EQ(debug_text(RenderLayoutKind{
                  FloatingSide{.main_layer = {}, .side_layer = "C", .side_position = LayoutSidePosition::After}}),
              "FloatingSide { main_layer: None, side_layer: Some(\"C\"), side_position: After }");
    EXPECT_EQ(debug_text(Background{Gradient{{1, 2, 3}, {4, 5, 6}}}), "Gradient { from: [1, 2, 3], to: [4, 5, 6] }");
}

TEST(Timeline, CopiesShareTheSegments) {
    const Timeline timeline = sample_timeline();
    // This has to be a real copy; with a reference the comparisons below would hold for any
    // timeline. Equal pointers show that the copy duplicates neither the layout list nor the first
    // video layer.
    const Timeline copy = timeline;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.layouts, timeline.layouts);
    EXPECT_EQ(copy.video_layers[0], timeline.video_layers[0]);
}

}  // namespace
