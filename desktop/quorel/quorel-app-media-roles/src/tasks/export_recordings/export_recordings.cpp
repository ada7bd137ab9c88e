/*
 * Exports a project's recordings as separate files in one folder. build_groups turns the takes
 * placed on the timelines into groups, one per output file, and file_names gives each group a name
 * at the same index. export_project checks that the inputs are there, then muxes the groups one
 * after another on the blocking pool while it listens for a cancel. Files go to a temporary folder
 * that is committed only after the last mux succeeds. Groups hold pointers into the project, which
 * must outlive them.
 */
#include "quorel/tasks/export_recordings/export_recordings.hpp"

#include <algorithm>
#include <compare>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "quorel_async/select.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel/tasks/body.hpp"
#include "quorel/tasks/export_output.hpp"
#include "quorel/tasks/progress.hpp"
#include "quorel/tasks/tasks.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::tasks::export_recordings {
namespace {

namespace fs = std::filesystem;
namespace directory = quorel::util::directory;
using quorel_store::Clip;
using quorel_store::Media;
using quorel_store::MediaKind;
using quorel_store::Project;
using quorel_store::ProjectSource;
using quorel_store::SourceKind;
using quorel_task::TaskError;

constexpr std::string_view kTarget = "quorel::tasks::export_recordings";
constexpr std::size_t kProgressCapacity = 16;

// A clip with its source and media, both found in the project.
struct FoundClip {
    // These pointers borrow from the project's own containers; found_clips sets all three, so its
    // callers need no null checks.
    const Clip* clip = nullptr;
    const ProjectSource* source = nullptr;
    const Media* media = nullptr;
};

// A clip whose source or media id is not in the project is left out without an error. The rest
// keep the order of take.clips, which decides what "first" means in first_clip.
std::vector<FoundClip> found_clips(const Project& project, const quorel_store::Take& take) {
    std::vector<FoundClip> found;
    for (const auto& [id, clip] : take.clips) {
        const auto source = project.sources.find(clip.source);
        const auto media = project.medias.find(clip.media);
        if (source != project.sources.end() && media != project.medias.end()) {
            found.push_back(FoundClip{&clip, &source->second, &media->second});
        }
    }
    return found;
}

// The result points into the given vector, so it is valid only while that vector is alive and
// unchanged; null means that no clip matched.
template <typename Predicate>
const FoundClip* first_clip(const std::vector<FoundClip>& clips, Predicate predicate) {
    const auto found = std::find_if(clips.begin(), clips.end(), predicate);
    return found == clips.end() ? nullptr : &*found;
}

template <typename Kind>
bool source_is(const FoundClip& found) {
    return found.source->kind.template holds<Kind>();
}

// The location is dereferenced unchecked: callers must first make sure that the media has one.
quorel_muxer::MuxInput input_of(const FoundClip& found) {
    return quorel_muxer::MuxInput{*found.media->location, found.clip->start_offset};
}

// Appends the groups of one take, using base for the scene, take and numbers. With merge, at most
// one video and one audio clip are joined, and each remaining clip gets a group of its own. A take
// with camera, microphone and screen clips thus gives two groups: camera with microphone, then
// screen alone.
void add_take_groups(const Project& project, bool merge, RecordingExportGroup base,
                     std::vector<RecordingExportGroup>& groups) {
    const auto clips = found_clips(project, *base.take);
    std::set<const Clip*> used;
    if (merge) {
        // A camera is preferred over other pictures, such as a screen recording that comes
        // earlier; only without one does the first video media stand in. The microphone is chosen
        // over other audio in the same way.
        const FoundClip* video = first_clip(clips, source_is<SourceKind::Camera>);
        if (video == nullptr) {
            video = first_clip(clips, [](const FoundClip& found) { return found.media->kind == MediaKind::Video; });
        }
        const FoundClip* audio = first_clip(clips, source_is<SourceKind::Microphone>);
        if (audio == nullptr) {
            audio = first_clip(clips, [](const FoundClip& found) { return found.media->kind == MediaKind::Audio; });
        }
        // If either chosen clip has no location, nothing is joined, and no other clip is tried in
        // its place. The one that has a file is still exported alone by the loop below.
        if (video != nullptr && audio != nullptr && video->media->location && audio->media->location) {
            RecordingExportGroup group = base;
            // Video first, then audio: missing_input relies on this order to find the source of
            // each input, and file_names joins the names in it.
            group.sources = {video->source, audio->source};
            group.video = input_of(*video);
            group.audio = input_of(*audio);
            groups.push_back(std::move(group));
            // Marks both clips as done, so that the loop below does not export them a second time.
            used = {video->clip, audio->clip};
        }
    }
    for (const auto& found : clips) {
        if (used.contains(found.clip) || !found.media->location) {
            continue;
        }
        RecordingExportGroup group = base;
        group.sources = {found.source};
        (found.media->kind == MediaKind::Audio ? group.audio : group.video) = input_of(found);
        groups.push_back(std::move(group));
    }
}

// The project's media whose file is at `path`.
const Media* media_at(const Project& project, const std::string& path) {
    // An empty location never equals a path, so media without a file are passed over. If several
    // share the path, the first one is returned.
    for (const auto& [id, media] : project.medias) {
        if (media.location == path) {
            return &media;
        }
    }
    return nullptr;
}

// The reason a group cannot be muxed because one of its recordings is not
// there, in the user's words rather than the decoder's.
std::optional<std::string> missing_input(const Project& project, const RecordingExportGroup& group) {
    // The sources in the group's order: a joined take's video first.
    const auto source_at = [&group](std::size_t index) {
        // Falls back to the first source when the index is out of range, so the group must have at
        // least one source; add_take_groups gives it one or two.
        return group.sources.size() > index ? group.sources[index] : group.sources.front();
    };
    // The audio's source is at index 1 in a joined group, but at index 0 when the group has audio
    // only.
    const std::pair<const std::optional<quorel_muxer::MuxInput>*, const ProjectSource*> inputs[] = {
        {&group.video, source_at(0)}, {&group.audio, source_at(group.video ? 1 : 0)}};
    for (const auto& [input, source] : inputs) {
        if (!*input) {
            continue;
        }
        // A path that belongs to no media of the project is not checked here and counts as not
        // missing.
        if (const Media* media = media_at(project, (*input)->path)) {
            if (auto missing = quorel::tasks::export_output::check_recording(source, *media)) {
                return missing;
            }
        }
    }
    return std::nullopt;
}

boost::asio::awaitable<BodyResult<ExportRecordingsTask>> export_project(
    const quorel_store::ExportRecordingsTaskArgs& args, std::shared_ptr<quorel_task::TaskContext> context) {
    const auto& project = args.project;
    quorel_log::info(kTarget, "Exporting recordings for project {}", project.name);
    // Written into a hidden folder beside the export's own, which takes its
    // place once every file is complete and is removed on a failure or a
    // cancel.
    auto made = quorel::tasks::export_output::PendingOutput::folder(fs::path(args.output_dir.text), project.name);
    if (!made) {
        co_return std::unexpected(
            other_error(quorel::tasks::export_output::file_failure(made.error().error.message(), made.error().path)));
    }
    auto output = std::move(*made);
    const fs::path& export_dir = output.final_path();
    quorel_log::info(kTarget, "Exporting recordings to {}", export_dir.string());

    // An unset merge option means separate files.
    const auto groups = build_groups(project, args.options.merge_audio_and_video.value_or(false));
    const auto names = file_names(groups);
    // Every group is checked before the first mux starts, so a missing recording ends the task
    // before time is spent on the others.
    for (const auto& group : groups) {
        if (auto missing = missing_input(project, group)) {
            co_return std::unexpected(other_error(std::move(*missing)));
        }
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto token = context->cancellation_token();
    // With no groups this is zero, but the division by it happens only inside the loop, which then
    // does not run.
    const double n = static_cast<double>(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        quorel_log::info(kTarget, "Exporting group {} of {}", i + 1, groups.size());
        // The sender is moved into this group's mux options, so each group needs a channel and a
        // forwarder of its own.
        auto [sender, receiver] = quorel_async::broadcast::channel<float>(kProgressCapacity);
        // Each group fills an equal share of the overall progress, whatever its length. With 4
        // groups, the third (i = 2) starts at 0.5, and a value of 0.5 from its mux is reported as
        // 0.5 + 0.5 / 4 = 0.625.
        const double base = static_cast<double>(i) / n;
        start_progress_forwarder(executor, std::move(receiver), context,
                                 [base, n](float value) -> quorel_task::SharedUpdate {
                                     return quorel_store::make_update(quorel_store::ExportRecordingsTaskUpdate{
                                         quorel_store::ExportRecordingsTaskUpdate::Progress{base + value / n}});
                                 });
        auto options =
            mux_options(groups[i], (output.temporary() / names[i]).string(), args.preferred_video_encoder);
        options.progress = std::move(sender);
        options.cancel = token;
        // Run on the blocking pool, so this coroutine can still react to a cancel while the mux
        // works. The lambda is mutable because it moves its options out, sender included.
        auto muxing = quorel_async::spawn_blocking(
            executor, [options = std::move(options)]() mutable { return quorel_muxer::mux(std::move(options)); });
        // The select only tells which came first, index 0 being the cancel; the mux's result is
        // taken from the join below in both cases.
        auto event = co_await quorel_async::select(token.cancelled_op(), muxing.join_op());
        const bool cancelled = event.index() == 0;
        if (cancelled) {
            quorel_log::info(kTarget, "Received cancel signal, terminating export recordings task...");
        }
        // After a cancel too: the mux stops before its next sample, and only
        // then can its folder go.
        auto joined = co_await muxing.join();
        // The mux has the same token and may stop and be joined before the select sees the cancel,
        // so its own cancelled flag counts too. A cancel seen by the select wins even over a mux
        // that succeeded.
        if (cancelled || (joined && !*joined && (*joined).error().cancelled)) {
            co_return std::unexpected(TaskError{TaskError::Kind::Cancelled, {}});
        }
        // There are two layers of failure: the outer one is the blocking job itself, the inner one
        // below is what the mux returned.
        if (!joined) {
            co_return std::unexpected(other_error(joined.error().message()));
        }
        if (!*joined) {
            // A failure of the file is reported with its path in the final folder, not the
            // temporary one it was written to.
            const auto& failure = joined->error();
            co_return std::unexpected(
                other_error(failure.file ? quorel::tasks::export_output::file_failure(failure.message, export_dir / names[i])
                                         : failure.message));
        }
    }
    auto committed = output.commit();
    if (!committed) {
        co_return std::unexpected(other_error(std::move(committed.error())));
    }
    co_return quorel_store::ExportRecordingsTaskResult{quorel_store::FilePath{committed->string()}};
}

}  // namespace

// Groups come out in scene order, then by the takes' start, and only for takes that a segment of
// the same scene's timeline uses. Scene and take numbers start at 1.
std::vector<RecordingExportGroup> build_groups(const Project& project, bool merge_audio_and_video) {
    std::vector<RecordingExportGroup> groups;
    const auto scenes = quorel_store_core::sorted_scenes(project);
    for (std::size_t position = 0; position < scenes.size(); ++position) {
        const auto& scene = *scenes[position];
        std::set<std::string_view> placed;
        for (const auto& [id, segment] : scene.timeline.segments) {
            segment.kind.visit([&placed](const auto& kind) {
                // Segment kinds without a take_id are skipped at compile time; a new kind that has
                // one is counted without a change here.
                if constexpr (requires { kind.take_id; }) {
                    placed.insert(kind.take_id);
                }
            });
        }
        std::vector<const quorel_store::Take*> takes;
        for (const auto& [id, take] : scene.takes) {
            takes.push_back(&take);
        }
        // Takes that started at the same moment keep their order from scene.takes, so their
        // numbers stay stable between exports of the same project.
        std::stable_sort(takes.begin(), takes.end(), [](const auto* a, const auto* b) {
            return std::strong_order(a->started_at, b->started_at) < 0;
        });
        // Numbers are given before unplaced takes are skipped: if the second of three takes is not
        // on the timeline, the files carry T1 and T3.
        for (std::size_t number = 0; number < takes.size(); ++number) {
            if (!placed.contains(takes[number]->id)) {
                continue;
            }
            RecordingExportGroup base;
            base.scene = &scene;
            base.take = takes[number];
            base.scene_number = position + 1;
            base.take_number = number + 1;
            add_take_groups(project, merge_audio_and_video, std::move(base), groups);
        }
    }
    return groups;
}

// The result runs parallel to groups. Scene 1, take 2 with sources Cam and Mic gives the stem
// S1_T2_Cam_Mic, provided sanitizing leaves both names as they are. The taken set is shared by all
// groups, so that equal stems can be told apart.
std::vector<std::string> file_names(const std::vector<RecordingExportGroup>& groups) {
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const auto& group : groups) {
        std::string stem = "S" + std::to_string(group.scene_number) + "_T" + std::to_string(group.take_number);
        for (const auto* source : group.sources) {
            stem += "_" + directory::sanitize_file_name(source->name);
        }
        names.push_back(directory::distinct_file_name(taken, stem, group.video ? "mp4" : "wav"));
    }
    return names;
}

// Leaves progress and cancel for the caller to fill in. The hardware encoder is requested only for
// a group with video; otherwise the encoder preference keeps the default of MuxOptions.
quorel_muxer::MuxOptions mux_options(const RecordingExportGroup& group, std::string output_path,
                                     quorel_store::VideoEncoderKind preferred_video_encoder) {
    quorel_muxer::MuxOptions options;
    options.output_path = std::move(output_path);
    options.audio = group.audio;
    options.video = group.video;
    if (group.video && preferred_video_encoder == quorel_store::VideoEncoderKind::Hardware) {
        options.preferred_video_encoder = quorel_store::VideoEncoderKind::Hardware;
    }
    return options;
}

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request) {
    return run_body<ExportRecordingsTask, &export_project>(std::move(context), std::move(request));
}

}  // namespace quorel::tasks::export_recordings
