#pragma once

// A key combination shown beside a menu item's text.

#include <cstdint>
#include <optional>
#include <string>

#include "quorel_menu/key_code.hpp"

namespace quorel_menu {

enum class Modifier : std::uint8_t { Alt = 1, Control = 2, Shift = 4, Meta = 8, Super = 16 };

class Modifiers {
public:
    Modifiers() = default;
    Modifiers(std::initializer_list<Modifier> modifiers) {
        for (const Modifier m : modifiers) {
            bits_ |= static_cast<std::uint8_t>(m);
        }
    }
    bool contains(Modifier m) const { return (bits_ & static_cast<std::uint8_t>(m)) != 0; }
    void insert(Modifier m) { bits_ |= static_cast<std::uint8_t>(m); }
    void remove(Modifier m) { bits_ &= static_cast<std::uint8_t>(~static_cast<std::uint8_t>(m)); }
    friend bool operator==(Modifiers, Modifiers) = default;

private:
    std::uint8_t bits_ = 0;
};

class Accelerator {
public:
    // `Meta` is folded into `Super`; no modifiers means none.
    Accelerator(std::optional<Modifiers> modifiers, KeyCode key);

    Modifiers modifiers() const { return modifiers_; }
    KeyCode key() const { return key_; }
    friend bool operator==(const Accelerator&, const Accelerator&) = default;

private:
    Modifiers modifiers_;
    KeyCode key_;
};

// "Ctrl+", "Shift+", "Alt+", "Windows+" in that order, then the key's text.
std::string accelerator_text(const Accelerator& accelerator);

}  // namespace quorel_menu
