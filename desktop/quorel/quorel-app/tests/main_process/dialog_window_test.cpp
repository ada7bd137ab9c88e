// Under an X server of the test's own, the windowed main process shows the
// dialogs its page asks for: a page that posts "request.project.delete"
// twice gets two "Delete project?" boxes, and answering one OK and the other
// Cancel deletes exactly one of the two bundles.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gtk_test_support.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_persistence/project_database.hpp"
#include "run_process.hpp"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A window can be destroyed between the listing and the questions about it
// (the program's windows come and go while it starts): the question then
// fails, which is no fault of the test's, instead of ending the process.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The viewable top-level windows whose title is `title`.
std::vector<Window> windows_titled(Display* display, const std::string& title) {
    const XErrorHandler previous = XSetErrorHandler(ignore_x_error);
    std::vector<Window> found;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
        XSetErrorHandler(previous);
        return found;
    }
    const Atom name_atom = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable) {
            continue;
        }
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], name_atom, 0, 1024, False, utf8, &type, &format, &items, &after,
                               &data) == Success &&
            data != nullptr) {
            if (std::string(reinterpret_cast<const char*>(data), items) == title) {
                found.push_back(children[i]);
            }
            XFree(data);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    return found;
}

// Focuses the window and types one key into it, as a user would.
void press(Display* display, Window window, KeySym key) {
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    const KeyCode code = XKeysymToKeycode(display, key);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
}

fs::path make_bundle(const fs::path& folder, const std::string& id) {
    fs::create_directories(folder / "medias");
    auto database = quorel_store_persistence::project::open_database((folder / "project.qxproj").string());
    EXPECT_TRUE(database.has_value());
    quorel_store::Project project = quorel_store::Project::initial();
    project.id = id;
    project.name = "Untitled";
    EXPECT_TRUE(quorel_store_persistence::project::save_project(*database, project).has_value());
    return folder;
}

TEST(DialogWindows, TheWindowedProgramShowsAndHonoursItsDialogs) {
    const std::string server = quorel_gtk_test::ensure_server();
    ASSERT_TRUE(server.empty()) << server;
    quorel::testing::TempDir home;
    const fs::path first = make_bundle(home.path() / "First.qxprojbundle", "00000000-0000-4000-8000-0000000000a1");
    const fs::path second = make_bundle(home.path() / "Second.qxprojbundle", "00000000-0000-4000-8000-0000000000a2");

    // The program loads its page from beside the executable: a copy of it
    // with the test's page.
    const fs::path app = home.path() / "app";
    fs::create_directories(app / "resources" / "ui");
    quorel::testing::install_quorel_into(app);
    {
        std::ofstream page(app / "resources" / "ui" / "index.html");
        page << "<!doctype html><html><body><script>\n";
        for (const fs::path& bundle : {first, second}) {
            page << "window.quorel.ipc.send({kind: {kind: \"request.project.delete\", project_id: null, "
                    "project_path: \""
                 << bundle.string() << "\"}});\n";
        }
        page << "</script></body></html>\n";
    }
    auto env = quorel::testing::headless_main_env(home.path());
    env["QUOREL_HEADLESS"] = "";
    env["DISPLAY"] = std::getenv("DISPLAY");
    quorel::testing::LiveProcess main((app / "quorel").string(), {"main"}, env);

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    std::vector<Window> boxes;
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (boxes.size() < 2 && std::chrono::steady_clock::now() < until) {
        main.wait_for_output("\n", 100ms, main.out().size());
        boxes = windows_titled(display, "Delete project?");
    }
    ASSERT_EQ(boxes.size(), 2u) << main.out() << main.err();
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));

    // OK (the default button) on one, Escape (Cancel) on the other.
    press(display, boxes[0], XK_Return);
    press(display, boxes[1], XK_Escape);
    while ((!windows_titled(display, "Delete project?").empty() || (fs::exists(first) && fs::exists(second))) &&
           std::chrono::steady_clock::now() < until) {
        main.wait_for_output("\n", 100ms, main.out().size());
    }
    EXPECT_TRUE(windows_titled(display, "Delete project?").empty());
    EXPECT_NE(fs::exists(first), fs::exists(second)) << main.out() << main.err();
    XCloseDisplay(display);

    ::kill(main.pid(), SIGTERM);
    EXPECT_EQ(main.wait(60s), 0) << main.out() << main.err();
}

}  // namespace
