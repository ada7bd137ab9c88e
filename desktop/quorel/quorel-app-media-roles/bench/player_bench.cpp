// A player media session decoding one 1920x1080 H.264 media at 60 frames a
// second into its pool at full speed (a consumer empties the video lane and
// asks for more at once), against the same decoder read straight into the
// same kind of pool; interleaved over three rounds, medians with their ratio.
// The pools reuse a buffer at once: at full speed the default second of
// delay would hold every frame of the media in shared memory.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_rounds.hpp"
#include "quorel_decode/decoder.hpp"
#include "quorel/service/services/player/session.hpp"

namespace {

using namespace quorel_media_tool::bench;
using quorel::service::services::player::session::decoder_loop;
using quorel::service::services::player::session::DecoderRequest;
using quorel_playback::channel::VideoSourceItem;

constexpr int kRounds = 3;
constexpr int kFrames = 300;

quorel_shared_pool::ProducerPool pool() {
    quorel_shared_pool::SharedPoolConfig config;
    config.drop_delay_ms = 0;
    config.name = "playerbench";
    return quorel_shared_pool::ProducerPool(config);
}

void decode_directly(const std::string& path) {
    auto decoder = quorel_decode::create_decoder({.path = path, .shared_pool = pool()});
    check(decoder.has_value(), "create_decoder");
    int frames = 0;
    while (true) {
        auto next = (*decoder)->next();
        check(next.has_value(), "next");
        if (!*next) {
            break;
        }
        frames += std::holds_alternative<std::shared_ptr<const quorel_sample::VideoSample>>(**next) ? 1 : 0;
    }
    check(frames == kFrames, "frame count " + std::to_string(frames));
}

void decode_through_session(const std::string& path) {
    auto [requests, receiver] = quorel_async::mpsc::channel<DecoderRequest>(8);
    auto [lane_tx, lane] = quorel_playback::channel::channel<VideoSourceItem>(30);
    const auto shared = pool();
    std::thread decoder([&shared, receiver = std::move(receiver)]() mutable {
        check(decoder_loop("bench", 0.0, shared, receiver, quorel_decode::create_decoder).has_value(), "decoder loop");
    });
    check(requests.blocking_send(DecoderRequest{DecoderRequest::RegisterVideoSource{lane_tx}}).has_value(), "register");
    check(requests.blocking_send(DecoderRequest{DecoderRequest::Load{path}}).has_value(), "load");
    int frames = 0;
    for (bool ended = false; !ended;) {
        auto items = lane.drain();
        check(items.has_value(), "lane");
        for (const auto& item : *items) {
            ended = ended || std::holds_alternative<VideoSourceItem::End>(item.value);
            frames += std::holds_alternative<VideoSourceItem::Frame>(item.value) ? 1 : 0;
        }
        if (!ended && !items->empty()) {
            check(requests.blocking_send(DecoderRequest{DecoderRequest::Request{0.0}}).has_value(), "request");
        } else if (!ended) {
            std::this_thread::yield();
        }
    }
    check(requests.blocking_send(DecoderRequest{DecoderRequest::Terminate{}}).has_value(), "terminate");
    decoder.join();
    check(frames == kFrames, "frame count " + std::to_string(frames));
}

}  // namespace

int main() {
    const std::filesystem::path folder = "/dev/shm/quorel-player-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "media.mp4").string();
    run_command(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=60:duration=5 -c:v libx264 -b:v 30M "
        "-pix_fmt yuv420p " +
        path);
    const auto [session, direct] = interleave(kRounds, [&] { decode_through_session(path); }, [&] { decode_directly(path); });
    std::printf(
        "1080p60 into the pool: media session %.2f s (%.0f frames/s), decoder alone %.2f s (%.0f frames/s), "
        "speed ratio %.2f\n",
        session, kFrames / session, direct, kFrames / direct, direct / session);
    std::filesystem::remove_all(folder);
    return 0;
}
