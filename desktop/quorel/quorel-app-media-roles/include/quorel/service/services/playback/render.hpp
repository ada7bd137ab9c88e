#pragma once

// The playback service's three renderer threads: the preview video at the
// playback quality's size, the same video at full size (the HD preview) and
// the audio. Each thread owns one engine renderer and answers the requests of
// its bounded channel; a playback session reaches them through three views of
// one `PlaybackRenderers`, which register the session's lanes and ask for
// seeks and renders at the playhead.
//
// The engine's renderer runs every call on a current-thread runtime of its
// own, so a renderer thread is a plain thread around it: it waits for
// requests and for room in the session's lanes by parking, never inside a
// runtime.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/cancellation.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_playback/channel.hpp"
#include "quorel_playback/error.hpp"
#include "quorel_playback/source.hpp"
#include "quorel_render/error.hpp"
#include "quorel_render/renderer.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_render/video/renderer.hpp"
#include "quorel/shared/timeline/render/renderer.hpp"

namespace quorel::service::services::playback::render {

inline constexpr std::string_view kTarget = "quorel::service::services::playback::render";
inline constexpr std::size_t kRequestCapacity = 8;

// Selects a request channel; the values are the session's lanes.
enum class RendererKind : std::uint8_t { Video = 0, Audio = 1, HdVideo = 2 };

struct RendererRequest {
    struct SetTimeline {
        quorel_render::timeline::Timeline timeline;
    };
    struct RegisterVideoSource {
        quorel_playback::channel::Sender<quorel_playback::channel::VideoSourceItem> sender;
    };
    struct RegisterAudioSource {
        quorel_playback::channel::Sender<quorel_playback::channel::AudioSourceItem> sender;
    };
    struct RegisterHdVideoSource {
        quorel_playback::channel::Sender<quorel_playback::channel::VideoSamplePtr> sender;
    };
    struct SetParameter {
        std::string key;
        std::string value;
    };
    struct Seek {
        quorel_render::timeline::Ticks time;
        std::uint32_t seek_id = 0;
    };
    struct Render {
        quorel_render::timeline::Ticks time;
    };
    struct Terminate {};

    std::variant<SetTimeline, RegisterVideoSource, RegisterAudioSource, RegisterHdVideoSource, SetParameter, Seek,
                 Render, Terminate>
        value;
};

// The layer boxes of a preview frame, attached to it in the video lane; the
// service recovers them with `std::dynamic_pointer_cast`.
struct RenderedLayers final : quorel_playback::channel::FrameMetadata {
    explicit RenderedLayers(quorel_render::video::VideoMetadata metadata) : metadata(std::move(metadata)) {}
    quorel_render::video::VideoMetadata metadata;
};

// What a renderer thread renders with, and how it is made: the render
// adapter's, which the video export's renderer thread shares.
using quorel::shared::timeline::render::renderer::engine_renderer;
using quorel::shared::timeline::render::renderer::RendererFactory;
using quorel::shared::timeline::render::renderer::ThreadRenderer;

// The sending ends of the three request channels and the threads behind
// them. Shared by the service and the session's three views; when the last
// holder lets go, `Terminate` goes to every thread from a task on the
// executor given at `spawn`, and nothing waits for the threads there: each
// cancels its token of `thread_ends` as it ends, for the service to wait on
// before its process ends.
class PlaybackRenderers {
public:
    using Result = boost::asio::awaitable<std::expected<void, quorel_playback::Error>>;

    // Starts "video_renderer", "audio_renderer" and "video_renderer" (HD), in
    // that order; a thread that cannot start fails the whole set, and those
    // already started end as their channels close.
    static std::expected<std::shared_ptr<PlaybackRenderers>, std::string> spawn(
        quorel_async::Executor release_on, quorel_render::renderer::RendererOptions video,
        quorel_render::renderer::RendererOptions audio, quorel_render::renderer::RendererOptions hd_video);
    static std::expected<std::shared_ptr<PlaybackRenderers>, std::string> spawn_with(
        quorel_async::Executor release_on, RendererFactory video, RendererFactory audio, RendererFactory hd_video);

    PlaybackRenderers(const PlaybackRenderers&) = delete;
    PlaybackRenderers& operator=(const PlaybackRenderers&) = delete;
    ~PlaybackRenderers();

    const std::vector<quorel_async::CancellationToken>& thread_ends() const { return thread_ends_; }

    // To the audio, the video and the HD renderer, in that order, each send
    // waiting for room; a renderer that has ended stops the round with the
    // channel's error.
    Result set_timeline(quorel_render::timeline::Timeline timeline);
    Result set_parameter(std::string key, std::string value);

    // Queued for the renderer of that kind; they wait for room, never for
    // the request to be handled.
    Result seek(RendererKind kind, quorel_render::timeline::Ticks time, std::uint32_t seek_id);
    Result render(RendererKind kind, quorel_render::timeline::Ticks time);
    Result register_video_source(quorel_playback::channel::Sender<quorel_playback::channel::VideoSourceItem> sender);
    Result register_audio_source(quorel_playback::channel::Sender<quorel_playback::channel::AudioSourceItem> sender);
    Result register_hd_video_source(quorel_playback::channel::Sender<quorel_playback::channel::VideoSamplePtr> sender);

    // The session's three renderers, each holding the set.
    static std::shared_ptr<quorel_playback::session::VideoPlaybackSource> video_view(
        std::shared_ptr<PlaybackRenderers> renderers);
    static std::shared_ptr<quorel_playback::session::AudioPlaybackSource> audio_view(
        std::shared_ptr<PlaybackRenderers> renderers);
    static std::shared_ptr<quorel_playback::session::HdVideoPlaybackSource> hd_video_view(
        std::shared_ptr<PlaybackRenderers> renderers);

private:
    using RequestSender = quorel_async::mpsc::Sender<RendererRequest>;
    PlaybackRenderers(quorel_async::Executor release_on, RequestSender video, RequestSender audio,
                      RequestSender hd_video, std::vector<quorel_async::CancellationToken> thread_ends)
        : release_on_(std::move(release_on)),
          video_(std::move(video)),
          audio_(std::move(audio)),
          hd_video_(std::move(hd_video)),
          thread_ends_(std::move(thread_ends)) {}

    const RequestSender& sender(RendererKind kind) const;
    static Result send(const RequestSender& sender, RendererRequest request);

    quorel_async::Executor release_on_;
    RequestSender video_;
    RequestSender audio_;
    RequestSender hd_video_;
    std::vector<quorel_async::CancellationToken> thread_ends_;
};

// The body of one renderer thread, for the thread `spawn` starts: raises the
// priority of the video and audio threads, runs the request loop and, when
// the loop fails, logs the error with its causes; the video and audio threads
// then end abnormally with the error's own message.
void run_renderer_thread(RendererKind kind, RendererFactory factory,
                         quorel_async::mpsc::Receiver<RendererRequest> requests);

}  // namespace quorel::service::services::playback::render
