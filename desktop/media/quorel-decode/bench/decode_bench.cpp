// The decoder against the ffmpeg command line on the same file, interleaved
// over three rounds (medians printed with their ratio): a 10 s 1920x1080
// H.264 recording at 60 fps decoded to RGBA at scale 1 and at scale 16, the
// command scaling with the same bilinear filter into the null muxer; then
// the decoder at scale 1 against the command's plain decode into the null
// muxer (no conversion at all), and the decoder on one thread, as a seeking
// reader decodes, against the command on one thread. Last the sound of a
// recording with pictures, read as the audio pipeline reads it (pictures
// left unread) and with its pictures decoded on one thread and dropped,
// against the same sound in a WAV file.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "bench_rounds.hpp"
#include "quorel_decode/decoder.hpp"

namespace {

using namespace quorel_media_tool::bench;

constexpr int kRounds = 3;
constexpr int kFrames = 600;

void decode_all(const std::string& path, float scale, std::uint32_t threads = 0) {
    quorel_decode::DecoderOptions options{.path = path};
    options.video.scale = scale;
    options.video.threads = threads;
    auto decoder = quorel_decode::create_decoder(std::move(options));
    check(decoder.has_value(), "create_decoder");
    int frames = 0;
    while (true) {
        auto next = (*decoder)->next();
        check(next.has_value(), "next");
        if (!*next) {
            break;
        }
        ++frames;
    }
    check(frames == kFrames, "frame count " + std::to_string(frames));
}

// Every block of the file's sound at 48 kHz mono, its pictures decoded on
// one thread or left unread.
void read_sound(const std::string& path, bool pictures) {
    quorel_decode::DecoderOptions options{.path = path};
    options.video.enabled = pictures;
    options.video.threads = 1;
    options.audio.sample_rate = 48000;
    auto decoder = quorel_decode::create_decoder(std::move(options));
    check(decoder.has_value(), "create_decoder");
    int blocks = 0;
    while (true) {
        auto next = (*decoder)->next();
        check(next.has_value(), "next");
        if (!*next) {
            break;
        }
        blocks += std::holds_alternative<std::shared_ptr<const quorel_sample::AudioSample>>(**next) ? 1 : 0;
    }
    check(blocks > 0, "no sound");
}

}  // namespace

int main() {
    const std::filesystem::path folder = "/dev/shm/quorel-decode-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "recording.mp4").string();
    run_command(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60:duration=10 -c:v libx264 -b:v 30M "
        "-pix_fmt yuv420p -movflags frag_keyframe+empty_moov " +
        path);
    for (const float scale : {1.0F, 16.0F}) {
        const std::string filter = scale == 1.0F ? "scale=flags=bilinear" : "scale=w=iw/16:h=ih/16:flags=bilinear";
        const auto [our, command] = interleave(
            kRounds, [&] { decode_all(path, scale); },
            [&] { run_command("ffmpeg -v error -i " + path + " -vf " + filter + " -pix_fmt rgba -f null -"); });
        std::printf(
            "decode scale %g: quorel-decode %.2f s (%.0f frames/s), ffmpeg command %.2f s (%.0f frames/s), "
            "speed ratio %.2f\n",
            scale, our, kFrames / our, command, kFrames / command, command / our);
    }
    const auto [plain_our, plain_command] = interleave(
        kRounds, [&] { decode_all(path, 1.0F); }, [&] { run_command("ffmpeg -v error -i " + path + " -f null -"); });
    std::printf("decode against a plain decode: quorel-decode %.2f s, ffmpeg -f null %.2f s, wall ratio %.2f\n",
                plain_our, plain_command, plain_our / plain_command);
    const auto [single_our, single_command] = interleave(
        kRounds, [&] { decode_all(path, 1.0F, 1); },
        [&] {
            run_command("ffmpeg -v error -threads 1 -i " + path +
                        " -vf scale=flags=bilinear -pix_fmt rgba -threads 1 -filter_threads 1 -f null -");
        });
    std::printf("decode on one thread: quorel-decode %.2f s, ffmpeg -threads 1 %.2f s, wall ratio %.2f\n", single_our,
                single_command, single_our / single_command);
    const std::string both = (folder / "camera.mp4").string();
    const std::string wav = (folder / "camera.wav").string();
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60:duration=10 -f lavfi -i "
                "sine=frequency=440:sample_rate=48000:duration=10 -c:v libx264 -b:v 30M -pix_fmt yuv420p -c:a aac " +
                both);
    run_command("ffmpeg -v error -y -i " + both + " -vn -c:a pcm_f32le " + wav);
    const auto [unread, from_wav] = interleave(
        kRounds, [&] { read_sound(both, false); }, [&] { read_sound(wav, false); });
    const auto [dropped, from_wav_again] = interleave(
        kRounds, [&] { read_sound(both, true); }, [&] { read_sound(wav, false); });
    std::printf("sound of a recording with pictures: pictures unread %.3f s, decoded on one thread and dropped "
                "%.3f s (ratio %.1f); the same sound from a WAV %.3f s and %.3f s\n",
                unread, dropped, dropped / unread, from_wav, from_wav_again);
    std::filesystem::remove_all(folder);
    return 0;
}
