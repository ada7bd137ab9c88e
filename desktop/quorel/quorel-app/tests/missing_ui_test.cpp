// A first run without the web UI beside the executable: the log says where
// the UI was looked for and what else to do, and the window shows a page
// saying the same instead of staying black. The executable is copied into a
// folder of the test's own, so no UI a developer put beside the build's
// executable can hide the case.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include "gtk_test_support.hpp"
#include "run_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;

// Pixels of the whole screen in the page's background grey (#f2f2f2): a
// black window, or a blank white web view, has none of them.
std::size_t page_pixels() {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (shot == nullptr) {
        return 0;
    }
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    std::size_t light = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
            const guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * channels;
            light += p[0] == 0xf2 && p[1] == 0xf2 && p[2] == 0xf2 ? 1 : 0;
        }
    }
    g_object_unref(shot);
    return light;
}

TEST(MissingUi, TheLogNamesTheFolderAndTheWindowShowsAPageSayingWhatToDo) {
    ASSERT_EQ(quorel_gtk_test::ensure_display(), "");
    TempDir home;
    quorel::testing::install_quorel_into(home.path() / "bin");
    const fs::path ui_folder = home.path() / "bin" / "resources" / "ui";

    auto env = quorel::testing::test_env(home.path());
    fs::create_directories(home.path() / "run");
    fs::permissions(home.path() / "run", fs::perms::owner_all);
    env["XDG_RUNTIME_DIR"] = (home.path() / "run").string();
    env["QUOREL_HEADLESS"] = "";
    env["DISPLAY"] = std::getenv("DISPLAY");

    const std::size_t before = page_pixels();
    LiveProcess main((home.path() / "bin" / "quorel").string(), {}, env);
    const std::string message = "No UI found: \"" + ui_folder.string() +
                                "\" holds no index.html. Put the web UI's files there, or start with --ui dev to load "
                                "it from the development server at http://localhost:34256/";
    // A page of 100 by 100 pixels at the least.
    constexpr std::size_t kPageArea = 100 * 100;
    bool logged = false;
    std::size_t after = before;
    for (const auto start = std::chrono::steady_clock::now();
         (!logged || after < before + kPageArea) && std::chrono::steady_clock::now() - start < 60s;) {
        main.wait_for_output("\n", 200ms, main.out().size());
        logged = (main.out() + main.err()).find(message) != std::string::npos;
        after = page_pixels();
    }
    EXPECT_TRUE(logged) << main.out() << main.err();
    EXPECT_GE(after, before + kPageArea) << "the window stayed dark";

    ::kill(main.pid(), SIGTERM);
    EXPECT_EQ(main.wait(60s), 0) << main.out() << main.err();
}

}  // namespace
