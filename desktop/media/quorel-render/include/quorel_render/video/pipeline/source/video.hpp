#pragma once

// One media file as frames at any media time. A `VideoSource` keeps the last
// ten decoded frames and owns a decode worker thread that runs the decoder
// a few items ahead of its reader: it pushes what it decodes into a bounded
// channel, which the render task takes from without asking, and hears of
// seeks through a request channel, so decoding never blocks the task and a
// read that finds a decoded item waits for no other thread.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_async/mpsc.hpp"
#include "quorel_async/owner.hpp"
#include "quorel_decode/decoder.hpp"
#include "quorel_render/error.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_sample/video.hpp"

namespace quorel_render::video::pipeline::source {

// A message over the messages that caused it, outermost first.
using SourceError = quorel_render::RenderError;

using Frame = std::shared_ptr<const quorel_sample::VideoSample>;

// Every item a worker pushes after this seek carries its epoch, so that the
// reader passes over what was decoded before it.
struct SeekRequest {
    timeline::Ticks time;
    std::uint64_t epoch = 0;
};
struct DiagnosticsRequest {};
// The reader has reached the failure the worker met while reading ahead:
// the worker ends with it.
struct GiveUpRequest {};
// From the frame after the last one pushed on, frames are the part and size
// `target` names, or the whole picture: a decoder of it takes over where the
// last one stood, so the reader sees no seek and the frames already decoded
// stay as they were.
struct TargetRequest {
    std::optional<quorel_decode::VideoTarget> target;
};
// From the next frame decoded on, only the frames shown at `shown` are
// converted (`Decoder::show_only`).
struct ShownRequest {
    std::optional<quorel_decode::ShownTimes> shown;
};
using DecodeWorkerRequest =
    std::variant<SeekRequest, DiagnosticsRequest, GiveUpRequest, TargetRequest, ShownRequest>;

// What a worker pushes: a decoded item, the end of the stream, or the place
// of a failure met while reading ahead (the worker keeps the error).
// The end of the stream carries the length the file declares (none when it
// declares none), which tells a file cut short from a clip that runs past
// its media's end.
struct EndOfStream {
    std::optional<timeline::Ticks> declared_end;
};
struct ReadFailure {};
struct PushedItem {
    std::uint64_t epoch = 0;
    std::variant<quorel_decode::DecodedSample, EndOfStream, ReadFailure> item;
    // Of a frame pushed while only shown frames are converted: where it
    // shows until (`Decoder::shown_until`).
    std::optional<timeline::Ticks> shown_until;
};

// Where a requested time falls against the buffered frames.
struct Found {
    Frame frame;
};
struct Lagging {
    timeline::Ticks distance;
};
struct Ahead {
    timeline::Ticks distance;
};
using ClosestSample = std::variant<Found, Lagging, Ahead>;

// `Found("0.5")`, `Lagging(0.25)`, `Ahead(0)`.
std::string closest_sample_text(const ClosestSample& sample);

using DecoderOpener = std::function<std::expected<std::unique_ptr<quorel_decode::Decoder>, quorel_decode::DecodeError>(
    quorel_decode::DecoderOptions)>;

// How soon a source's frames change to another target: at once, the next
// frame read being of it (after a seek; the frames of a file being written
// must not depend on a worker's pace), or from the next frame the worker
// decodes on, the frames it decoded ahead read first without a seek (a
// playing preview, which a seek would hold up while the decoder goes again
// from the key frame before).
enum class TargetChange : std::uint8_t { AtOnce, FromNextFrame };

// The seeks a source has sent to its worker and the items it has taken.
struct SourceStats {
    std::uint64_t seeks = 0;
    std::uint64_t reads = 0;
};

// Used from one thread at a time: the first that calls it, or the one that
// last took it over (a renderer that takes a shared source through its lock).
class VideoSource {
public:
    // Starts the worker thread ("decode-worker-" and the file name); the file
    // is opened on that thread, so a missing one fails the frames, not this.
    // `open` stands in for the FFmpeg decoder in tests. `decode_threads` as
    // in `VideoDecoderOptions::threads`; frames of `nv12_size` come out as
    // NV12 when it is set (`VideoDecoderOptions::nv12_size`).
    static std::expected<VideoSource, SourceError> create(
        const std::string& path, float decode_scale, DecoderOpener open = quorel_decode::create_decoder,
        std::uint32_t decode_threads = 0, std::optional<std::pair<std::uint32_t, std::uint32_t>> nv12_size = {});

    VideoSource(VideoSource&&) noexcept = default;
    VideoSource& operator=(VideoSource&&) noexcept = default;
    // Closing the channel ends the worker at its next poll; it is not joined.
    ~VideoSource() = default;

    // The frame to show at media time `t`. One call at a time: each reads and
    // writes the buffer across its waits.
    boost::asio::awaitable<std::expected<Frame, SourceError>> frame_at(timeline::Ticks t);

    const SourceStats& stats() const {
        owner_.check();
        return stats_;
    }
    // Whether the last read reached the end of the media: the newest
    // buffered frame is then the media's last.
    bool at_end() const {
        owner_.check();
        return eof_;
    }
    // The length the file declares, once a read reached its end.
    std::optional<timeline::Ticks> declared_end() const {
        owner_.check();
        return declared_end_;
    }
    // The calling thread owns the source from now on.
    void take_over() { owner_.bind(); }
    // Frames become the part of the picture `target` names at its size
    // (`VideoDecoderOptions::target`), or the whole picture, as `change`
    // says. At once starts a new worker, whose first frame seeks, also for
    // the same target while frames of another one are still buffered. The
    // frames handed out before stay what they were.
    std::expected<void, SourceError> set_target(std::optional<quorel_decode::VideoTarget> target,
                                                TargetChange change = TargetChange::AtOnce);
    // The media times the reader will ask for from now on, or none (any):
    // the worker converts only the frames shown at them once the same times
    // are asked twice running, so that two readers of one source, or a clip
    // cut to another place of its media, have every frame until one place
    // holds. A frame asked for that was left out is decoded again.
    void show_only(std::optional<quorel_decode::ShownTimes> shown);

    // What ended a worker with an error, set before its requests fail: the
    // worker's thread sets it, the source's owner reads it, under `mutex`.
    struct WorkerFailure {
        std::mutex mutex;
        std::optional<SourceError> error;
    };

private:
    VideoSource(std::string path, float decode_scale, DecoderOpener open, std::uint32_t decode_threads,
                std::optional<std::pair<std::uint32_t, std::uint32_t>> nv12_size)
        : path_(std::move(path)),
          decode_scale_(decode_scale),
          decode_threads_(decode_threads),
          nv12_size_(nv12_size),
          open_(std::move(open)) {}

    // Whether every buffered frame is of the current target.
    bool buffered_of_target() const;
    // Whether the frame that shows at `t` was left out by the worker: the
    // buffered frame before it shows until `t` or earlier.
    bool left_out_at(timeline::Ticks t) const;
    // The worker converts the frames shown at `shown` from its next frame on.
    void send_shown(std::optional<quorel_decode::ShownTimes> shown);
    // A new worker thread and channel in place of the last ones, with an
    // empty buffer.
    std::expected<void, SourceError> start_worker();
    // Whether the worker has ended without a decoder error.
    bool worker_left_without_error() const;

    // The causes under a failed request: the worker's own error when it
    // ended with one, else the closed channel.
    std::vector<std::string> worker_causes() const;

    boost::asio::awaitable<std::expected<Frame, SourceError>> frame_from_buffer(timeline::Ticks t);
    boost::asio::awaitable<std::expected<Frame, SourceError>> closest_frame(timeline::Ticks t);
    boost::asio::awaitable<std::expected<void, SourceError>> seek_before(timeline::Ticks t);
    boost::asio::awaitable<std::expected<void, SourceError>> load_until(timeline::Ticks t);
    // A frame, or nothing at the end of the stream.
    boost::asio::awaitable<std::expected<std::optional<Frame>, SourceError>> read_sample();
    std::expected<ClosestSample, SourceError> find_closest_sample(timeline::Ticks t);
    void dump_debug_info(std::string_view op, timeline::Ticks t);

    quorel_async::OwnerCheck owner_{"quorel_render::VideoSource"};
    std::string path_;
    float decode_scale_;
    std::uint32_t decode_threads_;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> nv12_size_;
    std::optional<quorel_decode::VideoTarget> target_;
    DecoderOpener open_;
    std::optional<quorel_async::mpsc::Sender<DecodeWorkerRequest>> requests_;
    std::optional<quorel_async::mpsc::Receiver<PushedItem>> items_;
    // The last seek's; items of an earlier one are passed over.
    std::uint64_t epoch_ = 0;
    // The worker pushed the end of the stream since the last seek: a read
    // finds nothing without waiting for an item that will not come.
    bool stream_ended_ = false;
    std::shared_ptr<WorkerFailure> failure_;
    // The times asked for last, and those the worker was told of.
    std::optional<quorel_decode::ShownTimes> asked_shown_;
    std::optional<quorel_decode::ShownTimes> shown_;
    // Oldest first, at most ten after every insertion.
    std::deque<Frame> buffer_;
    // Beside each buffered frame: where it shows until when the worker
    // left frames out (`PushedItem::shown_until`).
    std::deque<std::optional<timeline::Ticks>> shown_until_;
    bool eof_ = false;
    // The oldest buffered frame is the first one read after a seek to 0, so
    // it is the media's first frame, wherever the media starts.
    bool front_is_media_start_ = false;
    // The media's last frame, once a read reached the end: what any time
    // after it shows.
    std::optional<Frame> last_frame_;
    std::optional<timeline::Ticks> declared_end_;
    SourceStats stats_;
};

// Where the decode workers' errors go besides the log: the application sets
// its crash and error reporting here. Unset, nothing is sent.
using ErrorReporter = std::function<void(std::string_view message, const std::vector<std::string>& causes)>;
void set_error_reporter(ErrorReporter reporter);

}  // namespace quorel_render::video::pipeline::source
