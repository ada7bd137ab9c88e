/*
 * Builds small projects with ProjectBuilder, converts them and checks tracks, clip times, paths
 * and warnings. Warnings are read from a captured log shared by the tests, so a test that checks
 * them empties it just before converting and reads it afterwards. Segments that overlap in time
 * land on separate layers, which the tests use to give each case its own track.
 */
#include "quorel_export_timeline_adapter/convert.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_export_timeline_testing/project.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_time/ticks.hpp"

namespace {

using quorel_export_timeline::ExportTimeline;
using quorel_export_timeline::testing::ClipSegment;
using quorel_export_timeline::testing::ProjectBuilder;
using quorel_export_timeline_adapter::ConversionOptions;
using quorel_export_timeline_adapter::convert_timeline;
using quorel_store::VideoContentKind;
using namespace quorel_time::literals;

// Takes the lines captured so far, so the next call sees just what was logged in between. Lines
// below or above Warn are dropped from the result, but their target is still checked.
std::vector<std::string> warnings() {
    std::vector<std::string> lines;
    for (auto& line : quorel_log::testing::captured_log().take()) {
        EXPECT_EQ(line.target, "quorel_export_timeline_adapter");
        if (line.level == quorel_log::Level::Warn) {
            lines.push_back(std::move(line.message));
        }
    }
    return lines;
}

ExportTimeline converted(const ProjectBuilder& builder, ConversionOptions options = {}) {
    // Discards what earlier tests or steps logged, so that a warnings() call after this helper
    // reports on this conversion alone.
    warnings();
    auto timeline = convert_timeline(builder.project(), std::move(options));
    // The streamed error() is evaluated only when the check fails, which matters because calling
    // it on a result that holds a value is undefined.
    EXPECT_TRUE(timeline.has_value()) << timeline.error();
    // A failed conversion yields an empty timeline, so the calling test carries on to its own
    // checks instead of reading a missing value.
    return timeline.value_or(ExportTimeline{});
}

// The scene has a layout of four seconds but no clips, so the resolver hands over no layers and
// both track lists come out empty.
TEST(ConvertTimeline, AProjectWithoutClipsKeepsItsNameAndCanvas) {
    ProjectBuilder builder("Empty");
    builder.scene("s1", "A").layout("s1", "l", 0, 4);
    // A value of its own, so the canvas can be set here without changing the builder.
    auto project = builder.project();
    project.render_target.width = 1280;
    project.render_target.height = 720;
    const auto timeline = convert_timeline(project, {});
    ASSERT_TRUE(timeline.has_value());
    EXPECT_EQ(timeline->name, "Empty");
    EXPECT_TRUE(timeline->video_tracks.empty());
    EXPECT_TRUE(timeline->audio_tracks.empty());
    EXPECT_EQ(timeline->frame_rate, 60u);
    EXPECT_EQ(timeline->width, 1280u);
    EXPECT_EQ(timeline->height, 720u);
}

TEST(ConvertTimeline, ClipTimesOnTheProjectTimeline) {
    // The second scene starts 10 s in; its segment is cut 0.5 s into a clip
    // that itself starts 2 s into its media.
    ProjectBuilder builder("P");
    // The ten-second audio segment is what gives the first scene its length and so moves the
    // second scene to 10 s. In v1 the numbers are start 1.5, length 2.75 and, after the ids, a cut
    // of 0.5 into the clip.
    builder.media("m1", "/rec/screen.mp4", 30.0)
        .media("mic", "/rec/mic.wav", 10.0)
        .scene("s1", "A")
        .clip("s1", "c0", "mic")
        .audio(ClipSegment{"a0", 0, 10, "s1", "t", "c0"})
        .scene("s2", "B")
        .clip("s2", "c1", "m1", 2.0)
        .video(ClipSegment{"v1", 1.5, 2.75, "s2", "t", "c1", 0.5, "g"}, VideoContentKind::Screen)
        .video(ClipSegment{"v2", 5.0, 1.0, "s2", "t", "c1", 0.0}, VideoContentKind::Screen);
    const auto timeline = converted(builder);
    ASSERT_EQ(timeline.video_tracks.size(), 1u);
    const auto& clips = timeline.video_tracks[0].clips;
    ASSERT_EQ(clips.size(), 2u);
    // Start is 10 + 1.5 = 11.5 and end is 11.5 + 2.75 = 14.25. The source start adds the clip's
    // offset and the cut, 2.0 + 0.5 = 2.5, and does not depend on where the scene lies.
    EXPECT_EQ(clips[0].start, 11.5_s);
    EXPECT_EQ(clips[0].end, 14.25_s);
    EXPECT_EQ(clips[0].source_start, 2.5_s);
    EXPECT_EQ(clips[0].group, "g");
    // v2 was given no group, which must arrive as an unset value and not as an empty name.
    EXPECT_EQ(clips[1].group, std::nullopt);
    // Two segments of one media point at the same file with the same length.
    for (const auto& clip : clips) {
        EXPECT_EQ(clip.path, "/rec/screen.mp4");
        EXPECT_EQ(clip.media_duration, 30_s);
    }
    // converted() emptied the log beforehand, so this covers just the conversion above.
    EXPECT_TRUE(warnings().empty());
}

// Each bad segment stops at a different step: "c-gone" was never added as a clip, "m-gone" is
// named by a clip but is no media, "pending" has no file, and the two "no-duration" medias have a
// file but no length.
TEST(ConvertTimeline, SegmentsThatCannotBeExportedAreLeftOutWithAWarning) {
    ProjectBuilder builder("P");
    builder.scene("s", "A")
        .media("ok", "/rec/ok.mp4", 5.0)
        .media("pending", std::nullopt, std::nullopt)
        .media("no-duration", "/rec/nd.mp4", std::nullopt)
        .media("no-duration-audio", "/rec/nd.wav", std::nullopt)
        .media("remapped", "/rec/orig.mp4", 5.0)
        .media("remapped-pending", std::nullopt, 5.0)
        .clip("s", "c-ok", "ok")
        .clip("s", "c-gone-media", "m-gone")
        .clip("s", "c-pending", "pending")
        .clip("s", "c-nd", "no-duration")
        .clip("s", "c-nd-audio", "no-duration-audio")
        .clip("s", "c-remapped", "remapped")
        .clip("s", "c-remapped-pending", "remapped-pending")
        // Camera layers only, one layer per overlapping segment.
        .video(ClipSegment{"a", 0, 1, "s", "t", "c-gone"}, VideoContentKind::Camera)
        .video(ClipSegment{"b", 0, 1, "s", "t", "c-gone-media"}, VideoContentKind::Camera)
        .video(ClipSegment{"c", 0, 1, "s", "t", "c-pending"}, VideoContentKind::Camera)
        .video(ClipSegment{"d", 0, 1, "s", "t", "c-nd"}, VideoContentKind::Camera)
        .video(ClipSegment{"e", 0, 1, "s", "t", "c-remapped"}, VideoContentKind::Camera)
        .video(ClipSegment{"f", 0, 1, "s", "t", "c-remapped-pending"}, VideoContentKind::Camera)
        .audio(ClipSegment{"g", 0, 1, "s", "t", "c-nd-audio"})
        .audio(ClipSegment{"h", 0, 1, "s", "t", "c-ok"});
    auto project = builder.project();
    // A media still recovering but with a file and a length is exported.
    project.medias.at("ok").status = quorel_store::MediaStatus{quorel_store::MediaStatus::Recovering{0.5}};
    ConversionOptions options;
    // One media has a location that the copy must replace, the other has none and can be exported
    // only through its copy.
    options.remapped_medias = {{"remapped", "/copies/r.mp4"}, {"remapped-pending", "/copies/rp.mp4"}};
    warnings();
    const auto timeline = convert_timeline(project, options);
    ASSERT_TRUE(timeline.has_value());
    // The order is part of the check: video layers come before audio layers, each in the order of
    // its segments. "pending" lacks a duration too but is reported once, and the segments that are
    // exported add no line.
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "Clip not found: c-gone",
                              "Media not found: m-gone",
                              "Media is not ready, skipping segment: pending",
                              "Video media does not have a duration, skipping segment: no-duration",
                              "Audio media does not have a duration, skipping segment: no-duration-audio",
                          }));
    // Every layer stays a track, empty when all its segments were left out.
    ASSERT_EQ(timeline->video_tracks.size(), 6u);
    std::vector<std::string> paths;
    for (const auto& track : timeline->video_tracks) {
        for (const auto& clip : track.clips) {
            paths.push_back(clip.path.string());
        }
    }
    // The original "/rec/orig.mp4" must not appear. The other four tracks add nothing here because
    // they are empty.
    EXPECT_EQ(paths, (std::vector<std::string>{"/copies/r.mp4", "/copies/rp.mp4"}));
    ASSERT_EQ(timeline->audio_tracks.size(), 2u);
    // The two audio segments overlap, so the one without a duration leaves its own track empty and
    // does not affect its neighbour.
    EXPECT_TRUE(timeline->audio_tracks[0].clips.empty());
    ASSERT_EQ(timeline->audio_tracks[1].clips.size(), 1u);
    EXPECT_EQ(timeline->audio_tracks[1].clips[0].path, "/rec/ok.mp4");
}

// The segments are added with the screen first and the unset kind last, and their ids sort the
// same way, so neither order could produce the expected one by accident.
TEST(ConvertTimeline, TracksOfUnsetKindThenCameraThenScreen) {
    ProjectBuilder builder("P");
    builder.scene("s", "A")
        .media("screen", "/rec/screen.mp4", 5.0)
        .media("camera", "/rec/camera.mp4", 5.0)
        .media("other", "/rec/other.mp4", 5.0)
        .clip("s", "cs", "screen")
        .clip("s", "cc", "camera")
        .clip("s", "co", "other")
        .video(ClipSegment{"a-screen", 0, 1, "s", "t", "cs"}, VideoContentKind::Screen)
        .video(ClipSegment{"b-camera", 0, 1, "s", "t", "cc"}, VideoContentKind::Camera)
        .video(ClipSegment{"c-camera", 0, 1, "s", "t", "cc"}, VideoContentKind::Camera)
        .video(ClipSegment{"d-other", 0, 1, "s", "t", "co"}, std::nullopt);
    const auto timeline = converted(builder);
    std::vector<std::string> order;
    for (const auto& track : timeline.video_tracks) {
        // The two camera segments overlap and sit on two layers, so four segments make four tracks
        // of one clip each.
        ASSERT_EQ(track.clips.size(), 1u);
        order.push_back(track.clips[0].path.filename().string());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"other.mp4", "camera.mp4", "camera.mp4", "screen.mp4"}));
}

// A start that is not a number cannot be placed, so the whole conversion fails instead of dropping
// the one segment. The clip and media are valid, which leaves the time as the sole cause.
TEST(ConvertTimeline, AnUnresolvableTimelineFails) {
    ProjectBuilder builder("P");
    builder.scene("s", "A").media("m", "/rec/m.mp4", 5.0).clip("s", "c", "m").video(
        ClipSegment{"bad", std::nan(""), 1, "s", "t", "c"}, VideoContentKind::Screen);
    const auto timeline = convert_timeline(builder.project(), {});
    ASSERT_FALSE(timeline.has_value());
    // Compared in full because the resolver's text, with the segment's id, must pass through
    // unchanged.
    EXPECT_EQ(timeline.error(), "Segment bad: Time is not a finite number: nan");
}

TEST(ConvertTimeline, OptionsInTheirDebugForm) {
    ConversionOptions options;
    EXPECT_EQ(debug_text(options), "ConversionOptions { remapped_medias: {} }");
    // The map is ordered by id, so the text comes out the same whatever order the entries were
    // added in.
    options.remapped_medias = {{"a", "/x/S1_A.mp4"}, {"b", "/x/S2_B.wav"}};
    EXPECT_EQ(debug_text(options),
              R"(ConversionOptions { remapped_medias: {"a": "/x/S1_A.mp4", "b": "/x/S2_B.wav"} })");
}

}  // namespace
