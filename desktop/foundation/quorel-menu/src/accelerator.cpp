#include "quorel_menu/accelerator.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "quorel_menu/error.hpp"

namespace quorel_menu {
namespace {

constexpr std::array kKeyTexts = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"Comma", ","}, {"Equal", "="}, {"Minus", "-"}, {"Period", "."}, {"Quote", "'"},
    {"Semicolon", ";"}, {"Slash", "/"}, {"Backquote", "`"}, {"BracketLeft", "["},
    {"BracketRight", "]"}, {"Backslash", "\\"}, {"Delete", "Del"}, {"Insert", "Ins"},
    {"PageDown", "PgDn"}, {"PageUp", "PgUp"}, {"ArrowDown", "Down"}, {"ArrowLeft", "Left"},
    {"ArrowRight", "Right"}, {"ArrowUp", "Up"}, {"Escape", "Esc"},
});

std::string_view key_text(KeyCode key) {
    const std::string_view name = key.name();
    if ((name.size() == 4 && name.starts_with("Key")) || (name.size() == 6 && name.starts_with("Digit"))) {
        return name.substr(name.size() - 1);
    }
    for (const auto& [key_name, text] : kKeyTexts) {
        if (key_name == name) {
            return text;
        }
    }
    return name;
}

}  // namespace

Accelerator::Accelerator(std::optional<Modifiers> modifiers, KeyCode key)
    : modifiers_(modifiers.value_or(Modifiers{})), key_(key) {
    if (modifiers_.contains(Modifier::Meta)) {
        modifiers_.remove(Modifier::Meta);
        modifiers_.insert(Modifier::Super);
    }
}

std::string accelerator_text(const Accelerator& accelerator) {
    std::string text;
    const Modifiers m = accelerator.modifiers();
    if (m.contains(Modifier::Control)) {
        text += "Ctrl+";
    }
    if (m.contains(Modifier::Shift)) {
        text += "Shift+";
    }
    if (m.contains(Modifier::Alt)) {
        text += "Alt+";
    }
    if (m.contains(Modifier::Super)) {
        text += "Windows+";
    }
    text += key_text(accelerator.key());
    return text;
}

std::string AcceleratorParseError::text() const {
    switch (kind) {
    case Kind::UnsupportedKey:
        return "Couldn't recognize \"" + value +
               "\" as a valid key for accelerator, if you feel like it should be, please report this to " +
               QUOREL_MENU_ISSUE_TRACKER;
    case Kind::EmptyToken:
        return "Found empty token while parsing accelerator: " + value;
    case Kind::InvalidFormat:
        return "Invalid accelerator format: \"" + value +
               "\", an accelerator should have the modifiers first and only one main key, for example: "
               "\"Shift + Alt + K\"";
    }
    return {};
}

std::string MenuError::text() const {
    switch (kind) {
    case Kind::NotAChildOfThisMenu:
        return "This menu item is not a child of this `Menu` or `Submenu`";
    case Kind::SubmenuNotFound:
        return "submenu not found";
    case Kind::NotInitialized:
        return "This menu has not been initialized for this hwnd`";
    case Kind::AlreadyInitialized:
        return "This menu has already been initialized for this hwnd`";
    case Kind::AcceleratorParseError:
        return accelerator.text();
    }
    return {};
}

}  // namespace quorel_menu
