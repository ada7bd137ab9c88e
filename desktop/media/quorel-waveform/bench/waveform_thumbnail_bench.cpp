// The waveform of a 10-minute 48 kHz recording and the thumbnail of a 1080p
// recording, against ffmpeg doing the same decoding on the command line
// (resampling to 16 kHz mono floats; one frame at a sixteenth of its size),
// interleaved over three rounds (medians printed with their ratio).

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_rounds.hpp"
#include "quorel_thumbnail/thumbnail.hpp"
#include "quorel_waveform/waveform.hpp"

namespace {

using namespace quorel_media_tool::bench;

constexpr int kRounds = 3;

void print(const char* name, std::pair<double, double> medians) {
    std::printf("%s: quorel %.3f s, ffmpeg command %.3f s, speed ratio %.2f\n", name, medians.first, medians.second,
                medians.second / medians.first);
}

}  // namespace

int main() {
    const std::filesystem::path folder = "/dev/shm/quorel-waveform-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const std::string sound = (folder / "microphone.wav").string();
    const std::string screen = (folder / "screen.mp4").string();
    run_command("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=600 -c:a pcm_f32le " +
                sound);
    run_command(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=5 -c:v libx264 -b:v 30M "
        "-pix_fmt yuv420p -movflags frag_keyframe+empty_moov " +
        screen);
    print("waveform of 10 min at 48 kHz",
          interleave(
              kRounds,
              [&] {
                  const auto waveform = quorel_waveform::compute({.path = sound, .buckets_per_second = 100});
                  check(waveform && waveform->size() == 120000, "waveform");
              },
              [&] { run_command("ffmpeg -v error -i " + sound + " -ac 1 -ar 16000 -f f32le -y /dev/null"); }));
    print("thumbnail of 1080p",
          interleave(
              kRounds, [&] { check(quorel_thumbnail::from_media({.path = screen}).has_value(), "thumbnail"); },
              [&] {
                  run_command("ffmpeg -v error -i " + screen + " -vf scale=iw/16:ih/16 -frames:v 1 -f image2 -y " +
                              (folder / "command.jpg").string());
              }));
    std::filesystem::remove_all(folder);
    return 0;
}
