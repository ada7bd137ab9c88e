// Displays and windows: the naming and primary rules on plain RandR data,
// and the listing against an X server of the test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "quorel_capture/microphone_source.hpp"
#include "quorel_capture/screen_source.hpp"
#include "quorel_log_testing/capture.hpp"
#include "x_windows.hpp"

namespace {

namespace screen = quorel_capture::linux::capture::screen::source;
using quorel_capture::linux::ServerWatch;
using quorel_capture::linux::SharedSource;
using quorel_capture::linux::SourceKind;
using quorel_capture_test::TestWindows;
using quorel_capture_test::WindowSpec;
using screen::NativeScreenSource;
using screen::RandrMonitor;

// The defaults describe a monitor with no EDID name that is not flagged primary, so each case
// spells out just what it is about. Size and rate are the same for all monitors made here; the
// naming test reads the 60 back.
RandrMonitor monitor(std::string name, std::optional<std::string> edid_name = std::nullopt, bool primary = false) {
    RandrMonitor m;
    m.name = std::move(name);
    m.edid_name = std::move(edid_name);
    m.primary = primary;
    m.width = 1920;
    m.height = 1080;
    m.refresh_rate = 60;
    return m;
}

TEST(DisplayRules, PrimaryIsRandrsOrTheFirst) {
    struct Case {
        std::string name;
        std::vector<RandrMonitor> monitors;
        // The expected flag of each display, in the order of the monitors.
        std::vector<bool> primary;
    };
    const Case cases[] = {
        {"second flagged", {monitor("DP-1"), monitor("HDMI-1", std::nullopt, true)}, {false, true}},
        {"none flagged", {monitor("DP-1"), monitor("HDMI-1")}, {true, false}},
        {"one monitor", {monitor("DP-1")}, {true}},
        {"no monitor", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<bool> primary;
        for (const auto& display : screen::displays_from(c.monitors)) {
            primary.push_back(display.is_primary);
        }
        EXPECT_EQ(primary, c.primary);
    }
}

TEST(DisplayRules, NamesComeFromTheEdidElseTheMonitorElseDisplay) {
    struct Case {
        RandrMonitor monitor;
        std::string name;
    };
    // A name counts as missing when it is blank, yet a name that is used keeps its spaces, as "
    // Wide " does. An EDID name of blanks gives "Display" and not "DP-1": the monitor's own name
    // is tried when there is no EDID name at all.
    const Case cases[] = {
        {monitor("DP-1", "DELL U2720Q"), "DELL U2720Q"},
        {monitor("DP-1"), "DP-1"},
        {monitor("DP-1", " Wide "), " Wide "},
        {monitor("DP-1", "  "), "Display"},
        {monitor("", std::nullopt), "Display"},
        {monitor(" \t", std::nullopt), "Display"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.monitor.name + "/" + c.monitor.edid_name.value_or("-"));
        const auto displays = screen::displays_from({c.monitor});
        ASSERT_EQ(displays.size(), 1u);
        EXPECT_EQ(displays[0].name, c.name);
        // The id and the device name are the monitor's name untouched, even where the shown name
        // fell back: the monitor " \t" is shown as "Display" but keeps " \t" as its id.
        EXPECT_EQ(displays[0].id, c.monitor.name);
        EXPECT_EQ(displays[0].device_name, c.monitor.name);
        EXPECT_EQ(displays[0].refresh_rate, 60u);
    }
}

TEST(DisplayRules, EdidMonitorNameDescriptor) {
    // An EDID base block has 128 bytes. Its 18-byte descriptors start at 54, so the second is at
    // 72 and the third at 90; the tag is the fourth byte of each.
    std::string edid(128, '\0');
    // Descriptor 2 is a serial number (0xFF), descriptor 3 the name (0xFC),
    // ended by a line feed and padded with spaces.
    edid.replace(72, 18, std::string("\0\0\0\xFF\0" "ABC123\n      ", 18));
    // The length 18 must be given: without it the string would end at its first zero byte and be
    // empty. Five header bytes and 13 of text make the 18.
    edid.replace(90, 18, std::string("\0\0\0\xFC\0" "DELL U2720Q\n ", 18));
    EXPECT_EQ(screen::edid_monitor_name(edid), "DELL U2720Q");
    std::string full(edid);
    // Thirteen letters fill the text field and leave no room for a line feed, so the name has to
    // end where the descriptor does.
    full.replace(90, 18, std::string("\0\0\0\xFC\0" "ABCDEFGHIJKLM", 18));
    EXPECT_EQ(screen::edid_monitor_name(full), "ABCDEFGHIJKLM");
    std::string nameless(edid);
    // Byte 93 is the tag of the descriptor at 90 (90 + 3). The text is still there, but under
    // another tag it is not a name, and the serial number at 72 is not taken in its place.
    nameless[93] = '\xFE';
    EXPECT_EQ(screen::edid_monitor_name(nameless), std::nullopt);
    // The cut at 100 falls inside the name descriptor (90 to 107). A block this short gives no
    // name rather than the start of one.
    EXPECT_EQ(screen::edid_monitor_name(edid.substr(0, 100)), std::nullopt);
}

TEST(ScreenSource, FromSourceCopiesScreensAndRefusesOthers) {
    NativeScreenSource::Window window{"42", "Editor", 42, 1, 2, 3, 4};
    SharedSource shared = std::make_shared<NativeScreenSource>(window);
    auto copy = NativeScreenSource::from_source(shared);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(*copy, NativeScreenSource(window));
    // The flag of a screen kind is true for a window and false for a display.
    EXPECT_EQ(shared->kind(), SourceKind::screen(true));
    EXPECT_EQ(shared->name(), "Editor");
    SharedSource microphone =
        std::make_shared<quorel_capture::linux::capture::microphone::source::NativeMicrophoneSource>("m", "Mic",
                                                                                                     std::vector<quorel_capture::linux::capture::microphone::source::SupportedConfig>{});
    EXPECT_EQ(NativeScreenSource::from_source(microphone).error().message,
              "Failed to downcast source to NativeScreenSource");
}

// GoogleTest builds a new fixture for each test, so windows and watch state do not carry over from
// one test to the next. A failed assertion in SetUp keeps the test body from running.
class XServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
        ASSERT_TRUE(windows_.connected());
    }

    // Lists through enumerate and keeps the windows alone, keyed by title. The map sorts by title,
    // not by listing order, and of two windows with one title the first listed stays, so tests
    // give their windows different titles.
    std::map<std::string, NativeScreenSource::Window> listed_windows() {
        auto sources = screen::enumerate(watch_);
        EXPECT_TRUE(sources.has_value()) << sources.error().message;
        std::map<std::string, NativeScreenSource::Window> listed;
        // After a failed listing the expectation above has already failed the test; the empty list
        // lets the helper return normally.
        for (const SharedSource& source : sources.value_or(std::vector<SharedSource>{})) {
            auto screen_source = NativeScreenSource::from_source(source);
            if (const auto* window = std::get_if<NativeScreenSource::Window>(&screen_source->value())) {
                listed.emplace(window->title, *window);
            }
        }
        return listed;
    }

    TestWindows windows_;
    // The two texts are what the watch logs when the server is lost and when it returns; the last
    // test looks for them.
    ServerWatch watch_{std::string(screen::kTarget), "away", "back"};
};

TEST_F(XServer, TheDisplayComesFirstAndIsPrimary) {
    // With a window present the list has both kinds, so its front and its back can be told apart
    // below.
    windows_.create(WindowSpec{.net_wm_name = "After"});
    auto sources = screen::enumerate(watch_);
    ASSERT_TRUE(sources.has_value()) << sources.error().message;
    ASSERT_FALSE(sources->empty());
    auto first = NativeScreenSource::from_source(sources->front());
    const auto* display = std::get_if<NativeScreenSource::Display>(&first->value());
    ASSERT_NE(display, nullptr);
    EXPECT_TRUE(display->is_primary);
    EXPECT_EQ(display->width, 1280u);
    EXPECT_EQ(display->height, 800u);
    EXPECT_EQ(display->x, 0);
    EXPECT_EQ(display->id, display->device_name);
    EXPECT_FALSE(display->name.empty());
    EXPECT_EQ(sources->front()->kind(), SourceKind::screen(false));
    EXPECT_EQ(sources->back()->kind(), SourceKind::screen(true));
}

TEST_F(XServer, OnlyCapturableWindowsAreListed) {
    // A process id that differs from this one's. Windows carrying the lister's own id are left
    // out, as "Mine" is.
    const std::uint32_t other_pid = static_cast<std::uint32_t>(::getpid()) + 1;
    // With both titles set, _NET_WM_NAME wins: "Editor" must not show up in the list.
    const xcb_window_t editor = windows_.create(WindowSpec{.net_wm_name = "Éditeur", .wm_name = "Editor", .pid = other_pid});
    // The byte 0xE9 is é in Latin-1; the listing has to return it as UTF-8.
    windows_.create(WindowSpec{.wm_name = "Caf\xe9"});
    windows_.create(WindowSpec{});  // no title at all
    windows_.create(WindowSpec{.net_wm_name = "Dialog", .types = {"_NET_WM_WINDOW_TYPE_DIALOG"}});
    // The extents are left, right, top and bottom. The listed rectangle takes the frame in: x 50 -
    // 2 = 48, y 60 - 20 = 40, width 100 + 2 + 3 = 105, height 80 + 20 + 4 = 104.
    windows_.create(WindowSpec{.net_wm_name = "Framed", .x = 50, .y = 60, .width = 100, .height = 80,
                               .frame_extents = std::vector<std::uint32_t>{2, 3, 20, 4}});
    // Each of the next five windows has one trait that keeps it out: unmapped, override-redirect,
    // this process's id, the hidden state, the dock type.
    windows_.create(WindowSpec{.net_wm_name = "Unmapped", .mapped = false});
    windows_.create(WindowSpec{.net_wm_name = "Popup", .override_redirect = true});
    windows_.create(WindowSpec{.net_wm_name = "Mine", .pid = static_cast<std::uint32_t>(::getpid())});
    windows_.create(WindowSpec{.net_wm_name = "Minimised", .states = {"_NET_WM_STATE_HIDDEN"}});
    windows_.create(WindowSpec{.net_wm_name = "Panel", .types = {"_NET_WM_WINDOW_TYPE_DOCK"}});
    // The program's windows belong to another process than the one that
    // lists; the mark alone leaves them out.
    windows_.create(WindowSpec{.net_wm_name = "Teleprompter", .pid = other_pid, .exclude_from_capture = 1});
    // A mark of 0 is the same as no mark, so this window is listed.
    windows_.create(WindowSpec{.net_wm_name = "Unmarked", .pid = other_pid, .exclude_from_capture = 0});

    const auto listed = listed_windows();
    std::vector<std::string> titles;
    for (const auto& [title, window] : listed) {
        titles.push_back(title);
    }
    // The order is the map's, by bytes: the empty title first, and "Éditeur" last since its first
    // byte, 0xC3, is above every ASCII letter.
    EXPECT_EQ(titles, (std::vector<std::string>{"", "Café", "Dialog", "Framed", "Unmarked", "Éditeur"}));
    ASSERT_TRUE(listed.contains("Éditeur"));
    const auto& window = listed.at("Éditeur");
    EXPECT_EQ(window.id, std::to_string(editor));
    EXPECT_EQ(window.window, editor);
    EXPECT_EQ((std::vector<std::int64_t>{window.x, window.y, window.width, window.height}),
              (std::vector<std::int64_t>{10, 20, 300, 200}));
    ASSERT_TRUE(listed.contains("Framed"));
    const auto& framed = listed.at("Framed");
    EXPECT_EQ((std::vector<std::int64_t>{framed.x, framed.y, framed.width, framed.height}),
              (std::vector<std::int64_t>{48, 40, 105, 104}));
}

TEST_F(XServer, AWindowClosedWhileListedIsLeftOut) {
    const xcb_window_t before = windows_.create(WindowSpec{.net_wm_name = "Before"});
    const xcb_window_t closed = windows_.create(WindowSpec{.net_wm_name = "Closed"});
    const xcb_window_t after = windows_.create(WindowSpec{.net_wm_name = "After"});
    auto atoms = quorel_capture_test::x11::intern_atoms(windows_.connection());
    ASSERT_TRUE(atoms.has_value());
    // The window goes between the listing of the ids and the questions
    // about each.
    const std::vector<xcb_window_t> ids{before, closed, after};
    windows_.destroy(closed);
    // enumerate would fetch the ids itself, after the window had gone. Calling the second step
    // with ids collected earlier puts the closing between the two. The lost window is skipped
    // without failing the others, whose order stays.
    auto described = quorel_capture_test::x11::describe_windows(windows_.connection(), windows_.root(), *atoms, ids);
    ASSERT_TRUE(described.has_value()) << described.error().message;
    ASSERT_EQ(described->size(), 2u);
    EXPECT_EQ((*described)[0].title, "Before");
    EXPECT_EQ((*described)[1].title, "After");
}

TEST_F(XServer, TitlesThatAreNotUtf8AreDecodedLossilyAndKeepTheList) {
    // Bytes that are not UTF-8 where the window says they are, in either
    // title property.
    windows_.create(WindowSpec{.net_wm_name = "Bad \xff\xfe name"});
    const xcb_window_t declared = windows_.create(WindowSpec{});
    // E2 82 is the start of a three-byte character whose last byte is absent.
    windows_.set_text(declared, XCB_ATOM_WM_NAME, windows_.atom("UTF8_STRING"), "Half \xe2\x82");
    windows_.create(WindowSpec{.net_wm_name = "Good"});
    const auto listed = listed_windows();
    std::vector<std::string> titles;
    for (const auto& [title, window] : listed) {
        titles.push_back(title);
    }
    // Each undecodable byte becomes one U+FFFD, so the cut-off character gives two of them, not
    // one.
    EXPECT_EQ(titles, (std::vector<std::string>{"Bad \uFFFD\uFFFD name", "Good", "Half \uFFFD\uFFFD"}));
}

TEST_F(XServer, CursorCaptureNeedsXfixes4) {
    auto supported = screen::is_cursor_capture_supported();
    ASSERT_TRUE(supported.has_value()) << supported.error().message;
    EXPECT_TRUE(*supported);
}

TEST_F(XServer, NoReachableDisplayListsNothingAndWarnsOnChange) {
    auto& log = quorel_log::testing::captured_log();
    // Empties the captured log, so that lines of earlier tests are not counted below.
    log.take();
    // Copied into a string because the pointer from getenv may not survive the setenv that
    // follows.
    const std::string display = std::getenv("DISPLAY");
    ::setenv("DISPLAY", ":none", 1);
    // An unreachable server is an empty list, not an error. The second round shows that a lasting
    // outage is not logged again.
    for (int i = 0; i < 2; ++i) {
        auto sources = screen::enumerate(watch_);
        ASSERT_TRUE(sources.has_value());
        EXPECT_TRUE(sources->empty());
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    for (int i = 0; i < 2; ++i) {
        auto sources = screen::enumerate(watch_);
        ASSERT_TRUE(sources.has_value());
        EXPECT_FALSE(sources->empty());
    }
    std::vector<std::string> lines;
    for (const auto& line : log.take()) {
        if (line.target == screen::kTarget) {
            lines.push_back(std::string(quorel_log::level_name(line.level)) + " " + line.message);
        }
    }
    // Four listings give two lines, one for each change of state.
    EXPECT_EQ(lines, (std::vector<std::string>{"WARN away: cannot connect to the X display \":none\"", "INFO back"}));
}

}  // namespace
