#pragma once

// Reading the screen picker's answer from its standard output.

#include <expected>
#include <string>
#include <string_view>

namespace quorel_store {
struct ScreenPickerResult;
}

namespace quorel::process::main::runtime::actors::command {

// The picker's answer (its type in quorel_store/model_screen_picker.hpp), or
// why there is none: not UTF-8, not exactly one JSON value between white
// space, or the picker's own error.
std::expected<quorel_store::ScreenPickerResult, std::string> read_screen_picker_output(std::string_view output);

}  // namespace quorel::process::main::runtime::actors::command
