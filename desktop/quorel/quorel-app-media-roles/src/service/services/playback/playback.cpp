/*
 * Connects the handler's loop to the real playback engine, sound device and service context. Four
 * small adapters implement the interfaces that run_handler works with and turn the engine's and
 * the sink's errors into plain strings. The handler coroutine packs the ways to create them into
 * PlaybackParts, runs the loop, and then waits for the renderer threads before it returns. start
 * hands that coroutine to the service framework.
 */
#include "service/services/playback/playback.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "quorel_audio_sink/sink.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"
#include "quorel/service/definitions.hpp"
#include "quorel/service/services/playback/handler.hpp"
#include "quorel/service/services/playback/render.hpp"
#include "service/thread_ends.hpp"

namespace quorel::service::services::playback {

namespace {

using quorel::service::definitions::PlaybackService;
using Context = types::ContextOf<PlaybackService>;

// How long the service's end waits for its renderer threads.
constexpr auto kRenderersEndLimit = std::chrono::seconds(2);

// Owns the engine's session, so destroying this object destroys the session as well.
class EngineSession final : public SessionControl {
public:
    explicit EngineSession(quorel_playback::session::PlaybackSession session) : session_(std::move(session)) {}

    void play() override { session_.play(); }
    void pause() override { session_.pause(); }
    void seek(quorel_time::Ticks time) override { session_.seek(time); }
    // Of the engine's error only the message is passed on, which run_handler returns as the reason
    // it could not start.
    std::expected<SessionEvents, std::string> take_events() override {
        auto events = session_.take_events();
        if (!events) {
            return std::unexpected(std::move(events.error().message));
        }
        return std::move(*events);
    }

private:
    quorel_playback::session::PlaybackSession session_;
};

// Shares ownership of the renderer set, from which the session's views are made. Both setters wait
// for the set's answer, so a refusal reaches the handler and ends its run.
class EngineRenderers final : public RendererControl {
public:
    explicit EngineRenderers(std::shared_ptr<render::PlaybackRenderers> renderers) : renderers_(std::move(renderers)) {}

    boost::asio::awaitable<Outcome> set_timeline(quorel_render::timeline::Timeline timeline) override {
        auto set = co_await renderers_->set_timeline(std::move(timeline));
        co_return outcome(std::move(set));
    }
    boost::asio::awaitable<Outcome> set_parameter(std::string key, std::string value) override {
        auto set = co_await renderers_->set_parameter(std::move(key), std::move(value));
        co_return outcome(std::move(set));
    }
    // One renderer of each kind, all three views of this set.
    boost::asio::awaitable<std::expected<std::unique_ptr<SessionControl>, std::string>> start_session(
        std::uint32_t fps, std::shared_ptr<const quorel_playback::MonotonicClock> clock) override {
        // The engine takes lists of sources, so each view goes into a list of one.
        std::vector<std::shared_ptr<quorel_playback::session::VideoPlaybackSource>> video{
            render::PlaybackRenderers::video_view(renderers_)};
        std::vector<std::shared_ptr<quorel_playback::session::AudioPlaybackSource>> audio{
            render::PlaybackRenderers::audio_view(renderers_)};
        std::vector<std::shared_ptr<quorel_playback::session::HdVideoPlaybackSource>> hd_video{
            render::PlaybackRenderers::hd_video_view(renderers_)};
        auto session = co_await quorel_playback::session::PlaybackSession::start(std::move(video), std::move(audio),
                                                                                 std::move(hd_video), fps,
                                                                                 std::move(clock));
        if (!session) {
            co_return std::unexpected(std::move(session.error().message));
        }
        co_return std::make_unique<EngineSession>(std::move(*session));
    }

private:
    // Reduces an engine result to the handler's Outcome: success stays empty, and an error keeps
    // only its message.
    static Outcome outcome(std::expected<void, quorel_playback::Error> result) {
        if (!result) {
            return std::unexpected(std::move(result.error().message));
        }
        return {};
    }

    std::shared_ptr<render::PlaybackRenderers> renderers_;
};

// One opened sound device. It does not recover by itself: an error from write is the signal on
// which ReconnectingOutput drops it and opens another.
class DeviceOutput final : public AudioOutput {
public:
    explicit DeviceOutput(quorel_audio_sink::sink::AudioSink sink) : sink_(std::move(sink)) {}

    boost::asio::awaitable<Outcome> write(quorel_playback::channel::AudioSamplePtr block) override {
        // Asked before each write, so a stream that has already broken is reported at once and the
        // block is not handed to it.
        if (sink_.failed()) {
            co_return std::unexpected(std::string("the output stream failed"));
        }
        auto written = co_await sink_.write(std::move(block));
        if (!written) {
            co_return std::unexpected(written.error().text());
        }
        co_return Outcome();
    }
    // DeviceClock calls this while holding its mutex, each time the clock is read, so slow work
    // here would hold up every reader of the clock.
    std::optional<PlayedPosition> played() const override { return sink_.played(); }
    void restart() override { sink_.restart(); }
    void clock_at(double time) override { sink_.clock_at(time); }

private:
    quorel_audio_sink::sink::AudioSink sink_;
};

// Keeps only a pointer to the context, which must outlive the link. In handler the context is a
// coroutine parameter and the link a local, so the link goes first.
class ContextLink final : public MainLink {
public:
    explicit ContextLink(Context& context) : context_(&context) {}

    boost::asio::awaitable<std::optional<quorel_store::PlaybackMainMessage>> recv() override {
        // Not a coroutine itself: the context's awaitable is passed straight on, and the caller
        // awaits it.
        return context_->recv();
    }
    RecvOp recv_op() override { return context_->recv_op(); }
    const quorel_async::CancellationToken& termination() const override { return context_->termination(); }
    boost::asio::awaitable<Outcome> send(quorel_store::PlaybackServiceMessage message) override {
        return context_->send(std::move(message));
    }

private:
    Context* context_;
};

// Runs one service instance from creation of its parts to the end of its threads. The result of
// run_handler is kept and returned unchanged after the wait.
types::HandlerResult handler(quorel_store::PlaybackArgs args, Context context) {
    // Renderer sets are released on the service's own runtime.
    auto executor = co_await boost::asio::this_coro::executor;
    // Filled by spawn_renderers through a reference, so it must be declared before parts and
    // outlive it. It stays empty if the run fails before the renderers are spawned, and there is
    // then no thread to wait for.
    std::vector<quorel_async::CancellationToken> renderers_ended;
    PlaybackParts parts{
        .model_paths = []() -> std::expected<shared::timeline::render::NoiseCancellingModelPaths, std::string> {
            auto paths = shared::timeline::render::noise_cancelling_model_paths();
            if (!paths) {
                return std::unexpected(paths.error().to_string());
            }
            return std::move(*paths);
        },
        .spawn_renderers = [executor, &renderers_ended](PlaybackRendererOptions options)
            -> std::expected<std::shared_ptr<RendererControl>, std::string> {
            // A failed spawn returns its error from this lambda and records no threads.
            auto spawned = TRY(render::PlaybackRenderers::spawn(executor, std::move(options.video),
                                                                std::move(options.audio), std::move(options.hd_video)));
            const auto& ends = spawned->thread_ends();
            // The tokens are copied out because the set itself may be gone by the time they are
            // waited for.
            renderers_ended.insert(renderers_ended.end(), ends.begin(), ends.end());
            return std::make_shared<EngineRenderers>(std::move(spawned));
        },
        .open_audio = []() -> std::expected<std::unique_ptr<AudioOutput>, std::string> {
            // Called again for every reopening, so each call creates a new sink. An error here
            // does not stop the preview; ReconnectingOutput logs it and tries later.
            auto sink = quorel_audio_sink::sink::AudioSink::create();
            if (!sink) {
                return std::unexpected(sink.error().text());
            }
            return std::make_unique<DeviceOutput>(std::move(*sink));
        },
    };
    ContextLink link(context);
    // Awaited in this same frame, which keeps link and parts alive for the references run_handler
    // holds. Once it returns, its own state, with the session and the renderers' handle, has been
    // destroyed.
    auto result = co_await run_handler(std::move(args), link, parts);
    // The renderers end once the handler's set and session are gone (their
    // requests close, or `Terminate` comes); the process may end only after.
    if (!co_await thread_ends::wait_all(renderers_ended, kRenderersEndLimit)) {
        // Running out of time only leaves a warning; the service still ends with its own result.
        quorel_log::warn(kHandlerTarget, "Renderer threads still running at the end of the playback service");
    }
    co_return result;
}

}  // namespace

// The template arguments are, in order, the start arguments, the messages received and the
// messages sent. They have to agree with the parameters of handler and with what ContextLink
// receives and sends.
types::HandlerResult start(std::string name, const ipc::IpcClient& client, ipc::IpcClient::Incoming envelopes,
                           quorel_json::JsonValue args) {
    return types::start_handler<quorel_store::PlaybackArgs, quorel_store::PlaybackMainMessage,
                                quorel_store::PlaybackServiceMessage>(std::move(name), client, std::move(envelopes),
                                                                      std::move(args), handler);
}

}  // namespace quorel::service::services::playback
