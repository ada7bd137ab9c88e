/*
 * Runs one thread for each camera, which reads frames from a V4L2 device or a synthetic source,
 * puts them into shared-pool samples and sends them to the capture. start chooses a configuration,
 * opens the device and spawns the threads. Each thread waits for signal_start before it streams,
 * and ends at stop, when its channel closes, when nobody takes its packets or on an error. Orders
 * travel through a channel, and an eventfd (Wake) interrupts a reader that waits for a frame.
 * Set-up failures are kept and reported by the thread once it is started.
 */
#include "quorel_capture/camera_session.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "camera_buffer.hpp"
#include "camera_convert.hpp"
#include "v4l2.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_capture::linux::capture::camera::session {

namespace {

using quorel_sample::VideoSampleFormat;
using source::NativeCameraSource;

// The grey frames of a test camera, at the configuration's rate: one for
// each frame interval of the monotonic clock, timed by its tick. Ticks
// missed while the thread was held up are skipped, not made up in a burst.
class SyntheticReader final : public FrameReader {
public:
    SyntheticReader(const CameraConfiguration& configuration, GreyFrame frame, std::shared_ptr<const Wake> wake,
                    source::SyntheticFault fault)
        : frame_(std::move(frame)),
          width_(configuration.width),
          height_(configuration.height),
          interval_(configuration.interval),
          wake_(std::move(wake)),
          fault_(fault) {}

    std::expected<void, CaptureError> begin() override;

    std::expected<std::optional<RawFrame>, CaptureError> next() override {
        owner_.check();
        // Until the next tick, or the session's wake-up: a slow camera's
        // stop does not wait for its next frame.
        // A silent camera waits for the wake-up alone.
        const auto due = fault_ == source::SyntheticFault::Silent ? std::chrono::steady_clock::time_point::max()
                                                                  : tick_time(tick_ + 1);
        // ppoll can return early on a signal, so the time left is worked out anew on each turn. A
        // thread that is already late skips both the wait and the wake-up; read_loop looks at the
        // control channel before the next call anyway.
        for (auto now = std::chrono::steady_clock::now(); now < due; now = std::chrono::steady_clock::now()) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
            const timespec timeout{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
            pollfd woken{wake_->fd(), POLLIN, 0};
            if (::ppoll(&woken, 1, &timeout, nullptr) > 0 && (woken.revents & POLLIN) != 0) {
                wake_->clear();
                return std::nullopt;
            }
        }
        // At 1/30 s per frame, 100 ms since the start give 100000000 * 30 / 1000000000 = tick 3,
        // so a thread held up after tick 1 leaves out tick 2. The lower bound tick_ + 1 is needed
        // because tick_time rounds down: tick 1 is due at 33333333 ns, which divides back to 0.
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                                  start_);
        // The latest tick that has come.
        tick_ = std::max<std::uint64_t>(
            tick_ + 1, static_cast<std::uint64_t>(static_cast<__int128>(elapsed.count()) * interval_.second /
                                                  (std::int64_t{1'000'000'000} * interval_.first)));
        const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(tick_time(tick_).time_since_epoch());
        auto time = quorel_time::Time::from_nanos(at.count());
        if (!time) {
            return std::unexpected(CaptureError{time.error().message});
        }
        return RawFrame{frame_.bytes, width_, height_, frame_.bytes_per_row, *time};
    }

private:
    // Worked out from start_ and not added up frame by frame, so rounding does not build up: tick
    // 3 at 1/30 falls on 100000000 ns, where three rounded intervals would give 99999999. The
    // 128-bit product leaves room for a large tick.
    std::chrono::steady_clock::time_point tick_time(std::uint64_t tick) const {
        return start_ + std::chrono::nanoseconds(static_cast<std::int64_t>(
                            static_cast<__int128>(tick) * 1'000'000'000 * interval_.first / interval_.second));
    }

    GreyFrame frame_;
    std::uint32_t width_;
    std::uint32_t height_;
    // Seconds per frame, as a fraction.
    std::pair<std::uint32_t, std::uint32_t> interval_;
    std::shared_ptr<const Wake> wake_;
    source::SyntheticFault fault_;
    std::chrono::steady_clock::time_point start_;
    std::uint64_t tick_ = 0;
};

using quorel_sys::os_error_text;

// What a device that another program holds answers its start with; the
// session names the camera.
constexpr std::string_view kBusy = "the device is busy";

// Ticks count from here and not from construction, so the wait for the start order leaves no
// backlog of frames.
std::expected<void, CaptureError> SyntheticReader::begin() {
    owner_.check();
    if (fault_ == source::SyntheticFault::BusyAtStream) {
        return std::unexpected(CaptureError{std::string(kBusy)});
    }
    start_ = std::chrono::steady_clock::now();
    tick_ = 0;
    return {};
}

// start compares a set-up error with this exact text to tell a held device from a format problem.
CaptureError busy(const std::string& name) { return CaptureError{"Camera " + name + " is busy"}; }

// A node that went after the listing (unplugged) cannot be opened.
CaptureError gone(const std::string& name, const std::string& cause) {
    return CaptureError::with_cause("Camera " + name + " is disconnected", cause);
}

// Packs the name into a V4L2 code with the first letter in the lowest byte: "YUYV" gives
// 0x56595559. BGRA has a case of its own because V4L2 knows that byte order under another code,
// with a filler as the fourth byte.
std::uint32_t fourcc_of(std::string_view native_format) {
    if (native_format == "BGRA") {
        return V4L2_PIX_FMT_XBGR32;
    }
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < 4 && i < native_format.size(); ++i) {
        code |= static_cast<std::uint32_t>(static_cast<unsigned char>(native_format[i])) << (8 * i);
    }
    return code;
}

// Why a device could not be set up: the error, and whether another program
// holds the device.
struct DeviceFailure {
    CaptureError error;
    bool busy = false;
    bool gone = false;
};

// Sorts an errno value for open_reader: held by another program, gone, or neither, when just the
// text counts. Callers pass errno as the argument, so it is read before the half-built reader's
// destructor makes further system calls.
std::unexpected<DeviceFailure> device_failure(int code) {
    return std::unexpected(DeviceFailure{CaptureError{os_error_text(code)}, code == EBUSY,
                                         code == ENOENT || code == ENODEV || code == ENXIO});
}

// A synthetic camera's open and format, answered as a device's would be.
std::expected<void, DeviceFailure> open_synthetic(source::SyntheticFault fault) {
    switch (fault) {
        case source::SyntheticFault::BusyAtOpen:
        case source::SyntheticFault::BusyAtFormat:
            return device_failure(EBUSY);
        case source::SyntheticFault::Unplugged:
            return device_failure(ENOENT);
        default:
            return {};
    }
}

// A V4L2 node streaming mmap buffers. The format and rate are set when it is
// opened, on the caller's thread; streaming begins with the start.
class V4l2Reader final : public FrameReader {
public:
    // Sets the device up in the order it needs: format, rate, buffers, mappings. An early return
    // destroys the half-built reader, whose destructor undoes the steps reached, going by fd_ and
    // buffers_.
    static std::expected<std::unique_ptr<V4l2Reader>, DeviceFailure> open(const std::string& device,
                                                                          const CameraConfiguration& configuration,
                                                                          std::shared_ptr<const Wake> wake) {
        auto reader = std::unique_ptr<V4l2Reader>(new V4l2Reader());
        reader->wake_ = std::move(wake);
        reader->interval_ = configuration.interval;
        // True for every format but NV12, BGRA and YUYV, so raw ones such as UYVY count here too.
        // Their frames keep the length the driver reports, and the converter checks raw ones
        // against their format.
        reader->compressed_ = !format_of(configuration.native_format) && configuration.native_format != "YUYV";
        // Non-blocking, so that VIDIOC_DQBUF answers EAGAIN when no frame is ready and next can
        // wait for the device and the wake-up together.
        reader->fd_ = ::open(device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (reader->fd_ < 0) {
            return device_failure(errno);
        }
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = configuration.width;
        format.fmt.pix.height = configuration.height;
        format.fmt.pix.pixelformat = fourcc_of(configuration.native_format);
        format.fmt.pix.field = V4L2_FIELD_NONE;
        if (xioctl(reader->fd_, VIDIOC_S_FMT, &format) < 0) {
            return device_failure(errno);
        }
        // VIDIOC_S_FMT writes back what the driver settled on, which can differ from the request;
        // the frames carry these values.
        reader->width_ = format.fmt.pix.width;
        reader->height_ = format.fmt.pix.height;
        reader->bytes_per_row_ = format.fmt.pix.bytesperline;
        // A frame is what the driver says it takes, and never less than its
        // rows: the conversion reads them all.
        const std::uint64_t rows = std::uint64_t{format.fmt.pix.bytesperline} * format.fmt.pix.height;
        // NV12 adds half as much chroma to its luma rows: 640x480 with 640-byte rows makes 307200
        // * 3 / 2 = 460800 bytes. YUYV with 1280-byte rows takes just its rows, 614400.
        const std::uint64_t least = configuration.native_format == "NV12" ? rows * 3 / 2 : rows;
        reader->size_image_ = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::max<std::uint64_t>(format.fmt.pix.sizeimage, reader->compressed_ ? 0 : least),
                                    std::numeric_limits<std::uint32_t>::max()));
        v4l2_streamparm parameters{};
        parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parameters.parm.capture.timeperframe = {configuration.interval.first, configuration.interval.second};
        // A driver without a rate setting runs at its own.
        static_cast<void>(xioctl(reader->fd_, VIDIOC_S_PARM, &parameters));
        v4l2_requestbuffers request{};
        request.count = 4;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (xioctl(reader->fd_, VIDIOC_REQBUFS, &request) < 0) {
            return device_failure(errno);
        }
        if (request.count == 0) {
            return std::unexpected(DeviceFailure{CaptureError{"the device gave no buffers"}});
        }
        for (std::uint32_t i = 0; i < request.count; ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            if (xioctl(reader->fd_, VIDIOC_QUERYBUF, &buffer) < 0) {
                return device_failure(errno);
            }
            void* mapped = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, reader->fd_,
                                  buffer.m.offset);
            if (mapped == MAP_FAILED) {
                return device_failure(errno);
            }
            // Pushed in index order, so a position in buffers_ is the driver's buffer index, by
            // which next looks up a dequeued buffer.
            reader->buffers_.push_back({static_cast<std::uint8_t*>(mapped), buffer.length});
        }
        return reader;
    }

    // Undoes open and begin in reverse: the stream stops before the mappings go, and the node
    // closes last. streaming_ is set only after VIDIOC_STREAMON succeeded, so a camera that never
    // started skips the first step.
    ~V4l2Reader() override {
        if (streaming_) {
            v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            static_cast<void>(xioctl(fd_, VIDIOC_STREAMOFF, &type));
        }
        for (const auto& [data, length] : buffers_) {
            ::munmap(data, length);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    std::expected<void, CaptureError> begin() override {
        owner_.check();
        // The driver fills only queued buffers, so all of them are handed over before streaming
        // starts.
        for (std::uint32_t i = 0; i < buffers_.size(); ++i) {
            if (auto queued = queue(i); !queued) {
                return queued;
            }
        }
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) {
            if (errno == EBUSY) {
                return std::unexpected(CaptureError{std::string(kBusy)});
            }
            return std::unexpected(CaptureError::with_cause("Failed to start streaming", os_error_text(errno)));
        }
        streaming_ = true;
        return {};
    }

    // Hands out a view into a mapped buffer, without a copy. That buffer stays out of the driver's
    // queue until the following call gives it back, so it is not overwritten while sample_of
    // copies or converts it.
    std::expected<std::optional<RawFrame>, CaptureError> next() override {
        owner_.check();
        // The frame handed out last has been copied by now.
        if (pending_) {
            TRY(queue(*pending_));
            pending_.reset();
        }
        while (true) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            // A finished frame is taken before the wake-up is looked at. A stop is still noticed,
            // as read_loop checks the control channel before each call.
            if (xioctl(fd_, VIDIOC_DQBUF, &buffer) < 0) {
                if (errno != EAGAIN) {
                    return std::unexpected(CaptureError::with_cause("Failed to read sample", os_error_text(errno)));
                }
                // There is no timeout: a device that sends nothing keeps the thread here until the
                // wake-up is signalled.
                pollfd ready[2] = {{fd_, POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
                if (::poll(ready, 2, -1) < 0 && errno != EINTR) {
                    return std::unexpected(CaptureError::with_cause("Failed to read sample", os_error_text(errno)));
                }
                if ((ready[1].revents & POLLIN) != 0) {
                    wake_->clear();
                    return std::nullopt;
                }
                continue;
            }
            const auto& mapped = buffers_.at(buffer.index);
            const auto bytes = frame_bytes(buffer.flags, buffer.bytesused, mapped.second, size_image_, compressed_);
            if (!bytes) {
                // A damaged or short frame would be read past its end by the
                // conversion or the encoder: it goes back to the driver.
                if (skipped_++ == 0) {
                    // Logged for the first such buffer only; thread_main gives the total when the
                    // thread ends.
                    quorel_log::warn(kTarget, "Skipping a camera buffer of {} bytes (flags {:#x}), a frame takes {}",
                                     buffer.bytesused, buffer.flags, size_image_);
                }
                TRY(queue(buffer.index));
                continue;
            }
            pending_ = buffer.index;
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const std::int64_t dequeued = std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
            auto time = quorel_time::Time::from_nanos(
                frame_nanos(buffer.flags, buffer.timestamp.tv_sec, buffer.timestamp.tv_usec, dequeued, interval_));
            if (!time) {
                return std::unexpected(CaptureError{time.error().message});
            }
            return RawFrame{{mapped.first, *bytes}, width_, height_, bytes_per_row_, *time};
        }
    }

    std::uint64_t skipped() const override {
        owner_.check();
        return skipped_;
    }

private:
    V4l2Reader() = default;

    std::expected<void, CaptureError> queue(std::uint32_t index) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        if (xioctl(fd_, VIDIOC_QBUF, &buffer) < 0) {
            return std::unexpected(CaptureError::with_cause("Failed to queue buffer", os_error_text(errno)));
        }
        return {};
    }

    int fd_ = -1;
    std::shared_ptr<const Wake> wake_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t bytes_per_row_ = 0;
    std::uint32_t size_image_ = 0;
    bool compressed_ = false;
    std::pair<std::uint32_t, std::uint32_t> interval_;
    std::uint64_t skipped_ = 0;
    std::vector<std::pair<std::uint8_t*, std::size_t>> buffers_;
    std::optional<std::uint32_t> pending_;
    bool streaming_ = false;
};

}  // namespace

std::expected<std::unique_ptr<FrameReader>, CaptureError> open_reader(const NativeCameraSource& camera,
                                                                      const CameraConfiguration& configuration,
                                                                      std::shared_ptr<const Wake> wake) {
    // The busy and disconnected texts stand alone, without the sentence about formats, so that
    // start can recognise them and pass them on unchanged.
    const auto refused = [&](const DeviceFailure& failure) {
        if (failure.busy) {
            return busy(camera.name());
        }
        if (failure.gone) {
            return gone(camera.name(), failure.error.message);
        }
        return CaptureError::with_cause(
            "Failed to set current media type for source reader. This may be due to the camera not supporting "
            "the requested format",
            failure.error.message);
    };
    if (camera.synthetic()) {
        if (auto opened = open_synthetic(camera.fault()); !opened) {
            return std::unexpected(refused(opened.error()));
        }
        auto grey = TRY(grey_frame(configuration.native_format, configuration.width, configuration.height));
        return std::make_unique<SyntheticReader>(configuration, std::move(grey), std::move(wake), camera.fault());
    }
    auto reader = V4l2Reader::open(camera.device(), configuration, std::move(wake));
    if (!reader) {
        return std::unexpected(refused(reader.error()));
    }
    return std::move(*reader);
}

namespace {

// A camera's reader, set to its configuration, and what its frames need.
struct Prepared {
    // Shared because Setup travels inside a copyable thread body; null when the set-up failed.
    std::shared_ptr<FrameReader> reader;
    // Unset when the frames come in the delivered format.
    std::shared_ptr<FrameConverter> converter;
    VideoSampleFormat format = VideoSampleFormat::NV12;
};

// Everything a camera thread is given; a camera that could not be set up
// has its failure instead of a reader, reported at its start.
struct Setup {
    Prepared prepared;
    // While this is set prepared.reader is null, so it must be checked before the reader is used.
    std::optional<CaptureError> failure;
    SharedSource source;
    quorel_shared_pool::ProducerPool pool;
    PacketSender cameras;
    ErrorSender errors;
};

// Runs between two calls of next, while the frame's bytes are still valid. Both branches give a
// sample that no longer depends on the device's buffer.
std::expected<std::shared_ptr<const CameraSample>, CaptureError> sample_of(const Setup& setup, const RawFrame& frame) {
    if (setup.prepared.converter) {
        return setup.prepared.converter->convert(frame, setup.pool);
    }
    auto buffer = setup.pool.allocate(frame.bytes.size());
    if (!buffer) {
        return std::unexpected(CaptureError::with_cause("Failed to allocate shared buffer", buffer.error().message));
    }
    std::memcpy(buffer->bytes().data(), frame.bytes.data(), frame.bytes.size());
    return std::make_shared<const CameraSample>(std::move(*buffer), frame.time, frame.width, frame.height,
                                                frame.bytes_per_row, setup.prepared.format);
}

// The nice value asked for a camera thread: before ordinary threads (the
// encoders among them, whose queues absorb a delay), after the microphones'.
constexpr int kSessionNice = -5;

// The messages carry no kind: the first is the start order, the next one the stop. A closed
// channel ends the loop too, as an error before the start and quietly after it. Device, conversion
// and allocation errors return to thread_main, which reports them.
std::expected<void, CaptureError> read_loop(const Setup& setup, quorel_async::mpsc::Receiver<std::monostate>& control) {
    // A refusal (no privilege) leaves the thread at its ordinary priority.
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kSessionNice));
    if (!control.blocking_recv()) {
        return std::unexpected(CaptureError{"receiving on a closed channel"});
    }
    if (setup.failure) {
        return std::unexpected(*setup.failure);
    }
    if (auto begun = setup.prepared.reader->begin(); !begun) {
        if (begun.error().message == kBusy) {
            return std::unexpected(busy(setup.source->name()));
        }
        return std::unexpected(CaptureError::with_cause("Failed to read frame", begun.error().message));
    }
    while (true) {
        // Checked before every read: next returns without a frame when woken, and the order behind
        // the wake-up is then found here. An empty channel is the one answer that lets the loop go
        // on.
        if (auto message = control.try_recv();
            message || message.error() == quorel_async::TryRecvError::Closed) {
            quorel_log::debug(kTarget, "Capture session closed");
            return {};
        }
        auto frame = setup.prepared.reader->next();
        if (!frame) {
            return std::unexpected(CaptureError::with_cause("Failed to read frame", frame.error().message));
        }
        // The start order's own wake-up can still be set at the first read, so an empty turn right
        // after the start is normal.
        if (!*frame) {
            continue;
        }
        auto sample = sample_of(setup, **frame);
        if (!sample) {
            return std::unexpected(CaptureError::with_cause("Failed to read frame", sample.error().message));
        }
        // Nobody listens any more: the capture is over.
        if (!setup.cameras.send(CapturePacket{CapturePacket::Video{std::move(*sample), setup.source}})) {
            return {};
        }
    }
}

void thread_main(const Setup& setup, quorel_async::mpsc::Receiver<std::monostate> control) {
    auto result = read_loop(setup, control);
    if (const std::uint64_t skipped = setup.prepared.reader ? setup.prepared.reader->skipped() : 0; skipped > 0) {
        quorel_log::warn(kTarget, "Camera {}: {} damaged or short buffers skipped", setup.source->name(), skipped);
    }
    if (!result) {
        // Logged first, because the error is moved into the packet below.
        quorel_log::error(kTarget, "Failed to run camera capture: {}", result.error().message);
        auto sent = setup.errors.send(
            CaptureErrorPacket{std::make_shared<const CaptureError>(std::move(result.error())), setup.source});
        if (!sent) {
            quorel_log::error(kTarget, "Failed to send error packet: {}", sent.error().message());
        }
    }
}

// The reader and converter of one camera entry, its format set.
std::expected<Prepared, CaptureError> configure(const NativeCameraSource& camera, const CameraCaptureConfig& entry,
                                                const CaptureOptions& options, const std::shared_ptr<const Wake>& wake) {
    const CameraConfiguration configuration =
        TRY(choose_configuration(camera.native_types(), options.screen_formats, entry.resolution, entry.framerate));
    Prepared prepared;
    prepared.format = configuration.format.value_or(VideoSampleFormat::NV12);
    prepared.reader = TRY(open_reader(camera, configuration, wake));
    // YUYV has no direct format, so it differs from a chosen NV12 and gets a converter; NV12
    // delivered as NV12 is equal and gets copied as it comes.
    if (configuration.format != format_of(configuration.native_format)) {
        prepared.converter = TRY(FrameConverter::create(configuration));
    }
    quorel_log::info(kTarget, "Selected camera configuration: {}", text_of(configuration));
    return prepared;
}

}  // namespace

// Gives the number of bytes to read from a dequeued buffer, or nothing for one to skip. The result
// never exceeds bytes_used, which is checked against mapped_length, so the frame's span stays
// inside the mapping.
std::optional<std::size_t> frame_bytes(std::uint32_t flags, std::uint32_t bytes_used, std::size_t mapped_length,
                                       std::uint32_t size_image, bool compressed) {
    if ((flags & V4L2_BUF_FLAG_ERROR) != 0 || bytes_used == 0 || bytes_used > mapped_length) {
        return std::nullopt;
    }
    if (compressed) {
        return bytes_used;
    }
    // With a size_image of 614400, 600000 bytes are refused, and 616448 in a mapping that long are
    // cut to 614400.
    if (bytes_used < size_image) {
        return std::nullopt;
    }
    return size_image;
}

// Gives the capture time in nanoseconds of the monotonic clock. A driver stamp on that clock is
// taken as it is: 12 s and 345678 us become 12345678000. Otherwise the time is put one frame
// interval before the dequeue.
std::int64_t frame_nanos(std::uint32_t flags, std::int64_t stamp_seconds, std::int64_t stamp_microseconds,
                         std::int64_t dequeued_nanos, std::pair<std::uint32_t, std::uint32_t> interval) {
    if ((flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
        return stamp_seconds * 1'000'000'000 + stamp_microseconds * 1000;
    }
    const auto [n, d] = interval;
    // An interval of 1/30 takes off 33333333 ns; a zero denominator takes off nothing instead of
    // dividing by zero.
    const std::int64_t frame = d == 0 ? 0 : static_cast<std::int64_t>(std::int64_t{n} * 1'000'000'000 / d);
    return dequeued_nanos - frame;
}

// On failure fd_ stays -1. Signals then go nowhere and poll passes over the negative descriptor,
// so a V4L2 session notices its stop when the next frame arrives.
Wake::Wake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) {
        quorel_log::error(kTarget, "Failed to create a camera session's wake-up: {}", os_error_text(errno));
    }
}

Wake::~Wake() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The eventfd adds signals up and one read in clear resets it, so several signals can wake the
// reader just once. No order is lost by that, as the channel keeps each message.
void Wake::signal() const {
    const std::uint64_t one = 1;
    static_cast<void>(::write(fd_, &one, sizeof one));
}

void Wake::clear() const {
    std::uint64_t count = 0;
    static_cast<void>(::read(fd_, &count, sizeof count));
}

std::expected<void, CaptureError> CameraSession::signal() const {
    // The message goes before the wake-up. The other way round, the reader could wake, clear the
    // eventfd, find the channel empty and wait again with the message unseen until its next frame.
    if (!control_.send(std::monostate{})) {
        return std::unexpected(CaptureError{"sending on a closed channel"});
    }
    wake_->signal();
    return {};
}

// A source of the wrong kind makes the whole call fail, while a camera that cannot be set up still
// gets a session, whose thread carries the failure. On the early return the sessions made so far
// are destroyed, and their waiting threads end with their channels.
std::expected<std::vector<CameraSession>, CaptureError> start(const CaptureOptions& options, const PacketSender& cameras,
                                                              const ErrorSender& errors,
                                                              const quorel_shared_pool::ProducerPool& pool) {
    std::vector<CameraSession> sessions;
    for (const CameraCaptureConfig& entry : options.cameras) {
        const auto* camera = dynamic_cast<const NativeCameraSource*>(entry.source.get());
        if (camera == nullptr) {
            return std::unexpected(CaptureError{"Failed to downcast source to NativeCameraSource"});
        }
        // Shared by the reader, which waits on it, and the session, which signals it; the eventfd
        // closes with its last holder.
        auto wake = std::make_shared<const Wake>();
        // The device is opened and its format set here, on the calling thread, so it is held even
        // before the start order.
        auto prepared = configure(*camera, entry, options, wake);
        Setup setup{{}, std::nullopt, entry.source, pool, cameras, errors};
        if (prepared) {
            setup.prepared = std::move(*prepared);
        } else if (prepared.error().message == busy(camera->name()).message ||
                   prepared.error().message.starts_with(gone(camera->name(), "").message)) {
            // The device's own answer, which no format would change.
            setup.failure = prepared.error();
        } else {
            setup.failure = CaptureError::with_cause(
                "Failed to create camera from source: " + camera->name(),
                CaptureError::with_cause(
                    "Failed to configure format for camera. This may be due to the camera not supporting the "
                    "requested format",
                    prepared.error().message)
                    .message);
        }
        auto [control, receiver] = quorel_async::mpsc::unbounded_channel<std::monostate>();
        // A thread body is copyable; the receiver is handed on whole.
        auto shared_receiver = std::make_shared<quorel_async::mpsc::Receiver<std::monostate>>(std::move(receiver));
        std::jthread thread = quorel_sys::spawn_thread(
            "camera-capture-" + camera->name(),
            [setup = std::move(setup), shared_receiver] { thread_main(setup, std::move(*shared_receiver)); });
        // Never joined: the thread ends on its stop or its channel's end,
        // and the handle is dropped on a runtime thread, which must not wait
        // on a device that hangs in a read or a close.
        thread.detach();
        sessions.emplace_back(std::move(control), std::move(wake));
    }
    return sessions;
}

// Must come before stop, as each thread takes its first message for the start. The first failed
// send ends the loop, and the sessions after it stay unstarted.
std::expected<void, CaptureError> signal_start(const std::vector<CameraSession>& sessions) {
    for (const CameraSession& session : sessions) {
        if (auto sent = session.signal(); !sent) {
            return std::unexpected(CaptureError::with_cause("Failed to send start signal", sent.error().message));
        }
    }
    return {};
}

// Sends the orders without waiting: the threads are detached, so a device may still be streaming
// when this returns.
void stop(const std::vector<CameraSession>& sessions) {
    for (const CameraSession& session : sessions) {
        // A thread ends only once stopped, unheard or failed, and a failure
        // went out as its error packet: an ended session is nothing to stop.
        if (auto sent = session.signal(); !sent) {
            quorel_log::debug(kTarget, "Camera session ended before its stop");
        }
    }
}

}  // namespace quorel_capture::linux::capture::camera::session
