/*
 * Serves thumbnails and waveforms of recorded medias as resource responses. serve_media_resource
 * checks the tag and the parts, turns ids into a file path by reading the store, and passes that
 * path to a task whose result becomes a JPEG body or a JSON array. A take's thumbnail differs only
 * in how its source is found: the media and the time are chosen from the take's clips instead of
 * being given. The helpers take references because they are awaited at once, inside the frame that
 * owns the resources and the request.
 */
#include "quorel/process/main/runtime/actors/media/resource.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "quorel/process/main/runtime/actors/media/actor.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel/tasks/tasks.hpp"

namespace quorel::process::main::runtime::actors::media {
namespace {

using quorel::tasks::compute_thumbnail::ComputeThumbnailTask;
using quorel::tasks::compute_waveform::ComputeWaveformTask;
using quorel_window::resource::ResourceBody;
using quorel_window::resource::ResourceError;
using quorel_window::resource::ResourceRequest;
using quorel_window::resource::ResourceResponse;
using quorel_window::resource::ResourceResult;

constexpr std::string_view kWaveform = "waveform";
constexpr std::string_view kThumbnail = "thumbnail";
constexpr std::string_view kTakeThumbnail = "take_thumbnail";

std::string task_error_text(const quorel_task::TaskError& error) {
    return error.text();
}

// The whole text as a number, or nothing.
std::optional<double> parse_seconds(std::string_view text) {
    // from_chars refuses a leading plus sign, so it is dropped first: +1.5 is read as 1.5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text: 12.5 gives 12.5, while 12s stops at the s and gives
    // nothing.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// The location of a media of a project, or the answer that says what is
// missing.
boost::asio::awaitable<std::expected<std::string, ResourceError>> media_location(const MediaResources& resources,
                                                                                 const std::string& project_id,
                                                                                 const std::string& media_id) {
    auto view = co_await resources.store->view()->read();
    const quorel_store::Project* project = quorel_store_core::find_project(view->root, project_id);
    if (project == nullptr) {
        co_return std::unexpected(ResourceError::not_found("Project not found"));
    }
    const quorel_store::Media* media = quorel_store_core::find_media(*project, media_id);
    if (media == nullptr) {
        co_return std::unexpected(ResourceError::not_found("Media not found"));
    }
    if (!media->location) {
        co_return std::unexpected(ResourceError::not_found("Media location not found"));
    }
    // The string is copied into the result while the view is still held, so the caller needs no
    // view to use it.
    co_return *media->location;
}

// What a thumbnail task needs: a file path and a time in that file, in seconds. Both are plain
// copies, free of the store.
struct ThumbnailSource {
    std::string path;
    double time = 0;
};

// The take's screen media when it has a file, else its camera media; half
// its duration when that is above 2 seconds.
boost::asio::awaitable<std::expected<ThumbnailSource, ResourceError>> take_thumbnail_source(
    const MediaResources& resources, const ResourceRequest& request) {
    // The view is held to the end of the function because take, screen, camera and chosen all
    // point into its root.
    auto view = co_await resources.store->view()->read();
    const quorel_store::Root& root = view->root;
    // The three parts are read unchecked: the caller must have made sure that project, scene and
    // take ids are all there.
    const std::string& project_id = request.parts[0];
    const quorel_store::Take* take = quorel_store_core::find_take(root, project_id, request.parts[1], request.parts[2]);
    if (take == nullptr) {
        co_return std::unexpected(ResourceError::not_found("Take not found"));
    }
    const quorel_store::Media* screen = nullptr;
    const quorel_store::Media* camera = nullptr;
    // A clip whose source or media is gone from the project is passed over and does not fail the
    // request. When several clips have the same kind of source, the last one visited is kept.
    for (const auto& [id, clip] : take->clips) {
        const quorel_store::ProjectSource* source = quorel_store_core::find_project_source(root, project_id, clip.source);
        const quorel_store::Media* media = quorel_store_core::find_media(root, project_id, clip.media);
        if (source == nullptr || media == nullptr) {
            continue;
        }
        if (source->kind.holds<quorel_store::SourceKind::Camera>()) {
            camera = media;
        } else if (source->kind.holds<quorel_store::SourceKind::Screen>()) {
            screen = media;
        }
    }
    const quorel_store::Media* chosen = nullptr;
    // A screen media without a location does not block the choice: the camera media is tried next.
    // With neither located, the answer is not found.
    if (screen != nullptr && screen->location) {
        chosen = screen;
    } else if (camera != nullptr && camera->location) {
        chosen = camera;
    } else {
        co_return std::unexpected(ResourceError::not_found("Media not found"));
    }
    ThumbnailSource found{*chosen->location, 0};
    // A media of 10 s is shown at 5 s. One of exactly 2 s, a shorter one, or one of unknown
    // duration is shown at 0.
    if (chosen->duration && *chosen->duration > 2.0) {
        found.time = *chosen->duration / 2;
    }
    co_return found;
}

// Two steps can fail, and both become a ResourceError: creating the request, whose error is passed
// on as it is, and running the task, whose error is first turned into text. The image bytes are
// moved into the response, not copied.
boost::asio::awaitable<ResourceResult> run_thumbnail(const MediaResources& resources, ThumbnailSource source) {
    quorel_store::ComputeThumbnailTaskArgs args;
    args.path = quorel_store::FilePath{std::move(source.path)};
    args.time = source.time;
    auto created = co_await resources.tasks.create_request<ComputeThumbnailTask>(std::move(args),
                                                                                quorel_task::TaskPriority::Normal);
    if (!created) {
        co_return std::unexpected(ResourceError::other(std::move(created.error())));
    }
    auto result = co_await resources.tasks.run<ComputeThumbnailTask>(std::move(*created));
    if (!result) {
        co_return std::unexpected(ResourceError::other(task_error_text(result.error())));
    }
    ResourceResponse response{"image/jpeg", ResourceBody{ResourceBody::Bytes{std::move(result->thumbnail.bytes)}}};
    co_return response;
}

boost::asio::awaitable<ResourceResult> run_waveform(const MediaResources& resources, std::string path) {
    quorel_store::ComputeWaveformTaskArgs args;
    args.path = quorel_store::FilePath{std::move(path)};
    auto created = co_await resources.tasks.create_request<ComputeWaveformTask>(std::move(args),
                                                                               quorel_task::TaskPriority::Normal);
    if (!created) {
        co_return std::unexpected(ResourceError::other(std::move(created.error())));
    }
    auto result = co_await resources.tasks.run<ComputeWaveformTask>(std::move(*created));
    if (!result) {
        co_return std::unexpected(ResourceError::other(task_error_text(result.error())));
    }
    std::string json = "[";
    // to_string writes each byte as a decimal number, where appending it directly would add a
    // character. Values 0, 17 and 255 give [0,17,255], and an empty waveform gives []. A size
    // above 1 means a value already follows the bracket, so a comma is due.
    for (std::uint8_t value : result->waveform) {
        if (json.size() > 1) {
            json += ',';
        }
        json += std::to_string(value);
    }
    json += ']';
    ResourceResponse response{"application/json", ResourceBody{ResourceBody::Text{std::move(json)}}};
    co_return response;
}

}  // namespace

bool MediaResourceHandler::can_handle(const ResourceRequest& request) const {
    return request.tag == kWaveform || request.tag == kThumbnail || request.tag == kTakeThumbnail;
}

// Returns the awaitable without awaiting it, so the coroutine below takes the shared pointer and
// the request by value and keeps both alive in its own frame.
boost::asio::awaitable<ResourceResult> MediaResourceHandler::handle(const ResourceRequest& request) const {
    return serve_media_resource(media_.resources(), request);
}

boost::asio::awaitable<ResourceResult> serve_media_resource(std::shared_ptr<const MediaResources> resources,
                                                            ResourceRequest request) {
    const std::string& tag = request.tag;
    // The tag is checked again because this function can be called without can_handle. Past this
    // point the tag is one of the three, which lets the last lines treat whatever is not a
    // waveform as a thumbnail.
    if (tag != kWaveform && tag != kThumbnail && tag != kTakeThumbnail) {
        co_return std::unexpected(ResourceError::bad_request("Unhandled service request: " + tag));
    }
    if (request.parts.empty()) {
        co_return std::unexpected(ResourceError::bad_request("Missing 'project_id' parameter"));
    }
    if (tag == kTakeThumbnail) {
        // Parts are checked from first to last, so the message names the first one missing. These
        // checks also cover the direct indexing in take_thumbnail_source.
        if (request.parts.size() < 2) {
            co_return std::unexpected(ResourceError::bad_request("Missing 'scene_id' parameter"));
        }
        if (request.parts.size() < 3) {
            co_return std::unexpected(ResourceError::bad_request("Missing 'take_id' parameter"));
        }
        auto source = co_await take_thumbnail_source(*resources, request);
        if (!source) {
            co_return std::unexpected(std::move(source.error()));
        }
        co_return co_await run_thumbnail(*resources, std::move(*source));
    }
    if (request.parts.size() < 2) {
        co_return std::unexpected(ResourceError::bad_request("Missing 'id' parameter"));
    }
    auto location = co_await media_location(*resources, request.parts[0], request.parts[1]);
    if (!location) {
        co_return std::unexpected(std::move(location.error()));
    }
    if (tag == kWaveform) {
        co_return co_await run_waveform(*resources, std::move(*location));
    }
    // The third part is optional. Absent or not a number, it falls back to time 0, and the request
    // still succeeds.
    std::optional<double> time = request.parts.size() > 2 ? parse_seconds(request.parts[2]) : std::nullopt;
    ThumbnailSource source{std::move(*location), time.value_or(0)};
    co_return co_await run_thumbnail(*resources, std::move(source));
}

}  // namespace quorel::process::main::runtime::actors::media
