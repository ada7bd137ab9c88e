#pragma once

// The playback session: the clock of a preview. A service hands it its video,
// audio and HD video sources; the session registers a lane with each, asks
// them for samples, keeps its clock (paused, waiting for samples, playing)
// and hands the service the due frames and samples, status and time as
// events. Play, pause and seek never wait.
//
//     std::vector<std::shared_ptr<VideoPlaybackSource>> video{decoder};   // not inside the co_await (g++ 12)
//     auto session = co_await PlaybackSession::start(std::move(video), {}, {}, 30);
//     auto events = session->take_events().value();
//     session->seek(12.5);
//     session->play();
//     while (auto event = co_await events.recv()) { ... }   // ends with the session

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/cancellation.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_playback/channel.hpp"
#include "quorel_playback/clock.hpp"
#include "quorel_playback/error.hpp"
#include "quorel_playback/source.hpp"
#include "quorel_time/ticks.hpp"

namespace quorel_playback::session {

struct PlaybackSessionRequest {
    struct Play {};
    struct Pause {};
    struct Seek {
        quorel_time::Ticks time;
    };
    std::variant<Play, Pause, Seek> value;
};

struct PlaybackSessionEvent {
    struct Playing {};
    struct Paused {};
    // Every video and audio source reported the end of its media.
    struct End {};
    struct AudioSample {
        std::string source_id;
        channel::AudioSamplePtr sample;
    };
    struct VideoFrame {
        std::string source_id;
        channel::VideoSamplePtr sample;
        channel::FrameMetadataPtr metadata;
    };
    struct HdVideoFrame {
        std::string source_id;
        channel::VideoSamplePtr sample;
    };
    struct TimeUpdate {
        quorel_time::Ticks time;
    };
    struct Error {
        quorel_playback::Error error;
    };

    // In this order: the index is the event's number.
    std::variant<Playing, Paused, End, AudioSample, VideoFrame, HdVideoFrame, TimeUpdate, Error> value;
};

// Requests sent and not yet taken by the session task. The request channel
// hands a request straight to a task that waits for one, which would free
// its slot before the task has even run; this count holds the slot until the
// task takes the request, so that four requests in a row fill the channel.
using RequestCount = std::atomic<std::size_t>;

inline constexpr std::size_t kEventCapacity = 16;
inline constexpr std::size_t kRequestCapacity = 4;
inline constexpr std::size_t kVideoLaneCapacity = 30;
inline constexpr std::size_t kHdVideoLaneCapacity = 2;
inline constexpr std::size_t kAudioLaneCapacity = 15;

// Held by one service task. Dropping it ends the session task.
class PlaybackSession {
public:
    // Registers a lane with every source (video, then HD video, then audio;
    // each in list order) and starts the session task on the calling
    // coroutine's executor. Fails with the first failing registration, and
    // for `fps` outside 1 to 1000. `clock` is where the session reads the
    // present instant.
    static boost::asio::awaitable<std::expected<PlaybackSession, Error>> start(
        std::vector<std::shared_ptr<VideoPlaybackSource>> video_sources,
        std::vector<std::shared_ptr<AudioPlaybackSource>> audio_sources,
        std::vector<std::shared_ptr<HdVideoPlaybackSource>> hd_video_sources, std::uint32_t fps,
        std::shared_ptr<const MonotonicClock> clock = MonotonicClock::steady());

    PlaybackSession(PlaybackSession&& other) noexcept;
    PlaybackSession& operator=(PlaybackSession&&) = delete;
    ~PlaybackSession();

    // The events, once; they end when the session task has ended. Later
    // calls fail with "events already taken".
    std::expected<quorel_async::mpsc::Receiver<PlaybackSessionEvent>, Error> take_events();

    // Each queues its request without waiting. A full request queue (4) or
    // an ended session loses the request, with an error logged.
    void play();
    void pause();
    void seek(quorel_time::Ticks time);

private:
    PlaybackSession(quorel_async::CancellationToken cancel,
                    quorel_async::mpsc::Sender<PlaybackSessionRequest> request_tx,
                    quorel_async::mpsc::Receiver<PlaybackSessionEvent> events,
                    std::shared_ptr<RequestCount> queued_requests);

    void send_request(PlaybackSessionRequest request, const char* verb);

    quorel_async::CancellationToken cancel_;
    quorel_async::mpsc::Sender<PlaybackSessionRequest> request_tx_;
    std::shared_ptr<RequestCount> queued_requests_;
    std::optional<quorel_async::mpsc::Receiver<PlaybackSessionEvent>> events_;
    bool moved_from_ = false;
};

}  // namespace quorel_playback::session
