#pragma once

// Physical keys named by the web's KeyboardEvent `code` values ("KeyA",
// "Digit0", "F4", "NumpadAdd", ...).

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorel_menu {

class KeyCode {
public:
    // The key of that exact code name (letter case counts), or none.
    static std::optional<KeyCode> parse(std::string_view name);

    std::string_view name() const;

    friend bool operator==(KeyCode, KeyCode) = default;

private:
    explicit KeyCode(std::uint16_t index) : index_(index) {}
    std::uint16_t index_;
};

// The Windows virtual-key code of a key, none for keys that have none. Root
// menus refuse accelerators on keys without one, so that a menu accepted here
// is accepted on every platform the menus run on.
std::optional<std::uint16_t> virtual_key(KeyCode key);

}  // namespace quorel_menu
