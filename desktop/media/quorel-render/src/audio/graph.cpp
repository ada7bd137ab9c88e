/*
 * Decodes the sound of one file and runs it through noise cancelling and volume under settings
 * that can change between reads. GraphSource pulls decoded blocks with next_block, keeps one in
 * held_ and hands it out in pieces, each stamped with its sample position. AudioGraph::over makes
 * such a source the input of the noise filter, and AudioGraph::create does so for a file at 48
 * kHz. Decoder errors pass up as filter errors.
 */
#include "quorel_render/audio/graph.hpp"

#include <algorithm>

#include "quorel_panic/panic.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_render::audio::graph {

std::expected<std::shared_ptr<GraphSource>, std::string> GraphSource::create(
    const std::string& path, std::uint32_t sample_rate, quorel_sample::AudioSampleChannelLayout layout) {
    quorel_decode::DecoderOptions options;
    options.path = path;
    options.audio = {.channel_layout = layout, .sample_rate = sample_rate};
    // The pictures of a file with both are no concern of its sound: left
    // undecoded, they cost nothing here (decoded and dropped, they took more
    // than half of the sound's time). The file's demuxer is the one its
    // video source reads too.
    options.video.enabled = false;
    auto decoder = quorel_decode::open_shared_decoder(std::move(options));
    if (!decoder) {
        return std::unexpected(std::move(decoder.error().message));
    }
    return std::make_shared<GraphSource>(std::move(*decoder), sample_rate);
}

// `position` is a sample index at the source's rate. Nothing here trims the decoded block to it,
// so the reader must go by the position in the Data that the next read returns.
std::expected<void, quorel_audio_filter::Error> GraphSource::seek(std::int64_t position) {
    // The tick at or before the sample's start, so that its block is kept.
    const std::int64_t ticks = position * quorel_time::kTicksPerSecond / static_cast<std::int64_t>(sample_rate_);
    auto sought = decoder_->seek(quorel_time::Ticks{ticks});
    if (!sought) {
        return std::unexpected(quorel_audio_filter::Error{std::move(sought.error().message)});
    }
    // Samples held from before the seek would otherwise be handed out next, with their old
    // position. A failed seek returns earlier and keeps them.
    held_.reset();
    return {};
}

std::expected<quorel_audio_filter::ReadOutcome, quorel_audio_filter::Error> GraphSource::read(
    std::uint32_t channels, std::span<float> buffer) {
    if (!held_) {
        auto block = TRY(next_block());
        if (!block) {
            return quorel_audio_filter::End{};
        }
    }
    // Without channels there is nothing to copy: the whole rest of the block is dropped, and its
    // start is reported with a count of 0.
    if (channels == 0) {
        const std::int64_t position = held_->position;
        held_.reset();
        return quorel_audio_filter::Data{position, 0};
    }
    // A block is handed out in as many reads as the buffer needs: a file at
    // a low rate (8 kHz resampled to 48 kHz) decodes blocks several times
    // larger than the buffer.
    const std::size_t fits = buffer.size() / channels * channels;
    // `fits` is rounded down to whole frames: 1025 floats in stereo give 1024. A buffer smaller
    // than one frame is an error, since copying 0 floats would never move the block on.
    if (fits == 0) {
        return std::unexpected(quorel_audio_filter::Error{"The buffer holds no whole frame"});
    }
    const std::size_t count = std::min(fits, held_->values.size() - held_->offset);
    const auto from = held_->values.begin() + static_cast<std::ptrdiff_t>(held_->offset);
    std::copy(from, from + static_cast<std::ptrdiff_t>(count), buffer.begin());
    // The offset counts floats but the position counts frames: a stereo block at 9600 with 2048
    // floats already read reports 9600 + 1024 = 10624.
    const quorel_audio_filter::Data data{
        held_->position + static_cast<std::int64_t>(held_->offset / channels), count / channels};
    held_->offset += count;
    // Dropping the used-up block makes the next read decode a new one.
    if (held_->offset >= held_->values.size()) {
        held_.reset();
    }
    return data;
}

// Expects held_ to be empty and fills it with the next audio block. False means the end of the
// stream, which read turns into End; held_ then stays empty, so a further read asks the decoder
// again.
std::expected<bool, quorel_audio_filter::Error> GraphSource::next_block() {
    for (;;) {
        auto next = decoder_->next();
        if (!next) {
            return std::unexpected(quorel_audio_filter::Error{std::move(next.error().message)});
        }
        if (!*next) {
            return false;
        }
        // Samples of another kind are passed over until sound or the end comes.
        auto* audio = std::get_if<std::shared_ptr<const quorel_sample::AudioSample>>(&**next);
        if (audio == nullptr) {
            continue;
        }
        const quorel_time::Time time = (*audio)->time();
        // time.value is used as a sample index below, which holds only when the timescale equals
        // the sample rate.
        if (time.timescale != static_cast<std::int32_t>(sample_rate_)) {
            quorel_panic::panic("Received sample with unexpected timescale. Received: {}, expected: {}",
                                time.timescale, sample_rate_);
        }
        auto data = (*audio)->data();
        const std::span<const float> values = data->samples();
        // `values` is a view obtained from `data`, so Held keeps the sample and its data together
        // with the view for as long as it is read.
        held_ = Held{std::move(*audio), std::move(data), values, time.value, 0};
        return true;
    }
}

std::expected<AudioGraph, std::string> AudioGraph::create(
    const std::string& path, std::uint32_t sample_rate, quorel_sample::AudioSampleChannelLayout layout,
    const quorel_audio_filter_noise_cancelling::NoiseCancellingModels& models, bool auto_noise_cancelling_speed) {
    // Checked before the file is opened, so a wrong rate costs no decoder.
    if (sample_rate != kSampleRate) {
        return std::unexpected(
            "AudioGraph only supports 48kHz sample rate, because the noise removal filter currently only supports "
            "48kHz");
    }
    auto source = TRY(GraphSource::create(path, kSampleRate, layout));
    return over(std::move(source), layout, models, auto_noise_cancelling_speed);
}

// Takes any source as input, so the same stages can run over something other than a file.
std::expected<AudioGraph, std::string> AudioGraph::over(
    std::shared_ptr<quorel_audio_filter::AudioGraphSource> input, quorel_sample::AudioSampleChannelLayout layout,
    const quorel_audio_filter_noise_cancelling::NoiseCancellingModels& models, bool auto_noise_cancelling_speed) {
    auto noise = quorel_audio_filter_noise_cancelling::NoiseCancellingAudioFilter::create(models, std::move(input));
    if (!noise) {
        return std::unexpected(std::move(noise.error().message));
    }
    // Without its model the DeepFilterNet stage cannot stand for `Auto`.
    return AudioGraph(std::move(*noise), layout, auto_noise_cancelling_speed || !models.deepfilternet_installed());
}

// The first call pushes every setting, because applied_ is still empty; after that, a call with
// equal settings touches no filter.
void AudioGraph::apply_settings(const AudioSettings& settings) {
    const bool all = !applied_.has_value();
    if (all || applied_->volume != settings.volume) {
        volume_->set_volume_db(settings.volume);
    }
    if (all || applied_->noise_cancelling_strength != settings.noise_cancelling_strength) {
        noise_->set_strength(settings.noise_cancelling_strength);
    }
    if (all || applied_->noise_cancelling_mode != settings.noise_cancelling_mode) {
        // Any mode above Quality counts as Quality.
        switch (settings.noise_cancelling_mode) {
            case timeline::NoiseCancellingMode::Auto:
                // This flag is also true when the DeepFilterNet model is not installed, even if
                // create was called with false.
                noise_->set_use_nnnoiseless(auto_noise_cancelling_speed_);
                break;
            case timeline::NoiseCancellingMode::Speed:
                noise_->set_use_nnnoiseless(true);
                break;
            default:
                noise_->set_use_nnnoiseless(false);
                break;
        }
    }
    // Stored last, since the comparisons above need the previous values.
    applied_ = settings;
}

}  // namespace quorel_render::audio::graph
