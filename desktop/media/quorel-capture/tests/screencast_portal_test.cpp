#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "quorel_capture/capture.hpp"
#include "quorel_capture/screencast_portal.hpp"
#include "screencast_server.hpp"
#include "waits.hpp"

namespace {

using namespace std::chrono_literals;
using quorel_capture::linux::capture::portal::Backend;
using quorel_capture::linux::capture::portal::PipeWireStream;
using quorel_capture::linux::capture::portal::ScreenCastRequest;
using quorel_capture::linux::capture::portal::SourceType;
using quorel_capture::linux::capture::portal::start_screen_cast;

TEST(ScreenCastPortal, TheBackendFollowsTheOverrideThenTheSessionType) {
    struct Case {
        std::map<std::string, std::string> environment;
        bool portal_present;
        std::optional<Backend> expected;
    };
    const std::vector<Case> cases{
        {{}, true, Backend::X11},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, true, Backend::Portal},
        {{{"XDG_SESSION_TYPE", "wayland"}}, true, Backend::Portal},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, false, Backend::X11},
        {{{"XDG_SESSION_TYPE", "x11"}}, true, Backend::X11},
        {{{"QUOREL_CAPTURE_BACKEND", "portal"}}, false, Backend::Portal},
        {{{"QUOREL_CAPTURE_BACKEND", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}}, true, Backend::X11},
        {{{"QUOREL_CAPTURE_BACKEND", "pipewire"}}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto chosen = quorel_capture::linux::capture::portal::choose_backend(
            c.environment, [&] { return c.portal_present; });
        ASSERT_EQ(chosen.has_value(), c.expected.has_value()) << testing::PrintToString(c.environment);
        if (chosen) {
            EXPECT_EQ(*chosen, *c.expected) << testing::PrintToString(c.environment);
        } else {
            EXPECT_NE(chosen.error().message.find("\"pipewire\""), std::string::npos) << chosen.error().message;
        }
    }
}

// Processes given one file take one path: the first decides and keeps its
// decision there, the later ones read it whatever their own environment
// would say.
TEST(ScreenCastPortal, ProcessesGivenOneFileShareTheFirstDecision) {
    using quorel_capture::linux::capture::portal::backend;
    const auto file = std::filesystem::temp_directory_path() / ("quorel-screen-path-" + std::to_string(::getpid()));
    const auto read = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ::setenv("QUOREL_SCREEN_PATH_FILE", file.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    ::setenv("QUOREL_CAPTURE_BACKEND", "x11", 1);
    EXPECT_EQ(backend(), Backend::X11);
    EXPECT_EQ(read(), "x11\n");
    ::setenv("QUOREL_CAPTURE_BACKEND", "portal", 1);
    EXPECT_EQ(backend(), Backend::X11);
    // A decision for the portal made elsewhere holds in an X11 session.
    std::ofstream(file) << "portal\n";
    ::unsetenv("QUOREL_CAPTURE_BACKEND");
    EXPECT_EQ(backend(), Backend::Portal);
    ::unsetenv("QUOREL_SCREEN_PATH_FILE");
    EXPECT_EQ(backend(), Backend::X11);
    std::filesystem::remove(file);
}

// The frames of one stream, as the consumer hands them over.
struct Frames {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PipeWireStream::Frame> frames;
    std::vector<std::array<std::uint8_t, 4>> first_pixels;
    bool pixels_uniform = true;
    std::optional<std::string> ended;

    PipeWireStream::OnFrame on_frame() {
        return [this](const PipeWireStream::Frame& frame) {
            std::lock_guard lock(mutex);
            for (std::uint32_t y = 0; y < frame.height; y += frame.height / 4 + 1) {
                for (std::uint32_t x = 0; x < frame.width; x += frame.width / 4 + 1) {
                    pixels_uniform = pixels_uniform && std::memcmp(frame.data + y * frame.stride + x * 4, frame.data, 3) == 0;
                }
            }
            first_pixels.push_back({frame.data[0], frame.data[1], frame.data[2], frame.data[3]});
            frames.push_back(frame);
            frames.back().data = nullptr;
            changed.notify_all();
        };
    }
    PipeWireStream::OnEnd on_end() {
        return [this](const std::string& reason) {
            std::lock_guard lock(mutex);
            ended = reason;
            changed.notify_all();
        };
    }
    template <typename Predicate>
    bool wait(Predicate predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return predicate(*this); });
    }
};

class ScreenCastPortalSession : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(server.error(), "");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", server.bus_address().c_str(), 1);
    }
    // Every session's thread has ended before the servers go.
    void TearDown() override { EXPECT_TRUE(quorel_capture_test::threads_ended("screen-capture-")); }

    quorel_screencast_test::ScreenCastServer server;
};

// Through the real portal front-end: the session's stream is the source's,
// its frames arrive whole and in order, and the restore token the portal
// gave brings the same choice back without asking.
TEST_F(ScreenCastPortalSession, StreamsTheChosenMonitorAndRestoresTheChoice) {
    std::string token;
    {
    auto session = start_screen_cast(ScreenCastRequest{SourceType::Monitor, std::nullopt});
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_EQ(session->streams().size(), 1u);
    EXPECT_EQ(session->streams()[0].width, 320);
    EXPECT_EQ(session->streams()[0].height, 240);
    auto fd = session->open_pipewire_remote();
    ASSERT_TRUE(fd) << fd.error().message;
    Frames frames;
    auto stream = PipeWireStream::open(*fd, session->streams()[0].node_id, frames.on_frame(), frames.on_end());
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_TRUE(frames.wait([](const Frames& f) { return f.frames.size() >= 10 || f.ended; }));
    stream->reset();
    ASSERT_FALSE(frames.ended) << *frames.ended;
    EXPECT_TRUE(frames.pixels_uniform);
    for (std::size_t i = 0; i < frames.frames.size(); ++i) {
        const auto& frame = frames.frames[i];
        EXPECT_EQ(frame.width, 320u);
        EXPECT_EQ(frame.height, 240u);
        EXPECT_GE(frame.stride, 320u * 4);
        EXPECT_EQ(frame.format, quorel_sample::VideoSampleFormat::BGRA);
        EXPECT_EQ(frames.first_pixels[i][1], 0x80);
        EXPECT_EQ(frames.first_pixels[i][2], 0xC0);
        if (i > 0) {
            EXPECT_GT(frame.time_nanos, frames.frames[i - 1].time_nanos);
            // Frames in the source's order; one may be skipped, none repeated.
            EXPECT_NE(frames.first_pixels[i][0], frames.first_pixels[i - 1][0]);
        }
    }

    ASSERT_TRUE(session->restore_token().has_value());
    token = *session->restore_token();
    }
    auto restored = start_screen_cast(ScreenCastRequest{SourceType::Monitor, token});
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(server.last_restore_data(), "the test monitor");
}

// A monitor's session of the portal on the environment's bus and a
// consumer of its stream into `frames`; `error` says why not.
struct MonitorStream {
    explicit MonitorStream(Frames& frames) {
        auto started = start_screen_cast(ScreenCastRequest{SourceType::Monitor, std::nullopt});
        if (!started) {
            error = started.error().message;
            return;
        }
        session.emplace(std::move(*started));
        auto fd = session->open_pipewire_remote();
        auto opened = fd ? PipeWireStream::open(*fd, session->streams()[0].node_id, frames.on_frame(), frames.on_end())
                         : std::unexpected(fd.error());
        if (!opened) {
            error = opened.error().message;
            return;
        }
        stream = std::move(*opened);
    }
    std::string error;
    std::optional<quorel_capture::linux::capture::portal::ScreenCastSession> session;
    std::unique_ptr<PipeWireStream> stream;
};

TEST_F(ScreenCastPortalSession, AStreamWhoseSourceGoesAwayEnds) {
    Frames frames;
    MonitorStream stream(frames);
    ASSERT_EQ(stream.error, "");
    ASSERT_TRUE(frames.wait([](const Frames& f) { return !f.frames.empty() || f.ended; }));
    server.stop_source();
    EXPECT_TRUE(frames.wait([](const Frames& f) { return f.ended.has_value(); }));
}

// A producer's format of no width and a height in the billions (or a side
// beyond 16384) ends the stream with the reason: its rows are never read.
TEST(ScreenCastPortalStream, AFormatOutOfBoundsEndsTheStream) {
    for (const auto& [width, height] : {std::pair<std::uint32_t, std::uint32_t>{0, 3'000'000'000u}, {16385, 16}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        quorel_screencast_test::ScreenCastServer server({.width = width, .height = height, .announce_size = false});
        ASSERT_EQ(server.error(), "");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", server.bus_address().c_str(), 1);
        Frames frames;
        MonitorStream stream(frames);
        ASSERT_EQ(stream.error, "");
        ASSERT_TRUE(frames.wait([](const Frames& f) { return f.ended.has_value() || !f.frames.empty(); }));
        stream.stream.reset();
        EXPECT_TRUE(frames.frames.empty());
        ASSERT_TRUE(frames.ended);
        EXPECT_EQ(*frames.ended, "the stream's size " + std::to_string(width) + "x" + std::to_string(height) +
                                     " is out of bounds");
    }
}

// A capture of the portal's display source: a frame a tick from the
// stream's newest, cropped to the region, in the asked format; the stream's
// end is an error packet of that source; the next capture of the source
// passes the portal's token back.
TEST_F(ScreenCastPortalSession, ACaptureTakesTheStreamsFramesUntilItEnds) {
    using namespace quorel_capture::linux::capture;
    const auto sources = portal::portal_sources({{"DP-1", "Studio monitor"}});
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0]->id(), "portal-DP-1");
    EXPECT_EQ(sources[0]->name(), "Studio monitor");
    EXPECT_EQ(sources[1]->id(), portal::kWindowSourceId);
    EXPECT_TRUE(sources[1]->kind().is_window);
    // The tokens are kept in a file of the user's alone.
    const auto tokens = std::filesystem::temp_directory_path() / ("quorel-portal-tokens-" + std::to_string(::getpid()));
    portal::keep_restore_tokens_in(tokens);
    const quorel_shared_pool::SharedPoolConfig pool{
        .drop_delay_ms = 100, .name = "portaltest-" + std::to_string(::getpid()), .delayed_drop = false};
    const CaptureOptions options{.screen_formats = {quorel_sample::VideoSampleFormat::RGBA},
                                 .screens = {{sources[0], ScreenCaptureRegion{10, 20, 100, 50}, true, 30}}};
    {
        auto capture = start_in_pool(options, pool);
        ASSERT_TRUE(capture) << capture.error().message;
        auto errors = capture->subscribe_errors();
        auto screens = capture->subscribe_screen();
        ASSERT_TRUE(capture->start_sessions());
        std::int64_t last = 0;
        for (int i = 0; i < 5; ++i) {
            auto packet = quorel_capture_test::next(screens, [](const CapturePacket&) { return true; });
            ASSERT_TRUE(packet);
            const auto& frame = std::get<CapturePacket::Video>(packet->value).sample;
            EXPECT_EQ(frame->width(), 100u);
            EXPECT_EQ(frame->height(), 50u);
            EXPECT_GT(frame->time().value, last);
            last = frame->time().value;
            const auto data = frame->data();
            const auto planes = data->view()->planes();
            // R, G, B, A: the source's red 0xC0 and green 0x80, opaque.
            EXPECT_EQ(planes.at(0).data[0], 0xC0);
            EXPECT_EQ(planes[0].data[1], 0x80);
            EXPECT_EQ(planes[0].data[3], 0xFF);
        }
        server.stop_source();
        auto error = quorel_capture_test::next(errors, [](const CaptureErrorPacket&) { return true; });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->source->id(), "portal-DP-1");
        EXPECT_TRUE(error->error->message.starts_with("Screen sharing stream ended")) << error->error->message;
    }
    EXPECT_TRUE(quorel_capture_test::threads_ended("screen-capture-"));
    std::ifstream kept(tokens);
    std::string line;
    ASSERT_TRUE(std::getline(kept, line));
    EXPECT_TRUE(line.ends_with(" portal-DP-1")) << line;
    EXPECT_EQ(std::filesystem::status(tokens).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::remove(tokens);
    // A second capture: the portal is handed the token.
    {
        auto again = start_in_pool(options, pool);
        ASSERT_TRUE(again) << again.error().message;
        // The portal is asked on the session's thread.
        EXPECT_TRUE(quorel_capture_test::eventually([&] { return server.last_restore_data() == "the test monitor"; }));
    }
    EXPECT_TRUE(quorel_capture_test::threads_ended("screen-capture-"));
}

// The user's refusal fails that source alone, with the reason, once the
// capture starts; the display source beside it records.
TEST_F(ScreenCastPortalSession, ACancelledChoiceFailsThatSourceWithTheReason) {
    using namespace quorel_capture::linux::capture;
    server.cancel_next_selection(static_cast<std::uint32_t>(portal::SourceType::Window));
    const auto sources = portal::portal_sources({});
    EXPECT_EQ(sources[0]->name(), "Display");
    auto capture = start_in_pool(
        {.screens = {{sources[1], std::nullopt, true, 30}, {sources[0], std::nullopt, true, 30}}},
        {.drop_delay_ms = 100, .name = "portaltest-" + std::to_string(::getpid()), .delayed_drop = false});
    ASSERT_TRUE(capture) << capture.error().message;
    auto errors = capture->subscribe_errors();
    auto screens = capture->subscribe_screen();
    ASSERT_TRUE(capture->start_sessions());
    auto error = quorel_capture_test::next(errors, [](const CaptureErrorPacket&) { return true; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->source->id(), portal::kWindowSourceId);
    EXPECT_EQ(error->error->message, "Screen sharing was cancelled");
    EXPECT_TRUE(quorel_capture_test::next(
        screens, [](const CapturePacket& packet) { return packet.source()->id() == "portal-display"; }));
    EXPECT_EQ(server.sessions_started(), 1);
}

// Answers a real portal never gives fail the start with the reason, never
// the process: a session named by anything but an object path (GLib makes
// no object path of it), a response of other arguments.
TEST(ScreenCastPortal, AMalformedAnswerFailsTheStartWithItsReason) {
    struct Case {
        std::string response;
        std::string reason;
    };
    for (const Case& c : {
             Case{"(uint32 0, {'session_handle': <'\u00e9'>})", "the portal named the session \"\u00e9\", not an object path"},
             Case{"(uint32 0, {'session_handle': <''>})", "the portal named the session \"\", not an object path"},
             Case{"(uint32 0, {'session_handle': <'/a/b-c'>})", "the portal named the session \"/a/b-c\", not an object path"},
             Case{"(uint32 0, {'session_handle': <uint32 7>})", "the portal named no session"},
             Case{"('oops',)", "the portal's answer was malformed"},
         }) {
        SCOPED_TRACE(c.response);
        quorel_screencast_test::FakePortal portal(c.response);
        ASSERT_EQ(portal.error(), "");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", portal.bus_address().c_str(), 1);
        const auto session = start_screen_cast(ScreenCastRequest{SourceType::Monitor, std::nullopt});
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().message, "Failed to create a screen sharing session: " + c.reason);
    }
}

}  // namespace
