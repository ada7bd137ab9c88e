#pragma once

// The playback service's handler: it waits for a copy of the main process's
// store, turns the previewed project into a render timeline, starts the
// renderers, their playback session and the audio output, and then serves
// one input at a time (a cancellation, a main message or a session event)
// until it is cancelled or an input closes.
//
// What it drives comes in through small interfaces, so that the service
// runs on the engine's renderers, the playback session and the default
// output device (playback.cpp) and its tests on stand-ins they control.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/cancellation.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_audio_sink/output.hpp"
#include "quorel_playback/channel.hpp"
#include "quorel_playback/session.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/model_service_records.hpp"
#include "quorel/service/services/playback/options.hpp"
#include "quorel/shared/timeline/render.hpp"
#include "quorel/shared/timeline/render/provider.hpp"

namespace quorel::service::services::playback {

inline constexpr std::string_view kHandlerTarget = "quorel::service::services::playback";
inline constexpr std::uint32_t kSessionFps = 30;

using Outcome = std::expected<void, std::string>;
using quorel_playback::session::PlaybackSessionEvent;
using SessionEvents = quorel_async::mpsc::Receiver<PlaybackSessionEvent>;

// The playback session as the handler drives it. Play, pause and seek never
// wait; a lost request is the session's to report.
class SessionControl {
public:
    virtual ~SessionControl() = default;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void seek(quorel_time::Ticks time) = 0;
    virtual std::expected<SessionEvents, std::string> take_events() = 0;
};

// The three renderer threads: requests go to the audio, the video and the
// HD video renderer, in that order, each waiting for room.
class RendererControl {
public:
    virtual ~RendererControl() = default;
    virtual boost::asio::awaitable<Outcome> set_timeline(quorel_render::timeline::Timeline timeline) = 0;
    virtual boost::asio::awaitable<Outcome> set_parameter(std::string key, std::string value) = 0;
    // A session over these renderers at `fps` ticks a second that reads the
    // present instant from `clock`.
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<SessionControl>, std::string>> start_session(
        std::uint32_t fps, std::shared_ptr<const quorel_playback::MonotonicClock> clock) = 0;
};

using quorel_audio_sink::output::PlayedPosition;

class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Waits for the output buffer's lock.
    virtual boost::asio::awaitable<Outcome> write(quorel_playback::channel::AudioSamplePtr block) = 0;
    // Where the device's playing stood when it last said; nothing when it
    // cannot say. Never waits.
    virtual std::optional<PlayedPosition> played() const { return std::nullopt; }
    // The preview plays again (after a pause, or for the first time): the
    // blocks that come next owe nothing for the silence before them. Never
    // waits.
    virtual void restart() {}
    // The session's clock reads `time`: the block that begins a run of
    // sound is played when the clock reaches its time, however long the
    // device takes to play what it is handed. Never waits.
    virtual void clock_at(double /*time*/) {}
};

// The session's present instant, paced by the sound device: a steady clock
// whose rate is steered toward the rate at which the device plays (a device's
// clock drifts from the machine's), so that the session hands over audio as
// fast as it is played. The device only steers: the clock runs at the steady
// clock's rate within `kMaxCorrection` whatever the device does, so a device
// that stands still (nothing written yet, a stalled or lost stream) can never
// hold the session, and with it the writes that would move the device. A
// device position that stopped moving for `kStale`, that jumps by more than
// `kMaxJump` from the clock, or that goes back (a new stream) is taken as a
// new start, never caught up with. It never goes back.
class DeviceClock final : public quorel_playback::MonotonicClock {
public:
    static constexpr double kMaxCorrection = 0.02;
    // The time over which a difference from the device is made up (at most
    // at `kMaxCorrection`).
    static constexpr std::chrono::milliseconds kCorrectionTime{1000};
    static constexpr std::chrono::milliseconds kMaxJump{250};
    static constexpr std::chrono::milliseconds kStale{500};
    using Played = std::function<std::optional<PlayedPosition>()>;
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    explicit DeviceClock(Now steady = &std::chrono::steady_clock::now);
    quorel_playback::Instant now() const override;
    // The device to follow from now on (empty: none), counted from its next
    // reading. What `played` reads must live until the next `follow`.
    void follow(Played played);

private:
    // The device's position extrapolated to `steady`; nothing when it has
    // none or stands still. Under the lock.
    std::optional<std::chrono::steady_clock::duration> device_at(std::chrono::steady_clock::time_point steady) const;

    // The session's task reads the clock, the handler's task changes the
    // device; `played_` never waits, so the lock is held only for moments.
    mutable std::mutex mutex_;
    Now steady_;
    Played played_;
    mutable std::chrono::steady_clock::time_point last_steady_;
    mutable quorel_playback::Instant last_;
    // The last report in which the device's position had moved.
    mutable std::optional<PlayedPosition> moved_;
    // The clock's and the device's readings where following began.
    struct Anchor {
        quorel_playback::Instant clock;
        std::chrono::steady_clock::duration device;
    };
    mutable std::optional<Anchor> anchor_;
};

// The preview's sound on whatever device there is: without one the blocks
// are dropped (the video plays on), which is logged once, and the device is
// tried again every `kRetry` while blocks come; a device whose write fails
// (its stream broke, its server went) is opened again at once. Writes never
// fail.
class ReconnectingOutput final : public AudioOutput {
public:
    static constexpr std::chrono::seconds kRetry{3};
    using Open = std::function<std::expected<std::unique_ptr<AudioOutput>, std::string>()>;
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    // Tries the device at once; `clock`, when given, follows each device
    // the output opens, and none while it has none.
    explicit ReconnectingOutput(Open open, Now now = &std::chrono::steady_clock::now,
                                std::shared_ptr<DeviceClock> clock = nullptr);
    ~ReconnectingOutput() override;
    ReconnectingOutput(const ReconnectingOutput&) = delete;
    ReconnectingOutput& operator=(const ReconnectingOutput&) = delete;
    boost::asio::awaitable<Outcome> write(quorel_playback::channel::AudioSamplePtr block) override;
    std::optional<PlayedPosition> played() const override;
    void restart() override;
    // Kept for a device opened later.
    void clock_at(double time) override;
    bool has_device() const { return device_ != nullptr; }

private:
    void open_device();
    void drop_device();

    Open open_;
    Now now_;
    std::shared_ptr<DeviceClock> clock_;
    std::unique_ptr<AudioOutput> device_;
    std::chrono::steady_clock::time_point retry_at_;
    bool without_device_ = false;
    std::optional<double> clock_time_;
};

// The handler's side of the service context.
class MainLink {
public:
    using RecvOp = decltype(std::declval<quorel_async::mpsc::Receiver<quorel_store::PlaybackMainMessage>&>().recv_op());

    virtual ~MainLink() = default;
    // None once the main-message channel has closed.
    virtual boost::asio::awaitable<std::optional<quorel_store::PlaybackMainMessage>> recv() = 0;
    virtual RecvOp recv_op() = 0;
    virtual const quorel_async::CancellationToken& termination() const = 0;
    // Returns once the message is queued for the main process.
    virtual boost::asio::awaitable<Outcome> send(quorel_store::PlaybackServiceMessage message) = 0;
};

// What start-up makes, in its order.
struct PlaybackParts {
    std::function<std::expected<shared::timeline::render::NoiseCancellingModelPaths, std::string>()> model_paths;
    std::function<std::expected<std::shared_ptr<RendererControl>, std::string>(PlaybackRendererOptions)>
        spawn_renderers;
    std::function<std::expected<std::unique_ptr<AudioOutput>, std::string>()> open_audio;
};

struct PlaybackHandlerState {
    // Released in reverse: the provider, the session (its task ends), the
    // renderers (their threads are told to end), the timeline, the output.
    std::unique_ptr<AudioOutput> audio;
    shared::timeline::render::TimelineRender timeline;
    std::shared_ptr<RendererControl> renderers;
    std::unique_ptr<SessionControl> session;
    std::shared_ptr<shared::timeline::render::provider::PlaybackStoreProvider> provider;
    // Seconds only in the messages to the main process.
    quorel_time::Ticks time;
    quorel_time::Ticks duration;
    // The layers of the last normal frame.
    std::optional<quorel_store::VideoMetadata> metadata;
    quorel_store::PlaybackStatus status = quorel_store::PlaybackStatus::Paused;
};

// The snapshot the first main message carries.
boost::asio::awaitable<std::expected<quorel_store::StoreView, std::string>> wait_for_store_snapshot(MainLink& link);

// Sends `UpdatePlayback` with the state's status, time, duration and metadata.
boost::asio::awaitable<Outcome> send_update_playback(const PlaybackHandlerState& state, MainLink& link);

// Hands the current render timeline to the renderers, takes its duration and
// reports it.
boost::asio::awaitable<Outcome> publish_timeline(PlaybackHandlerState& state, MainLink& link);

boost::asio::awaitable<Outcome> handle_main_message(PlaybackHandlerState& state, MainLink& link,
                                                    quorel_store::PlaybackMainMessage message);
boost::asio::awaitable<Outcome> handle_session_event(PlaybackHandlerState& state, MainLink& link,
                                                     PlaybackSessionEvent event);

// Start-up and the loop: success when cancelled or when an input closes,
// else the first error.
boost::asio::awaitable<Outcome> run_handler(quorel_store::PlaybackArgs args, MainLink& link,
                                            const PlaybackParts& parts);

}  // namespace quorel::service::services::playback
