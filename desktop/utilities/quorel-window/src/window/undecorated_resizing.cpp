#include "window/undecorated_resizing.hpp"

#include <array>
#include <utility>

#include "window/window.hpp"

namespace quorel_window::undecorated_resizing {
namespace {

constexpr char kRingKey[] = "quorel-resize-ring";

using window::Edge;

Edge edge_under_pointer(GtkWindow* window, double x_root, double y_root) {
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk_window == nullptr) {
        return Edge::None;
    }
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(gdk_window, &origin_x, &origin_y);
    return window::hit_edge(static_cast<std::int32_t>(x_root) - origin_x, static_cast<std::int32_t>(y_root) - origin_y,
                            gtk_widget_get_allocated_width(GTK_WIDGET(window)),
                            gtk_widget_get_allocated_height(GTK_WIDGET(window)), window::kResizeBorder);
}

std::pair<GdkWindowEdge, const char*> toolkit_edge(Edge edge) {
    switch (edge) {
        case Edge::Left: return {GDK_WINDOW_EDGE_WEST, "w-resize"};
        case Edge::Right: return {GDK_WINDOW_EDGE_EAST, "e-resize"};
        case Edge::Top: return {GDK_WINDOW_EDGE_NORTH, "n-resize"};
        case Edge::TopLeft: return {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"};
        case Edge::TopRight: return {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"};
        case Edge::Bottom: return {GDK_WINDOW_EDGE_SOUTH, "s-resize"};
        case Edge::BottomLeft: return {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"};
        case Edge::BottomRight: return {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"};
        case Edge::None: break;
    }
    return {GDK_WINDOW_EDGE_SOUTH_EAST, "default"};
}

gboolean on_motion(GtkWidget* strip, GdkEventMotion* event, gpointer data) {
    GtkWindow* window = GTK_WINDOW(data);
    const Edge edge = edge_under_pointer(window, event->x_root, event->y_root);
    // A window that may not be resized keeps the pointer as it is.
    const char* name = gtk_window_get_resizable(window) && edge != Edge::None ? toolkit_edge(edge).second : "default";
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(strip), name);
    gdk_window_set_cursor(event->window, cursor);
    if (cursor != nullptr) {
        g_object_unref(cursor);
    }
    return TRUE;
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    GtkWindow* window = GTK_WINDOW(data);
    if (event->button != 1 || event->type != GDK_BUTTON_PRESS || !gtk_window_get_resizable(window)) {
        return TRUE;
    }
    const Edge edge = edge_under_pointer(window, event->x_root, event->y_root);
    if (edge != Edge::None) {
        gtk_window_begin_resize_drag(window, toolkit_edge(edge).first, static_cast<gint>(event->button),
                                     static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                     event->time);
    }
    return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    for (GtkWidget* strip : *static_cast<std::array<GtkWidget*, 4>*>(data)) {
        gtk_widget_set_visible(strip, !maximized);
    }
    return FALSE;
}

}  // namespace

void install(GtkWindow* window, GtkOverlay* overlay) {
    if (g_object_get_data(G_OBJECT(window), kRingKey) != nullptr) {
        return;
    }
    auto* strips = new std::array<GtkWidget*, 4>{};
    struct Placement {
        GtkAlign horizontal;
        GtkAlign vertical;
        gint width;
        gint height;
    };
    const Placement placements[4] = {
        {GTK_ALIGN_FILL, GTK_ALIGN_START, -1, window::kResizeBorder},
        {GTK_ALIGN_FILL, GTK_ALIGN_END, -1, window::kResizeBorder},
        {GTK_ALIGN_START, GTK_ALIGN_FILL, window::kResizeBorder, -1},
        {GTK_ALIGN_END, GTK_ALIGN_FILL, window::kResizeBorder, -1},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        GtkWidget* strip = gtk_event_box_new();
        // Input only: the page shows through the ring.
        gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
        gtk_event_box_set_above_child(GTK_EVENT_BOX(strip), TRUE);
        gtk_widget_set_halign(strip, placements[i].horizontal);
        gtk_widget_set_valign(strip, placements[i].vertical);
        gtk_widget_set_size_request(strip, placements[i].width, placements[i].height);
        gtk_widget_add_events(strip, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
        g_signal_connect(strip, "motion-notify-event", G_CALLBACK(on_motion), window);
        g_signal_connect(strip, "button-press-event", G_CALLBACK(on_press), window);
        gtk_overlay_add_overlay(overlay, strip);
        (*strips)[i] = strip;
    }
    g_object_set_data_full(G_OBJECT(window), kRingKey, strips,
                           [](gpointer data) { delete static_cast<std::array<GtkWidget*, 4>*>(data); });
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), strips);
}

}  // namespace quorel_window::undecorated_resizing
