// The program's own webview window (the window actor's main window, made by
// `quorel-window-sim --actors` over a green page) on an X server of the
// test's own, beside a plain window of another program: the capture probe's
// list and the source-detect service offer only the other window, and a
// display capture shows what lies under the program's window, while a
// screenshot of the same display shows the green page there.

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_process.hpp"
#include "text_match.hpp"
#include "xvfb_display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorel::testing::LiveProcess;

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The first mapped top-level window that carries the program's mark, as it
// lies on the screen.
std::optional<Rect> marked_window(xcb_connection_t* connection, xcb_window_t root) {
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, 28, "_QUOREL_EXCLUDE_FROM_CAPTURE"), nullptr);
    if (atom == nullptr || atom->atom == XCB_ATOM_NONE) {
        std::free(atom);
        return std::nullopt;
    }
    const xcb_atom_t mark = atom->atom;
    std::free(atom);
    std::optional<Rect> found;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (tree == nullptr) {
        return std::nullopt;
    }
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        xcb_get_property_reply_t* property = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, children[i], mark, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        const bool marked = property != nullptr && xcb_get_property_value_length(property) == 4;
        std::free(property);
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, children[i]), nullptr);
        const bool mapped = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!marked || !mapped) {
            continue;
        }
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, children[i]), nullptr);
        if (geometry != nullptr) {
            found = Rect{geometry->x, geometry->y, geometry->width, geometry->height};
        }
        std::free(geometry);
    }
    std::free(tree);
    return found;
}

// The names of the window sources in `text`, in order.
std::vector<std::string> window_names(const std::string& text) {
    std::vector<std::string> names;
    const std::regex entry(R"re(\{[^{}]*"kind":\{"Screen":\{"is_window":true\}\}[^{}]*\})re");
    const std::regex name(R"re("name":"([^"]*)")re");
    for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
        const std::string object = it->str();
        std::smatch match;
        names.push_back(std::regex_search(object, match, name) ? match[1].str() : std::string("?"));
    }
    return names;
}

TEST(ProgramWindows, StayOutOfTheSourceListsAndOfADisplayCapture) {
    quorel::testing::XvfbDisplay display("800x600");
    ASSERT_NE(display.name, "") << display.server.err();
    const std::string display_id = display.display_id();
    ASSERT_NE(display_id, "");
    quorel::testing::TempDir home;
    auto env = quorel::testing::test_env(home.path());
    env["DISPLAY"] = display.name;
    // No sound server: only the display and its windows are listed.
    env["PULSE_SERVER"] = "unix:" + (home.path() / "no-sound-server").string();

    // The window actor's fixture page on a green ground.
    const fs::path ui = home.path() / "ui";
    fs::create_directories(ui);
    fs::copy_file(fs::path(QUOREL_TEST_DATA_DIR) / "window_actor_ui" / "page.js", ui / "page.js");
    std::ofstream(ui / "index.html")
        << "<!doctype html><html><head><meta charset=\"utf-8\"><style>html,body{margin:0;height:100%;"
           "background:#00ff00}</style></head><body><script src=\"page.js\"></script></body></html>\n";
    LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-window-sim", {"--actors", "--ui-folder", ui.string()}, env);
    sim.write_input("{\"op\":\"create_main_window\"}\n");
    ASSERT_TRUE(sim.wait_for_output(R"("url":"main:StoreSnapshot:0")", 120s)) << sim.out() << sim.err();

    // Another program's window, unmarked, in the top left corner.
    xcb_connection_t* connection = xcb_connect(display.name.c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_window_t other = xcb_generate_id(connection);
    const std::uint32_t red = 0xFF0000;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, other, root, 0, 0, 120, 90, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, &red);
    const std::string title = "Another program";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, other, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_map_window(connection, other);
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    const auto program = marked_window(connection, root);
    // The other window lives as long as its connection.
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> other_program(connection, &xcb_disconnect);
    ASSERT_TRUE(program) << "the main window carries no mark";
    // A point of the program's window on the screen, clear of the other.
    const int x = std::clamp(program->x + program->width / 2, 200, 780);
    const int y = std::clamp(program->y + program->height / 2, 150, 580);
    ASSERT_TRUE(x >= program->x && x < program->x + program->width && y >= program->y &&
                y < program->y + program->height)
        << program->x << "," << program->y << " " << program->width << "x" << program->height;

    LiveProcess list(std::string(QUOREL_BIN_DIR) + "/quorel-capture-probe", {"list"}, env);
    ASSERT_EQ(list.wait(60s), 0) << list.out() << list.err();
    EXPECT_EQ(window_names(list.out()), std::vector<std::string>{title}) << list.out();

    LiveProcess detect(std::string(QUOREL_BIN_DIR) + "/quorel-ipc", {"spawn", "source_detect", "{}"}, env);
    ASSERT_TRUE(detect.wait_for_output("message {\"SourcesUpdated\":", 60s)) << detect.out() << detect.err();
    ASSERT_TRUE(detect.wait_for_output("\n", 60s, detect.out().find("message {\"SourcesUpdated\":")));
    const std::string detected = detect.out().substr(detect.out().find("message {\"SourcesUpdated\":"));
    EXPECT_EQ(window_names(detected.substr(0, detected.find('\n'))), std::vector<std::string>{title}) << detected;
    detect.close_input();
    EXPECT_EQ(detect.wait(30s), 0) << detect.out();

    // The screenshot shows the page where the program's window is: the
    // window is on the screen, drawn.
    const fs::path shots = home.path() / "shots";
    fs::create_directories(shots);
    LiveProcess screenshot(std::string(QUOREL_BIN_DIR) + "/quorel-capture-probe",
                           {"screenshot", "1", shots.string(), display_id}, env);
    ASSERT_EQ(screenshot.wait(60s), 0) << screenshot.out() << screenshot.err();
    std::ifstream ppm(shots / (display_id + ".ppm"), std::ios::binary);
    std::string magic;
    int width = 0;
    int height = 0;
    int depth = 0;
    ppm >> magic >> width >> height >> depth;
    ppm.get();
    const std::string pixels((std::istreambuf_iterator<char>(ppm)), std::istreambuf_iterator<char>());
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(width) * height * 3) << magic << " " << width << "x" << height;
    const auto* shown = reinterpret_cast<const unsigned char*>(pixels.data()) + (std::size_t(y) * width + x) * 3;
    EXPECT_TRUE(shown[0] < 40 && shown[1] > 215 && shown[2] < 40)
        << int(shown[0]) << "," << int(shown[1]) << "," << int(shown[2]);

    // A capture of the display: none of the page's green at that point in
    // any frame.
    LiveProcess capture(std::string(QUOREL_BIN_DIR) + "/quorel-capture-probe",
                        {"capture", "1", "--pixel", std::to_string(x) + "," + std::to_string(y),
                         R"({"source":")" + display_id + R"(","capture_cursor":false})"},
                        env);
    ASSERT_EQ(capture.wait(60s), 0) << capture.out() << capture.err();
    const auto frames = quorel::testing::search_all(capture.out(), R"(video \S+ \d+ \d+ (\S+) \d+ -?\d+ ([0-9a-f]{8}))");
    ASSERT_FALSE(frames.empty()) << capture.out();
    for (const auto& frame : frames) {
        const std::string& format = frame[1];
        const std::string& hex = frame[2];
        // Green is the second byte in both orders.
        const int green = std::stoi(hex.substr(2, 2), nullptr, 16);
        const int outer = std::stoi(hex.substr(format == "BGRA" ? 0 : 4, 2), nullptr, 16);
        EXPECT_FALSE(green > 215 && outer < 40) << format << " " << hex;
    }
    EXPECT_EQ(capture.err().find("windows may appear in display recordings"), std::string::npos) << capture.err();

    sim.write_input("{\"op\":\"exit\"}\n");
    sim.close_input();
    EXPECT_EQ(sim.wait(60s), 0) << sim.err();
}

}  // namespace
