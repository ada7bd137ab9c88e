// The arguments of an export: a whole project written straight to text and
// hashed when the task is submitted, and read back from the worker message's
// tree. The playback service's state message: a snapshot of the store holding
// the same project, framed as it goes over the pipe and read back.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/service_messages.hpp"
#include "quorel_store/task_payloads.hpp"

namespace quorel_store {
namespace {

// 200 scenes of one take each, with a camera and a screen clip, and five
// timeline segments a scene: 1,000 segments.
Project large_project() {
    Project project = Project::initial();
    project.id = "project-1";
    project.name = "Product tour";
    for (int s = 0; s < 200; ++s) {
        const std::string scene_id = "scene-" + std::to_string(s);
        Scene scene{.id = scene_id, .seq = LSeq{"O" + std::to_string(s)}, .name = "Scene " + std::to_string(s)};
        RichText script;
        ParagraphNode paragraph;
        paragraph.content.push_back(InlineNode{TextNode{.text = "Say hello to scene " + std::to_string(s)}});
        script.content.push_back(BlockNode{paragraph});
        scene.script = script;
        Take take{.id = scene_id + "-take", .started_at = 1700000000.5 + s, .ended_at = 1700000030.5 + s};
        // Two clips and two medias a scene, 400 of each in all. A clip and its media share one id,
        // such as scene-7-camera, which is unique across the project because it begins with the
        // scene's.
        for (const char* kind : {"camera", "screen"}) {
            const std::string media_id = scene_id + "-" + kind;
            take.clips[media_id] = Clip{.id = media_id, .media = media_id, .source = kind, .start_offset = 0.25,
                                        .duration = 30.0};
            project.medias[media_id] = Media{.id = media_id, .kind = MediaKind::Video, .status = MediaStatus{MediaStatus::Ready{}},
                                             .source = kind, .project_source = kind, .duration = 30.0,
                                             .location = "/home/user/Quorel Projects/tour/" + media_id + ".mp4"};
        }
        // The take is copied into the map, not moved, because its id is still read for the
        // segments below.
        scene.takes[take.id] = take;
        for (int g = 0; g < 5; ++g) {
            const std::string segment_id = scene_id + "-segment-" + std::to_string(g);
            SceneTimelineSegmentKind::VideoClip clip{.scene_id = scene_id, .take_id = std::string(take.id),
                                                     .clip_id = scene_id + "-screen", .clip_start = 6.0 * g};
            // Five segments of 6 seconds cover the 30-second screen clip exactly: number 4 starts
            // at 24.0 and ends at 30.0. Start and clip_start are equal, so the timeline plays the
            // clip straight through.
            scene.timeline.segments[segment_id] =
                SceneTimelineSegment{.id = segment_id, .start = 6.0 * g, .duration = 6.0,
                                     .kind = SceneTimelineSegmentKind{clip}, .order = g, .created_at = 1700000100.0};
        }
        project.scenes[scene_id] = scene;
    }
    return project;
}

void BM_ExportArgumentsHash(benchmark::State& state) {
    // The project is built and wrapped once; only the hash call is timed.
    auto args = make_args(ExportVideoTaskArgs{large_project(), "/home/user/Videos/tour.mp4", VideoEncoderKind::Hardware});
    for (auto _ : state) {
        benchmark::DoNotOptimize(args->hash());
    }
}
BENCHMARK(BM_ExportArgumentsHash)->Unit(benchmark::kMillisecond);

void BM_ExportArgumentsFromTree(benchmark::State& state) {
    auto args = make_args(ExportVideoTaskArgs{large_project(), "/home/user/Videos/tour.mp4", VideoEncoderKind::Hardware});
    // Builds the tree with write_payload, the counterpart of the read_payload call in the loop, so
    // the reader gets the layout it expects. Neither this nor the building of the project is
    // timed.
    quorel_json::TreeWriter writer;
    quorel_task::write_payload(writer, *args);
    const quorel_json::JsonValue tree = writer.take();
    for (auto _ : state) {
        // A new owner on each pass: the arguments read are freed when the pass ends, so the time
        // includes destroying a whole project.
        std::unique_ptr<quorel_task::TaskArgs> read;
        // The lambda is given a source over the tree and fills the pointer through its reference
        // capture, while success or failure comes back as the status.
        auto status = quorel_json::read_tree(tree, [&](quorel_json::Source& source) {
            return quorel_task::read_payload(source, read);
        });
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_ExportArgumentsFromTree)->Unit(benchmark::kMillisecond);

// Wraps the store view twice, first as a playback message turned into a tree, then as the payload
// of a pipe message. BM_PlaybackSnapshotRead undoes both steps in reverse order.
MainIpcMessage::Payload snapshot_message() {
    Root root = Root::initial();
    Project project = large_project();
    root.projects[project.id] = project;
    return MainIpcMessage::Payload{
        to_json_tree(PlaybackMainMessage{PlaybackMainMessage::StoreSnapshot{StoreView{root, 41}}})};
}

void BM_PlaybackSnapshotWrite(benchmark::State& state) {
    Root root = Root::initial();
    Project project = large_project();
    root.projects[project.id] = project;
    // The message is made once and stays const, so the loop times only turning it into a tree and
    // then into text.
    const PlaybackMainMessage message{PlaybackMainMessage::StoreSnapshot{StoreView{root, 41}}};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto tree = to_message_tree(message);
        // The tree is moved into the payload, which avoids copying a whole project but leaves the
        // tree spent, so each pass has to make its own.
        const std::string frame = envelope_text(MainIpcMessage{MainIpcMessage::Payload{std::move(*tree)}});
        // Overwritten rather than summed: the counter below shows the size of one frame, not a
        // total over the passes.
        bytes = frame.size();
        benchmark::DoNotOptimize(frame);
    }
    state.counters["frame_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlaybackSnapshotWrite)->Unit(benchmark::kMillisecond);

void BM_PlaybackSnapshotRead(benchmark::State& state) {
    // The frame is written once, ahead of the loop, from a project of the same shape as in the
    // write benchmark.
    const std::string frame = envelope_text(MainIpcMessage{snapshot_message()});
    for (auto _ : state) {
        auto envelope = read_main_envelope(frame);
        // std::get throws if the envelope holds another variant; here it was written from a
        // Payload. The content is read out of the envelope, which therefore has to outlive this
        // call.
        auto message = from_json_tree<PlaybackMainMessage>(std::get<MainIpcMessage::Payload>(envelope->value).content);
        benchmark::DoNotOptimize(message);
    }
}
BENCHMARK(BM_PlaybackSnapshotRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorel_store
