#pragma once

// The records behind the menu handles, shared by the sources of the library.

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorel_menu/menu.hpp"

namespace quorel_menu::detail {

struct Placement {
    GtkWidget* parent;  // the GtkMenu the widget is in
    GtkWidget* widget;
};

// The children of a root menu or a submenu, mirrored into every native menu
// that shows them: the n-th child is the n-th widget of each.
struct Container {
    std::vector<std::shared_ptr<ItemRecord>> children;
    std::vector<GtkWidget*> natives;
};

struct ItemRecord {
    ItemKind kind = ItemKind::Command;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<Accelerator> accelerator;
    ItemId id;
    std::uint32_t numeric_id = 0;
    std::optional<PredefinedKind> predefined;
    std::optional<AboutInfo> about;
    std::optional<std::string> icon_name;
    // One widget per native menu the item is in.
    std::vector<Placement> placements;
    // The root menus (by numeric id) whose accelerator rules the item follows.
    std::set<std::uint32_t> registrations;
    Container submenu;  // a submenu's children
};

struct RootRecord {
    ItemId id;
    std::uint32_t numeric_id = 0;
    Container container;
    GtkWidget* native = nullptr;  // the GtkMenu, referenced by this record
    std::map<GtkWindow*, BarTheme> windows;
    // While a pop-up is open: the window it was opened for (referenced) and
    // the record itself, kept until the pop-up has closed.
    GtkWindow* popup_window = nullptr;
    std::shared_ptr<RootRecord> popup_self;
    bool release_pending = false;

    RootRecord() = default;
    RootRecord(const RootRecord&) = delete;
    RootRecord& operator=(const RootRecord&) = delete;
    // Detaches the windows and destroys the native menu.
    ~RootRecord();
};

inline constexpr const char* kRootKey = "quorel-menu-root";

std::shared_ptr<ItemRecord> new_item_record(ItemKind kind, std::string text, bool enabled,
                                            std::optional<Accelerator> accelerator, std::optional<ItemId> id);

// Native widgets (native.cpp).
GtkWidget* create_widget(ItemRecord& item);
void insert_native(Container& container, const std::shared_ptr<ItemRecord>& item, std::size_t position);
void remove_native(Container& container, ItemRecord& item);
// Forgets the widgets of the children shown in `native`, which is about to go.
void forget_native(Container& container, GtkWidget* native);
std::vector<NativeEntry> read_native(GtkWidget* native);
ItemRecord* record_of(GtkWidget* widget);
GtkWidget* find_widget(GtkWidget* native, std::string_view id);

// Activation (activation.cpp).
void on_item_activate(GtkWidget* widget, ItemRecord* item);

}  // namespace quorel_menu::detail
