// FFmpegDecoder: the demuxer feeding the video and audio halves, one receive
// attempt after each packet.

#include <cmath>
#include <limits>

#include "quorel_log/log.hpp"
#include "quorel_sample_vidframe/ffmpeg_log.hpp"
#include "quorel_sys/try.hpp"
#include "shared.hpp"

namespace quorel_decode {

namespace ffmpeg {

namespace {

constexpr std::string_view kTarget = "quorel_decode::ffmpeg";

// FFmpeg counts microseconds.
constexpr std::int64_t kPerTick = 1'000'000 / quorel_time::kTicksPerSecond;

// For a seek; beyond the range saturates.
std::int64_t microseconds(quorel_time::Ticks t) {
    // Callers pass a time of zero or more: a product overflowing downwards would come out as the
    // maximum too, which is why seek clamps negative times first.
    std::int64_t value = 0;
    if (__builtin_mul_overflow(t.value, kPerTick, &value)) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return value;
}

// Each turn of next() gives the codecs one input through feed() and then makes one attempt to take
// a sample out, starting with the kind feed() names. The loop goes on until a turn yields a
// sample, an error or the end. One codec may need several packets before its first sample, or hold
// several samples after one packet, so packets and samples are never counted against each other.
// The class works over a PacketReader, so the same code serves a demuxer of its own and one shared
// with other decoders.
class FFmpegDecoder final : public Decoder {
public:
    FFmpegDecoder(std::unique_ptr<PacketReader> packets, std::optional<video::VideoDecoder> video,
                  std::optional<audio::AudioDecoder> audio, std::string path, quorel_time::Ticks duration)
        : packets_(std::move(packets)),
          video_(std::move(video)),
          audio_(std::move(audio)),
          path_(std::move(path)),
          duration_(duration) {}

    // The demuxer moves first. If it refuses, the method returns before touching the seek time,
    // the pending packet or the codecs, so what they hold stays as it was. Once it has moved, both
    // codecs must forget what they were fed from the old position.
    std::expected<void, DecodeError> seek(quorel_time::Ticks t) override {
        owner_.check();
        if (t < quorel_time::Ticks{}) {
            quorel_log::warn(kTarget, "Time must be zero or more for decoding, received: {}", quorel_time::seconds(t));
            t = {};
        }
        const std::int64_t target = microseconds(t);
        if (const int sought = packets_->seek(target); sought < 0) {
            return std::unexpected(ffmpeg_error(sought));
        }
        // Both halves compare against this in receive_frames. A seek may land before the requested
        // time, as SharedFile's does by going back to a key frame, and what was decoded on the way
        // is dropped there instead of being returned.
        seek_time_ = t;
        // A packet held back belongs before the seek.
        av_packet_unref(pending_.get());
        if (video_) {
            video_->forget_held();
            // Besides dropping buffered frames, the flush lets a codec that was already told of
            // the end of the stream take packets again. Without it, seeking back after reaching
            // the end would yield nothing.
            avcodec_flush_buffers(video_->stream().context.get());
        }
        if (audio_) {
            avcodec_flush_buffers(audio_->stream().context.get());
        }
        return {};
    }

    // An empty optional means the end of the media, and an error is a separate outcome.
    std::expected<std::optional<DecodedSample>, DecodeError> next() override {
        owner_.check();
        // Nothing is decoded: reading the whole file would find nothing.
        if (!video_ && !audio_) {
            return std::nullopt;
        }
        while (true) {
            auto fed = feed();
            if (!fed) {
                return std::unexpected(std::move(fed.error()));
            }
            auto drained = *fed == Kind::Audio ? drain_audio_first() : drain_video_first();
            // An engaged outer optional finishes the call, even if the one inside it is empty,
            // because that is how the end is told. Only an empty outer optional goes round again.
            if (!drained || *drained) {
                return drained ? std::move(**drained)
                               : std::expected<std::optional<DecodedSample>, DecodeError>(
                                     std::unexpected(std::move(drained.error())));
            }
        }
    }

    // Fixed when the input was opened, and zero when the container gives no duration.
    std::expected<quorel_time::Ticks, DecodeError> duration() override { return duration_; }

    void show_only(std::optional<ShownTimes> shown) override {
        owner_.check();
        if (video_) {
            video_->show_only(shown);
        }
    }

    // Without a video half there is nothing to restrict, so show_only does nothing and this stays
    // empty.
    std::optional<quorel_time::Ticks> shown_until() const override {
        return video_ ? video_->shown_until() : std::nullopt;
    }

    void diagnostics() override {
        owner_.check();
        if (!quorel_log::level_enabled(quorel_log::Level::Info)) {
            return;
        }
        quorel_log::info(kTarget, "Decoder diagnostics:");
        quorel_log::info(kTarget, " - Input file: {}", path_);
        quorel_log::info(kTarget, " - Duration: {} seconds", quorel_time::seconds(duration_));
        if (video_) {
            quorel_log::info("quorel_decode::ffmpeg::video", " - Video diagnostics:");
            quorel_log::info("quorel_decode::ffmpeg::video", "  - Stream index: {}", video_->stream().stream_index);
        }
        if (audio_) {
            quorel_log::info("quorel_decode::ffmpeg::audio", " - Audio diagnostics:");
            quorel_log::info("quorel_decode::ffmpeg::audio", "  - Stream index: {}", audio_->stream().stream_index);
        }
    }

private:
    // Says which half to try first, not which kind of sample will come out.
    enum class Kind { Video, Audio };
    // What one turn of `next` ends with: a result to return, or nothing for
    // another turn.
    using Turn = std::expected<std::optional<std::optional<DecodedSample>>, DecodeError>;

    // Hands the decoders their next input: a packet held back, the next
    // packet read, or the end of the stream. Says which kind to drain first.
    std::expected<Kind, DecodeError> feed() {
        // A packet may carry side data and no payload, so both are checked. After av_packet_unref
        // it has neither, which is what marks it as free for the next read.
        if (pending_->data != nullptr || pending_->side_data_elems > 0) {
            return send_packet();
        }
        int read = packets_->read(pending_.get());
        // Some demuxers still return packets of discarded streams.
        while (read >= 0 && !is_decoded(pending_->stream_index)) {
            // The packet must be released before it is read into again: SharedFile::take moves a
            // reference into it without releasing what was there. Skipping foreign streams here is
            // also what lets send_packet take anything that is not video for audio.
            av_packet_unref(pending_.get());
            read = packets_->read(pending_.get());
        }
        if (read == AVERROR_EOF) {
            if (video_) {
                // A null packet starts draining: the codec then gives out the frames it still
                // buffers, one for each turn of next().
                TRY(video_->stream().send(nullptr, "Failed to send EOF to video decoder."));
            }
            if (audio_) {
                TRY(audio_->stream().send(nullptr, "Failed to send EOF to audio decoder."));
            }
            // Right even with no video half, since drain_video_first passes over a missing one.
            // Kind::Audio would not be, as drain_audio_first uses audio_ unchecked.
            return Kind::Video;
        }
        if (read < 0) {
            return std::unexpected(ffmpeg_error(read));
        }
        return send_packet();
    }

    bool is_decoded(int index) const {
        return (video_ && index == video_->stream().stream_index) ||
               (audio_ && index == audio_->stream().stream_index);
    }

    // Sends `pending_` to its stream's decoder. A decoder that must give
    // frames first keeps it for the next turn: dropping it would lose a frame.
    std::expected<Kind, DecodeError> send_packet() {
        const int index = pending_->stream_index;
        // Only packets of the decoded streams are ever pending.
        const StreamDecoder* stream = nullptr;
        Kind kind = Kind::Video;
        const char* context = "Failed to send packet to video decoder.";
        if (video_ && index == video_->stream().stream_index) {
            stream = &video_->stream();
        } else {
            stream = &audio_->stream();
            kind = Kind::Audio;
            context = "Failed to send packet to audio decoder.";
        }
        const auto sent = stream->send(pending_.get(), context);
        // Only EAGAIN keeps the packet. A packet that failed is released as well, so calling
        // next() again after the error goes on to the following packet instead of sending the same
        // one again. On EAGAIN the kind is still returned, so the codec that is full is the one
        // drained first, which makes room for the retry.
        if (!sent || *sent != AVERROR(EAGAIN)) {
            av_packet_unref(pending_.get());
        }
        if (!sent) {
            return std::unexpected(sent.error());
        }
        return kind;
    }

    Turn receive_video(bool& ended) {
        std::shared_ptr<const quorel_sample::VideoSample> sample;
        const auto received = video_->receive_frames(seek_time_, sample);
        // The sample is still null unless the attempt gave one; outcome() looks at it only for
        // Received::Sample.
        return outcome(received, DecodedSample(std::move(sample)), ended);
    }

    Turn receive_audio(bool& ended) {
        std::shared_ptr<const quorel_sample::AudioSample> sample;
        const auto received = audio_->receive_frames(seek_time_, sample);
        return outcome(received, DecodedSample(std::move(sample)), ended);
    }

    // Sample becomes a result. Ended and every other state become an empty turn, and only `ended`
    // tells them apart. On an error `ended` is left alone, so callers must test the turn first.
    static Turn outcome(const std::expected<Received, DecodeError>& received, DecodedSample sample, bool& ended) {
        if (!received) {
            return std::unexpected(received.error());
        }
        ended = *received == Received::Ended;
        if (*received == Received::Sample) {
            return std::optional<std::optional<DecodedSample>>(std::move(sample));
        }
        return std::nullopt;
    }

    // The outer optional is engaged and the inner one empty: stop, with no sample. A plain
    // std::nullopt would mean another turn.
    static constexpr std::optional<std::optional<DecodedSample>> kEnd{std::optional<DecodedSample>()};

    Turn drain_video_first() {
        bool ended = true;
        if (video_) {
            // Audio is tried in the same turn only once video has ended. If video merely wants
            // more input or dropped a frame, the turn closes and the next packet is fed.
            if (auto turn = receive_video(ended); !turn || *turn || !ended) {
                return turn;
            }
        }
        if (!audio_) {
            return kEnd;
        }
        auto turn = receive_audio(ended);
        // Reached with video ended or absent, so audio ending too is the end of the whole media.
        return !turn || *turn || !ended ? turn : kEnd;
    }

    // Chosen only after an audio packet was sent, so audio_ is present here.
    Turn drain_audio_first() {
        bool ended = true;
        if (auto turn = receive_audio(ended); !turn || *turn || !ended) {
            return turn;
        }
        if (!video_) {
            return kEnd;
        }
        auto turn = receive_video(ended);
        return !turn || *turn || !ended ? turn : kEnd;
    }

    // Declared first and so destroyed last: the codecs go before the reader that keeps their input
    // alive.
    std::unique_ptr<PacketReader> packets_;
    std::optional<video::VideoDecoder> video_;
    std::optional<audio::AudioDecoder> audio_;
    std::string path_;
    quorel_time::Ticks duration_;
    quorel_time::Ticks seek_time_;
    // The packet being handed over; it holds data only while a decoder could
    // not take it yet.
    PacketPtr pending_{av_packet_alloc()};
};

}  // namespace

// Rounds to the nearest tick, halves away from zero. The remainder takes the sign of the duration,
// hence the two tests. Were a tick 8 microseconds, 20 would give 2 with rest 4, and 2 * 4 >= 8
// makes it 3; -20 would give -3.
quorel_time::Ticks duration_of(const AVFormatContext& input) {
    if (input.duration == AV_NOPTS_VALUE) {
        return {};
    }
    const std::int64_t whole = input.duration / kPerTick;
    const std::int64_t rest = input.duration % kPerTick;
    return {whole + (2 * rest >= kPerTick ? 1 : 2 * rest <= -kPerTick ? -1 : 0)};
}

// The way in for SharedFile::attach, as the class itself is local to this unit.
std::unique_ptr<Decoder> make_decoder(std::unique_ptr<PacketReader> packets, std::optional<video::VideoDecoder> video,
                                      std::optional<audio::AudioDecoder> audio, std::string path,
                                      quorel_time::Ticks duration) {
    return std::make_unique<FFmpegDecoder>(std::move(packets), std::move(video), std::move(audio), std::move(path),
                                           duration);
}

}  // namespace ffmpeg

// The offset is taken off to look up the index and added back to compare. The upper bound is
// exclusive: with an index starting at 20 and an offset of 3, the time is 23, which counts for
// `to` = 24 but not for 23.
bool ShownTimes::any_in(quorel_time::Ticks from, quorel_time::Ticks to) const {
    const std::int64_t first = quorel_time::first_index_from(from - offset, rate);
    return quorel_time::start_of(first, rate) + offset < to;
}

std::expected<std::unique_ptr<Decoder>, DecodeError> create_decoder(DecoderOptions options) {
    quorel_sample_vidframe::route_ffmpeg_log();
    TRY(ffmpeg::check_exists(options.path));
    quorel_log::info(ffmpeg::kTarget, "Using FFmpegDecoder for asset: {}", options.path);
    auto input = ffmpeg::open_input(options.path, options.demuxers ? options.demuxers->c_str() : nullptr);
    if (!input) {
        return std::unexpected(std::move(input.error()));
    }
    // Empty covers both a kind not asked for and a file without such a stream; neither is an
    // error. With both empty, next() reports the end at once.
    std::expected<std::optional<ffmpeg::video::VideoDecoder>, DecodeError> video = std::nullopt;
    if (options.video.enabled) {
        video = ffmpeg::video::VideoDecoder::create(input->get(), options.video, std::move(options.shared_pool));
        if (!video) {
            return std::unexpected(std::move(video.error()));
        }
    }
    std::expected<std::optional<ffmpeg::audio::AudioDecoder>, DecodeError> audio = std::nullopt;
    if (options.audio.enabled) {
        audio = ffmpeg::audio::AudioDecoder::create(input->get(), options.audio);
        if (!audio) {
            return std::unexpected(std::move(audio.error()));
        }
    }
    // Subtitle, timecode and data tracks, and streams of a kind not asked
    // for, are not read at all: their packets are no concern of the decoder.
    for (unsigned index = 0; index < (*input)->nb_streams; ++index) {
        const auto stream = static_cast<int>(index);
        if ((!*video || (*video)->stream().stream_index != stream) &&
            (!*audio || (*audio)->stream().stream_index != stream)) {
            (*input)->streams[index]->discard = AVDISCARD_ALL;
        }
    }
    quorel_log::debug(ffmpeg::kTarget, "Decoding {} of asset: {}",
                      *video && *audio ? "pictures and sound"
                      : *video         ? "pictures"
                      : *audio         ? "sound"
                                       : "nothing",
                      options.path);
    // Read before the call below, whose arguments move the input away and are evaluated in no
    // fixed order.
    const quorel_time::Ticks duration = ffmpeg::duration_of(**input);
    return ffmpeg::make_decoder(std::make_unique<ffmpeg::OwnReader>(std::move(*input)), std::move(*video),
                                std::move(*audio), std::move(options.path), duration);
}

}  // namespace quorel_decode
