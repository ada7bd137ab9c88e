/*
 * Opens the output file and its FFmpeg muxer, then passes each sample on to a Router that shares
 * the same output context. The container is settled from a file name before anything is created on
 * disk, and an expected video shape lets the video encoder open ahead of the first frame. Failures
 * pass through one helper that tells errors of the file from errors of encoding. Ending has a
 * fixed order: the router is flushed, the trailer written, the file closed.
 */
#include "quorel_encode/encoder.hpp"

#include <utility>

#include "ffmpeg/router.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sample_vidframe/ffmpeg_log.hpp"
#include "quorel_sample_vidframe/ffmpeg_owners.hpp"

namespace quorel_encode {

namespace {

constexpr std::string_view kEncoderTarget = "quorel_encode";

using quorel_sample_vidframe::OutputPtr;

// A failure in which the output's I/O context holds an error is the file's,
// whatever step saw it first.
EncodeError file_error(int code) { return EncodeError{ffmpeg::error_text(code), true}; }

// `Result` is an std::expected with EncodeError. When a step fails while `pb` holds an error, the
// step's own message gives way to the system's text for that error, with `file` set; other
// failures pass unchanged.
template <typename Result>
Result with_file_error(const AVFormatContext& output, Result result) {
    if (!result && output.pb != nullptr && output.pb->error < 0) {
        return std::unexpected(file_error(output.pb->error));
    }
    return result;
}

class FFmpegEncoder final : public Encoder {
public:
    FFmpegEncoder(OutputPtr output, EncoderOptions options)
        : output_(std::move(output)), router_(std::move(options)) {}

    void prepare(const EncoderOptions& options) {
        if (!options.video || !options.expected_video) {
            return;
        }
        const VideoShape& shape = *options.expected_video;
        // A failure here is only logged: the first frame gets its encoder opened when it comes,
        // and a lasting problem is reported then.
        if (auto prepared = router_.prepare(*output_); !prepared) {
            quorel_log::warn(kEncoderTarget, "Could not open the video encoder before the first frame: {}",
                             prepared.error().message);
            return;
        }
        quorel_log::info(kEncoderTarget, "Opened the video encoder for {}x{} {} before the first frame", shape.width,
                         shape.height, quorel_sample::video_sample_format_name(shape.format));
    }

    std::expected<void, EncodeError> encode_video(std::shared_ptr<const quorel_sample::VideoSample> sample) override {
        return with_file_error(*output_, router_.send_video(output_.get(), std::move(sample)));
    }
    std::expected<void, EncodeError> encode_audio(std::shared_ptr<const quorel_sample::AudioSample> sample) override {
        return with_file_error(*output_, router_.send_audio(output_.get(), std::move(sample)));
    }
    std::expected<void, EncodeError> finish() override {
        // A failed flush returns at once, with neither trailer nor close. The trailer has to wait
        // for the flush, since the router may still hold packets that belong before it.
        if (auto finished = with_file_error(*output_, router_.finish(output_.get())); !finished) {
            return finished;
        }
        if (const int written = av_write_trailer(output_.get()); written < 0) {
            return with_file_error(*output_, std::expected<void, EncodeError>(
                                                 std::unexpected(ffmpeg::ffmpeg_error(written))));
        }
        // The last buffered bytes reach the disk here: a full disk shows at
        // the close as often as at a write.
        if (output_->pb != nullptr && (output_->oformat->flags & AVFMT_NOFILE) == 0) {
            // avio_closep sets `pb` to null, so with_file_error would find no error there
            // afterwards; the code is turned into a file error directly.
            if (const int closed = avio_closep(&output_->pb); closed < 0) {
                return std::unexpected(file_error(closed));
            }
        }
        return {};
    }

private:
    // Declared before the router, so it is destroyed after it: the router never outlives the
    // output it was given.
    OutputPtr output_;
    ffmpeg::router::Router router_;
};

}  // namespace

std::string_view codec_name(AudioCodec codec) { return codec == AudioCodec::Aac ? "Aac" : "Wav"; }
std::string_view codec_name(VideoCodec) { return "H264"; }

std::expected<std::unique_ptr<Encoder>, EncodeError> create_encoder(EncoderOptions options) {
    quorel_sample_vidframe::route_ffmpeg_log();
    quorel_log::info(kEncoderTarget, "Using FFmpegEncoder for file: {}", options.path);
    if (!options.video && !options.audio) {
        return std::unexpected(EncodeError{"At least one of audio or video must be enabled"});
    }
    if (options.video && options.preferred_encoder) {
        // No hardware H.264 path in this build: every kind falls back.
        quorel_log::info(kEncoderTarget, "Hardware video encoder not available, using libx264");
    }
    // FFmpeg takes the path as a C string: a NUL would cut it short.
    if (options.path.find('\0') != std::string::npos) {
        return std::unexpected(EncodeError{"Invalid output path: it contains a NUL character"});
    }
    AVFormatContext* raw_output = nullptr;
    // With "clip.mov.part" and no `container_of`, the extension is "part", no format matches, and
    // the call ends with EINVAL before a file exists.
    const std::string& named = options.container_of ? *options.container_of : options.path;
    const AVOutputFormat* format = av_guess_format(nullptr, named.c_str(), nullptr);
    if (format == nullptr) {
        return std::unexpected(ffmpeg::ffmpeg_error(AVERROR(EINVAL)));
    }
    if (const int allocated = avformat_alloc_output_context2(&raw_output, format, nullptr, options.path.c_str());
        allocated < 0) {
        return std::unexpected(ffmpeg::ffmpeg_error(allocated));
    }
    // Owned from here on, so the early returns below release the context.
    OutputPtr output(raw_output);
    if ((output->oformat->flags & AVFMT_NOFILE) == 0) {
        // Creates or truncates the file, which is why the checks that need no file come first.
        if (const int opened = avio_open(&output->pb, options.path.c_str(), AVIO_FLAG_WRITE); opened < 0) {
            return std::unexpected(file_error(opened));
        }
    }
    // The constructor gets a copy of the options, as `prepare` still reads them. `prepare` is not
    // part of Encoder, so it is called before the pointer is converted.
    auto encoder = std::make_unique<FFmpegEncoder>(std::move(output), options);
    encoder->prepare(options);
    return std::unique_ptr<Encoder>(std::move(encoder));
}

}  // namespace quorel_encode
