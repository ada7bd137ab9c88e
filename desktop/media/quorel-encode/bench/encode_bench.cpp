// The encoder against the ffmpeg command line on the same bytes, interleaved
// over three rounds (medians printed with their ratio):
// - 300 frames of 1920x1080 BGRA at 60 fps, quality 2 (30 Mb/s), fragmented
//   MP4: thirty distinct frames played ten times (the command reads them from
//   a file in /dev/shm with -stream_loop 9), so the raw input stays at 250 MB;
// - 60 s of 48 kHz stereo to AAC at 180 kb/s, fragmented MP4, in 10 ms blocks.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "bench_rounds.hpp"
#include "plane_sample.hpp"
#include "quorel_encode/encoder.hpp"
#include "quorel_log/log.hpp"

namespace {

using namespace quorel_media_tool::bench;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
// One frame is 1920 * 1080 * 4 = 8,294,400 bytes, held once in memory and once in the raw file.
// kFrames has to stay a whole multiple of this count: 300 / 30 = 10 passes, which the command
// spells as one play plus nine loops.
constexpr int kDistinctFrames = 30;
constexpr int kFrames = 300;
constexpr int kRate = 48000;
constexpr int kBlockFrames = 480;
// 6000 blocks * 480 frames / 48000 Hz = 60 s. The audio comparison passes that 60 as a literal, so
// it changes with these constants.
constexpr int kBlocks = 6000;
constexpr int kRounds = 3;
// The timescale of the sample times. It fits 32 bits, but three times it does not, so products
// with it start from a std::int64_t.
constexpr std::int32_t kNanos = 1'000'000'000;

// Borrows its floats instead of copying them, so the measured time holds no copy made here. The
// vector must outlive the block and its Data; `blocks` in main does, and is not changed once
// filled.
struct Block final : quorel_sample::AudioSample {
    Block(const std::vector<float>& values, quorel_time::Time time) : values_(values), time_(time) {}
    quorel_sample::AudioSampleFormat format() const override { return quorel_sample::AudioSampleFormat::PackedF32; }
    std::uint32_t sample_rate() const override { return kRate; }
    quorel_sample::AudioSampleChannelLayout channel_layout() const override {
        return quorel_sample::AudioSampleChannelLayout::stereo();
    }
    quorel_time::Time time() const override { return time_; }
    // Counts frames, not floats: 960 interleaved values are 480 stereo samples. Data::samples()
    // below spans all 960.
    std::uint64_t samples() const override { return values_.size() / 2; }
    std::unique_ptr<quorel_sample::AudioSampleData> data() const override { return std::make_unique<Data>(values_); }

    // Refers to the vector itself and not to the Block, so it stays valid after the Block is gone.
    struct Data final : quorel_sample::AudioSampleData {
        explicit Data(const std::vector<float>& values) : values_(values) {}
        std::span<const float> samples() const override { return values_; }
        const std::vector<float>& values_;
    };
    const std::vector<float>& values_;
    quorel_time::Time time_;
};

// `finish` runs inside the timed call, so flushing and the trailer count for the encoder as they
// do for the command, which exits only after writing its own.
void encode_with(const quorel_encode::EncoderOptions& options, const std::function<void(quorel_encode::Encoder&)>& feed) {
    auto encoder = quorel_encode::create_encoder(options);
    check(encoder.has_value(), "create_encoder");
    feed(**encoder);
    check((*encoder)->finish().has_value(), "finish");
}

// The ratio is the command's time over the encoder's, so above 1 means the encoder is faster: 2 s
// against 3 s prints 1.50, and 300 frames in 2 s print as 150.0 frames/s.
void compare(const char* name, double units, const char* unit, const std::function<void()>& ours,
             const std::function<void()>& command) {
    const auto [our, theirs] = interleave(kRounds, ours, command);
    std::printf("%s: quorel-encode %.2f s (%.1f %s/s), ffmpeg command %.2f s (%.1f %s/s), speed ratio %.2f\n", name, our,
                units / our, unit, theirs, units / theirs, unit, theirs / our);
}

}  // namespace

int main() {
    // The process id keeps two runs at the same time from sharing inputs and outputs.
    const std::filesystem::path folder = "/dev/shm/quorel-encode-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);

    // Thirty frames of a moving diagonal gradient, as samples and as raw bytes.
    std::vector<std::shared_ptr<const quorel_window::tool::PlaneSample>> frames;
    {
        // The enclosing block closes the stream, and so flushes its buffer, before the command
        // reads the file.
        std::ofstream raw(folder / "frames.bgra", std::ios::binary);
        for (int i = 0; i < kDistinctFrames; ++i) {
            std::vector<std::uint8_t> bytes(std::size_t{kWidth} * kHeight * 4);
            for (std::uint32_t y = 0; y < kHeight; ++y) {
                for (std::uint32_t x = 0; x < kWidth; ++x) {
                    auto* pixel = &bytes[(std::size_t{y} * kWidth + x) * 4];
                    // The cast wraps at 256: x = 200 in frame 20 gives 280, stored as 24. The
                    // terms in `i` make each frame differ from the others; red depends on the
                    // position alone.
                    pixel[0] = static_cast<std::uint8_t>(x + 4 * i);
                    pixel[1] = static_cast<std::uint8_t>(y + 2 * i);
                    pixel[2] = static_cast<std::uint8_t>(x + y);
                    pixel[3] = 255;
                }
            }
            // Has to come before the push_back below, which moves `bytes` away.
            raw.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            frames.push_back(std::make_shared<const quorel_window::tool::PlaneSample>(
                quorel_sample::VideoSampleFormat::BGRA, kWidth, kHeight,
                std::vector<quorel_window::tool::OwnedPlane>{{std::move(bytes), kWidth * 4}}));
        }
    }
    // 60 s of a 440 Hz sine at half scale, in both channels.
    std::vector<std::vector<float>> blocks(kBlocks);
    {
        std::ofstream raw(folder / "sound.f32", std::ios::binary);
        for (int b = 0; b < kBlocks; ++b) {
            blocks[b].resize(kBlockFrames * 2);
            for (int f = 0; f < kBlockFrames; ++f) {
                // Time counts from the start of the sound, not of the block, so the sine runs on
                // without a jump at block edges.
                const double t = static_cast<double>(b * kBlockFrames + f) / kRate;
                blocks[b][f * 2] = blocks[b][f * 2 + 1] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
            }
            raw.write(reinterpret_cast<const char*>(blocks[b].data()),
                      static_cast<std::streamsize>(blocks[b].size() * sizeof(float)));
        }
    }

    const std::string out = (folder / "out.mp4").string();
    const std::string command_out = (folder / "command.mp4").string();
    compare(
        "video", kFrames, "frames",
        [&] {
            encode_with({.path = out, .video = true, .fragmented = true, .quality = 2}, [&](quorel_encode::Encoder& encoder) {
                for (int i = 0; i < kFrames; ++i) {
                    // Multiplies before dividing, so the rounding does not add up: frame 1 is at
                    // 16,666,666 ns and frame 60 at exactly 1,000,000,000. Frame 30 shows picture
                    // 0 again with a later time.
                    const quorel_time::Time time{std::int64_t{i} * kNanos / 60, kNanos};
                    check(encoder.encode_video(quorel_sample::video::RetimedVideoSample::create(
                                                   frames[i % kDistinctFrames], time))
                              .has_value(),
                          "encode_video");
                }
            });
        },
        [&] {
            // Size, rate and loop count are literals here and must follow kWidth, kHeight, the 60
            // in the frame times and kFrames / kDistinctFrames. `-y` lets each round overwrite the
            // last one's output.
            const std::string command =
                "ffmpeg -y -v error -f rawvideo -pix_fmt bgra -s 1920x1080 -r 60 -stream_loop 9 -i " +
                (folder / "frames.bgra").string() +
                " -c:v libx264 -b:v 30M -pix_fmt yuv420p -sws_flags neighbor -movflags frag_keyframe+empty_moov " +
                command_out;
            run_command(command);
        });
    compare(
        "audio", 60, "s of sound",
        [&] {
            // Quality 2 selects 180'000 in the audio encoder's bit-rate table, the same as the
            // command's `-b:a 180k`.
            encode_with({.path = out, .fragmented = true, .quality = 2, .audio = quorel_encode::AudioCodec::Aac},
                        [&](quorel_encode::Encoder& encoder) {
                            for (int b = 0; b < kBlocks; ++b) {
                                // Comes out exact: each block starts 480 * 1,000,000,000 / 48000 =
                                // 10,000,000 ns after the one before.
                                const quorel_time::Time time{std::int64_t{b} * kBlockFrames * kNanos / kRate, kNanos};
                                check(encoder.encode_audio(std::make_shared<const Block>(blocks[b], time)).has_value(),
                                      "encode_audio");
                            }
                        });
        },
        [&] {
            const std::string command = "ffmpeg -y -v error -f f32le -ar 48000 -ac 2 -i " +
                                        (folder / "sound.f32").string() +
                                        " -c:a aac -b:a 180k -movflags frag_keyframe+empty_moov " + command_out;
            run_command(command);
        });
    // /dev/shm is backed by memory, so what stays there keeps it occupied after the process ends.
    std::filesystem::remove_all(folder);
    return 0;
}
