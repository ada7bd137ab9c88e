// The mark that keeps a window out of the program's screen capture, read
// back from the X server.

#include <gtk/gtk.h>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "gtk_test_support.hpp"
#include "window/window.hpp"

namespace quorel_window::window {
namespace {

// The mark as the server holds it: its type and values, or nothing.
struct Mark {
    std::string type;
    std::vector<long> values;
    bool operator==(const Mark&) const = default;
};

std::optional<Mark> read_mark(GtkWidget* window) {
    GdkAtom type = GDK_NONE;
    gint format = 0;
    gint length = 0;
    guchar* data = nullptr;
    const gboolean found =
        gdk_property_get(gtk_widget_get_window(window), gdk_atom_intern(kExcludeFromCaptureProperty.data(), FALSE),
                         GDK_NONE, 0, 16, FALSE, &type, &format, &length, &data);
    if (found == FALSE || type == GDK_NONE) {
        g_free(data);
        return std::nullopt;
    }
    Mark mark;
    gchar* name = gdk_atom_name(type);
    mark.type = name;
    g_free(name);
    EXPECT_EQ(format, 32);
    const auto* values = reinterpret_cast<const long*>(data);
    mark.values.assign(values, values + length / static_cast<gint>(sizeof(long)));
    g_free(data);
    return mark;
}

TEST(ContentProtection, TheMarkIsThereBeforeMappingAndGoesWhenSwitchedOff) {
    ASSERT_EQ(quorel_gtk_test::ensure_display(), "");
    EXPECT_EQ(kExcludeFromCaptureProperty, "_QUOREL_EXCLUDE_FROM_CAPTURE");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const Mark marked{"CARDINAL", {1}};

    set_content_protection(GTK_WINDOW(window), true);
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
    for (const Step& step : steps) {
        SCOPED_TRACE(step.protect);
        set_content_protection(GTK_WINDOW(window), step.protect);
        EXPECT_EQ(read_mark(window), step.mark);
    }
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace quorel_window::window
