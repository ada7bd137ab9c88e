/*
 * Runs the decoder of one media on a thread of its own and gives playback an asynchronous handle
 * to it. `MediaSession::create` opens a bounded request channel and starts the thread; the
 * session's methods only queue requests, so their success means queued, not carried out.
 * `decoder_loop` takes the requests one by one and passes them to `DecoderState`, which owns the
 * decoder and the two lanes and answers a load, a seek or a request with a decode pass. Callers
 * count time from the start offset while the decoder counts from the start of the file, so times
 * are shifted on the way in and again on the way out.
 */
#include "quorel/service/services/player/session.hpp"

#include <cmath>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "quorel_async/runtime.hpp"
#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sample/audio.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_time/ticks.hpp"
#include "quorel_time/time.hpp"
#include "service/thread_ends.hpp"

namespace quorel::service::services::player::session {

namespace {

using quorel_playback::channel::AudioSourceItem;
using quorel_playback::channel::Sender;
using quorel_playback::channel::VideoSourceItem;

// The offset as whole nanoseconds, as a media time is moved by it; one that
// was not refused earlier moves nothing.
quorel_time::Duration offset_duration(double start_offset) {
    // The cast below is undefined for a double that is negative, not finite or too large for 64
    // bits, so the value has to pass this check first.
    if (!valid_start_offset(start_offset)) {
        return quorel_time::Duration{0, 0};
    }
    // A fraction below one nanosecond is cut off. An offset of 1.5 becomes 1'500'000'000, which
    // splits into 1 second and 500'000'000 nanoseconds.
    const auto nanoseconds = static_cast<std::uint64_t>(start_offset * 1e9);
    return quorel_time::Duration{nanoseconds / 1'000'000'000U, static_cast<std::uint32_t>(nanoseconds % 1'000'000'000U)};
}

// All that one decoder thread knows between two requests. It keeps references to the media id, the
// pool and the factory, so the caller of `decoder_loop` has to keep those alive until the loop
// returns. Nothing here is locked: the state is a local of the loop and stays on its thread.
class DecoderState {
public:
    DecoderState(const std::string& media_id, double start_offset, const quorel_shared_pool::ProducerPool& pool,
                 const DecoderFactory& create_decoder)
        : media_id_(media_id),
          start_offset_(valid_start_offset(start_offset) ? start_offset : 0.0),
          offset_(offset_duration(start_offset)),
          pool_(pool),
          create_decoder_(create_decoder) {}

    // False once the loop is to end with success.
    std::expected<bool, std::string> handle(DecoderRequest request) {
        // Overload resolution picks the `on` for the request's type, so a new kind of request does
        // not compile until it has one. True keeps the loop going, and an error ends it and
        // becomes the thread's panic.
        return std::visit([this](auto& value) { return on(std::move(value)); }, request.value);
    }

private:
    std::expected<bool, std::string> on(DecoderRequest::Load load) {
        // The old decoder goes before the new one is made, so the two never hold their resources
        // at the same time.
        decoder_.reset();
        quorel_decode::DecoderOptions options;
        options.path = std::move(load.location);
        options.shared_pool = pool_;
        auto created = create_decoder_(std::move(options));
        if (!created) {
            return std::unexpected("Failed to create decoder for new media: " + created.error().message);
        }
        decoder_ = std::move(*created);
        // The decoder is placed at the start offset, which is time 0 for the session.
        if (auto sought = decoder_->seek(quorel_time::ticks_from_seconds(start_offset_)); !sought) {
            return std::unexpected(std::move(sought.error().message));
        }
        // A skip left from an earlier seek would drop the opening audio of the new media. The pass
        // that follows does nothing while no lane is registered; a later seek or request then
        // starts the decoding.
        audio_skip_ = 0.0;
        return decode_pass();
    }

    // Registering starts no decoding by itself; the lane is filled from the next load, seek or
    // request on.
    std::expected<bool, std::string> on(DecoderRequest::RegisterVideoSource registration) {
        hold(video_, std::move(registration.sender), "Video");
        return true;
    }

    std::expected<bool, std::string> on(DecoderRequest::RegisterAudioSource registration) {
        hold(audio_, std::move(registration.sender), "Audio");
        return true;
    }

    // The first lane registered stays; a later one is dropped at once.
    template <class Item>
    void hold(std::optional<Sender<Item>>& held, Sender<Item> sender, std::string_view kind) const {
        if (held) {
            quorel_log::warn(kTarget, "{} source already registered, ignoring new registration (media_id={})", kind,
                             media_id_);
        } else {
            held.emplace(std::move(sender));
        }
    }

    std::expected<bool, std::string> on(DecoderRequest::Seek seek) {
        // One decoder feeds both lanes, so a seek that arrives a second time with the same id must
        // not move it again. The last id starts at 0, so a first seek with id 0 counts as already
        // done.
        if (!decoder_ || seek.seek_id == last_seek_id_) {
            return true;
        }
        // Session time goes back to media time here: a seek to 12.0 with a start offset of 2.5
        // sends the decoder to 14.5.
        if (auto sought = decoder_->seek(quorel_time::ticks_from_seconds(seek.time + start_offset_)); !sought) {
            return std::unexpected(std::move(sought.error().message));
        }
        // Kept without the offset, because `deliver` compares it with session times. This and the
        // id have to be set before the pass, which uses both for the samples it sends.
        audio_skip_ = seek.time;
        last_seek_id_ = seek.seek_id;
        return decode_pass();
    }

    std::expected<bool, std::string> on(DecoderRequest::Request request) {
        if (!decoder_) {
            return true;
        }
        // No seek here: decoding goes on from where it stopped, and only audio that starts before
        // the requested time is dropped.
        audio_skip_ = request.time;
        return decode_pass();
    }

    std::expected<bool, std::string> on(DecoderRequest::Terminate) {
        quorel_log::debug(kTarget, "Decoder termination request received, terminating decoder (media_id={})",
                          media_id_);
        // False ends the loop as a success, so the thread finishes without a panic.
        return false;
    }

    // Decodes while every held lane has room for two more items.
    std::expected<bool, std::string> decode_pass() {
        for (;;) {
            // Without a lane, samples would be decoded only to be thrown away, and the decoder
            // would have moved past them.
            if (!video_ && !audio_) {
                return true;
            }
            // The kind of the next sample is not known before it is decoded, so both lanes need
            // room. With 5 places free for video and 1 for audio the pass stops, and the loop can
            // take the next request. The margin also leaves a place in each held lane for its end
            // marker.
            if ((video_ && video_->capacity() < 2) || (audio_ && audio_->capacity() < 2)) {
                return true;
            }
            auto next = decoder_->next();
            // A read error does not end the thread: the lanes get their ends as at the end of the
            // media, and a later seek can still be served.
            if (!next) {
                quorel_log::error(kTarget,
                                  "Failed to read sample from decoder (media_id={}), sending EOF to video and audio: {}",
                                  media_id_, next.error().message);
                return send_ends();
            }
            if (!*next) {
                return send_ends();
            }
            // A sample that cannot be delivered, because its lane's send fails or its time cannot
            // be shifted, ends the loop with an error.
            auto delivered = std::visit([this](auto& sample) { return deliver(std::move(sample)); }, **next);
            if (!delivered) {
                return std::unexpected(std::move(delivered.error()));
            }
        }
    }

    // Moves a media time to session time: with an offset of 2.5 seconds, a sample at 14.5 is
    // passed on as 12.0.
    std::expected<quorel_time::Time, std::string> session_time(quorel_time::Time time) const {
        auto moved = time.checked_sub_duration(offset_);
        if (!moved) {
            return std::unexpected(std::move(moved.error().message));
        }
        return *moved;
    }

    // Unlike audio, frames that lie before the seek target are not dropped here; they go out with
    // their time and the seek's id.
    std::expected<void, std::string> deliver(std::shared_ptr<const quorel_sample::VideoSample> frame) {
        auto time = TRY(session_time(frame->time()));
        auto retimed = std::make_shared<const quorel_sample::video::RetimedVideoSample>(std::move(frame), time);
        if (!video_) {
            quorel_log::warn(kTarget, "No video source registered, ignoring decoder request (media_id={})", media_id_);
            return {};
        }
        // The id of the last seek goes with each item, so the receiver can tell what was decoded
        // before a seek from what came after it.
        auto sent = video_->send_blocking(VideoSourceItem::frame(last_seek_id_, std::move(retimed)));
        if (!sent) {
            return std::unexpected(sent.error().message());
        }
        return {};
    }

    std::expected<void, std::string> deliver(std::shared_ptr<const quorel_sample::AudioSample> block) {
        const auto time = TRY(session_time(block->time()));
        const double start = static_cast<double>(time.value) / static_cast<double>(time.timescale);
        // Whole blocks are dropped by their start alone. With a skip of 12.0, a block starting at
        // 11.99 goes even if it reaches past 12.0, and one starting at exactly 12.0 is kept.
        if (audio_skip_ > start) {
            quorel_log::debug(kTarget, "Skipping audio sample with time {} (media_id={})", start, media_id_);
            return {};
        }
        auto retimed = std::make_shared<const quorel_sample::audio::RetimedAudioSample>(std::move(block), time);
        if (!audio_) {
            quorel_log::warn(kTarget, "No audio source registered, ignoring decoder request (media_id={})", media_id_);
            return {};
        }
        auto sent = audio_->send_blocking(AudioSourceItem::sample(last_seek_id_, std::move(retimed)));
        if (!sent) {
            return std::unexpected(sent.error().message());
        }
        return {};
    }

    // Video first, then audio.
    std::expected<bool, std::string> send_ends() {
        // A lane that is not registered gets no end, also not when it registers later, unless
        // another pass reaches the end again.
        if (video_) {
            if (auto sent = video_->send_blocking(VideoSourceItem::end(last_seek_id_)); !sent) {
                return std::unexpected(sent.error().message());
            }
        }
        if (audio_) {
            if (auto sent = audio_->send_blocking(AudioSourceItem::end(last_seek_id_)); !sent) {
                return std::unexpected(sent.error().message());
            }
        }
        return true;
    }

    const std::string& media_id_;
    const double start_offset_;
    const quorel_time::Duration offset_;
    const quorel_shared_pool::ProducerPool& pool_;
    const DecoderFactory& create_decoder_;
    std::unique_ptr<quorel_decode::Decoder> decoder_;
    std::optional<Sender<VideoSourceItem>> video_;
    std::optional<Sender<AudioSourceItem>> audio_;
    // Survives a load, so samples of newly loaded media carry the id of the seek before it.
    std::uint32_t last_seek_id_ = 0;
    // In seconds of session time, that is, without the start offset.
    double audio_skip_ = 0.0;
};

}  // namespace

// Returns success on a terminate request or a closed channel, and an error on the first request
// that fails. Requests are handled strictly in turn, so a terminate waits for the decode pass in
// progress.
std::expected<void, std::string> decoder_loop(const std::string& media_id, double start_offset,
                                              const quorel_shared_pool::ProducerPool& pool,
                                              quorel_async::mpsc::Receiver<DecoderRequest>& requests,
                                              const DecoderFactory& create_decoder) {
    DecoderState state(media_id, start_offset, pool, create_decoder);
    for (;;) {
        auto request = requests.blocking_recv();
        if (!request) {
            quorel_log::debug(kTarget, "Decoder request channel closed, terminating decoder (media_id={})", media_id);
            return {};
        }
        auto handled = TRY(state.handle(std::move(*request)));
        if (!handled) {
            return {};
        }
    }
}

// Takes its arguments by value because the loop and its state only refer to them; they live here
// until the loop is done.
void decoder_thread(std::string media_id, double start_offset, quorel_shared_pool::ProducerPool pool,
                    quorel_async::mpsc::Receiver<DecoderRequest> requests, DecoderFactory create_decoder) {
    auto ended = decoder_loop(media_id, start_offset, pool, requests, create_decoder);
    if (!ended) {
        quorel_panic::panic("Failed to run decoder: {}", ended.error());
    }
}

// The sender is a parameter by value, so it lives in the coroutine and outlasts the session that
// started it.
boost::asio::awaitable<void> terminate_task(quorel_async::mpsc::Sender<DecoderRequest> requests) {
    // A decoder that is gone already needs no notice.
    DecoderRequest terminate{DecoderRequest::Terminate{}};
    auto sent = co_await requests.send(std::move(terminate));
    (void)sent;
}

std::expected<std::shared_ptr<MediaSession>, std::string> MediaSession::create(std::string media_id,
                                                                               quorel_shared_pool::ProducerPool pool,
                                                                               double start_offset,
                                                                               boost::asio::any_io_executor executor,
                                                                               DecoderFactory create_decoder) {
    // An offset that is not valid is replaced by 0 rather than refused. What the function does
    // report is a thread that could not be started; a decoder that cannot be created shows only
    // once a load is handled.
    if (!valid_start_offset(start_offset)) {
        start_offset = 0.0;
    }
    auto [sender, receiver] = quorel_async::mpsc::channel<DecoderRequest>(kRequestCapacity);
    quorel_async::CancellationToken thread_ended;
    try {
        // The thread's body is a copyable function: the receiver goes in shared.
        auto held = std::make_shared<quorel_async::mpsc::Receiver<DecoderRequest>>(std::move(receiver));
        // `media_id` is copied into the thread because the session takes the original below.
        // `thread_ended` is copied too, so the mark set in the thread is seen through the
        // session's token.
        std::jthread thread = quorel_sys::spawn_thread(
            "decoder-" + media_id, [media_id, start_offset, pool = std::move(pool), held,
                                    create_decoder = std::move(create_decoder), thread_ended]() mutable {
                // After the loop's panic report too, and once the thread's
                // pool and channel ends are gone.
                const thread_ends::EndMark ended(thread_ended);
                decoder_thread(std::move(media_id), start_offset, std::move(pool), std::move(*held),
                               std::move(create_decoder));
            });
        // Never joined: the thread ends on its own once told to, and says so
        // through `thread_ended`, which the service waits on; its holder lets
        // go on a runtime thread, which must not wait for a decode.
        thread.detach();
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
    return std::shared_ptr<MediaSession>(
        new MediaSession(std::move(media_id), std::move(sender), std::move(executor), std::move(thread_ended)));
}

// A destructor cannot await, so the notice is sent by a task on the session's executor, which has
// to be still running for the thread to get it.
MediaSession::~MediaSession() {
    // Nobody waits for the notice: it holds its own sender until it is sent.
    quorel_async::JoinHandle<void> notice = quorel_async::spawn(executor_, terminate_task(requests_));
    (void)notice;
}

boost::asio::awaitable<std::expected<void, std::string>> MediaSession::load(std::string location) const {
    // g++ 12 destroys a temporary built inside a co_await twice: built first.
    DecoderRequest request{DecoderRequest::Load{std::move(location)}};
    auto sent = co_await requests_.send(std::move(request));
    if (!sent) {
        co_return std::unexpected(std::string(sent.error().message()));
    }
    co_return std::expected<void, std::string>();
}

// The request is a parameter by value, so it stays alive in the coroutine while the send is
// suspended. The methods below return this awaitable unstarted, and it uses `requests_`, so the
// session has to outlive it.
MediaSession::SourceResult MediaSession::queue(DecoderRequest request) const {
    auto sent = co_await requests_.send(std::move(request));
    if (!sent) {
        co_return std::unexpected(quorel_playback::Error{std::string(sent.error().message())});
    }
    co_return std::expected<void, quorel_playback::Error>();
}

// The decoder thread counts the media's seconds, as its start offset does.
MediaSession::SourceResult MediaSession::seek(PlaybackLane, quorel_time::Ticks time, std::uint32_t seek_id) {
    // The lane is ignored, since a seek moves the one decoder for both. When each lane asks with
    // the same `seek_id`, `DecoderState` carries out the first and skips the second.
    return queue(DecoderRequest{DecoderRequest::Seek{quorel_time::seconds(time), seek_id}});
}

MediaSession::SourceResult MediaSession::request(PlaybackLane, quorel_time::Ticks time) {
    return queue(DecoderRequest{DecoderRequest::Request{quorel_time::seconds(time)}});
}

// The lane travels through the same queue as the other requests, so it is held only once the
// thread reaches it. A seek queued earlier does not fill it.
MediaSession::SourceResult MediaSession::register_sender(Sender<VideoSourceItem> sender) {
    return queue(DecoderRequest{DecoderRequest::RegisterVideoSource{std::move(sender)}});
}

MediaSession::SourceResult MediaSession::register_sender(Sender<AudioSourceItem> sender) {
    return queue(DecoderRequest{DecoderRequest::RegisterAudioSource{std::move(sender)}});
}

}  // namespace quorel::service::services::player::session
