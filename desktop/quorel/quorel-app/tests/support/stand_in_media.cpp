#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quorel_stand_in/actors.hpp"
#include "quorel_stand_in/channel.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors {

namespace media {

MediaActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    auto describe = [](MediaActorRequest request) {
        // `std::get` throws `std::bad_variant_access` for another alternative, so this handles
        // `ResolveMedias` alone; a further request type needs a `std::visit` here. The reference
        // points into the by-value parameter and is used up before the lambda returns.
        const auto& project = std::get<request::ResolveMedias>(request).project;
        return stand_in::with(
            "resolve_medias",
            stand_in::Fields().text("id", project.id).text("path", project.path.string()).text("name", project.name));
    };
    return MediaActorHandle(stand_in::start<MediaActorRequest>(executor, "media", kRequestCapacity, describe));
}

}  // namespace media

namespace exporting {

namespace {
// Has no channel and no loop, so `stand_in::idle` knows nothing of its calls. What it records is
// complete as soon as the awaited operation returns.
class StandInExportActor final : public ExportActor {
public:
    // An asio awaitable starts suspended, so the call is recorded when the result is awaited, not
    // when the method is called. The arguments are taken by value and live in the coroutine frame
    // until then.
    boost::asio::awaitable<ExportResult> export_video(std::string project_id,
                                                      std::filesystem::path output_path) override {
        stand_in::record(
            "export", "export_video",
            stand_in::Fields().text("project_id", project_id).text("output_path", output_path.string()).finish());
        co_return ExportResult();
    }
    boost::asio::awaitable<ExportResult> cancel_export_video(std::uint64_t task_id) override {
        // This method isn't a coroutine itself: it hands back the awaitable made by `cancel`,
        // which does the recording once awaited. The other cancel and export-into-directory
        // methods work the same way.
        return cancel("cancel_export_video", task_id);
    }
    boost::asio::awaitable<ExportResult> export_timeline(std::string project_id, std::filesystem::path output_dir,
                                                         quorel_store::ExportTimelineOptions options) override {
        return export_into("export_timeline", std::move(project_id), std::move(output_dir), std::move(options));
    }
    boost::asio::awaitable<ExportResult> cancel_export_timeline(std::uint64_t task_id) override {
        return cancel("cancel_export_timeline", task_id);
    }
    boost::asio::awaitable<ExportResult> export_recordings(std::string project_id, std::filesystem::path output_dir,
                                                           quorel_store::ExportRecordingsOptions options) override {
        return export_into("export_recordings", std::move(project_id), std::move(output_dir), std::move(options));
    }
    boost::asio::awaitable<ExportResult> cancel_export_recordings(std::uint64_t task_id) override {
        return cancel("cancel_export_recordings", task_id);
    }

private:
    // Shared by the timeline and recordings exports, which differ in the name they record and in
    // the type of their options. `operation` is a view kept in a suspended coroutine, so it must
    // refer to text that outlives the await; the callers pass string literals.
    template <class Options>
    static boost::asio::awaitable<ExportResult> export_into(std::string_view operation, std::string project_id,
                                                            std::filesystem::path output_dir, Options options) {
        stand_in::record("export", operation,
                         stand_in::Fields()
                             .text("project_id", project_id)
                             .text("output_dir", output_dir.string())
                             .raw("options", quorel_store::to_json_text(options))
                             .finish());
        co_return ExportResult();
    }
    // `operation` is held as a view across suspension here too, so pass a literal. The id is
    // recorded as given, without checking that such a task was ever started.
    static boost::asio::awaitable<ExportResult> cancel(std::string_view operation, std::uint64_t task_id) {
        stand_in::record("export", operation,
                         stand_in::Fields().integer("task_id", static_cast<std::int64_t>(task_id)).finish());
        co_return ExportResult();
    }
};

}  // namespace

// Takes no executor because there is no loop to run; the coroutines run on whichever executor
// awaits them.
ExportHandlerDeps make_stand_in() { return std::make_shared<StandInExportActor>(); }

}  // namespace exporting

namespace recording {

RecordingActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    auto describe = [](RecordingActorRequest request) {
        // `Overload` has no catch-all, so `std::visit` stops compiling when the variant gains an
        // alternative that isn't handled here. The handlers must also agree on one return type.
        return std::visit(
            stand_in::Overload{
                [](request::StartRecording& r) {
                    // Nested objects are built with their own `Fields` and inserted through `raw`,
                    // since `text` would quote and escape them. A source `cam` with media `m1`
                    // becomes `"media_ids":{"cam":"m1"}`, and an empty map becomes `{}`.
                    stand_in::Fields ids;
                    for (const auto& [source, media] : r.start.media_ids) {
                        ids.text(source, media);
                    }
                    stand_in::Fields paths;
                    // Keyed by media, where the object above is keyed by source, so the media id
                    // is what links the two. The keys appear in the order in which the container
                    // iterates.
                    for (const auto& [media, path] : r.start.media_paths) {
                        paths.text(media, path.string());
                    }
                    return stand_in::with("start_recording",
                                          stand_in::Fields()
                                              .raw("sources", stand_in::sources_json(r.start.sources))
                                              .text("project_id", r.start.project_id)
                                              .text("scene_id", r.start.scene_id)
                                              .text("take_id", r.start.take_id)
                                              .raw("media_ids", ids.finish())
                                              .raw("media_paths", paths.finish())
                                              .raw("video_encoder", quorel_store::to_json_text(r.start.video_encoder)));
                },
                [](request::StopRecording&) { return stand_in::plain("stop_recording"); },
                [](request::PauseRecording&) { return stand_in::plain("pause_recording"); },
                [](request::ResumeRecording&) { return stand_in::plain("resume_recording"); },
                [](request::StartCountdown&) { return stand_in::plain("start_countdown"); },
                [](request::SkipCountdown&) { return stand_in::plain("skip_countdown"); },
                [](request::CancelCountdown&) { return stand_in::plain("cancel_countdown"); },
                [](request::PrepareSources& r) {
                    // Uses the same `sources` key and element format as `start_recording`, so an
                    // observer can read both alike.
                    return stand_in::with("prepare_sources",
                                          stand_in::Fields().raw("sources", stand_in::sources_json(r.sources)));
                },
            },
            request);
    };
    // The loop is started without stop tokens, so it ends when its source of calls runs out.
    return RecordingActorHandle(
        stand_in::start<RecordingActorRequest>(executor, "recording", kRequestCapacity, describe));
}

}  // namespace recording

namespace transcription {

TranscriptionActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    // The three requests that name a project record it under the same `project_id` key.
    auto describe = [](TranscriptionActorRequest request) {
        return std::visit(
            stand_in::Overload{
                [](request::TranscribePendingMedias& r) {
                    return stand_in::with("transcribe_pending_medias",
                                          stand_in::Fields().text("project_id", r.project_id));
                },
                [](request::TranscribeMedias& r) {
                    // The ids are written as a JSON array in the order given, with duplicates
                    // kept; an empty list gives `"medias":[]`.
                    return stand_in::with(
                        "transcribe_medias",
                        stand_in::Fields().text("project_id", r.project_id).texts("medias", r.medias));
                },
                [](request::CancelTranscriptions& r) {
                    return stand_in::with(
                        "cancel_transcriptions",
                        stand_in::Fields().text("project_id", r.project_id).texts("medias", r.medias));
                },
                [](request::CancelAllTranscriptions&) { return stand_in::plain("cancel_all_transcriptions"); },
                // Only the real actor sends these, to itself.
                [](request::TaskStatusUpdate&) { return stand_in::plain("task_status_update"); },
            },
            request);
    };
    return TranscriptionActorHandle(
        stand_in::start<TranscriptionActorRequest>(executor, "transcription", kRequestCapacity, describe));
}

}  // namespace transcription

namespace permission {

PermissionActorHandle spawn_stand_in(const quorel_async::Executor& executor) {
    // The parameter is unnamed because its content is ignored: whatever arrives is recorded as
    // `refresh`.
    auto describe = [](PermissionActorRequest) { return stand_in::plain("refresh"); };
    // Called through the handle and not through the loop, so it records by itself. The lambda
    // captures nothing, which matters for a coroutine: its body may resume after the lambda object
    // is gone, while `kind` is kept in the frame. The return type must be spelled out for the
    // lambda to be a coroutine of this kind.
    Requester granted =
        [](quorel_store::RequestPermissionsTaskArgs kind) -> boost::asio::awaitable<std::expected<bool, std::string>> {
        stand_in::record("permission", "request_permission",
                         stand_in::Fields().raw("kind", quorel_store::to_json_text(kind)).finish());
        // Grants each request at once; the error side of the `std::expected` isn't used.
        co_return true;
    };
    return PermissionActorHandle(
        stand_in::start<PermissionActorRequest>(executor, "permission", kRequestCapacity, describe),
        std::move(granted));
}

}  // namespace permission

}  // namespace quorel::process::main::runtime::actors
