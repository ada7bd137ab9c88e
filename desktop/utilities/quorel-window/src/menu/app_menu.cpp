#include <gtk/gtk.h>

#include "menu/difference.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_window/menu.hpp"

namespace quorel_window::menu {
namespace {

constexpr std::string_view kMenuTarget = "quorel_window::menu";

template <typename F>
decltype(auto) visit_item(const WindowMenuItem& item, F&& f) {
    return std::visit(std::forward<F>(f), item.value);
}

bool visible(const WindowMenuItem& item, MenuSelector selector) {
    return visit_item(item, [&](const auto& entry) {
        return selector == MenuSelector::Primary ? entry.primary : entry.secondary;
    });
}

Error menu_error(const quorel_menu::MenuError& error) { return Error{error.text()}; }

std::optional<quorel_menu::Accelerator> convert_accelerator(const std::optional<WindowMenuAccelerator>& accelerator) {
    if (!accelerator) {
        return std::nullopt;
    }
    const auto key = quorel_menu::KeyCode::parse(accelerator->key);
    if (!key) {
        quorel_log::warn(kMenuTarget, "Failed to parse accelerator key: {}", "Unrecognized code");
        return std::nullopt;
    }
    quorel_menu::Modifiers modifiers;
    if (accelerator->shift.value_or(false)) {
        modifiers.insert(quorel_menu::Modifier::Shift);
    }
    if (accelerator->meta.value_or(false)) {
        modifiers.insert(quorel_menu::Modifier::Meta);
    }
    if (accelerator->alt.value_or(false)) {
        modifiers.insert(quorel_menu::Modifier::Alt);
    }
    if (accelerator->control.value_or(false) || accelerator->cmd_or_control.value_or(false)) {
        modifiers.insert(quorel_menu::Modifier::Control);
    }
    return quorel_menu::Accelerator(modifiers, *key);
}

quorel_menu::PredefinedKind predefined_kind(WindowBuiltinMenuItem item) {
    switch (item) {
    case WindowBuiltinMenuItem::About: return quorel_menu::PredefinedKind::About;
    case WindowBuiltinMenuItem::Services: return quorel_menu::PredefinedKind::Services;
    case WindowBuiltinMenuItem::Hide: return quorel_menu::PredefinedKind::Hide;
    case WindowBuiltinMenuItem::HideOthers: return quorel_menu::PredefinedKind::HideOthers;
    case WindowBuiltinMenuItem::ShowAll: return quorel_menu::PredefinedKind::ShowAll;
    case WindowBuiltinMenuItem::Cut: return quorel_menu::PredefinedKind::Cut;
    case WindowBuiltinMenuItem::Copy: return quorel_menu::PredefinedKind::Copy;
    case WindowBuiltinMenuItem::Paste: return quorel_menu::PredefinedKind::Paste;
    }
    return quorel_menu::PredefinedKind::About;
}

using ItemRefs = std::vector<const WindowMenuItem*>;

// Applies the difference between `old_items` (what `parent` shows) and
// `new_items` to `parent`. `shown` receives the description the parent shows
// afterwards, also when an action fails part of the way.
std::expected<void, Error> apply_difference(quorel_menu::ItemList& parent, const ItemRefs& old_items,
                                            const ItemRefs& new_items, MenuSelector selector,
                                            std::vector<WindowMenuItem>& shown) {
    const std::vector<MenuAction> actions = menu_actions(old_items, new_items);
    std::size_t position = 0;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const MenuAction& action = actions[i];
        std::optional<Error> failure;
        // Builds the action's new item and puts it at the current position.
        const auto insert_new = [&] {
            auto built = build_item(*action.new_item, selector);
            if (!built) {
                failure = std::move(built.error());
            } else if (auto inserted = parent.insert(*built, position); !inserted) {
                failure = menu_error(inserted.error());
            } else {
                shown.push_back(*action.new_item);
                ++position;
            }
        };
        switch (action.kind) {
        case MenuAction::Kind::Keep:
            shown.push_back(*action.old_item);
            ++position;
            break;
        case MenuAction::Kind::Remove:
            parent.remove(position);
            break;
        case MenuAction::Kind::Insert:
            insert_new();
            break;
        case MenuAction::Kind::Update: {
            const std::vector<quorel_menu::Item> children = parent.items();
            std::optional<quorel_menu::Submenu> native =
                position < children.size() ? children[position].as_submenu() : std::nullopt;
            if (native) {
                std::vector<WindowMenuItem> nested;
                auto updated = apply_difference(*native, visible_children(*action.old_item, selector),
                                                 visible_children(*action.new_item, selector), selector, nested);
                // The native submenu keeps its own label and state; its
                // children are the ones brought in line.
                WindowMenuItem record = *action.new_item;
                std::get<WindowMenuItem::Submenu>(record.value).items = std::move(nested);
                shown.push_back(std::move(record));
                ++position;
                if (!updated) {
                    failure = std::move(updated.error());
                }
                break;
            }
            parent.remove(position);
            insert_new();
            break;
        }
        }
        if (failure) {
            // What is not done yet stays as it was.
            for (std::size_t rest = i + 1; rest < actions.size(); ++rest) {
                if (actions[rest].old_item != nullptr) {
                    shown.push_back(*actions[rest].old_item);
                }
            }
            return std::unexpected(std::move(*failure));
        }
    }
    return {};
}

std::expected<void, Error> update_menu(quorel_menu::Menu& menu, const std::vector<WindowMenuItem>& new_items,
                                       std::vector<WindowMenuItem>& shown, MenuSelector selector) {
    std::vector<WindowMenuItem> now_shown;
    auto result = apply_difference(menu, visible_items(shown, selector), visible_items(new_items, selector), selector,
                                   now_shown);
    shown = std::move(now_shown);
    return result;
}

}  // namespace

bool operator==(const WindowMenuItem& a, const WindowMenuItem& b) { return a.value == b.value; }

bool WindowMenuAccelerator::matches(const ShortcutKeys& keys) const {
    return keys.ctrl == (control.value_or(false) || cmd_or_control.value_or(false)) &&
           keys.shift == shift.value_or(false) && keys.meta == meta.value_or(false) &&
           keys.alt == alt.value_or(false) && keys.code == key;
}

std::vector<const WindowMenuItem*> visible_items(const std::vector<WindowMenuItem>& items, MenuSelector selector) {
    std::vector<const WindowMenuItem*> result;
    for (const WindowMenuItem& item : items) {
        if (visible(item, selector)) {
            result.push_back(&item);
        }
    }
    return result;
}

std::vector<const WindowMenuItem*> visible_children(const WindowMenuItem& item, MenuSelector selector) {
    const auto* submenu = std::get_if<WindowMenuItem::Submenu>(&item.value);
    return submenu != nullptr ? visible_items(submenu->items, selector) : std::vector<const WindowMenuItem*>{};
}

std::expected<quorel_menu::Item, Error> build_item(const WindowMenuItem& item, MenuSelector selector) {
    if (const auto* entry = std::get_if<WindowMenuItem::Item>(&item.value)) {
        return quorel_menu::CommandItem(entry->label, entry->enabled, convert_accelerator(entry->accelerator),
                                        entry->id);
    }
    if (const auto* entry = std::get_if<WindowMenuItem::Checkbox>(&item.value)) {
        return quorel_menu::CheckItem(entry->label, entry->enabled, entry->checked,
                                      convert_accelerator(entry->accelerator), entry->id);
    }
    if (const auto* entry = std::get_if<WindowMenuItem::Submenu>(&item.value)) {
        quorel_menu::Submenu submenu(entry->label, entry->enabled);
        for (const WindowMenuItem* child : visible_children(item, selector)) {
            auto built = TRY(build_item(*child, selector));
            if (auto appended = submenu.append(built); !appended) {
                return std::unexpected(menu_error(appended.error()));
            }
        }
        return submenu;
    }
    if (std::holds_alternative<WindowMenuItem::Separator>(item.value)) {
        return quorel_menu::PredefinedItem(quorel_menu::PredefinedKind::Separator);
    }
    const auto& builtin = std::get<WindowMenuItem::Builtin>(item.value);
    return quorel_menu::PredefinedItem(predefined_kind(builtin.item), builtin.label);
}

std::optional<std::string> find_accelerator(const WindowMenuItem& item, const ShortcutKeys& keys) {
    const auto matching = [&](bool enabled, const std::optional<WindowMenuAccelerator>& accelerator,
                              const std::string& id) -> std::optional<std::string> {
        if (enabled && accelerator && accelerator->matches(keys)) {
            return id;
        }
        return std::nullopt;
    };
    if (const auto* entry = std::get_if<WindowMenuItem::Item>(&item.value)) {
        return matching(entry->enabled, entry->accelerator, entry->id);
    }
    if (const auto* entry = std::get_if<WindowMenuItem::Checkbox>(&item.value)) {
        return matching(entry->enabled, entry->accelerator, entry->id);
    }
    if (const auto* entry = std::get_if<WindowMenuItem::Submenu>(&item.value)) {
        for (const WindowMenuItem& child : entry->items) {
            if (auto found = find_accelerator(child, keys)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

AppMenu::AppMenu(MenuClickSink events) : events_(std::move(events)) {}

std::expected<void, Error> AppMenu::set_items(std::vector<WindowMenuItem> items) {
    if (auto primary = update_menu(primary_menu_, items, primary_shown_, MenuSelector::Primary); !primary) {
        return primary;
    }
    if (auto secondary = update_menu(secondary_menu_, items, secondary_shown_, MenuSelector::Secondary); !secondary) {
        return secondary;
    }
    items_ = std::move(items);
    return {};
}

std::expected<void, Error> AppMenu::handle_shortcut(const ShortcutKeys& keys) const {
    for (const WindowMenuItem& item : items_) {
        if (auto id = find_accelerator(item, keys)) {
            return events_(*id);
        }
    }
    return {};
}

void init_app_menu(AppMenu& app_menu, GtkWindow* window) {
    if (auto attached = app_menu.primary_menu().init_for_hwnd(window); !attached) {
        quorel_log::warn(kMenuTarget, "Failed to initialize app menu for window: {}", attached.error().text());
    }
}

void show_app_menu_popup(AppMenu& app_menu, GtkWindow* window) {
    app_menu.secondary_menu().show_context_menu_for_hwnd(window, std::nullopt);
}

std::expected<void, Error> build_menu(const WindowMenu& menu, GtkWindow* window) {
    quorel_menu::Menu context;
    for (const WindowMenuItem& item : menu.items) {
        auto built = TRY(build_item(item, MenuSelector::Primary));
        if (auto appended = context.append(built); !appended) {
            return std::unexpected(menu_error(appended.error()));
        }
    }
    // The open pop-up keeps the menu until it has closed.
    context.show_context_menu_for_hwnd(window, std::nullopt);
    return {};
}

}  // namespace quorel_window::menu
