#include "video.hpp"

#include <algorithm>

#include <fmt/format.h>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "quorel_log/log.hpp"
#include "rgb_to_yuv.hpp"
#include "quorel_sample_vidframe/video.hpp"

namespace quorel_encode::ffmpeg::video {

namespace {

constexpr std::string_view kVideoTarget = "quorel_encode::ffmpeg::video";
constexpr AVRational kCodecTimeBase{1, 120};
constexpr std::int64_t kVideoBitRates[] = {5'000'000, 15'000'000, 30'000'000};
constexpr const char* kLivePreset = "ultrafast";
// libx264's own thread count, as ffmpeg leaves it: half as many again as
// the cores this process may use (a picture in flight per thread), with its
// look-ahead on a thread of its own. With four to eight threads and the
// look-ahead on the calling thread, that thread's share of a 4K frame was
// too long for 60 frames a second. The threads are bounded for what a kill
// may cost: the encoder holds a frame per thread (and the one ahead) before
// the first comes out, and a fragment is written only once its packets are.
constexpr int kMostLiveEncoderThreads = 12;

// The cores this process may run on, as libavutil counts them (its affinity
// mask, not the machine's cores).
int usable_cores() { return std::max(1, av_cpu_count()); }

int live_encoder_threads() { return std::clamp(usable_cores() * 3 / 2, 1, kMostLiveEncoderThreads); }

std::string_view pixel_format_name(AVPixelFormat format) {
    const char* name = av_get_pix_fmt_name(format);
    return name != nullptr ? name : "none";
}

// What a picture handed over as it is keeps alive: the sample and the
// objects that lend its planes.
struct HeldPicture {
    std::shared_ptr<const quorel_sample::VideoSample> sample;
    std::unique_ptr<quorel_sample::VideoSampleData> data;
    std::unique_ptr<quorel_sample::VideoSampleView> view;
};

void release_picture(void* held, std::uint8_t* /*data*/) { delete static_cast<HeldPicture*>(held); }

}  // namespace

std::expected<VideoEncoder, EncodeError> VideoEncoder::open(VideoEncoderOptions options) {
    // By name: the first encoder FFmpeg lists for H.264 in Debian's build,
    // never a hardware wrapper by accident.
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr || av_codec_is_encoder(codec) == 0) {
        return std::unexpected(EncodeError{fmt::format("Could not find codec for format {}", codec_name(VideoCodec::H264))});
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context || context->codec_type != AVMEDIA_TYPE_VIDEO) {
        return std::unexpected(EncodeError{"Could not allocate a video encoder context"});
    }
    if (options.width % 2 != 0 || options.height % 2 != 0) {
        quorel_log::warn(kVideoTarget, "using adjusted width and height for window, this might result in artifacts");
    }
    const AVPixelFormat source_format = quorel_sample_vidframe::video::pixel_format(options.format);
    context->width = static_cast<int>(options.width + options.width % 2);
    context->height = static_cast<int>(options.height + options.height % 2);
    context->pix_fmt = options.format == quorel_sample::VideoSampleFormat::NV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    context->bit_rate = kVideoBitRates[std::min<std::size_t>(options.quality, 2)];
    context->time_base = kCodecTimeBase;
    if (options.frame_rate > 0) {
        context->framerate = AVRational{static_cast<int>(options.frame_rate), 1};
    }
    if (options.global_header) {
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (options.live_frame_rate > 0) {
        // The preset was chosen by measurement (docs/decisions/encode.md); a
        // keyframe each half second cuts a fragment as often, so that a kill
        // loses less than a second.
        if (const int set = av_opt_set(context->priv_data, "preset", kLivePreset, 0); set < 0) {
            return std::unexpected(ffmpeg_error(set));
        }
        context->thread_count = live_encoder_threads();
        // Keyframes come by time (see `encode`); this only bounds them, a
        // frame beyond half a second's worth.
        context->gop_size = static_cast<int>(options.live_frame_rate / 2) + 1;
    }
    if (const int opened = avcodec_open2(context.get(), codec, nullptr); opened < 0) {
        return std::unexpected(ffmpeg_error(opened));
    }

    ScalerPtr scaler;
    std::unique_ptr<Bands> bands;
    const bool same_size = context->width == static_cast<int>(options.width) &&
                           context->height == static_cast<int>(options.height);
    const bool rgb = options.format == quorel_sample::VideoSampleFormat::BGRA ||
                     options.format == quorel_sample::VideoSampleFormat::RGBA;
    if (same_size && rgb && context->pix_fmt == AV_PIX_FMT_YUV420P) {
        quorel_log::warn(kVideoTarget, "Encoding requires explicit conversion, this will require more resources:");
        quorel_log::warn(kVideoTarget, " - pixel format is different from the encoder's (source={}, target={})",
                         pixel_format_name(source_format), pixel_format_name(context->pix_fmt));
        // A live source's frame must be converted within its interval (a 4K
        // one costs four times a 1080p one): on as many threads as the
        // cores, as ffmpeg's scale filter takes.
        bands = std::make_unique<Bands>(options.live_frame_rate > 0 ? usable_cores() : 1);
    } else if (!same_size || context->pix_fmt != source_format) {
        quorel_log::warn(kVideoTarget, "Encoding requires explicit conversion, this will require more resources:");
        if (!same_size) {
            quorel_log::warn(kVideoTarget, " - width and height are different from the encoder's ({}x{}) vs target ({}x{})",
                             options.width, options.height, context->width, context->height);
        }
        if (context->pix_fmt != source_format) {
            quorel_log::warn(kVideoTarget, " - pixel format is different from the encoder's (source={}, target={})",
                             pixel_format_name(source_format), pixel_format_name(context->pix_fmt));
        }
        scaler.reset(sws_alloc_context());
        if (!scaler) {
            return std::unexpected(EncodeError{"Could not create the pixel format converter"});
        }
        SwsContext* sws = scaler.get();
        av_opt_set_int(sws, "srcw", static_cast<int>(options.width), 0);
        av_opt_set_int(sws, "srch", static_cast<int>(options.height), 0);
        av_opt_set_int(sws, "src_format", source_format, 0);
        av_opt_set_int(sws, "dstw", context->width, 0);
        av_opt_set_int(sws, "dsth", context->height, 0);
        av_opt_set_int(sws, "dst_format", context->pix_fmt, 0);
        av_opt_set_int(sws, "sws_flags", SWS_POINT, 0);
        if (options.live_frame_rate > 0) {
            // A live source's frame must be converted within its interval.
            av_opt_set_int(sws, "threads", usable_cores(), 0);
        }
        if (sws_init_context(sws, nullptr, nullptr) < 0) {
            return std::unexpected(EncodeError{"Could not create the pixel format converter"});
        }
    }

    VideoEncoder encoder(options, std::move(context), std::move(scaler), std::move(bands));
    if (auto ready = encoder.written_picture(); !ready) {
        return std::unexpected(ready.error());
    }
    return encoder;
}

std::expected<void, EncodeError> VideoEncoder::written_picture() {
    if (!scaler_ && !bands_) {
        return {};
    }
    if (auto ready = writable_picture(); !ready) {
        return ready;
    }
    // Fresh memory costs a page fault on each page's first write: 3 MB of a
    // 1080p picture, 12 MB at 4K, paid here rather than by the first frame.
    AVFrame& picture = *converted_;
    const ptrdiff_t linesizes[4] = {picture.linesize[0], picture.linesize[1], picture.linesize[2], picture.linesize[3]};
    if (const int filled = av_image_fill_black(picture.data, linesizes, static_cast<AVPixelFormat>(picture.format),
                                               AVCOL_RANGE_MPEG, picture.width, picture.height);
        filled < 0) {
        return std::unexpected(ffmpeg_error("Could not convert pixel format for encoding", filled));
    }
    return {};
}

std::expected<void, EncodeError> VideoEncoder::add_stream(AVFormatContext* output, std::int64_t start_time,
                                                          std::int32_t timescale) {
    AVStream* stream = avformat_new_stream(output, nullptr);
    if (stream == nullptr) {
        return std::unexpected(EncodeError{"Could not add a video stream"});
    }
    if (const int copied = avcodec_parameters_from_context(stream->codecpar, codec_.get()); copied < 0) {
        return std::unexpected(ffmpeg_error(copied));
    }
    stream->time_base = kCodecTimeBase;
    start_time_ = start_time;
    timescale_ = timescale;
    return {};
}

std::expected<void, EncodeError> VideoEncoder::encode(AVFormatContext* output,
                                                      std::shared_ptr<const quorel_sample::VideoSample> held) {
    const quorel_sample::VideoSample& sample = *held;
    const quorel_time::Time time = sample.time();
    // Another timescale would be read as ticks of the first one.
    if (time.timescale != timescale_) {
        return std::unexpected(EncodeError{"Sample timescale does not match the encoder's"});
    }
    auto wrapped = quorel_sample_vidframe::video::to_frame(sample);
    // The encoder (or the converter) was made for the first sample's format:
    // another would be read as it.
    if (wrapped.view->format() != options_.format) {
        return std::unexpected(EncodeError{"Could not convert pixel format for encoding"});
    }
    // FFmpeg reads a frame by its geometry: planes that end early would be
    // read past their ends.
    if (auto shortfall = quorel_sample::plane_shortfall(*wrapped.view, sample.width(), sample.height())) {
        return std::unexpected(EncodeError{"Refused a video sample: " + *shortfall});
    }
    AVFrame* frame = wrapped.frame.get();
    // FFmpeg copies a picture it holds no reference to before it reads it:
    // the encoder (3 MB a 1080p NV12 frame) and the converter alike (33 MB
    // a 4K screen frame, most of the converting thread's time). This
    // reference, which keeps the sample, saves that copy.
    const auto first = wrapped.view->planes().front().data;
    auto* picture = new HeldPicture{std::move(held), std::move(wrapped.data), std::move(wrapped.view)};
    frame->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(first.data()), first.size(), &release_picture, picture,
                                     AV_BUFFER_FLAG_READONLY);
    if (frame->buf[0] == nullptr) {
        delete picture;
        return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    }
    const bool resized = sample.width() != options_.width || sample.height() != options_.height;
    if (scaler_ || bands_ || resized) {
        if (auto ready = writable_picture(); !ready) {
            return std::unexpected(ready.error());
        }
        if (resized) {
            // A source that changed size (a shared window resized) goes on
            // in the file's size: scaled to fit, the rest black.
            if (auto fitted = fit_into_picture(*frame); !fitted) {
                return std::unexpected(fitted.error());
            }
        } else if (bands_) {
            convert_rgb(*frame);
        } else if (const int scaled = sws_scale_frame(scaler_.get(), converted_.get(), frame); scaled < 0) {
            return std::unexpected(ffmpeg_error("Could not convert pixel format for encoding", scaled));
        }
        frame = converted_.get();
    }
    std::int64_t timestamp = av_rescale_q(time.value - start_time_, AVRational{1, timescale_}, kCodecTimeBase);
    if (timestamp <= last_timestamp_) {
        quorel_log::warn(kVideoTarget, "PTS is not monotonic, compensating (received {}, setting {})", timestamp,
                         last_timestamp_ + 1);
        timestamp = last_timestamp_ + 1;
    }
    last_timestamp_ = timestamp;
    frame->pts = timestamp;
    frame->time_base = kCodecTimeBase;
    if (options_.live_frame_rate > 0) {
        // A live source drops frames under load: its keyframes are set by
        // time, at the first frame half a second or more after the latest one.
        const std::int64_t half_second = kCodecTimeBase.den / kCodecTimeBase.num / 2;
        const bool due = !last_keyframe_ || timestamp - *last_keyframe_ >= half_second;
        frame->pict_type = due ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (due) {
            last_keyframe_ = timestamp;
        }
    }
    if (const int sent = avcodec_send_frame(codec_.get(), frame); sent < 0) {
        return std::unexpected(ffmpeg_error(sent));
    }
    return write(output);
}

std::expected<void, EncodeError> VideoEncoder::writable_picture() {
    if (!converted_) {
        converted_.reset(av_frame_alloc());
        if (!converted_) {
            return std::unexpected(EncodeError{"Could not convert pixel format for encoding"});
        }
        converted_->width = codec_->width;
        converted_->height = codec_->height;
        converted_->format = codec_->pix_fmt;
        if (const int allocated = av_frame_get_buffer(converted_.get(), 32); allocated < 0) {
            converted_.reset();
            return std::unexpected(ffmpeg_error("Could not convert pixel format for encoding", allocated));
        }
    }
    // An encoder that still holds the last picture gets it to itself: the
    // conversion then goes into a copy.
    if (const int writable = av_frame_make_writable(converted_.get()); writable < 0) {
        return std::unexpected(ffmpeg_error("Could not convert pixel format for encoding", writable));
    }
    return {};
}

void VideoEncoder::convert_rgb(const AVFrame& source) {
    const RgbPicture in{source.data[0], source.linesize[0],
                        options_.format == quorel_sample::VideoSampleFormat::RGBA ? 0 : 2,
                        options_.format == quorel_sample::VideoSampleFormat::RGBA ? 2 : 0};
    const YuvPicture out{{converted_->data[0], converted_->data[1], converted_->data[2]},
                         {converted_->linesize[0], converted_->linesize[1], converted_->linesize[2]}};
    const auto height = static_cast<std::uint32_t>(source.height);
    const auto width = static_cast<std::uint32_t>(source.width);
    // Bands of whole row pairs, the last one taking what is left.
    const auto count = static_cast<std::uint32_t>(bands_->count());
    const std::uint32_t pairs = height / 2;
    bands_->run([&](int band) {
        const auto index = static_cast<std::uint32_t>(band);
        const std::uint32_t from = pairs * index / count * 2;
        const std::uint32_t to = pairs * (index + 1) / count * 2;
        rgb_to_yuv420p(in, out, width, from, to);
    });
}

std::expected<void, EncodeError> VideoEncoder::fit_into_picture(const AVFrame& source) {
    const auto width = static_cast<std::int64_t>(source.width);
    const auto height = static_cast<std::int64_t>(source.height);
    if (width <= 0 || height <= 0) {
        return std::unexpected(EncodeError{fmt::format("Refused a video sample of {}x{}", width, height)});
    }
    const std::int64_t target_width = codec_->width;
    const std::int64_t target_height = codec_->height;
    // The largest even size of the source's aspect inside the picture,
    // centred on even offsets: the chroma planes have half the rows.
    std::int64_t fit_width = target_width;
    std::int64_t fit_height = target_width * height / width;
    if (fit_height > target_height) {
        fit_height = target_height;
        fit_width = target_height * width / height;
    }
    fit_width = std::max<std::int64_t>(2, fit_width & ~std::int64_t{1});
    fit_height = std::max<std::int64_t>(2, fit_height & ~std::int64_t{1});
    const std::int64_t left = ((target_width - fit_width) / 2) & ~std::int64_t{1};
    const std::int64_t top = ((target_height - fit_height) / 2) & ~std::int64_t{1};
    const auto format = codec_->pix_fmt;
    const bool copied = fit_width == width && fit_height == height && source.format == format;
    if (!copied) {
        resizer_.reset(sws_getCachedContext(resizer_.release(), source.width, source.height,
                                        static_cast<AVPixelFormat>(source.format), static_cast<int>(fit_width),
                                            static_cast<int>(fit_height), format, SWS_BILINEAR, nullptr, nullptr,
                                            nullptr));
        if (!resizer_) {
            return std::unexpected(EncodeError{fmt::format("Could not scale a {}x{} picture to {}x{}", source.width,
                                                           source.height, fit_width, fit_height)});
        }
    }
    const ptrdiff_t linesizes[4] = {converted_->linesize[0], converted_->linesize[1], converted_->linesize[2],
                                    converted_->linesize[3]};
    if (const int filled = av_image_fill_black(converted_->data, linesizes, format, AVCOL_RANGE_MPEG,
                                               codec_->width, codec_->height);
        filled < 0) {
        return std::unexpected(ffmpeg_error("Could not scale a picture for encoding", filled));
    }
    // Each plane's bytes left of the fitted picture are those of a row
    // `left` pixels wide.
    int offsets[4] = {};
    if (const int measured = av_image_fill_linesizes(offsets, format, static_cast<int>(left)); measured < 0) {
        return std::unexpected(ffmpeg_error("Could not scale a picture for encoding", measured));
    }
    const AVPixFmtDescriptor* description = av_pix_fmt_desc_get(format);
    std::uint8_t* planes[4] = {};
    for (int plane = 0; plane < 4 && converted_->data[plane] != nullptr; ++plane) {
        const std::int64_t rows = plane == 0 ? top : top >> description->log2_chroma_h;
        planes[plane] = converted_->data[plane] + rows * converted_->linesize[plane] + offsets[plane];
    }
    // Of the file's format and fitting as it is (one side the same, the
    // other shorter): copied, which swscale's own copy gets wrong for NV12
    // into a picture's middle.
    if (copied) {
        av_image_copy(planes, converted_->linesize, const_cast<const std::uint8_t**>(source.data), source.linesize,
                      format, source.width, source.height);
        return {};
    }
    if (const int scaled = sws_scale(resizer_.get(), source.data, source.linesize, 0, source.height, planes,
                                     converted_->linesize);
        scaled < 0) {
        return std::unexpected(ffmpeg_error("Could not scale a picture for encoding", scaled));
    }
    return {};
}

std::expected<void, EncodeError> VideoEncoder::read_stream_time_base(AVFormatContext* output) {
    if (options_.stream_index < 0 || static_cast<unsigned>(options_.stream_index) >= output->nb_streams) {
        return std::unexpected(EncodeError{fmt::format("Could not get stream with index {}", options_.stream_index)});
    }
    const AVRational time_base = output->streams[options_.stream_index]->time_base;
    if (time_base.num != 0) {
        stream_time_base_ = time_base;
    }
    return {};
}

std::expected<void, EncodeError> VideoEncoder::finish(AVFormatContext* output) {
    if (const int sent = avcodec_send_frame(codec_.get(), nullptr); sent < 0) {
        return std::unexpected(ffmpeg_error(sent));
    }
    return write(output);
}

std::expected<void, EncodeError> VideoEncoder::write(AVFormatContext* output) {
    if (!stream_time_base_) {
        // Frames sent before the header may not give packets yet.
        PacketPtr packet(av_packet_alloc());
        if (!packet) {
            return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
        }
        if (avcodec_receive_packet(codec_.get(), packet.get()) >= 0) {
            return std::unexpected(EncodeError{"Could not get time base from stream, did you recalibrate it?"});
        }
        return {};
    }
    // At a known frame rate every frame lasts one interval: the last one
    // too, which the file's index would otherwise end at its start.
    const std::int64_t frame_duration =
        options_.frame_rate > 0 ? av_rescale_q(1, AVRational{1, static_cast<int>(options_.frame_rate)}, kCodecTimeBase)
                                : 0;
    return write_packets(output, codec_.get(), options_.stream_index, kCodecTimeBase, *stream_time_base_,
                         frame_duration);
}

}  // namespace quorel_encode::ffmpeg::video
