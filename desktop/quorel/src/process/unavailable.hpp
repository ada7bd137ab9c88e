#pragma once

#include <string_view>

namespace quorel::process {

// For process kinds this build does not contain yet: logs an error record and
// ends the process with status 1.
[[noreturn]] void unavailable(std::string_view kind);

}  // namespace quorel::process
