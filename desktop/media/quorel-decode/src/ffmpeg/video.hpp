#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

extern "C" {
#include <libavutil/buffer.h>
#include <libswscale/swscale.h>
}

#include "quorel_decode/decoder.hpp"
#include "quorel_sample_vidframe/ffmpeg_owners.hpp"
#include "stream.hpp"

namespace quorel_decode::ffmpeg::video {

// Width or height ÷ scale in 32-bit float, the fraction cut off: negative
// and NaN give 0, beyond 32 bits 4294967295.
std::uint32_t scaled_size(int size, float scale);

// The largest width or height taken from a file: a few bytes of a picture
// may claim a size whose frames would take gigabytes.
constexpr int kMaxFrameSide = 8192;

// A size the decoder takes: positive and at most `kMaxFrameSide` on a side.
std::expected<void, DecodeError> check_frame_size(int width, int height);

using quorel_sample_vidframe::ScalerPtr;

// How a YUV picture's values are read: the matrix (swscale's coefficient
// index, which is FFmpeg's colour space) and whether they span the full
// range of 0 to 255.
struct Colours {
    int matrix = SWS_CS_DEFAULT;
    bool full = false;
    friend bool operator==(const Colours&, const Colours&) = default;
};

// As ffmpeg reads a picture: a range it does not name is full only for the
// "yuvj" formats, a matrix it does not name is BT.601.
Colours colours_of(AVPixelFormat format, AVColorRange range, AVColorSpace space);

// Whether the values are those of an NV12 frame as it is read: limited-range
// BT.601.
bool reads_as_nv12(Colours colours);

// FFmpeg frees the pool once its last buffer comes back, so frames may
// outlive the decoder.
struct BufferPoolDeleter {
    void operator()(AVBufferPool* pool) const { av_buffer_pool_uninit(&pool); }
};
using BufferPoolPtr = std::unique_ptr<AVBufferPool, BufferPoolDeleter>;

class VideoDecoder {
public:
    // Nothing when the media has no decodable video stream, whatever
    // `options.formats` holds.
    static std::expected<std::optional<VideoDecoder>, DecodeError> create(
        AVFormatContext* input, const VideoDecoderOptions& options,
        std::optional<quorel_shared_pool::ProducerPool> pool);

    const StreamDecoder& stream() const { return stream_; }

    // As `Decoder::show_only`: a frame held back for the next one's start is
    // returned on the next call when every frame is shown again.
    void show_only(std::optional<ShownTimes> shown);
    std::optional<quorel_time::Ticks> shown_until() const { return shown_until_; }
    // The frame held back belongs before a seek.
    void forget_held();

    // One receive attempt; a frame before `seek_time` is dropped, one at it
    // is delivered. `sample` is set on `Received::Sample`.
    std::expected<Received, DecodeError> receive_frames(quorel_time::Ticks seek_time,
                                                        std::shared_ptr<const quorel_sample::VideoSample>& sample);

private:
    VideoDecoder(StreamDecoder stream, ScalerPtr scaler, BufferPoolPtr buffers, AVPixelFormat format, int width,
                 int height, bool opaque, bool shares_luma, Colours colours, bool exact_levels,
                 std::optional<quorel_shared_pool::ProducerPool> pool)
        : stream_(std::move(stream)),
          scaler_(std::move(scaler)),
          buffers_(std::move(buffers)),
          format_(format),
          width_(width),
          height_(height),
          opaque_(opaque),
          shares_luma_(shares_luma),
          colours_(colours),
          exact_levels_(exact_levels),
          pool_(std::move(pool)) {}

    // A target whose part lies within a picture of `width` x `height`.
    static std::expected<void, DecodeError> check_target(const VideoTarget& target, int width, int height);
    // To `format` at the output size from the picture, or its part `crop`,
    // reading the picture with `colours`.
    static std::expected<ScalerPtr, DecodeError> make_scaler(const AVCodecContext& context,
                                                            const std::optional<quorel_sample::VideoCrop>& crop,
                                                            AVPixelFormat format, int width, int height,
                                                            Colours colours, bool exact_levels);
    static void set_colours(SwsContext* scaler, AVPixelFormat format, Colours colours);
    static std::expected<BufferPoolPtr, DecodeError> make_buffers(AVPixelFormat format, int width, int height,
                                                                  bool shares_luma);
    // Takes the range and matrix the decoded picture names where they differ
    // from those known at opening; NV12 that would no longer keep its values
    // becomes RGBA.
    std::expected<void, DecodeError> follow_colours();

    // The NV12 frame of a decoded 4:2:0 picture of its size: its luma plane,
    // and its chroma planes interleaved into one of `buffers_`.
    std::expected<FramePtr, DecodeError> share_luma();
    // The decoded picture's chroma planes as NV12's interleaved pairs, rows
    // `stride` bytes apart.
    void interleave_chroma(std::uint8_t* chroma, int stride) const;
    // The decoded picture through the scaler, into one of `buffers_`.
    std::expected<FramePtr, DecodeError> scale();
    // The decoded picture through the scaler, into planes of the caller's.
    std::expected<void, DecodeError> scale_into(std::uint8_t* const data[], const int linesize[]);
    // The frame converted in place into a buffer of `pool`: its planes back
    // to back, as `av_image_fill_arrays` lays them out, from the buffer's
    // first 64-byte boundary.
    std::expected<std::shared_ptr<const quorel_sample::VideoSample>, DecodeError> write_shared(
        quorel_shared_pool::ProducerPool& pool, quorel_time::Time time);

    StreamDecoder stream_;
    // Set up from the size and pixel format known at opening, and made
    // anew where a picture names colours NV12 cannot keep; none where the
    // luma is shared.
    ScalerPtr scaler_;
    // The frames' memory, reused as frames are dropped: an RGBA frame of
    // 1080p is 8 MB, which malloc would map and fault in afresh each time
    // when frames are freed on another thread than the one decoding.
    BufferPoolPtr buffers_;
    // RGBA, or NV12 for a caller that prefers it (see `VideoDecoderOptions`).
    AVPixelFormat format_;
    int width_;
    int height_;
    // Whether its RGBA frames say they are opaque.
    bool opaque_;
    // NV12 of 4:2:0 pictures at their size: the frames hold the decoder's own
    // luma (a 1080p frame's 2 MB not copied), `buffers_` their chroma only.
    bool shares_luma_;
    // The range and matrix the scaler reads the pictures with.
    Colours colours_;
    bool exact_levels_;
    // The part of the picture a target takes (`VideoDecoderOptions::target`).
    std::optional<quorel_sample::VideoCrop> crop_;
    // The decoded picture `decoded_` converted into the sample returned at
    // `at`, in the pool's buffer when there is one.
    std::expected<Received, DecodeError> deliver(quorel_time::Time at,
                                                 std::shared_ptr<const quorel_sample::VideoSample>& sample);

    std::optional<quorel_shared_pool::ProducerPool> pool_;
    FramePtr decoded_{av_frame_alloc()};
    // While only some frames are shown: the last picture decoded, not yet
    // converted, until the next one's start tells whether it shows.
    std::optional<ShownTimes> shown_;
    FramePtr held_{av_frame_alloc()};
    quorel_time::Time held_time_;
    // The held picture goes out on the next call, as every frame shows again.
    bool release_held_ = false;
    std::optional<quorel_time::Ticks> shown_until_;
};

}  // namespace quorel_decode::ffmpeg::video
