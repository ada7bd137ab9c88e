#pragma once

// Native menus on GTK: root menus, submenus and their items. A root menu is a
// GtkMenu that windows are attached to and that is shown as a pop-up; a
// submenu appears as an item with a GtkMenu of its own. An item inserted into
// several native menus has one widget in each, all sharing its record, so an
// item keeps its identity (and its check mark) across the menus showing it.
//
// Everything here runs on the GTK main thread; only the event channel
// (event.hpp) crosses threads. Menus show no keyboard accelerators of GTK's:
// an item's accelerator is text beside its label, and shortcuts come from the
// pages.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_menu/accelerator.hpp"
#include "quorel_menu/error.hpp"
#include "quorel_menu/event.hpp"

typedef struct _GtkWindow GtkWindow;

namespace quorel_menu {

enum class ItemKind : std::uint8_t { Command, Submenu, Predefined, Check, Icon };
std::string_view item_kind_name(ItemKind kind);

enum class PredefinedKind : std::uint8_t {
    Separator, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize, Maximize, Fullscreen, Hide,
    HideOthers, ShowAll, CloseWindow, Quit, About, Services, BringAllToFront,
};

// How an attached window's menus are themed; the numbers are the themes'
// stable values.
enum class BarTheme : std::uint8_t { Dark = 0, Light = 1, Auto = 2 };

struct AboutInfo {
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> short_version;
    std::optional<std::vector<std::string>> authors;
    std::optional<std::string> comments;
    std::optional<std::string> copyright;
    std::optional<std::string> license;
    std::optional<std::string> website;
    std::optional<std::string> website_label;
};

struct AboutText {
    std::string title;
    std::string text;
};
AboutText about_text(const AboutInfo& info);

// The next number of the process-wide counter that numbers every root menu,
// submenu and item in creation order, from 1000.
std::uint32_t next_numeric_id();

// Where a pop-up opens, in the window's coordinates: logical ones as GTK
// counts them, or physical pixels, which are divided by the window's scale.
struct PopupPosition {
    enum class Unit : std::uint8_t { Logical, Physical };
    Unit unit = Unit::Logical;
    double x = 0;
    double y = 0;
};

// What a native menu shows, read back from its widgets.
struct NativeEntry {
    ItemId item_id;
    std::uint32_t numeric_id = 0;
    ItemKind kind = ItemKind::Command;
    std::string text;
    bool enabled = false;
    bool checked = false;
    std::vector<NativeEntry> items;  // a submenu's entries
};

namespace detail {
struct ItemRecord;
struct RootRecord;
struct Container;
}  // namespace detail

class Submenu;

// A handle to an item; copies share the item.
class Item {
public:
    const ItemId& id() const;
    std::uint32_t numeric_id() const;
    ItemKind kind() const;
    const std::string& text() const;
    bool enabled() const;
    bool checked() const;
    const std::optional<Accelerator>& accelerator() const;
    std::optional<PredefinedKind> predefined() const;
    // The text shown: the item's text, or the text, a tab and the
    // accelerator's text. An ampersand marks the next character as the
    // item's mnemonic ("&&" is an ampersand).
    std::string native_text() const;
    std::optional<Submenu> as_submenu() const;

    friend bool operator==(const Item& a, const Item& b) { return a.record_ == b.record_; }

protected:
    explicit Item(std::shared_ptr<detail::ItemRecord> record) : record_(std::move(record)) {}
    std::shared_ptr<detail::ItemRecord> record_;

    friend class ItemList;
    friend class Submenu;
};

class CommandItem : public Item {
public:
    CommandItem(std::string text, bool enabled, std::optional<Accelerator> accelerator = std::nullopt,
                std::optional<ItemId> id = std::nullopt);
};

class CheckItem : public Item {
public:
    CheckItem(std::string text, bool enabled, bool checked, std::optional<Accelerator> accelerator = std::nullopt,
              std::optional<ItemId> id = std::nullopt);
};

// A command item with an icon, named as in the icon theme.
class IconItem : public Item {
public:
    IconItem(std::string text, bool enabled, std::optional<std::string> icon_name,
             std::optional<Accelerator> accelerator = std::nullopt, std::optional<ItemId> id = std::nullopt);
};

// Always enabled, numbered by the counter, with the kind's label when no
// text is given and the kind's default accelerator.
class PredefinedItem : public Item {
public:
    explicit PredefinedItem(PredefinedKind kind, std::optional<std::string> text = std::nullopt);
    static PredefinedItem about(std::optional<std::string> text, std::optional<AboutInfo> info);

private:
    PredefinedItem(PredefinedKind kind, std::optional<std::string> text, std::optional<AboutInfo> info);
};

// The operations on the children of a root menu or a submenu.
class ItemList {
public:
    // Fails with the accelerator's `UnsupportedKey` when the item is added
    // below a root menu with an accelerator on a key without a virtual-key
    // code; nothing is inserted then.
    std::expected<void, MenuError> append(const Item& item);
    // Position 0 puts the item first; a position past the end appends.
    std::expected<void, MenuError> insert(const Item& item, std::size_t position);
    std::vector<Item> items() const;
    std::optional<Item> remove_at(std::size_t position);
    // As `remove_at`; a position without a child is logged and succeeds.
    void remove(std::size_t position);
    std::expected<void, MenuError> remove_item(const Item& item);
    std::vector<NativeEntry> native_entries() const;

protected:
    virtual ~ItemList() = default;
    virtual detail::Container& container() const = 0;
    virtual std::string_view log_target() const = 0;
    // The root menus whose registration an added item takes.
    virtual std::vector<std::uint32_t> registrations() const = 0;
};

class Submenu : public Item, public ItemList {
public:
    Submenu(std::string text, bool enabled, std::optional<ItemId> id = std::nullopt);

private:
    explicit Submenu(std::shared_ptr<detail::ItemRecord> record) : Item(std::move(record)) {}
    detail::Container& container() const override;
    std::string_view log_target() const override;
    std::vector<std::uint32_t> registrations() const override;
    friend class Item;
};

// A root menu. Dropping it detaches it from its windows; a pop-up still open
// keeps its record until it closes.
class Menu : public ItemList {
public:
    Menu();
    ~Menu() override;
    Menu(Menu&&) noexcept;
    Menu& operator=(Menu&&) noexcept;

    const ItemId& id() const;
    std::uint32_t numeric_id() const;

    // Attaches the menu to a window with the theme `Auto`; a window already
    // attached fails with `AlreadyInitialized`. No menu bar is shown. A
    // window leaves the map when it is finalised, so a later window at the
    // same address is a new window.
    std::expected<void, MenuError> init_for_hwnd(GtkWindow* window);
    std::expected<void, MenuError> attach(GtkWindow* window, BarTheme theme);
    bool is_attached(GtkWindow* window) const;
    // Whether the window's menus are to be dark: its theme, and for `Auto`
    // the GTK dark preference without a high-contrast theme.
    bool is_dark(GtkWindow* window) const;

    // Opens the menu as a pop-up over the window, at the position or else at
    // the pointer, and returns at once; a chosen item is activated with that
    // window.
    void show_context_menu_for_hwnd(GtkWindow* window, std::optional<PopupPosition> position = std::nullopt);
    bool popup_visible() const;

    // Activates the first item with that id, depth first, as a click on it
    // does; false when there is none.
    bool activate(std::string_view id);

private:
    detail::Container& container() const override;
    std::string_view log_target() const override;
    std::vector<std::uint32_t> registrations() const override;

    std::shared_ptr<detail::RootRecord> record_;
};

}  // namespace quorel_menu
