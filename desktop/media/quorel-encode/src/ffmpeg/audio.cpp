/*
 * Turns blocks of packed float samples into encoded audio packets of one output stream. A block is
 * wrapped as a frame, converted to the encoder's sample format, stamped with a time relative to
 * the recording's start, and pushed through a pass-through filter graph whose sink cuts the sound
 * into the frame size the codec wants. `create` builds that chain and adds the stream; the
 * stream's time base has to be read back before the first `encode`, because packets are written
 * with it. `finish` empties the graph first and the codec second, and nothing can be encoded after
 * it.
 */
#include "audio.hpp"

#include <fmt/format.h>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "quorel_log/log.hpp"
#include "quorel_sample_vidframe/audio.hpp"

namespace quorel_encode::ffmpeg::audio {

namespace {

constexpr std::string_view kAudioTarget = "quorel_encode::ffmpeg::audio";
// Bits per second, indexed by quality; `create` clamps the index, so a quality of 5 also gets
// 180'000.
constexpr std::int64_t kAudioBitRates[] = {50'000, 100'000, 180'000};

struct FilterInOutDeleter {
    void operator()(AVFilterInOut* inout) const { avfilter_inout_free(&inout); }
};
using FilterInOutPtr = std::unique_ptr<AVFilterInOut, FilterInOutDeleter>;

std::string layout_description(const AVChannelLayout& layout) {
    char text[64] = {};
    av_channel_layout_describe(&layout, text, sizeof text);
    return text;
}

}  // namespace

std::expected<AudioEncoder, EncodeError> AudioEncoder::create(AVFormatContext* output, AudioEncoderOptions options) {
    const AVCodec* codec =
        avcodec_find_encoder(options.codec == AudioCodec::Aac ? AV_CODEC_ID_AAC : AV_CODEC_ID_PCM_F32LE);
    if (codec == nullptr || av_codec_is_encoder(codec) == 0) {
        return std::unexpected(EncodeError{fmt::format("Could not find codec for format {}", codec_name(options.codec))});
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context || context->codec_type != AVMEDIA_TYPE_AUDIO) {
        return std::unexpected(EncodeError{"Could not allocate an audio encoder context"});
    }
    AVChannelLayout layout = quorel_sample_vidframe::audio::default_layout(options.channels);
    context->sample_rate = options.sample_rate;
    // AAC takes one plane per channel, PCM interleaved floats. Since blocks come interleaved, the
    // resampler splits 960 stereo floats into two planes of 480 for AAC.
    context->sample_fmt = options.codec == AudioCodec::Aac ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    av_channel_layout_copy(&context->ch_layout, &layout);
    // Timestamps go in unscaled in this unit, which is why `encode` refuses a block with another
    // timescale.
    context->time_base = options.time_base;
    // The flag counts only if set before avcodec_open2. It puts the codec's setup data in
    // `extradata`, which the parameter copy further down hands to the stream.
    if (options.global_header) {
        context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    context->bit_rate = kAudioBitRates[std::min<std::size_t>(options.quality, 2)];
    if (const int opened = avcodec_open2(context.get(), codec, nullptr); opened < 0) {
        return std::unexpected(ffmpeg_error(opened));
    }

    SwrContext* raw_resampler = nullptr;
    // Input and output share rate and layout, so only the sample format can change here.
    int made = swr_alloc_set_opts2(&raw_resampler, &context->ch_layout, context->sample_fmt, context->sample_rate,
                                   &layout, AV_SAMPLE_FMT_FLT, options.sample_rate, 0, nullptr);
    ResamplerPtr resampler(raw_resampler);
    if (made >= 0) {
        made = swr_init(resampler.get());
    }
    if (made < 0) {
        return std::unexpected(ffmpeg_error(made));
    }

    FilterGraphPtr graph(avfilter_graph_alloc());
    AVFilterContext* source = nullptr;
    AVFilterContext* sink = nullptr;
    // For stereo AAC at 48 kHz with nanosecond times:
    // "time_base=1/1000000000:sample_rate=48000:sample_fmt=fltp:channel_layout=stereo". It has to
    // describe exactly the frames that `encode` pushes in.
    const std::string arguments = fmt::format(
        "time_base={}/{}:sample_rate={}:sample_fmt={}:channel_layout={}", options.time_base.num, options.time_base.den,
        context->sample_rate, av_get_sample_fmt_name(context->sample_fmt), layout_description(context->ch_layout));
    int built = avfilter_graph_create_filter(&source, avfilter_get_by_name("abuffer"), "in", arguments.c_str(), nullptr,
                                             graph.get());
    if (built >= 0) {
        built = avfilter_graph_create_filter(&sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                             graph.get());
    }
    if (built >= 0) {
        // Both lists need their end marker, AV_SAMPLE_FMT_NONE and -1. The sink accepts only what
        // the opened encoder takes, and must be told so before the graph is configured.
        const AVSampleFormat formats[] = {context->sample_fmt, AV_SAMPLE_FMT_NONE};
        const int rates[] = {context->sample_rate, -1};
        built = av_opt_set_int_list(sink, "sample_fmts", formats, AV_SAMPLE_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
        if (built >= 0) {
            built = av_opt_set(sink, "ch_layouts", layout_description(context->ch_layout).c_str(),
                               AV_OPT_SEARCH_CHILDREN);
        }
        if (built >= 0) {
            built = av_opt_set_int_list(sink, "sample_rates", rates, -1, AV_OPT_SEARCH_CHILDREN);
        }
    }
    if (built >= 0) {
        // "anull" between the graph's open ends: the source's output is its
        // input "in", the sink's input its output "out".
        FilterInOutPtr outputs(avfilter_inout_alloc());
        FilterInOutPtr inputs(avfilter_inout_alloc());
        // Duplicated on FFmpeg's heap because avfilter_inout_free frees the name too.
        outputs->name = av_strdup("in");
        outputs->filter_ctx = source;
        inputs->name = av_strdup("out");
        inputs->filter_ctx = sink;
        // The parser consumes list entries and rewrites both pointers, so the owners let go first;
        // keeping them would free an entry twice. What is left is freed below, and a null list is
        // fine there.
        AVFilterInOut* raw_inputs = inputs.release();
        AVFilterInOut* raw_outputs = outputs.release();
        built = avfilter_graph_parse_ptr(graph.get(), "anull", &raw_inputs, &raw_outputs, nullptr);
        avfilter_inout_free(&raw_inputs);
        avfilter_inout_free(&raw_outputs);
    }
    if (built >= 0) {
        built = avfilter_graph_config(graph.get(), nullptr);
    }
    if (built < 0) {
        return std::unexpected(ffmpeg_error(built));
    }
    // An encoder without this capability needs frames of exactly `frame_size`, known only once it
    // is open. For AAC that is 1024: after three blocks of 480 the sink holds 1440 samples, gives
    // out 1024 and keeps 416. PCM has the capability, so its blocks pass in their own size.
    if ((codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) == 0) {
        av_buffersink_set_frame_size(sink, static_cast<unsigned>(context->frame_size));
    }

    AVStream* stream = avformat_new_stream(output, nullptr);
    if (stream == nullptr) {
        return std::unexpected(EncodeError{"Could not add an audio stream"});
    }
    if (const int copied = avcodec_parameters_from_context(stream->codecpar, context.get()); copied < 0) {
        return std::unexpected(ffmpeg_error(copied));
    }
    // Only a request: the muxer may choose another time base when the header is written, which
    // read_stream_time_base picks up.
    stream->time_base = AVRational{1, options.sample_rate};
    // `source` and `sink` belong to the graph, so they stay valid just as long as it does and have
    // to move along with it.
    return AudioEncoder(options, std::move(context), std::move(resampler), std::move(graph), source, sink);
}

std::expected<void, EncodeError> AudioEncoder::encode(AVFormatContext* output, const quorel_sample::AudioSample& block) {
    const quorel_time::Time time = block.time();
    if (time.timescale != options_.time_base.den) {
        return std::unexpected(EncodeError{"Sample timescale does not match the encoder's"});
    }
    auto wrapped = quorel_sample_vidframe::audio::to_frame(block);
    if (!wrapped) {
        return std::unexpected(EncodeError{wrapped.error().message});
    }
    // Every block is taken in the first block's layout and rate.
    AVFrame& input = *wrapped->frame;
    av_channel_layout_uninit(&input.ch_layout);
    input.ch_layout = quorel_sample_vidframe::audio::default_layout(options_.channels);
    // Samples per channel: 960 floats in two channels are 480.
    input.nb_samples = static_cast<int>(wrapped->data->samples().size() / static_cast<std::size_t>(options_.channels));
    input.sample_rate = options_.sample_rate;

    // Equal rates: room for the input and what the resampler still holds.
    const int room = input.nb_samples + 10;
    quorel_sample_vidframe::FramePtr converted(av_frame_alloc());
    if (!converted) {
        return std::unexpected(ffmpeg_error("unable to resample audio", AVERROR(ENOMEM)));
    }
    converted->format = codec_->sample_fmt;
    av_channel_layout_copy(&converted->ch_layout, &codec_->ch_layout);
    converted->sample_rate = codec_->sample_rate;
    // av_frame_get_buffer sizes the planes from `nb_samples`, so it holds the full room (490 for a
    // block of 480) until swr_convert returns the count really written.
    converted->nb_samples = room;
    if (const int allocated = av_frame_get_buffer(converted.get(), 0); allocated < 0) {
        return std::unexpected(ffmpeg_error("unable to resample audio", allocated));
    }
    const int samples = swr_convert(resampler_.get(), converted->data, room,
                                    const_cast<const std::uint8_t**>(input.extended_data), input.nb_samples);
    if (samples < 0) {
        return std::unexpected(ffmpeg_error("unable to resample audio", samples));
    }
    converted->nb_samples = samples;

    std::int64_t timestamp = time.value - options_.start_time;
    // Keeps timestamps strictly rising: after 10,000,000, a block at 9,999,999 goes in as
    // 10,000,001. Its samples are kept; only the time moves.
    if (timestamp <= last_timestamp_) {
        quorel_log::warn(kAudioTarget, "PTS is not monotonic, fixing it {} -> {}", timestamp, last_timestamp_ + 1);
        timestamp = last_timestamp_ + 1;
    }
    last_timestamp_ = timestamp;
    converted->pts = timestamp;
    converted->time_base = options_.time_base;
    // The graph takes over the frame's buffers and leaves `converted` empty, so it cannot be read
    // after this.
    if (const int added = av_buffersrc_add_frame(source_, converted.get()); added < 0) {
        return std::unexpected(ffmpeg_error("unable to send audio frame to filter", added));
    }
    return drain_filter(output);
}

std::expected<void, EncodeError> AudioEncoder::drain_filter(AVFormatContext* output) {
    quorel_sample_vidframe::FramePtr frame(av_frame_alloc());
    if (!frame) {
        return std::unexpected(ffmpeg_error("unable to process filter frames", AVERROR(ENOMEM)));
    }
    // Ends when the sink has less than a full frame, the usual case between blocks, or has reached
    // its end after `finish`. One block may therefore yield no packet at all.
    while (av_buffersink_get_frame(sink_, frame.get()) >= 0) {
        frame->time_base = options_.time_base;
        const int sent = avcodec_send_frame(codec_.get(), frame.get());
        // The encoder holds its own reference by now; clearing ours lets the same frame object
        // take the next output.
        av_frame_unref(frame.get());
        if (sent < 0) {
            return std::unexpected(ffmpeg_error("unable to process filter frames", sent));
        }
        // Packets are taken after each frame, since an encoder whose output is not collected stops
        // accepting input.
        if (auto written = write_packets(output, codec_.get(), options_.stream_index, options_.time_base,
                                         stream_time_base_);
            !written) {
            return std::unexpected(EncodeError{"unable to process filter frames: " + written.error().message});
        }
    }
    return {};
}

// Call it once the header is written and before the first `encode`. A zero numerator means the
// time base was never set, and the stored value is then left as it was.
std::expected<void, EncodeError> AudioEncoder::read_stream_time_base(AVFormatContext* output) {
    if (options_.stream_index < 0 || static_cast<unsigned>(options_.stream_index) >= output->nb_streams) {
        return std::unexpected(EncodeError{fmt::format("Could not get stream with index {}", options_.stream_index)});
    }
    const AVRational time_base = output->streams[options_.stream_index]->time_base;
    if (time_base.num == 0) {
        return std::unexpected(
            EncodeError{fmt::format("Could not get time base from stream with index {}", options_.stream_index)});
    }
    stream_time_base_ = time_base;
    return {};
}

std::expected<void, EncodeError> AudioEncoder::finish(AVFormatContext* output) {
    // A null frame marks the end of input, which makes the sink release its last, shorter frame:
    // 60 s at 48 kHz is 2812 frames of 1024 samples and one of 512.
    if (const int flushed = av_buffersrc_add_frame(source_, nullptr); flushed < 0) {
        return std::unexpected(ffmpeg_error(flushed));
    }
    if (auto drained = drain_filter(output); !drained) {
        return drained;
    }
    // Only after the graph is drained: the null frame puts the encoder into flushing, where it
    // refuses further frames. The last write collects the packets it had delayed.
    if (const int sent = avcodec_send_frame(codec_.get(), nullptr); sent < 0) {
        return std::unexpected(ffmpeg_error(sent));
    }
    return write_packets(output, codec_.get(), options_.stream_index, options_.time_base, stream_time_base_);
}

}  // namespace quorel_encode::ffmpeg::audio
