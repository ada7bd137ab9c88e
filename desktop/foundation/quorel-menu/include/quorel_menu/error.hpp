/*
 * Describes failed menu calls as plain values: a kind to branch on and text() for a message, with
 * the accelerator's details kept inside MenuError.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace quorel_menu {

struct AcceleratorParseError {
    enum class Kind : std::uint8_t { UnsupportedKey, EmptyToken, InvalidFormat };
    Kind kind;
    // The key's code name, the empty token's text or the whole accelerator text.
    std::string value;

    std::string text() const;
};

struct MenuError {
    enum class Kind : std::uint8_t {
        NotAChildOfThisMenu,
        SubmenuNotFound,
        NotInitialized,
        AlreadyInitialized,
        AcceleratorParseError,
    };
    Kind kind;
    // Set for `AcceleratorParseError`.
    AcceleratorParseError accelerator{};

    std::string text() const;
    // The accelerator counts only when both kinds are AcceleratorParseError; two NotInitialized
    // errors are equal whatever their accelerators hold.
    friend bool operator==(const MenuError& a, const MenuError& b) {
        return a.kind == b.kind && (a.kind != Kind::AcceleratorParseError ||
                                    (a.accelerator.kind == b.accelerator.kind &&
                                     a.accelerator.value == b.accelerator.value));
    }
};

}  // namespace quorel_menu
