/*
 * Merges up to two decoded inputs into one encoder, pulling samples one at a time. `mux` opens a
 * decoder for each input given, then loops: it tops up the single waiting sample of each input,
 * encodes the earlier one and so frees that input's place. An input filters and shifts its own
 * samples, so the times compared in the loop already count from the start of the output.
 * Cancellation is looked at before each round and progress after each encoded sample. The encoder
 * is finished once both inputs have run dry; an error returns at once and skips that step.
 */
#include "quorel_muxer/muxer.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "quorel_decode/decoder.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_time/ticks.hpp"
#include "quorel_time/tunable.hpp"

namespace quorel_muxer {

namespace {

constexpr std::string_view kTarget = "quorel_muxer";
// Tests shorten it through QUOREL_TIMINGS (docs/tools.md).
constexpr std::chrono::milliseconds kProgressInterval{500};

using Sample = quorel_decode::DecodedSample;

// Both numbers become doubles before the division, so the fraction survives: value 1500 at
// timescale 1000 gives 1.5. A timescale of zero gives NaN or infinity here, which is why `mux`
// tests lengths and times for NaN.
double seconds_of(const quorel_time::Time& time) {
    return static_cast<double>(time.value) / static_cast<double>(time.timescale);
}

double seconds_of(const Sample& sample) {
    return std::visit([](const auto& held) { return seconds_of(held->time()); }, sample);
}

// One input: its decoder, its offset and at most one sample waiting.
class Input {
public:
    Input(std::unique_ptr<quorel_decode::Decoder> decoder, double offset, bool wants_video)
        : decoder_(std::move(decoder)), offset_(offset), wants_video_(wants_video) {}

    // The next sample of this input's kind at or after the offset, moved
    // earlier by it; nothing once the input is exhausted.
    std::expected<std::optional<Sample>, MuxError> take() {
        // Once the decoder has reported its end it is not asked again: `mux` calls this in every
        // round while the other input still has samples, and gets nothing back.
        while (!ended_) {
            auto next = decoder_->next();
            if (!next) {
                return std::unexpected(MuxError{next.error().message});
            }
            if (!*next) {
                ended_ = true;
                break;
            }
            const bool is_video = std::holds_alternative<std::shared_ptr<const quorel_sample::VideoSample>>(**next);
            // A sample is judged by its start time alone and kept or dropped whole. With an offset
            // of 2.0 one starting at 1.9 is left out, even if it lasts past 2.0, and one at 2.1
            // comes out at 0.1.
            if (is_video != wants_video_ || seconds_of(**next) < offset_) {
                continue;
            }
            return shifted(std::move(**next));
        }
        return std::nullopt;
    }

    // Filled and emptied by `mux`. It has to be empty before the next `take`, or the sample still
    // waiting would be overwritten and lost.
    std::optional<Sample> pending;

private:
    std::expected<std::optional<Sample>, MuxError> shifted(Sample sample) {
        // Splits the offset into whole seconds and nanoseconds: 2.25 becomes 2 s and 250000000 ns.
        // The cast to an unsigned type relies on `open_input` having refused negative offsets.
        const double whole = std::floor(offset_);
        const quorel_time::Duration offset{static_cast<std::uint64_t>(whole),
                                           static_cast<std::uint32_t>((offset_ - whole) * 1e9)};
        if (auto* video = std::get_if<std::shared_ptr<const quorel_sample::VideoSample>>(&sample)) {
            auto time = (*video)->time().checked_sub_duration(offset);
            if (!time) {
                return std::unexpected(MuxError{time.error().message});
            }
            return Sample(quorel_sample::video::RetimedVideoSample::create(std::move(*video), *time));
        }
        auto& audio = std::get<std::shared_ptr<const quorel_sample::AudioSample>>(sample);
        auto time = audio->time().checked_sub_duration(offset);
        if (!time) {
            return std::unexpected(MuxError{time.error().message});
        }
        return Sample(quorel_sample::audio::RetimedAudioSample::create(std::move(audio), *time));
    }

    std::unique_ptr<quorel_decode::Decoder> decoder_;
    double offset_;
    bool wants_video_;
    bool ended_ = false;
};

// The decoder of one input and its length (duration minus offset).
std::expected<std::pair<Input, double>, MuxError> open_input(const MuxInput& input, bool video) {
    quorel_log::info(kTarget, "Loading {} decoder for path {}", video ? "video" : "audio", input.path);
    quorel_decode::DecoderOptions options{.path = input.path};
    if (video) {
        // NV12 goes to the encoder as it is: RGBA would be converted there
        // again, twice the work of the decoding itself for a 1080p picture.
        options.video.formats = {quorel_sample::VideoSampleFormat::NV12, quorel_sample::VideoSampleFormat::RGBA,
                                 quorel_sample::VideoSampleFormat::BGRA};
        options.video.scale = 1.0F;
        // The video file's own sound is never taken: it is not decoded.
        options.audio.enabled = false;
    } else {
        // Asks for 48 kHz stereo whatever the file holds, so the encoder gets one audio layout
        // from every source.
        options.audio.channel_layout = quorel_sample::AudioSampleChannelLayout::stereo();
        options.audio.sample_rate = 48000;
    }
    auto decoder = quorel_decode::create_decoder(std::move(options));
    if (!decoder) {
        return std::unexpected(MuxError{decoder.error().message});
    }
    const auto duration = (*decoder)->duration();
    if (!duration) {
        return std::unexpected(MuxError{duration.error().message});
    }
    if (input.offset < 0.0) {
        return std::unexpected(MuxError{"Start offset must be non-negative"});
    }
    // The length is negative when the offset lies past the end: a 5 s file with an offset of 8
    // gives -3. That is no error here; `take` then finds nothing to keep.
    return std::pair{Input(std::move(*decoder), input.offset, video), quorel_time::seconds(*duration) - input.offset};
}

std::expected<void, MuxError> encode(quorel_encode::Encoder& encoder, Sample sample) {
    auto encoded = std::visit(
        [&encoder](auto& held) -> std::expected<void, quorel_encode::EncodeError> {
            // `held` is deduced as a reference, so its type has to be decayed before it can match
            // the shared pointer. The branch is chosen at compile time because each encoder call
            // accepts one kind of sample.
            if constexpr (std::is_same_v<std::decay_t<decltype(held)>,
                                         std::shared_ptr<const quorel_sample::VideoSample>>) {
                return encoder.encode_video(std::move(held));
            } else {
                return encoder.encode_audio(std::move(held));
            }
        },
        sample);
    if (!encoded) {
        // Carries the `file` flag over, so the caller can tell a failing output file from other
        // encoder errors. Decoder errors leave it false.
        return std::unexpected(MuxError{encoded.error().message, encoded.error().file});
    }
    return {};
}

}  // namespace

std::expected<void, MuxError> mux(MuxOptions options) {
    std::optional<Input> audio;
    std::optional<Input> video;
    double audio_length = 0.0;
    double video_length = 0.0;
    if (options.audio) {
        auto opened = TRY(open_input(*options.audio, false));
        audio.emplace(std::move(opened.first));
        audio_length = opened.second;
    }
    if (options.video) {
        auto opened = TRY(open_input(*options.video, true));
        video.emplace(std::move(opened.first));
        video_length = opened.second;
    }
    // A NaN length gives the other one.
    const double total = std::isnan(audio_length)   ? video_length
                         : std::isnan(video_length) ? audio_length
                                                    : std::max(audio_length, video_length);

    quorel_log::info(kTarget, "Creating encoder for path {}", options.output_path);
    std::optional<quorel_encode::AudioCodec> audio_codec;
    // Sound alongside a picture is encoded as AAC, sound alone as WAV. Without an audio input the
    // codec stays empty.
    if (audio) {
        audio_codec = video ? quorel_encode::AudioCodec::Aac : quorel_encode::AudioCodec::Wav;
    }
    auto encoder = quorel_encode::create_encoder({.path = options.output_path,
                                                  .video = video.has_value(),
                                                  .fragmented = false,
                                                  .quality = 2,
                                                  .audio = audio_codec,
                                                  .preferred_encoder = options.preferred_video_encoder});
    if (!encoder) {
        return std::unexpected(MuxError{encoder.error().message, encoder.error().file});
    }

    quorel_log::info(kTarget, "Starting muxing for output path {}", options.output_path);
    using Clock = std::chrono::steady_clock;
    const auto progress_interval = quorel_time::tunable("mux_progress_interval", kProgressInterval);
    // Counting starts before the first sample, so the first report comes no sooner than one
    // interval into the work.
    Clock::time_point clock = Clock::now();
    while (true) {
        if (options.cancel && options.cancel->is_cancelled()) {
            quorel_log::info(kTarget, "Muxing cancelled for output path {}", options.output_path);
            return std::unexpected(MuxError{"Cancelled", false, true});
        }
        // Both inputs are topped up before anything is compared, since the earlier sample is known
        // only when both heads are there. After the first round just the input chosen last needs a
        // new one, unless the other has ended.
        for (Input* input : {audio ? &*audio : nullptr, video ? &*video : nullptr}) {
            if (input != nullptr && !input->pending) {
                auto taken = TRY(input->take());
                input->pending = std::move(taken);
            }
        }
        const bool audio_pending = audio && audio->pending;
        const bool video_pending = video && video->pending;
        if (!audio_pending && !video_pending) {
            break;
        }
        double current = 0.0;
        Input* chosen = nullptr;
        if (audio_pending && video_pending) {
            const double audio_time = seconds_of(*audio->pending);
            const double video_time = seconds_of(*video->pending);
            // `std::min` returns its first argument when the second is NaN, so only a NaN audio
            // time needs a test of its own. With audio at 1.00 and video at 1.03, `current` is
            // 1.00 and audio is chosen below.
            current = std::isnan(audio_time) ? video_time : std::min(audio_time, video_time);
            // On equal times video goes first.
            chosen = video_time > audio_time ? &*audio : &*video;
        } else {
            chosen = audio_pending ? &*audio : &*video;
            current = seconds_of(*chosen->pending);
        }
        Sample sample = std::move(*chosen->pending);
        // Moving the sample out leaves the optional engaged; without the reset the next round
        // would take the emptied pointer for a waiting sample and not refill it.
        chosen->pending.reset();
        if (auto encoded = encode(**encoder, std::move(sample)); !encoded) {
            return encoded;
        }
        if (const auto now = Clock::now(); now - clock >= progress_interval) {
            clock = now;
            // The position of the sample just encoded against the longer trimmed length: 3 s into
            // 12 s reports 0.25.
            const auto progress = static_cast<float>(current / total);
            if (options.progress) {
                if (auto sent = options.progress->send(progress); !sent) {
                    return std::unexpected(MuxError{std::string(sent.error().message())});
                }
            }
            if (quorel_log::level_enabled(quorel_log::Level::Info)) {
                quorel_log::info(kTarget, "Progress with muxing: {:.2f}% ({:.2f}s / {:.2f}s)", progress * 100.0F,
                                 current, total);
            }
        }
    }
    if (auto finished = (*encoder)->finish(); !finished) {
        return std::unexpected(MuxError{finished.error().message, finished.error().file});
    }
    return {};
}

}  // namespace quorel_muxer
