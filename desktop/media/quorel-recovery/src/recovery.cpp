#include "quorel_recovery/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "quorel_decode/ffmpeg/input.hpp"
#include "quorel_sample_vidframe/ffmpeg_log.hpp"
#include "quorel_sample_vidframe/ffmpeg_owners.hpp"

namespace quorel_recovery::recovery {

namespace {

using quorel_decode::ffmpeg::error_text;

// Recordings are MP4, MOV or WAV; no other demuxer may read the input.
constexpr const char* kRecordingFormats = "mov,mp4,m4a,3gp,3g2,mj2,wav";
constexpr int kIoBufferBytes = 1 << 16;
// A box header whose size is the 64-bit field after the type.
constexpr std::int64_t kLargeBoxHeader = 16;
constexpr std::size_t kScanChunk = std::size_t{1} << 20;

using quorel_sample_vidframe::OutputPtr;
using quorel_sample_vidframe::PacketPtr;

struct IoDeleter {
    void operator()(AVIOContext* io) const {
        // FFmpeg may have replaced the buffer it was given.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

RecoverError ffmpeg_error(int code) { return RecoverError{error_text(code)}; }

// Up to `size` bytes at `offset`; fewer only at the end of the file. -1 on
// an error, with errno set.
std::int64_t read_at(int fd, void* buffer, std::size_t size, std::int64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, static_cast<char*>(buffer) + done, size - done, offset + done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::int64_t>(done);
}

std::uint64_t big_endian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// The input as a demuxer reads it: byte for byte, except that the 16 bytes at
// `from` of a skip read as the header of a `free` box that reaches `to`. A
// demuxer then passes over the damage between them and reads the fragment at
// `to` at its own offset, by which its sample offsets may name its data.
class InputView {
public:
    InputView(int fd, std::int64_t size) : fd_(fd), size_(size) {}

    void skip(std::int64_t from, std::int64_t to) {
        from_ = from;
        const auto length = static_cast<std::uint64_t>(to - from);
        header_ = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
        for (int i = 0; i < 8; ++i) {
            header_[8 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
        }
    }
    void rewind() { position_ = 0; }

    static int read(void* opaque, std::uint8_t* buffer, int size) {
        auto& view = *static_cast<InputView*>(opaque);
        if (view.position_ >= view.size_) {
            return AVERROR_EOF;
        }
        const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(size, view.size_ - view.position_));
        const std::int64_t got = read_at(view.fd_, buffer, wanted, view.position_);
        if (got < 0) {
            return AVERROR(errno);
        }
        if (got == 0) {
            return AVERROR_EOF;
        }
        if (view.from_ >= 0) {
            const std::int64_t begin = std::max(view.position_, view.from_);
            const std::int64_t end = std::min(view.position_ + got, view.from_ + kLargeBoxHeader);
            for (std::int64_t at = begin; at < end; ++at) {
                buffer[at - view.position_] = view.header_[static_cast<std::size_t>(at - view.from_)];
            }
        }
        view.position_ += got;
        return static_cast<int>(got);
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto& view = *static_cast<InputView*>(opaque);
        std::int64_t position = 0;
        switch (whence & ~AVSEEK_FORCE) {
            case AVSEEK_SIZE:
                return view.size_;
            case SEEK_SET:
                position = offset;
                break;
            case SEEK_CUR:
                position = view.position_ + offset;
                break;
            case SEEK_END:
                position = view.size_ + offset;
                break;
            default:
                return AVERROR(EINVAL);
        }
        if (position < 0) {
            return AVERROR(EINVAL);
        }
        view.position_ = position;
        return position;
    }

private:
    int fd_;
    std::int64_t size_;
    std::int64_t position_ = 0;
    std::int64_t from_ = -1;
    std::array<unsigned char, kLargeBoxHeader> header_{};
};

// Members in this order: the input is closed before its I/O.
struct Reader {
    std::unique_ptr<AVIOContext, IoDeleter> io;
    quorel_decode::ffmpeg::InputPtr input;
};

std::expected<Reader, RecoverError> open_reader(InputView& view) {
    view.rewind();
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    if (buffer == nullptr) {
        return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    }
    AVIOContext* io = avio_alloc_context(buffer, kIoBufferBytes, 0, &view, &InputView::read, nullptr, &InputView::seek);
    if (io == nullptr) {
        av_free(buffer);
        return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    }
    Reader reader;
    reader.io.reset(io);
    auto input = quorel_decode::ffmpeg::open_input(io, kRecordingFormats);
    if (!input) {
        return std::unexpected(RecoverError{std::move(input.error().message)});
    }
    reader.input = std::move(*input);
    return reader;
}

// The end of the top-level `moov` box, which a resumed reading keeps before
// the fragment it goes on at; 0 when the boxes before it cannot be walked.
std::int64_t header_end(int fd, std::int64_t size) {
    std::int64_t position = 0;
    while (position + 8 <= size) {
        std::array<unsigned char, kLargeBoxHeader> box{};
        const std::int64_t got = read_at(fd, box.data(), box.size(), position);
        if (got < 8) {
            return 0;
        }
        std::uint64_t length = big_endian(box.data(), 4);
        if (length == 1) {
            if (got < kLargeBoxHeader) {
                return 0;
            }
            length = big_endian(box.data() + 8, 8);
        }
        if (length < 8 || length > static_cast<std::uint64_t>(size - position)) {
            return 0;
        }
        if (std::memcmp(box.data() + 4, "moov", 4) == 0) {
            return position + static_cast<std::int64_t>(length);
        }
        position += static_cast<std::int64_t>(length);
    }
    return 0;
}

// The start of the first fragment at or after `from`: a `moof` box whose
// first child is its `mfhd`.
std::optional<std::int64_t> next_fragment(int fd, std::int64_t size, std::int64_t from) {
    std::vector<unsigned char> chunk(kScanChunk + kLargeBoxHeader);
    for (std::int64_t start = from; start + kLargeBoxHeader <= size; start += static_cast<std::int64_t>(kScanChunk)) {
        const std::int64_t got = read_at(fd, chunk.data(), chunk.size(), start);
        if (got < kLargeBoxHeader) {
            return std::nullopt;
        }
        for (std::int64_t i = 0; i + kLargeBoxHeader <= got; ++i) {
            const unsigned char* box = chunk.data() + i;
            if (std::memcmp(box + 4, "moof", 4) == 0 && std::memcmp(box + 12, "mfhd", 4) == 0 &&
                big_endian(box, 4) >= static_cast<std::uint64_t>(kLargeBoxHeader)) {
                return start + i;
            }
        }
    }
    return std::nullopt;
}

struct Copy {
    AVFormatContext* output = nullptr;
    int index = -1;
    AVStream* out_stream = nullptr;
    AVRational in_base{0, 1};
    AVRational out_base{0, 1};
    bool video = false;
    std::int64_t stream_duration = 0;
    std::int64_t input_bytes = 0;
    const std::optional<quorel_async::broadcast::Sender<float>>* progress = nullptr;
    std::chrono::steady_clock::time_point reported = std::chrono::steady_clock::now();

    std::uint64_t packets = 0;
    std::int64_t first_pts = 0;
    std::int64_t last_pts = 0;
    std::optional<std::int64_t> last_dts;
    // The end in the input of the last packet copied.
    std::int64_t data_end = 0;
    // After a skip, a video goes on at a picture that decodes alone.
    bool wait_for_key = false;
    std::optional<std::string> read_error;
};

void report_progress(Copy& copy, const AVPacket& packet) {
    const auto now = std::chrono::steady_clock::now();
    if (copy.progress == nullptr || !*copy.progress || std::chrono::duration<float>(now - copy.reported).count() <= 0.5F) {
        return;
    }
    copy.reported = now;
    // Without a stream duration the position in the file tells how far it is.
    double fraction = copy.stream_duration > 0
                          ? static_cast<double>(packet.pts) / static_cast<double>(copy.stream_duration)
                          : static_cast<double>(packet.pos) / static_cast<double>(std::max<std::int64_t>(copy.input_bytes, 1));
    if (!std::isfinite(fraction)) {
        fraction = 0;
    }
    // A send with no receiver left fails; nobody is waiting then.
    static_cast<void>((*copy.progress)->send(static_cast<float>(std::clamp(fraction, 0.0, 1.0))));
}

// Copies the packets of one reading until it ends, at the end of the data or
// at damage; only a failure to write is an error.
std::expected<void, RecoverError> copy_packets(Copy& copy, AVFormatContext* input) {
    PacketPtr packet(av_packet_alloc());
    if (!packet) {
        return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    }
    while (true) {
        const int read = av_read_frame(input, packet.get());
        if (read == AVERROR_EOF) {
            return {};
        }
        if (read < 0) {
            if (!copy.read_error) {
                copy.read_error = "Error reading packet: " + error_text(read);
            }
            return {};
        }
        if (packet->stream_index != copy.index) {
            av_packet_unref(packet.get());
            continue;
        }
        if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
            // A packet cut short by the end of the file, or damaged.
            av_packet_unref(packet.get());
            return {};
        }
        if (packet->pts == AV_NOPTS_VALUE) {
            av_packet_unref(packet.get());
            return std::unexpected(RecoverError{"No pts found"});
        }
        if (packet->size == 0) {
            av_packet_unref(packet.get());
            return std::unexpected(ffmpeg_error(AVERROR_INVALIDDATA));
        }
        const std::int64_t dts = packet->dts == AV_NOPTS_VALUE ? packet->pts : packet->dts;
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        // A resumed reading may give again what was copied before the damage.
        if ((copy.last_dts && dts <= *copy.last_dts) || (copy.wait_for_key && !key)) {
            av_packet_unref(packet.get());
            continue;
        }
        copy.wait_for_key = false;
        report_progress(copy, *packet);
        copy.last_dts = dts;
        if (copy.packets == 0) {
            copy.first_pts = packet->pts;
            copy.last_pts = packet->pts;
        }
        copy.first_pts = std::min(copy.first_pts, packet->pts);
        copy.last_pts = std::max(copy.last_pts, packet->pts);
        if (packet->pos >= 0) {
            copy.data_end = std::max(copy.data_end, packet->pos + packet->size);
        }
        packet->stream_index = copy.out_stream->index;
        packet->pos = -1;
        if (copy.video) {
            // Together: pts alone in another time base than dts breaks the
            // muxer's ordering checks.
            av_packet_rescale_ts(packet.get(), copy.in_base, copy.out_base);
        }
        // Takes the packet's content and leaves it blank.
        if (const int written = av_interleaved_write_frame(copy.output, packet.get()); written < 0) {
            return std::unexpected(ffmpeg_error(written));
        }
        ++copy.packets;
    }
}

std::expected<void, RecoverError> start_output(Copy& copy, AVFormatContext* input, AVMediaType type) {
    if (input->nb_streams != 1) {
        return std::unexpected(RecoverError{"Expected a single stream, found " + std::to_string(input->nb_streams)});
    }
    copy.video = type == AVMEDIA_TYPE_VIDEO;
    copy.index = quorel_decode::ffmpeg::best_stream(input, type);
    if (copy.index < 0) {
        return std::unexpected(RecoverError{copy.video ? "No video stream found" : "No audio stream found"});
    }
    const AVStream& in_stream = *input->streams[copy.index];
    copy.in_base = in_stream.time_base;
    if (copy.in_base.num == 0 || copy.in_base.den == 0) {
        return std::unexpected(RecoverError{"No timebase found for input stream"});
    }
    copy.stream_duration = in_stream.duration == AV_NOPTS_VALUE ? 0 : in_stream.duration;
    copy.out_stream = avformat_new_stream(copy.output, nullptr);
    if (copy.out_stream == nullptr) {
        return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    }
    if (const int copied = avcodec_parameters_copy(copy.out_stream->codecpar, in_stream.codecpar); copied < 0) {
        return std::unexpected(ffmpeg_error(copied));
    }
    copy.out_stream->time_base = copy.in_base;
    if (const int written = avformat_write_header(copy.output, nullptr); written < 0) {
        return std::unexpected(ffmpeg_error(written));
    }
    // The muxer may have chosen another time base while writing the header.
    copy.out_base = copy.out_stream->time_base;
    if (copy.video && copy.out_base.num == 0) {
        return std::unexpected(RecoverError{"No timebase found for output stream"});
    }
    return {};
}

}  // namespace

std::expected<Recovered, RecoverError> recover(RecoverOptions options) {
    quorel_sample_vidframe::route_ffmpeg_log();
    if (auto exists = quorel_decode::ffmpeg::check_exists(options.input); !exists) {
        return std::unexpected(RecoverError{exists.error().message});
    }
    if (options.input.find('\0') != std::string::npos) {
        return std::unexpected(RecoverError{"Invalid input path: it contains a NUL character"});
    }
    const FileDescriptor fd(::open(options.input.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        return std::unexpected(ffmpeg_error(AVERROR(errno)));
    }
    const std::int64_t size = status.st_size;
    // Damage is passed over by reading the file where it likes; a pipe is
    // read once through, as FFmpeg reads it.
    const bool seekable = S_ISREG(status.st_mode);
    InputView view(fd.get(), size);
    std::expected<Reader, RecoverError> reader = std::unexpected(RecoverError{});
    if (seekable) {
        reader = open_reader(view);
    } else if (auto input = quorel_decode::ffmpeg::open_input(options.input, kRecordingFormats); input) {
        reader = Reader{nullptr, std::move(*input)};
    } else {
        reader = std::unexpected(RecoverError{std::move(input.error().message)});
    }
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    // Before the output is made: FFmpeg has no container for most other
    // extensions, and its error would hide this one.
    const std::string extension = std::filesystem::path(options.input).extension().string();
    std::optional<AVMediaType> kind;
    if (extension == ".mp4" || extension == ".mov") {
        kind = AVMEDIA_TYPE_VIDEO;
    } else if (extension == ".wav") {
        kind = AVMEDIA_TYPE_AUDIO;
    } else {
        return std::unexpected(RecoverError{"Unsupported file type"});
    }
    if (options.output.find('\0') != std::string::npos) {
        return std::unexpected(RecoverError{"Invalid output path: it contains a NUL character"});
    }
    AVFormatContext* raw_output = nullptr;
    if (const int allocated = avformat_alloc_output_context2(&raw_output, nullptr, nullptr, options.output.c_str());
        allocated < 0) {
        return std::unexpected(ffmpeg_error(allocated));
    }
    OutputPtr output(raw_output);
    if ((output->oformat->flags & AVFMT_NOFILE) == 0) {
        if (const int opened = avio_open(&output->pb, options.output.c_str(), AVIO_FLAG_WRITE); opened < 0) {
            return std::unexpected(ffmpeg_error(opened));
        }
    }

    Copy copy;
    copy.output = output.get();
    copy.input_bytes = size;
    copy.progress = &options.progress;
    if (auto started = start_output(copy, reader->input.get(), *kind); !started) {
        return std::unexpected(std::move(started.error()));
    }
    // Only fragmented video goes on after damage; 0 when there is no header
    // to keep.
    const std::int64_t header = copy.video && seekable ? header_end(fd.get(), size) : 0;
    Recovered recovered;
    recovered.input_bytes = size;
    // Where the data already read or passed over ends.
    std::int64_t covered = 0;
    while (true) {
        if (auto copied = copy_packets(copy, reader->input.get()); !copied) {
            return std::unexpected(std::move(copied.error()));
        }
        if (header == 0) {
            break;
        }
        covered = std::max({covered, copy.data_end, header});
        std::optional<std::int64_t> next = next_fragment(fd.get(), size, covered);
        // A fragment that cannot be opened is passed over as damage too.
        std::optional<Reader> resumed;
        while (next && !resumed) {
            recovered.skipped_bytes += *next - covered;
            covered = *next;
            view.skip(header, *next);
            if (auto opened = open_reader(view); opened) {
                resumed = std::move(*opened);
            } else {
                next = next_fragment(fd.get(), size, *next + 8);
            }
        }
        if (!resumed) {
            break;
        }
        // Its index starts at this fragment: what it reads next moves
        // `covered` past it, or the next search starts after its signature.
        covered += 8;
        reader->input.reset();
        reader->io.reset();
        reader = std::move(*resumed);
        copy.wait_for_key = true;
    }
    if (const int written = av_write_trailer(output.get()); written < 0) {
        return std::unexpected(ffmpeg_error(written));
    }
    if (copy.packets == 0) {
        return std::unexpected(RecoverError{copy.read_error.value_or("No packets found")});
    }
    const double base = av_q2d(copy.in_base);
    const double first = static_cast<double>(copy.first_pts) * base;
    const double last = static_cast<double>(copy.last_pts) * base;
    const double spacing = copy.packets > 1 ? (last - first) / static_cast<double>(copy.packets - 1) : 0.0;
    recovered.duration = last + spacing;
    return recovered;
}

}  // namespace quorel_recovery::recovery
