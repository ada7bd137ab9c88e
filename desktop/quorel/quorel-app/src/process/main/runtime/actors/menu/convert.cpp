/*
 * Translates the store's menu model into the window library's menu types and collects the commands
 * on the way. The window items carry ids but no commands, so each clickable entry's command goes
 * into a map under the same id, from which a click can be resolved later. One map is shared
 * through the whole recursion, which makes it flat however deep the submenus go.
 */
#include "quorel/process/main/runtime/actors/menu/convert.hpp"

#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::menu {
namespace {

using quorel_window::menu::WindowMenuAccelerator;
using quorel_window::menu::WindowMenuItem;

// An absent shortcut stays absent. The window type is filled by position, so the order of the
// modifiers here has to follow its declaration.
std::optional<WindowMenuAccelerator> convert_accelerator(
    const std::optional<quorel_store::MenuItemAccellerator>& accelerator) {
    if (!accelerator) {
        return std::nullopt;
    }
    return WindowMenuAccelerator{accelerator->shift, accelerator->meta, accelerator->alt, accelerator->control,
                                 accelerator->cmd_or_control, accelerator->key};
}

quorel_window::menu::WindowBuiltinMenuItem convert_builtin(quorel_store::BuiltinMenuItem item) {
    using quorel_window::menu::WindowBuiltinMenuItem;
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a new one. The return after the switch is reached only by a value outside the listed cases.
    switch (item) {
    case quorel_store::BuiltinMenuItem::About: return WindowBuiltinMenuItem::About;
    case quorel_store::BuiltinMenuItem::Services: return WindowBuiltinMenuItem::Services;
    case quorel_store::BuiltinMenuItem::Hide: return WindowBuiltinMenuItem::Hide;
    case quorel_store::BuiltinMenuItem::HideOthers: return WindowBuiltinMenuItem::HideOthers;
    case quorel_store::BuiltinMenuItem::ShowAll: return WindowBuiltinMenuItem::ShowAll;
    case quorel_store::BuiltinMenuItem::Cut: return WindowBuiltinMenuItem::Cut;
    case quorel_store::BuiltinMenuItem::Copy: return WindowBuiltinMenuItem::Copy;
    case quorel_store::BuiltinMenuItem::Paste: return WindowBuiltinMenuItem::Paste;
    }
    return WindowBuiltinMenuItem::About;
}

// Keeps the order of the items and appends to the caller's map instead of returning one. An item
// that matches none of the branches is left out of the result.
std::vector<WindowMenuItem> convert_items(const std::vector<quorel_store::MenuItem>& items,
                                          std::map<std::string, quorel_store::GenericCommand>& commands) {
    using quorel_store::MenuItem;
    std::vector<WindowMenuItem> result;
    for (const MenuItem& item : items) {
        if (const auto* entry = item.get_if<MenuItem::Item>()) {
            // A repeated id replaces the earlier command while both items stay in the menu, so
            // both would then resolve to the later command.
            commands.insert_or_assign(entry->id, *entry->command);
            result.push_back({WindowMenuItem::Item{entry->enabled, entry->primary, entry->secondary,
                                                   convert_accelerator(entry->accelerator), entry->id, entry->label}});
        } else if (const auto* box = item.get_if<MenuItem::Checkbox>()) {
            commands.insert_or_assign(box->id, *box->command);
            result.push_back({WindowMenuItem::Checkbox{box->enabled, box->checked, box->primary, box->secondary,
                                                       convert_accelerator(box->accelerator), box->id, box->label}});
        } else if (const auto* sub = item.get_if<MenuItem::Submenu>()) {
            // The recursion passes the same map on: "export_video" inside File > Export lands
            // beside "new_project", without any prefix. The submenu itself has no id and adds no
            // entry of its own.
            result.push_back({WindowMenuItem::Submenu{sub->enabled, sub->primary, sub->secondary, sub->label,
                                                      convert_items(sub->items, commands)}});
        } else if (const auto* builtin = item.get_if<MenuItem::Builtin>()) {
            result.push_back({WindowMenuItem::Builtin{convert_builtin(builtin->item), builtin->enabled,
                                                      builtin->primary, builtin->secondary, builtin->label}});
        } else if (const auto* line = item.get_if<MenuItem::Separator>()) {
            result.push_back({WindowMenuItem::Separator{line->primary, line->secondary}});
        }
    }
    return result;
}

}  // namespace

ConvertedMenu convert_menu_items(const quorel_store::Menu& menu) {
    ConvertedMenu converted;
    // Items and map are filled in the same pass, so every item or checkbox id in the converted
    // menu has its command.
    converted.menu.items = convert_items(menu.items, converted.commands);
    return converted;
}

}  // namespace quorel::process::main::runtime::actors::menu
