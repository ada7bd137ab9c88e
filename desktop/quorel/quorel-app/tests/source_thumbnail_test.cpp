// The "source_thumbnail" task: its body over fake sources and screenshots,
// and the real task, through quorel-tasks and quorel-resource-probe, on an X
// server of the test's own.

#include "quorel/tasks/source_thumbnail.hpp"

#include <png.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "quorel_capture/screenshot.hpp"
#include "quorel_capture/source.hpp"
#include "run_process.hpp"
#include "test_source.hpp"
#include "xvfb_display.hpp"

namespace {

using namespace std::chrono_literals;
using quorel::tasks::source_thumbnail::Capture;
using quorel::testing::TestSource;
using quorel_capture::linux::SharedSource;
using quorel_capture::linux::SourceKind;
namespace screenshot = quorel_capture::linux::screenshot;

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int colour_type = -1;
    std::vector<std::uint8_t> rgb;

    Rgb at(std::uint32_t x, std::uint32_t y) const {
        const std::uint8_t* p = &rgb[(std::size_t{y} * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

std::uint32_t big_endian(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The header as the file states it (the signature, then IHDR's length,
// type, width, height, depth and colour type), and the pixels as libpng
// decodes them.
::testing::AssertionResult decode(const std::vector<std::uint8_t>& png, Decoded& out) {
    static const std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (png.size() < 33 || std::memcmp(png.data(), kSignature, 8) != 0 ||
        std::memcmp(png.data() + 12, "IHDR", 4) != 0) {
        return ::testing::AssertionFailure() << "no PNG header in " << png.size() << " bytes";
    }
    out.width = big_endian(png.data() + 16);
    out.height = big_endian(png.data() + 20);
    out.bit_depth = png[24];
    out.colour_type = png[25];
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
        return ::testing::AssertionFailure() << image.message;
    }
    image.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) == 0) {
        return ::testing::AssertionFailure() << image.message;
    }
    return ::testing::AssertionSuccess();
}

// A picture of 4-byte pixels in either order, with rows padded to `stride`.
class PaddedSample final : public quorel_sample::VideoSample, public quorel_sample::VideoSampleView {
public:
    PaddedSample(quorel_sample::VideoSampleFormat format, std::uint32_t width, std::uint32_t height,
                 std::uint32_t stride, std::vector<std::uint8_t> bytes)
        : format_(format), width_(width), height_(height), stride_(stride), bytes_(std::move(bytes)) {}

    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    quorel_time::Time time() const override { return {0, 1}; }
    std::unique_ptr<quorel_sample::VideoSampleData> data() const override {
        struct Data final : quorel_sample::VideoSampleData {
            explicit Data(const PaddedSample& sample) : sample(sample) {}
            std::unique_ptr<quorel_sample::VideoSampleView> view() const override {
                return std::make_unique<PaddedSample>(sample);
            }
            const PaddedSample& sample;
        };
        return std::make_unique<Data>(*this);
    }
    quorel_sample::VideoSampleFormat format() const override { return format_; }
    std::vector<quorel_sample::VideoSamplePlane> planes() const override { return {{bytes_, stride_}}; }

private:
    quorel_sample::VideoSampleFormat format_;
    std::uint32_t width_, height_, stride_;
    std::vector<std::uint8_t> bytes_;
};

TEST(SourceThumbnailPng, BothChannelOrdersGiveRgbAndPaddingIsSkipped) {
    // 3 x 2 pixels in rows of 16 bytes; the padding is 0xEE.
    std::vector<std::uint8_t> bytes(32, 0xEE);
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < 3; ++x) {
            std::uint8_t* p = &bytes[y * 16 + x * 4];
            p[0] = static_cast<std::uint8_t>(10 + x);
            p[1] = static_cast<std::uint8_t>(100 + y);
            p[2] = static_cast<std::uint8_t>(200 + x + y);
            p[3] = 0x7F;
        }
    }
    for (const auto format : {quorel_sample::VideoSampleFormat::BGRA, quorel_sample::VideoSampleFormat::RGBA}) {
        SCOPED_TRACE(std::string(quorel_sample::video_sample_format_name(format)));
        auto png = quorel::tasks::source_thumbnail::encode_png(PaddedSample(format, 3, 2, 16, bytes));
        ASSERT_TRUE(png.has_value()) << png.error();
        Decoded decoded;
        ASSERT_TRUE(decode(*png, decoded));
        EXPECT_EQ(decoded.width, 3u);
        EXPECT_EQ(decoded.height, 2u);
        EXPECT_EQ(decoded.bit_depth, 8);
        EXPECT_EQ(decoded.colour_type, PNG_COLOR_TYPE_RGB);
        for (std::uint32_t y = 0; y < 2; ++y) {
            for (std::uint32_t x = 0; x < 3; ++x) {
                const std::uint8_t* p = &bytes[y * 16 + x * 4];
                const Rgb expected =
                    format == quorel_sample::VideoSampleFormat::BGRA ? Rgb{p[2], p[1], p[0]} : Rgb{p[0], p[1], p[2]};
                EXPECT_EQ(decoded.at(x, y), expected) << x << "," << y;
            }
        }
    }
}

// A display 2561 x 5 pixels large, in a pattern that tells every pixel and
// channel apart: B = column, G = 40 x row, R = 7 x column (both mod 256).
std::vector<std::uint8_t> pattern(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &bytes[(std::size_t{y} * width + x) * 4];
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(40 * y);
            p[2] = static_cast<std::uint8_t>(7 * x);
            p[3] = 0xFF;
        }
    }
    return bytes;
}

Capture listing(std::vector<SharedSource> sources) {
    Capture capture = Capture::system();
    capture.sources = [sources]() -> std::expected<std::vector<SharedSource>, std::string> { return sources; };
    return capture;
}

TEST(SourceThumbnailBody, AnOddWidthDisplayIsHalvedWithTheFractionDropped) {
    const auto display = std::make_shared<TestSource>("screen-1", SourceKind::screen(false));
    Capture capture = listing({std::make_shared<TestSource>("screen-0", SourceKind::screen(false)), display});
    std::vector<std::string> asked;
    float scale = 0;
    capture.take = [&](const std::vector<SharedSource>& sources,
                       float s) -> std::expected<screenshot::Screenshots, std::string> {
        for (const auto& source : sources) {
            asked.push_back(source->id());
        }
        scale = s;
        return screenshot::Screenshots{{"screen-1", std::make_shared<const screenshot::ScreenshotSample>(
                                                        screenshot::scaled(pattern(2561, 5), 2561, 5, s))}};
    };
    auto png = quorel::tasks::source_thumbnail::thumbnail("screen-1", capture);
    ASSERT_TRUE(png.has_value()) << png.error();
    EXPECT_EQ(asked, std::vector<std::string>{"screen-1"});
    EXPECT_EQ(scale, 2.0f);
    Decoded decoded;
    ASSERT_TRUE(decode(*png, decoded));
    EXPECT_EQ(decoded.width, 1280u);
    EXPECT_EQ(decoded.height, 2u);
    EXPECT_EQ(decoded.colour_type, PNG_COLOR_TYPE_RGB);
    for (std::uint32_t y = 0; y < decoded.height; ++y) {
        for (std::uint32_t x = 0; x < decoded.width; ++x) {
            const Rgb expected{static_cast<std::uint8_t>(7 * 2 * x), static_cast<std::uint8_t>(40 * 2 * y),
                               static_cast<std::uint8_t>(2 * x)};
            ASSERT_EQ(decoded.at(x, y), expected) << x << "," << y;
        }
    }
}

TEST(SourceThumbnailBody, FailuresCarryTheirTexts) {
    const SharedSource display = std::make_shared<TestSource>("screen-1", SourceKind::screen(false));
    const SharedSource camera = std::make_shared<TestSource>("cam-1", SourceKind::camera());
    struct Case {
        std::string name;
        std::string source_id;
        Capture capture;
        std::string error;
    };
    Capture unreadable = listing({});
    unreadable.sources = []() -> std::expected<std::vector<SharedSource>, std::string> {
        return std::unexpected(std::string("lock error when reading sources"));
    };
    Capture failed_screenshot = listing({display});
    failed_screenshot.take = [](const std::vector<SharedSource>&,
                                float) -> std::expected<screenshot::Screenshots, std::string> {
        return screenshot::Screenshots{};
    };
    // A window of one pixel halves to nothing, which PNG cannot hold.
    Capture empty_picture = listing({display});
    empty_picture.take = [](const std::vector<SharedSource>&,
                            float s) -> std::expected<screenshot::Screenshots, std::string> {
        return screenshot::Screenshots{{"screen-1", std::make_shared<const screenshot::ScreenshotSample>(
                                                        screenshot::scaled(pattern(1, 1), 1, 1, s))}};
    };
    const Case cases[] = {
        {"unreadable registry", "screen-1", unreadable, "lock error when reading sources"},
        {"unknown id", "screen-2", listing({display, camera}), "Source not found"},
        {"ids compare exactly", "Screen-1", listing({display}), "Source not found"},
        // The real screenshot refuses it before it looks for a display.
        {"camera", "cam-1", listing({display, camera}), "Source is not a NativeScreenSource"},
        {"screenshot failed", "screen-1", failed_screenshot, "Unable to generate thumbnail for source screen-1"},
        {"encoder", "screen-1", empty_picture, "Invalid IHDR data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto png = quorel::tasks::source_thumbnail::thumbnail(c.source_id, c.capture);
        EXPECT_EQ(png ? std::string("a PNG") : png.error(), c.error);
    }
}

// A display of 1281 x 721 with two coloured windows on it, each colour's
// channels apart, and the display's source id.
class SourceThumbnailOnDisplay : public ::testing::Test {
protected:
    static constexpr std::uint32_t kWidth = 1281;
    static constexpr std::uint32_t kHeight = 721;

    void SetUp() override {
        ASSERT_NE(display.name, "") << display.server.err();
        id = display.display_id();
        ASSERT_NE(id, "");
        connection = xcb_connect(display.name.c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(connection), 0);
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        paint(0, 0, 700, 400, 0xC04010);
        paint(700, 400, 581, 321, 0x1080F0);
        xcb_flush(connection);
        // The server fills the windows when it maps them: wait for both
        // colours on the screen.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!(screen_at(10, 10) == Rgb{0xC0, 0x40, 0x10} && screen_at(1000, 600) == Rgb{0x10, 0x80, 0xF0})) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the windows never showed";
            std::this_thread::sleep_for(20ms);
        }
        env = quorel::testing::test_env(home.path());
        env["DISPLAY"] = display.name;
        env["PULSE_SERVER"] = "unix:" + (home.path() / "no-sound-server").string();
    }
    void TearDown() override {
        if (connection != nullptr) {
            xcb_disconnect(connection);
        }
    }

    // An override-redirect window (not a capture source) unless `client`.
    xcb_window_t paint(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height, std::uint32_t colour,
                       bool client = false) {
        const xcb_window_t window = xcb_generate_id(connection);
        const std::uint32_t values[] = {colour, client ? 0u : 1u};
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, x, y, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        if (client) {
            // What a window manager would list; there is none on this server.
            xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 7,
                                "Covered");
            xcb_intern_atom_reply_t* list =
                xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, 16, "_NET_CLIENT_LIST"), nullptr);
            if (list != nullptr) {
                xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, list->atom, XCB_ATOM_WINDOW, 32, 1,
                                    &window);
                std::free(list);
            }
        }
        xcb_map_window(connection, window);
        return window;
    }

    // The whole screen as the server holds it: B, G, R and one byte more
    // per pixel.
    std::vector<std::uint8_t> screen() const {
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, kWidth, kHeight, ~0u),
            nullptr);
        if (reply == nullptr) {
            return {};
        }
        const std::uint8_t* data = xcb_get_image_data(reply);
        std::vector<std::uint8_t> bytes(data, data + xcb_get_image_data_length(reply));
        std::free(reply);
        return bytes;
    }
    Rgb screen_at(std::uint32_t x, std::uint32_t y) const {
        const auto bytes = screen();
        if (bytes.size() != std::size_t{kWidth} * kHeight * 4) {
            return {};
        }
        const std::uint8_t* p = &bytes[(std::size_t{y} * kWidth + x) * 4];
        return {p[2], p[1], p[0]};
    }

    quorel::testing::XvfbDisplay display{"1281x721"};
    quorel::testing::TempDir home;
    std::map<std::string, std::string> env;
    std::string id;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
};

// The bytes of `"data":[…]` in a result line.
std::vector<std::uint8_t> data_of(const std::string& out, const std::string& line_start) {
    std::vector<std::uint8_t> bytes;
    const std::size_t line = out.find(line_start);
    const std::size_t data = line == std::string::npos ? line : out.find("\"data\":[", line);
    if (data == std::string::npos) {
        return bytes;
    }
    const char* p = out.c_str() + data + 8;
    while (*p != ']' && *p != '\0') {
        char* end = nullptr;
        const unsigned long value = std::strtoul(p, &end, 10);
        // Anything but a number ends the list, which then fails to decode.
        if (end == p) {
            break;
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
        p = *end == ',' ? end + 1 : end;
    }
    return bytes;
}

TEST_F(SourceThumbnailOnDisplay, TheTaskAnswersTheDisplayAtHalfSizeInRgb) {
    quorel::testing::LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-tasks", {}, env);
    tool.write_input(R"(source_thumbnail {"type":"SourceThumbnailTaskArgs","source_id":")" + id + "\"}\n");
    tool.write_input(R"(source_thumbnail {"type":"SourceThumbnailTaskArgs","source_id":"no-such-source"})"
                     "\n");
    tool.close_input();
    ASSERT_EQ(tool.wait(120s), 0) << tool.out() << tool.err();
    EXPECT_NE(tool.out().find(R"(error 2 {"Other":"Source not found"})"), std::string::npos) << tool.out();
    ASSERT_NE(tool.out().find(R"(result 1 {"type":"SourceThumbnailTaskResult","data":[)"), std::string::npos)
        << tool.out().substr(0, 2000) << tool.err();

    Decoded decoded;
    ASSERT_TRUE(decode(data_of(tool.out(), "result 1 "), decoded));
    EXPECT_EQ(decoded.colour_type, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(decoded.bit_depth, 8);
    ASSERT_EQ(decoded.width, 640u);
    ASSERT_EQ(decoded.height, 360u);
    EXPECT_EQ(decoded.at(5, 5), (Rgb{0xC0, 0x40, 0x10}));
    EXPECT_EQ(decoded.at(500, 300), (Rgb{0x10, 0x80, 0xF0}));
    // Every pixel is the screen's at twice its position.
    const auto bytes = screen();
    ASSERT_EQ(bytes.size(), std::size_t{kWidth} * kHeight * 4);
    for (std::uint32_t y = 0; y < decoded.height; ++y) {
        for (std::uint32_t x = 0; x < decoded.width; ++x) {
            const std::uint8_t* p = &bytes[(std::size_t{2 * y} * kWidth + 2 * x) * 4];
            ASSERT_EQ(decoded.at(x, y), (Rgb{p[2], p[1], p[0]})) << x << "," << y;
        }
    }
}

TEST_F(SourceThumbnailOnDisplay, AWindowShowsItselfWhereAnotherCoversIt) {
    const xcb_window_t covered = paint(100, 450, 200, 100, 0x30A050, true);
    paint(50, 430, 300, 150, 0xFFFFFF);
    xcb_flush(connection);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (screen_at(150, 500) != Rgb{0xFF, 0xFF, 0xFF}) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the cover never showed";
        std::this_thread::sleep_for(20ms);
    }
    quorel::testing::LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-tasks", {}, env);
    tool.write_input(R"(source_thumbnail {"type":"SourceThumbnailTaskArgs","source_id":")" + std::to_string(covered) +
                     "\"}\n");
    tool.close_input();
    ASSERT_EQ(tool.wait(120s), 0) << tool.out() << tool.err();
    Decoded decoded;
    ASSERT_TRUE(decode(data_of(tool.out(), "result 1 "), decoded)) << tool.out().substr(0, 2000) << tool.err();
    ASSERT_EQ(decoded.width, 100u);
    ASSERT_EQ(decoded.height, 50u);
    for (std::uint32_t y = 0; y < decoded.height; ++y) {
        for (std::uint32_t x = 0; x < decoded.width; ++x) {
            ASSERT_EQ(decoded.at(x, y), (Rgb{0x30, 0xA0, 0x50})) << x << "," << y;
        }
    }
}

TEST_F(SourceThumbnailOnDisplay, TheResourceProbeServesThePng) {
    quorel::testing::LiveProcess probe(std::string(QUOREL_BIN_DIR) + "/quorel-resource-probe", {}, env);
    probe.write_input("quorel://resource/source_thumbnail/" + id + "\n");
    probe.close_input();
    ASSERT_EQ(probe.wait(120s), 0) << probe.err();
    const std::string head =
        R"({"status":200,"headers":[["Content-Type","image/png"],["Access-Control-Allow-Origin","quorel://app"]],)"
        R"("body_bytes":)";
    EXPECT_EQ(probe.out().rfind(head, 0), 0u) << probe.out() << probe.err();
}

}  // namespace
