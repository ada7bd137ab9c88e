// The decoder against the ffmpeg command line on the same file, in paired
// rounds (each side's medians printed, and the median of the rounds' ratios
// ours ÷ ffmpeg's): a 10 s 1920x1080 H.264 recording at 60 fps decoded to
// NV12 against the command's plain decode into the null muxer (neither
// converts: the NV12 frame keeps the decoder's luma), and to RGBA against the
// command converting to RGBA into the null muxer, both in wall and processor
// seconds at the processors the benchmark may run on (`taskset -c 13,14`,
// `taskset -c 10-14`); then RGBA converted into a shared pool, as the
// player service decodes for the main process, against RGBA into the
// decoder's own frames; RGBA at scale 16 against the command scaling with
// the same bilinear filter; and the decoder on one thread, as a seeking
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
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench_rounds.hpp"
#include "quorel_decode/decoder.hpp"

namespace {

using namespace quorel_media_tool::bench;

constexpr int kRounds = 3;
// The rounds of the rows that compare like with like, on which the figures
// rest: a shared machine's load moves single rounds by a tenth.
constexpr int kPairedRounds = 7;
constexpr int kFrames = 600;

using quorel_sample::VideoSampleFormat;

void decode_all(const std::string& path, float scale, std::uint32_t threads = 0,
                std::vector<VideoSampleFormat> formats = {VideoSampleFormat::RGBA},
                std::optional<quorel_shared_pool::ProducerPool> pool = std::nullopt) {
    quorel_decode::DecoderOptions options{.path = path, .shared_pool = std::move(pool)};
    options.video.scale = scale;
    options.video.threads = threads;
    options.video.formats = formats;
    options.audio.enabled = false;
    auto decoder = quorel_decode::create_decoder(std::move(options));
    check(decoder.has_value(), "create_decoder");
    int frames = 0;
    while (true) {
        auto next = (*decoder)->next();
        check(next.has_value(), "next");
        if (!*next) {
            break;
        }
        if (frames == 0) {
            // A row that fell back to another format would time other work.
            const auto& frame = std::get<std::shared_ptr<const quorel_sample::VideoSample>>(**next);
            check(frame->data()->view()->format() == formats.front(), "the first format asked for");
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
    // Each row as it is measured: the benchmark runs for minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::filesystem::path folder = "/dev/shm/quorel-decode-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "recording.mp4").string();
    run_command(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60:duration=10 -c:v libx264 -b:v 30M "
        "-pix_fmt yuv420p -movflags frag_keyframe+empty_moov " +
        path);
    std::printf("processors: %d\n", processors());
    struct Row {
        const char* name;
        std::vector<VideoSampleFormat> formats;
        const char* peer;
        std::string command;
    };
    const Row rows[] = {
        {"NV12", {VideoSampleFormat::NV12, VideoSampleFormat::RGBA}, "ffmpeg -f null",
         "ffmpeg -v error -i " + path + " -f null -"},
        {"RGBA", {VideoSampleFormat::RGBA}, "ffmpeg -pix_fmt rgba -f null",
         "ffmpeg -v error -i " + path + " -pix_fmt rgba -f null -"},
    };
    for (const Row& row : rows) {
        const PairedUsage paired = interleave_usage(
            kPairedRounds, [&] { decode_all(path, 1.0F, 0, row.formats); }, [&] { run_command(row.command); });
        std::printf(
            "decode to %s: quorel-decode %.2f s wall %.2f s CPU, %s %.2f s wall %.2f s CPU, ratio wall %.3f CPU "
            "%.3f (medians of %d paired rounds)\n",
            row.name, paired.ours.wall, paired.ours.cpu, row.peer, paired.theirs.wall, paired.theirs.cpu,
            paired.wall_ratio, paired.cpu_ratio, kPairedRounds);
    }
    {
        // As the player service decodes for the main process; the pool
        // hands a buffer out again at once, as it does for frames further
        // apart than its delay.
        const quorel_shared_pool::ProducerPool pool(quorel_shared_pool::SharedPoolConfig{
            .drop_delay_ms = 0, .name = "decodebench" + std::to_string(::getpid())});
        const PairedUsage paired = interleave_usage(
            kPairedRounds, [&] { decode_all(path, 1.0F, 0, {VideoSampleFormat::RGBA}, pool); },
            [&] { decode_all(path, 1.0F); }, RUSAGE_SELF);
        std::printf(
            "decode to RGBA into a shared pool: %.2f s wall %.2f s CPU, into the decoder's own frames %.2f s wall "
            "%.2f s CPU, ratio wall %.3f CPU %.3f (medians of %d paired rounds)\n",
            paired.ours.wall, paired.ours.cpu, paired.theirs.wall, paired.theirs.cpu, paired.wall_ratio,
            paired.cpu_ratio, kPairedRounds);
    }
    {
        const auto [our, command] = interleave(
            kRounds, [&] { decode_all(path, 16.0F); },
            [&] {
                run_command("ffmpeg -v error -i " + path +
                            " -vf scale=w=iw/16:h=ih/16:flags=bilinear -pix_fmt rgba -f null -");
            });
        std::printf(
            "decode scale 16: quorel-decode %.2f s (%.0f frames/s), ffmpeg command %.2f s (%.0f frames/s), "
            "speed ratio %.2f\n",
            our, kFrames / our, command, kFrames / command, command / our);
    }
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
