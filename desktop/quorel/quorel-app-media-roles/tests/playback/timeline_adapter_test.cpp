/*
 * Checks how a stored project turns into the timeline that playback and export render. The fixture
 * tests write a project as JSON, send it to the probe in one `adapt` request and compare the
 * printed answer as text, with times in ticks of 1/10000 s. The plain tests skip the probe: they
 * drive store and project providers on a runtime and check the returned render, its refresh and
 * the result of selection patches. Both groups start from the same small project and add segments
 * to it, so the ids "p1", "s1" and "t1" in the helpers have to stay in step.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "probe_support.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_json/write.hpp"
#include "quorel_store/model_patches.hpp"
#include "quorel/shared/timeline/render.hpp"
#include "quorel/shared/timeline/render/provider.hpp"

namespace {

namespace qs = quorel_store;
using quorel::shared::timeline::render::call_provider;
using quorel::shared::timeline::render::TimelineRender;
using quorel::shared::timeline::render::provider::PlaybackStoreProvider;
using quorel::shared::timeline::render::provider::ProjectProvider;
using Kind = qs::SceneTimelineSegmentKind;

// One scene "s1" with one take "t1" whose clips play three medias: a screen
// recording (starting 1 s into its file), a camera and a microphone without
// a file.
qs::Project adapter_project() {
    qs::Project project;
    project.id = "p1";
    project.name = "Demo";
    qs::Take take;
    take.id = "t1";
    // Clip id, media id and the clip's start offset in seconds. The offsets differ so that an
    // expected start time shows which clip it came from: 1.0 for "cs" adds 10000 ticks, 0.25 for
    // "cm" adds 2500.
    for (const auto& [clip_id, media_id, offset] :
         {std::tuple{"cs", "ms", 1.0}, std::tuple{"cc", "mc", 0.0}, std::tuple{"cm", "mm", 0.25}}) {
        qs::Clip clip;
        clip.id = clip_id;
        clip.media = media_id;
        clip.start_offset = offset;
        take.clips.emplace(clip_id, std::move(clip));
        qs::Media media;
        media.id = media_id;
        // The ids are plain character pointers here; the string_view makes this compare their text
        // and not their addresses. "mm" keeps no location, which the timeline prints as `path:
        // None`.
        if (std::string_view(media_id) != "mm") {
            media.location = std::string("/media/") + media_id + ".mp4";
        }
        project.medias.emplace(media_id, std::move(media));
    }
    qs::Scene scene;
    scene.id = "s1";
    scene.seq.value = "M";
    scene.takes.emplace("t1", std::move(take));
    project.scenes.emplace("s1", std::move(scene));
    return project;
}

// Start and duration are in seconds. The scene is looked up with `at("s1")`, so the project has to
// come from `adapter_project` or hold that scene already. The id is copied into the segment before
// it is moved into the map key.
void add_segment(qs::Project& project, std::string id, double start, double duration, Kind kind) {
    qs::SceneTimelineSegment segment;
    segment.id = id;
    segment.start = start;
    segment.duration = duration;
    segment.kind = std::move(kind);
    project.scenes.at("s1").timeline.segments.emplace(std::move(id), std::move(segment));
}

// The content kind picks the layer name, such as Screen or Camera. `take_id` can be overridden to
// point at a take the scene lacks.
Kind video_clip(std::string clip_id, double clip_start, std::optional<qs::VideoContentKind> content,
                std::string take_id = "t1") {
    return Kind{Kind::VideoClip{"s1", std::move(take_id), std::move(clip_id), clip_start, std::nullopt, content}};
}

// Leaves the clip's optional settings empty, so the tests see the values the adapter fills in by
// itself.
Kind audio_clip(std::string clip_id, std::optional<qs::AudioContentKind> content) {
    return Kind{Kind::AudioClip{"s1", "t1", std::move(clip_id), 0.0, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, content}};
}

Kind layout(qs::LayoutKind kind) { return Kind{Kind::Layout{std::move(kind)}}; }

// Runs the adapter through the probe, so a test sees the printed timeline and what was reported in
// `errors_`.
class TimelineAdapterProbe : public quorel_render::test::ProbeRun {
protected:
    // The probe's two answer lines to `adapt`.
    std::vector<std::string> adapt(const qs::Project& project, bool skip_selected_transitions) {
        // The project goes in as raw JSON, not as a quoted string, and the newline after the
        // closing brace ends the request.
        std::string text;
        quorel_json::TextWriter writer(text);
        write_json(writer, project);
        return quorel_render::test::lines_of(run(R"({"op":"adapt","skip_selected_transitions":)" +
                                                 std::string(skip_selected_transitions ? "true" : "false") +
                                                 R"(,"project":)" + text + "}\n"));
    }
};

TEST_F(TimelineAdapterProbe, NamesLayersByContentKindAndConvertsClips) {
    auto project = adapter_project();
    // Overlapping screen clips take two tracks.
    add_segment(project, "a", 0.0, 2.0, video_clip("cs", 0.5, qs::VideoContentKind::Screen));
    // Runs from 1 to 3 s while "a" runs from 0 to 2 s, so they overlap for one second and "b"
    // moves to "Screen:1".
    add_segment(project, "b", 1.0, 2.0, video_clip("cs", 0.0, qs::VideoContentKind::Screen));
    add_segment(project, "c", 0.0, 2.0, video_clip("cc", 0.0, qs::VideoContentKind::Camera));
    add_segment(project, "d", 0.0, 2.0, audio_clip("cm", qs::AudioContentKind::Microphone));
    // Overlaps "d" and plays the same clip, but without a content kind it goes to a layer group of
    // its own, "Unknown", which counts from 0 again.
    add_segment(project, "e", 0.0, 1.0, audio_clip("cm", std::nullopt));
    const auto lines = adapt(project, false);
    ASSERT_EQ(lines.size(), 2U) << errors_;
    const std::string& timeline = lines[0];
    for (const char* name : {R"(VideoLayer { name: "Screen:0")", R"(VideoLayer { name: "Screen:1")",
                             R"(VideoLayer { name: "Camera:0")", R"(AudioLayer { name: "Microphone:0")",
                             R"(AudioLayer { name: "Unknown:0")"}) {
        EXPECT_NE(timeline.find(name), std::string::npos) << name << " in " << timeline;
    }
    // The clip's offset in its file plus the segment's start in the clip.
    EXPECT_NE(timeline.find(R"(VideoSegment { kind: Video { path: Some("/media/ms.mp4") }, media_start_time: 15000, )"
                            "segment_start_time: 0, segment_end_time: 20000 }"),
              std::string::npos)
        << timeline;
    // Without settings: unity gain, no noise cancelling, the automatic model.
    EXPECT_NE(timeline.find("AudioSegment { path: None, media_start_time: 2500, segment_start_time: 0, "
                            "segment_end_time: 10000, volume: 0.0, noise_cancelling_strength: 0.0, "
                            "noise_cancelling_mode: Auto }"),
              std::string::npos)
        << timeline;
    // The background reaches the latest segment end: "b" stops at 1 + 2 = 3 s, hence 30000 ticks
    // and a duration of 3.
    EXPECT_NE(timeline.find("backgrounds: [BackgroundSegment { start: 0, end: 30000, background: Gradient { from: "
                            "[117, 58, 136], to: [204, 43, 90] } }]"),
              std::string::npos)
        << timeline;
    EXPECT_EQ(lines[1], "duration 3");
}

TEST_F(TimelineAdapterProbe, ConvertsLayoutsAndSkipsTransitionsOfSelectedSegmentsOnlyWhenAsked) {
    auto project = adapter_project();
    add_segment(project, "clip", 0.0, 3.0, video_clip("cs", 0.0, qs::VideoContentKind::Screen));
    // Names the screen source and leaves the camera source empty. The expected overlay is
    // "Camera:0" although this project has no camera segment: the name is a default, not a layer
    // that was found.
    qs::LayoutKind corner{qs::LayoutKind::ScreenWithCameraCorner{qs::LayoutSource{qs::VideoContentKind::Screen, 0},
                                                                 std::nullopt}};
    qs::LayoutKind side{qs::LayoutKind::ScreenWithCameraSide{std::nullopt, std::nullopt}};
    // Negative values on purpose: the position -5, -7 is kept, while the width -10 and the border
    // radius -1 come out as 0.
    qs::LayoutKind custom{qs::LayoutKind::Custom{{qs::CustomLayoutSource{"Screen:0", -5, -7, -10, 20, -1}}}};
    add_segment(project, "l1", 0.0, 1.0, layout(corner));
    add_segment(project, "l2", 1.0, 1.0, layout(side));
    add_segment(project, "l3", 2.0, 1.0, layout(custom));
    // Selected in another scene's name: only the segment id counts.
    project.timeline_selection.push_back(qs::TimelineSelection{"elsewhere", "l2"});

    const auto kept = adapt(project, false);
    ASSERT_EQ(kept.size(), 2U) << errors_;
    // The selection is already in place here, so this shows that it has no effect while the flag
    // is false.
    EXPECT_EQ(kept[0].find("transition: false"), std::string::npos) << kept[0];
    EXPECT_NE(kept[0].find(R"(CornerOverlay { main_layer: Some("Screen:0"), overlay_layer: Some("Camera:0"), )"
                           "corner: BottomRight }"),
              std::string::npos)
        << kept[0];
    EXPECT_NE(kept[0].find(R"(Side { main_layer: Some("Screen:0"), side_layer: Some("Camera:0"), )"
                           "side_position: After }"),
              std::string::npos)
        << kept[0];
    EXPECT_NE(kept[0].find(R"(CustomLayoutSource { id: "Screen:0", x: -5, y: -7, width: 0, height: 20, )"
                           "border_radius: 0 }"),
              std::string::npos)
        << kept[0];

    // Same project, other flag: "l2", from 1 to 2 s, loses its transition, and the unselected "l1"
    // keeps its own.
    const auto skipped = adapt(project, true);
    ASSERT_EQ(skipped.size(), 2U) << errors_;
    EXPECT_NE(skipped[0].find("side_position: After }), start: 10000, end: 20000, transition: false }"), std::string::npos)
        << skipped[0];
    EXPECT_NE(skipped[0].find("corner: BottomRight }), start: 0, end: 10000, transition: true }"), std::string::npos)
        << skipped[0];
}

TEST_F(TimelineAdapterProbe, LeavesOutASegmentOfAMissingTakeAndKeepsItsLayer) {
    auto project = adapter_project();
    // The scene's one take is "t1", so "tx" cannot be resolved.
    add_segment(project, "a", 0.0, 2.0, video_clip("cs", 0.0, qs::VideoContentKind::Screen, "tx"));
    const auto lines = adapt(project, false);
    ASSERT_EQ(lines.size(), 2U) << errors_;
    EXPECT_NE(lines[0].find(R"(video_layers: [VideoLayer { name: "Screen:0", segments: [] }])"), std::string::npos)
        << lines[0];
    // The skipped segment is reported in `errors_`, while the request still gets its two answer
    // lines.
    EXPECT_NE(errors_.find("Take 'tx' not found in scene 's1'. Skipping segment."), std::string::npos) << errors_;
}

TEST_F(TimelineAdapterProbe, AnEmptyProjectHasOnlyItsBackground) {
    qs::Project project;
    project.id = "p1";
    const auto lines = adapt(project, true);
    ASSERT_EQ(lines.size(), 2U) << errors_;
    // Compares the whole line, so a change to the printed form of any of these fields shows up
    // here. Even at zero length the default background is present.
    EXPECT_EQ(lines[0],
              "timeline Timeline { video_layers: [], audio_layers: [], layouts: [], backgrounds: [BackgroundSegment { "
              "start: 0, end: 0, background: Gradient { from: [117, 58, 136], to: [204, 43, 90] } }] }");
    EXPECT_EQ(lines[1], "duration 0");
}

// Passing nullopt gives a view without the project, which is how a test takes the project away
// from a provider.
qs::StoreView view_with_project(std::optional<qs::Project> project) {
    qs::StoreView view;
    if (project) {
        view.root.projects.emplace(project->id, std::move(*project));
    }
    return view;
}

// A patch scoped to project "p1" that sets the timeline selection. The caller picks the sequence
// number, so it can also build a gap.
qs::GenericPatchRecord selection_record(std::uint32_t sequence, std::vector<qs::TimelineSelection> selection) {
    qs::ProjectPatch patch;
    patch.timeline_selection = std::move(selection);
    return {sequence, qs::GenericPatch{qs::PatchKind{std::move(patch)}, qs::Scope{qs::ProjectScope{"p1"}}}};
}

TEST(TimelineAdapter, RefreshFollowsTheStoreAndKeepsTheLastTimelineWithoutTheProject) {
    auto runtime = quorel_async::Runtime::current_thread("adapter-test");
    auto project = adapter_project();
    add_segment(project, "a", 0.0, 2.0, video_clip("cs", 0.0, qs::VideoContentKind::Screen));
    auto provider = std::make_shared<PlaybackStoreProvider>(view_with_project(project), "p1");
    auto render = runtime.block_on(call_provider(provider, true));
    ASSERT_TRUE(render) << render.error();
    EXPECT_EQ(render->duration, quorel_time::ticks_from_seconds(2.0));
    ASSERT_EQ(render->timeline.video_layers.size(), 1U);

    // Starts exactly where "a" ends. Touching is not overlapping, so both segments share one layer
    // and the duration grows to 2 + 3 = 5 s.
    add_segment(project, "b", 2.0, 3.0, video_clip("cs", 0.0, qs::VideoContentKind::Screen));
    runtime.block_on(provider->set_view(view_with_project(project)));
    auto refreshed = runtime.block_on(render->refresh());
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(render->duration, quorel_time::ticks_from_seconds(5.0));
    EXPECT_EQ(render->timeline.video_layers[0]->segments.size(), 2U);

    runtime.block_on(provider->set_view(view_with_project(std::nullopt)));
    // The refresh fails but leaves the render as it was: the checks below still find 5 s and two
    // segments.
    auto closed = runtime.block_on(render->refresh());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "Failed to get project from provider");
    EXPECT_EQ(render->duration, quorel_time::ticks_from_seconds(5.0));
    EXPECT_EQ(render->timeline.video_layers[0]->segments.size(), 2U);

    // Built afresh without the project: nothing at all, not even a background.
    auto empty = runtime.block_on(call_provider(provider, true));
    // A missing project is an error for `refresh` but not for a new build, which succeeds with an
    // empty timeline.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->duration, quorel_time::ticks_from_seconds(0.0));
    EXPECT_TRUE(empty->timeline.video_layers.empty());
    EXPECT_TRUE(empty->timeline.backgrounds->empty());
}

TEST(TimelineAdapter, ExportProviderBuildsFromItsOwnCopy) {
    auto runtime = quorel_async::Runtime::current_thread("adapter-test");
    auto project = adapter_project();
    add_segment(project, "a", 0.0, 1.5, audio_clip("cm", qs::AudioContentKind::Microphone));
    // The project is moved into the provider, so the local `project` must not be read after this.
    auto render = runtime.block_on(call_provider(std::make_shared<ProjectProvider>(
                                                     std::make_shared<const qs::Project>(std::move(project))),
                                                 false));
    ASSERT_TRUE(render) << render.error();
    // A single audio segment is enough to set the duration: 0 + 1.5 s.
    EXPECT_EQ(render->duration, quorel_time::ticks_from_seconds(1.5));
    ASSERT_EQ(render->timeline.audio_layers.size(), 1U);
    EXPECT_EQ(render->timeline.audio_layers[0]->name, "Microphone:0");
}

TEST(TimelineAdapter, PatchesReportWhetherTheSelectionChanged) {
    auto runtime = quorel_async::Runtime::current_thread("adapter-test");
    auto project = adapter_project();
    project.timeline_selection = {{"s1", "a"}, {"s1", "b"}};
    auto provider = std::make_shared<PlaybackStoreProvider>(view_with_project(project), "p1");
    struct Step {
        std::vector<qs::TimelineSelection> selection;
        bool changed;
    };
    // Each step is compared with the selection the step before it left behind, so their order
    // matters. Swapping two entries counts as a change, and so does a new scene id with the same
    // segment id; repeating the selection does not.
    const Step steps[] = {
        {{{"s1", "a"}, {"s1", "b"}}, false},
        {{{"s1", "b"}, {"s1", "a"}}, true},
        {{{"s2", "b"}, {"s1", "a"}}, true},
        {{{"s2", "b"}}, true},
        {{{"s2", "b"}}, false},
    };
    std::uint32_t sequence = 0;
    for (const auto& step : steps) {
        // The increment comes first, so the sequence numbers run from 1 to 5 without a hole.
        std::vector<qs::GenericPatchRecord> records{selection_record(++sequence, step.selection)};
        auto changed = runtime.block_on(provider->apply_patches(std::move(records)));
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_EQ(*changed, step.changed) << "step " << sequence;
    }
    // A gap in the sequence refuses the batch.
    std::vector<qs::GenericPatchRecord> gap{selection_record(sequence + 2, {})};
    // The last accepted number is 5, so this record carries 7 where 6 would come next.
    EXPECT_FALSE(runtime.block_on(provider->apply_patches(std::move(gap))));
}

}  // namespace
