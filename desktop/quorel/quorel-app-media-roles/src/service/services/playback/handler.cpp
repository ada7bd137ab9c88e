/*
 * Runs one playback preview from its first store snapshot until the link closes, cancellation
 * arrives, the session ends or a step fails. run_handler builds the renderers, timeline, session
 * and audio output, then loops over two streams: messages from the main side, which steer the
 * session and patch the store, and events from the session, which carry frames, sound and position
 * back. Both are handled one at a time against the same PlaybackHandlerState, so its fields need
 * no lock. DeviceClock is shared by the session and ReconnectingOutput: the output tells it which
 * device to follow, and the session reads its time from it.
 */
#include "quorel/service/services/playback/handler.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "quorel_async/select.hpp"
#include "quorel_execution_scope/execution_scope.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sample/video/serialization.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_store/video_layer_metadata.hpp"
#include "quorel_store_core/reduce.hpp"
#include "quorel_sys/try.hpp"
#include "quorel/service/services/playback/render.hpp"

namespace quorel::service::services::playback {

namespace {

using quorel_store::PlaybackMainMessage;
using quorel_store::PlaybackServiceMessage;
using quorel_store::PlaybackStatus;
using shared::timeline::render::provider::PlaybackStoreProvider;

// A paused preview seeks this far before the end of a shortened timeline,
// so that it shows the last frame rather than nothing.
constexpr quorel_time::Ticks kEndMargin{1'000};

// Joins a context and its cause with a colon, so a wrong first message reads "Failed to wait for
// store snapshot in playback service: Expected StoreSnapshot message".
std::string with_cause(std::string_view context, std::string_view cause) {
    std::string text(context);
    text += ": ";
    text += cause;
    return text;
}

// Appends the current execution scope to the prefix, so pools of different scopes get different
// names. Within one scope only the prefix tells two pools apart, so each caller needs its own.
quorel_shared_pool::ProducerPool scoped_pool(std::string_view prefix) {
    quorel_shared_pool::SharedPoolConfig config;
    config.name = std::string(prefix) + std::string(quorel_execution_scope::ExecutionScope::current().as_str());
    return quorel_shared_pool::ProducerPool(std::move(config));
}

// The patch pointer is dereferenced unchecked, so a record must carry a patch.
bool is_timeline_patch(const quorel_store::GenericPatchRecord& record) {
    const auto& kind = record.patch->kind;
    return kind.holds<quorel_store::SceneTimelinePatch>() || kind.holds<quorel_store::SceneTimelineSegmentPatch>();
}

// The renderer's boxes in the store's form.
std::optional<quorel_store::VideoMetadata> layer_metadata(
    const quorel_playback::channel::FrameMetadataPtr& attachment) {
    // The attachment is a general pointer, and only a RenderedLayers has boxes. A null pointer or
    // another type gives nullopt, which then replaces the boxes kept from the previous frame.
    auto layers = std::dynamic_pointer_cast<const render::RenderedLayers>(attachment);
    if (!layers) {
        return std::nullopt;
    }
    quorel_store::VideoMetadata metadata;
    metadata.layers.reserve(layers->metadata.layers.size());
    for (const auto& box : layers->metadata.layers) {
        metadata.layers.push_back(
            quorel_store::video_layer_metadata(box.layer, box.x, box.y, box.width, box.height, box.border_radius));
    }
    return metadata;
}

// Used for preview and HD frames alike; both leave as a VideoPacket. The sample is dereferenced
// here, so it must not be null.
boost::asio::awaitable<Outcome> send_frame(MainLink& link, const quorel_playback::channel::VideoSamplePtr& sample) {
    PlaybackServiceMessage message{
        PlaybackServiceMessage::VideoPacket{quorel_sample::video::serialization::serialize(*sample)}};
    auto sent = co_await link.send(std::move(message));
    co_return sent;
}

// Applies a batch to the provider, rebuilds the timeline from it and publishes only if something
// relevant changed. A failure at any step is returned, which ends the run loop.
boost::asio::awaitable<Outcome> apply_patch(PlaybackHandlerState& state, MainLink& link,
                                            std::vector<quorel_store::GenericPatchRecord> records) {
    // Has to be worked out before the records are moved into the provider on the next line.
    const bool timeline_patch = std::any_of(records.begin(), records.end(), is_timeline_patch);
    auto selection_changed = co_await state.provider->apply_patches(std::move(records));
    if (!selection_changed) {
        co_return std::unexpected(std::move(selection_changed.error()));
    }
    // Rebuilt whatever the batch touched; only a change the renderers can
    // show reaches them. Not only timeline patches change what they show: a
    // media's file found after the snapshot (its location set once the
    // project's medias are resolved), a clip's offset, a take or a media
    // removed. A renderer left with the old timeline would play no sound and
    // fit a 1 x 1 blank where the screen goes.
    const std::string shown = quorel_render::timeline::debug_text(state.timeline.timeline);
    CO_TRY(co_await state.timeline.refresh());
    const bool changed = timeline_patch || quorel_render::timeline::debug_text(state.timeline.timeline) != shown;
    // A batch that leaves the timeline's text and the selection as they were stops here, so the
    // renderers are not handed the same timeline again and a paused preview is not redrawn for
    // nothing.
    if (!changed && !*selection_changed) {
        co_return Outcome();
    }
    CO_TRY(co_await publish_timeline(state, link));
    if (state.status != PlaybackStatus::Playing) {
        // A session that is not playing would keep showing the old picture, so it is sent to its
        // own position again. publish_timeline has already stored the new duration: with 50,000
        // ticks left and the playhead at 80,000, the seek goes to 49,000; with the playhead at
        // 20,000 it stays there.
        state.session->seek(std::min(state.duration - kEndMargin, state.time));
    }
    co_return Outcome();
}

}  // namespace

// Members are initialized in the order the class declares them, so steady_ must be declared before
// last_steady_, which calls it, and last_steady_ before last_.
DeviceClock::DeviceClock(Now steady) : steady_(std::move(steady)), last_steady_(steady_()), last_(last_steady_) {}

// Estimates the device's position at the given steady time, or gives nullopt if there is no
// device, no report or no recent progress. It changes moved_ and anchor_, so it must be called
// with mutex_ held, as now() does.
std::optional<std::chrono::steady_clock::duration> DeviceClock::device_at(
    std::chrono::steady_clock::time_point steady) const {
    const std::optional<PlayedPosition> report = played_ ? played_() : std::nullopt;
    if (!report) {
        moved_.reset();
        return std::nullopt;
    }
    // moved_ changes only when the position does, so its time marks when the device last made
    // progress. Storing each repeated report would keep renewing that time, and a stopped device
    // would never count as stale.
    if (!moved_ || report->played != moved_->played) {
        // A position behind the last one is a new stream's.
        if (moved_ && report->played < moved_->played) {
            anchor_.reset();
        }
        moved_ = report;
    }
    // Between reports the device is taken to play at the steady clock's
    // rate; one that reports the same position for long has stopped.
    if (steady - moved_->at > kStale) {
        // moved_ is kept here, so the same position reported again stays stale until it changes.
        return std::nullopt;
    }
    // With a last report of 2.00 s taken 20 ms ago, the result is 2.02 s.
    return std::chrono::steady_clock::duration(moved_->played) + (steady - moved_->at);
}

// Advances by the steady time passed since the last call, plus a small correction towards the
// device. Without a usable device it runs on at the steady rate, so the video keeps its pace
// without sound. Each call moves the state on, hence the lock in a const method.
quorel_playback::Instant DeviceClock::now() const {
    using Duration = std::chrono::steady_clock::duration;
    std::lock_guard lock(mutex_);
    const auto steady = steady_();
    // A steady reading behind the last one counts as no time passed, and the highest reading is
    // kept. Readings of 10, 9 and 11 s give steps of 0 and 1 s, so the second going over the same
    // time is not counted twice.
    const Duration elapsed = std::max(steady - last_steady_, Duration::zero());
    last_steady_ = std::max(steady, last_steady_);
    Duration step = elapsed;
    const auto device = device_at(steady);
    if (!device) {
        // Dropping the anchor makes following start afresh when the device reports again; the time
        // it stood still is then not taken for lag to be caught up.
        anchor_.reset();
    } else if (!anchor_) {
        // Pairs the clock's time with the device's position at this moment. Later only the
        // progress since this pair is compared, so the two may start from quite different values.
        anchor_ = Anchor{last_ + step, *device};
    } else {
        // How far the device got ahead of the clock since following began.
        const Duration ahead = (*device - anchor_->device) - (last_ + step - anchor_->clock);
        // A gap this large is taken as a new starting point instead of being corrected, so the
        // clock neither leaps nor runs off speed for long. With an anchor of clock 10.00 s and
        // device 2.00 s, a device at 2.52 s and a clock at 10.50 s give 20 ms ahead.
        if (ahead > kMaxJump || ahead < -kMaxJump) {
            anchor_ = Anchor{last_ + step, *device};
        } else {
            // Closes the gap gradually: if a tenth of kCorrectionTime has passed, a 20 ms lead
            // adds 2 ms to this step, and the bound then limits that to a fraction of the elapsed
            // time. As long as kMaxCorrection is at most 1, the step cannot turn negative and the
            // clock never runs backwards.
            const double share = std::min(1.0, std::chrono::duration<double>(elapsed) / kCorrectionTime);
            const auto bound = std::chrono::duration_cast<Duration>(elapsed * kMaxCorrection);
            step += std::clamp(std::chrono::duration_cast<Duration>(ahead * share), -bound, bound);
        }
    }
    last_ += step;
    return last_;
}

// An empty function stops following. The lock is the one now() holds while it calls played_, so
// once this returns no call to the former function is still running. last_ is untouched, and the
// clock goes on without a jump.
void DeviceClock::follow(Played played) {
    std::lock_guard lock(mutex_);
    played_ = std::move(played);
    moved_.reset();
    anchor_.reset();
}

ReconnectingOutput::ReconnectingOutput(Open open, Now now, std::shared_ptr<DeviceClock> clock)
    : open_(std::move(open)), now_(std::move(now)), clock_(std::move(clock)) {
    open_device();
}

ReconnectingOutput::~ReconnectingOutput() { drop_device(); }

// Tries once to get a device and leaves device_ as it is on failure. without_device_ lets the
// warning through only on the first of a run of failures, so a machine without sound does not fill
// the log at every retry.
void ReconnectingOutput::open_device() {
    auto opened = open_();
    if (!opened) {
        retry_at_ = now_() + kRetry;
        if (!without_device_) {
            quorel_log::warn(kHandlerTarget, "No audio output, the preview plays without sound: {}", opened.error());
            without_device_ = true;
        }
        return;
    }
    if (without_device_) {
        quorel_log::info(kHandlerTarget, "Audio output available again");
        without_device_ = false;
    }
    device_ = std::move(*opened);
    // A new device knows nothing of the playhead, so it is given the last time that clock_at
    // received, if there was one.
    if (clock_time_) {
        device_->clock_at(*clock_time_);
    }
    if (clock_) {
        // The function holds a plain pointer to the device, so the device must not be destroyed
        // before the clock has been told to let go, which is what drop_device does.
        clock_->follow([device = device_.get()] { return device->played(); });
    }
}

// The clock lets go of the device before it goes.
void ReconnectingOutput::drop_device() {
    if (clock_) {
        clock_->follow({});
    }
    device_.reset();
}

std::optional<PlayedPosition> ReconnectingOutput::played() const {
    return device_ ? device_->played() : std::nullopt;
}

void ReconnectingOutput::restart() {
    if (device_) {
        device_->restart();
    }
}

// The time is remembered even without a device, for open_device to pass on later.
void ReconnectingOutput::clock_at(double time) {
    clock_time_ = time;
    if (device_) {
        device_->clock_at(time);
    }
}

// Reports success in every case, since losing the sound must not end the preview. Blocks that
// arrive without a device are dropped.
boost::asio::awaitable<Outcome> ReconnectingOutput::write(quorel_playback::channel::AudioSamplePtr block) {
    // Opening is tried again only once kRetry has passed since the last failure, not for each
    // block.
    if (!device_ && now_() >= retry_at_) {
        open_device();
    }
    if (!device_) {
        co_return Outcome();
    }
    // The block is passed as a copy of the pointer, so it is still at hand for the second try
    // below.
    auto written = co_await device_->write(block);
    if (written) {
        co_return Outcome();
    }
    quorel_log::warn(kHandlerTarget, "Audio output failed, opening it again: {}", written.error());
    drop_device();
    // Reopens at once, without waiting for retry_at_, as a device that just failed may have a
    // working successor. The block is written once more and that result is ignored; a device that
    // still fails is dealt with at the next block.
    open_device();
    if (device_) {
        static_cast<void>(co_await device_->write(std::move(block)));
    }
    co_return Outcome();
}

// The first message has to be the snapshot; another kind is an error and is not kept for later. A
// closed link gives an empty message and an error of its own.
boost::asio::awaitable<std::expected<quorel_store::StoreView, std::string>> wait_for_store_snapshot(MainLink& link) {
    auto message = co_await link.recv();
    if (!message) {
        co_return std::unexpected(std::string("Playback service terminated before sending StoreSnapshot message"));
    }
    auto* snapshot = message->get_if<PlaybackMainMessage::StoreSnapshot>();
    if (snapshot == nullptr) {
        co_return std::unexpected(std::string("Expected StoreSnapshot message"));
    }
    co_return std::move(snapshot->snapshot);
}

// Sends the whole state each time, not just what changed. Times are ticks in the state and seconds
// in the message.
boost::asio::awaitable<Outcome> send_update_playback(const PlaybackHandlerState& state, MainLink& link) {
    PlaybackServiceMessage message{
        PlaybackServiceMessage::UpdatePlayback{state.status, quorel_time::seconds(state.time),
                                               quorel_time::seconds(state.duration), state.metadata}};
    auto sent = co_await link.send(std::move(message));
    co_return sent;
}

// The duration is stored and announced only after the renderers have accepted the timeline, so a
// failure leaves the old one in place.
boost::asio::awaitable<Outcome> publish_timeline(PlaybackHandlerState& state, MainLink& link) {
    CO_TRY(co_await state.renderers->set_timeline(state.timeline.timeline));
    state.duration = state.timeline.duration;
    auto sent = co_await send_update_playback(state, link);
    co_return sent;
}

boost::asio::awaitable<Outcome> handle_main_message(PlaybackHandlerState& state, MainLink& link,
                                                    PlaybackMainMessage message) {
    if (message.holds<PlaybackMainMessage::Play>()) {
        // Only asks the session. state.status changes when the session's own Playing or Paused
        // event comes back, so it follows what the session does and not what was requested.
        state.session->play();
    } else if (message.holds<PlaybackMainMessage::Pause>()) {
        state.session->pause();
    } else if (auto* seek = message.get_if<PlaybackMainMessage::Seek>()) {
        // The message counts seconds; the session, ticks on the store's grid.
        state.session->seek(quorel_time::ticks_from_seconds(seek->time));
    } else if (auto* parameter = message.get_if<PlaybackMainMessage::SetParameter>()) {
        CO_TRY(co_await state.renderers->set_parameter(std::move(parameter->key), std::move(parameter->value)));
        // Draws the frame at the playhead again with the new setting.
        if (state.status != PlaybackStatus::Playing) {
            state.session->seek(state.time);
        }
    } else if (auto* snapshot = message.get_if<PlaybackMainMessage::StoreSnapshot>()) {
        quorel_log::info(kHandlerTarget, "Received store snapshot, applying it...");
        co_await state.provider->set_view(std::move(snapshot->snapshot));
    } else if (auto* patch = message.get_if<PlaybackMainMessage::StorePatch>()) {
        auto applied = co_await apply_patch(state, link, std::move(patch->records));
        co_return applied;
    }
    co_return Outcome();
}

// Handles one event. Sound and HD frames return early, as they change nothing in the state; the
// others fall through to the update at the end, except an error, which ends the run.
boost::asio::awaitable<Outcome> handle_session_event(PlaybackHandlerState& state, MainLink& link,
                                                     PlaybackSessionEvent event) {
    using Event = PlaybackSessionEvent;
    if (std::holds_alternative<Event::Playing>(event.value)) {
        state.status = PlaybackStatus::Playing;
        state.audio->restart();
    } else if (std::holds_alternative<Event::Paused>(event.value)) {
        state.status = PlaybackStatus::Paused;
    } else if (std::holds_alternative<Event::End>(event.value)) {
        state.status = PlaybackStatus::End;
    } else if (auto* audio = std::get_if<Event::AudioSample>(&event.value)) {
        auto written = co_await state.audio->write(std::move(audio->sample));
        co_return written;
    } else if (auto* frame = std::get_if<Event::VideoFrame>(&event.value)) {
        // The frame goes out before its boxes, which follow in the update below.
        CO_TRY(co_await send_frame(link, frame->sample));
        state.metadata = layer_metadata(frame->metadata);
    } else if (auto* hd_frame = std::get_if<Event::HdVideoFrame>(&event.value)) {
        auto sent = co_await send_frame(link, hd_frame->sample);
        co_return sent;
    } else if (auto* time = std::get_if<Event::TimeUpdate>(&event.value)) {
        state.time = time->time;
        state.audio->clock_at(quorel_time::seconds(time->time));
    } else {
        // The last branch assumes an Error. A new kind of event without its own branch would make
        // std::get throw here.
        auto& error = std::get<Event::Error>(event.value).error;
        quorel_log::error(kHandlerTarget, "Playback error: {}", error.message);
        co_return std::unexpected(std::move(error.message));
    }
    auto sent = co_await send_update_playback(state, link);
    co_return sent;
}

// Both references are used across suspensions, so the link and the parts must live until this
// coroutine has finished.
boost::asio::awaitable<Outcome> run_handler(quorel_store::PlaybackArgs args, MainLink& link,
                                            const PlaybackParts& parts) {
    // Kept for the whole run: the HD renderer holds its own handle of the
    // second pool.
    auto pool = scoped_pool("playback-");
    auto hd_pool = scoped_pool("hdplayback-");

    quorel_log::debug(kHandlerTarget, "Waiting for store snapshot...");
    // Nothing is built before the snapshot is here, since the provider and the timeline start from
    // it.
    auto snapshot = co_await wait_for_store_snapshot(link);
    if (!snapshot) {
        co_return std::unexpected(
            with_cause("Failed to wait for store snapshot in playback service", snapshot.error()));
    }
    quorel_log::info(kHandlerTarget, "Initializing renderer for project {}", args.project_id);

    auto paths = parts.model_paths();
    if (!paths) {
        co_return std::unexpected(std::move(paths.error()));
    }
    auto options = playback_renderer_options(PlaybackOptionInputs{
        .width = quorel_store_core::bounded_render_side(args.resolution.first),
        .height = quorel_store_core::bounded_render_side(args.resolution.second),
        .quality = args.quality,
        .deep_filter_model_path = std::move(paths->deep_filter),
        .recurrent_model_path = std::move(paths->recurrent),
        .pool = pool,
        .hd_pool = std::move(hd_pool),
    });
    auto renderers = parts.spawn_renderers(std::move(options));
    if (!renderers) {
        co_return std::unexpected(std::move(renderers.error()));
    }

    // The timeline is made from this provider and the state keeps it too, so patches applied
    // through the state show up at the next refresh.
    auto provider = std::make_shared<PlaybackStoreProvider>(std::move(*snapshot), args.project_id);
    auto timeline = co_await shared::timeline::render::call_provider(provider, true);
    if (!timeline) {
        co_return std::unexpected(
            with_cause("Failed to create timeline adapter for playback service", timeline.error()));
    }
    // The renderers have the timeline before the session's first requests:
    // a paused session asks for its HD frame once per position, and a
    // renderer without a timeline would leave the paused preview without it.
    CO_TRY(co_await (*renderers)->set_timeline(timeline->timeline));
    // The session is paced by whatever sound device the output has.
    auto clock = std::make_shared<DeviceClock>();
    auto session = co_await (*renderers)->start_session(kSessionFps, clock);
    if (!session) {
        co_return std::unexpected(std::move(session.error()));
    }
    // A preview without sound still shows its video.
    PlaybackHandlerState state{
        .audio = std::make_unique<ReconnectingOutput>(parts.open_audio, &std::chrono::steady_clock::now, clock),
        .timeline = std::move(*timeline),
        .renderers = std::move(*renderers),
        .session = std::move(*session),
        .provider = std::move(provider),
    };
    auto events = state.session->take_events();
    if (!events) {
        co_return std::unexpected(std::move(events.error()));
    }
    state.duration = state.timeline.duration;
    // Tells the main side the duration before any event arrives; a paused session might not send
    // one soon.
    CO_TRY(co_await send_update_playback(state, link));

    const quorel_async::CancellationToken token = link.termination();
    for (;;) {
        // The order of the operations fixes the indexes tested below: 0 is cancellation, 1 a
        // message, 2 a session event. Reordering them means changing the std::get calls as well.
        auto next = co_await quorel_async::select(token.cancelled_op(), link.recv_op(), events->recv_op());
        Outcome handled;
        if (next.index() == 0) {
            quorel_log::debug(kHandlerTarget, "Playback handler cancelled");
            co_return Outcome();
        }
        if (next.index() == 1) {
            auto message = std::get<1>(std::move(next));
            // An empty message means the link has closed, which is a normal end and not an error;
            // the same holds for an empty session event further down.
            if (!message) {
                quorel_log::debug(kHandlerTarget, "Playback handler terminated");
                co_return Outcome();
            }
            handled = co_await handle_main_message(state, link, std::move(*message));
        } else {
            auto event = std::get<2>(std::move(next));
            if (!event) {
                quorel_log::debug(kHandlerTarget, "Playback session terminated");
                co_return Outcome();
            }
            handled = co_await handle_session_event(state, link, std::move(*event));
        }
        if (!handled) {
            co_return handled;
        }
    }
}

}  // namespace quorel::service::services::playback
