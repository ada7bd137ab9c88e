#include "quorel_render/video/pipeline/source/video.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "quorel_log/log.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel_render::video::pipeline::source {

namespace {

constexpr std::string_view kVideoSourceTarget = "quorel_render::video::pipeline::source::video";
constexpr std::size_t kRequestCapacity = 10;
constexpr std::size_t kBufferCapacity = 10;
// How far a worker decodes ahead of its reader.
constexpr std::size_t kWorkerQueueCapacity = 6;
using timeline::Ticks;
// A request this far past the newest frame reads forward instead of seeking.
constexpr Ticks kReadForwardDistance{500};
// Frames before this time are the start of the media, wherever a seek lands.
constexpr Ticks kMediaStart{1};
constexpr Ticks kBackOffs[] = {{1'000}, {2'000}, {5'000}, {10'000}, {30'000}};

using quorel_decode::DecodedSample;
using Requests = quorel_async::mpsc::Receiver<DecodeWorkerRequest>;
using Items = quorel_async::mpsc::Sender<PushedItem>;

// Where a frame starts to show on the media's timeline.
Ticks frame_start(const quorel_sample::VideoSample& frame) { return quorel_time::first_tick_of(frame.time()); }

// The reporter is set by the application and read by every worker thread
// that fails; both are rare, so one lock is enough.
std::mutex& reporter_mutex() {
    static std::mutex mutex;
    return mutex;
}

ErrorReporter& reporter() {
    static ErrorReporter installed;
    return installed;
}

void report_error(const SourceError& error) {
    ErrorReporter current;
    {
        const std::lock_guard lock(reporter_mutex());
        current = reporter();
    }
    if (current) {
        const std::vector<std::string> causes(error.chain.begin() + 1, error.chain.end());
        current(error.chain.front(), causes);
    }
}

SourceError decode_error(quorel_decode::DecodeError error) { return SourceError::of(std::move(error.message)); }

// Decodes ahead of the reader into the item channel, as far as it has room,
// and between items hears of seeks. Its pace is the reader's: a full
// channel holds it.
class DecodeWorker {
public:
    DecodeWorker(Requests requests, Items items, quorel_decode::DecoderOptions options, const DecoderOpener& open)
        : items_(std::move(items)), requests_(std::move(requests)), options_(std::move(options)), open_(open) {}

    // Success when the source is gone. Ends with the failure met while
    // reading ahead once the reader has reached it and given up.
    std::expected<void, SourceError> run() {
        auto opened = open_(options_);
        if (!opened) {
            return std::unexpected(decode_error(std::move(opened.error())));
        }
        decoder_ = std::move(*opened);
        if (auto duration = decoder_->duration(); duration && *duration > quorel_time::Ticks{}) {
            declared_end_ = *duration;
        }
        while (true) {
            std::optional<DecodeWorkerRequest> request;
            if (auto waiting = requests_.try_recv()) {
                request = std::move(*waiting);
            } else if (waiting.error() == quorel_async::TryRecvError::Closed) {
                return {};
            } else if (!ended_ && !broken_) {
                if (!push_next()) {
                    return {};
                }
                continue;
            } else {
                request = requests_.blocking_recv();
                if (!request) {
                    return {};
                }
            }
            TRY(serve(*request));
        }
    }

private:
    // Decodes one item and pushes it, or the end of the stream, or the
    // place of a failure, which waits behind the items decoded before it:
    // the frames before damage stay readable, and a seek away from it may
    // read on. False when the reader is gone.
    bool push_next() {
        auto item = decoder_->next();
        PushedItem pushed{.epoch = epoch_, .item = EndOfStream{declared_end_}};
        if (!item) {
            broken_ = decode_error(std::move(item.error()));
            pushed.item = ReadFailure{};
        } else if (*item) {
            if (const auto* video = std::get_if<std::shared_ptr<const quorel_sample::VideoSample>>(&**item)) {
                resume_ = frame_start(**video) + Ticks{1};
                pushed.shown_until = decoder_->shown_until();
            }
            pushed.item = std::move(**item);
        } else {
            ended_ = true;
        }
        return items_.blocking_send(std::move(pushed)).has_value();
    }

    std::expected<void, SourceError> serve(DecodeWorkerRequest& request) {
        if (const auto* seek = std::get_if<SeekRequest>(&request)) {
            if (auto sought = decoder_->seek(seek->time); !sought) {
                return std::unexpected(decode_error(std::move(sought.error())));
            }
            epoch_ = seek->epoch;
            ended_ = false;
            broken_.reset();
            resume_ = seek->time;
        } else if (const auto* target = std::get_if<TargetRequest>(&request)) {
            TRY(retarget(target->target));
        } else if (const auto* shown = std::get_if<ShownRequest>(&request)) {
            shown_ = shown->shown;
            decoder_->show_only(shown_);
        } else if (std::holds_alternative<GiveUpRequest>(request)) {
            if (broken_) {
                return std::unexpected(std::move(*broken_));
            }
            return std::unexpected(SourceError::of("Decode worker gave up without a failure"));
        } else {
            decoder_->diagnostics();
        }
        return {};
    }

    // A decoder of the part and size in place of this one, placed on the
    // frame after the last one pushed; after a failure the reader's next
    // seek places it.
    std::expected<void, SourceError> retarget(const std::optional<quorel_decode::VideoTarget>& target) {
        options_.video.target = target;
        auto opened = open_(options_);
        if (!opened) {
            return std::unexpected(decode_error(std::move(opened.error())));
        }
        if (!broken_) {
            if (auto sought = (*opened)->seek(resume_); !sought) {
                return std::unexpected(decode_error(std::move(sought.error())));
            }
        }
        decoder_ = std::move(*opened);
        decoder_->show_only(shown_);
        return {};
    }

    // Dropped with the worker, after its failure is recorded, and after the
    // request channel is closed: a reader that finds this channel ended can
    // name what broke the media, and none of its later requests is taken.
    Items items_;
    Requests requests_;
    quorel_decode::DecoderOptions options_;
    const DecoderOpener& open_;
    std::unique_ptr<quorel_decode::Decoder> decoder_;
    // Where the next frame to push starts at the latest.
    Ticks resume_;
    std::uint64_t epoch_ = 0;
    std::optional<Ticks> declared_end_;
    // The times whose frames alone are converted, or none: all.
    std::optional<quorel_decode::ShownTimes> shown_;
    bool ended_ = false;
    // The failure met while reading ahead, given when the reader gives up.
    std::optional<SourceError> broken_;
};

void decode_worker_thread(quorel_decode::DecoderOptions options, Requests requests, Items items,
                          const DecoderOpener& open, const std::shared_ptr<VideoSource::WorkerFailure>& failure) {
    DecodeWorker worker(std::move(requests), std::move(items), std::move(options), open);
    auto result = worker.run();
    if (!result) {
        quorel_log::error(kVideoSourceTarget, "Decode worker error: {}", result.error().text());
        report_error(result.error());
        // Before the worker is dropped with its channel: every request that
        // fails from now on can name what broke the media.
        const std::lock_guard lock(failure->mutex);
        failure->error = std::move(result.error());
    }
}

// "Failed to read video sample when loading frames until the specified
// time" over "Failed to read video sample" over what failed.
SourceError read_error(std::string cause, std::vector<std::string> causes) {
    SourceError error{{"Failed to read video sample when loading frames until the specified time",
                       "Failed to read video sample", std::move(cause)}};
    error.chain.insert(error.chain.end(), std::make_move_iterator(causes.begin()),
                       std::make_move_iterator(causes.end()));
    return error;
}

}  // namespace

std::string closest_sample_text(const ClosestSample& sample) {
    if (const auto* found = std::get_if<Found>(&sample)) {
        return fmt::format("Found(\"{}\")", time_text(frame_start(*found->frame)));
    }
    if (const auto* lagging = std::get_if<Lagging>(&sample)) {
        return fmt::format("Lagging({})", time_text(lagging->distance));
    }
    return fmt::format("Ahead({})", time_text(std::get<Ahead>(sample).distance));
}

void set_error_reporter(ErrorReporter reporter_function) {
    const std::lock_guard lock(reporter_mutex());
    reporter() = std::move(reporter_function);
}

std::expected<VideoSource, SourceError> VideoSource::create(const std::string& path, float decode_scale,
                                                            DecoderOpener open, std::uint32_t decode_threads,
                                                            std::optional<std::pair<std::uint32_t, std::uint32_t>> nv12_size) {
    VideoSource source(path, decode_scale, std::move(open), decode_threads, nv12_size);
    TRY(source.start_worker());
    return source;
}

std::expected<void, SourceError> VideoSource::start_worker() {
    auto [sender, receiver] = quorel_async::mpsc::channel<DecodeWorkerRequest>(kRequestCapacity);
    auto [item_sender, item_receiver] = quorel_async::mpsc::channel<PushedItem>(kWorkerQueueCapacity);
    quorel_decode::DecoderOptions options{.path = path_};
    options.video.formats = {quorel_sample::VideoSampleFormat::BGRA, quorel_sample::VideoSampleFormat::RGBA};
    if (nv12_size_) {
        options.video.formats.insert(options.video.formats.begin(), quorel_sample::VideoSampleFormat::NV12);
        options.video.nv12_size = nv12_size_;
    }
    options.video.scale = decode_scale_;
    options.video.target = target_;
    // The sound of a file with both is the audio pipeline's: left
    // undecoded here, as the audio pipeline leaves its pictures.
    options.audio.enabled = false;
    options.video.threads = decode_threads_;
    auto failure = std::make_shared<WorkerFailure>();
    try {
        std::jthread worker = quorel_sys::spawn_thread(
            "decode-worker-" + quorel_sys::file_name_text(path_),
            [options = std::move(options), receiver = std::make_shared<Requests>(std::move(receiver)),
             items = std::make_shared<Items>(std::move(item_sender)), open = open_, failure]() mutable {
                decode_worker_thread(std::move(options), std::move(*receiver), std::move(*items), open, failure);
            });
        // Not joined: the source is dropped on a renderer thread, which must
        // not wait for a decode in progress; the worker keeps only what it
        // shares with the source and ends at its next poll of the closed
        // channel.
        worker.detach();
    } catch (const std::system_error& error) {
        return std::unexpected(SourceError{{"Failed to start decode worker thread", error.what()}});
    }
    requests_ = std::move(sender);
    items_ = std::move(item_receiver);
    epoch_ = 0;
    stream_ended_ = false;
    failure_ = std::move(failure);
    // The new worker converts every frame until it is told otherwise.
    shown_.reset();
    buffer_.clear();
    shown_until_.clear();
    eof_ = false;
    front_is_media_start_ = false;
    return {};
}

std::expected<void, SourceError> VideoSource::set_target(std::optional<quorel_decode::VideoTarget> target,
                                                         TargetChange change) {
    owner_.check();
    const bool same = target == target_;
    if (same && (change == TargetChange::FromNextFrame || buffered_of_target())) {
        return {};
    }
    if (!same) {
        target_ = target;
        if (target) {
            quorel_log::debug(kVideoSourceTarget, "Decoding {} at {}x{} from {}x{} at {}, {}", path_, target->width,
                              target->height, target->source.width, target->source.height, target->source.x,
                              target->source.y);
        } else {
            quorel_log::debug(kVideoSourceTarget, "Decoding {} whole", path_);
        }
        if (change == TargetChange::FromNextFrame && requests_ && !requests_->is_closed() &&
            requests_->try_send(DecodeWorkerRequest(TargetRequest{target}))) {
            return {};
        }
    }
    // The last frame held past the media's end is of the old target.
    last_frame_.reset();
    return start_worker();
}

void VideoSource::show_only(std::optional<quorel_decode::ShownTimes> shown) {
    owner_.check();
    const bool held = shown == asked_shown_;
    asked_shown_ = shown;
    send_shown(held ? shown : std::nullopt);
}

void VideoSource::send_shown(std::optional<quorel_decode::ShownTimes> shown) {
    // A full channel leaves it for the next call: frames left out against
    // the times asked are decoded again.
    if (shown != shown_ && requests_ && !requests_->is_closed() &&
        requests_->try_send(DecodeWorkerRequest(ShownRequest{shown}))) {
        shown_ = shown;
    }
}

bool VideoSource::left_out_at(timeline::Ticks t) const {
    for (std::size_t i = 0; i < buffer_.size(); ++i) {
        const bool last = i + 1 == buffer_.size();
        if (frame_start(*buffer_[i]) <= t && (last || t < frame_start(*buffer_[i + 1]))) {
            return shown_until_[i] && *shown_until_[i] <= t;
        }
    }
    return false;
}

bool VideoSource::buffered_of_target() const {
    const auto of_target = [&](const Frame& frame) {
        const auto region = frame->region();
        if (!target_) {
            return !region;
        }
        return region && region->crop == target_->source && frame->width() == target_->width &&
               frame->height() == target_->height;
    };
    return std::ranges::all_of(buffer_, of_target) && (!last_frame_ || of_target(*last_frame_));
}

bool VideoSource::worker_left_without_error() const {
    if (!requests_->is_closed()) {
        return false;
    }
    const std::lock_guard lock(failure_->mutex);
    return !failure_->error;
}

std::vector<std::string> VideoSource::worker_causes() const {
    const std::lock_guard lock(failure_->mutex);
    if (failure_->error) {
        return failure_->error->chain;
    }
    return {"channel closed"};
}

boost::asio::awaitable<std::expected<Frame, SourceError>> VideoSource::frame_at(timeline::Ticks t) {
    owner_.check();
    if (t < Ticks{}) {
        quorel_log::warn(kVideoSourceTarget, "Time must be >= 0 for video source, but received {}", time_text(t));
        t = {};
    }
    // A worker whose requester stopped waiting (a frame's loads cancelled
    // after another layer failed) left with the media unharmed: a new one
    // takes over, so the source does not fail for good. It may be leaving
    // while this request is sent, hence the second try.
    for (int attempt = 0;; ++attempt) {
        if (worker_left_without_error()) {
            CO_TRY(start_worker());
        }
        auto frame = co_await frame_from_buffer(t);
        if (frame || attempt > 0 || !worker_left_without_error()) {
            co_return frame;
        }
    }
}

boost::asio::awaitable<std::expected<Frame, SourceError>> VideoSource::frame_from_buffer(timeline::Ticks t) {
    auto frame = co_await closest_frame(t);
    if (!frame || !left_out_at(t)) {
        co_return frame;
    }
    // The worker chose its frames for other times than this one: it
    // decodes them again from before it, converting every frame, until
    // the reader's times hold again.
    quorel_log::debug(kVideoSourceTarget, "Frame at {} of {} was left out; decoding it again", time_text(t), path_);
    asked_shown_.reset();
    send_shown(std::nullopt);
    CO_TRY(co_await seek_before(t));
    CO_TRY(co_await load_until(t));
    co_return co_await closest_frame(t);
}

boost::asio::awaitable<std::expected<Frame, SourceError>> VideoSource::closest_frame(timeline::Ticks t) {
    if (last_frame_ && t >= frame_start(**last_frame_)) {
        co_return *last_frame_;
    }
    if (buffer_.empty()) {
        CO_TRY(co_await seek_before(t));
        CO_TRY(co_await load_until(t));
    }
    auto closest = find_closest_sample(t);
    if (!closest) {
        co_return std::unexpected(std::move(closest.error()).context("Unable to find closest sample for frame_at"));
    }
    if (auto* found = std::get_if<Found>(&*closest)) {
        co_return std::move(found->frame);
    }
    const bool ahead = std::holds_alternative<Ahead>(*closest);
    if (ahead || std::get<Lagging>(*closest).distance > kReadForwardDistance) {
        CO_TRY(co_await seek_before(t));
    }
    CO_TRY(co_await load_until(t));
    const std::string_view after = ahead ? "ahead" : "lagging";
    auto again = find_closest_sample(t);
    if (!again) {
        co_return std::unexpected(
            std::move(again.error()).context(fmt::format("Unable to get closest frame after {} seek", after)));
    }
    if (auto* found = std::get_if<Found>(&*again)) {
        co_return std::move(found->frame);
    }
    dump_debug_info("frame_at", t);
    co_return std::unexpected(
        SourceError::of(fmt::format("Unable to get frame after {} seek: {}", after, closest_sample_text(*again))));
}

boost::asio::awaitable<std::expected<void, SourceError>> VideoSource::seek_before(timeline::Ticks t) {
    // Past the media's end a seek finds nothing: from the last back-off on,
    // the step back doubles until a seek lands before the end.
    bool past_end = false;
    for (std::size_t step = 0; step < std::size(kBackOffs) || past_end; ++step) {
        const Ticks offset =
            step < std::size(kBackOffs)
                ? kBackOffs[step]
                : Ticks{kBackOffs[std::size(kBackOffs) - 1].value
                        << std::min<std::size_t>(step + 1 - std::size(kBackOffs), 32)};
        const Ticks target = std::max(t - offset, Ticks{});
        DecodeWorkerRequest request = SeekRequest{.time = target, .epoch = epoch_ + 1};
        if (!co_await requests_->send(std::move(request))) {
            SourceError error{
                {fmt::format("Failed to seek to time {}", time_text(target)), "Decode worker seek request error"}};
            for (std::string& cause : worker_causes()) {
                error.chain.push_back(std::move(cause));
            }
            co_return std::unexpected(std::move(error));
        }
        ++stats_.seeks;
        ++epoch_;
        stream_ended_ = false;
        buffer_.clear();
        shown_until_.clear();
        eof_ = false;
        front_is_media_start_ = false;
        auto read = co_await read_sample();
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        if (!*read) {
            past_end = target > Ticks{};
            if (past_end) {
                continue;
            }
            co_return std::expected<void, SourceError>();
        }
        past_end = false;
        // After a seek to 0 the first frame is the media's first, even when
        // the media starts later than the requested time: nothing earlier
        // can be had, and it is the frame to show there.
        const timeline::Ticks time = frame_start(***read);
        if (time < kMediaStart || time < t || target == Ticks{}) {
            front_is_media_start_ = target == Ticks{};
            co_return std::expected<void, SourceError>();
        }
    }
    dump_debug_info("seek_before", t);
    co_return std::unexpected(SourceError::of(fmt::format("Unable to seek before time {}", time_text(t))));
}

boost::asio::awaitable<std::expected<void, SourceError>> VideoSource::load_until(timeline::Ticks t) {
    while (true) {
        auto read = co_await read_sample();
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        if (!*read || frame_start(***read) > t) {
            co_return std::expected<void, SourceError>();
        }
    }
}

boost::asio::awaitable<std::expected<std::optional<Frame>, SourceError>> VideoSource::read_sample() {
    while (true) {
        std::optional<PushedItem> pushed;
        if (!stream_ended_) {
            pushed = co_await items_->recv();
            if (!pushed) {
                co_return std::unexpected(read_error("Decode worker read sample reply error", worker_causes()));
            }
            ++stats_.reads;
            if (pushed->epoch != epoch_) {
                continue;
            }
        }
        if (!pushed || std::holds_alternative<EndOfStream>(pushed->item)) {
            if (pushed) {
                declared_end_ = std::get<EndOfStream>(pushed->item).declared_end;
            }
            stream_ended_ = true;
            eof_ = true;
            if (!buffer_.empty()) {
                last_frame_ = buffer_.back();
            }
            co_return std::optional<Frame>();
        }
        if (std::holds_alternative<ReadFailure>(pushed->item)) {
            // The worker ends with its failure, which it records before its
            // channel ends: the read names it.
            DecodeWorkerRequest give_up = GiveUpRequest{};
            if (co_await requests_->send(std::move(give_up))) {
                // Not awaited in the loop's condition, which g++ 12
                // compiles wrongly.
                for (;;) {
                    auto left = co_await items_->recv();
                    if (!left) {
                        break;
                    }
                }
            }
            co_return std::unexpected(read_error("Decode worker read sample reply error", worker_causes()));
        }
        auto* video = std::get_if<Frame>(&std::get<quorel_decode::DecodedSample>(pushed->item));
        if (video == nullptr) {
            continue;
        }
        Frame frame = std::move(*video);
        buffer_.push_back(frame);
        shown_until_.push_back(pushed->shown_until);
        if (buffer_.size() > kBufferCapacity) {
            const std::string dropped = time_text(frame_start(*buffer_.front()));
            buffer_.pop_front();
            shown_until_.pop_front();
            front_is_media_start_ = false;
            quorel_log::trace(kVideoSourceTarget,
                              "Dropped video sample in renderer source due to buffer overflow. Frame time: Some({})",
                              dropped);
        }
        co_return std::optional<Frame>(std::move(frame));
    }
}

std::expected<ClosestSample, SourceError> VideoSource::find_closest_sample(timeline::Ticks t) {
    if (buffer_.empty()) {
        return std::unexpected(SourceError::of("Unable to find closest sample"));
    }
    const Ticks first = frame_start(*buffer_.front());
    if (t <= first) {
        if (first < kMediaStart || front_is_media_start_) {
            return Found{buffer_.front()};
        }
        return Ahead{first - t};
    }
    const Ticks last = frame_start(*buffer_.back());
    if (t >= last) {
        if (eof_) {
            return Found{buffer_.back()};
        }
        return Lagging{t - last};
    }
    // The frame that shows at t is the last that starts at or before it.
    for (std::size_t i = 0; i + 1 < buffer_.size(); ++i) {
        if (frame_start(*buffer_[i]) <= t && t < frame_start(*buffer_[i + 1])) {
            return Found{buffer_[i]};
        }
    }
    dump_debug_info("find_closest_sample", t);
    return std::unexpected(SourceError::of("Unable to find closest sample"));
}

void VideoSource::dump_debug_info(std::string_view op, timeline::Ticks t) {
    quorel_log::info(kVideoSourceTarget,
                     "Dumping information to debug failed `{}` request (requested time: {}, EOF: {}, buffered "
                     "samples: {})",
                     op, time_text(t), eof_, buffer_.size());
    for (std::size_t i = 0; i < buffer_.size(); ++i) {
        quorel_log::info(kVideoSourceTarget, "-> {} at time {}", i, time_text(frame_start(*buffer_[i])));
    }
    // Offered even with info off: the decoder's own lines may be wanted.
    static_cast<void>(requests_->try_send(DecodeWorkerRequest(DiagnosticsRequest{})));
}

}  // namespace quorel_render::video::pipeline::source
