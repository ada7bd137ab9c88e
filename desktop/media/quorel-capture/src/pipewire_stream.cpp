#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "quorel_capture/screencast_portal.hpp"
#include "quorel_log/log.hpp"

namespace quorel_capture::linux::capture::portal {

namespace {

std::once_flag pipewire_init;

// The largest side a producer may announce; a larger one (or none) is a
// fault, whose rows would be read one by one.
constexpr std::uint32_t kMaxSide = 16384;

std::int64_t monotonic_nanos_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

struct PipeWireStream::State {
    OnFrame on_frame;
    OnEnd on_end;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    pw_registry* registry = nullptr;
    std::uint32_t node_id = 0;
    spa_hook core_listener{};
    spa_hook registry_listener{};
    spa_hook stream_listener{};
    spa_video_info_raw format{};
    bool negotiated = false;
    bool ended = false;
    std::atomic<bool> streaming{false};

    // On the loop's thread, once.
    void end(const std::string& reason) {
        if (ended) {
            return;
        }
        ended = true;
        quorel_log::warn(kTarget, "Screen sharing stream ended: {}", reason);
        on_end(reason);
    }

    ~State() {
        // Destroying the stream reports it closed: not an end to tell. The
        // loop's thread reads the flag under the loop's lock until stopped.
        if (loop != nullptr) {
            pw_thread_loop_lock(loop);
            ended = true;
            pw_thread_loop_unlock(loop);
            pw_thread_loop_stop(loop);
        }
        ended = true;
        if (stream != nullptr) {
            pw_stream_destroy(stream);
        }
        if (registry != nullptr) {
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        if (core != nullptr) {
            pw_core_disconnect(core);
        }
        if (context != nullptr) {
            pw_context_destroy(context);
        }
        if (loop != nullptr) {
            pw_thread_loop_destroy(loop);
        }
    }
};

namespace {

using State = PipeWireStream::State;

std::optional<quorel_sample::VideoSampleFormat> sample_format(spa_video_format format) {
    switch (format) {
        case SPA_VIDEO_FORMAT_BGRx:
        case SPA_VIDEO_FORMAT_BGRA:
            return quorel_sample::VideoSampleFormat::BGRA;
        case SPA_VIDEO_FORMAT_RGBx:
        case SPA_VIDEO_FORMAT_RGBA:
            return quorel_sample::VideoSampleFormat::RGBA;
        default:
            return std::nullopt;
    }
}

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto& state = *static_cast<State*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) {
        return;
    }
    std::uint32_t media_type = 0;
    std::uint32_t media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw || spa_format_video_raw_parse(param, &state.format) < 0 ||
        !sample_format(state.format.format)) {
        state.negotiated = false;
        state.end("the stream offers no format the program can read");
        return;
    }
    const spa_rectangle size = state.format.size;
    if (size.width == 0 || size.height == 0 || size.width > kMaxSide || size.height > kMaxSide) {
        state.negotiated = false;
        state.end(fmt::format("the stream's size {}x{} is out of bounds", size.width, size.height));
        return;
    }
    state.negotiated = true;
    // Memory the process maps itself; DMA-BUFs would need a GPU to read. The
    // header says whether a buffer holds a picture; the crop region is the
    // part that shows the source (a window inside a buffer of a monitor's
    // size).
    std::uint8_t buffer[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    pw_stream_update_params(state.stream, params, 3);
}

// The part of a `width` x `height` buffer that shows the source: the crop
// region the producer sent, when it lies inside the buffer, else all of it.
spa_rectangle crop_of(const spa_buffer& buffer, std::uint32_t width, std::uint32_t height, spa_point& origin) {
    origin = {0, 0};
    const auto* crop =
        static_cast<const spa_meta_region*>(spa_buffer_find_meta_data(&buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    if (crop == nullptr || !spa_meta_region_is_valid(crop) || crop->region.position.x < 0 ||
        crop->region.position.y < 0) {
        return {width, height};
    }
    const auto x = static_cast<std::uint64_t>(crop->region.position.x);
    const auto y = static_cast<std::uint64_t>(crop->region.position.y);
    if (x + crop->region.size.width > width || y + crop->region.size.height > height) {
        return {width, height};
    }
    origin = crop->region.position;
    return crop->region.size;
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto& self = *static_cast<State*>(data);
    self.streaming = state == PW_STREAM_STATE_STREAMING;
    if (state == PW_STREAM_STATE_ERROR) {
        self.end(error != nullptr ? error : "the stream failed");
    } else if (state == PW_STREAM_STATE_UNCONNECTED) {
        self.end("the screen sharing stream was closed");
    }
}

// Whether a buffer in a file the producer shares holds `bytes` from its
// start: one the producer cut short as it resized (a window's) would fault
// (SIGBUS) where the mapping passes the file's end.
bool file_holds(const spa_data& plane, std::uint64_t bytes) {
    if (plane.type != SPA_DATA_MemFd || plane.fd < 0) {
        return true;
    }
    struct stat file {};
    return ::fstat(static_cast<int>(plane.fd), &file) == 0 &&
           static_cast<std::uint64_t>(file.st_size) >= std::uint64_t{plane.mapoffset} + bytes;
}

void on_process(void* data) {
    auto& state = *static_cast<State*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(state.stream);
    if (buffer == nullptr) {
        return;
    }
    const spa_buffer* spa = buffer->buffer;
    const auto format = sample_format(state.format.format);
    const auto* header =
        static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)));
    const bool corrupted = header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0;
    if (state.negotiated && format && !corrupted && spa->n_datas > 0 && spa->datas[0].data != nullptr &&
        spa->datas[0].chunk != nullptr && (spa->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0) {
        const spa_data& plane = spa->datas[0];
        const std::uint32_t width = state.format.size.width;
        const std::uint32_t height = state.format.size.height;
        const auto stride = static_cast<std::uint32_t>(plane.chunk->stride > 0 ? plane.chunk->stride : width * 4);
        const std::uint64_t needed = static_cast<std::uint64_t>(stride) * height;
        // A buffer shorter than its rows (a producer's fault) is skipped,
        // never read past.
        if (stride >= static_cast<std::uint64_t>(width) * 4 && plane.chunk->offset <= plane.maxsize &&
            needed <= plane.maxsize - plane.chunk->offset && (plane.chunk->size == 0 || needed <= plane.chunk->size) &&
            file_holds(plane, plane.chunk->offset + needed)) {
            spa_point origin{};
            const spa_rectangle shown = crop_of(*spa, width, height, origin);
            const auto* first = static_cast<const std::uint8_t*>(plane.data) + plane.chunk->offset +
                                static_cast<std::size_t>(origin.y) * stride + static_cast<std::size_t>(origin.x) * 4;
            state.on_frame(
                PipeWireStream::Frame{first, shown.width, shown.height, stride, *format, monotonic_nanos_now()});
        }
    }
    pw_stream_queue_buffer(state.stream, buffer);
}

void on_core_error(void* data, std::uint32_t id, int, int, const char* message) {
    if (id == PW_ID_CORE) {
        static_cast<State*>(data)->end(message != nullptr ? message : "the PipeWire server failed");
    }
}

// The node leaving the server is the end of the stream: the session
// manager would only leave the consumer waiting, unlinked.
void on_global_remove(void* data, std::uint32_t id) {
    auto& state = *static_cast<State*>(data);
    if (id == state.node_id) {
        state.end("the screen sharing stream was closed");
    }
}

const pw_registry_events kRegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global_remove = on_global_remove;
    return events;
}();

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = on_state_changed;
    events.param_changed = on_param_changed;
    events.process = on_process;
    return events;
}();

const pw_core_events kCoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = on_core_error;
    return events;
}();

}  // namespace

PipeWireStream::PipeWireStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

PipeWireStream::~PipeWireStream() = default;

bool PipeWireStream::streaming() const { return state_->streaming; }

std::expected<std::unique_ptr<PipeWireStream>, CaptureError> PipeWireStream::open(int pipewire_fd,
                                                                                  std::uint32_t node_id,
                                                                                  OnFrame on_frame, OnEnd on_end) {
    std::call_once(pipewire_init, [] { pw_init(nullptr, nullptr); });
    auto state = std::make_unique<State>();
    state->on_frame = std::move(on_frame);
    state->on_end = std::move(on_end);
    state->loop = pw_thread_loop_new("quorel-pipewire", nullptr);
    if (state->loop == nullptr) {
        ::close(pipewire_fd);
        return std::unexpected(CaptureError{"Failed to create the PipeWire loop"});
    }
    state->context = pw_context_new(pw_thread_loop_get_loop(state->loop), nullptr, 0);
    if (state->context == nullptr) {
        ::close(pipewire_fd);
        return std::unexpected(CaptureError{"Failed to create the PipeWire context"});
    }
    if (pw_thread_loop_start(state->loop) < 0) {
        ::close(pipewire_fd);
        return std::unexpected(CaptureError{"Failed to start the PipeWire loop"});
    }
    pw_thread_loop_lock(state->loop);
    struct Unlock {
        pw_thread_loop* loop;
        ~Unlock() { pw_thread_loop_unlock(loop); }
    } unlock{state->loop};
    state->core = pw_context_connect_fd(state->context, pipewire_fd, nullptr, 0);
    if (state->core == nullptr) {
        return std::unexpected(CaptureError{"Failed to connect to the screen sharing stream's PipeWire server"});
    }
    pw_core_add_listener(state->core, &state->core_listener, &kCoreEvents, state.get());
    state->node_id = node_id;
    state->registry = pw_core_get_registry(state->core, PW_VERSION_REGISTRY, 0);
    if (state->registry == nullptr) {
        return std::unexpected(CaptureError{"Failed to watch the screen sharing stream's PipeWire server"});
    }
    pw_registry_add_listener(state->registry, &state->registry_listener, &kRegistryEvents, state.get());
    state->stream = pw_stream_new(state->core, "quorel-screen",
                                  pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                    PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (state->stream == nullptr) {
        return std::unexpected(CaptureError{"Failed to create the PipeWire stream"});
    }
    pw_stream_add_listener(state->stream, &state->stream_listener, &kStreamEvents, state.get());

    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    // Any size, so that a producer's fault ends the stream with its reason
    // (see `on_param_changed`) rather than leaving it unlinked, silent.
    const spa_rectangle min_size{0, 0};
    const spa_rectangle default_size{1920, 1080};
    const spa_rectangle max_size{UINT32_MAX, UINT32_MAX};
    const spa_fraction min_rate{0, 1};
    const spa_fraction default_rate{60, 1};
    const spa_fraction max_rate{1000, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&default_size, &min_size, &max_size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&default_rate, &min_rate, &max_rate)));
    const int connected = pw_stream_connect(
        state->stream, PW_DIRECTION_INPUT, node_id,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    if (connected < 0) {
        return std::unexpected(CaptureError{"Failed to connect to the screen sharing stream"});
    }
    return std::unique_ptr<PipeWireStream>(new PipeWireStream(std::move(state)));
}

}  // namespace quorel_capture::linux::capture::portal
