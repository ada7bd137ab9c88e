#include "quorel_capture/microphone_session.hpp"

#include <pulse/error.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "quorel_async/owner.hpp"
#include "quorel_capture/sample_clock.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_time/time.hpp"

namespace quorel_capture::linux::capture::microphone {

namespace session {

// A stop as the session thread sees it while it reads: the request, and the
// main loop it waits in, which the request wakes. A block may be long in
// coming (a source that is suspended or sends in large chunks), and a stop
// that waited for it would let the capture's owner end before the thread.
// Shared by the session's handle and its thread: the handle's owner calls
// `request` (any thread), the session thread `watch` and `requested`; the
// request and the loop are under `lock_`, so a wake-up never reaches a loop
// that was freed.
class StopSignal {
public:
    void request() {
        const std::scoped_lock guard(lock_);
        requested_ = true;
        if (loop_ != nullptr) {
            pa_mainloop_wakeup(loop_);
        }
    }
    bool requested() const {
        const std::scoped_lock guard(lock_);
        return requested_;
    }
    // Set by the thread while `loop` reads blocks, cleared before it goes.
    void watch(pa_mainloop* loop) {
        const std::scoped_lock guard(lock_);
        loop_ = loop;
    }

private:
    mutable std::mutex lock_;
    bool requested_ = false;
    pa_mainloop* loop_ = nullptr;
};

}  // namespace session

namespace {

using session::StopSignal;

using source::NativeMicrophoneSource;
using source::SupportedConfig;

constexpr std::string_view kTarget = session::kTarget;

// The nice value asked for a session thread: above every ordinary thread,
// as far as the user's limits allow.
constexpr int kSessionNice = -11;

class MicrophoneSampleData final : public quorel_sample::AudioSampleData {
public:
    explicit MicrophoneSampleData(const quorel_shared_pool::SharedBuffer& buffer) : buffer_(buffer) {}

    std::span<const float> samples() const override {
        const auto bytes = buffer_.data();
        return {reinterpret_cast<const float*>(bytes.data()), bytes.size() / sizeof(float)};
    }
    std::optional<quorel_shared_pool::SharedBufferRef> shared() const override { return buffer_.buffer_ref(); }

private:
    const quorel_shared_pool::SharedBuffer& buffer_;
};

// One block read from the stream, in a buffer of the capture's pool.
class MicrophoneSample final : public quorel_sample::AudioSample {
public:
    MicrophoneSample(quorel_shared_pool::SharedBuffer buffer, quorel_time::Time time, std::uint64_t frames,
                     std::uint32_t channels, std::uint32_t sample_rate)
        : buffer_(std::move(buffer)), time_(time), frames_(frames), channels_(channels), sample_rate_(sample_rate) {}

    quorel_sample::AudioSampleFormat format() const override { return quorel_sample::AudioSampleFormat::PackedF32; }
    std::uint32_t sample_rate() const override { return sample_rate_; }
    quorel_sample::AudioSampleChannelLayout channel_layout() const override {
        return channels_ == 1 ? quorel_sample::AudioSampleChannelLayout::mono()
                              : quorel_sample::AudioSampleChannelLayout::stereo();
    }
    quorel_time::Time time() const override { return time_; }
    std::uint64_t samples() const override { return frames_; }
    std::unique_ptr<quorel_sample::AudioSampleData> data() const override {
        return std::make_unique<MicrophoneSampleData>(buffer_);
    }

private:
    quorel_shared_pool::SharedBuffer buffer_;
    quorel_time::Time time_;
    std::uint64_t frames_;
    std::uint32_t channels_;
    std::uint32_t sample_rate_;
};

// Everything a session thread is given.
struct Setup {
    NativeMicrophoneSource source;
    SharedSource shared_source;
    bool audio_processing = false;
    quorel_shared_pool::ProducerPool pool;
    PacketSender microphones;
    ErrorSender errors;
    std::shared_ptr<StopSignal> stop;
};

// A record stream on a main loop of the session thread's own, used by that
// thread alone. Reads block in the loop's poll until a whole block has
// arrived.
class RecordStream {
public:
    // Connects to the server of the environment and opens a corked stream on
    // `source_id`, kept on that source: one that goes away ends the stream
    // rather than moving it to another microphone.
    static std::expected<std::unique_ptr<RecordStream>, CaptureError> open(const std::string& source_id,
                                                                           const SupportedConfig& config,
                                                                           std::uint32_t block_bytes) {
        auto stream = std::unique_ptr<RecordStream>(new RecordStream());
        pa_mainloop_api* api = pa_mainloop_get_api(stream->loop_);
        stream->context_ = pa_context_new(api, "Quorel");
        if (stream->context_ == nullptr) {
            return std::unexpected(CaptureError{"Failed to create the PulseAudio context"});
        }
        if (pa_context_connect(stream->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return std::unexpected(stream->context_error());
        }
        if (!stream->iterate_until([&s = *stream] { return pa_context_get_state(s.context_) == PA_CONTEXT_READY; })) {
            return std::unexpected(stream->context_error());
        }
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
        stream->stream_ = pa_stream_new(stream->context_, "Microphone capture", &spec, nullptr);
        if (stream->stream_ == nullptr) {
            return std::unexpected(stream->context_error());
        }
        // Fragments of one block: the server sends each block as it is recorded.
        const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                  static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), block_bytes};
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                          PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                          PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_record(stream->stream_, source_id.c_str(), &attr, flags) < 0 ||
            !stream->iterate_until([&s = *stream] { return pa_stream_get_state(s.stream_) == PA_STREAM_READY; })) {
            // The server names a source it does not have "no such entity".
            if (pa_context_errno(stream->context_) == PA_ERR_NOENTITY) {
                return std::unexpected(CaptureError{"Device invalidated"});
            }
            return std::unexpected(stream->context_error());
        }
        return stream;
    }

    ~RecordStream() {
        if (stream_ != nullptr) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_mainloop_free(loop_);
    }
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    std::expected<void, CaptureError> uncork() {
        owner_.check();
        return complete([this](pa_stream_success_cb_t done, void* flag) {
            return pa_stream_cork(stream_, 0, done, flag);
        });
    }

    // Fills `block` with the next bytes recorded; a gap the server reports
    // reads as silence. False, with the block partly filled, once `stop` was
    // requested.
    std::expected<bool, CaptureError> read(std::span<std::byte> block, const StopSignal& stop) {
        owner_.check();
        std::size_t filled = 0;
        while (filled < block.size()) {
            if (!iterate_until([&] { return stop.requested() || pa_stream_readable_size(stream_) > 0; })) {
                return std::unexpected(context_error());
            }
            if (stop.requested()) {
                return false;
            }
            const void* data = nullptr;
            std::size_t size = 0;
            if (pa_stream_peek(stream_, &data, &size) < 0) {
                return std::unexpected(context_error());
            }
            // Never more than the block: the rest stays for the next read.
            const std::size_t taken = std::min(size - peek_offset_, block.size() - filled);
            if (data != nullptr) {
                std::memcpy(block.data() + filled, static_cast<const std::byte*>(data) + peek_offset_, taken);
            } else {
                std::memset(block.data() + filled, 0, taken);
            }
            filled += taken;
            peek_offset_ += taken;
            if (peek_offset_ == size) {
                peek_offset_ = 0;
                pa_stream_drop(stream_);
            }
        }
        return true;
    }

    // While it lives, a stop of `stop` wakes the stream's loop.
    class Watched {
    public:
        Watched(StopSignal& stop, const RecordStream& stream) : stop_(stop) { stop_.watch(stream.loop_); }
        Watched(const Watched&) = delete;
        Watched& operator=(const Watched&) = delete;
        ~Watched() { stop_.watch(nullptr); }

    private:
        StopSignal& stop_;
    };

    // How long ago the last byte read was recorded: what is recorded but not
    // yet read, in the source, on the way and in the stream's buffer. Fresh
    // asks the server for new timing information (a round trip); otherwise
    // the last one is carried forward to now. None while the stream has no
    // timing information yet.
    std::expected<std::optional<std::int64_t>, CaptureError> latency_nanos(bool fresh) {
        owner_.check();
        if (fresh) {
            auto updated = complete([this](pa_stream_success_cb_t done, void* flag) {
                return pa_stream_update_timing_info(stream_, done, flag);
            });
            if (!updated) {
                return std::unexpected(updated.error());
            }
        }
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream_, &latency, &negative) < 0) {
            return std::nullopt;
        }
        // The server counts from the start of the fragment under peek; what
        // was read of it is no longer waiting.
        const auto taken = static_cast<std::int64_t>(pa_bytes_to_usec(peek_offset_, pa_stream_get_sample_spec(stream_)));
        const auto micros = static_cast<std::int64_t>(latency);
        return ((negative != 0 ? -micros : micros) - taken) * 1000;
    }

    // No whole block left to read, counting what has reached the process
    // but was not yet taken from the connection.
    bool drained(std::size_t block_bytes) {
        owner_.check();
        while (pa_mainloop_iterate(loop_, 0, nullptr) > 0) {
        }
        const std::size_t readable = pa_stream_readable_size(stream_);
        return readable == static_cast<std::size_t>(-1) || readable < peek_offset_ + block_bytes;
    }

private:
    quorel_async::OwnerCheck owner_{"quorel_capture::microphone::RecordStream"};
    RecordStream() : loop_(pa_mainloop_new()) {}

    // Runs the loop until `done` holds; false once the context or stream has
    // failed (the source went away, the server ended).
    template <class Done>
    bool iterate_until(Done done) {
        while (!done()) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
                (stream_ != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) ||
                pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
                return false;
            }
        }
        return true;
    }

    // Starts a stream operation with `start` (given the callback and its
    // flag) and runs the loop until it has completed.
    template <class Start>
    std::expected<void, CaptureError> complete(Start start) {
        bool done = false;
        pa_operation* operation = start([](pa_stream*, int, void* flag) { *static_cast<bool*>(flag) = true; }, &done);
        if (operation == nullptr) {
            return std::unexpected(context_error());
        }
        const bool completed = iterate_until([&done] { return done; });
        pa_operation_unref(operation);
        if (!completed) {
            return std::unexpected(context_error());
        }
        return {};
    }

    CaptureError context_error() const { return CaptureError{pa_strerror(pa_context_errno(context_))}; }

    pa_mainloop* loop_;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    // How much of the fragment under peek was already read.
    std::size_t peek_offset_ = 0;
};

std::int64_t monotonic_nanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void log_correction(const SampleClock::Correction& correction, const std::string& name) {
    const double millis = static_cast<double>(correction.nanos) / 1e6;
    switch (correction.kind) {
        case SampleClock::Correction::Kind::Gap:
            quorel_log::warn(kTarget, "Microphone {} delivered nothing for {:.1f} ms: its clock moves on by as much",
                             name, millis);
            break;
        case SampleClock::Correction::Kind::Ahead:
            quorel_log::warn(kTarget,
                             "Microphone {} delivers {:.1f} ms sooner than its clock said: the clock catches up over "
                             "the next blocks",
                             name, -millis);
            break;
        case SampleClock::Correction::Kind::Gradual:
            quorel_log::info(kTarget,
                             "Microphone {} drifted by {:.1f} ms from the monotonic clock: correcting it gradually",
                             name, millis);
            break;
    }
}

// The blocks read and not yet sent: until the clock is set, all of them.
struct Held {
    quorel_shared_pool::SharedBuffer buffer;
    std::uint64_t frames;
};

// A source that never runs empty still gets its clock after 5 s.
constexpr std::size_t kMostHeldBlocks = 5000 / session::kBlockMillis;

// `ordered` is set once the first order (or the control channel's end) was
// taken.
std::expected<void, CaptureError> run(const Setup& setup, quorel_async::mpsc::Receiver<bool>& control, bool& ordered) {
    // A refusal (no privilege) leaves the thread at its ordinary priority.
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kSessionNice));

    auto config = session::best_supported_config(setup.source.supported_configs());
    if (!config) {
        return std::unexpected(CaptureError::with_cause(
            "Failed to get the best supported configuration for the microphone source", config.error().message));
    }
    quorel_log::info(kTarget, "Using config {} for microphone source {}", session::debug_text(*config),
                     setup.source.name());
    // PulseAudio has no raw mode nor effects to list: `audio_processing` has
    // nothing to switch.
    const std::uint32_t block_align = config->channels * static_cast<std::uint32_t>(sizeof(float));
    const std::uint32_t block_frames = config->sample_rate * session::kBlockMillis / 1000;
    const std::uint32_t block_bytes = block_frames * block_align;
    auto stream = TRY(RecordStream::open(setup.source.id(), *config, block_bytes));

    const std::optional<bool> first = control.blocking_recv();
    ordered = true;
    if (!first) {
        return std::unexpected(CaptureError{"receiving on a closed channel"});
    }
    if (*first) {
        return {};
    }
    if (auto uncorked = stream->uncork(); !uncorked) {
        return std::unexpected(CaptureError::with_cause("Failed to start the audio client", uncorked.error().message));
    }

    const RecordStream::Watched watched(*setup.stop, *stream);
    SampleClock clock(config->sample_rate);
    // The clock is set when the stream first runs empty: what was read up to
    // then ends the stream's latency before that moment. Until then the
    // blocks wait (a source may send seconds at once).
    std::vector<Held> held;
    while (true) {
        if (setup.stop->requested()) {
            quorel_log::debug(kTarget, "Stopping microphone capture thread");
            return {};
        }
        auto buffer = setup.pool.allocate(block_bytes);
        if (!buffer) {
            return std::unexpected(CaptureError{"Failed to allocate shared buffer"});
        }
        auto read = stream->read(buffer->bytes(), *setup.stop);
        if (!read) {
            return std::unexpected(
                CaptureError::with_cause("Error getting buffer for microphone capture", read.error().message));
        }
        if (!*read) {
            // Stopped while waiting: the check above ends the loop.
            continue;
        }
        const bool drained = stream->drained(block_bytes);
        held.push_back(Held{std::move(*buffer), block_frames});
        if (!clock.anchored()) {
            if (!drained && held.size() < kMostHeldBlocks) {
                continue;
            }
            auto latency = TRY(stream->latency_nanos(true));
            clock.anchor(held.size() * block_frames, monotonic_nanos(), latency.value_or(0));
        }
        // The clock is compared once the stream is read empty: one reading
        // per burst of blocks is enough, and costs no round trip.
        std::optional<std::int64_t> latency;
        if (drained) {
            auto carried = TRY(stream->latency_nanos(false));
            latency = carried;
        }
        const std::int64_t now = monotonic_nanos();
        for (std::size_t i = 0; i < held.size(); ++i) {
            const auto stamp = clock.stamp(held[i].frames, now, i + 1 == held.size() ? latency : std::nullopt);
            if (stamp.correction) {
                log_correction(*stamp.correction, setup.source.name());
            }
            auto time = quorel_time::Time::from_nanos(stamp.time);
            if (!time) {
                return std::unexpected(CaptureError{time.error().message});
            }
            auto sample = std::make_shared<const MicrophoneSample>(std::move(held[i].buffer), *time, held[i].frames,
                                                                   config->channels, config->sample_rate);
            auto sent =
                setup.microphones.send(CapturePacket{CapturePacket::Audio{std::move(sample), setup.shared_source}});
            if (!sent) {
                quorel_log::error(kTarget, "Error sending sample packet: {}", sent.error().message());
            }
        }
        held.clear();
    }
}

void thread_main(const Setup& setup, quorel_async::mpsc::Receiver<bool> control) {
    bool ordered = false;
    auto result = run(setup, control, ordered);
    if (!result) {
        quorel_log::error(kTarget, "Error running microphone capture: {}", result.error().message);
        // A set-up that failed (a missing source) reports after the start or
        // stop order: the owner subscribes to errors between the set-up and
        // the start, and the start would fail on a session already gone.
        if (!ordered) {
            static_cast<void>(control.blocking_recv());
        }
        auto sent = setup.errors.send(
            CaptureErrorPacket{std::make_shared<const CaptureError>(std::move(result.error())), setup.shared_source});
        if (!sent) {
            quorel_log::error(kTarget, "Error sending error packet: {}", sent.error().message());
        }
    }
}

}  // namespace

MicrophoneSession& MicrophoneSession::operator=(MicrophoneSession&& other) noexcept {
    MicrophoneSession dropped(std::move(*this));
    control_ = std::exchange(other.control_, std::nullopt);
    stop_ = std::move(other.stop_);
    return *this;
}

MicrophoneSession::~MicrophoneSession() {
    // A session told to stop has ended or is ending: a second stop would
    // only find its channel closed and log that as an error.
    if (control_ && !(stop_ && stop_->requested())) {
        session::stop(*this);
    }
}

std::expected<void, CaptureError> MicrophoneSession::send(bool stop) const {
    // The order first, the wake-up after: woken first, the thread could end
    // and close its channel before the order was on it.
    if (!control_ || !control_->send(stop)) {
        return std::unexpected(CaptureError{"sending on a closed channel"});
    }
    if (stop && stop_) {
        stop_->request();
    }
    return {};
}

std::expected<std::vector<MicrophoneSession>, CaptureError> start(const CaptureOptions& options,
                                                                  const PacketSender& microphones,
                                                                  const ErrorSender& errors,
                                                                  const quorel_shared_pool::ProducerPool& pool) {
    std::vector<MicrophoneSession> sessions;
    for (const MicrophoneCaptureConfig& entry : options.microphones) {
        auto made = TRY(session::spawn(entry, pool, microphones, errors));
        sessions.push_back(std::move(made));
    }
    return sessions;
}

std::expected<void, CaptureError> start_sessions(const std::vector<MicrophoneSession>& sessions) {
    for (const MicrophoneSession& session : sessions) {
        if (auto sent = session.send(false); !sent) {
            return sent;
        }
    }
    return {};
}

namespace session {

std::expected<MicrophoneSession, CaptureError> spawn(const MicrophoneCaptureConfig& config,
                                                     const quorel_shared_pool::ProducerPool& pool,
                                                     const PacketSender& microphones, const ErrorSender& errors) {
    const auto* native = dynamic_cast<const NativeMicrophoneSource*>(config.source.get());
    if (native == nullptr) {
        return std::unexpected(CaptureError{"Failed to downcast source to NativeMicrophoneSource"});
    }
    auto [control, receiver] = quorel_async::mpsc::unbounded_channel<bool>();
    // A thread body is copyable; the receiver is handed on whole.
    auto shared_receiver = std::make_shared<quorel_async::mpsc::Receiver<bool>>(std::move(receiver));
    auto stop = std::make_shared<StopSignal>();
    Setup setup{*native, config.source, config.audio_processing, pool, microphones, errors, stop};
    std::jthread thread = quorel_sys::spawn_thread(
        "microphone-session-" + native->name(),
        [setup = std::move(setup), shared_receiver]() mutable { thread_main(setup, std::move(*shared_receiver)); });
    // Never joined: stopping is a message, and the thread ends by itself;
    // the handle is dropped on a runtime thread, which must not wait on the
    // sound server's stream to drain and close.
    thread.detach();
    return MicrophoneSession(std::move(control), std::move(stop));
}

void stop(const MicrophoneSession& session) {
    if (auto sent = session.send(true); !sent) {
        quorel_log::error(kTarget, "Error sending stop request to microphone session: {}", sent.error().message);
    }
}

std::expected<SupportedConfig, CaptureError> best_supported_config(std::vector<SupportedConfig> configs) {
    std::stable_sort(configs.begin(), configs.end(), [](const SupportedConfig& a, const SupportedConfig& b) {
        if (a.sample_rate != b.sample_rate) {
            return a.sample_rate > b.sample_rate;
        }
        return a.channels > b.channels;
    });
    if (configs.empty()) {
        return std::unexpected(CaptureError{"No supported configs found"});
    }
    const auto preferred = std::find_if(configs.begin(), configs.end(), [](const SupportedConfig& config) {
        return config.sample_rate == 48000 || config.sample_rate == 44100;
    });
    return preferred != configs.end() ? *preferred : configs.front();
}

std::string debug_text(const SupportedConfig& config) {
    return "SupportedConfig { channels: " + std::to_string(config.channels) +
           ", sample_rate: " + std::to_string(config.sample_rate) + " }";
}

}  // namespace session

}  // namespace quorel_capture::linux::capture::microphone
