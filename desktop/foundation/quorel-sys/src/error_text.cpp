#include "quorel_sys/error_text.hpp"

#include <system_error>

namespace quorel_sys {

// The category's message is strerror's text, without strerror's shared buffer.
std::string errno_text(int code) { return std::generic_category().message(code); }

std::string os_error_text(int code) { return errno_text(code) + " (os error " + std::to_string(code) + ")"; }

}  // namespace quorel_sys
