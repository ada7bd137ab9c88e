#pragma once

// Writing samples into one media file: video as H.264, audio as AAC or
// 32-bit float PCM, in the container the path's extension names (".mp4",
// ".mov", ".wav"). Streams start when every enabled stream has its first
// sample, all timed from one start time.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorel_sample/audio.hpp"
#include "quorel_sample/video.hpp"

namespace quorel_store {
enum class VideoEncoderKind : std::uint8_t;
}

namespace quorel_encode {

enum class AudioCodec : std::uint8_t { Aac, Wav };
enum class VideoCodec : std::uint8_t { H264 };

// "Aac", "Wav", "H264".
std::string_view codec_name(AudioCodec codec);
std::string_view codec_name(VideoCodec codec);

// What the encoder of a video stream is opened for: its frames' size and
// pixel format.
struct VideoShape {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    quorel_sample::VideoSampleFormat format = quorel_sample::VideoSampleFormat::BGRA;
    friend bool operator==(const VideoShape&, const VideoShape&) = default;
};

struct EncoderOptions {
    std::string path;
    // The name whose extension chooses the container, when `path` is a
    // temporary name that carries none ("out.mp4" for "out.mp4.part"); none:
    // `path`'s own.
    std::optional<std::string> container_of;
    bool video = false;
    // MP4 and MOV as fragments from each keyframe: a file cut short keeps its
    // finished fragments.
    bool fragmented = false;
    // 0, 1 or 2: the bit-rate tables of the stream encoders.
    std::uint8_t quality = 2;
    // Set for a recording of a live source delivering this many frames a
    // second: an encoder that keeps up on a busy machine, with a keyframe
    // (and so a fragment) every second. 0 keeps the encoder's own settings.
    std::uint32_t live_frame_rate = 0;
    // Set for frames at this constant rate (an export): libx264's rate
    // control and look-ahead weigh each frame for it, as for ffmpeg's output
    // at that rate. 0: libx264 takes the rate of the stream's time base
    // (120 a second), which is no frame rate of a source.
    std::uint32_t frame_rate = 0;
    // The first video frame's shape, when it is known before the frame
    // comes (a live source's latest frame): the video encoder is opened with
    // the file, so that the first frames do not queue behind the codec's
    // start (libx264's takes tens of milliseconds at 4K). A first frame of
    // another shape gets an encoder opened for it then, as without this.
    std::optional<VideoShape> expected_video;
    std::optional<AudioCodec> audio;
    // A hardware kind is noted; this build encodes with libx264 always.
    std::optional<quorel_store::VideoEncoderKind> preferred_encoder;
};

struct EncodeError {
    std::string message;
    // The output file itself failed (opening, writing, closing it): the
    // message is the system's text ("No space left on device"), which the
    // caller completes with the name the user knows the file by.
    bool file = false;
};

// Used by one thread at a time. Samples wait (held) until every enabled
// stream has one; dropped without `finish`, the file has no trailer.
class Encoder {
public:
    virtual ~Encoder() = default;

    virtual std::expected<void, EncodeError> encode_video(std::shared_ptr<const quorel_sample::VideoSample> sample) = 0;
    virtual std::expected<void, EncodeError> encode_audio(std::shared_ptr<const quorel_sample::AudioSample> sample) = 0;
    // Flushes the streams, writes the trailer and closes the file; a file
    // that cannot be closed whole is the error.
    virtual std::expected<void, EncodeError> finish() = 0;
};

// Creates (or truncates) the file at once. Fails without touching the disk
// when neither stream is enabled.
std::expected<std::unique_ptr<Encoder>, EncodeError> create_encoder(EncoderOptions options);

}  // namespace quorel_encode
