#pragma once

// The application menu of the windows, built from the application's menu
// description: two native menus, one of the entries marked primary (attached
// to every window) and one of those marked secondary (shown as a pop-up),
// brought in line with each new description by applying the difference, so
// entries that did not change keep their native items. Context menus, and
// page shortcuts turned into clicks on the entry whose accelerator matches.
//
// Everything here runs on the GTK main thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quorel_menu/menu.hpp"

namespace quorel_window::menu {

// The menu operations' error: the text of its cause.
struct Error {
    std::string message;
};

struct ShortcutKeys {
    bool ctrl = false;
    bool shift = false;
    bool meta = false;
    bool alt = false;
    std::string code;
};

struct WindowMenuAccelerator {
    std::optional<bool> shift;
    std::optional<bool> meta;
    std::optional<bool> alt;
    std::optional<bool> control;
    std::optional<bool> cmd_or_control;
    std::string key;  // a KeyboardEvent code name, such as "KeyS"

    // Absent flags count as not set; the key compares byte for byte.
    bool matches(const ShortcutKeys& keys) const;
    // Here an absent flag equals only an absent flag.
    friend bool operator==(const WindowMenuAccelerator&, const WindowMenuAccelerator&) = default;
};

enum class WindowBuiltinMenuItem : std::uint8_t { About, Services, Hide, HideOthers, ShowAll, Cut, Copy, Paste };

struct WindowMenuItem {
    struct Item {
        bool enabled = true;
        bool primary = true;
        bool secondary = true;
        std::optional<WindowMenuAccelerator> accelerator;
        std::string id;
        std::string label;
        friend bool operator==(const Item&, const Item&) = default;
    };
    struct Submenu {
        bool enabled = true;
        bool primary = true;
        bool secondary = true;
        std::string label;
        std::vector<WindowMenuItem> items;
        friend bool operator==(const Submenu&, const Submenu&) = default;
    };
    struct Separator {
        bool primary = true;
        bool secondary = true;
        friend bool operator==(const Separator&, const Separator&) = default;
    };
    struct Checkbox {
        bool enabled = true;
        bool checked = false;
        bool primary = true;
        bool secondary = true;
        std::optional<WindowMenuAccelerator> accelerator;
        std::string id;
        std::string label;
        friend bool operator==(const Checkbox&, const Checkbox&) = default;
    };
    struct Builtin {
        WindowBuiltinMenuItem item = WindowBuiltinMenuItem::About;
        bool enabled = true;
        bool primary = true;
        bool secondary = true;
        std::string label;
        friend bool operator==(const Builtin&, const Builtin&) = default;
    };

    std::variant<Item, Submenu, Separator, Checkbox, Builtin> value;

    // Same variant and every field equal, submenus element by element.
    friend bool operator==(const WindowMenuItem&, const WindowMenuItem&);
};

struct WindowMenu {
    std::vector<WindowMenuItem> items;
};

enum class MenuSelector : std::uint8_t { Primary, Secondary };

// Reports a clicked entry's id; fails when nobody receives it.
using MenuClickSink = std::function<std::expected<void, Error>(const std::string& id)>;

class AppMenu {
public:
    explicit AppMenu(MenuClickSink events);

    // Brings both native menus in line with the new description. On failure
    // `items` keeps the previous description; each native menu keeps a
    // record of the description it now shows, against which its next update
    // is computed.
    std::expected<void, Error> set_items(std::vector<WindowMenuItem> items);

    // Reports the first enabled entry whose accelerator matches, searching
    // submenus whatever their state and every entry whatever its visibility.
    std::expected<void, Error> handle_shortcut(const ShortcutKeys& keys) const;

    // The description last applied successfully.
    const std::vector<WindowMenuItem>& items() const { return items_; }
    quorel_menu::Menu& primary_menu() { return primary_menu_; }
    quorel_menu::Menu& secondary_menu() { return secondary_menu_; }

private:
    std::vector<WindowMenuItem> items_;
    std::vector<WindowMenuItem> primary_shown_;
    std::vector<WindowMenuItem> secondary_shown_;
    quorel_menu::Menu primary_menu_;
    quorel_menu::Menu secondary_menu_;
    MenuClickSink events_;
};

// Attaches the primary menu to a window; a failure is logged.
void init_app_menu(AppMenu& app_menu, GtkWindow* window);
// Opens the secondary menu at the pointer.
void show_app_menu_popup(AppMenu& app_menu, GtkWindow* window);
// Builds a one-off menu of every top-level entry (nested entries when marked
// primary) and opens it at the pointer; it is released once it has closed.
std::expected<void, Error> build_menu(const WindowMenu& menu, GtkWindow* window);

// The steps the operations above are made of.
std::vector<const WindowMenuItem*> visible_items(const std::vector<WindowMenuItem>& items, MenuSelector selector);
std::vector<const WindowMenuItem*> visible_children(const WindowMenuItem& item, MenuSelector selector);
std::expected<quorel_menu::Item, Error> build_item(const WindowMenuItem& item, MenuSelector selector);
std::optional<std::string> find_accelerator(const WindowMenuItem& item, const ShortcutKeys& keys);

}  // namespace quorel_window::menu
