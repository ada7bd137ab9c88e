#pragma once

// An `errno` value in words, the one way the application words them.

#include <string>

namespace quorel_sys {

// The system's text for `code`: "No such file or directory".
std::string errno_text(int code);

// The text with the number after it, as messages users copy into a report
// show it: "No such file or directory (os error 2)".
std::string os_error_text(int code);

}  // namespace quorel_sys
