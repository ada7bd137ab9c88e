/*
 * Turns blocks of one input format into packed float at the output rate and channel count, then
 * cuts the result into fixed-size blocks. Creation sets up a resampler and a small filter graph;
 * push runs a block through the resampler and into the graph's source, and pull takes finished
 * blocks from its sink. The graph changes neither rate nor layout: it is there for the sink's
 * re-blocking. Both stages hold audio over between calls, so one push may yield no block or
 * several, and a caller pulls until it gets null. The graph's ends are found by their instance
 * names, "in" and "out", in creation, push and pull alike.
 */
#include "quorel_audio_buffer/pipeline.hpp"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <array>
#include <string>

#include "quorel_panic/panic.hpp"
#include "quorel_sample_vidframe/audio.hpp"
#include "quorel_sample_vidframe/ffmpeg_error.hpp"
#include "quorel_sample_vidframe/ffmpeg_log.hpp"
#include "quorel_sample_vidframe/ffmpeg_owners.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_audio_buffer {

namespace {

namespace vidframe_audio = quorel_sample_vidframe::audio;
using quorel_sample_vidframe::ffmpeg_error_text;
using quorel_sample_vidframe::FramePtr;

using GraphPtr = quorel_sample_vidframe::FilterGraphPtr;
using quorel_sample_vidframe::ResamplerPtr;
using InOutPtr = quorel_sample_vidframe::FilterInOutPtr;

// FFmpeg's own text becomes the message here, with no cause; failures that have a message of their
// own use with_cause instead.
AudioError ffmpeg_error(int code) { return AudioError{ffmpeg_error_text(code), std::nullopt}; }

// Running out of memory for a frame panics instead of returning an error, so callers use the
// result unchecked.
FramePtr new_frame() {
    FramePtr frame(av_frame_alloc());
    if (!frame) {
        quorel_panic::panic("Failed to allocate an FFmpeg frame");
    }
    return frame;
}

// An open end of the graph for the parser: `name` is both the label and the
// instance it stands for.
std::expected<InOutPtr, AudioError> open_end(AVFilterGraph& graph, const char* name) {
    // Finds the filter by instance name, so it must already have been created in this graph.
    AVFilterContext* instance = avfilter_graph_get_filter(&graph, name);
    if (instance == nullptr) {
        return std::unexpected(ffmpeg_error(AVERROR_FILTER_NOT_FOUND));
    }
    InOutPtr end(avfilter_inout_alloc());
    if (!end) {
        return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    }
    // The list's free function also frees the name, so it has to be a heap copy and not the
    // caller's literal.
    end->name = av_strdup(name);
    end->filter_ctx = instance;
    end->pad_idx = 0;
    end->next = nullptr;
    return end;
}

}  // namespace

// Members in this order so that the graph is freed before the resampler.
struct ResamplePipeline::Impl {
    ResampleConfig config;
    // Kept for the pipeline's life because push copies it into every output frame.
    AVChannelLayout output_layout{};
    ResamplerPtr resampler;
    GraphPtr graph;
};

// The returned object is a view into this sample's own values, not a copy: the sample must outlive
// it.
std::unique_ptr<quorel_sample::AudioSampleData> ResampledAudioSample::data() const {
    class Data final : public quorel_sample::AudioSampleData {
    public:
        explicit Data(std::span<const float> values) : values_(values) {}
        std::span<const float> samples() const override { return values_; }

    private:
        std::span<const float> values_;
    };
    return std::make_unique<Data>(data_);
}

std::expected<std::string, AudioError> source_arguments(std::uint32_t output_sample_rate,
                                                        std::uint32_t output_channels) {
    AVChannelLayout layout = vidframe_audio::default_layout(static_cast<int>(output_channels));
    std::array<char, 128> description{};
    const int described = av_channel_layout_describe(&layout, description.data(), description.size());
    av_channel_layout_uninit(&layout);
    if (described < 0) {
        return std::unexpected(ffmpeg_error(described));
    }
    // One tick of the time base is one output frame: at 44100 the text begins
    // "time_base=1/44100:sample_rate=44100:sample_fmt=flt".
    const std::string rate = std::to_string(output_sample_rate);
    return "time_base=1/" + rate + ":sample_rate=" + rate + ":sample_fmt=" + av_get_sample_fmt_name(AV_SAMPLE_FMT_FLT) +
           ":channel_layout=" + description.data();
}

// Going from 48000 to 44100, 480 input frames get room for 480, though about 441 come out. From
// 24000 to 48000 the ratio is 2, so 480 frames get 970. Equal rates give a ratio of exactly 1 and
// take the second path: 480 becomes 490.
int output_room(const ResampleConfig& config, int input_frames) {
    const double ratio = static_cast<double>(config.output_sample_rate) / config.input_sample_rate;
    if (ratio < 1.0) {
        return input_frames;
    }
    return static_cast<int>(ratio * input_frames + 10.0);
}

ResamplePipeline::ResamplePipeline(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because the header sees Impl only as an incomplete type. A moved-from pipeline
// holds a null impl_, so it may only be destroyed or assigned to.
ResamplePipeline::ResamplePipeline(ResamplePipeline&&) noexcept = default;
ResamplePipeline& ResamplePipeline::operator=(ResamplePipeline&&) noexcept = default;
ResamplePipeline::~ResamplePipeline() = default;

const ResampleConfig& ResamplePipeline::config() const { return impl_->config; }

std::expected<ResamplePipeline, AudioError> ResamplePipeline::create(const ResampleConfig& config) {
    quorel_sample_vidframe::route_ffmpeg_log();
    // Owns everything built below, so an early return frees whatever exists by then.
    auto impl = std::make_unique<Impl>();
    impl->config = config;
    // Default layouts own no memory: nothing to uninitialise.
    AVChannelLayout input_layout = vidframe_audio::default_layout(static_cast<int>(config.input_channels));
    impl->output_layout = vidframe_audio::default_layout(static_cast<int>(config.output_channels));

    // All conversion happens here, in front of the graph.
    SwrContext* resampler = nullptr;
    // The output side comes first in the arguments, then the input side. Both are packed float, so
    // what is left to convert is the rate and the channels.
    int result = swr_alloc_set_opts2(&resampler, &impl->output_layout, AV_SAMPLE_FMT_FLT,
                                     static_cast<int>(config.output_sample_rate), &input_layout, AV_SAMPLE_FMT_FLT,
                                     static_cast<int>(config.input_sample_rate), 0, nullptr);
    impl->resampler.reset(resampler);
    if (result < 0) {
        return std::unexpected(ffmpeg_error(result));
    }
    if ((result = swr_init(impl->resampler.get())) < 0) {
        return std::unexpected(ffmpeg_error(result));
    }

    impl->graph.reset(avfilter_graph_alloc());
    if (!impl->graph) {
        return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    }
    AVFilterGraph& graph = *impl->graph;
    auto arguments = TRY(source_arguments(config.output_sample_rate, config.output_channels));
    const AVFilter* source = avfilter_get_by_name("abuffer");
    if (source == nullptr) {
        return std::unexpected(AudioError{"Failed to find filter 'abuffer'", std::nullopt});
    }
    AVFilterContext* instance = nullptr;
    // The graph owns the filter instances; `instance` is a borrowed pointer, which the sink's
    // creation overwrites.
    if ((result = avfilter_graph_create_filter(&instance, source, "in", arguments.c_str(), nullptr, &graph)) < 0) {
        return std::unexpected(ffmpeg_error(result));
    }
    const AVFilter* sink = avfilter_get_by_name("abuffersink");
    if (sink == nullptr) {
        return std::unexpected(AudioError{"Failed to find filter 'abuffersink", std::nullopt});
    }
    if ((result = avfilter_graph_create_filter(&instance, sink, "out", nullptr, nullptr, &graph)) < 0) {
        return std::unexpected(ffmpeg_error(result));
    }
    AVFilterContext* out = avfilter_graph_get_filter(&graph, "out");
    if (out == nullptr) {
        return std::unexpected(AudioError{"Failed to get output filter 'abuffersink'", std::nullopt});
    }
    // Advisory only: the source already delivers exactly this, so the
    // results are not needed (the layout list is a text option that
    // refuses binary values).
    const AVSampleFormat format = AV_SAMPLE_FMT_FLT;
    const int rate = static_cast<int>(config.output_sample_rate);
    static_cast<void>(av_opt_set_bin(out, "sample_fmts", reinterpret_cast<const std::uint8_t*>(&format), sizeof format,
                                     AV_OPT_SEARCH_CHILDREN));
    static_cast<void>(av_opt_set_bin(out, "ch_layouts", reinterpret_cast<const std::uint8_t*>(&impl->output_layout),
                                     sizeof impl->output_layout, AV_OPT_SEARCH_CHILDREN));
    static_cast<void>(av_opt_set_bin(out, "sample_rates", reinterpret_cast<const std::uint8_t*>(&rate), sizeof rate,
                                     AV_OPT_SEARCH_CHILDREN));

    // The parser's "outputs" are the graph's open outputs ("in" feeds the
    // description), its "inputs" the open inputs ("out" takes its result).
    auto outputs = TRY(open_end(graph, "in"));
    // Both ends are made before either is released, so a failure here still frees the first one.
    auto inputs = TRY(open_end(graph, "out"));
    AVFilterInOut* input_list = inputs.release();
    AVFilterInOut* output_list = outputs.release();
    // The parser takes over the two lists and rewrites the pointers to whatever it leaves
    // unlinked, hence the release before the call and the reclaiming after it, on success and
    // failure alike. The unlabelled ends of "anull" are joined to "in" and "out" by default.
    result = avfilter_graph_parse_ptr(&graph, "anull", &input_list, &output_list, nullptr);
    InOutPtr(input_list).reset();
    InOutPtr(output_list).reset();
    if (result < 0) {
        return std::unexpected(ffmpeg_error(result));
    }
    if ((result = avfilter_graph_config(&graph, nullptr)) < 0) {
        return std::unexpected(ffmpeg_error(result));
    }
    out = avfilter_graph_get_filter(&graph, "out");
    if (out == nullptr) {
        return std::unexpected(AudioError{"Failed to get output filter", std::nullopt});
    }
    // Acts on the sink's input link, so it has to follow the parse that makes that link. If pushes
    // deliver 441 frames each, two leave 882 queued and no block; the third makes 1323, which
    // gives one block and leaves 299 waiting.
    av_buffersink_set_frame_size(out, kBlockFrames);
    return ResamplePipeline(std::move(impl));
}

std::expected<void, AudioError> ResamplePipeline::push(const quorel_sample::AudioSample& block) {
    // A block that cannot be made into a frame is refused before the resampler sees it, so the
    // pipeline's state is unchanged.
    auto input = vidframe_audio::to_frame(block);
    if (!input) {
        return std::unexpected(AudioError{input.error().message, std::nullopt});
    }
    FramePtr output = new_frame();
    output->format = AV_SAMPLE_FMT_FLT;
    // Format, frame count and layout must be set before the buffer is allocated, which takes its
    // size from them. The count is a capacity for now; the conversion replaces it with the number
    // of frames really written.
    output->nb_samples = output_room(impl_->config, input->frame->nb_samples);
    if (int result = av_channel_layout_copy(&output->ch_layout, &impl_->output_layout); result < 0) {
        return std::unexpected(ffmpeg_error(result));
    }
    if (int result = av_frame_get_buffer(output.get(), 0); result < 0) {
        return std::unexpected(ffmpeg_error(result));
    }
    // The resampler compares the frame's rate with its own setting and fails on a mismatch, so
    // this must be set before converting.
    output->sample_rate = static_cast<int>(impl_->config.output_sample_rate);

    // What the resampler cannot deliver yet stays in it for the next block.
    if (int result = swr_convert_frame(impl_->resampler.get(), output.get(), input->frame.get()); result < 0) {
        return std::unexpected(AudioError::with_cause("unable to resample audio", ffmpeg_error_text(result)));
    }
    AVFilterContext* in = avfilter_graph_get_filter(impl_->graph.get(), "in");
    if (in == nullptr) {
        return std::unexpected(AudioError{"Failed to get input filter 'abuffer'", std::nullopt});
    }
    // A block the resampler kept whole adds nothing to the queue.
    if (output->nb_samples == 0) {
        return {};
    }
    // On success the graph takes over the frame's data and leaves `output` empty, so it must not
    // be read after this.
    if (int result = av_buffersrc_add_frame(in, output.get()); result < 0) {
        return std::unexpected(
            AudioError::with_cause("unable to send audio frame to filter", ffmpeg_error_text(result)));
    }
    return {};
}

std::expected<std::shared_ptr<const ResampledAudioSample>, AudioError> ResamplePipeline::pull() {
    AVFilterContext* out = avfilter_graph_get_filter(impl_->graph.get(), "out");
    if (out == nullptr) {
        return std::unexpected(AudioError{"Failed to get output filter 'abuffersink", std::nullopt});
    }
    FramePtr frame = new_frame();
    const int result = av_buffersink_get_frame(out, frame.get());
    // Too little audio queued is a normal result, not an error: the caller gets a successful null
    // and tries again after a later push.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
        return nullptr;
    }
    if (result < 0) {
        return std::unexpected(
            AudioError::with_cause("unable to read audio frame from filter", ffmpeg_error_text(result)));
    }
    const int channels = frame->ch_layout.nb_channels;
    // Packed samples lie interleaved in the first plane, whatever the channel count.
    const auto* first = reinterpret_cast<const float*>(frame->data[0]);
    std::vector<float> values;
    if (channels > 0) {
        // Copied because the frame is freed on return. A stereo block of 1024 frames gives 2048
        // values.
        values.assign(first, first + static_cast<std::size_t>(frame->nb_samples) * static_cast<std::size_t>(channels));
    }
    auto layout = vidframe_audio::channel_layout(channels);
    if (!layout) {
        return std::unexpected(AudioError{layout.error().message, std::nullopt});
    }
    if (auto format = vidframe_audio::check_sample_format(static_cast<AVSampleFormat>(frame->format)); !format) {
        return std::unexpected(AudioError{format.error().message, std::nullopt});
    }
    return std::make_shared<const ResampledAudioSample>(std::move(values), *layout,
                                                        static_cast<std::uint64_t>(frame->nb_samples),
                                                        impl_->config.output_sample_rate);
}

}  // namespace quorel_audio_buffer
