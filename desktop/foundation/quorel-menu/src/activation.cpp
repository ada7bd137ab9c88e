// What activating an item does: an event for command and check items, the
// built-in action for predefined ones.

#include <webkit2/webkit2.h>

#include "record.hpp"

namespace quorel_menu::detail {
namespace {

// The window of the pop-up an item was chosen in, none outside a pop-up.
GtkWindow* activation_window(GtkWidget* widget) {
    GtkWidget* current = widget;
    while (current != nullptr) {
        GtkWidget* parent = gtk_widget_get_parent(current);
        if (parent == nullptr || !GTK_IS_MENU(parent)) {
            return nullptr;
        }
        if (auto* root = static_cast<RootRecord*>(g_object_get_data(G_OBJECT(parent), kRootKey))) {
            return root->popup_window;
        }
        current = gtk_menu_get_attach_widget(GTK_MENU(parent));
    }
    return nullptr;
}

GtkWidget* find_web_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) {
        return widget;
    }
    if (!GTK_IS_CONTAINER(widget)) {
        return nullptr;
    }
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* node = children; node != nullptr && found == nullptr; node = node->next) {
        found = find_web_view(GTK_WIDGET(node->data));
    }
    g_list_free(children);
    return found;
}

void run_editing_command(GtkWindow* window, const char* command) {
    if (GtkWidget* view = find_web_view(GTK_WIDGET(window))) {
        webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command);
    }
}

void show_about(GtkWindow* window, const AboutInfo& info) {
    const AboutText about = about_text(info);
    GtkWidget* dialog = gtk_message_dialog_new(window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", about.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), about.title.c_str());
    // Not run modally: activation does not wait for the box to close.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

void run_predefined(const ItemRecord& item, GtkWindow* window) {
    if (window == nullptr) {
        return;
    }
    switch (*item.predefined) {
    case PredefinedKind::Copy: run_editing_command(window, WEBKIT_EDITING_COMMAND_COPY); break;
    case PredefinedKind::Cut: run_editing_command(window, WEBKIT_EDITING_COMMAND_CUT); break;
    case PredefinedKind::Paste: run_editing_command(window, WEBKIT_EDITING_COMMAND_PASTE); break;
    case PredefinedKind::SelectAll: run_editing_command(window, WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case PredefinedKind::Minimize: gtk_window_iconify(window); break;
    case PredefinedKind::Maximize: gtk_window_maximize(window); break;
    case PredefinedKind::Hide: gtk_widget_hide(GTK_WIDGET(window)); break;
    case PredefinedKind::CloseWindow: gtk_window_close(window); break;
    case PredefinedKind::Quit:
        if (gtk_main_level() > 0) {
            gtk_main_quit();
        }
        break;
    case PredefinedKind::About:
        if (item.about) {
            show_about(window, *item.about);
        }
        break;
    default: break;
    }
}

// Shows the record's check mark in every widget of the item, without
// activating them again.
void sync_check_marks(ItemRecord& item) {
    for (const Placement& placement : item.placements) {
        auto* check = GTK_CHECK_MENU_ITEM(placement.widget);
        g_signal_handlers_block_by_func(check, reinterpret_cast<gpointer>(on_item_activate), &item);
        gtk_check_menu_item_set_active(check, item.checked ? TRUE : FALSE);
        g_signal_handlers_unblock_by_func(check, reinterpret_cast<gpointer>(on_item_activate), &item);
    }
}

}  // namespace

void on_item_activate(GtkWidget* widget, ItemRecord* item) {
    if (!item->enabled) {
        // GTK toggles a check item before this handler runs.
        if (item->kind == ItemKind::Check) {
            sync_check_marks(*item);
        }
        return;
    }
    if (item->predefined) {
        run_predefined(*item, activation_window(widget));
        return;
    }
    if (item->kind == ItemKind::Check) {
        item->checked = !item->checked;
        sync_check_marks(*item);
    }
    MenuEvent::send(MenuEvent{item->id});
}

}  // namespace quorel_menu::detail
