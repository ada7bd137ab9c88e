#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "quorel_json/write.hpp"

namespace quorel_screen_picker {

enum class Mode : std::uint8_t { Screen = 0, Window = 1, Region = 2 };

struct Screen {};
struct Window {};
struct Region {
    std::string display_id;
    std::int32_t logical_x = 0;
    std::int32_t logical_y = 0;
    std::uint32_t logical_width = 0;
    std::uint32_t logical_height = 0;
    std::int32_t logical_absolute_x = 0;
    std::int32_t logical_absolute_y = 0;
    std::int32_t physical_x = 0;
    std::int32_t physical_y = 0;
    std::uint32_t physical_width = 0;
    std::uint32_t physical_height = 0;
    std::int32_t physical_absolute_x = 0;
    std::int32_t physical_absolute_y = 0;
};

using ScreenPickerSelection = std::variant<Screen, Window, Region>;

// Externally tagged: {"Screen":{}}, {"Window":{}} or {"Region":{...13 members...}}.
void write_selection(quorel_json::Writer& writer, const ScreenPickerSelection& selection);

struct Canceled {};
struct PickError {
    std::string message;
};
using PickOutcome = std::variant<ScreenPickerSelection, Canceled, PickError>;

// Shows the picker and blocks until the user confirms or cancels, or it fails.
PickOutcome pick(Mode mode);

}  // namespace quorel_screen_picker
