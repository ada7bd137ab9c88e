#pragma once

// One thread per recorded source that owns the source's encoder: the
// recording session runs on the handler's task and never calls an encoder,
// whose calls block; it talks to the worker through two bounded channels.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "quorel_async/mpsc.hpp"
#include "quorel_encode/encoder.hpp"
#include "quorel_sample/audio.hpp"
#include "quorel_sample/video.hpp"

namespace quorel::service::services::local_capture::record::encoder {

inline constexpr std::string_view kTarget = "quorel::service::services::local_capture::record::encoder";

// Bounds how far encoding may lag behind capture for one source: some 20
// frames of a video source, which a busy machine may drop rather than fall
// behind; 5 s of a microphone's 10-ms blocks, which are never dropped while
// the encoder is merely slow for a while.
inline constexpr std::size_t kChannelCapacity = 20;
inline constexpr std::size_t kAudioChannelCapacity = 500;

// A video frame that waited this long behind a newer one is dropped before
// its encoder instead of encoded late: with a keyframe, and so a fragment,
// each half second and a few frames inside the encoder, the file on disk then
// stays within a second of the capture, all that a kill may cost, also when
// the encoder cannot keep up.
inline constexpr double kStaleFrameSeconds = 0.25;

// What a session and its worker share of a video source's frames: when the
// newest frame was queued (by the session's clock, which a test drives), and
// how many the worker dropped for having waited too long behind it. The worker never drops the
// first frame, which sets the file's start, nor any once `keep_all` was
// called: the frames of a stop have no newer ones to make room for. The
// session's thread calls `queued`, `keep_all` and `dropped`, the worker's
// thread `fresh`; `mutex_` guards all three fields, each call holding it for
// a comparison only.
class FrameAges {
public:
    void queued(double seconds);
    // Whether the worker is to encode a frame of `seconds`; a stale one is
    // counted as dropped.
    bool fresh(double seconds);
    void keep_all();
    std::uint64_t dropped() const;

private:
    mutable std::mutex mutex_;
    std::optional<double> newest_;
    bool keep_all_ = false;
    std::uint64_t dropped_ = 0;
};

struct EncodeVideo {
    std::shared_ptr<const quorel_sample::VideoSample> sample;
    // When the session queued it, in seconds of the session's clock.
    double queued_at = 0;
};
struct EncodeAudio {
    std::shared_ptr<const quorel_sample::AudioSample> sample;
};
struct Finalize {};
using EncodeRequest = std::variant<EncodeVideo, EncodeAudio, Finalize>;

struct InitializationSuccess {};
struct InitializationError {
    std::string error;
};
struct FinalizationSuccess {};
struct FinalizationError {
    std::string error;
};
struct WorkerCrashed {};
// A sample could not be encoded or written: the file was ended where it got
// and the worker ended; `error` tells what failed and why. `kept`: the
// seconds the file plays, when what reached it plays at all.
// `write_error`: the file itself could not be written (a full disk), with
// the system's text ("No space left on device"); none for any other failure
// (a refused sample, the codec's error), which the user is to hear of at once.
struct EncodeFailed {
    std::string error;
    std::optional<double> kept;
    std::optional<std::string> write_error;
};
using EncodeResponse = std::variant<InitializationSuccess, InitializationError, FinalizationSuccess, FinalizationError,
                                    WorkerCrashed, EncodeFailed>;

// The variant's name, with the error in parentheses for those that carry one.
std::string debug_text(const EncodeResponse& response);

using EncoderFactory = std::function<std::expected<std::unique_ptr<quorel_encode::Encoder>, quorel_encode::EncodeError>(
    quorel_encode::EncoderOptions)>;

// The worker's body: creates the encoder, answers once whether that worked,
// serves requests in order until `Finalize`, the end of the request channel
// or a failed encode, and answers once more. A failed encode is logged at
// once, the file finished as far as it got. Video frames that `ages` finds
// stale are dropped. Returns the failure the thread ends with.
std::optional<std::string> run(quorel_encode::EncoderOptions options, const EncoderFactory& create_encoder,
                               quorel_async::mpsc::Receiver<EncodeRequest> requests,
                               quorel_async::mpsc::Sender<EncodeResponse> responses,
                               std::shared_ptr<FrameAges> ages = nullptr);

// The session's handle on one worker. Released without `join`, it gives up
// the worker's channels and waits for the thread to end up to
// `kReleaseWait`, so that a file being written at an exit is closed before
// the process goes; a thread that takes longer is left to end by itself.
inline constexpr std::chrono::milliseconds kReleaseWait{1000};

class EncodeWorker {
public:
    // Starts the thread "encode-worker-" and the source id; fails with the
    // system's error when the thread cannot be started.
    static std::expected<EncodeWorker, std::string> spawn(std::string source_id,
                                                          quorel_encode::EncoderOptions options,
                                                          EncoderFactory create_encoder,
                                                          std::size_t capacity = kChannelCapacity);

    EncodeWorker(EncodeWorker&&) noexcept = default;
    // Assigning would join the thread held before.
    EncodeWorker& operator=(EncodeWorker&&) = delete;
    ~EncodeWorker();

    const std::string& source_id() const { return source_id_; }
    const quorel_async::mpsc::Sender<EncodeRequest>& requests() const { return *requests_; }
    quorel_async::mpsc::Receiver<EncodeResponse>& responses() { return *responses_; }
    // Gives up the request channel: a worker waiting for requests ends.
    void release_requests() { requests_.reset(); }
    FrameAges& ages() { return *ages_; }
    const FrameAges& ages() const { return *ages_; }

    // Blocks until the thread ended (only once it answered for the last
    // time); the failure it ended with, if any.
    std::optional<std::string> join();

private:
    EncodeWorker() = default;

    std::string source_id_;
    std::jthread thread_;
    // Written by the thread as it ends, read by the owner's release and
    // `join` on the session's thread; `mutex` guards both fields.
    struct Ending {
        std::mutex mutex;
        std::condition_variable ended_changed;
        bool ended = false;
        std::optional<std::string> failure;
    };
    std::shared_ptr<Ending> ending_;
    std::shared_ptr<FrameAges> ages_;
    std::optional<quorel_async::mpsc::Sender<EncodeRequest>> requests_;
    std::optional<quorel_async::mpsc::Receiver<EncodeResponse>> responses_;
};

}  // namespace quorel::service::services::local_capture::record::encoder
