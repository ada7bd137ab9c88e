#include "audio.hpp"

#include <fmt/format.h>

#include "quorel_sample_vidframe/audio.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_decode::ffmpeg::audio {

namespace {

// Interleaved floats that own their FFmpeg frame.
class DecodedAudioFrame final : public quorel_sample::AudioSample {
public:
    DecodedAudioFrame(FramePtr frame, quorel_time::Time time) : frame_(std::move(frame)), time_(time) {}

    quorel_sample::AudioSampleFormat format() const override { return quorel_sample::AudioSampleFormat::PackedF32; }
    std::uint32_t sample_rate() const override { return static_cast<std::uint32_t>(frame_->sample_rate); }
    quorel_sample::AudioSampleChannelLayout channel_layout() const override {
        // The decoder asks FFmpeg for at least one channel.
        return quorel_sample_vidframe::audio::channel_layout(frame_->ch_layout.nb_channels)
            .value_or(quorel_sample::AudioSampleChannelLayout::mono());
    }
    quorel_time::Time time() const override { return time_; }
    std::uint64_t samples() const override { return static_cast<std::uint64_t>(frame_->nb_samples); }
    std::unique_ptr<quorel_sample::AudioSampleData> data() const override {
        return std::make_unique<FrameData>(*frame_);
    }

private:
    class FrameData final : public quorel_sample::AudioSampleData {
    public:
        explicit FrameData(const AVFrame& frame) : frame_(frame) {}
        std::span<const float> samples() const override {
            return {
                reinterpret_cast<const float*>(frame_.data[0]),
                static_cast<std::size_t>(frame_.nb_samples) * static_cast<std::size_t>(frame_.ch_layout.nb_channels)};
        }

    private:
        const AVFrame& frame_;
    };

    FramePtr frame_;
    quorel_time::Time time_;
};

}  // namespace

int output_capacity(int input_rate, std::uint32_t output_rate, int input_samples) {
    const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
    if (ratio < 1.0) {
        return input_samples;
    }
    return static_cast<int>(ratio * static_cast<double>(input_samples) + 10.0);
}

std::int64_t block_timestamp(std::int64_t rescaled, std::int64_t next_timestamp) {
    return rescaled == next_timestamp - 1 ? next_timestamp : rescaled;
}

std::expected<void, DecodeError> check_sample_rate(std::int64_t rate) {
    if (rate < kMinSampleRate || rate > kMaxSampleRate) {
        return std::unexpected(DecodeError{fmt::format("Unsupported sample rate {} Hz", rate)});
    }
    return {};
}

std::expected<std::optional<AudioDecoder>, DecodeError> AudioDecoder::create(AVFormatContext* input,
                                                                             const AudioDecoderOptions& options) {
    auto stream = StreamDecoder::open(input, AVMEDIA_TYPE_AUDIO);
    if (!stream || !*stream) {
        return stream ? std::expected<std::optional<AudioDecoder>, DecodeError>(std::nullopt)
                      : std::unexpected(std::move(stream.error()));
    }
    const AVCodecContext& context = *(*stream)->context;
    for (const std::int64_t rate : {std::int64_t{context.sample_rate}, std::int64_t{options.sample_rate}}) {
        TRY(check_sample_rate(rate));
    }
    AVChannelLayout layout =
        quorel_sample_vidframe::audio::default_layout(static_cast<int>(options.channel_layout.channels()));
    // This FFmpeg takes the layouts through pointers to non-const.
    AVChannelLayout input_layout = context.ch_layout;
    SwrContext* raw = nullptr;
    if (const int allocated =
            swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLT, static_cast<int>(options.sample_rate), &input_layout,
                                context.sample_fmt, context.sample_rate, 0, nullptr);
        allocated < 0) {
        return std::unexpected(ffmpeg_error(allocated));
    }
    ResamplerPtr resampler(raw);
    if (const int initialised = swr_init(resampler.get()); initialised < 0) {
        return std::unexpected(ffmpeg_error(initialised));
    }
    return AudioDecoder(std::move(**stream), std::move(resampler), layout, options.sample_rate);
}

std::expected<Received, DecodeError> AudioDecoder::receive_frames(
    quorel_time::Ticks seek_time, std::shared_ptr<const quorel_sample::AudioSample>& sample) {
    av_frame_unref(decoded_.get());
    const auto received = stream_.receive(decoded_.get());
    if (!received || *received != Received::Sample) {
        return received;
    }
    const auto time = frame_time(*decoded_, stream_.time_base, "audio");
    if (!time) {
        return std::unexpected(time.error());
    }
    if (seek_time > quorel_time::first_tick_of({time->value, time->timescale})) {
        return Received::Dropped;
    }
    // The output is sized from the block's own rate, which a stream may change.
    TRY(check_sample_rate(decoded_->sample_rate));
    FramePtr output(av_frame_alloc());
    output->format = AV_SAMPLE_FMT_FLT;
    output->sample_rate = static_cast<int>(rate_);
    output->ch_layout = layout_;
    output->nb_samples = output_capacity(decoded_->sample_rate, rate_, decoded_->nb_samples);
    if (const int allocated = av_frame_get_buffer(output.get(), 0); allocated < 0) {
        return std::unexpected(ffmpeg_error(allocated));
    }
    // What the resampler still holds of the blocks before comes out first:
    // the block starts that much before its own time. Upsampled, without
    // this, every block after the first would leave a gap of the filter's
    // length behind the one before it.
    const std::int64_t held = swr_get_delay(resampler_.get(), rate_);
    if (const int resampled = swr_convert_frame(resampler_.get(), output.get(), decoded_.get()); resampled < 0) {
        return std::unexpected(ffmpeg_error("Failed to resample audio frame", resampled));
    }
    // From the stream's own time base: Matroska counts in 1/1000 s, not in
    // samples.
    const AVRational output_base{1, static_cast<int>(rate_)};
    const std::int64_t timestamp =
        block_timestamp(av_rescale_q(decoded_->pts, stream_.time_base, output_base) - held, next_timestamp_);
    next_timestamp_ = timestamp + output->nb_samples;
    // The resampler may hold a whole first block back as its delay: an empty
    // block is no end of the media, so it is not handed out at all.
    if (output->nb_samples == 0) {
        return Received::Dropped;
    }
    sample = std::make_shared<const DecodedAudioFrame>(std::move(output),
                                                       quorel_time::Time{timestamp, static_cast<std::int32_t>(rate_)});
    return Received::Sample;
}

}  // namespace quorel_decode::ffmpeg::audio
