// What the tool cannot show: a progress channel nobody listens to any more,
// and a cancel. The rest of the muxer's cases run through `quorel-media mux`.

#include "quorel_muxer/muxer.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Progress after every sample: the first one sends it, however fast the
// machine. Set before any test runs, since the process reads the timings once.
[[maybe_unused]] const bool kProgressEverySample = ::setenv("QUOREL_TIMINGS", "mux_progress_interval=0ms", 1) == 0;

// A folder of the test's own holding "video.mp4", `seconds` long.
std::filesystem::path folder_with_video(const std::string& name, int seconds) {
    const auto folder = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x90:rate=30:duration=" +
                                std::to_string(seconds) + " -c:v libx264 -preset ultrafast " +
                                (folder / "video.mp4").string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    return folder;
}

TEST(Muxer, AProgressChannelWithoutReceiversFailsTheMuxing) {
    const auto folder = folder_with_video("quorel-muxer-test", 1);
    const std::string video = (folder / "video.mp4").string();
    auto [sender, receiver] = quorel_async::broadcast::channel<float>(8);
    { auto dropped = std::move(receiver); }
    const auto muxed = quorel_muxer::mux({.output_path = (folder / "out.mp4").string(),
                                          .video = quorel_muxer::MuxInput{video, 0.0},
                                          .progress = std::move(sender)});
    std::filesystem::remove_all(folder);
    ASSERT_FALSE(muxed.has_value());
    EXPECT_EQ(muxed.error().message, "channel closed");
}

// Cancelled while it runs (here from its first progress report), the
// muxing stops before its next sample and says so; the output has no
// trailer.
TEST(Muxer, ACancelStopsTheMuxingBeforeItsNextSample) {
    const auto folder = folder_with_video("quorel-muxer-cancel-test", 20);
    const std::string video = (folder / "video.mp4").string();
    auto [sender, receiver] = quorel_async::broadcast::channel<float>(1024);
    quorel_async::CancellationToken token;
    std::optional<float> first;
    std::jthread canceller([&receiver, &token, &first] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!first && std::chrono::steady_clock::now() < deadline) {
            auto value = receiver.try_recv();
            if (value) {
                first = *value;
            } else if (value.error().kind == quorel_async::broadcast::TryRecvError::Kind::Closed) {
                break;
            } else {
                std::this_thread::yield();
            }
        }
        token.cancel();
    });
    const auto muxed = quorel_muxer::mux({.output_path = (folder / "out.mp4").string(),
                                          .video = quorel_muxer::MuxInput{video, 0.0},
                                          .progress = std::move(sender),
                                          .cancel = token});
    canceller.join();
    std::ifstream out(folder / "out.mp4", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(folder);
    ASSERT_FALSE(muxed.has_value());
    EXPECT_TRUE(muxed.error().cancelled);
    EXPECT_EQ(muxed.error().message, "Cancelled");
    ASSERT_TRUE(first.has_value());
    EXPECT_LT(*first, 0.5F);
    EXPECT_EQ(bytes.find("moov"), std::string::npos);
}

}  // namespace
