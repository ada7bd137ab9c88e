#include "quorel_waveform/waveform.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>

#include "quorel_decode/decoder.hpp"

namespace quorel_waveform {

namespace {

constexpr std::uint32_t kRate = 16000;

// Pulls mono samples from the decoder a block at a time; video is skipped.
class SampleStream {
public:
    explicit SampleStream(std::unique_ptr<quorel_decode::Decoder> decoder) : decoder_(std::move(decoder)) {}

    std::optional<float> next() {
        if (position_ == block_.size() && !refill()) {
            return std::nullopt;
        }
        return block_[position_++];
    }

private:
    bool refill() {
        while (!ended_) {
            auto next = decoder_->next();
            // A decoding error ends the waveform where it stands.
            if (!next || !*next) {
                ended_ = true;
                break;
            }
            if (const auto* audio = std::get_if<std::shared_ptr<const quorel_sample::AudioSample>>(&**next)) {
                const auto data = (*audio)->data();
                const auto values = data->samples();
                // An empty block (the resampler holding its delay) is no end.
                if (values.empty()) {
                    continue;
                }
                block_.assign(values.begin(), values.end());
                position_ = 0;
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<quorel_decode::Decoder> decoder_;
    std::vector<float> block_;
    std::size_t position_ = 0;
    bool ended_ = false;
};

std::uint8_t curve_byte(float y) { return static_cast<std::uint8_t>(std::clamp((y + 1.0F) * 127.5F, 0.0F, 255.0F)); }

// Appends one bucket's pair; false when it got no sample.
template <typename Take>
bool append_bucket(std::vector<std::uint8_t>& out, std::uint64_t per_bucket, Take take, bool& ended) {
    float min = std::numeric_limits<float>::max();
    float max = -std::numeric_limits<float>::max();
    std::uint64_t taken = 0;
    for (; taken < per_bucket; ++taken) {
        const std::optional<float> sample = take();
        if (!sample) {
            break;
        }
        // NaN compares false and changes neither.
        if (*sample < min) {
            min = *sample;
        }
        if (*sample > max) {
            max = *sample;
        }
    }
    ended = taken < per_bucket;
    if (min == std::numeric_limits<float>::max() && max == -std::numeric_limits<float>::max()) {
        return false;
    }
    out.push_back(curve_byte(std::pow(min + 1.0F, 3.0F) - 1.0F));
    out.push_back(curve_byte(1.0F - std::pow(1.0F - max, 3.0F)));
    return true;
}

template <typename Take>
std::vector<std::uint8_t> bucket_all(std::uint64_t per_bucket, Take take) {
    std::vector<std::uint8_t> out;
    if (per_bucket == 0) {
        return out;
    }
    bool ended = false;
    while (append_bucket(out, per_bucket, take, ended) && !ended) {
    }
    return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, WaveformError> compute(WaveformOptions options) {
    quorel_decode::DecoderOptions decoder_options{.path = std::move(options.path)};
    decoder_options.audio.channel_layout = quorel_sample::AudioSampleChannelLayout::mono();
    decoder_options.audio.sample_rate = kRate;
    auto decoder = quorel_decode::create_decoder(std::move(decoder_options));
    if (!decoder) {
        return std::unexpected(WaveformError{"unable to open decoder: " + decoder.error().message});
    }
    // 0 buckets a second has no bucket size; above 16000 a bucket holds no
    // sample: both give an empty waveform.
    const std::uint64_t per_bucket = options.buckets_per_second == 0 ? 0 : kRate / options.buckets_per_second;
    SampleStream stream(std::move(*decoder));
    return bucket_all(per_bucket, [&] { return stream.next(); });
}

}  // namespace quorel_waveform
