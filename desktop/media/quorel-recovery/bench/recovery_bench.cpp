// Recovery against `ffmpeg -i F -c copy` on the same 20 s fragmented
// 1920x1080 H.264 recording, interleaved over five rounds (medians printed
// with their ratio).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quorel_recovery/recovery.hpp"

namespace {

constexpr int kRounds = 5;

double seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "benchmark failed: %s\n", what.c_str());
        std::exit(1);
    }
}

}  // namespace

int main() {
    const std::filesystem::path folder = "/dev/shm/quorel-recovery-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "recording.mp4").string();
    const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=20 "
                             "-c:v libx264 -b:v 30M -pix_fmt yuv420p -movflags frag_keyframe+empty_moov " + path;
    check(std::system(make.c_str()) == 0, make);
    const std::string ours_out = (folder / "ours.mp4").string();
    const std::string command = "ffmpeg -v error -y -i " + path + " -c copy " + (folder / "theirs.mp4").string();
    std::vector<double> ours;
    std::vector<double> theirs;
    for (int round = 0; round < kRounds; ++round) {
        ours.push_back(seconds([&] {
            check(quorel_recovery::recovery::recover({.input = path, .output = ours_out}).has_value(), "recover");
        }));
        theirs.push_back(seconds([&] { check(std::system(command.c_str()) == 0, command); }));
    }
    const double our = median(ours);
    const double their = median(theirs);
    const double megabytes = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    std::printf("recover: quorel-recovery %.3f s (%.0f MB/s), ffmpeg command %.3f s (%.0f MB/s), speed ratio %.2f\n",
                our, megabytes / our, their, megabytes / their, their / our);
    std::filesystem::remove_all(folder);
    return 0;
}
