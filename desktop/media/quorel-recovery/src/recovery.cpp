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
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel_decode/decoder.hpp"
#include "quorel_decode/ffmpeg/input.hpp"
#include "quorel_sample_vidframe/ffmpeg_log.hpp"
#include "quorel_sample_vidframe/ffmpeg_owners.hpp"
#include "boxes.hpp"
#include "file_io.hpp"
#include "wav.hpp"

namespace quorel_recovery::recovery {

namespace {

using quorel_decode::ffmpeg::error_text;

// Recordings are MP4, MOV or WAV; no other demuxer may read the input.
constexpr const char* kRecordingFormats = "mov,mp4,m4a,3gp,3g2,mj2,wav";
constexpr int kIoBufferBytes = 1 << 16;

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

// The input as a demuxer reads it: byte for byte, except for one patch of up
// to 16 bytes. For a skip the patch at `from` is the header of a `free` box
// that reaches `to`: a demuxer then passes over the damage between them and
// reads the fragment at `to` at its own offset, by which its sample offsets
// may name its data. The contents of that box are never read from the file:
// the demuxer's buffer, which fills past the box's header, gets zeros
// there, so that a reading reads the header and its own fragments only.
class InputView {
public:
    InputView(int fd, std::int64_t size) : fd_(fd), size_(size) {}

    void skip(std::int64_t from, std::int64_t to) {
        from_ = -1;
        passed_from_ = passed_to_ = 0;
        if (to == from) {
            return;
        }
        const auto length = static_cast<std::uint64_t>(to - from);
        std::array<unsigned char, kLargeBoxHeader> header = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
        for (int i = 0; i < 8; ++i) {
            header[8 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
        }
        patch(from, header);
        passed_from_ = from + kLargeBoxHeader;
        passed_to_ = to;
    }
    void patch(std::int64_t at, std::span<const unsigned char> bytes) {
        from_ = at;
        patch_length_ = static_cast<std::int64_t>(std::min(bytes.size(), patch_.size()));
        std::copy_n(bytes.begin(), patch_length_, patch_.begin());
    }
    // The demuxer sees the file end there.
    void end_at(std::int64_t end) { size_ = end; }
    void rewind() { position_ = 0; }

    static int read(void* opaque, std::uint8_t* buffer, int size) {
        auto& view = *static_cast<InputView*>(opaque);
        if (view.position_ >= view.size_) {
            return AVERROR_EOF;
        }
        auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(size, view.size_ - view.position_));
        if (view.position_ >= view.passed_from_ && view.position_ < view.passed_to_) {
            const auto zeros =
                std::min<std::size_t>(wanted, static_cast<std::size_t>(view.passed_to_ - view.position_));
            std::fill_n(buffer, zeros, 0);
            view.position_ += static_cast<std::int64_t>(zeros);
            return static_cast<int>(zeros);
        }
        // A short read, which the demuxer's buffer takes: the rest is passed over.
        if (view.position_ < view.passed_from_ &&
            view.position_ + static_cast<std::int64_t>(wanted) > view.passed_from_) {
            wanted = static_cast<std::size_t>(view.passed_from_ - view.position_);
        }
        const std::int64_t got = read_at(view.fd_, buffer, wanted, view.position_);
        if (got < 0) {
            return AVERROR(errno);
        }
        if (got == 0) {
            return AVERROR_EOF;
        }
        if (view.from_ >= 0) {
            const std::int64_t begin = std::max(view.position_, view.from_);
            const std::int64_t end = std::min(view.position_ + got, view.from_ + view.patch_length_);
            for (std::int64_t at = begin; at < end; ++at) {
                buffer[at - view.position_] = view.patch_[static_cast<std::size_t>(at - view.from_)];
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
    std::int64_t patch_length_ = 0;
    // The contents of the box a skip passes over.
    std::int64_t passed_from_ = 0;
    std::int64_t passed_to_ = 0;
    std::array<unsigned char, kLargeBoxHeader> patch_{};
};

// Members in this order: the input is closed before its I/O.
struct Reader {
    std::unique_ptr<AVIOContext, IoDeleter> io;
    quorel_decode::ffmpeg::InputPtr input;
};

std::expected<Reader, RecoverError> open_view(InputView& view) {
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
    // The furthest end in the input of a packet read, copied or not.
    std::int64_t read_end = 0;
    Stop stop = Stop::End;
    // Where the packet that the file's end cut short starts.
    std::int64_t cut_at = 0;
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
            copy.stop = Stop::End;
            return {};
        }
        if (read < 0) {
            copy.stop = Stop::Error;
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
            copy.stop = Stop::Cut;
            copy.cut_at = packet->pos >= 0 ? packet->pos : copy.read_end;
            av_packet_unref(packet.get());
            return {};
        }
        if (packet->pts == AV_NOPTS_VALUE) {
            av_packet_unref(packet.get());
            return std::unexpected(RecoverError{"No pts found"});
        }
        if (packet->size == 0) {
            // A sample whose size the damage zeroed: the reading is lost
            // from here, as at a read failure, and may go on after it.
            copy.stop = Stop::Error;
            if (!copy.read_error) {
                copy.read_error = "Error reading packet: " + error_text(AVERROR_INVALIDDATA);
            }
            av_packet_unref(packet.get());
            return {};
        }
        const std::int64_t dts = packet->dts == AV_NOPTS_VALUE ? packet->pts : packet->dts;
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        if (packet->pos >= 0) {
            copy.read_end = std::max(copy.read_end, packet->pos + packet->size);
        }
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

// A fragmented file's copy, from its first reading on: each reading after
// it goes on at the first fragment past what those before covered.
struct FragmentedCopy {
    Copy& copy;
    Reader& reader;
    InputView& view;
    int fd;
    std::int64_t size;
    // Where the header ends.
    std::int64_t header;
    // Where the first reading's view ends.
    std::int64_t first_end;
};

// Opening a view reads every fragment in it, so a reading after the first
// spans a window of fragments: the window doubles after each reading that
// reached its end whole, and is one fragment again after damage, which
// keeps the bytes read in proportion to the file's whatever the damage. A
// reading that reached its window's end whole is continued at the next
// fragment as if it never stopped. A fragment that cannot be opened alone
// is passed over as damage. `fragment` is where the last reading started.
std::expected<void, RecoverError> copy_fragments(FragmentedCopy walk, Recovered& recovered, std::int64_t& fragment) {
    Copy& copy = walk.copy;
    // Where the data already read or passed over ends.
    std::int64_t covered = 0;
    std::int64_t view_end = walk.first_end;
    // Found when the first reading ends, from where it got.
    std::optional<std::vector<std::int64_t>> fragments;
    std::size_t window = 1;
    while (true) {
        const std::uint64_t before = copy.packets;
        if (auto copied = copy_packets(copy, walk.reader.input.get()); !copied) {
            return copied;
        }
        covered = std::max({covered, copy.read_end, walk.header});
        if (!fragments) {
            fragments = fragment_starts(walk.fd, walk.size, covered);
        }
        auto index = static_cast<std::size_t>(std::ranges::lower_bound(*fragments, covered) - fragments->begin());
        const std::int64_t reached = view_end;
        const bool whole = copy.stop == Stop::End && copy.packets > before && reached < walk.size &&
                           index < fragments->size() && (*fragments)[index] == reached;
        window = whole ? window * 2 : 1;
        std::optional<Reader> resumed;
        std::int64_t at = 0;
        while (index < fragments->size() && !resumed) {
            at = (*fragments)[index];
            const std::size_t last = std::min(index + window, fragments->size());
            view_end = last < fragments->size() ? (*fragments)[last] : walk.size;
            walk.view.skip(walk.header, at);
            walk.view.end_at(view_end);
            if (auto opened = open_view(walk.view); opened) {
                resumed = std::move(*opened);
            } else if (window > 1) {
                window = 1;
            } else {
                ++index;
            }
        }
        if (!resumed) {
            return {};
        }
        if (!whole || at != reached) {
            recovered.skipped_bytes += at - covered;
            // After damage, a video goes on at a picture that decodes alone.
            copy.wait_for_key = true;
        }
        fragment = at;
        // Its index starts at this fragment: what it reads next moves
        // `covered` past it, or the next search starts after its signature.
        covered = at + 8;
        walk.reader.input.reset();
        walk.reader.io.reset();
        walk.reader = std::move(*resumed);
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
    // A WAV past 4 GiB ends as RF64, whose sizes hold it, as the recorder
    // writes it.
    AVDictionary* raw_options = nullptr;
    if (std::strcmp(copy.output->oformat->name, "wav") == 0) {
        av_dict_set(&raw_options, "rf64", "auto", 0);
    }
    const int written = avformat_write_header(copy.output, &raw_options);
    av_dict_free(&raw_options);
    if (written < 0) {
        return std::unexpected(ffmpeg_error(written));
    }
    // The muxer may have chosen another time base while writing the header.
    copy.out_base = copy.out_stream->time_base;
    if (copy.video && copy.out_base.num == 0) {
        return std::unexpected(RecoverError{"No timebase found for output stream"});
    }
    return {};
}

// Packets copied whole may still not decode: the stream's parameters may
// lack what its decoder needs (an H.264 stream without its parameter sets).
// The copy is a recovery only when its first picture or sound decodes, as
// the program's own decoder reads it; a few failing packets before it are
// allowed, as a decoder may have to pass over some to start.
std::expected<void, RecoverError> check_decodes(const std::string& path, bool video) {
    constexpr int kTries = 8;
    quorel_decode::DecoderOptions options;
    // Any demuxer: the container is the one the output's name chose, which
    // need not be a recording's.
    options.path = path;
    options.video.enabled = video;
    options.video.threads = 1;
    options.audio.enabled = !video;
    const auto failed = [&](const std::string& reason) {
        return std::unexpected(RecoverError{"The recovered recording does not decode: " + reason});
    };
    auto decoder = quorel_decode::create_decoder(std::move(options));
    if (!decoder) {
        return failed(decoder.error().message);
    }
    std::optional<std::string> first_error;
    for (int i = 0; i < kTries; ++i) {
        auto sample = (*decoder)->next();
        if (sample && *sample) {
            return {};
        }
        if (sample) {
            break;
        }
        first_error = first_error.value_or(std::move(sample.error().message));
    }
    return failed(first_error.value_or(video ? "it holds no picture" : "it holds no sound"));
}

// From the first packet of the file's one stream to the end of its last, in
// seconds: a video's first frame may start after 0, by the encoder's delay.
std::expected<double, RecoverError> played_seconds(const std::string& path) {
    auto input = quorel_decode::ffmpeg::open_input(path, kRecordingFormats);
    if (!input) {
        return std::unexpected(RecoverError{std::move(input.error().message)});
    }
    if ((*input)->nb_streams != 1) {
        return std::unexpected(RecoverError{"Expected a single stream, found " + std::to_string((*input)->nb_streams)});
    }
    const double base = av_q2d((*input)->streams[0]->time_base);
    PacketPtr packet(av_packet_alloc());
    if (!packet) {
        return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    }
    std::optional<std::int64_t> start;
    std::int64_t end = 0;
    while (av_read_frame(input->get(), packet.get()) >= 0) {
        if (packet->pts != AV_NOPTS_VALUE && (packet->flags & AV_PKT_FLAG_CORRUPT) == 0) {
            start = std::min(start.value_or(packet->pts), packet->pts);
            end = std::max(end, packet->pts + std::max<std::int64_t>(packet->duration, 0));
        }
        av_packet_unref(packet.get());
    }
    if (!start) {
        return std::unexpected(RecoverError{"No packets found"});
    }
    return static_cast<double>(end - *start) * base;
}

// The first reading of a file read where it likes, up to `readable`.
// Every fragment in the view is read at opening, so damage to one fails it:
// the header alone is read first then, its end becoming `first_end`, and the
// fragments after it by the readings that go on past damage.
std::expected<Reader, RecoverError> open_first_reading(InputView& view, std::int64_t readable, std::int64_t header,
                                                       std::int64_t& first_end) {
    view.end_at(readable);
    auto reader = open_view(view);
    if (!reader && header > 0) {
        view.end_at(header);
        if (auto alone = open_view(view)) {
            reader = std::move(*alone);
            first_end = header;
        }
    }
    return reader;
}

// A pipe's one reading, once through, as FFmpeg reads it.
std::expected<Reader, RecoverError> open_stream(const std::string& path) {
    auto input = quorel_decode::ffmpeg::open_input(path, kRecordingFormats);
    if (!input) {
        return std::unexpected(RecoverError{std::move(input.error().message)});
    }
    return Reader{nullptr, std::move(*input)};
}

// The output of the container its path names, its file open.
std::expected<OutputPtr, RecoverError> open_output(const std::string& path) {
    AVFormatContext* raw_output = nullptr;
    if (const int allocated = avformat_alloc_output_context2(&raw_output, nullptr, nullptr, path.c_str());
        allocated < 0) {
        return std::unexpected(ffmpeg_error(allocated));
    }
    OutputPtr output(raw_output);
    if ((output->oformat->flags & AVFMT_NOFILE) == 0) {
        if (const int opened = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE); opened < 0) {
            return std::unexpected(ffmpeg_error(opened));
        }
    }
    return output;
}

// The trailer written and the file closed, so that what its buffer still
// held reaching the disk is part of the outcome; a copy of no packets is
// none.
std::expected<void, RecoverError> finish_output(const Copy& copy, AVFormatContext* output) {
    if (const int written = av_write_trailer(output); written < 0) {
        return std::unexpected(ffmpeg_error(written));
    }
    if (copy.packets == 0) {
        return std::unexpected(RecoverError{copy.read_error.value_or("No packets found")});
    }
    if ((output->oformat->flags & AVFMT_NOFILE) == 0) {
        if (const int closed = avio_closep(&output->pb); closed < 0) {
            return std::unexpected(ffmpeg_error(closed));
        }
    }
    return {};
}

}  // namespace

std::expected<Ended, RecoverError> end_in_place(const std::string& path) {
    quorel_sample_vidframe::route_ffmpeg_log();
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(RecoverError{"Invalid input path: it contains a NUL character"});
    }
    std::int64_t end = 0;
    {
        const FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        struct stat status {};
        if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
            return std::unexpected(ffmpeg_error(AVERROR(errno)));
        }
        if (!S_ISREG(status.st_mode)) {
            return std::unexpected(RecoverError{"Not a regular file"});
        }
        const std::string extension = std::filesystem::path(path).extension().string();
        if (extension == ".wav") {
            auto ended = end_wav(fd.get(), status.st_size);
            if (!ended) {
                return std::unexpected(std::move(ended.error()));
            }
            end = *ended;
        } else if (extension == ".mp4" || extension == ".mov") {
            end = whole_fragments_end(fd.get(), status.st_size);
            if (end < status.st_size && ::ftruncate(fd.get(), end) != 0) {
                return std::unexpected(ffmpeg_error(AVERROR(errno)));
            }
        } else {
            return std::unexpected(RecoverError{"Unsupported file type"});
        }
    }
    auto played = played_seconds(path);
    if (!played) {
        return std::unexpected(std::move(played.error()));
    }
    return Ended{*played, end};
}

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
    const std::string extension = std::filesystem::path(options.input).extension().string();
    // What the demuxer may read of the file.
    std::int64_t readable = size;
    if (seekable && extension == ".wav") {
        if (const auto stale = stale_wav_size(fd.get(), size)) {
            view.patch(stale->field, little_endian_field<4>(stale->size));
            readable = stale->sound_end;
        }
    }
    const bool video = extension == ".mp4" || extension == ".mov";
    // Only fragmented video goes on after damage; 0 when there is no header
    // to keep.
    const std::int64_t header = video && seekable ? header_end(fd.get(), size) : 0;
    // Where the first reading's view ends.
    std::int64_t first_end = readable;
    auto reader = seekable ? open_first_reading(view, readable, header, first_end) : open_stream(options.input);
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    // Before the output is made: FFmpeg has no container for most other
    // extensions, and its error would hide this one.
    std::optional<AVMediaType> kind;
    if (video) {
        kind = AVMEDIA_TYPE_VIDEO;
    } else if (extension == ".wav") {
        kind = AVMEDIA_TYPE_AUDIO;
    } else {
        return std::unexpected(RecoverError{"Unsupported file type"});
    }
    if (options.output.find('\0') != std::string::npos) {
        return std::unexpected(RecoverError{"Invalid output path: it contains a NUL character"});
    }
    auto output = open_output(options.output);
    if (!output) {
        return std::unexpected(std::move(output.error()));
    }

    Copy copy;
    copy.output = output->get();
    copy.input_bytes = size;
    copy.progress = &options.progress;
    if (auto started = start_output(copy, reader->input.get(), *kind); !started) {
        return std::unexpected(std::move(started.error()));
    }
    Recovered recovered;
    recovered.input_bytes = size;
    // Where the last reading started: after the header, or at the fragment
    // it went on at.
    std::int64_t fragment = header;
    if (header == 0) {
        if (auto copied = copy_packets(copy, reader->input.get()); !copied) {
            return std::unexpected(std::move(copied.error()));
        }
    } else if (auto copied =
                   copy_fragments({copy, *reader, view, fd.get(), size, header, first_end}, recovered, fragment);
               !copied) {
        return std::unexpected(std::move(copied.error()));
    }
    // What the copy left at the end counts as passed over too, unless the
    // file was merely cut there; only a whole file can be judged.
    if (seekable && copy.video) {
        recovered.skipped_bytes += unread_data(fd.get(), size, std::max(copy.read_end, fragment), copy.stop,
                                               copy.cut_at, fragment);
    } else if (seekable && copy.stop == Stop::Error) {
        recovered.skipped_bytes += size - copy.read_end;
    }
    if (auto finished = finish_output(copy, output->get()); !finished) {
        return std::unexpected(std::move(finished.error()));
    }
    if (auto decodes = check_decodes(options.output, copy.video); !decodes) {
        return std::unexpected(std::move(decodes.error()));
    }
    const double base = av_q2d(copy.in_base);
    const double first = static_cast<double>(copy.first_pts) * base;
    const double last = static_cast<double>(copy.last_pts) * base;
    const double spacing = copy.packets > 1 ? (last - first) / static_cast<double>(copy.packets - 1) : 0.0;
    recovered.duration = last + spacing;
    return recovered;
}

}  // namespace quorel_recovery::recovery
