// The window manager with real WebKit windows, driven through the developer
// tool `quorel-window-sim` under an X server of its own (xvfb-run).

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gtk_test_support.hpp"
#include "window/window.hpp"

namespace quorel_window::window {
namespace {

// The inner single quotes keep the `-screen` options together as the one value of `-s` when a
// shell splits the command, and `-a` lets xvfb-run pick a free display number, so runs side by
// side do not collide. The two folder macros are pasted in unquoted, so a space in either would
// split the path.
const std::string kSim = "xvfb-run -a -s '-screen 0 1280x800x24' " + std::string(QUOREL_BIN_DIR) +
                         "/quorel-window-sim --ui-folder " + QUOREL_TEST_DATA_DIR + "/ui";

class WindowSim : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and
        // not a string literal. When it fails, ASSERT leaves SetUp at once and `folder_` stays
        // empty.
        char pattern[] = "/tmp/quorel-window-sim-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Runs the tool over `script`; returns its standard output and keeps its
    // standard error in `errors_`.
    std::string run(const std::string& script) {
        // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
        // A failed run therefore still hands its output back, and the test goes on to its own
        // checks.
        const auto result = quorel_gtk_test::run_tool(kSim, script, folder_);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.missed, std::vector<std::string>());
        errors_ = result.err;
        return result.out;
    }

    std::filesystem::path folder_;
    std::string errors_;
};

TEST_F(WindowSim, PagesTalkThroughTheBridgeAndRequestsReachTheWindows) {
    // Only one window is created, and it gets id 1, so ids 7, 9 and 42 stand for windows that do
    // not exist. The wait lines tie later commands to earlier effects: the message to the page is
    // sent after its report, and hiding comes after the resize and the refused navigation.
    // Backslashes in the raw strings are literal, since the echo is printed inside a JSON string
    // with its quotes escaped.
    const std::string output = run(
        R"({"command":"create_window","root":"main","title":"Sim","size":[320,240]})" "\n"
        R"({"command":"show","window":7})" "\n"
        R"({"command":"close","window":42})" "\n"
        // The page reports once its checks ran, and listens from then on.
        R"(wait-out "url":"checks:)" "\n"
        R"({"command":"send_ipc_message","window":null,"message":{"kind":"AudioStatsUpdate","peak":0.5}})" "\n"
        R"({"command":"send_ipc_message","window":9,"message":{"kind":"nowhere"}})" "\n"
        R"(wait-out echo:{\"kind\":\"AudioStatsUpdate\")" "\n"
        "wait-out event WindowResized 1 400 300\n"
        "wait-err Refused navigation out of the window's page\n"
        R"({"command":"hide","window":1})" "\n"
        R"({"command":"close","window":1})" "\n"
        "wait-out event WindowClosed 1\n"
        R"({"command":"exit"})" "\n");
    SCOPED_TRACE(output + "\n" + errors_);
    EXPECT_TRUE(output.starts_with("window 1\n"));
    // Closing an unknown id is still answered with a closed event, while showing an unknown id
    // only leaves the log line checked below.
    EXPECT_NE(output.find("event WindowClosed 42\n"), std::string::npos);
    EXPECT_NE(output.find(R"("url":"checks:ok")"), std::string::npos);
    EXPECT_NE(output.find(R"(echo:{\"kind\":\"AudioStatsUpdate\",\"peak\":0.5})"), std::string::npos);
    EXPECT_EQ(output.find("nowhere"), std::string::npos);
    EXPECT_NE(output.find("event WindowResized 1 400 300\n"), std::string::npos);
    // The later search starts at this position, so it proves that the close event follows the hide
    // event. The newline at the end keeps id 1 from matching a longer id.
    const std::size_t hidden = output.find("event WindowVisibilityChanged 1 false\n");
    EXPECT_NE(hidden, std::string::npos);
    EXPECT_NE(output.find("event WindowClosed 1\n", hidden), std::string::npos);
    EXPECT_NE(errors_.find("Requested show for unknown window id: 7"), std::string::npos);
    EXPECT_NE(errors_.find(R"(resource manager error: NotFound("no handler found"))"), std::string::npos);
    EXPECT_NE(errors_.find("Refused navigation out of the window's page: https://example.invalid/"),
              std::string::npos);
}

// With a 1200 by 800 window, centring gives (1920 - 1200) / 2 = 360 and (1080 - 800) / 2 = 140.
// Corners keep a margin of 40, so the right edge gives 1920 - 1200 - 40 = 680. The point 3200,1024
// is the far corner of the second monitor and still counts as on it; one pixel further falls back
// to the centre and sets `recentred`.
TEST(WindowHelpers, PlacementOnThePrimaryDisplay) {
    const Rect primary{0, 0, 1920, 1080};
    const Rect right{1920, 0, 1280, 1024};
    const Rect monitors[] = {primary, right};
    struct Case {
        WindowPosition position;
        std::int32_t x;
        std::int32_t y;
        bool recentred;
    };
    for (const Case& c : {
             Case{{WindowPosition::Anchor{WindowAnchor::Center}}, 360, 140, false},
             Case{{WindowPosition::Anchor{WindowAnchor::BottomRight}}, 680, 240, false},
             Case{{WindowPosition::Anchor{WindowAnchor::TopLeft}}, 40, 40, false},
             Case{{WindowPosition::Anchor{WindowAnchor::TopRight}}, 680, 40, false},
             Case{{WindowPosition::Anchor{WindowAnchor::BottomLeft}}, 40, 240, false},
             Case{{WindowPosition::TopCenter{}}, 360, 0, false},
             Case{{WindowPosition::Point{3200, 1024}}, 3200, 1024, false},
             Case{{WindowPosition::Point{3201, 10}}, 360, 140, true},
         }) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        auto placed = place(c.position, primary, monitors, 1200, 800);
        ASSERT_TRUE(placed.has_value());
        EXPECT_EQ(placed->x, c.x);
        EXPECT_EQ(placed->y, c.y);
        EXPECT_EQ(placed->recentred, c.recentred);
    }
    auto without = place({WindowPosition::Anchor{}}, std::nullopt, {}, 10, 10);
    EXPECT_EQ(without, std::unexpected(std::string("Failed to get primary monitor")));
}

TEST(WindowHelpers, TransparencyEdgesAndOrigins) {
    // Values outside 0 to 1 are clamped, and the fraction is cut off: 0.5 gives 127.5, hence 127.
    for (auto [t, alpha] : {std::pair{0.0, 255}, {0.5, 127}, {1.0, 0}, {-2.0, 255}, {3.0, 0}}) {
        EXPECT_EQ(transparency_alpha(t), alpha) << t;
    }
    struct Edges {
        std::int32_t x;
        std::int32_t y;
        Edge edge;
    };
    // The cases pin a border of eight pixels in a 200 by 300 window: 7 is inside it and 8 is not,
    // while on the far sides it begins at 192 and 292.
    for (const Edges& c : {Edges{3, 3, Edge::TopLeft}, Edges{8, 3, Edge::Top}, Edges{8, 100, Edge::None},
                           Edges{7, 100, Edge::Left}, Edges{199, 100, Edge::Right}, Edges{192, 299, Edge::BottomRight},
                           Edges{100, 292, Edge::Bottom}, Edges{0, 295, Edge::BottomLeft}}) {
        EXPECT_EQ(hit_edge(c.x, c.y, 200, 300, kResizeBorder), c.edge) << c.x << "," << c.y;
    }
    // At a width of 10 the left and right borders overlap at x = 5, and the expected answer is no
    // edge at all.
    EXPECT_EQ(hit_edge(5, 100, 10, 300, kResizeBorder), Edge::None);
    EXPECT_EQ(origin_of("quorel://app/index.html"), "quorel://app");
    EXPECT_EQ(origin_of("HTTP://localhost:5173/?x"), "http://localhost:5173");
    EXPECT_EQ(origin_of("about:blank"), "about:blank");
}

TEST(WindowHelpers, InitScriptFillsEveryPlaceholderButAMissingRoot) {
    const std::string with_root = init_script(true, "main", "1.2.3", "dev");
    for (std::string_view fragment : {R"("windows")", R"("1.2.3")", R"("dark")", R"("dev")", R"("main")"}) {
        EXPECT_NE(with_root.find(fragment), std::string::npos) << fragment;
    }
    EXPECT_EQ(with_root.find("###"), std::string::npos);
    const std::string without_root = init_script(false, std::nullopt, "1.2.3", "prod");
    // A missing root leaves its quoted placeholder in the script as it stands, while the other
    // values are still filled in.
    EXPECT_NE(without_root.find(R"("###ROOT###")"), std::string::npos);
    EXPECT_NE(without_root.find(R"("light")"), std::string::npos);
}

}  // namespace
}  // namespace quorel_window::window
