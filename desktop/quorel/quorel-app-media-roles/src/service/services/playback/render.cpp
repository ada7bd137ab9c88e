#include "quorel/service/services/playback/render.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>

#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_sys/try.hpp"
#include "service/thread_ends.hpp"

namespace quorel::service::services::playback::render {
namespace {

using quorel_playback::channel::AudioSourceItem;
using quorel_playback::channel::Sender;
using quorel_playback::channel::VideoSamplePtr;
using quorel_playback::channel::VideoSourceItem;
using quorel_render::RenderError;
using quorel_render::time_text;
using Requests = quorel_async::mpsc::Receiver<RendererRequest>;
using LoopResult = std::expected<void, RenderError>;

// Linux has no time-critical class a normal user may ask for; the strongest
// nice value keeps a busy renderer ahead of the rest without starving a small
// machine as a real-time class would.
constexpr int kRendererNice = -20;
// A render request renders ahead for this long at most, so that a renderer
// far behind the playhead comes back to its requests.
constexpr auto kRenderBudget = std::chrono::milliseconds(60);

using quorel_render::timeline::Ticks;

// The state of one renderer's loop besides its renderer.
struct LoopState {
    std::unique_ptr<ThreadRenderer> renderer;
    bool has_timeline = false;
    std::uint32_t seek_id = 0;
    std::optional<Sender<VideoSourceItem>> video_source;
    std::optional<Sender<AudioSourceItem>> audio_source;
    std::optional<Sender<VideoSamplePtr>> hd_video_source;
};

void set_parameter(LoopState& state, const RendererRequest::SetParameter& parameter) {
    if (parameter.key == "skip_transitions") {
        state.renderer->set_skip_transitions(parameter.value == "true");
    }
}

// The session starts before the service publishes its first timeline: a
// request that comes first finds nothing to render yet.
bool ready_to_render(const LoopState& state, std::string_view renderer) {
    if (!state.has_timeline) {
        quorel_log::debug(kTarget, "{} renderer has no timeline yet, ignoring render request", renderer);
    }
    return state.has_timeline;
}

// Renders into the lane from where the renderer stands: items before `time`
// are dropped until it has caught up, the rest go into the lane until it is
// full or the budget is spent. The end of the timeline sends one `End`.
// `render_next` gives the next item with its time, or none at the end.
template <class Item, class RenderNext>
LoopResult render_into(const LoopState& state, const std::optional<Sender<Item>>& lane, std::string_view kind,
                       Ticks time, RenderNext render_next) {
    const std::string_view lower = kind == "Video" ? "video" : "audio";
    if (!lane) {
        quorel_log::warn(kTarget, "No {} source registered, ignoring render request", lower);
        return {};
    }
    if (!ready_to_render(state, kind)) {
        return {};
    }
    const Sender<Item>& source = *lane;
    const auto started = std::chrono::steady_clock::now();
    while (source.capacity() > 0 && std::chrono::steady_clock::now() - started <= kRenderBudget) {
        auto rendered = TRY(render_next());
        if (!rendered) {
            auto sent = source.send_blocking(Item::end(state.seek_id));
            if (!sent) {
                return std::unexpected(RenderError::of(sent.error().message()));
            }
            return {};
        }
        auto& [item_time, item] = *rendered;
        if (item_time < time) {
            quorel_log::debug(kTarget, "Skipping {} sample with time {}", lower, time_text(item_time));
            continue;
        }
        auto sent = source.send_blocking(std::move(item));
        if (!sent) {
            return std::unexpected(RenderError::of(sent.error().message()));
        }
    }
    return {};
}

template <class Item>
using Next = std::expected<std::optional<std::pair<Ticks, Item>>, RenderError>;

LoopResult render_video(LoopState& state, Ticks time) {
    return render_into(state, state.video_source, "Video", time, [&]() -> Next<VideoSourceItem> {
        auto rendered = TRY(state.renderer->render_video_frame());
        if (!rendered) {
            return Next<VideoSourceItem>();
        }
        auto& frame = *rendered;
        const Ticks frame_time = quorel_time::first_tick_of(frame.frame->time());
        auto layers = std::make_shared<const RenderedLayers>(std::move(frame.metadata));
        return std::pair{frame_time, VideoSourceItem::frame(state.seek_id, std::move(frame.frame), std::move(layers))};
    });
}

LoopResult render_audio(LoopState& state, Ticks time) {
    return render_into(state, state.audio_source, "Audio", time, [&]() -> Next<AudioSourceItem> {
        auto rendered = TRY(state.renderer->render_audio_frame());
        if (!rendered) {
            return Next<AudioSourceItem>();
        }
        const Ticks block_time = quorel_time::first_tick_of((*rendered)->time());
        return std::pair{block_time, AudioSourceItem::sample(state.seek_id, std::move(*rendered))};
    });
}

template <class Source>
void take_source(std::optional<Source>& slot, Source sender, std::string_view already) {
    if (slot) {
        quorel_log::warn(kTarget, "{}", already);
        return;
    }
    slot.emplace(std::move(sender));
}

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// One frame at or after `time`, put into the lane without waiting.
LoopResult render_hd(LoopState& state, Ticks time) {
    state.renderer->seek(time);
    if (!state.hd_video_source) {
        quorel_log::warn(kTarget, "No hd video source registered, ignoring render request");
        return {};
    }
    if (!ready_to_render(state, "HD video")) {
        return {};
    }
    const auto& source = *state.hd_video_source;
    while (source.capacity() > 0) {
        auto rendered = TRY(state.renderer->render_video_frame());
        if (!rendered) {
            return {};
        }
        VideoSamplePtr frame = std::move(rendered->frame);
        const Ticks frame_time = quorel_time::first_tick_of(frame->time());
        if (frame_time < time) {
            quorel_log::debug(kTarget, "Skipping hd video sample with time {}", time_text(frame_time));
            continue;
        }
        auto sent = source.try_send(std::move(frame));
        if (!sent) {
            quorel_log::error(kTarget, "Failed to send hd video sample: {}", sent.error().message());
        }
        return {};
    }
    return {};
}

// How a renderer's log lines name it, and the line of its termination.
struct RendererTexts {
    std::string_view name;
    std::string_view termination;
};

RendererTexts texts_of(RendererKind kind) {
    switch (kind) {
        case RendererKind::Audio: return {"audio", "Renderer termination request received, terminating renderer"};
        case RendererKind::HdVideo:
            return {"hd video", "HD video renderer termination request received, terminating renderer"};
        case RendererKind::Video: break;
    }
    return {"video", "Video renderer termination request received, terminating renderer"};
}

// A registration is taken by the renderer of the source's kind and refused by the others.
template <class Source>
void register_source(RendererKind kind, RendererKind owner, std::optional<Source>& slot, Source sender,
                     std::string_view source) {
    if (kind != owner) {
        quorel_log::warn(kTarget, "{} source registration request received in {} renderer, ignoring", source,
                         texts_of(kind).name);
        return;
    }
    take_source(slot, std::move(sender), std::string(source) + " source already registered, ignoring new registration");
}

// One request to the renderer of `kind`; a termination request sets `terminate`.
LoopResult handle(RendererKind kind, LoopState& state, RendererRequest& request, bool& terminate) {
    const bool hd = kind == RendererKind::HdVideo;
    const auto render = [&](Ticks time) {
        switch (kind) {
            case RendererKind::Audio: return render_audio(state, time);
            case RendererKind::HdVideo: return render_hd(state, time);
            case RendererKind::Video: break;
        }
        return render_video(state, time);
    };
    return std::visit(
        Overloaded{
            [&](RendererRequest::SetTimeline& set) -> LoopResult {
                state.renderer->set_timeline(std::move(set.timeline));
                state.has_timeline = true;
                return {};
            },
            [&](RendererRequest::RegisterVideoSource& registration) -> LoopResult {
                register_source(kind, RendererKind::Video, state.video_source, std::move(registration.sender), "Video");
                return {};
            },
            [&](RendererRequest::RegisterAudioSource& registration) -> LoopResult {
                register_source(kind, RendererKind::Audio, state.audio_source, std::move(registration.sender), "Audio");
                return {};
            },
            [&](RendererRequest::RegisterHdVideoSource& registration) -> LoopResult {
                register_source(kind, RendererKind::HdVideo, state.hd_video_source, std::move(registration.sender),
                                "HD video");
                return {};
            },
            [&](RendererRequest::SetParameter& parameter) -> LoopResult {
                if (kind != RendererKind::Audio) {
                    set_parameter(state, parameter);
                }
                return {};
            },
            // The HD renderer shows the playhead where it is: a seek means nothing to it.
            [&](RendererRequest::Seek& seek) -> LoopResult {
                if (hd || seek.seek_id == state.seek_id) {
                    return {};
                }
                state.renderer->seek(seek.time);
                state.seek_id = seek.seek_id;
                return render(seek.time);
            },
            [&](RendererRequest::Render& render_request) -> LoopResult { return render(render_request.time); },
            [&](RendererRequest::Terminate&) -> LoopResult {
                quorel_log::debug(kTarget, "{}", texts_of(kind).termination);
                terminate = true;
                return {};
            },
        },
        request.value);
}

// The normal video and the audio renderer: every request in arrival order.
LoopResult run_lane_loop(RendererKind kind, LoopState& state, Requests& requests) {
    for (;;) {
        std::optional<RendererRequest> next = requests.blocking_recv();
        if (!next) {
            quorel_log::debug(kTarget, "{} renderer request channel closed, terminating renderer",
                              kind == RendererKind::Video ? "Video" : "Audio");
            return {};
        }
        bool terminate = false;
        LoopResult handled = handle(kind, state, *next, terminate);
        if (!handled || terminate) {
            return handled;
        }
    }
}

bool coalesced(const RendererRequest& request) {
    return std::holds_alternative<RendererRequest::Render>(request.value) ||
           std::holds_alternative<RendererRequest::Seek>(request.value);
}

// The HD renderer shows where the playhead is now: of the renders queued
// meanwhile only the newest counts (a seek means nothing here). Timelines,
// parameters, registrations and the end are never dropped: losing the first
// timeline would leave the renderer with nothing to render.
LoopResult run_hd_loop(LoopState& state, Requests& requests) {
    for (;;) {
        std::optional<RendererRequest> first = requests.blocking_recv();
        if (!first) {
            quorel_log::debug(kTarget, "HD video renderer request channel closed, terminating renderer");
            return {};
        }
        std::vector<RendererRequest> batch;
        batch.push_back(std::move(*first));
        for (auto more = requests.try_recv(); more; more = requests.try_recv()) {
            batch.push_back(std::move(*more));
        }
        std::size_t last_render = batch.size();
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (std::holds_alternative<RendererRequest::Render>(batch[i].value)) {
                last_render = i;
            }
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (coalesced(batch[i]) && i != last_render) {
                continue;
            }
            bool terminate = false;
            LoopResult handled = handle(RendererKind::HdVideo, state, batch[i], terminate);
            if (!handled || terminate) {
                return handled;
            }
        }
    }
}

LoopResult run_loop(RendererKind kind, const RendererFactory& factory, Requests& requests) {
    LoopState state;
    state.renderer = TRY(factory());
    return kind == RendererKind::HdVideo ? run_hd_loop(state, requests) : run_lane_loop(kind, state, requests);
}

std::string_view error_prefix(RendererKind kind) {
    switch (kind) {
        case RendererKind::Audio:
            return "Audio renderer error: ";
        case RendererKind::HdVideo:
            return "HD video renderer error: ";
        case RendererKind::Video:
            break;
    }
    return "Video renderer error: ";
}

boost::asio::awaitable<void> terminate_all(quorel_async::mpsc::Sender<RendererRequest> audio,
                                           quorel_async::mpsc::Sender<RendererRequest> video,
                                           quorel_async::mpsc::Sender<RendererRequest> hd_video) {
    // A renderer that has ended already refuses its request; the next one is
    // told all the same.
    RendererRequest to_audio{RendererRequest::Terminate{}};
    auto audio_sent = co_await audio.send(std::move(to_audio));
    static_cast<void>(audio_sent);
    RendererRequest to_video{RendererRequest::Terminate{}};
    auto video_sent = co_await video.send(std::move(to_video));
    static_cast<void>(video_sent);
    RendererRequest to_hd_video{RendererRequest::Terminate{}};
    auto hd_video_sent = co_await hd_video.send(std::move(to_hd_video));
    static_cast<void>(hd_video_sent);
}

// The session knows each view by the same name and asks all three for seeks
// and renders; they differ in the lane they register.
template <class Interface>
class View : public Interface {
public:
    explicit View(std::shared_ptr<PlaybackRenderers> renderers) : renderers_(std::move(renderers)) {}

    std::string id() const override { return "renderer"; }
    quorel_playback::session::SourceResult seek(quorel_playback::session::PlaybackLane lane, Ticks time,
                                                std::uint32_t seek_id) override {
        return renderers_->seek(static_cast<RendererKind>(lane), time, seek_id);
    }
    quorel_playback::session::SourceResult request(quorel_playback::session::PlaybackLane lane, Ticks time) override {
        return renderers_->render(static_cast<RendererKind>(lane), time);
    }

protected:
    std::shared_ptr<PlaybackRenderers> renderers_;
};

class VideoView final : public View<quorel_playback::session::VideoPlaybackSource> {
public:
    using View::View;
    quorel_playback::session::SourceResult register_sender(Sender<VideoSourceItem> sender) override {
        return renderers_->register_video_source(std::move(sender));
    }
};

class AudioView final : public View<quorel_playback::session::AudioPlaybackSource> {
public:
    using View::View;
    quorel_playback::session::SourceResult register_sender(Sender<AudioSourceItem> sender) override {
        return renderers_->register_audio_source(std::move(sender));
    }
};

class HdVideoView final : public View<quorel_playback::session::HdVideoPlaybackSource> {
public:
    using View::View;
    quorel_playback::session::SourceResult register_sender(Sender<VideoSamplePtr> sender) override {
        return renderers_->register_hd_video_source(std::move(sender));
    }
};

}  // namespace

void run_renderer_thread(RendererKind kind, RendererFactory factory, Requests requests) {
    if (kind != RendererKind::HdVideo) {
        // Refused without the privilege: the thread goes on at its priority.
        static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kRendererNice));
    }
    auto result = run_loop(kind, factory, requests);
    if (result) {
        return;
    }
    const std::string_view prefix = error_prefix(kind);
    quorel_log::error(kTarget, "{}{}", prefix, result.error().text());
    if (kind != RendererKind::HdVideo) {
        quorel_panic::panic("{}{}", prefix, result.error().chain.front());
    }
}

std::expected<std::shared_ptr<PlaybackRenderers>, std::string> PlaybackRenderers::spawn(
    quorel_async::Executor release_on, quorel_render::renderer::RendererOptions video,
    quorel_render::renderer::RendererOptions audio, quorel_render::renderer::RendererOptions hd_video) {
    return spawn_with(std::move(release_on), engine_renderer(std::move(video)), engine_renderer(std::move(audio)),
                      engine_renderer(std::move(hd_video)));
}

std::expected<std::shared_ptr<PlaybackRenderers>, std::string> PlaybackRenderers::spawn_with(
    quorel_async::Executor release_on, RendererFactory video, RendererFactory audio, RendererFactory hd_video) {
    auto [video_tx, video_rx] = quorel_async::mpsc::channel<RendererRequest>(kRequestCapacity);
    auto [audio_tx, audio_rx] = quorel_async::mpsc::channel<RendererRequest>(kRequestCapacity);
    auto [hd_video_tx, hd_video_rx] = quorel_async::mpsc::channel<RendererRequest>(kRequestCapacity);
    struct Start {
        const char* name;
        RendererKind kind;
        RendererFactory factory;
        Requests requests;
    };
    std::vector<Start> starts;
    starts.push_back({"video_renderer", RendererKind::Video, std::move(video), std::move(video_rx)});
    starts.push_back({"audio_renderer", RendererKind::Audio, std::move(audio), std::move(audio_rx)});
    starts.push_back({"video_renderer", RendererKind::HdVideo, std::move(hd_video), std::move(hd_video_rx)});
    std::vector<quorel_async::CancellationToken> thread_ends;
    for (Start& start : starts) {
        // A thread's body is copied around: the receiver travels behind a
        // shared pointer and is moved out once, on the thread.
        auto requests = std::make_shared<Requests>(std::move(start.requests));
        const quorel_async::CancellationToken ended;
        try {
            std::jthread thread = quorel_sys::spawn_thread(
                start.name, [kind = start.kind, factory = std::move(start.factory), requests, ended] {
                    // After a panic's report too, and once the thread's
                    // channel end is gone.
                    const thread_ends::EndMark mark(ended);
                    run_renderer_thread(kind, factory, std::move(*requests));
                });
            // Named from here too, so that the set is seen by its names as
            // soon as it is returned; the thread names itself only once it runs.
            static_cast<void>(::pthread_setname_np(thread.native_handle(), start.name));
            // Nothing joins it here: the last holder of the set lets go on a
            // runtime thread, which must not wait for a render in progress;
            // `thread_ends` is what the service waits on before it ends.
            thread.detach();
        } catch (const std::exception& error) {
            return std::unexpected(std::string(error.what()));
        }
        thread_ends.push_back(ended);
    }
    return std::shared_ptr<PlaybackRenderers>(new PlaybackRenderers(std::move(release_on), std::move(video_tx),
                                                                    std::move(audio_tx), std::move(hd_video_tx),
                                                                    std::move(thread_ends)));
}

PlaybackRenderers::~PlaybackRenderers() {
    static_cast<void>(quorel_async::spawn(release_on_, terminate_all(audio_, video_, hd_video_)));
}

const PlaybackRenderers::RequestSender& PlaybackRenderers::sender(RendererKind kind) const {
    switch (kind) {
        case RendererKind::Audio:
            return audio_;
        case RendererKind::HdVideo:
            return hd_video_;
        case RendererKind::Video:
            break;
    }
    return video_;
}

PlaybackRenderers::Result PlaybackRenderers::send(const RequestSender& sender, RendererRequest request) {
    auto sent = co_await sender.send(std::move(request));
    if (!sent) {
        co_return std::unexpected(quorel_playback::Error{std::string(sent.error().message())});
    }
    co_return std::expected<void, quorel_playback::Error>{};
}

PlaybackRenderers::Result PlaybackRenderers::set_timeline(quorel_render::timeline::Timeline timeline) {
    const std::array<const RequestSender*, 3> senders{&audio_, &video_, &hd_video_};
    for (const RequestSender* sender : senders) {
        RendererRequest request{RendererRequest::SetTimeline{timeline}};
        CO_TRY(co_await send(*sender, std::move(request)));
    }
    co_return std::expected<void, quorel_playback::Error>{};
}

PlaybackRenderers::Result PlaybackRenderers::set_parameter(std::string key, std::string value) {
    const std::array<const RequestSender*, 3> senders{&audio_, &video_, &hd_video_};
    for (const RequestSender* sender : senders) {
        RendererRequest request{RendererRequest::SetParameter{key, value}};
        CO_TRY(co_await send(*sender, std::move(request)));
    }
    co_return std::expected<void, quorel_playback::Error>{};
}

PlaybackRenderers::Result PlaybackRenderers::seek(RendererKind kind, Ticks time, std::uint32_t seek_id) {
    return send(sender(kind), RendererRequest{RendererRequest::Seek{time, seek_id}});
}

PlaybackRenderers::Result PlaybackRenderers::render(RendererKind kind, Ticks time) {
    return send(sender(kind), RendererRequest{RendererRequest::Render{time}});
}

PlaybackRenderers::Result PlaybackRenderers::register_video_source(Sender<VideoSourceItem> sender) {
    return send(video_, RendererRequest{RendererRequest::RegisterVideoSource{std::move(sender)}});
}

PlaybackRenderers::Result PlaybackRenderers::register_audio_source(Sender<AudioSourceItem> sender) {
    return send(audio_, RendererRequest{RendererRequest::RegisterAudioSource{std::move(sender)}});
}

PlaybackRenderers::Result PlaybackRenderers::register_hd_video_source(Sender<VideoSamplePtr> sender) {
    return send(hd_video_, RendererRequest{RendererRequest::RegisterHdVideoSource{std::move(sender)}});
}

std::shared_ptr<quorel_playback::session::VideoPlaybackSource> PlaybackRenderers::video_view(
    std::shared_ptr<PlaybackRenderers> renderers) {
    return std::make_shared<VideoView>(std::move(renderers));
}

std::shared_ptr<quorel_playback::session::AudioPlaybackSource> PlaybackRenderers::audio_view(
    std::shared_ptr<PlaybackRenderers> renderers) {
    return std::make_shared<AudioView>(std::move(renderers));
}

std::shared_ptr<quorel_playback::session::HdVideoPlaybackSource> PlaybackRenderers::hd_video_view(
    std::shared_ptr<PlaybackRenderers> renderers) {
    return std::make_shared<HdVideoView>(std::move(renderers));
}

}  // namespace quorel::service::services::playback::render
