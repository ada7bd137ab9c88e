#pragma once

// How a service process tells its owner why it ended, beyond success and
// failure: one that could not read its arguments would fail the same way
// with them every time, so its owner does not start it again with them.

#include <string_view>

namespace quorel::service {

// sysexits' EX_DATAERR: the input was wrong, not the service.
inline constexpr int kArgumentsRefusedExitCode = 65;
// The start of a handler's error when its arguments do not read; the service
// process ends with the code above on it.
inline constexpr std::string_view kArgumentsRefused = "Failed to read the service's arguments: ";

}  // namespace quorel::service
