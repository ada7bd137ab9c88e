#include "stream.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/mem.h>
}

#include "quorel_sample_vidframe/ffmpeg_error.hpp"

namespace quorel_decode::ffmpeg {

std::string error_text(int code) { return quorel_sample_vidframe::ffmpeg_error_text(code); }

DecodeError ffmpeg_error(int code) { return DecodeError{error_text(code)}; }

DecodeError ffmpeg_error(std::string_view context, int code) {
    return DecodeError{std::string(context) + ": " + error_text(code)};
}

std::expected<void, DecodeError> check_exists(const std::string& path) {
    std::error_code error;
    // The system's reason is dropped: every caller reports the same text.
    if (!std::filesystem::exists(std::filesystem::path(path), error) || error) {
        return std::unexpected(DecodeError{"Input file does not exist"});
    }
    return {};
}

namespace {

constexpr std::int64_t kProbeBytes = 5'000'000;
constexpr std::int64_t kAnalyzeMicroseconds = 5'000'000;
// The largest single allocation FFmpeg may make: room for an RGBA frame of
// the largest size the decoder takes (8192 on a side, 256 MiB) and its
// padding, far below what a size field of a crafted file can ask for.
constexpr std::size_t kMaxAllocation = std::size_t{320} << 20;
// Each frame thread holds frames of its own; more than this gains nothing.
constexpr std::uint32_t kMaxThreads = 16;

}  // namespace

void limit_allocations() {
    static std::once_flag once;
    std::call_once(once, [] { av_max_alloc(kMaxAllocation); });
}

namespace {

// `raw` is either null (FFmpeg opens `path`) or a context holding the
// caller's I/O.
std::expected<InputPtr, DecodeError> open_with(AVFormatContext* raw, const char* path, const char* formats) {
    limit_allocations();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    // Probing reads and decodes ahead on what the file claims; a few bytes of
    // a crafted file must not make it read or keep gigabytes.
    av_dict_set_int(&options, "probesize", kProbeBytes, 0);
    av_dict_set_int(&options, "analyzeduration", kAnalyzeMicroseconds, 0);
    if (formats != nullptr) {
        av_dict_set(&options, "format_whitelist", formats, 0);
    }
    // Frees `raw` on failure.
    const int opened = avformat_open_input(&raw, path, nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        return std::unexpected(ffmpeg_error(opened));
    }
    InputPtr input(raw);
    if (const int found = avformat_find_stream_info(input.get(), nullptr); found < 0) {
        return std::unexpected(ffmpeg_error(found));
    }
    return input;
}

}  // namespace

std::expected<InputPtr, DecodeError> open_input(const std::string& path, const char* formats) {
    // FFmpeg takes the path as a C string: a NUL would name another file.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(DecodeError{"Invalid input path: it contains a NUL character"});
    }
    return open_with(nullptr, path.c_str(), formats);
}

std::expected<InputPtr, DecodeError> open_input(AVIOContext* io, const char* formats) {
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) {
        return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    }
    raw->pb = io;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    return open_with(raw, "", formats);
}

int best_stream(AVFormatContext* input, AVMediaType type) {
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(input, type, -1, -1, &codec, 0);
    return index >= 0 && codec != nullptr ? index : -1;
}

std::expected<std::optional<StreamDecoder>, DecodeError> StreamDecoder::open(AVFormatContext* input, AVMediaType type,
                                                                             std::uint32_t threads) {
    const int index = best_stream(input, type);
    if (index < 0) {
        return std::nullopt;
    }
    const AVStream& stream = *input->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (codec == nullptr) {
        return std::unexpected(ffmpeg_error(AVERROR_DECODER_NOT_FOUND));
    }
    StreamDecoder decoder{index, CodecContextPtr(avcodec_alloc_context3(codec))};
    if (!decoder.context) {
        return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    }
    AVCodecContext& context = *decoder.context;
    if (const int copied = avcodec_parameters_to_context(&context, stream.codecpar); copied < 0) {
        return std::unexpected(ffmpeg_error(copied));
    }
    decoder.time_base = stream.time_base.num == 0 ? AVRational{0, 1} : stream.time_base;
    context.time_base = decoder.time_base;
    context.pkt_timebase = decoder.time_base;
    const AVRational rate = av_guess_frame_rate(input, const_cast<AVStream*>(&stream), nullptr);
    context.framerate = rate.num == 0 ? AVRational{0, 1} : rate;
    if (type == AVMEDIA_TYPE_AUDIO && context.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        const int channels = context.ch_layout.nb_channels;
        av_channel_layout_uninit(&context.ch_layout);
        av_channel_layout_default(&context.ch_layout, channels);
    }
    // FFmpeg's own count for 0 follows the process's processor affinity.
    context.thread_count = static_cast<int>(std::min<std::uint32_t>(threads, kMaxThreads));
    context.thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (const int opened = avcodec_open2(&context, codec, nullptr); opened < 0) {
        return std::unexpected(ffmpeg_error(opened));
    }
    if (context.codec_type != type) {
        return std::unexpected(ffmpeg_error(AVERROR_INVALIDDATA));
    }
    return decoder;
}

std::expected<int, DecodeError> StreamDecoder::send(const AVPacket* packet, const char* context_text) const {
    const int sent = avcodec_send_packet(context.get(), packet);
    if (sent == AVERROR(EAGAIN) || sent >= 0 || (packet == nullptr && sent == AVERROR_EOF)) {
        return sent == AVERROR(EAGAIN) ? sent : 0;
    }
    return std::unexpected(ffmpeg_error(context_text, sent));
}

std::expected<Received, DecodeError> StreamDecoder::receive(AVFrame* frame) const {
    const int received = avcodec_receive_frame(context.get(), frame);
    if (received == AVERROR_EOF) {
        return Received::Ended;
    }
    if (received == AVERROR(EAGAIN)) {
        return Received::NeedsInput;
    }
    if (received < 0) {
        return std::unexpected(ffmpeg_error(received));
    }
    return Received::Sample;
}

std::expected<FrameTime, DecodeError> frame_time(const AVFrame& frame, AVRational time_base, const char* kind) {
    if (frame.pts == AV_NOPTS_VALUE) {
        return std::unexpected(DecodeError{std::string("No PTS for ") + kind + " frame"});
    }
    if (time_base.num == 0) {
        return std::unexpected(DecodeError{std::string("No time base for ") + kind + " frame"});
    }
    // The whole time base: 1001/30000 is not 1/30000.
    std::int64_t value = 0;
    if (__builtin_mul_overflow(frame.pts, static_cast<std::int64_t>(time_base.num), &value)) {
        return std::unexpected(DecodeError{std::string("Time of ") + kind + " frame out of range"});
    }
    return FrameTime{value, time_base.den};
}

}  // namespace quorel_decode::ffmpeg
