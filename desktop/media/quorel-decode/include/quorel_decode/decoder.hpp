#pragma once

// Reading one media file as RGBA (or NV12) video frames and interleaved
// 32-bit float audio blocks, in file order. Every user of decoded media goes
// through `Decoder`; `create_decoder` opens it with FFmpeg.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorel_async/owner.hpp"
#include "quorel_sample/audio.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_time/ticks.hpp"

namespace quorel_decode {

// A part of the picture at the size it is drawn (see
// `VideoDecoderOptions::target`).
struct VideoTarget {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // In the picture's own pixels, before any scale.
    quorel_sample::VideoCrop source;
    friend bool operator==(const VideoTarget&, const VideoTarget&) = default;
};

struct VideoDecoderOptions {
    // Off: the media's pictures are neither decoded nor read, as for a
    // caller that only wants sound.
    bool enabled = true;
    // The formats the caller takes, in its order of preference. Frames come
    // out as RGBA, so the list must hold RGBA somewhere; as NV12 when the
    // list puts NV12 before RGBA and the picture keeps its size (even on
    // both sides), which a caller that encodes again hands x264 as it is,
    // without a conversion to RGBA and back.
    std::vector<quorel_sample::VideoSampleFormat> formats{quorel_sample::VideoSampleFormat::RGBA};
    // When set, NV12 only for a picture of this width and height (the
    // export's output, where a full-frame layer goes to the encoder as it
    // is); a picture of another size, which is scaled on the way, is RGBA.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> nv12_size;
    // The source size is divided by this (fraction cut off); a picture whose
    // smaller side is under it is divided by that side, keeping one pixel.
    float scale = 1.0F;
    // When set, frames are the part `source` of the picture scaled to the
    // target's size in the one conversion the decoder makes (the scale is
    // then not applied), and say so (`VideoSample::region`): a layer drawn
    // smaller than its picture is cut and scaled once, as the filter graphs
    // of other tools do. NV12 when the list puts NV12 before RGBA, the
    // picture reads as NV12 and the target's sides are even, whatever
    // `nv12_size` says. A source that does not lie within the picture, or
    // an empty target, fails the opening. A copy into `shared_pool` keeps
    // the pixels only.
    std::optional<VideoTarget> target;
    // Every pixel of a scaled picture converted with its own chroma and
    // exact rounding: a flat area keeps its levels within one of ffmpeg's,
    // where the default darkens it by two. It costs about as much again as
    // the conversion, so only small pictures (thumbnails) ask for it.
    bool exact_levels = false;
    // Decoding threads (frame and slice threads): 0 gives one per processor
    // the process may run on, for a reading in order. 1 for a reading that
    // seeks often: after each seek every frame thread must fill again before
    // the first frame comes out.
    std::uint32_t threads = 0;
};

struct AudioDecoderOptions {
    // Off: the media's audio is neither decoded nor read, as for a caller
    // that only wants pictures.
    bool enabled = true;
    quorel_sample::AudioSampleChannelLayout channel_layout = quorel_sample::AudioSampleChannelLayout::mono();
    std::uint32_t sample_rate = 44100;
};

// The defaults are the library's; a caller replaces the fields it cares about.
struct DecoderOptions {
    std::string path;
    // FFmpeg's demuxer names, comma-separated, when only those may read the
    // file (a picture's format follows its extension); none: any of them.
    std::optional<std::string> demuxers;
    VideoDecoderOptions video;
    AudioDecoderOptions audio;
    // When present, every video frame is converted straight into a buffer
    // of this pool, for another process to show where it lies.
    std::optional<quorel_shared_pool::ProducerPool> shared_pool;
};

// The media times a reader looks at: `start_of(j, rate) + offset` for every
// index j, as a renderer at `rate` draws a clip placed `offset` later in its
// media than on its timeline.
struct ShownTimes {
    quorel_time::Rate rate;
    quorel_time::Ticks offset;
    friend bool operator==(const ShownTimes&, const ShownTimes&) = default;

    // Whether one of them falls in [from, to).
    bool any_in(quorel_time::Ticks from, quorel_time::Ticks to) const;
};

using DecodedSample =
    std::variant<std::shared_ptr<const quorel_sample::VideoSample>, std::shared_ptr<const quorel_sample::AudioSample>>;

// A context over its cause: "Failed to send packet to video decoder.: Invalid
// data found when processing input"; FFmpeg's failures carry FFmpeg's text.
struct DecodeError {
    std::string message;
};

// Used by one thread at a time: the first that calls it, until `hand_over`
// gives it up for another. Samples it returned stay valid after it is gone.
class Decoder {
public:
    virtual ~Decoder() = default;

    // Places the reading on the key frame at or before `t` (a negative time
    // is taken as 0); from then on no sample that starts before `t` is
    // returned. A refused seek changes nothing.
    virtual std::expected<void, DecodeError> seek(quorel_time::Ticks t) = 0;
    // The next sample, or nothing at the end (again on every call until a
    // seek). After an error the following call reads on.
    virtual std::expected<std::optional<DecodedSample>, DecodeError> next() = 0;
    // The container's duration to the nearest tick, 0 when it gives none;
    // fixed at opening.
    virtual std::expected<quorel_time::Ticks, DecodeError> duration() = 0;
    // The input, its duration and the chosen streams, at info level.
    virtual void diagnostics() = 0;

    // From the next video frame on, one that no time of `shown` falls in
    // (from its start to the next frame's) is decoded but neither converted
    // nor returned: a preview that draws every other frame of a 60-fps
    // recording pays for the conversions it shows. Each frame is then
    // returned once the one after it is decoded. None: every frame, as by
    // default. Kept across seeks; a decoder that converts nothing itself may
    // ignore it.
    virtual void show_only(std::optional<ShownTimes> shown) { static_cast<void>(shown); }
    // Where the video frame `next` returned last shows until while `show_only`
    // holds: the start of the frame decoded after it, which may be one left
    // out. None when every frame is returned, or after the last one.
    virtual std::optional<quorel_time::Ticks> shown_until() const { return std::nullopt; }

    // Called on the thread that gives the decoder up; the next call binds it.
    void hand_over() { owner_.release(); }

protected:
    // Each call of an implementation checks it first.
    quorel_async::OwnerCheck owner_{"quorel_decode::Decoder"};
};

std::expected<std::unique_ptr<Decoder>, DecodeError> create_decoder(DecoderOptions options);

// A decoder of a file's pictures or of its sound (the one kind `options`
// enables) on the process's one demuxer of that file, which every decoder
// opened this way shares, each on its own thread, place and pace: it gives
// the samples a decoder of its own would. The file is opened once, while
// one of them lives; other options (both kinds, neither, or `demuxers`)
// open a decoder of its own, as `create_decoder`.
std::expected<std::unique_ptr<Decoder>, DecodeError> open_shared_decoder(DecoderOptions options);

}  // namespace quorel_decode
