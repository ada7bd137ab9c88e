// The output layer on PulseAudio: one threaded main loop and context per
// device; its loop thread runs the streams' callbacks, so a stream's data
// callback never runs on a thread that drives asynchronous tasks.

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "quorel_audio_sink/output.hpp"
#include "quorel_log/log.hpp"

namespace quorel_audio_sink::output {

namespace {

constexpr std::string_view kTarget = "quorel_audio_sink::output";

// The stream's buffering on the server: a short target keeps what is played
// close to what was written (the data callback pads with silence, so the
// buffer runs dry only while the machine holds this process up); a device
// period is about a fifth of it.
constexpr std::uint32_t kTargetMillis = 50;
constexpr std::uint32_t kPeriodMillis = 10;

// The loop's thread does little but copy sound, and sound it copies late
// the server has already played as silence and drops: on a loaded machine
// it must come before the rest of the process, as the renderers do.
constexpr int kLoopNice = -20;

// The main loop's lock, taken by every thread but the loop's own.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// The connection to the server, shared by the device and its streams so
// that it outlives both.
class Connection {
public:
    // Null when no server of the environment answers; a server is never
    // started for it.
    static std::shared_ptr<Connection> open() {
        auto connection = std::shared_ptr<Connection>(new Connection());
        if (connection->loop_ == nullptr) {
            return nullptr;
        }
        LoopLock lock(connection->loop_);
        connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "Quorel");
        if (connection->context_ == nullptr) {
            return nullptr;
        }
        pa_context_set_state_callback(connection->context_, signal_context, connection->loop_);
        if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(connection->loop_) < 0) {
            return nullptr;
        }
        connection->started_ = true;
        pa_threaded_mainloop_once_unlocked(connection->loop_, raise_priority, nullptr);
        while (true) {
            const pa_context_state_t state = pa_context_get_state(connection->context_);
            if (state == PA_CONTEXT_READY) {
                return connection;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) {
                return nullptr;
            }
            pa_threaded_mainloop_wait(connection->loop_);
        }
    }

    ~Connection() {
        if (context_ != nullptr) {
            LoopLock lock(loop_);
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (started_) {
            pa_threaded_mainloop_stop(loop_);
        }
        if (loop_ != nullptr) {
            pa_threaded_mainloop_free(loop_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    // The server's last error, under the loop's lock.
    OutputError error() const { return OutputError{pa_strerror(pa_context_errno(context_))}; }

    // Runs `operation` (started under the loop's lock) until it is done;
    // false when it could not start or the connection failed meanwhile.
    bool wait(pa_operation* operation) const {
        if (operation == nullptr) {
            return false;
        }
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            pa_threaded_mainloop_wait(loop_);
        }
        const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
        pa_operation_unref(operation);
        return done;
    }

private:
    Connection() : loop_(pa_threaded_mainloop_new()) {}

    // On the loop's thread. Refused without the privilege: the thread goes
    // on at its priority.
    static void raise_priority(pa_threaded_mainloop*, void*) {
        static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kLoopNice));
    }

    static void signal_context(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    pa_threaded_mainloop* loop_;
    pa_context* context_ = nullptr;
    bool started_ = false;
};

struct SinkQuery {
    pa_threaded_mainloop* loop = nullptr;
    bool found = false;
    pa_sample_spec spec{};
};

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto& query = *static_cast<SinkQuery*>(userdata);
    if (eol == 0 && info != nullptr) {
        query.found = true;
        query.spec = info->sample_spec;
    }
    pa_threaded_mainloop_signal(query.loop, 0);
}

std::optional<pa_sample_format_t> pulse_format(OutputSampleFormat format) {
    switch (format) {
        case OutputSampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
        case OutputSampleFormat::I32: return PA_SAMPLE_S32LE;
        case OutputSampleFormat::I16: return PA_SAMPLE_S16LE;
        default: return std::nullopt;
    }
}

class PulseStream final : public OutputStream {
public:
    PulseStream(std::shared_ptr<Connection> connection, std::string sink, pa_stream* stream, DataCallback data,
                ErrorCallback error)
        : connection_(std::move(connection)), sink_(std::move(sink)), stream_(stream), data_(std::move(data)),
          error_(std::move(error)) {
        pa_stream_set_state_callback(stream_, on_state, this);
        pa_stream_set_write_callback(stream_, on_write, this);
        pa_stream_set_latency_update_callback(stream_, on_timing, this);
        pa_stream_set_underflow_callback(stream_, on_underflow, this);
    }

    ~PulseStream() override {
        LoopLock lock(connection_->loop());
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        if (pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED) {
            pa_stream_disconnect(stream_);
        }
        pa_stream_unref(stream_);
        // The callbacks cannot run once the lock is given back: the loop's
        // thread runs them under it, and the stream is gone from the loop.
    }

    std::expected<void, OutputError> play() override {
        LoopLock lock(connection_->loop());
        const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetMillis * 1000, spec));
        // No pre-buffering: a stream that ran dry plays on in time, and what
        // is written late lands in the past and is dropped by the server.
        // With it the server would halt the stream until it refilled, and
        // every sound after a hold-up would come that much too late for the
        // picture, for the rest of the play.
        attributes.prebuf = 0;
        attributes.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kPeriodMillis * 1000, spec));
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        // Kept on its device: a sink that goes ends the stream with an error.
        // The timing comes from the server by itself and is interpolated
        // between its reports, so that the played position moves smoothly.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                           PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(stream_, sink_.c_str(), &attributes, flags, nullptr, nullptr) < 0) {
            return std::unexpected(connection_->error());
        }
        while (true) {
            const pa_stream_state_t state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) {
                playing_ = true;
                return {};
            }
            if (!PA_STREAM_IS_GOOD(state)) {
                return std::unexpected(connection_->error());
            }
            pa_threaded_mainloop_wait(connection_->loop());
        }
    }

    // Not under the loop's lock: the loop's thread holds that while the data
    // callback waits for the sink's queue, whose writer may be the caller's
    // own runtime.
    std::optional<PlayedPosition> played() const override {
        std::lock_guard lock(report_mutex_);
        return report_;
    }

private:
    // On the loop's thread, after every write and every timing report.
    void report_position() {
        pa_usec_t time = 0;
        if (pa_stream_get_time(stream_, &time) < 0) {
            return;
        }
        const PlayedPosition position{std::chrono::microseconds(time), std::chrono::steady_clock::now()};
        std::lock_guard lock(report_mutex_);
        report_ = position;
    }

    // On the loop's thread: how long until what is written next is heard,
    // what the server's buffer holds before it and the sink's own latency;
    // nothing before the server's first timing report. Worked out from the
    // latest report as `pa_stream_get_latency` does, but without the
    // library's guard that its time never goes back: on a new stream that
    // time ran ahead of all that was written and the guard kept it there, so
    // the latency read 0 (for the first half second, where it was 34 ms) and
    // a run that began then was started as if heard at once, that much late.
    std::optional<std::chrono::microseconds> delay() const {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
        if (timing == nullptr || timing->write_index_corrupt != 0) {
            return std::nullopt;
        }
        const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
        const auto at = [spec](std::int64_t index) {
            return static_cast<std::int64_t>(
                pa_bytes_to_usec(static_cast<std::uint64_t>(std::max<std::int64_t>(index, 0)), spec));
        };
        // Where the device was when the report was current, then on by the
        // time since while the stream plays.
        std::int64_t played = at(timing->read_index);
        if (timing->read_index_corrupt == 0) {
            played += static_cast<std::int64_t>(timing->transport_usec);
        }
        played = std::max<std::int64_t>(played - static_cast<std::int64_t>(timing->sink_usec), 0);
        if (timing->playing != 0 && pa_stream_is_suspended(stream_) == 0 && pa_stream_is_corked(stream_) == 0) {
            played += static_cast<std::int64_t>(pa_timeval_age(&timing->timestamp));
        }
        return std::chrono::microseconds(std::max<std::int64_t>(at(timing->write_index) - played, 0));
    }

    static void on_timing(pa_stream*, void* userdata) { static_cast<PulseStream*>(userdata)->report_position(); }

    // The data callback always fills what the server asks for, so only a
    // thread held up past the buffer's length gets here.
    static void on_underflow(pa_stream*, void*) {
        quorel_log::warn(kTarget, "The playback stream ran dry; sound that comes late is dropped to keep its time");
    }

    // On the loop's thread.
    static void on_state(pa_stream* stream, void* userdata) {
        auto& self = *static_cast<PulseStream*>(userdata);
        // A failure while connecting is `play`'s to report.
        if (self.playing_ && pa_stream_get_state(stream) == PA_STREAM_FAILED) {
            self.error_(self.connection_->error());
        }
        pa_threaded_mainloop_signal(self.connection_->loop(), 0);
    }

    // On the loop's thread: fills what the server asks for, in the
    // server's own buffers, whole frames at a time.
    static void on_write(pa_stream* stream, std::size_t requested, void* userdata) {
        auto& self = *static_cast<PulseStream*>(userdata);
        const std::size_t frame = pa_frame_size(pa_stream_get_sample_spec(stream));
        while (requested >= frame) {
            void* data = nullptr;
            std::size_t size = requested;
            if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) {
                self.error_(self.connection_->error());
                return;
            }
            size -= size % frame;
            if (size == 0) {
                pa_stream_cancel_write(stream);
                return;
            }
            self.data_(std::span<std::byte>(static_cast<std::byte*>(data), size), self.delay());
            if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                self.error_(self.connection_->error());
                return;
            }
            requested -= std::min(requested, size);
        }
        self.report_position();
    }

    std::shared_ptr<Connection> connection_;
    std::string sink_;
    pa_stream* stream_;
    DataCallback data_;
    ErrorCallback error_;
    // Written and read under the loop's lock.
    bool playing_ = false;
    // Held only to copy the position in or out, never while taking another lock:
    // the loop's thread writes `report_`, the output's owner reads it.
    mutable std::mutex report_mutex_;
    std::optional<PlayedPosition> report_;
};

class PulseDevice final : public OutputDevice {
public:
    PulseDevice(std::shared_ptr<Connection> connection, std::string sink)
        : connection_(std::move(connection)), sink_(std::move(sink)) {}

    std::expected<std::vector<SupportedOutputRange>, OutputError> supported_output_configs() const override {
        LoopLock lock(connection_->loop());
        SinkQuery query{connection_->loop()};
        if (!connection_->wait(pa_context_get_sink_info_by_name(connection_->context(), sink_.c_str(), on_sink_info,
                                                                &query)) ||
            !query.found) {
            return std::unexpected(connection_->error());
        }
        // The sink's own rate as both bounds: the stream then plays at it and
        // the server need not resample what was resampled already.
        std::vector<SupportedOutputRange> ranges;
        for (OutputSampleFormat format : {OutputSampleFormat::F32, OutputSampleFormat::I32, OutputSampleFormat::I16}) {
            ranges.push_back(SupportedOutputRange{query.spec.channels, query.spec.rate, query.spec.rate, std::nullopt,
                                                  format});
        }
        return ranges;
    }

    std::expected<std::unique_ptr<OutputStream>, OutputError> build_output_stream(const OutputConfig& config,
                                                                                  OutputSampleFormat format,
                                                                                  DataCallback data,
                                                                                  ErrorCallback error) override {
        const auto sample_format = pulse_format(format);
        if (!sample_format) {
            return std::unexpected(
                OutputError{"The sample format " + std::string(format_name(format)) + " is not supported"});
        }
        const pa_sample_spec spec{*sample_format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
            return std::unexpected(OutputError{"The stream configuration " + config.text() + " is not supported"});
        }
        LoopLock lock(connection_->loop());
        pa_stream* stream = pa_stream_new(connection_->context(), "Quorel playback", &spec, nullptr);
        if (stream == nullptr) {
            return std::unexpected(connection_->error());
        }
        return std::make_unique<PulseStream>(connection_, sink_, stream, std::move(data), std::move(error));
    }

private:
    std::shared_ptr<Connection> connection_;
    std::string sink_;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto& [loop, sink] = *static_cast<std::pair<pa_threaded_mainloop*, std::string>*>(userdata);
    if (info != nullptr && info->default_sink_name != nullptr) {
        sink = info->default_sink_name;
    }
    pa_threaded_mainloop_signal(loop, 0);
}

}  // namespace

std::unique_ptr<OutputDevice> default_output_device() {
    auto connection = Connection::open();
    if (!connection) {
        return nullptr;
    }
    std::pair<pa_threaded_mainloop*, std::string> server{connection->loop(), ""};
    {
        LoopLock lock(connection->loop());
        if (!connection->wait(pa_context_get_server_info(connection->context(), on_server_info, &server)) ||
            server.second.empty()) {
            return nullptr;
        }
        SinkQuery query{connection->loop()};
        if (!connection->wait(pa_context_get_sink_info_by_name(connection->context(), server.second.c_str(),
                                                               on_sink_info, &query)) ||
            !query.found) {
            return nullptr;
        }
    }
    return std::make_unique<PulseDevice>(std::move(connection), std::move(server.second));
}

}  // namespace quorel_audio_sink::output
