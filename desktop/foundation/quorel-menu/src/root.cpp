// Root menus: their native menu, the windows they are attached to, pop-ups.

#include <cmath>
#include <cstring>

#include "quorel_log/log.hpp"
#include "record.hpp"

namespace quorel_menu {
namespace {

constexpr std::string_view kRootTarget = "quorel_menu::menu";

void on_window_finalized(gpointer data, GObject* window) {
    static_cast<detail::RootRecord*>(data)->windows.erase(reinterpret_cast<GtkWindow*>(window));
}

// Idle callback that ends a pop-up's hold on its window and record. The raw pointer is valid here
// because a release is queued only while popup_self keeps the record alive.
gboolean release_popup(gpointer data) {
    auto* record = static_cast<detail::RootRecord*>(data);
    // Cleared before the early return, so that the next deactivation of a menu shown again can
    // queue another release.
    record->release_pending = false;
    if (gtk_widget_get_visible(record->native)) {
        return G_SOURCE_REMOVE;  // shown again meanwhile
    }
    // The window goes first, while popup_self still holds the record: dropping the last reference
    // would run on_window_finalized, which writes to the record's map.
    if (record->popup_window != nullptr) {
        g_object_unref(record->popup_window);
        record->popup_window = nullptr;
    }
    // May end the record's life.
    const std::shared_ptr<detail::RootRecord> self = std::move(record->popup_self);
    return G_SOURCE_REMOVE;
}

// The chosen item is activated after the menu deactivates, so the pop-up's
// window and record are released once the loop is idle again.
void schedule_popup_release(detail::RootRecord* record) {
    // One idle source at a time is enough. Without popup_self there is nothing to release, which
    // also covers a deactivation while the destructor tears the menu down.
    if (record->release_pending || !record->popup_self) {
        return;
    }
    record->release_pending = true;
    g_idle_add(release_popup, record);
}

void on_menu_deactivate(GtkWidget*, gpointer data) {
    schedule_popup_release(static_cast<detail::RootRecord*>(data));
}

// Walks the whole subtree and removes one root's id from each item. Items shared with other roots
// keep those ids, so their accelerator rules still apply.
void forget_roots(detail::Container& container, std::uint32_t root) {
    for (const auto& child : container.children) {
        child->registrations.erase(root);
        forget_roots(child->submenu, root);
    }
}

bool prefers_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) {
        return false;
    }
    gboolean dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme_name, nullptr);
    // A high-contrast theme overrides the dark preference: "HighContrastInverse" contains the
    // substring, so the result is false even with the setting on.
    const bool high_contrast = theme_name != nullptr && std::strstr(theme_name, "HighContrast") != nullptr;
    g_free(theme_name);
    return dark != FALSE && !high_contrast;
}

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. The limits are tested before the
// cast because converting an out-of-range double to int is undefined; 1e12 gives 2147483647.
int round_to_int(double value) {
    const double rounded = std::round(value);
    if (rounded >= 2147483647.0) {
        return 2147483647;
    }
    if (rounded <= -2147483648.0) {
        // Written as a subtraction because the literal 2147483648 does not fit an int.
        return -2147483647 - 1;
    }
    return static_cast<int>(rounded);
}

}  // namespace

detail::RootRecord::~RootRecord() {
    for (const auto& [window, theme] : windows) {
        // The function and data must be the same pair that attach registered. A window that
        // outlives the menu would otherwise call back into a freed record.
        g_object_weak_unref(G_OBJECT(window), on_window_finalized, this);
    }
    // Items can outlive this menu through other handles, so their links to it are cut before the
    // native widgets go.
    forget_roots(container, numeric_id);
    if (native != nullptr) {
        detail::forget_native(container, native);
        gtk_widget_destroy(native);
        g_object_unref(native);
    }
}

Menu::Menu() : record_(std::make_shared<detail::RootRecord>()) {
    record_->numeric_id = next_numeric_id();
    record_->id = std::to_string(record_->numeric_id);
    record_->native = gtk_menu_new();
    // Turns the floating reference into one owned by the record, matched by the unref in the
    // destructor.
    g_object_ref_sink(record_->native);
    // The key and the signal below hold plain pointers without ownership; a shared_ptr stored
    // there would keep the record alive through its own menu.
    g_object_set_data(G_OBJECT(record_->native), detail::kRootKey, record_.get());
    g_signal_connect(record_->native, "deactivate", G_CALLBACK(on_menu_deactivate), record_.get());
    record_->container.natives.push_back(record_->native);
}

Menu::~Menu() = default;
Menu::Menu(Menu&&) noexcept = default;
Menu& Menu::operator=(Menu&&) noexcept = default;

const ItemId& Menu::id() const { return record_->id; }
std::uint32_t Menu::numeric_id() const { return record_->numeric_id; }

detail::Container& Menu::container() const { return record_->container; }
std::string_view Menu::log_target() const { return kRootTarget; }
std::vector<std::uint32_t> Menu::registrations() const { return {record_->numeric_id}; }

std::expected<void, MenuError> Menu::init_for_hwnd(GtkWindow* window) { return attach(window, BarTheme::Auto); }

// The lookup precedes any change, so a refused second call keeps the first theme and adds no
// second weak reference. Each map entry thus has one weak reference to undo.
std::expected<void, MenuError> Menu::attach(GtkWindow* window, BarTheme theme) {
    if (record_->windows.contains(window)) {
        return std::unexpected(MenuError{MenuError::Kind::AlreadyInitialized});
    }
    record_->windows.emplace(window, theme);
    g_object_weak_ref(G_OBJECT(window), on_window_finalized, record_.get());
    return {};
}

bool Menu::is_attached(GtkWindow* window) const { return record_->windows.contains(window); }

bool Menu::is_dark(GtkWindow* window) const {
    const auto found = record_->windows.find(window);
    // A window that is not attached is treated like one attached with Auto.
    switch (found == record_->windows.end() ? BarTheme::Auto : found->second) {
    case BarTheme::Dark: return true;
    case BarTheme::Light: return false;
    case BarTheme::Auto: return prefers_dark();
    }
    return false;
}

void Menu::show_context_menu_for_hwnd(GtkWindow* window, std::optional<PopupPosition> position) {
    detail::RootRecord& record = *record_;
    GdkWindow* surface = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (surface == nullptr) {
        quorel_log::warn(kRootTarget, "Cannot show a menu for a window that is not realized");
        return;
    }
    // Taken before the menu opens, so the pop-up survives the destruction of the Menu handle.
    if (!record.popup_self) {
        record.popup_self = record_;
    }
    if (record.popup_window != window) {
        if (record.popup_window != nullptr) {
            g_object_unref(record.popup_window);
        }
        record.popup_window = GTK_WINDOW(g_object_ref(window));
    }
    auto* menu = GTK_MENU(record.native);
    // GTK returns a copy, freed at the end. An explicit position skips the event, so the menu
    // opens at that point and not at the pointer.
    GdkEvent* event = position ? nullptr : gtk_get_current_event();
    if (event != nullptr && gdk_event_get_window(event) != nullptr) {
        gtk_menu_popup_at_pointer(menu, event);
    } else {
        // Falls back to one pixel at the window's origin when there is neither a position nor a
        // pointer device.
        GdkRectangle rect{0, 0, 1, 1};
        GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (position) {
            // GDK works in logical pixels: a physical 200, 100 at scale factor 2 becomes 100, 50.
            const double scale = position->unit == PopupPosition::Unit::Physical
                                     ? static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window)))
                                     : 1.0;
            rect.x = round_to_int(position->x / scale);
            rect.y = round_to_int(position->y / scale);
        } else if (pointer != nullptr) {
            gdk_window_get_device_position(surface, pointer, &rect.x, &rect.y, nullptr);
        }
        // Menus opened on request, not by an input event, get a press of
        // their own to grab the pointer with.
        GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
        // Freeing the event drops a reference to its window, so the event needs its own.
        trigger->button.window = GDK_WINDOW(g_object_ref(surface));
        trigger->button.time = GDK_CURRENT_TIME;
        trigger->button.x = rect.x;
        trigger->button.y = rect.y;
        trigger->button.button = 3;
        if (pointer != nullptr) {
            gdk_event_set_device(trigger, pointer);
        }
        gtk_menu_popup_at_rect(menu, surface, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
        gdk_event_free(trigger);
    }
    if (event != nullptr) {
        gdk_event_free(event);
    }
    // A menu that failed to open sends no deactivation, so the hold taken above is released from
    // here.
    if (!gtk_widget_get_visible(record.native)) {
        schedule_popup_release(&record);
    }
}

bool Menu::popup_visible() const { return gtk_widget_get_visible(record_->native) != FALSE; }

// True means the id was found, not that anything happened: a disabled item also returns true.
bool Menu::activate(std::string_view id) {
    GtkWidget* widget = detail::find_widget(record_->native, id);
    if (widget == nullptr) {
        return false;
    }
    gtk_menu_item_activate(GTK_MENU_ITEM(widget));
    return true;
}

}  // namespace quorel_menu
