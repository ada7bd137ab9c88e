// The peak memory of rendering a timeline's video at export size (1080p, scale
// 1.0, 60 frames a second): 8 one-second segments of 8 different files against
// 8 one-second segments of one file. Each case runs in a child process of its
// own, this program started again, so that its peak resident size is its own;
// the ratio of the two shows whether memory follows the layers on screen or
// every file the timeline has shown. Each round also prints the processor
// time of both cases.
//
//     quorel-render-memory-bench [rounds]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorel_render/renderer.hpp"

namespace {

namespace tl = quorel_render::timeline;

constexpr int kSegments = 8;

// One 8 s recording and seven copies of it under other names: each name is a
// media of its own to the renderer.
std::vector<std::string> make_media(const std::filesystem::path& folder) {
    std::vector<std::string> files;
    const std::string first = (folder / "take0.mp4").string();
    const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=" +
                                std::to_string(kSegments) + " -c:v libx264 -preset ultrafast -g 30 -pix_fmt yuv420p " +
                                first;
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", command.c_str());
        std::exit(1);
    }
    files.push_back(first);
    for (int i = 1; i < kSegments; ++i) {
        const auto copy = folder / ("take" + std::to_string(i) + ".mp4");
        std::filesystem::copy_file(first, copy);
        files.push_back(copy.string());
    }
    return files;
}

quorel_time::Ticks second(int seconds) { return {seconds * quorel_time::kTicksPerSecond}; }

// Segment i shows second i of its file: of file i, or of the first file.
tl::Timeline timeline_of(const std::vector<std::string>& files, bool eight) {
    std::vector<std::shared_ptr<const tl::VideoSegment>> segments;
    for (int i = 0; i < kSegments; ++i) {
        const std::string& file = files[eight ? static_cast<std::size_t>(i) : 0U];
        segments.push_back(std::make_shared<const tl::VideoSegment>(
            tl::VideoSegment{tl::VideoKind{file}, second(i), second(i), second(i + 1)}));
    }
    tl::Timeline timeline;
    timeline.video_layers = {std::make_shared<const tl::VideoLayer>(tl::VideoLayer{"Screen:0", std::move(segments)})};
    timeline.layouts = std::make_shared<const tl::LayoutSegments>(tl::LayoutSegments{std::make_shared<const tl::LayoutSegment>(
        tl::LayoutSegment{tl::RenderLayoutKind{tl::ScreenFullscreen{"Screen:0"}}, second(0), second(kSegments), false})});
    timeline.backgrounds = std::make_shared<const tl::BackgroundSegments>(tl::BackgroundSegments{
        std::make_shared<const tl::BackgroundSegment>(tl::BackgroundSegment{second(0), second(kSegments), tl::Solid{{0, 0, 0}}})});
    return timeline;
}

// The child: renders every frame, then exits; 0 when all rendered.
int render_case(const std::filesystem::path& folder, bool eight) {
    std::vector<std::string> files;
    for (int i = 0; i < kSegments; ++i) {
        files.push_back((folder / ("take" + std::to_string(i) + ".mp4")).string());
    }
    auto renderer = quorel_render::renderer::Renderer::create(
        {.framerate = 60, .width = 1920, .height = 1080, .mode = quorel_render::renderer::RenderMode::Video});
    if (!renderer) {
        std::fprintf(stderr, "renderer: %s\n", renderer.error().c_str());
        return 1;
    }
    renderer->set_timeline(timeline_of(files, eight));
    int frames = 0;
    while (true) {
        auto frame = renderer->render_video_frame();
        if (!frame) {
            std::fprintf(stderr, "frame %d: %s\n", frames, frame.error().text().c_str());
            return 1;
        }
        if (!*frame) {
            break;
        }
        ++frames;
    }
    return frames == 60 * kSegments ? 0 : 1;
}

struct Usage {
    double peak_mib = 0.0;
    double cpu_seconds = 0.0;
};

double seconds_of(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

// The peak resident size and the processor time of one child case.
Usage usage_of(const char* self, const std::filesystem::path& folder, const char* which) {
    const pid_t child = fork();
    if (child == 0) {
        execl(self, self, "--case", which, folder.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the %s case failed\n", which);
        std::exit(1);
    }
    return {static_cast<double>(usage.ru_maxrss) / 1024.0, seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--case") {
        return render_case(argv[3], std::string(argv[2]) == "eight");
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    char pattern[] = "/tmp/quorel-render-memory-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path folder = pattern;
    make_media(folder);
    // The cases alternate, so that a busy moment of the machine falls on both.
    std::vector<double> one;
    std::vector<double> eight;
    for (int round = 0; round < rounds; ++round) {
        const Usage single = usage_of("/proc/self/exe", folder, "one");
        const Usage several = usage_of("/proc/self/exe", folder, "eight");
        one.push_back(single.peak_mib);
        eight.push_back(several.peak_mib);
        std::printf("round %d: one file %.0f MiB %.1f s of processor, eight files %.0f MiB %.1f s\n", round + 1,
                    single.peak_mib, single.cpu_seconds, several.peak_mib, several.cpu_seconds);
    }
    std::filesystem::remove_all(folder);
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf("peak RSS, 8 segments of one file: %.0f MiB\n", median(one));
    std::printf("peak RSS, 8 segments of 8 files: %.0f MiB\n", median(eight));
    std::printf("ratio eight files / one file: %.2f\n", median(eight) / median(one));
    return 0;
}
