/*
 * Turns what capture and the main thread deliver into changes of one LocalCaptureState and
 * messages on the outgoing queue. Packets mark their source as ready, feed the preview and go on
 * to the recording session if there is one; main messages become numbered requests for the request
 * loop, or pause and resume the session directly. The source checks compare the clock and the
 * session's counts with limits and report what falls short. No function here is a coroutine: sends
 * are tried at once, and a message that must not be lost in a full queue is handed to send_later.
 */
#include "quorel/service/services/local_capture/routing.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "quorel_log/log.hpp"
#include "quorel_sample/audio/serialization.hpp"
#include "quorel_sample/video/serialization.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_time/tunable.hpp"

namespace quorel::service::services::local_capture {

namespace {

using namespace std::chrono_literals;
using quorel_capture::linux::capture::CapturePacket;
using Message = quorel_store::LocalCaptureServiceMessage;

// Tests shorten these three through QUOREL_TIMINGS (docs/tools.md).
// A source's first packet comes within this of its start: a camera takes a
// second or two to open, a desktop's stream as long once it is shared.
constexpr auto kInitializingSourceTimeout = 5s;
// Counts from a source's latest packet, so it applies only to one that has delivered at least
// once.
constexpr auto kReadySourceTimeout = 3s;
// Spaces out the log line alone; the status message itself goes out on each call of send_status.
constexpr auto kStatusLogInterval = 3s;

// Offers a message whose loss in a full queue is no matter of record.
Status offer(const CaptureContext& context, const Message& message) {
    // A full queue comes back as a false value, not as an error, and is dropped here without a log
    // line. TRY passes on only a failed send, which the callers return in turn.
    TRY(context.outgoing.try_send(message));
    return {};
}

// Whole seconds plus the nanoseconds, as a 32-bit number: "3.5".
float seconds_f32(Clock::duration elapsed) {
    // The cast drops the fraction, and the next line recovers it from the remainder: 3500 ms gives
    // 3 s and 500,000,000 ns, so 3.0 + 0.5.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    return static_cast<float>(seconds.count()) + static_cast<float>(nanoseconds.count()) / 1'000'000'000.0f;
}

// A full channel counts as success for the caller: the request is dropped and when_full is logged.
// Any other failure is returned as an error.
Status offer_request(const RequestSender& requests, LocalCaptureRecordingRequest request, std::string_view when_full) {
    auto offered = requests.try_send(std::move(request));
    if (offered) {
        return {};
    }
    if (offered.error().is_full()) {
        quorel_log::log(quorel_log::Level::Error, kTarget, when_full);
        return {};
    }
    return std::unexpected(std::string("Local capture request channel closed"));
}

// Once every requested source has delivered or failed, the service is ready.
Status complete_readiness(LocalCaptureState& state, const CaptureContext& context) {
    // Readiness is reached once, so later packets and failures pass through here without sending
    // another status. With an empty requested list the test below holds at the first call.
    if (state.ready) {
        return {};
    }
    // Every requested source counts, started or not: one that never
    // delivers and never fails keeps the service from being ready.
    const bool complete = std::ranges::all_of(context.requested, [&](const std::string& requested) {
        return state.ready_sources.contains(requested) || state.failed_sources.contains(requested);
    });
    if (!complete) {
        return {};
    }
    quorel_log::info(kTarget, "All sources are ready!");
    // Set before the status goes out, because send_status reads this flag to choose between Ready
    // and Initializing.
    state.ready = true;
    return send_status(state, context);
}

}  // namespace

// The least time between two previewed frames of one source. 33 ms lets through about 30 frames a
// second and 66 ms about 15. Only the video path of handle_packet asks for it, so audio blocks are
// not thinned out.
std::chrono::milliseconds preview_interval(quorel_capture::linux::SourceKind kind) {
    using Tag = quorel_capture::linux::SourceKind::Tag;
    switch (kind.tag) {
        case Tag::Camera:
            return 33ms;
        case Tag::Microphone:
            return 0ms;
        case Tag::Screen:
            return 66ms;
    }
    return 0ms;
}

// 3 lagged of 200 gives "1.50% (lagged: 3, total: 200)". A total of zero is answered with 0.00%,
// since dividing by it would print a NaN.
std::string lag_text(std::uint64_t lagged, std::uint64_t total) {
    const double percentage = total == 0 ? 0.0 : static_cast<double>(lagged) / static_cast<double>(total) * 100.0;
    return fmt::format("{:.2f}% (lagged: {}, total: {})", percentage, lagged, total);
}

// Readiness is settled first, then the packet's time is noted, then the preview is offered, and
// the session gets the sample last. An error on the way returns early, so the session does not see
// that sample.
Status handle_packet(LocalCaptureState& state, const CaptureContext& context, const CapturePacket& packet,
                     PreviewTimes& last_preview_at) {
    const auto& source = packet.source();
    const std::string& id = source->id();
    const Instant now = context.now();
    if (!state.ready) {
        // The insert succeeds only for a source's first packet, so SourceReady is tried once per
        // source. If the queue is full it is logged and not sent again, yet the source still
        // counts as ready.
        if (state.ready_sources.insert(id).second) {
            auto sent = TRY(context.outgoing.try_send(Message{Message::SourceReady{.source = id}}));
            if (!sent) {
                quorel_log::error(kTarget, "Failed to send source ready message to main thread");
            }
        }
        TRY(complete_readiness(state, context));
    }
    // Noted for each packet, previewed or not: check_source_timeouts measures silence from here,
    // and an entry in this map is what tells it that the source has ever delivered.
    state.last_packet_at.insert_or_assign(id, now);

    if (const auto* video = std::get_if<CapturePacket::Video>(&packet.value)) {
        const auto last = last_preview_at.find(id);
        if (last == last_preview_at.end() ||
            std::chrono::duration_cast<std::chrono::milliseconds>(now - last->second) >=
                preview_interval(source->kind())) {
            // The time moves on before the offer, so a preview lost in a full queue still uses up
            // its interval. With a screen at 60 frames a second, frames come at 0, 16, 33, 50 and
            // 66 ms, and the first and fifth are previewed. Frames in between are not serialized
            // at all.
            last_preview_at.insert_or_assign(id, now);
            TRY(offer(context,
                      Message{Message::PreviewVideoPacket{
                          .source = id, .packet = quorel_sample::video::serialization::serialize(*video->sample)}}));
        }
        // Kept for the recording's last frame, which lasts until its stop.
        state.last_video_samples.insert_or_assign(id, video->sample);
        // The session receives each frame, whatever the preview interval left out. It shares the
        // sample with last_video_samples.
        if (state.session) {
            return state.session->push_video_sample(id, video->sample);
        }
        return {};
    }
    // The packet is either video or audio; std::get throws if another kind is ever added without a
    // branch of its own.
    const auto& audio = std::get<CapturePacket::Audio>(packet.value);
    TRY(offer(context, Message{Message::PreviewAudioPacket{
                           .source = id, .packet = quorel_sample::audio::serialization::serialize(*audio.sample)}}));
    if (state.session) {
        return state.session->push_audio_sample(id, audio.sample);
    }
    return {};
}

// Being failed counts towards readiness as much as having delivered, so the last outstanding
// source to fail makes the service ready. It sends no error itself; the caller reports that.
Status note_failed_source(LocalCaptureState& state, const CaptureContext& context, const std::string& id,
                          std::string error) {
    state.failed_sources.insert_or_assign(id, std::move(error));
    return complete_readiness(state, context);
}

Status handle_main_message(LocalCaptureState& state, const CaptureContext& context, const RequestSender& requests,
                           quorel_store::LocalCaptureMainMessage message) {
    using Main = quorel_store::LocalCaptureMainMessage;
    if (auto* start = message.get_if<Main::StartRecording>()) {
        // Starts and stops draw their numbers from one counter, so a smaller number means an
        // earlier request. run_start_request relies on this to tell a start that a later stop has
        // cancelled.
        StartRecordingRequest request{std::move(start->source_ids), std::move(start->options), ++state.requests_made};
        return offer_request(requests, std::move(request),
                             "Local capture request channel is full, skipping start recording request");
    }
    if (message.holds<Main::StopRecording>()) {
        // A take that waits for the desktop's prompt ends at once: the prompt
        // goes, and its source fails, which readies the others.
        if (!state.session && context.give_up_asking) {
            context.give_up_asking();
        }
        // The starts made before it are cancelled now, not when the loop
        // gets to the stop: a source readied meanwhile must not start them.
        state.starts_cancelled_below = state.requests_made + 1;
        // Takes the same number that was just written as the limit. With 5 requests made, the
        // limit and this stop are both 6: a waiting start numbered 5 is below it and cancelled,
        // while the next start is 7 and runs.
        return offer_request(requests, StopRecordingRequest{++state.requests_made},
                             "Local capture request channel is full, skipping stop recording request");
    }
    // Whatever is not a start, a stop or a pause is taken as a resume below, so a new kind of
    // message needs its own branch before this line.
    const bool pause = message.holds<Main::PauseRecording>();
    if (!state.session) {
        quorel_log::log(quorel_log::Level::Warn, kTarget,
                        pause ? "Requested to pause recording, but no recording session is active"
                              : "Requested to resume recording, but no recording session is active");
    } else if (pause) {
        state.session->pause();
    } else {
        state.session->resume();
    }
    // Sent even when there was no session to pause or resume, so the main thread hears the state
    // that really holds.
    return send_status(state, context);
}

Status forward_media_updates(const LocalCaptureState& state, const CaptureContext& context,
                             quorel_store::MediaUpdate update) {
    if (!state.session) {
        quorel_log::warn(kTarget, "Media updates received, but no recording session is active");
        return {};
    }
    // The context is the current session's, which is why an update arriving without a session is
    // dropped above.
    Message message{Message::MediaUpdates{.context = state.session->context(), .updates = {std::move(update)}}};
    // Passed without a move, so the message is still whole for send_later when the queue is full.
    auto sent = TRY(context.outgoing.try_send(message));
    if (!sent) {
        quorel_log::error(kTarget, "Failed to send media updates to main thread, trying to reschedule it asynchronously");
        context.outgoing.send_later(std::move(message));
    }
    return {};
}

// Derives the status afresh from the session and the ready flag, so callers must change the state
// first. A session outranks readiness. The state is not const because the time of the last log
// line is kept in it.
Status send_status(LocalCaptureState& state, const CaptureContext& context) {
    using quorel_store::LocalCaptureStatus;
    LocalCaptureStatus status;
    if (!state.session) {
        status = state.ready ? LocalCaptureStatus{LocalCaptureStatus::Ready{}}
                             : LocalCaptureStatus{LocalCaptureStatus::Initializing{}};
    } else if (state.session->is_paused()) {
        status = LocalCaptureStatus{LocalCaptureStatus::Paused{.time = state.session->recorded_seconds()}};
    } else {
        status = LocalCaptureStatus{LocalCaptureStatus::Recording{.time = state.session->recorded_seconds()}};
    }
    auto sent = TRY(context.outgoing.try_send(Message{Message::StatusUpdate{.status = status}}));
    if (!sent) {
        quorel_log::warn(kTarget, "Failed to send local capture status update to main thread");
    }
    const Instant now = context.now();
    // The first call logs, as no time is set yet; after that a line needs more than the interval
    // to have passed.
    if (state.last_status_log &&
        now - *state.last_status_log <= quorel_time::tunable("local_capture_status_log_interval", kStatusLogInterval)) {
        return {};
    }
    if (quorel_log::level_enabled(quorel_log::Level::Info)) {
        quorel_log::info(kTarget, "Local capture status: {}, lagged packets: {}", quorel_store::debug_text(status),
                         lag_text(state.lagged, state.total));
    }
    state.last_status_log = now;
    return {};
}

// Used both for sources left out of a new take and for those that failed during one. Each failure
// goes out as its own message.
Status report_source_failures(const CaptureContext& context,
                              std::vector<record::RecordingSession::SourceFailure> failures) {
    for (auto& failure : failures) {
        quorel_store::LocalCaptureError error{std::move(failure.error)};
        // A failed write takes the place of the source's own error, so one message is sent per
        // failure and it names the file problem.
        if (failure.write_error) {
            error = quorel_store::LocalCaptureError{
                quorel_store::LocalCaptureError::FileFailed{.text = std::move(*failure.write_error)}};
        }
        Message message{Message::ErrorPacket{.source = failure.source_id, .error = std::move(error)}};
        auto sent = TRY(context.outgoing.try_send(message));
        if (!sent) {
            context.outgoing.send_later(std::move(message));
        }
    }
    return {};
}

Status send_error_packet(const CaptureContext& context, const quorel_capture::linux::capture::CaptureErrorPacket& packet) {
    std::optional<std::string> source;
    // An error that belongs to no source goes out with an empty source field.
    if (packet.source) {
        source = packet.source->id();
    }
    Message message{Message::ErrorPacket{.source = std::move(source),
                                         .error = quorel_store::LocalCaptureError{packet.error->message}}};
    auto sent = TRY(context.outgoing.try_send(message));
    // A capture error is told once: a queue full of previews must not cost it.
    if (!sent) {
        quorel_log::error(kTarget,
                          "Failed to send local capture error packet to main thread, trying to reschedule it asynchronously");
        context.outgoing.send_later(std::move(message));
    }
    return {};
}

// The order of the tests matters: a missing permission explains the silence whatever the stage or
// kind, and a shared desktop stream is told apart from a screen that merely sends nothing.
std::string silence_cause(const LocalCaptureSource& source, quorel_capture::linux::capture::screen::SharingStage stage) {
    using Tag = quorel_capture::linux::SourceKind::Tag;
    const std::string& name = source.source->name();
    if (!source.authorized) {
        return fmt::format("Permission to record {} was not given", name);
    }
    if (stage == quorel_capture::linux::capture::screen::SharingStage::Shared) {
        return "The desktop shares the screen but sends no picture";
    }
    switch (source.source->kind().tag) {
        case Tag::Camera:
            return fmt::format("Camera {} is open but sends no picture", name);
        case Tag::Microphone:
            return fmt::format("Microphone {} is open but sends no sound", name);
        case Tag::Screen:
            break;
    }
    return fmt::format("Screen {} sends no picture", name);
}

// Meant to be run on every tick. A source that has delivered is held to the ready limit; one that
// has not is held to the initializing limit, unless it has failed, its prompt is open or its
// window is away.
Status check_source_timeouts(const std::vector<LocalCaptureSource>& sources, LocalCaptureState& state,
                             const CaptureContext& context, Instant capture_started_at) {
    using quorel_capture::linux::capture::screen::SharingStage;
    using quorel_store::LocalCaptureError;
    const Instant now = context.now();
    for (const LocalCaptureSource& entry : sources) {
        const std::string& id = entry.source->id();
        if (const auto last = state.last_packet_at.find(id); last != state.last_packet_at.end()) {
            // Nothing remembers a report: a silent source is reported on
            // every tick until it delivers.
            if (const auto elapsed = now - last->second;
                elapsed > quorel_time::tunable("ready_source_timeout", kReadySourceTimeout)) {
                quorel_log::error(kTarget, "ready source {} did not send any packet for {} seconds", id,
                                  seconds_f32(elapsed));
                if (auto sent = offer(context, Message{Message::ErrorPacket{
                                                   .source = id,
                                                   .error = LocalCaptureError{LocalCaptureError::ReadySourcePacketTimeout{}}}});
                    !sent) {
                    return sent;
                }
            }
            // A source that has delivered once never reaches the initializing checks below, and is
            // not marked as failed here.
            continue;
        }
        // One that failed before it delivered was reported with its failure,
        // which a time-out would only cover up.
        if (state.failed_sources.contains(id)) {
            continue;
        }
        const SharingStage stage = context.sharing_stage ? context.sharing_stage(id) : SharingStage::None;
        if (stage == SharingStage::Asking) {
            // However long the user takes: the prompt is theirs to answer,
            // and a stop closes it.
            if (state.asked_until.insert_or_assign(id, now).second) {
                quorel_log::warn(kTarget, "Source {} waits for the desktop's screen-sharing prompt to be answered", id);
            }
            continue;
        }
        // A window away sends nothing on purpose, however long it is away.
        if (context.visibility_changes && context.visibility_changes(id) % 2 == 1) {
            state.asked_until.insert_or_assign(id, now);
            continue;
        }
        const auto asked = state.asked_until.find(id);
        // The wait starts anew from the last tick that saw the prompt open or the window away.
        // With a limit of 5 s, a prompt last seen open at 40 s gives its source until 45 s, not 5
        // s after capture started.
        const Instant waited_from = asked == state.asked_until.end() ? capture_started_at : asked->second;
        const auto elapsed = now - waited_from;
        if (elapsed <= quorel_time::tunable("initializing_source_timeout", kInitializingSourceTimeout)) {
            continue;
        }
        quorel_log::error(kTarget, "initializing source {} did not send any packet for {} seconds", id,
                          seconds_f32(elapsed));
        std::string cause = silence_cause(entry, stage);
        // Told once and settled: the others are ready without it, and a take
        // records them and leaves it out.
        Message message{Message::ErrorPacket{.source = id, .error = LocalCaptureError{cause}}};
        auto sent = TRY(context.outgoing.try_send(message));
        if (!sent) {
            context.outgoing.send_later(std::move(message));
        }
        // Moves the cause only now, since the message above took a copy. The entry this makes in
        // failed_sources stops the next tick from reporting the source again, and may make the
        // service ready.
        if (Status noted = note_failed_source(state, context, id, std::move(cause)); !noted) {
            return noted;
        }
    }
    return {};
}

// Which sources fell short is the session's judgement; it is given the visibility counts to work
// with. Without a session there is nothing to measure.
Status check_source_rates(LocalCaptureState& state, const CaptureContext& context) {
    if (!state.session) {
        return {};
    }
    for (const auto& shortfall : state.session->rate_shortfalls(context.visibility_changes)) {
        std::string text = fmt::format("Source {} wrote {} of {} frames in {:.1f} s", shortfall.source_id,
                                       shortfall.written, shortfall.expected, shortfall.seconds);
        // Logged before the text is moved into the message. It is passed as an argument because a
        // brace in a source's id would otherwise be read as formatting.
        quorel_log::warn(kTarget, "{}", text);
        // Lost in a full queue like the time-outs: the next spell reports again.
        if (auto sent = offer(context, Message{Message::ErrorPacket{
                                           .source = shortfall.source_id,
                                           .error = quorel_store::LocalCaptureError{
                                               quorel_store::LocalCaptureError::SourceBelowRate{.text = std::move(text)}}}});
            !sent) {
            return sent;
        }
    }
    return {};
}

}  // namespace quorel::service::services::local_capture
