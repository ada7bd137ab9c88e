// The mark that keeps a window out of the program's screen capture, read
// back from the X server.

#include <gtk/gtk.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gtk_test_support.hpp"
#include "quorel_capture/capture.hpp"
#include "quorel_capture/screen_source.hpp"
#include "quorel_time/time.hpp"
#include "window/window.hpp"

namespace quorel_window::window {
namespace {

// The mark as the server holds it: its type and values, or nothing.
struct Mark {
    std::string type;
    // GDK hands back properties of format 32 as an array of C long, so an element takes 8 bytes on
    // 64-bit Linux although the server keeps 32 bits.
    std::vector<long> values;
    bool operator==(const Mark&) const = default;
};

// The window has to be realized first: before that gtk_widget_get_window() gives null and there is
// no X window to ask. Type and values are copied out, so the returned Mark owns its data.
std::optional<Mark> read_mark(GtkWidget* window) {
    GdkAtom type = GDK_NONE;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    // GDK_NONE as the requested type accepts a property of whatever type, so a mark stored under a
    // wrong type comes back and fails the comparison instead of looking absent.
    const gboolean found =
        gdk_property_get(gtk_widget_get_window(window), gdk_atom_intern(kExcludeFromCaptureProperty.data(), FALSE),
                         GDK_NONE, 0, 16, FALSE, &type, &format, &length, &data);
    // An absent property is told by its type staying GDK_NONE. g_free() takes null, so this path
    // needs no check of its own.
    if (found == FALSE || type == GDK_NONE) {
        g_free(data);
        return std::nullopt;
    }
    Mark mark;
    gchar* name = gdk_atom_name(type);
    mark.type = name;
    g_free(name);
    // An EXPECT, since gtest's ASSERT macros return void and cannot be used in a function with a
    // result; the code below still runs and frees the data.
    EXPECT_EQ(format, 32);
    const auto* values = reinterpret_cast<const long*>(data);
    // GDK counts the length in bytes of the long array, so a single value gives 8 / 8 = 1 element
    // on a 64-bit system.
    mark.values.assign(values, values + length / static_cast<gint>(sizeof(long)));
    g_free(data);
    return mark;
}

TEST(ContentProtection, TheMarkIsThereBeforeMappingAndGoesWhenSwitchedOff) {
    ASSERT_EQ(quorel_gtk_test::ensure_display(), "");
    EXPECT_EQ(kExcludeFromCaptureProperty, "_QUOREL_EXCLUDE_FROM_CAPTURE");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const Mark marked{"CARDINAL", {1}};

    // Asked for while the widget has no X window yet, so the request has to be remembered until
    // realizing creates one.
    set_content_protection(GTK_WINDOW(window), true);
    // Realizing creates the X window without mapping it, which gives a moment to read the mark
    // before anything can appear on the screen.
    gtk_widget_realize(window);
    EXPECT_FALSE(gtk_widget_get_mapped(window));
    EXPECT_EQ(read_mark(window), marked);

    gtk_widget_show(window);
    quorel_gtk_test::drain_events();
    EXPECT_EQ(read_mark(window), marked);

    struct Step {
        bool protect;
        std::optional<Mark> mark;
    };
    // Switched twice the same way, the mark stays single (or absent).
    const Step steps[] = {{false, std::nullopt}, {false, std::nullopt}, {true, marked}, {true, marked}};
    // The steps build on one another and on the marked window above: the first removes a mark that
    // is there, the second removes nothing, the third sets it anew.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.protect);
        set_content_protection(GTK_WINDOW(window), step.protect);
        EXPECT_EQ(read_mark(window), step.mark);
    }
    gtk_widget_destroy(window);
}

namespace capture = quorel_capture::linux::capture;
using namespace std::chrono_literals;

// Red and blue are equal, so the value reads the same whether the pixel's bytes are in RGBA or
// BGRA order.
constexpr std::uint32_t kMagenta = 0xFFFF00FFu;

// The root's pixel at (x, y) as the screen shows it now, read past any capture.
std::uint32_t screen_pixel(xcb_connection_t* c, std::int16_t x, std::int16_t y) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // xcb replies are allocated with malloc, hence std::free as the deleter. A failed request
    // gives a null reply and leaves the pixel at 0, returned as opaque black, which cannot pass
    // for kMagenta.
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, 1, 1, ~0u), nullptr), std::free);
    std::uint32_t pixel = 0;
    if (image && xcb_get_image_data_length(image.get()) >= 4) {
        std::memcpy(&pixel, xcb_get_image_data(image.get()), 4);
    }
    // The fourth byte of a 24-bit deep pixel is padding with no defined value, so it is forced to
    // 0xFF to compare with opaque colours.
    return pixel | 0xFF000000u;
}

// Whether the frame shows `colour` anywhere, every third pixel of every
// third row read: a popup is wider and taller than that.
bool frame_shows(const quorel_sample::VideoSample& frame, std::uint32_t colour) {
    // The data and the plane list stay in locals because `plane` and the row pointers refer into
    // them during the loops.
    const auto data = frame.data();
    const auto planes = data->view()->planes();
    const auto& plane = planes.at(0);
    for (std::uint32_t row = 0; row < frame.height(); row += 3) {
        // Rows are stepped by the plane's stride, which may exceed width * 4 when rows are padded.
        const std::uint8_t* pixels = plane.data.data() + std::size_t{row} * plane.bytes_per_row;
        for (std::uint32_t column = 0; column < frame.width(); column += 3) {
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, pixels + std::size_t{column} * 4, 4);
            if (pixel == colour) {
                return true;
            }
        }
    }
    return false;
}

// The popups a protected window's program opens while the display is
// recorded, a menu and a popup window as a tooltip is, are on the screen and
// in none of the frames, from the first one after they show.
TEST(ContentProtection, TheProgramsPopupsAreLeftOutOfARecording) {
    ASSERT_EQ(quorel_gtk_test::ensure_display(), "");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "menu, menuitem, #tip { background: #ff00ff; border: none; "
                                    "box-shadow: none; margin: 0; }",
                                    -1, nullptr);
    // User priority lies above the theme and the application's own styles, so the popups come out
    // in flat magenta whatever theme is installed.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_USER);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(window), 40, 40);
    gtk_window_set_default_size(GTK_WINDOW(window), 500, 400);
    set_content_protection(GTK_WINDOW(window), true);
    gtk_widget_show(window);
    quorel_gtk_test::drain_events();

    auto sources = capture::screen::source::enumerate();
    ASSERT_TRUE(sources);
    capture::CaptureOptions options;
    options.screen_capacity = 60;
    for (const auto& source : *sources) {
        if (source->id() == "screen") {
            options.screens.push_back({source, std::nullopt, false, 60});
        }
    }
    // Without exactly one source the recording would be empty or ambiguous, and finding no leak
    // would prove nothing.
    ASSERT_EQ(options.screens.size(), 1u);
    auto started = capture::start_in_pool(
        std::move(options), {.drop_delay_ms = 100, .name = "protectiontest-" + std::to_string(::getpid())});
    ASSERT_TRUE(started) << started.error().message;
    // Subscribed before the sessions start, so that the first frames already reach this receiver.
    auto screens = started->subscribe_screen();
    ASSERT_TRUE(started->start_sessions());
    // A connection of its own, apart from GTK's, for reading the screen; null arguments take the
    // display from the environment.
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> reader(xcb_connect(nullptr, nullptr), xcb_disconnect);

    GtkWidget* menu = gtk_menu_new();
    GtkWidget* item = gtk_menu_item_new_with_label("Cut");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    // For a GtkMenu this shows the items only; the menu itself stays hidden until it is popped up
    // below. Neither popup gets a set_content_protection() call here.
    gtk_widget_show_all(menu);
    gtk_menu_attach_to_widget(GTK_MENU(menu), window, nullptr);
    GtkWidget* tip = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_widget_set_name(tip, "tip");
    gtk_window_set_default_size(GTK_WINDOW(tip), 120, 30);
    // Clear of the protected window, which at its requested place and size ends at 540, 440, so
    // the tip's pixels are not mixed with it.
    gtk_window_move(GTK_WINDOW(tip), 700, 500);
    struct Popup {
        const char* name;
        std::function<void()> show;
        // A function rather than a pointer, because the GdkWindow may not exist until the popup is
        // shown; the loop asks again on each pass.
        std::function<GdkWindow*()> native;
    };
    const Popup popups[] = {
        {"menu",
         [&] {
             const GdkRectangle at{20, 20, 1, 1};
             gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(window), &at, GDK_GRAVITY_NORTH_WEST,
                                    GDK_GRAVITY_NORTH_WEST, nullptr);
         },
         [&] { return gtk_widget_get_window(gtk_widget_get_toplevel(menu)); }},
        {"popup window", [&] { gtk_widget_show(tip); }, [&] { return gtk_widget_get_window(tip); }},
    };
    for (const Popup& popup : popups) {
        SCOPED_TRACE(popup.name);
        // Taken before the popup is shown, so the first frame that could contain it is already
        // checked.
        const std::int64_t shown_at = quorel_time::Time::now().value().value;
        popup.show();
        // Every frame from before it showed to a few after it was seen drawn
        // on the screen (its middle in the popups' colour).
        std::optional<std::int64_t> seen_at;
        int after = 0;
        std::uint64_t frames = 0;
        std::uint64_t leaked = 0;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (after < 5 && std::chrono::steady_clock::now() < deadline) {
            // GTK maps and paints from its event loop, which runs only when drained here; without
            // this the popup would not get drawn while waiting.
            quorel_gtk_test::drain_events();
            if (GdkWindow* native = popup.native(); !seen_at && native != nullptr && gdk_window_is_viewable(native)) {
                int x = 0;
                int y = 0;
                gdk_window_get_origin(native, &x, &y);
                const int middle_x = x + gdk_window_get_width(native) / 2;
                const int middle_y = y + gdk_window_get_height(native) / 2;
                if (screen_pixel(reader.get(), static_cast<std::int16_t>(middle_x),
                                 static_cast<std::int16_t>(middle_y)) == kMagenta) {
                    seen_at = quorel_time::Time::now().value().value;
                }
            }
            auto packet = screens.try_recv();
            if (!packet) {
                // Lagged means frames were dropped unread, and a leak in one of them would go
                // unnoticed, so it ends the test. Other errors are taken as nothing to read yet.
                ASSERT_NE(packet.error().kind, quorel_async::broadcast::TryRecvError::Kind::Lagged);
                std::this_thread::sleep_for(2ms);
                continue;
            }
            const auto& frame = *std::get<capture::CapturePacket::Video>(packet->value).sample;
            // Frames still queued from before this popup, such as those of the previous round, are
            // not counted.
            if (frame.time().value < shown_at) {
                continue;
            }
            ++frames;
            leaked += frame_shows(frame, kMagenta);
            // Only frames later than the sighting count: with seen_at 1000, frames at 990 and 1000
            // are checked for leaks but only one at 1010 adds to `after`.
            after += seen_at && frame.time().value > *seen_at;
        }
        // A popup that was not drawn would be missing from the frames for the wrong reason, so the
        // sighting is required before the leak count means anything.
        ASSERT_TRUE(seen_at) << "the popup was not drawn";
        EXPECT_EQ(after, 5);
        EXPECT_EQ(leaked, 0u) << "of " << frames << " frames";
    }
    EXPECT_TRUE(started->stop());
    gtk_widget_destroy(tip);
    gtk_widget_destroy(menu);
    gtk_widget_destroy(window);
    // The provider applies to the whole screen, so leaving it would paint the menus of later tests
    // in this process magenta.
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css));
    g_object_unref(css);
}

}  // namespace
}  // namespace quorel_window::window
