// A player's media session: the decoder loop over a scripted decoder on a
// thread of the test's own, and the session's requests on a runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "audio_block.hpp"
#include "plane_sample.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel/service/services/player/session.hpp"

namespace {

using namespace std::chrono_literals;
using quorel::service::services::player::session::decoder_loop;
using quorel::service::services::player::session::DecoderFactory;
using quorel::service::services::player::session::DecoderRequest;
using quorel::service::services::player::session::MediaSession;
using quorel_playback::channel::AudioSourceItem;
using quorel_playback::channel::VideoSourceItem;
namespace lane = quorel_playback::channel;

quorel_time::Time at(double seconds) { return quorel_time::Time{static_cast<std::int64_t>(seconds * 1000), 1000}; }

// A decoder over a script: 'v' a frame, 'a' a block, 'e' a read error, each
// at a time; seeking goes to the first item at or after the time.
struct Scripted {
    char kind;
    double time;
};

// Lets the tests fix exactly what is read. next_ is the read position, which seek sets and next()
// advances; hold_ blocks next() until its future is ready.
class ScriptedDecoder final : public quorel_decode::Decoder {
public:
    ScriptedDecoder(std::vector<Scripted> script, std::shared_future<void> hold)
        : script_(std::move(script)), hold_(std::move(hold)) {}

    std::expected<void, quorel_decode::DecodeError> seek(quorel_time::Ticks t) override {
        const double seconds = quorel_time::seconds(t);
        // Searching from the start lets a seek go backwards as well. Past the last item next_
        // equals the script's size, and next() then reports the end.
        next_ = 0;
        // The 1e-9 absorbs rounding from the conversion of ticks, so an item at the very time
        // sought is not passed over. With half_a_second(), 0.3 stops at index 6, the frame, and
        // the block at 0.3 follows.
        while (next_ < script_.size() && script_[next_].time < seconds - 1e-9) {
            ++next_;
        }
        return {};
    }
    std::expected<std::optional<quorel_decode::DecodedSample>, quorel_decode::DecodeError> next() override {
        hold_.wait();
        if (next_ >= script_.size()) {
            return std::nullopt;
        }
        // The position moves on before the kind is looked at, so a read error is met once and the
        // next read continues behind it.
        const Scripted item = script_[next_++];
        if (item.kind == 'e') {
            return std::unexpected(quorel_decode::DecodeError{"broken packet"});
        }
        if (item.kind == 'v') {
            std::shared_ptr<const quorel_sample::VideoSample> frame = std::make_shared<quorel_window::tool::PlaneSample>(
                quorel_sample::VideoSampleFormat::RGBA, 1, 1,
                std::vector<quorel_window::tool::OwnedPlane>{{{0, 0, 0, 255}, 4}}, at(item.time));
            return quorel_decode::DecodedSample(frame);
        }
        std::shared_ptr<const quorel_sample::AudioSample> block = std::make_shared<quorel_media_tool::BlockAudioSample>(
            quorel_sample::AudioSampleChannelLayout::mono(), 1000, 100, at(item.time), std::vector<float>(100, 0.0F));
        return quorel_decode::DecodedSample(block);
    }
    std::expected<quorel_time::Ticks, quorel_decode::DecodeError> duration() override {
        return quorel_time::Ticks{10'000};
    }
    void diagnostics() override {}

private:
    std::vector<Scripted> script_;
    std::size_t next_ = 0;
    std::shared_future<void> hold_;
};

// A future that is ready from the start. The shared state outlives the promise, and since the
// value was set first, the promise's destruction does not break it.
std::shared_future<void> released() {
    std::promise<void> promise;
    promise.set_value();
    return promise.get_future().share();
}

// The factory ignores its options, so a Load of any path succeeds and media.mp4 need not exist.
// Each decoder gets its own copy of the script and starts at its first item. With the default
// hold, reads never block.
DecoderFactory scripted(std::vector<Scripted> script, std::shared_future<void> hold = released()) {
    return [script = std::move(script), hold](quorel_decode::DecoderOptions)
               -> std::expected<std::unique_ptr<quorel_decode::Decoder>, quorel_decode::DecodeError> {
        return std::make_unique<ScriptedDecoder>(script, hold);
    };
}

// Frames and blocks every tenth of a second from 0 to 0.5.
std::vector<Scripted> half_a_second() {
    std::vector<Scripted> script;
    for (int i = 0; i <= 5; ++i) {
        script.push_back({'v', i / 10.0});
        script.push_back({'a', i / 10.0});
    }
    return script;
}

// "<seek id>:<time>" per item, "<seek id>:end" for an end.
template <class Item>
std::vector<std::string> drain(lane::Receiver<Item>& receiver) {
    std::vector<std::string> items;
    auto drained = receiver.drain();
    for (auto& item : drained.value()) {
        std::visit(
            [&items](const auto& value) {
                // An end item has no sample member, which the requires expression finds out at
                // compile time, so one lambda serves both kinds of item.
                if constexpr (requires { value.sample; }) {
                    // Undoes at(): a value of 300 becomes 0.3. This holds for the timescale of
                    // 1000 that the scripted samples carry, and fmt prints a whole number such as
                    // 0.0 as 0.
                    items.push_back(fmt::format("{}:{}", value.seek_id, value.sample->time().value / 1000.0));
                } else {
                    items.push_back(fmt::format("{}:end", value.seek_id));
                }
            },
            item.value);
    }
    return items;
}

bool logged(const std::vector<quorel_log::testing::CapturedLine>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The loop on a thread of its own, fed through its request channel.
class DecoderLoop : public ::testing::Test {
protected:
    // May be called again in one test, but after finish(): assigning to a thread that is still
    // joinable would terminate the program.
    void start(DecoderFactory factory, double start_offset = 0.0) {
        auto [sender, receiver] = quorel_async::mpsc::channel<DecoderRequest>(8);
        requests_.emplace(std::move(sender));
        thread_ = std::thread([this, factory = std::move(factory), start_offset,
                               receiver = std::move(receiver)]() mutable {
            result_ = decoder_loop("m1", start_offset, pool_, receiver, factory);
        });
    }
    void send(DecoderRequest request) { ASSERT_TRUE(requests_->blocking_send(std::move(request)).has_value()); }
    // Every request sent is handled once the loop has ended.
    std::expected<void, std::string> finish() {
        // Dropping the fixture's sender closes the channel, which is how the loop learns that
        // nothing more will come. Joining first could wait forever on a loop that has had no
        // Terminate.
        requests_.reset();
        thread_.join();
        return result_;
    }
    // A fatal assertion can leave a test before its finish(), and destroying a joinable
    // std::thread terminates the process.
    void TearDown() override {
        if (thread_.joinable()) {
            finish();
        }
    }

    quorel_shared_pool::ProducerPool pool_{quorel_shared_pool::SharedPoolConfig{}};
    std::optional<quorel_async::mpsc::Sender<DecoderRequest>> requests_;
    std::thread thread_;
    std::expected<void, std::string> result_;
};

TEST_F(DecoderLoop, ItemsCarryTheLastSeekPerformedAndEndVideoFirst) {
    (void)quorel_log::testing::captured_log().take();
    // Both lanes have room for the twelve items expected, and the audio lane keeps 3 of its 15
    // slots free, so no pass stops for want of space.
    auto [video_tx, video] = lane::channel<VideoSourceItem>(30);
    auto [audio_tx, audio] = lane::channel<AudioSourceItem>(15);
    start(scripted(half_a_second()));
    send({DecoderRequest::RegisterVideoSource{video_tx}});
    send({DecoderRequest::RegisterAudioSource{audio_tx}});
    // Before any load, seeks change nothing; afterwards seek id 0 is the
    // last one performed already.
    send({DecoderRequest::Seek{0.2, 3}});
    send({DecoderRequest::Load{"media.mp4"}});
    send({DecoderRequest::Seek{0.2, 0}});
    // Id 5 is new, so the decoder goes to 0.3 and the lanes get 0.3, 0.4, 0.5 and an end, marked
    // 5. The seek after it has the same id and is ignored, although its time differs.
    send({DecoderRequest::Seek{0.3, 5}});
    send({DecoderRequest::Seek{0.1, 5}});
    // At the end a request ends the lanes again.
    send({DecoderRequest::Request{0.6}});
    ASSERT_TRUE(finish().has_value());
    const std::vector<std::string> from_load{"0:0", "0:0.1", "0:0.2", "0:0.3", "0:0.4", "0:0.5", "0:end"};
    std::vector<std::string> expected = from_load;
    for (const char* item : {"5:0.3", "5:0.4", "5:0.5", "5:end", "5:end"}) {
        expected.push_back(item);
    }
    EXPECT_EQ(drain(video), expected);
    EXPECT_EQ(drain(audio), expected);
    EXPECT_TRUE(logged(quorel_log::testing::captured_log().take(),
                       "Decoder request channel closed, terminating decoder (media_id=m1)"));
}

// After a request at t, blocks before t are dropped and one at t is kept;
// frames are never dropped for their time, and without a video lane they
// are dropped with a warning while the audio lane fills.
TEST_F(DecoderLoop, TheAudioSkipPointAndALaneNotHeld) {
    (void)quorel_log::testing::captured_log().take();
    auto [audio_tx, audio] = lane::channel<AudioSourceItem>(4);
    start(scripted(half_a_second()));
    send({DecoderRequest::RegisterAudioSource{audio_tx}});
    send({DecoderRequest::Load{"media.mp4"}});
    send({DecoderRequest::Terminate{}});
    ASSERT_TRUE(finish().has_value());
    // The pass stops once fewer than 2 slots are free.
    EXPECT_EQ(drain(audio), (std::vector<std::string>{"0:0", "0:0.1", "0:0.2"}));
    const auto lines = quorel_log::testing::captured_log().take();
    EXPECT_TRUE(logged(lines, "No video source registered, ignoring decoder request (media_id=m1)"));
    EXPECT_TRUE(logged(lines, "Decoder termination request received, terminating decoder (media_id=m1)"));

    auto [audio_tx3, audio3] = lane::channel<AudioSourceItem>(15);
    start(scripted(half_a_second()));
    // Loaded with no lane held, the decoder is left at its start, and registering the lane sends
    // nothing by itself. The request then reads from 0, drops the blocks at 0, 0.1 and 0.2, and
    // keeps the one at 0.3.
    send({DecoderRequest::Load{"media.mp4"}});
    send({DecoderRequest::RegisterAudioSource{audio_tx3}});
    send({DecoderRequest::Request{0.3}});
    ASSERT_TRUE(finish().has_value());
    EXPECT_EQ(drain(audio3), (std::vector<std::string>{"0:0.3", "0:0.4", "0:0.5", "0:end"}));
    EXPECT_TRUE(logged(quorel_log::testing::captured_log().take(), "Skipping audio sample with time 0.2 (media_id=m1)"));
}

TEST_F(DecoderLoop, AReadErrorEndsTheLanesAndTheLoopServesOn) {
    (void)quorel_log::testing::captured_log().take();
    auto [video_tx, video] = lane::channel<VideoSourceItem>(30);
    auto [second_tx, second] = lane::channel<VideoSourceItem>(30);
    // The load sends the frame at 0 and, on the error, an end. The seek to 0.2 goes past the error
    // item, so the lane then gets that frame and a normal end.
    start(scripted({{'v', 0.0}, {'e', 0.1}, {'v', 0.2}}));
    send({DecoderRequest::RegisterVideoSource{video_tx}});
    send({DecoderRequest::RegisterVideoSource{std::move(second_tx)}});
    send({DecoderRequest::Load{"media.mp4"}});
    send({DecoderRequest::Seek{0.2, 2}});
    ASSERT_TRUE(finish().has_value());
    EXPECT_EQ(drain(video), (std::vector<std::string>{"0:0", "0:end", "2:0.2", "2:end"}));
    // The second lane's sender was dropped at once.
    EXPECT_FALSE(second.try_recv().has_value());
    const auto lines = quorel_log::testing::captured_log().take();
    EXPECT_TRUE(logged(lines, "Video source already registered, ignoring new registration (media_id=m1)"));
    EXPECT_TRUE(logged(lines, "Failed to read sample from decoder (media_id=m1), sending EOF to video and audio: "
                              "broken packet"));
}

TEST_F(DecoderLoop, TheStartOffsetMovesSessionTimes) {
    auto [video_tx, video] = lane::channel<VideoSourceItem>(30);
    start(scripted(half_a_second()), 0.2);
    send({DecoderRequest::RegisterVideoSource{video_tx}});
    send({DecoderRequest::Load{"media.mp4"}});
    // Session time 0.2 is file time 0.4 with the offset of 0.2, so the frames at 0.4 and 0.5 in
    // the file arrive as 0.2 and 0.3. The load in the same way starts at file time 0.2, sent as 0.
    send({DecoderRequest::Seek{0.2, 1}});
    ASSERT_TRUE(finish().has_value());
    EXPECT_EQ(drain(video), (std::vector<std::string>{"0:0", "0:0.1", "0:0.2", "0:0.3", "0:end", "1:0.2", "1:0.3",
                                                      "1:end"}));
}

TEST_F(DecoderLoop, FailuresEndTheLoop) {
    start(quorel_decode::create_decoder);
    send({DecoderRequest::Load{(std::filesystem::temp_directory_path() / "quorel-no-such-media.mp4").string()}});
    auto ended = finish();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().rfind("Failed to create decoder for new media: ", 0), 0u) << ended.error();

    auto [video_tx, video] = lane::channel<VideoSourceItem>(30);
    start(scripted(half_a_second()));
    send({DecoderRequest::RegisterVideoSource{video_tx}});
    {
        // Moving the receiver into a local that dies with the block closes the lane. The loop
        // finds out on its first send, in the pass that the load starts.
        auto gone = std::move(video);
    }
    send({DecoderRequest::Load{"media.mp4"}});
    ended = finish();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), "failed to send value on channel: channel closed");
}

// Lists the threads of this process, one name per line. Linux keeps at most 15 characters of a
// thread's name, so a session id looked for here must be at most 7 long to fit after "decoder-".
std::string thread_names() {
    std::string names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names += name + "\n";
    }
    return names;
}

// The condition is tried before the clock is looked at, so it runs at least once. It may have side
// effects: a test below uses it to run the runtime between polls.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A session whose decoder thread has ended refuses every request.
TEST(MediaSession, AfterItsThreadEndedEveryRequestFailsWithChannelClosed) {
    auto runtime = quorel_async::Runtime::current_thread("session-test");
    quorel_shared_pool::ProducerPool pool{quorel_shared_pool::SharedPoolConfig{}};
    auto created = MediaSession::create("abc", pool, 0.0, runtime.executor(), quorel_decode::create_decoder);
    ASSERT_TRUE(created.has_value()) << created.error();
    // A copy, so created still holds the session as well; both have to be reset before it is
    // released.
    auto session = *created;
    auto other = MediaSession::create("other", pool, 0.0, runtime.executor(), quorel_decode::create_decoder);
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(eventually([] { return thread_names().find("decoder-abc\n") != std::string::npos; }))
        << thread_names();
    // Succeeds because the request is merely queued; that the file is absent comes out on the
    // decoder thread.
    auto loaded = runtime.block_on(session->load("/nonexistent/media.mp4"));
    ASSERT_TRUE(loaded.has_value());
    // The failed load ends the thread ("Failed to run decoder: ...").
    ASSERT_TRUE(eventually([] { return thread_names().find("decoder-abc\n") == std::string::npos; }));
    // The other session's thread goes on.
    EXPECT_NE(thread_names().find("decoder-other\n"), std::string::npos) << thread_names();
    using Lane = quorel_playback::session::PlaybackLane;
    auto [video_tx, video] = lane::channel<VideoSourceItem>(30);
    auto [audio_tx, audio] = lane::channel<AudioSourceItem>(15);
    EXPECT_EQ(runtime.block_on(session->load("x")).error(), "channel closed");
    EXPECT_EQ(runtime.block_on(session->seek(Lane::Video, quorel_time::Ticks{10'000}, 1)).error().message, "channel closed");
    EXPECT_EQ(runtime.block_on(session->request(Lane::Video, quorel_time::Ticks{10'000})).error().message, "channel closed");
    EXPECT_EQ(runtime.block_on(session->register_sender(video_tx)).error().message, "channel closed");
    EXPECT_EQ(runtime.block_on(session->register_sender(audio_tx)).error().message, "channel closed");
    // Releasing it logs nothing more.
    (void)quorel_log::testing::captured_log().take();
    session.reset();
    created->reset();
    // An empty coroutine gives the runtime a turn, so that work left by the release can run before
    // the log is checked.
    runtime.block_on([]() -> boost::asio::awaitable<void> { co_return; }());
    EXPECT_TRUE(quorel_log::testing::captured_log().take().empty());
    other->reset();
    runtime.block_on([]() -> boost::asio::awaitable<void> { co_return; }());
    EXPECT_TRUE(eventually([] { return thread_names().find("decoder-other\n") == std::string::npos; }));
}

// Released while its request channel is full, the session's notice waits for
// a slot: the queued requests are handled first, then the thread ends.
TEST(MediaSession, TheTerminateNoticeWaitsBehindAFullChannel) {
    (void)quorel_log::testing::captured_log().take();
    auto runtime = quorel_async::Runtime::current_thread("session-test");
    quorel_shared_pool::ProducerPool pool{quorel_shared_pool::SharedPoolConfig{}};
    std::promise<void> hold;
    auto created = MediaSession::create("held", pool, 0.0, runtime.executor(),
                                        scripted({{'v', 0.0}}, hold.get_future().share()));
    ASSERT_TRUE(created.has_value());
    // Moved out of created, so that session is the single owner and its reset() really releases
    // the object.
    std::shared_ptr<MediaSession> session = std::move(*created);
    auto [video_tx, video] = lane::channel<VideoSourceItem>(30);
    using Lane = quorel_playback::session::PlaybackLane;
    ASSERT_TRUE(runtime.block_on(session->register_sender(video_tx)).has_value());
    // load() returns once the request is queued. The decoder thread takes it and stops in next(),
    // where it waits for hold.
    ASSERT_TRUE(runtime.block_on(session->load("media.mp4")).has_value());
    // The thread is held in the load's pass; eight requests fill the channel.
    runtime.block_on([](std::shared_ptr<MediaSession> held) -> boost::asio::awaitable<void> {
        // If the thread has not yet taken the earlier requests, a request waits for a slot, so
        // after the loop eight are left in the channel.
        for (int i = 0; i < 8; ++i) {
            auto requested = co_await held->request(Lane::Video, quorel_time::Ticks{});
            // EXPECT, not ASSERT: the fatal form contains a plain return, which a coroutine does
            // not allow.
            EXPECT_TRUE(requested.has_value());
        }
    }(session));
    session.reset();
    // The notice now waits on the runtime for a slot.
    runtime.block_on([]() -> boost::asio::awaitable<void> { co_return; }());
    // Released after the runtime's turn, so the notice has met a full channel before slots come
    // free.
    hold.set_value();
    std::vector<quorel_log::testing::CapturedLine> lines;
    // Each poll runs the runtime, or the waiting notice would never be sent, and gathers the
    // lines, as take() empties the log. Once the termination is logged, the requests before it
    // have been handled and the lane can be drained.
    ASSERT_TRUE(eventually([&] {
        runtime.block_on([]() -> boost::asio::awaitable<void> { co_return; }());
        for (auto& line : quorel_log::testing::captured_log().take()) {
            lines.push_back(line);
        }
        return logged(lines, "Decoder termination request received, terminating decoder (media_id=held)");
    }));
    // The load's pass and each of the eight requests ended the lane once.
    EXPECT_EQ(drain(video), (std::vector<std::string>{"0:0", "0:end", "0:end", "0:end", "0:end", "0:end", "0:end",
                                                      "0:end", "0:end", "0:end"}));
}

}  // namespace
