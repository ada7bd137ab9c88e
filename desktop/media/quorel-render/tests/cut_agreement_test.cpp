// The video an export renders and the FCP7 XML written for the same cuts
// agree: on every clip's first and last frame the picture is the media frame
// the XML's in and out points name.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_export_timeline/fcp7.hpp"
#include "quorel_render/renderer.hpp"
#include "quorel_time/ticks.hpp"

namespace {

namespace tl = quorel_render::timeline;
namespace xmeml = quorel_export_timeline;
using quorel_time::Ticks;

constexpr std::uint32_t kCutRate = 30;
constexpr Ticks kCutLength{400'000};
// The two files count their frames: columns 0-7 hold the index's low byte,
// 8-15 its high bits times 32, 16-31 are black in the first file and white
// in the second. Encoded losslessly, the export's NV12 frames carry them
// exactly.
constexpr int kCutMediaFrames = 1'300;

struct CutShown {
    int media = 0;
    int frame = 0;
    friend bool operator==(const CutShown&, const CutShown&) = default;
};

CutShown shown_in(const quorel_sample::VideoSample& frame) {
    const auto view = frame.data()->view();
    const auto luma = view->planes().at(0);
    const auto at = [&luma](std::size_t x) { return luma.data[4 * luma.bytes_per_row + x]; };
    return {at(24) > 128 ? 1 : 0, at(4) + 256 * ((at(12) + 16) / 32)};
}

std::string xml_leaf(const std::string& item, const std::string& name) {
    const auto open = item.find("<" + name + ">") + name.size() + 2;
    return item.substr(open, item.find('<', open) - open);
}

class CutAgreement : public testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/quorel-cut-agreement-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        for (int media = 0; media < 2; ++media) {
            const std::string command =
                "ffmpeg -v error -y -f lavfi -i color=black:size=32x32:rate=30 -frames:v " +
                std::to_string(kCutMediaFrames) +
                " -vf \"geq=lum='if(lt(X,8),mod(N,256),if(lt(X,16),floor(N/256)*32," + std::to_string(media * 255) +
                "))':cb=128:cr=128\" -c:v libx264 -qp 0 -pix_fmt yuv420p " + path(media);
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }
    static std::string path(int media) { return (folder_ / ("media" + std::to_string(media) + ".mp4")).string(); }

    // Clips between the cuts alternate between the files, each where a
    // recording split there would be: its media time is its timeline time.
    static void check(const std::vector<Ticks>& cuts) {
        std::vector<Ticks> bounds{Ticks{}};
        bounds.insert(bounds.end(), cuts.begin(), cuts.end());
        bounds.push_back(kCutLength);
        auto layer = std::make_shared<tl::VideoLayer>();
        layer->name = "Screen:0";
        xmeml::ExportTrack track;
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
            const int media = static_cast<int>(i % 2);
            layer->segments.push_back(std::make_shared<const tl::VideoSegment>(
                tl::VideoSegment{tl::VideoKind{path(media)}, bounds[i], bounds[i], bounds[i + 1]}));
            track.clips.push_back(xmeml::ExportClip{.path = path(media),
                                                    .media_duration = Ticks{600'000},
                                                    .source_start = bounds[i],
                                                    .start = bounds[i],
                                                    .end = bounds[i + 1]});
        }
        tl::Timeline timeline;
        timeline.video_layers = {layer};
        timeline.layouts = std::make_shared<const tl::LayoutSegments>(tl::LayoutSegments{
            std::make_shared<const tl::LayoutSegment>(
                tl::LayoutSegment{tl::RenderLayoutKind{tl::ScreenFullscreen{"Screen:0"}}, Ticks{}, kCutLength, false})});

        // As the export renders: NV12 frames of the file's own size.
        auto renderer = quorel_render::renderer::Renderer::create({.framerate = kCutRate,
                                                                   .width = 32,
                                                                   .height = 32,
                                                                   .nv12_frames = true,
                                                                   .mode = quorel_render::renderer::RenderMode::Video});
        ASSERT_TRUE(renderer) << renderer.error();
        renderer->set_timeline(timeline);
        std::vector<CutShown> video;
        for (;;) {
            auto rendered = renderer->render_video_frame();
            ASSERT_TRUE(rendered) << rendered.error().text();
            if (!*rendered) {
                break;
            }
            video.push_back(shown_in(*(*rendered)->frame));
        }

        const auto document =
            xmeml::fcp7::document_text(xmeml::ExportTimeline{.name = "cuts", .video_tracks = {track}, .frame_rate = kCutRate});
        ASSERT_TRUE(document) << document.error().message;
        std::size_t clip = 0;
        for (auto at = document->find("<clipitem id=\""); at != std::string::npos;
             at = document->find("<clipitem id=\"", at + 1), ++clip) {
            const std::string item = document->substr(at, document->find("</clipitem>", at) - at);
            const int start = std::stoi(xml_leaf(item, "start"));
            const int end = std::stoi(xml_leaf(item, "end"));
            const int in = std::stoi(xml_leaf(item, "in"));
            const int out = std::stoi(xml_leaf(item, "out"));
            SCOPED_TRACE(testing::Message() << "clip " << clip << " from " << bounds[clip].value << " to "
                                            << bounds[clip + 1].value << " ticks: frames " << start << " to " << end
                                            << ", in " << in << ", out " << out);
            ASSERT_EQ(out - in, end - start);
            if (end == start) {
                continue;  // shorter than a frame, no frame shows it
            }
            ASSERT_LE(static_cast<std::size_t>(end), video.size());
            const int media = static_cast<int>(clip % 2);
            EXPECT_EQ(video[static_cast<std::size_t>(start)], (CutShown{media, in}));
            EXPECT_EQ(video[static_cast<std::size_t>(end - 1)], (CutShown{media, out - 1}));
        }
        EXPECT_EQ(clip, bounds.size() - 1);
    }

    static std::filesystem::path folder_;
};

std::filesystem::path CutAgreement::folder_;

// Cut where a user cuts at a frame: its time on the store's grid, the
// nearest tick, which at 30 frames a second is a third of a tick off.
TEST_F(CutAgreement, SixtyCutsAtFrames) {
    std::mt19937 random(132);
    std::set<std::int64_t> frames;
    while (frames.size() < 60) {
        frames.insert(std::uniform_int_distribution<std::int64_t>(1, 1'199)(random));
    }
    std::vector<Ticks> cuts;
    for (const std::int64_t frame : frames) {
        cuts.push_back(quorel_time::ticks_from_seconds(static_cast<double>(frame) / kCutRate));
    }
    check(cuts);
}

TEST_F(CutAgreement, ThreeHundredCutsAnywhere) {
    std::mt19937 random(7);
    std::set<std::int64_t> ticks;
    while (ticks.size() < 300) {
        ticks.insert(std::uniform_int_distribution<std::int64_t>(1, kCutLength.value - 1)(random));
    }
    std::vector<Ticks> cuts;
    for (const std::int64_t tick : ticks) {
        cuts.push_back(Ticks{tick});
    }
    check(cuts);
}

}  // namespace
