// The GTK widgets that show the items.

#include <algorithm>

#include "record.hpp"

namespace quorel_menu::detail {
namespace {

constexpr const char* kItemKey = "quorel-menu-item";

// Menu texts mark mnemonics with "&" ("&&" for an ampersand); GTK marks them
// with "_".
std::string mnemonic_markup(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            } else {
                out += '_';
            }
        } else if (c == '_') {
            out += "__";
        } else {
            out += c;
        }
    }
    return out;
}

void add_label(GtkWidget* widget, const ItemRecord& item) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    if (item.icon_name) {
        gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_icon_name(item.icon_name->c_str(), GTK_ICON_SIZE_MENU),
                           FALSE, FALSE, 0);
    }
    GtkWidget* label = gtk_label_new_with_mnemonic(mnemonic_markup(item.text).c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    if (item.accelerator) {
        GtkWidget* accel = gtk_label_new(accelerator_text(*item.accelerator).c_str());
        gtk_style_context_add_class(gtk_widget_get_style_context(accel), "accelerator");
        gtk_box_pack_end(GTK_BOX(box), accel, FALSE, FALSE, 0);
    }
    gtk_container_add(GTK_CONTAINER(widget), box);
}

GtkWidget* build_submenu_native(ItemRecord& item) {
    GtkWidget* native = gtk_menu_new();
    for (const auto& child : item.submenu.children) {
        GtkWidget* widget = create_widget(*child);
        gtk_menu_shell_append(GTK_MENU_SHELL(native), widget);
        child->placements.push_back({native, widget});
    }
    item.submenu.natives.push_back(native);
    return native;
}

}  // namespace

GtkWidget* create_widget(ItemRecord& item) {
    GtkWidget* widget = nullptr;
    if (item.predefined == PredefinedKind::Separator) {
        widget = gtk_separator_menu_item_new();
    } else if (item.kind == ItemKind::Check) {
        widget = gtk_check_menu_item_new();
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
    } else {
        widget = gtk_menu_item_new();
    }
    if (item.predefined != PredefinedKind::Separator) {
        add_label(widget, item);
    }
    gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
    g_object_set_data(G_OBJECT(widget), kItemKey, &item);
    if (item.kind == ItemKind::Submenu) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_submenu_native(item));
    } else if (item.predefined != PredefinedKind::Separator) {
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), &item);
    }
    gtk_widget_show_all(widget);
    return widget;
}

void insert_native(Container& container, const std::shared_ptr<ItemRecord>& item, std::size_t position) {
    for (GtkWidget* native : container.natives) {
        GtkWidget* widget = create_widget(*item);
        gtk_menu_shell_insert(GTK_MENU_SHELL(native), widget, static_cast<gint>(position));
        item->placements.push_back({native, widget});
    }
}

namespace {

// Drops the item's placement in `native`, and those of everything shown below
// it, without touching the widgets: the caller destroys them.
void forget_placement(ItemRecord& item, GtkWidget* native) {
    const auto found = std::find_if(item.placements.begin(), item.placements.end(),
                                    [&](const Placement& p) { return p.parent == native; });
    if (found == item.placements.end()) {
        return;
    }
    if (item.kind == ItemKind::Submenu) {
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(found->widget))) {
            forget_native(item.submenu, sub);
        }
    }
    item.placements.erase(found);
}

}  // namespace

void forget_native(Container& container, GtkWidget* native) {
    for (const auto& child : container.children) {
        forget_placement(*child, native);
    }
    std::erase(container.natives, native);
}

void remove_native(Container& container, ItemRecord& item) {
    for (GtkWidget* native : container.natives) {
        const auto found = std::find_if(item.placements.begin(), item.placements.end(),
                                        [&](const Placement& p) { return p.parent == native; });
        if (found == item.placements.end()) {
            continue;
        }
        GtkWidget* widget = found->widget;
        forget_placement(item, native);
        // Destroying the item destroys the submenu attached to it.
        gtk_widget_destroy(widget);
    }
}

ItemRecord* record_of(GtkWidget* widget) {
    return static_cast<ItemRecord*>(g_object_get_data(G_OBJECT(widget), kItemKey));
}

std::vector<NativeEntry> read_native(GtkWidget* native) {
    std::vector<NativeEntry> entries;
    GList* children = gtk_container_get_children(GTK_CONTAINER(native));
    for (GList* node = children; node != nullptr; node = node->next) {
        GtkWidget* widget = GTK_WIDGET(node->data);
        const ItemRecord* item = record_of(widget);
        if (item == nullptr) {
            continue;
        }
        NativeEntry entry;
        entry.item_id = item->id;
        entry.numeric_id = item->numeric_id;
        entry.kind = item->kind;
        entry.text = item->accelerator ? item->text + "\t" + accelerator_text(*item->accelerator) : item->text;
        entry.enabled = gtk_widget_get_sensitive(widget) != FALSE;
        entry.checked = GTK_IS_CHECK_MENU_ITEM(widget) &&
                        gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE;
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
            entry.items = read_native(sub);
        }
        entries.push_back(std::move(entry));
    }
    g_list_free(children);
    return entries;
}

GtkWidget* find_widget(GtkWidget* native, std::string_view id) {
    GtkWidget* result = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(native));
    for (GList* node = children; node != nullptr && result == nullptr; node = node->next) {
        GtkWidget* widget = GTK_WIDGET(node->data);
        const ItemRecord* item = record_of(widget);
        if (item != nullptr && item->id == id) {
            result = widget;
        } else if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
            result = find_widget(sub, id);
        }
    }
    g_list_free(children);
    return result;
}

}  // namespace quorel_menu::detail
