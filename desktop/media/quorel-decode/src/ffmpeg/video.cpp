#include "video.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <fmt/format.h>

#include "quorel_sample/video/serialization.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_decode::ffmpeg::video {

namespace {

// Rows of the frames start 32-byte aligned, as the scaler prefers.
constexpr int kRowAlignment = 32;
// The scaler's vector code writes a little past the last row's end, as
// `av_frame_get_buffer` allows for with padding of its own.
constexpr std::size_t kFramePadding = 256;
// Where a frame written into a shared buffer starts its first row.
constexpr std::size_t kPlaneAlignment = 64;

// An RGBA or NV12 frame that owns its FFmpeg frame; its planes (one, or
// luma and interleaved chroma) are read in place.
class DecodedVideoFrame final : public quorel_sample::VideoSample {
public:
    DecodedVideoFrame(FramePtr frame, quorel_time::Time time, bool opaque,
                      std::optional<quorel_sample::VideoRegion> region)
        : frame_(std::move(frame)), time_(time), opaque_(opaque), region_(region) {}

    std::uint32_t width() const override { return static_cast<std::uint32_t>(frame_->width); }
    std::uint32_t height() const override { return static_cast<std::uint32_t>(frame_->height); }
    quorel_time::Time time() const override { return time_; }
    std::unique_ptr<quorel_sample::VideoSampleData> data() const override {
        return std::make_unique<FrameData>(*frame_);
    }
    bool opaque() const override { return opaque_; }
    std::optional<quorel_sample::VideoRegion> region() const override { return region_; }

private:
    class FrameView final : public quorel_sample::VideoSampleView {
    public:
        explicit FrameView(const AVFrame& frame) : frame_(frame) {}
        quorel_sample::VideoSampleFormat format() const override {
            return frame_.format == AV_PIX_FMT_NV12 ? quorel_sample::VideoSampleFormat::NV12
                                                    : quorel_sample::VideoSampleFormat::RGBA;
        }
        std::vector<quorel_sample::VideoSamplePlane> planes() const override {
            const auto plane = [this](int index, int rows) {
                const auto row = static_cast<std::uint32_t>(frame_.linesize[index]);
                return quorel_sample::VideoSamplePlane{
                    {frame_.data[index], std::size_t{row} * static_cast<std::size_t>(rows)}, row};
            };
            if (frame_.format == AV_PIX_FMT_NV12) {
                return {plane(0, frame_.height), plane(1, frame_.height / 2)};
            }
            return {plane(0, frame_.height)};
        }

    private:
        const AVFrame& frame_;
    };

    class FrameData final : public quorel_sample::VideoSampleData {
    public:
        explicit FrameData(const AVFrame& frame) : frame_(frame) {}
        std::unique_ptr<quorel_sample::VideoSampleView> view() const override {
            return std::make_unique<FrameView>(frame_);
        }

    private:
        const AVFrame& frame_;
    };

    FramePtr frame_;
    quorel_time::Time time_;
    bool opaque_;
    std::optional<quorel_sample::VideoRegion> region_;
};

void unmap_buffer(void* size, std::uint8_t* data) { munmap(data, reinterpret_cast<std::size_t>(size)); }

// Frames of their own mapping, given back to the system when the pool is
// gone: from malloc they would stay in the heap of the thread that decoded
// them once their media is no longer shown, as glibc keeps blocks of a
// frame's size there after the first one freed.
AVBufferRef* mapped_buffer(std::size_t size) {
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) {
        return nullptr;
    }
    AVBufferRef* buffer = av_buffer_create(static_cast<std::uint8_t*>(data), size, &unmap_buffer,
                                           reinterpret_cast<void*>(size), 0);
    if (buffer == nullptr) {
        munmap(data, size);
    }
    return buffer;
}

bool is_yuv(AVPixelFormat format) {
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    return descriptor != nullptr && descriptor->nb_components >= 3 &&
           (descriptor->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0;
}

// The older full-range formats say their range by their name.
bool named_full_range(AVPixelFormat format) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_YUVJ444P:
        case AV_PIX_FMT_YUVJ440P:
        case AV_PIX_FMT_YUVJ411P:
            return true;
        default:
            return false;
    }
}

bool same_matrix(int a, int b) {
    const int* first = sws_getCoefficients(a);
    const int* second = sws_getCoefficients(b);
    return std::equal(first, first + 4, second);
}

// Written as limited-range BT.601, which is what NV12 frames are read as
// (the recorder's own files, and the canvas's and encoder's conversions).
constexpr Colours kNv12Colours{SWS_CS_DEFAULT, false};

}  // namespace

Colours colours_of(AVPixelFormat format, AVColorRange range, AVColorSpace space) {
    // A picture that names no range is full only by its format's name, one
    // that names no matrix is BT.601: as ffmpeg reads them.
    const bool full = range == AVCOL_RANGE_JPEG || (range == AVCOL_RANGE_UNSPECIFIED && named_full_range(format));
    return Colours{static_cast<int>(space), full};
}

bool reads_as_nv12(Colours colours) {
    return colours.full == kNv12Colours.full && same_matrix(colours.matrix, kNv12Colours.matrix);
}

std::uint32_t scaled_size(int size, float scale) {
    const float scaled = static_cast<float>(size) / scale;
    if (std::isnan(scaled) || scaled <= 0.0F) {
        return 0;
    }
    if (scaled >= 4294967296.0F) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(scaled);
}

std::expected<void, DecodeError> check_frame_size(int width, int height) {
    if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) {
        return std::unexpected(DecodeError{fmt::format("Unsupported frame size {}x{}", width, height)});
    }
    return {};
}

std::expected<std::optional<VideoDecoder>, DecodeError> VideoDecoder::create(
    AVFormatContext* input, const VideoDecoderOptions& options, std::optional<quorel_shared_pool::ProducerPool> pool) {
    if (best_stream(input, AVMEDIA_TYPE_VIDEO) < 0) {
        return std::nullopt;
    }
    if (std::ranges::find(options.formats, quorel_sample::VideoSampleFormat::RGBA) == options.formats.end()) {
        return std::unexpected(DecodeError{"Unsupported video format. Vidframe decoder only supports RGBA"});
    }
    auto stream = StreamDecoder::open(input, AVMEDIA_TYPE_VIDEO, options.threads);
    if (!stream) {
        return std::unexpected(std::move(stream.error()));
    }
    const AVCodecContext& context = *(*stream)->context;
    // swscale asserts on a format it does not know, which would end the
    // whole process: a recovered or crafted file may name none.
    if (context.pix_fmt == AV_PIX_FMT_NONE || sws_isSupportedInput(context.pix_fmt) == 0) {
        return std::unexpected(DecodeError{"Unsupported pixel format"});
    }
    TRY(check_frame_size(context.width, context.height));
    const std::optional<VideoTarget>& target = options.target;
    if (target) {
        TRY(check_target(*target, context.width, context.height));
    }
    // Sizes beyond what FFmpeg's int holds are left for sws_getContext to refuse.
    const auto clamp = [](std::uint32_t size) {
        return static_cast<int>(std::min<std::uint32_t>(size, std::numeric_limits<int>::max()));
    };
    // A picture whose smaller side is under the scale is scaled less, down
    // to one pixel on that side: scaled as asked it would have none.
    const float scale = std::min(options.scale, static_cast<float>(std::min(context.width, context.height)));
    const int width = target ? static_cast<int>(target->width) : clamp(scaled_size(context.width, scale));
    const int height = target ? static_cast<int>(target->height) : clamp(scaled_size(context.height, scale));
    const auto& formats = options.formats;
    const auto nv12 = std::ranges::find(formats, quorel_sample::VideoSampleFormat::NV12);
    const Colours colours = colours_of(context.pix_fmt, context.color_range, context.colorspace);
    // Chroma of an odd side would cover half a pixel: such pictures, and
    // scaled ones, go the RGBA way, unless the caller asked for the size
    // (a target). So does a picture in another range or matrix than
    // limited-range BT.601, which is how NV12 is read.
    const bool sized_for_nv12 =
        target ? true
               : width == context.width && height == context.height &&
                     (!options.nv12_size || (static_cast<std::uint32_t>(width) == options.nv12_size->first &&
                                             static_cast<std::uint32_t>(height) == options.nv12_size->second));
    const bool keeps_yuv = nv12 < std::ranges::find(formats, quorel_sample::VideoSampleFormat::RGBA) &&
                           (!is_yuv(context.pix_fmt) || reads_as_nv12(colours)) && sized_for_nv12 &&
                           width % 2 == 0 && height % 2 == 0;
    const AVPixelFormat format = keeps_yuv ? AV_PIX_FMT_NV12 : AV_PIX_FMT_RGBA;
    // Limited-range BT.601 4:2:0 only, whose values NV12 keeps as they are.
    const bool shares_luma = keeps_yuv && !target && context.pix_fmt == AV_PIX_FMT_YUV420P;
    std::optional<quorel_sample::VideoCrop> crop;
    if (target) {
        crop = target->source;
    }
    ScalerPtr scaler;
    if (!shares_luma) {
        auto made = make_scaler(context, crop, format, width, height, colours, options.exact_levels);
        if (!made) {
            return std::unexpected(std::move(made.error()));
        }
        scaler = std::move(*made);
    }
    auto buffers = make_buffers(format, width, height, shares_luma);
    if (!buffers) {
        return std::unexpected(std::move(buffers.error()));
    }
    // The scaler writes 255 into the alpha of a picture that has none.
    const AVPixFmtDescriptor* picture = av_pix_fmt_desc_get(context.pix_fmt);
    const bool opaque =
        format == AV_PIX_FMT_RGBA && picture != nullptr && (picture->flags & AV_PIX_FMT_FLAG_ALPHA) == 0;
    VideoDecoder decoder(std::move(**stream), std::move(scaler), std::move(*buffers), format, width, height, opaque,
                         shares_luma, colours, options.exact_levels, std::move(pool));
    decoder.crop_ = crop;
    return decoder;
}

std::expected<void, DecodeError> VideoDecoder::check_target(const VideoTarget& target, int width, int height) {
    const quorel_sample::VideoCrop& source = target.source;
    const auto within = [](std::uint32_t first, std::uint32_t size, int side) {
        return size > 0 && first < static_cast<std::uint32_t>(side) && size <= static_cast<std::uint32_t>(side) - first;
    };
    if (!within(source.x, source.width, width) || !within(source.y, source.height, height) || target.width == 0 ||
        target.height == 0 || target.width > kMaxFrameSide || target.height > kMaxFrameSide) {
        return std::unexpected(DecodeError{fmt::format("Invalid video target {}x{} of {}x{} at {}, {} in {}x{}",
                                                       target.width, target.height, source.width, source.height,
                                                       source.x, source.y, width, height)});
    }
    return {};
}

std::expected<ScalerPtr, DecodeError> VideoDecoder::make_scaler(const AVCodecContext& context,
                                                               const std::optional<quorel_sample::VideoCrop>& crop,
                                                               AVPixelFormat format, int width, int height,
                                                               Colours colours, bool exact_levels) {
    // The default output stage takes a chroma sample for two pixels and
    // rounds a flat area's levels down by two once the picture is scaled.
    const int flags = SWS_BILINEAR | (exact_levels ? SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND : 0);
    const int source_width = crop ? static_cast<int>(crop->width) : context.width;
    const int source_height = crop ? static_cast<int>(crop->height) : context.height;
    ScalerPtr scaler(sws_getContext(source_width, source_height, context.pix_fmt, width, height, format, flags,
                                    nullptr, nullptr, nullptr));
    if (!scaler) {
        return std::unexpected(ffmpeg_error(AVERROR(EINVAL)));
    }
    if (is_yuv(context.pix_fmt)) {
        set_colours(scaler.get(), format, colours);
    }
    return scaler;
}

void VideoDecoder::set_colours(SwsContext* scaler, AVPixelFormat format, Colours colours) {
    // RGBA is full range; NV12 limited-range BT.601 (only a picture already
    // so goes out as NV12).
    const bool to_rgb = format == AV_PIX_FMT_RGBA;
    sws_setColorspaceDetails(scaler, sws_getCoefficients(colours.matrix), colours.full ? 1 : 0,
                             sws_getCoefficients(kNv12Colours.matrix), to_rgb ? 1 : 0, 0, 1 << 16, 1 << 16);
}

std::expected<BufferPoolPtr, DecodeError> VideoDecoder::make_buffers(AVPixelFormat format, int width, int height,
                                                                    bool shares_luma) {
    const int frame_size = shares_luma ? FFALIGN(width, kRowAlignment) * (height / 2)
                                       : av_image_get_buffer_size(format, width, height, kRowAlignment);
    if (frame_size < 0) {
        return std::unexpected(ffmpeg_error(frame_size));
    }
    BufferPoolPtr buffers(av_buffer_pool_init(static_cast<std::size_t>(frame_size) + kFramePadding, &mapped_buffer));
    if (!buffers) {
        return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    }
    return buffers;
}

std::expected<void, DecodeError> VideoDecoder::follow_colours() {
    const Colours colours = colours_of(static_cast<AVPixelFormat>(decoded_->format), decoded_->color_range,
                                       decoded_->colorspace);
    if (colours == colours_ || !is_yuv(static_cast<AVPixelFormat>(decoded_->format))) {
        return {};
    }
    // The stream told its range or matrix only in its pictures.
    if (format_ == AV_PIX_FMT_NV12 && reads_as_nv12(colours)) {
        // The same values under another name (BT.470 BG for BT.601).
        if (!shares_luma_) {
            set_colours(scaler_.get(), format_, colours);
        }
        colours_ = colours;
        return {};
    }
    if (format_ == AV_PIX_FMT_NV12) {
        // NV12 keeps limited-range BT.601 only: from here on the frames are
        // RGBA, converted with the picture's own.
        auto scaler =
            make_scaler(*stream_.context, crop_, AV_PIX_FMT_RGBA, width_, height_, colours, exact_levels_);
        if (!scaler) {
            return std::unexpected(std::move(scaler.error()));
        }
        auto buffers = make_buffers(AV_PIX_FMT_RGBA, width_, height_, false);
        if (!buffers) {
            return std::unexpected(std::move(buffers.error()));
        }
        format_ = AV_PIX_FMT_RGBA;
        shares_luma_ = false;
        scaler_ = std::move(*scaler);
        buffers_ = std::move(*buffers);
        colours_ = colours;
        return {};
    }
    set_colours(scaler_.get(), format_, colours);
    colours_ = colours;
    return {};
}

std::expected<FramePtr, DecodeError> VideoDecoder::share_luma() {
    FramePtr output(av_frame_alloc());
    output->format = AV_PIX_FMT_NV12;
    output->width = width_;
    output->height = height_;
    // The decoder writes no buffer a frame still refers to: it takes another.
    output->buf[0] = av_buffer_ref(av_frame_get_plane_buffer(decoded_.get(), 0));
    output->buf[1] = av_buffer_pool_get(buffers_.get());
    if (output->buf[0] == nullptr || output->buf[1] == nullptr) {
        return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    }
    output->data[0] = decoded_->data[0];
    output->linesize[0] = decoded_->linesize[0];
    output->data[1] = output->buf[1]->data;
    output->linesize[1] = FFALIGN(width_, kRowAlignment);
    interleave_chroma(output->data[1], output->linesize[1]);
    return output;
}

void VideoDecoder::interleave_chroma(std::uint8_t* chroma, int stride) const {
    const AVFrame& from = *decoded_;
    // Bounds in locals: a byte stored could be `width_` to the compiler,
    // which would then neither hoist nor vectorise the loop.
    const auto pairs = static_cast<std::size_t>(width_ / 2);
    const int rows = height_ / 2;
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t* u = from.data[1] + static_cast<std::ptrdiff_t>(y) * from.linesize[1];
        const std::uint8_t* v = from.data[2] + static_cast<std::ptrdiff_t>(y) * from.linesize[2];
        std::uint8_t* out = chroma + static_cast<std::ptrdiff_t>(y) * stride;
        for (std::size_t x = 0; x < pairs; ++x) {
            out[2 * x] = u[x];
            out[2 * x + 1] = v[x];
        }
    }
}

std::expected<FramePtr, DecodeError> VideoDecoder::scale() {
    FramePtr output(av_frame_alloc());
    output->format = format_;
    output->width = width_;
    output->height = height_;
    output->buf[0] = av_buffer_pool_get(buffers_.get());
    if (output->buf[0] == nullptr) {
        return std::unexpected(ffmpeg_error(AVERROR(ENOMEM)));
    }
    if (const int filled = av_image_fill_arrays(output->data, output->linesize, output->buf[0]->data, format_, width_,
                                                height_, kRowAlignment);
        filled < 0) {
        return std::unexpected(ffmpeg_error(filled));
    }
    TRY(scale_into(output->data, output->linesize));
    return output;
}

std::expected<void, DecodeError> VideoDecoder::scale_into(std::uint8_t* const data[], const int linesize[]) {
    if (crop_) {
        // The planes' pointers moved to the part's first pixel (its chroma
        // where the picture's is): the scaler reads only the part.
        AVFrame& picture = *decoded_;
        picture.crop_left = crop_->x;
        picture.crop_top = crop_->y;
        picture.crop_right = static_cast<std::size_t>(picture.width) - crop_->x - crop_->width;
        picture.crop_bottom = static_cast<std::size_t>(picture.height) - crop_->y - crop_->height;
        if (const int cropped = av_frame_apply_cropping(&picture, AV_FRAME_CROP_UNALIGNED); cropped < 0) {
            return std::unexpected(ffmpeg_error(cropped));
        }
    }
    if (const int scaled =
            sws_scale(scaler_.get(), decoded_->data, decoded_->linesize, 0, decoded_->height, data, linesize);
        scaled < 0) {
        return std::unexpected(ffmpeg_error(scaled));
    }
    return {};
}

std::expected<std::shared_ptr<const quorel_sample::VideoSample>, DecodeError> VideoDecoder::write_shared(
    quorel_shared_pool::ProducerPool& pool, quorel_time::Time time) {
    const int frame_size = av_image_get_buffer_size(format_, width_, height_, kRowAlignment);
    if (frame_size < 0) {
        return std::unexpected(ffmpeg_error(frame_size));
    }
    // The buffer's bytes follow its 4-byte version word: the planes start
    // at the first 64-byte boundary after it, as the scaler's vector code
    // prefers its rows aligned.
    auto buffer = pool.allocate(kPlaneAlignment + static_cast<std::uint64_t>(frame_size) + kFramePadding);
    if (!buffer) {
        return std::unexpected(DecodeError{std::move(buffer.error().message)});
    }
    std::byte* const bytes = buffer->bytes().data();
    const auto address = reinterpret_cast<std::uintptr_t>(bytes);
    const auto start = static_cast<std::uint32_t>((kPlaneAlignment - address % kPlaneAlignment) % kPlaneAlignment);
    std::uint8_t* data[4] = {};
    int linesize[4] = {};
    if (const int filled = av_image_fill_arrays(data, linesize, reinterpret_cast<std::uint8_t*>(bytes) + start,
                                                format_, width_, height_, kRowAlignment);
        filled < 0) {
        return std::unexpected(ffmpeg_error(filled));
    }
    if (shares_luma_) {
        // The luma has to reach shared memory: one pass over it, as the
        // chroma's interleaving is one over the chroma.
        av_image_copy_plane(data[0], linesize[0], decoded_->data[0], decoded_->linesize[0], width_, height_);
        interleave_chroma(data[1], linesize[1]);
    } else {
        TRY(scale_into(data, linesize));
    }
    const auto luma = static_cast<std::uint32_t>(linesize[0]) * static_cast<std::uint32_t>(height_);
    std::vector<quorel_sample::VideoSamplePacketSharedDataPlane> planes{
        {.offset = start, .size = luma, .bytes_per_row = static_cast<std::uint32_t>(linesize[0])}};
    quorel_sample::VideoSampleFormat format = quorel_sample::VideoSampleFormat::RGBA;
    if (format_ == AV_PIX_FMT_NV12) {
        format = quorel_sample::VideoSampleFormat::NV12;
        planes.push_back({.offset = start + luma,
                          .size = static_cast<std::uint32_t>(linesize[1]) * static_cast<std::uint32_t>(height_ / 2),
                          .bytes_per_row = static_cast<std::uint32_t>(linesize[1])});
    }
    return quorel_sample::video::serialization::shared_video_sample(
        std::move(*buffer), std::move(planes), time, static_cast<std::uint32_t>(width_),
        static_cast<std::uint32_t>(height_), format);
}

void VideoDecoder::show_only(std::optional<ShownTimes> shown) {
    shown_ = shown;
    release_held_ = !shown_ && held_->buf[0] != nullptr;
    if (!shown_) {
        shown_until_.reset();
    }
}

void VideoDecoder::forget_held() {
    av_frame_unref(held_.get());
    release_held_ = false;
    shown_until_.reset();
}

std::expected<Received, DecodeError> VideoDecoder::receive_frames(
    quorel_time::Ticks seek_time, std::shared_ptr<const quorel_sample::VideoSample>& sample) {
    av_frame_unref(decoded_.get());
    if (release_held_) {
        release_held_ = false;
        av_frame_move_ref(decoded_.get(), held_.get());
        return deliver(held_time_, sample);
    }
    const auto received = stream_.receive(decoded_.get());
    if (received && *received == Received::Ended && held_->buf[0] != nullptr) {
        // The last picture shows from its start on.
        av_frame_move_ref(decoded_.get(), held_.get());
        shown_until_.reset();
        return deliver(held_time_, sample);
    }
    if (!received || *received != Received::Sample) {
        return received;
    }
    const auto time = frame_time(*decoded_, stream_.time_base, "video");
    if (!time) {
        return std::unexpected(time.error());
    }
    if (seek_time > quorel_time::first_tick_of({time->value, time->timescale})) {
        return Received::Dropped;
    }
    const AVCodecContext& context = *stream_.context;
    if (decoded_->format != context.pix_fmt || decoded_->width != context.width || decoded_->height != context.height) {
        // The scaler was set up for the first size and format only.
        return std::unexpected(ffmpeg_error(AVERROR_INPUT_CHANGED));
    }
    const quorel_time::Time at{time->value, time->timescale};
    if (!shown_) {
        return deliver(at, sample);
    }
    // The held picture is decided on now that the next one's start is
    // known; the next one is held in its place.
    const bool first = held_->buf[0] == nullptr;
    std::swap(decoded_, held_);
    const quorel_time::Time held_at = held_time_;
    held_time_ = at;
    if (first) {
        return Received::Dropped;
    }
    const quorel_time::Ticks next_start = quorel_time::first_tick_of(at);
    if (!shown_->any_in(quorel_time::first_tick_of(held_at), next_start)) {
        return Received::Dropped;
    }
    shown_until_ = next_start;
    return deliver(held_at, sample);
}

std::expected<Received, DecodeError> VideoDecoder::deliver(quorel_time::Time at,
                                                           std::shared_ptr<const quorel_sample::VideoSample>& sample) {
    TRY(follow_colours());
    if (pool_) {
        // Converted straight into the pool's buffer, which the consumer
        // reads where it lies: no frame of the decoder's own in between.
        auto shared = write_shared(*pool_, at);
        if (!shared) {
            return std::unexpected(std::move(shared.error()));
        }
        sample = std::move(*shared);
        return Received::Sample;
    }
    auto output = shares_luma_ ? share_luma() : scale();
    if (!output) {
        return std::unexpected(std::move(output.error()));
    }
    std::optional<quorel_sample::VideoRegion> region;
    if (crop_) {
        const AVCodecContext& context = *stream_.context;
        region = quorel_sample::VideoRegion{.full_width = static_cast<std::uint32_t>(context.width),
                                            .full_height = static_cast<std::uint32_t>(context.height),
                                            .crop = *crop_};
    }
    sample = std::make_shared<const DecodedVideoFrame>(std::move(*output), at, opaque_, region);
    return Received::Sample;
}

}  // namespace quorel_decode::ffmpeg::video
