#include "quorel_menu/key_code.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace quorel_menu {
namespace {

// Every KeyboardEvent code value, from Backquote to ZoomToggle.
constexpr std::array kKeyNames = std::to_array<std::string_view>({
    "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Digit0", "Digit1", "Digit2",
    "Digit3", "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9", "Equal", "IntlBackslash",
    "IntlRo", "IntlYen", "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ",
    "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV",
    "KeyW", "KeyX", "KeyY", "KeyZ", "Minus", "Period", "Quote", "Semicolon", "Slash", "AltLeft",
    "AltRight", "Backspace", "CapsLock", "ContextMenu", "ControlLeft", "ControlRight", "Enter",
    "MetaLeft", "MetaRight", "ShiftLeft", "ShiftRight", "Space", "Tab", "Convert", "KanaMode", "Lang1",
    "Lang2", "Lang3", "Lang4", "Lang5", "NonConvert", "Delete", "End", "Help", "Home", "Insert",
    "PageDown", "PageUp", "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "NumLock", "Numpad0",
    "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9",
    "NumpadAdd", "NumpadBackspace", "NumpadClear", "NumpadClearEntry", "NumpadComma", "NumpadDecimal",
    "NumpadDivide", "NumpadEnter", "NumpadEqual", "NumpadHash", "NumpadMemoryAdd", "NumpadMemoryClear",
    "NumpadMemoryRecall", "NumpadMemoryStore", "NumpadMemorySubtract", "NumpadMultiply",
    "NumpadParenLeft", "NumpadParenRight", "NumpadStar", "NumpadSubtract", "Escape", "Fn", "FnLock",
    "PrintScreen", "ScrollLock", "Pause", "BrowserBack", "BrowserFavorites", "BrowserForward",
    "BrowserHome", "BrowserRefresh", "BrowserSearch", "BrowserStop", "Eject", "LaunchApp1",
    "LaunchApp2", "LaunchMail", "MediaPlayPause", "MediaSelect", "MediaStop", "MediaTrackNext",
    "MediaTrackPrevious", "Power", "Sleep", "AudioVolumeDown", "AudioVolumeMute", "AudioVolumeUp",
    "WakeUp", "Hyper", "Super", "Turbo", "Abort", "Resume", "Suspend", "Again", "Copy", "Cut", "Find",
    "Open", "Paste", "Props", "Select", "Undo", "Hiragana", "Katakana", "Unidentified", "F1", "F2",
    "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "F13", "F14", "F15", "F16", "F17",
    "F18", "F19", "F20", "F21", "F22", "F23", "F24", "F25", "F26", "F27", "F28", "F29", "F30", "F31",
    "F32", "F33", "F34", "F35", "BrightnessDown", "BrightnessUp", "DisplayToggleIntExt",
    "KeyboardLayoutSelect", "LaunchAssistant", "LaunchControlPanel", "LaunchScreenSaver",
    "MailForward", "MailReply", "MailSend", "MediaFastForward", "MediaPause", "MediaPlay",
    "MediaRecord", "MediaRewind", "MicrophoneMuteToggle", "PrivacyScreenToggle", "SelectTask",
    "ShowAllWindows", "ZoomToggle",
});

constexpr std::array kVirtualKeys = std::to_array<std::pair<std::string_view, std::uint16_t>>({
    {"Backspace", 0x08}, {"Tab", 0x09}, {"Enter", 0x0D}, {"Pause", 0x13}, {"CapsLock", 0x14},
    {"KanaMode", 0x15}, {"Convert", 0x1C}, {"NonConvert", 0x1D}, {"Escape", 0x1B}, {"Space", 0x20},
    {"PageUp", 0x21}, {"PageDown", 0x22}, {"End", 0x23}, {"Home", 0x24}, {"ArrowLeft", 0x25},
    {"ArrowUp", 0x26}, {"ArrowRight", 0x27}, {"ArrowDown", 0x28}, {"PrintScreen", 0x2C},
    {"Insert", 0x2D}, {"Delete", 0x2E}, {"Help", 0x2F}, {"ContextMenu", 0x5D}, {"NumLock", 0x90},
    {"ScrollLock", 0x91}, {"BrowserBack", 0xA6}, {"BrowserForward", 0xA7}, {"BrowserRefresh", 0xA8},
    {"BrowserStop", 0xA9}, {"BrowserSearch", 0xAA}, {"BrowserFavorites", 0xAB}, {"BrowserHome", 0xAC},
    {"AudioVolumeMute", 0xAD}, {"AudioVolumeDown", 0xAE}, {"AudioVolumeUp", 0xAF},
    {"MediaTrackNext", 0xB0}, {"MediaTrackPrevious", 0xB1}, {"MediaStop", 0xB2},
    {"MediaPlayPause", 0xB3}, {"LaunchMail", 0xB4}, {"Semicolon", 0xBA}, {"Equal", 0xBB},
    {"Comma", 0xBC}, {"Minus", 0xBD}, {"Period", 0xBE}, {"Slash", 0xBF}, {"Backquote", 0xC0},
    {"BracketLeft", 0xDB}, {"Backslash", 0xDC}, {"BracketRight", 0xDD}, {"Quote", 0xDE},
});

// The number in a name of the form prefix + decimal number within [low, high].
std::optional<unsigned> numbered_key(std::string_view name, std::string_view prefix, unsigned low,
                                     unsigned high) {
    if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 2) {
        return std::nullopt;
    }
    unsigned number = 0;
    for (const char c : name.substr(prefix.size())) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number < low || number > high) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

std::optional<KeyCode> KeyCode::parse(std::string_view name) {
    for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
        if (kKeyNames[i] == name) {
            return KeyCode(static_cast<std::uint16_t>(i));
        }
    }
    return std::nullopt;
}

std::string_view KeyCode::name() const { return kKeyNames[index_]; }

std::optional<std::uint16_t> virtual_key(KeyCode key) {
    const std::string_view name = key.name();
    if (name.size() == 4 && name.starts_with("Key")) {
        return static_cast<std::uint16_t>(0x41 + (name[3] - 'A'));
    }
    if (const auto digit = numbered_key(name, "Digit", 0, 9)) {
        return static_cast<std::uint16_t>(0x30 + *digit);
    }
    if (const auto function = numbered_key(name, "F", 1, 24)) {
        return static_cast<std::uint16_t>(0x70 + *function - 1);
    }
    for (const auto& [key_name, code] : kVirtualKeys) {
        if (key_name == name) {
            return code;
        }
    }
    return std::nullopt;
}

}  // namespace quorel_menu
