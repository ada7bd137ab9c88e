// Recovery against `ffmpeg -i F -c copy` on the same 20 s fragmented
// 1920x1080 H.264 recording, interleaved over five rounds (medians printed
// with their ratio).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_rounds.hpp"
#include "quorel_recovery/recovery.hpp"

namespace {

using namespace quorel_media_tool::bench;

// Times recovery and an ffmpeg stream copy in turn on one generated recording, then prints both
// times, rates and their ratio.
constexpr int kRounds = 5;

}  // namespace

int main() {
    // On Linux this folder is held in memory, which keeps disk speed out of the times; the process
    // id separates runs.
    const std::filesystem::path folder = "/dev/shm/quorel-recovery-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "recording.mp4").string();
    // At 30 Mbit/s, 20 s come to roughly 75 MB.
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=20 "
        "-c:v libx264 -b:v 30M -pix_fmt yuv420p -movflags frag_keyframe+empty_moov " +
        path;
    run_command(make);
    const std::string ours_out = (folder / "ours.mp4").string();
    const std::string command = "ffmpeg -v error -y -i " + path + " -c copy " + (folder / "theirs.mp4").string();
    const auto [our, their] = interleave(
        kRounds,
        [&] { check(quorel_recovery::recovery::recover({.input = path, .output = ours_out}).has_value(), "recover"); },
        [&] { run_command(command); });
    // Both rates divide the input's size, not the output's. The ratio is above 1 when recovery is
    // faster: 0.2 s against 0.3 s prints 1.50.
    const double megabytes = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    std::printf("recover: quorel-recovery %.3f s (%.0f MB/s), ffmpeg command %.3f s (%.0f MB/s), speed ratio %.2f\n",
                our, megabytes / our, their, megabytes / their, their / our);
    std::filesystem::remove_all(folder);
    return 0;
}
