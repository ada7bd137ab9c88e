#include "quorel_recovery/recovery.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "quorel_decode/ffmpeg/input.hpp"
#include "quorel_sample_vidframe/ffmpeg_log.hpp"
#include "quorel_sample_vidframe/ffmpeg_owners.hpp"

namespace quorel_recovery::recovery {

namespace {

using quorel_decode::ffmpeg::error_text;

// Recordings are MP4, MOV or WAV; no other demuxer may read the input.
constexpr const char* kRecordingFormats = "mov,mp4,m4a,3gp,3g2,mj2,wav";

using quorel_sample_vidframe::OutputPtr;
using quorel_sample_vidframe::PacketPtr;

RecoverError ffmpeg_error(int code) { return RecoverError{error_text(code)}; }

std::expected<double, RecoverError> copy(AVFormatContext* input, AVFormatContext* output, AVMediaType type,
                                         const std::optional<quorel_async::broadcast::Sender<float>>& progress) {
    if (input->nb_streams != 1) {
        return std::unexpected(RecoverError{"Expected a single stream, found " + std::to_string(input->nb_streams)});
    }
    const bool video = type == AVMEDIA_TYPE_VIDEO;
    const int index = quorel_decode::ffmpeg::best_stream(input, type);
    if (index < 0) {
        return std::unexpected(RecoverError{video ? "No video stream found" : "No audio stream found"});
    }
    const AVStream& in_stream = *input->streams[index];
    const AVRational in_base = in_stream.time_base;
    if (in_base.num == 0) {
        return std::unexpected(RecoverError{"No timebase found for input stream"});
    }
    // Without a stream duration progress divides by 0 (values not finite).
    const std::int64_t stream_duration = in_stream.duration == AV_NOPTS_VALUE ? 0 : in_stream.duration;
    AVStream* out_stream = avformat_new_stream(output, nullptr);
    if (out_stream == nullptr) {
        return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    }
    if (const int copied = avcodec_parameters_copy(out_stream->codecpar, in_stream.codecpar); copied < 0) {
        return std::unexpected(ffmpeg_error(copied));
    }
    out_stream->time_base = in_base;
    if (const int written = avformat_write_header(output, nullptr); written < 0) {
        return std::unexpected(ffmpeg_error(written));
    }
    // The muxer may have chosen another time base while writing the header.
    const AVRational out_base = out_stream->time_base;
    if (video && out_base.num == 0) {
        return std::unexpected(RecoverError{"No timebase found for output stream"});
    }

    using Clock = std::chrono::steady_clock;
    Clock::time_point clock = Clock::now();
    std::uint64_t packets = 0;
    std::int64_t last_timestamp = 0;
    PacketPtr packet(av_packet_alloc());
    while (true) {
        const int read = av_read_frame(input, packet.get());
        if (read == AVERROR_EOF) {
            break;
        }
        if (read < 0) {
            return std::unexpected(RecoverError{"Error reading packet: " + error_text(read)});
        }
        if (packet->stream_index != index) {
            av_packet_unref(packet.get());
            continue;
        }
        if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
            // Everything from the first damaged packet on is left out.
            av_packet_unref(packet.get());
            break;
        }
        if (packet->pts == AV_NOPTS_VALUE) {
            av_packet_unref(packet.get());
            return std::unexpected(RecoverError{"No pts found"});
        }
        if (const auto now = Clock::now(); std::chrono::duration<float>(now - clock).count() > 0.5F) {
            clock = now;
            if (progress) {
                const double den = in_base.den;
                const double total = static_cast<double>(stream_duration) / den;
                // A send with no receiver left fails; nobody is waiting then.
                static_cast<void>(progress->send(static_cast<float>(static_cast<double>(packet->pts) / den / total)));
            }
        }
        last_timestamp = packet->pts;
        packet->stream_index = out_stream->index;
        if (video) {
            // Together: pts alone in another time base than dts breaks the
            // muxer's ordering checks.
            av_packet_rescale_ts(packet.get(), in_base, out_base);
        }
        if (packet->size == 0) {
            av_packet_unref(packet.get());
            return std::unexpected(ffmpeg_error(AVERROR_INVALIDDATA));
        }
        // Takes the packet's content and leaves it blank.
        if (const int written = av_interleaved_write_frame(output, packet.get()); written < 0) {
            return std::unexpected(ffmpeg_error(written));
        }
        ++packets;
    }
    if (const int written = av_write_trailer(output); written < 0) {
        return std::unexpected(ffmpeg_error(written));
    }
    if (packets == 0) {
        return std::unexpected(RecoverError{"No packets found"});
    }
    // The start of the last packet plus the packets' average spacing.
    const double last = static_cast<double>(last_timestamp) / in_base.den;
    return last / static_cast<double>(packets) + last;
}

}  // namespace

std::expected<double, RecoverError> recover(RecoverOptions options) {
    quorel_sample_vidframe::route_ffmpeg_log();
    if (auto exists = quorel_decode::ffmpeg::check_exists(options.input); !exists) {
        return std::unexpected(RecoverError{exists.error().message});
    }
    auto input = quorel_decode::ffmpeg::open_input(options.input, kRecordingFormats);
    if (!input) {
        return std::unexpected(RecoverError{input.error().message});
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
    return copy(input->get(), output.get(), *kind, options.progress);
}

}  // namespace quorel_recovery::recovery
