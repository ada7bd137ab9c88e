#pragma once

// One media of a player: a decoder thread ("decoder-" and the media id) that
// opens the media's file, decodes it into the player's pool and feeds the
// playback session's lanes. Everything reaches the thread through one bounded
// request channel, handled in arrival order; the thread blocks on it and on
// the lanes, never the runtime. Towards the playback session a media session
// is one video or audio source.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorel_async/cancellation.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_decode/decoder.hpp"
#include "quorel_playback/channel.hpp"
#include "quorel_playback/source.hpp"
#include "quorel_shared_pool/producer.hpp"

namespace quorel::service::services::player::session {

inline constexpr std::string_view kTarget = "quorel::service::services::player::session";
inline constexpr std::size_t kRequestCapacity = 8;

struct DecoderRequest {
    struct Load {
        std::string location;
    };
    struct RegisterVideoSource {
        quorel_playback::channel::Sender<quorel_playback::channel::VideoSourceItem> sender;
    };
    struct RegisterAudioSource {
        quorel_playback::channel::Sender<quorel_playback::channel::AudioSourceItem> sender;
    };
    // Times are session times: seconds from the media's start offset.
    struct Seek {
        double time = 0.0;
        std::uint32_t seek_id = 0;
    };
    struct Request {
        double time = 0.0;
    };
    struct Terminate {};

    std::variant<Load, RegisterVideoSource, RegisterAudioSource, Seek, Request, Terminate> value;
};

// A media's start offset in a session: whole seconds that a media time can
// be moved by. NaN, a negative value or one past a few years is refused where
// it enters (the registration) and read as 0 below it.
inline constexpr double kMaxStartOffset = 1e8;
inline bool valid_start_offset(double start_offset) {
    return start_offset >= 0.0 && start_offset <= kMaxStartOffset;
}

// How a `Load` opens its file; tests put decoders of their own here.
using DecoderFactory = std::function<std::expected<std::unique_ptr<quorel_decode::Decoder>, quorel_decode::DecodeError>(
    quorel_decode::DecoderOptions)>;

// Serves requests until `Terminate` or until every sender is gone; fails on
// what leaves the media unusable (no decoder for a load, a refused seek, a
// lane that is gone).
std::expected<void, std::string> decoder_loop(const std::string& media_id, double start_offset,
                                              const quorel_shared_pool::ProducerPool& pool,
                                              quorel_async::mpsc::Receiver<DecoderRequest>& requests,
                                              const DecoderFactory& create_decoder);

// The decoder thread's body: the loop, and a failure of it as a panic of
// this thread alone ("Failed to run decoder: " and the error).
void decoder_thread(std::string media_id, double start_offset, quorel_shared_pool::ProducerPool pool,
                    quorel_async::mpsc::Receiver<DecoderRequest> requests, DecoderFactory create_decoder);

// Sends `Terminate` once the channel has room; a decoder already gone is no
// failure.
boost::asio::awaitable<void> terminate_task(quorel_async::mpsc::Sender<DecoderRequest> requests);

class MediaSession final : public quorel_playback::session::VideoPlaybackSource,
                           public quorel_playback::session::AudioPlaybackSource {
public:
    using SourceResult = quorel_playback::session::SourceResult;
    using PlaybackLane = quorel_playback::session::PlaybackLane;

    // Starts the decoder thread; fails only when the thread cannot start.
    // `executor` is the runtime the session is released on: its terminate
    // task runs there. A negative or non-finite start offset counts as 0.
    static std::expected<std::shared_ptr<MediaSession>, std::string> create(
        std::string media_id, quorel_shared_pool::ProducerPool pool, double start_offset,
        boost::asio::any_io_executor executor, DecoderFactory create_decoder = quorel_decode::create_decoder);

    MediaSession(const MediaSession&) = delete;
    MediaSession& operator=(const MediaSession&) = delete;
    // Tells the decoder thread to end, after what is queued, without waiting.
    ~MediaSession() override;

    // Queues the opening of the media's file; fails with "channel closed"
    // once the decoder thread has ended.
    boost::asio::awaitable<std::expected<void, std::string>> load(std::string location) const;

    // Cancelled by the decoder thread as the last of its work, however it
    // ended: the player's service waits for it before its process may end.
    const quorel_async::CancellationToken& thread_ended() const { return thread_ended_; }

    std::string id() const override { return media_id_; }
    SourceResult seek(PlaybackLane lane, quorel_time::Ticks time, std::uint32_t seek_id) override;
    SourceResult request(PlaybackLane lane, quorel_time::Ticks time) override;
    SourceResult register_sender(
        quorel_playback::channel::Sender<quorel_playback::channel::VideoSourceItem> sender) override;
    SourceResult register_sender(
        quorel_playback::channel::Sender<quorel_playback::channel::AudioSourceItem> sender) override;

private:
    MediaSession(std::string media_id, quorel_async::mpsc::Sender<DecoderRequest> requests,
                 boost::asio::any_io_executor executor, quorel_async::CancellationToken thread_ended)
        : media_id_(std::move(media_id)),
          requests_(std::move(requests)),
          executor_(std::move(executor)),
          thread_ended_(std::move(thread_ended)) {}

    SourceResult queue(DecoderRequest request) const;

    std::string media_id_;
    quorel_async::mpsc::Sender<DecoderRequest> requests_;
    boost::asio::any_io_executor executor_;
    quorel_async::CancellationToken thread_ended_;
};

}  // namespace quorel::service::services::player::session
