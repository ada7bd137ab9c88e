/*
 * Drives menus through the public handles and checks what reaches the GTK widgets, the log and the
 * event channel. The tests change a menu, then compare its native entries with the expected texts
 * and states, since model and widgets must agree. Activations are read back through the fixture,
 * which runs pending GTK events before it collects ids. Logs, events and GTK settings are shared
 * by the whole process, so the fixture empties the first two before each test and a test that
 * changes a setting puts it back.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "gtk_test_support.hpp"
#include "quorel_menu/menu.hpp"

namespace quorel_menu {
namespace {

class NativeMenuTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(quorel_gtk_test::ensure_display(), ""); }
    void SetUp() override {
        quorel_gtk_test::take_logs();
        // The channel outlives a single test, so events left by an earlier one are thrown away
        // here.
        while (events_.try_recv()) {
        }
    }
    std::vector<std::string> events() {
        // Runs the main loop first, so that work queued for idle time is done before the channel
        // is read. Reading consumes the events: a second call returns just what arrived since.
        quorel_gtk_test::drain_events();
        std::vector<std::string> ids;
        while (auto event = events_.try_recv()) {
            ids.push_back(event->id);
        }
        return ids;
    }

    MenuEventReceiver events_ = MenuEvent::receiver();
};

// The key has to be a name that KeyCode::parse accepts, because its result is dereferenced without
// a check.
Accelerator shortcut_of(Modifiers modifiers, std::string_view key) { return Accelerator(modifiers, *KeyCode::parse(key)); }

std::vector<std::string> texts(const std::vector<NativeEntry>& entries) {
    std::vector<std::string> result;
    for (const NativeEntry& e : entries) {
        result.push_back(e.text);
    }
    return result;
}

TEST_F(NativeMenuTest, ItemsShowTheirKindStateAndText) {
    Menu menu;
    ASSERT_TRUE(menu.append(CheckItem("Grid", true, true, std::nullopt, "grid")));
    ASSERT_TRUE(menu.append(CommandItem("Off", false, std::nullopt, "off")));
    ASSERT_TRUE(menu.append(PredefinedItem(PredefinedKind::Separator)));
    // The modifiers and key are shown after a tab, in the one string that holds the label.
    ASSERT_TRUE(menu.append(CommandItem("Save", true, shortcut_of({Modifier::Control, Modifier::Shift}, "KeyS"), "save")));
    const std::vector<NativeEntry> entries = menu.native_entries();
    ASSERT_EQ(entries.size(), 4U);
    EXPECT_EQ(entries[0].kind, ItemKind::Check);
    EXPECT_TRUE(entries[0].checked);
    EXPECT_TRUE(entries[0].enabled);
    EXPECT_EQ(entries[1].item_id, "off");
    EXPECT_FALSE(entries[1].enabled);
    EXPECT_EQ(entries[2].kind, ItemKind::Predefined);
    EXPECT_EQ(entries[2].text, "");
    EXPECT_EQ(entries[3].text, "Save\tCtrl+Shift+S");
}

// A key without a virtual key code is refused where a root's accelerator rules apply, and accepted
// in a submenu that has no root yet.
TEST_F(NativeMenuTest, UnsupportedKeyRefusedOnRootAcceptedInDetachedSubmenu) {
    Menu menu;
    ASSERT_TRUE(menu.append(CommandItem("First", true)));
    const CommandItem plus("Zoom in", true, shortcut_of({Modifier::Control}, "NumpadAdd"), "zoom");
    const auto refused = menu.append(plus);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, MenuError::Kind::AcceleratorParseError);
    EXPECT_TRUE(refused.error().text().starts_with("Couldn't recognize \"NumpadAdd\""));
    // A refused append must leave both sides untouched: no widget in the native menu and no child
    // in the model.
    EXPECT_EQ(texts(menu.native_entries()), (std::vector<std::string>{"First"}));
    EXPECT_EQ(menu.items().size(), 1U);

    Submenu view("View", true);
    ASSERT_TRUE(view.append(CommandItem("Zoom in", true, shortcut_of({Modifier::Control}, "NumpadAdd"), "zoom")));
    // The registration of a submenu reaches the submenu, not what it holds.
    ASSERT_TRUE(menu.append(view));
    const std::vector<NativeEntry> entries = menu.native_entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(texts(entries[1].items), (std::vector<std::string>{"Zoom in\tCtrl+NumpadAdd"}));
    // Items added to it afterwards follow the root's rules.
    EXPECT_FALSE(view.append(CommandItem("Zoom out", true, shortcut_of({Modifier::Control}, "NumpadSubtract"))));
    EXPECT_TRUE(view.append(CommandItem("Reset", true, shortcut_of({Modifier::Control}, "Digit0"))));
    // Two entries, "Zoom in" and "Reset": the refused "Zoom out" left no trace.
    EXPECT_EQ(menu.native_entries()[1].items.size(), 2U);
}

TEST_F(NativeMenuTest, RemovalsAndTheirWarnings) {
    Menu menu;
    for (const char* text : {"A", "B", "C"}) {
        ASSERT_TRUE(menu.append(CommandItem(text, true)));
    }
    // With three children the valid positions are 0 to 2. remove_at reports a bad one through its
    // result, while remove returns nothing and logs; the single log line expected below shows that
    // remove_at stayed silent.
    EXPECT_FALSE(menu.remove_at(3));
    menu.remove(3);
    EXPECT_EQ(quorel_gtk_test::take_logs(),
              (std::vector<std::string>{"WARN quorel_menu::menu: Failed to remove item at position: 3"}));
    const auto never = menu.remove_item(CommandItem("D", true));
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().kind, MenuError::Kind::NotAChildOfThisMenu);
    // Position 1 is "B", so the later items move up by one.
    menu.remove(1);
    EXPECT_EQ(texts(menu.native_entries()), (std::vector<std::string>{"A", "C"}));

    Submenu sub("S", true);
    // An empty submenu has no position 0, and the warning carries the submenu's own log target.
    sub.remove(0);
    EXPECT_EQ(quorel_gtk_test::take_logs(),
              (std::vector<std::string>{"WARN quorel_menu::items::submenu: Failed to remove item at position: 0"}));
}

// One item handle can sit in two menus, with a widget in each. Taking it out of one menu must
// leave the other's widget in place and working.
TEST_F(NativeMenuTest, InsertAtZeroAndOneItemInTwoMenus) {
    Menu first;
    Menu second;
    ASSERT_TRUE(first.append(CommandItem("B", true)));
    const CommandItem shared("A", true, std::nullopt, "a");
    ASSERT_TRUE(first.insert(shared, 0));
    ASSERT_TRUE(second.append(shared));
    EXPECT_EQ(texts(first.native_entries()), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(first.items().front(), shared);
    ASSERT_TRUE(first.remove_item(shared));
    EXPECT_EQ(texts(first.native_entries()), (std::vector<std::string>{"B"}));
    EXPECT_EQ(texts(second.native_entries()), (std::vector<std::string>{"A"}));
    EXPECT_TRUE(second.activate("a"));
    EXPECT_EQ(events(), (std::vector<std::string>{"a"}));
}

TEST_F(NativeMenuTest, AttachingWindows) {
    Menu menu;
    GtkWidget* one = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* two = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    ASSERT_TRUE(menu.init_for_hwnd(GTK_WINDOW(one)));
    const auto again = menu.init_for_hwnd(GTK_WINDOW(one));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, MenuError::Kind::AlreadyInitialized);
    ASSERT_TRUE(menu.attach(GTK_WINDOW(two), BarTheme::Dark));
    EXPECT_TRUE(menu.is_dark(GTK_WINDOW(two)));
    // Auto is evaluated at each call, so flipping the setting changes the answer for the first
    // window without attaching it again.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    EXPECT_FALSE(menu.is_dark(GTK_WINDOW(one)));
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    EXPECT_TRUE(menu.is_dark(GTK_WINDOW(one)));
    // The settings object is shared by the process; later tests would otherwise inherit the dark
    // preference.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    // A window that is gone leaves the map.
    auto* gone = reinterpret_cast<GtkWindow*>(one);
    gtk_widget_destroy(one);
    EXPECT_FALSE(menu.is_attached(gone));
    EXPECT_TRUE(menu.is_attached(GTK_WINDOW(two)));
    gtk_widget_destroy(two);
}

TEST_F(NativeMenuTest, ActivationSendsEventsFlipsChecksAndRunsPredefinedItems) {
    Menu first;
    Menu second;
    const CheckItem grid("Grid", true, true, std::nullopt, "grid");
    ASSERT_TRUE(first.append(grid));
    ASSERT_TRUE(second.append(grid));
    ASSERT_TRUE(first.append(CommandItem("Off", false, std::nullopt, "off")));
    ASSERT_TRUE(first.append(PredefinedItem(PredefinedKind::Copy)));
    Submenu file("File", true);
    ASSERT_TRUE(file.append(CommandItem("Open", true, std::nullopt, "open")));
    ASSERT_TRUE(first.append(file));

    // The check starts on, so one activation turns it off in the handle and in both menus.
    // Bringing the second widget into line must not send another event, hence exactly one "grid".
    EXPECT_TRUE(first.activate("grid"));
    EXPECT_EQ(events(), (std::vector<std::string>{"grid"}));
    EXPECT_FALSE(grid.checked());
    EXPECT_FALSE(first.native_entries()[0].checked);
    EXPECT_FALSE(second.native_entries()[0].checked);
    EXPECT_TRUE(second.activate("grid"));
    EXPECT_EQ(events(), (std::vector<std::string>{"grid"}));
    EXPECT_TRUE(first.native_entries()[0].checked);

    // Both calls find a widget and return true, yet neither sends an event: "Off" is disabled, and
    // index 2 is the predefined Copy item, addressed by its generated id.
    EXPECT_TRUE(first.activate("off"));
    EXPECT_TRUE(first.activate(first.items()[2].id()));
    EXPECT_TRUE(events().empty());
    // The search by id reaches into submenus, as "open" is a child of "File".
    EXPECT_TRUE(first.activate("open"));
    EXPECT_EQ(events(), (std::vector<std::string>{"open"}));
    EXPECT_FALSE(first.activate("nothing"));
}

// The GtkMenu of the pop-up shown, found among the toplevel windows.
GtkWidget* shown_popup() {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* node = toplevels; node != nullptr; node = node->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(node->data));
        if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_visible(child)) {
            found = child;
        }
    }
    // Frees the list alone; the windows in it are not owned by the caller.
    g_list_free(toplevels);
    return found;
}

TEST_F(NativeMenuTest, PopupActivatesTheChosenItemAndIsReleasedWhenClosed) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    // The window has to be realized first, otherwise the request to open the menu ends in a
    // warning.
    gtk_widget_show_all(window);
    quorel_gtk_test::drain_events();
    GtkWidget* popup = nullptr;
    {
        Menu menu;
        ASSERT_TRUE(menu.append(CommandItem("Undo", true, std::nullopt, "undo")));
        menu.show_context_menu_for_hwnd(GTK_WINDOW(window), PopupPosition{PopupPosition::Unit::Logical, 10, 10});
        quorel_gtk_test::drain_events();
        EXPECT_TRUE(menu.popup_visible());
        popup = shown_popup();
        ASSERT_NE(popup, nullptr);
        // GObject sets popup to null when the menu goes away, which is how the checks below tell a
        // live menu from a released one.
        g_object_add_weak_pointer(G_OBJECT(popup), reinterpret_cast<gpointer*>(&popup));
    }
    // The handle is gone; the open pop-up keeps its menu until it closes.
    ASSERT_NE(popup, nullptr);
    GList* items = gtk_container_get_children(GTK_CONTAINER(popup));
    // TRUE closes the menu as part of the activation, so the deactivation that queues the release
    // comes before the item's own handler.
    gtk_menu_shell_activate_item(GTK_MENU_SHELL(popup), GTK_WIDGET(items->data), TRUE);
    g_list_free(items);
    // Must come before the null check: collecting the events also runs the idle callback that
    // drops the last hold on the menu.
    EXPECT_EQ(events(), (std::vector<std::string>{"undo"}));
    EXPECT_EQ(popup, nullptr);
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace quorel_menu
