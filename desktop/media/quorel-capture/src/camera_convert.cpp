/*
 * Converts raw camera frames and MJPG pictures to NV12 or BGRA through libswscale, writing into
 * buffers of a shared pool. FrameConverter::create chooses one of two paths: a table lookup for
 * raw formats, or an opened FFmpeg decoder for MJPG. The converter then works out each frame's
 * planes and row lengths, has the scaler change the format at the same size, and returns the
 * filled buffer as a sample. Decoder, scaler and work frames are reused from call to call, so a
 * converter serves one thread at a time. The grey pictures of test cameras are made here as well.
 */
#include "camera_convert.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <optional>

#include "quorel_sample_vidframe/ffmpeg_error.hpp"
#include "quorel_sample_vidframe/ffmpeg_owners.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_capture::linux::capture::camera::session {

namespace {

using quorel_sample::VideoSampleFormat;

using quorel_sample_vidframe::CodecContextPtr;
using quorel_sample_vidframe::ffmpeg_error_text;
using quorel_sample_vidframe::FramePtr;
using quorel_sample_vidframe::PacketPtr;
using quorel_sample_vidframe::ScalerPtr;

// The raw formats libswscale reads, by V4L2 code.
std::optional<AVPixelFormat> pixel_format_of(std::string_view native_format) {
    struct Known {
        std::string_view code;
        AVPixelFormat format;
    };
    static constexpr Known kKnown[] = {
        {"NV12", AV_PIX_FMT_NV12},    {"BGRA", AV_PIX_FMT_BGRA},     {"YUYV", AV_PIX_FMT_YUYV422},
        {"UYVY", AV_PIX_FMT_UYVY422}, {"YU12", AV_PIX_FMT_YUV420P},  {"YV12", AV_PIX_FMT_YUV420P},
        {"RGB3", AV_PIX_FMT_RGB24},   {"BGR3", AV_PIX_FMT_BGR24},    {"GREY", AV_PIX_FMT_GRAY8},
        {"NV21", AV_PIX_FMT_NV21},    {"422P", AV_PIX_FMT_YUV422P},
    };
    // MJPG is not in the table, as create handles it before it looks here.
    for (const Known& known : kKnown) {
        if (known.code == native_format) {
            return known.format;
        }
    }
    return std::nullopt;
}

// Either raw_format_ or decoder_ is set, never both: convert reads raw_format_ without a check
// when there is no decoder.
class SwsConverter final : public FrameConverter {
public:
    SwsConverter(std::optional<AVPixelFormat> raw_format, VideoSampleFormat target, CodecContextPtr decoder)
        : raw_format_(raw_format), target_(target), decoder_(std::move(decoder)) {}

    std::expected<std::shared_ptr<const CameraSample>, CaptureError> convert(
        const RawFrame& frame, const quorel_shared_pool::ProducerPool& pool) override {
        const std::uint8_t* source_planes[4] = {};
        int source_strides[4] = {};
        std::uint32_t width = frame.width;
        std::uint32_t height = frame.height;
        AVPixelFormat source_format = AV_PIX_FMT_NONE;
        if (decoder_) {
            TRY(decode(frame));
            // The decoded picture's own size replaces the one the reader states, since the scaler
            // and the buffer must fit the planes that the decoder filled.
            width = static_cast<std::uint32_t>(decoded_->width);
            height = static_cast<std::uint32_t>(decoded_->height);
            source_format = static_cast<AVPixelFormat>(decoded_->format);
            for (int i = 0; i < 4; ++i) {
                source_planes[i] = decoded_->data[i];
                source_strides[i] = decoded_->linesize[i];
            }
        } else {
            source_format = *raw_format_;
            // This gives row lengths without padding; the first is then replaced by the device's
            // own, which may be longer.
            if (av_image_fill_linesizes(source_strides, source_format, static_cast<int>(width)) < 0) {
                return std::unexpected(CaptureError{"Failed to convert frame: bad frame size"});
            }
            source_strides[0] = static_cast<int>(frame.bytes_per_row);
            // NV12's chroma rows are as long as its luma rows.
            if (source_format == AV_PIX_FMT_NV12 || source_format == AV_PIX_FMT_NV21) {
                source_strides[1] = source_strides[0];
            }
            std::uint8_t* planes[4] = {};
            // Nothing is copied: the planes point into the frame, and the result is the length
            // that the format, height and row lengths call for. NV12 at 640x480 with 640-byte rows
            // needs 460800 bytes, and a shorter frame is refused before the scaler could read past
            // its end.
            const int size = av_image_fill_pointers(planes, source_format, static_cast<int>(height),
                                                    const_cast<std::uint8_t*>(frame.bytes.data()), source_strides);
            if (size < 0 || static_cast<std::size_t>(size) > frame.bytes.size()) {
                return std::unexpected(CaptureError{"Failed to convert frame: the frame is shorter than its format"});
            }
            for (int i = 0; i < 4; ++i) {
                source_planes[i] = planes[i];
            }
        }
        const AVPixelFormat target_format = target_ == VideoSampleFormat::NV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_BGRA;
        // sws_getCachedContext returns the old context if the sizes and formats still match, else
        // frees it and makes a new one. Ownership is therefore released to it first; keeping it
        // here would free the old context twice.
        scaler_.reset(sws_getCachedContext(scaler_.release(), static_cast<int>(width), static_cast<int>(height),
                                           source_format, static_cast<int>(width), static_cast<int>(height),
                                           target_format, SWS_POINT, nullptr, nullptr, nullptr));
        if (!scaler_) {
            return std::unexpected(CaptureError{"Failed to convert frame: no conversion from this format"});
        }
        // NV12 halves the chroma both ways: an odd side is rounded up.
        const std::uint32_t even_height = (height + 1) / 2 * 2;
        // A 5x3 picture in NV12 gets 6-byte rows and an even height of 4, so it takes 6 * 4 * 3 /
        // 2 = 36 bytes: 24 of luma and 12 of chroma. BGRA needs no rounding and takes 20 * 3 = 60.
        const std::uint32_t stride = target_ == VideoSampleFormat::NV12 ? (width + 1) / 2 * 2 : width * 4;
        const std::uint64_t size = target_ == VideoSampleFormat::NV12
                                       ? std::uint64_t{stride} * even_height * 3 / 2
                                       : std::uint64_t{stride} * height;
        auto buffer = pool.allocate(size);
        if (!buffer) {
            return std::unexpected(CaptureError::with_cause("Failed to allocate shared buffer", buffer.error().message));
        }
        auto* target = reinterpret_cast<std::uint8_t*>(buffer->bytes().data());
        // The chroma plane begins after the rounded luma rows, at byte 24 in a 5x3 picture; the
        // BGRA conversion writes the first plane alone.
        std::uint8_t* target_planes[4] = {target, target + std::uint64_t{stride} * even_height, nullptr, nullptr};
        const int target_strides[4] = {static_cast<int>(stride), static_cast<int>(stride), 0, 0};
        sws_scale(scaler_.get(), source_planes, source_strides, 0, static_cast<int>(height), target_planes,
                  target_strides);
        return std::make_shared<const CameraSample>(std::move(*buffer), frame.time, width, height, stride, target_);
    }

private:
    std::expected<void, CaptureError> decode(const RawFrame& frame) {
        // Allocated with the first frame and reused, since a raw converter never needs them.
        if (!packet_) {
            packet_.reset(av_packet_alloc());
            decoded_.reset(av_frame_alloc());
        }
        packet_->data = const_cast<std::uint8_t*>(frame.bytes.data());
        packet_->size = static_cast<int>(frame.bytes.size());
        int result = avcodec_send_packet(decoder_.get(), packet_.get());
        if (result >= 0) {
            // One JPEG is a whole picture, so one receive follows each packet; a decoder that asks
            // for more input instead counts as a failure too.
            result = avcodec_receive_frame(decoder_.get(), decoded_.get());
        }
        if (result < 0) {
            return std::unexpected(CaptureError::with_cause("Failed to decode MJPG frame", ffmpeg_error_text(result)));
        }
        return {};
    }

    std::optional<AVPixelFormat> raw_format_;
    VideoSampleFormat target_;
    CodecContextPtr decoder_;
    PacketPtr packet_;
    FramePtr decoded_;
    ScalerPtr scaler_;
};

// The context comes back unopened: the encoder must have its size, pixel format and time base set
// before avcodec_open2.
std::expected<CodecContextPtr, CaptureError> codec_context(bool encoder) {
    const AVCodec* codec = encoder ? avcodec_find_encoder(AV_CODEC_ID_MJPEG) : avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) {
        return std::unexpected(CaptureError{"No MJPG codec in this FFmpeg"});
    }
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        return std::unexpected(CaptureError{"Failed to allocate the MJPG codec"});
    }
    return context;
}

// One JPEG of a grey picture, as a test MJPG camera sends it.
std::expected<std::vector<std::uint8_t>, CaptureError> grey_jpeg(std::uint32_t width, std::uint32_t height) {
    auto context = TRY(codec_context(true));
    context->width = static_cast<int>(width);
    context->height = static_cast<int>(height);
    context->pix_fmt = AV_PIX_FMT_YUVJ420P;
    context->time_base = {1, 30};
    if (const int opened = avcodec_open2(context.get(), nullptr, nullptr); opened < 0) {
        return std::unexpected(CaptureError::with_cause("Failed to open the MJPG encoder", ffmpeg_error_text(opened)));
    }
    FramePtr picture(av_frame_alloc());
    picture->width = static_cast<int>(width);
    picture->height = static_cast<int>(height);
    picture->format = AV_PIX_FMT_YUVJ420P;
    if (av_frame_get_buffer(picture.get(), 0) < 0) {
        return std::unexpected(CaptureError{"Failed to allocate a picture"});
    }
    for (int plane = 0; plane < 3; ++plane) {
        // The chroma planes have half the rows, rounded up: a height of 5 gives 5 luma rows and 3
        // in each chroma plane.
        const int rows = plane == 0 ? picture->height : (picture->height + 1) / 2;
        std::memset(picture->data[plane], 128, static_cast<std::size_t>(picture->linesize[plane]) * rows);
    }
    PacketPtr packet(av_packet_alloc());
    int result = avcodec_send_frame(context.get(), picture.get());
    if (result >= 0) {
        result = avcodec_receive_packet(context.get(), packet.get());
    }
    if (result < 0) {
        return std::unexpected(CaptureError::with_cause("Failed to encode a JPEG", ffmpeg_error_text(result)));
    }
    // Copied out because the packet frees its data on return.
    return std::vector<std::uint8_t>(packet->data, packet->data + packet->size);
}

}  // namespace

std::expected<GreyFrame, CaptureError> grey_frame(std::string_view native_format, std::uint32_t width,
                                                  std::uint32_t height) {
    const std::size_t pixels = std::size_t{width} * height;
    if (native_format == "NV12") {
        // 128 is the neutral chroma value as well as a middle luma, so a single fill value makes
        // grey here and in YUYV.
        return GreyFrame{std::vector<std::uint8_t>(pixels * 3 / 2, 128), width};
    }
    if (native_format == "YUYV") {
        return GreyFrame{std::vector<std::uint8_t>(pixels * 2, 128), width * 2};
    }
    if (native_format == "BGRA") {
        GreyFrame frame{std::vector<std::uint8_t>(pixels * 4, 128), width * 4};
        // Byte 3 is the first pixel's alpha; each pixel is made opaque.
        for (std::size_t i = 3; i < frame.bytes.size(); i += 4) {
            frame.bytes[i] = 255;
        }
        return frame;
    }
    if (native_format == "MJPG") {
        auto jpeg = TRY(grey_jpeg(width, height));
        return GreyFrame{std::move(jpeg), 0};
    }
    return std::unexpected(CaptureError{"Unknown format " + std::string(native_format)});
}

std::expected<std::shared_ptr<FrameConverter>, CaptureError> FrameConverter::create(
    const CameraConfiguration& configuration) {
    // The same fallback as in the session's configure, so both agree on the delivered format when
    // it is unset.
    const VideoSampleFormat target = configuration.format.value_or(VideoSampleFormat::NV12);
    if (configuration.native_format == "MJPG") {
        auto decoder = TRY(codec_context(false));
        if (const int opened = avcodec_open2(decoder.get(), nullptr, nullptr); opened < 0) {
            return std::unexpected(
                CaptureError::with_cause("Failed to open the MJPG decoder", ffmpeg_error_text(opened)));
        }
        return std::make_shared<SwsConverter>(std::nullopt, target, std::move(decoder));
    }
    const auto raw = pixel_format_of(configuration.native_format);
    if (!raw) {
        return std::unexpected(CaptureError{"Unknown format " + configuration.native_format});
    }
    return std::make_shared<SwsConverter>(raw, target, nullptr);
}

}  // namespace quorel_capture::linux::capture::camera::session
