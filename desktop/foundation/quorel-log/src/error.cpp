#include "quorel_log/error.hpp"

namespace quorel_log {

Error Error::io(std::error_code code) { return Error{Kind::Io, code.message()}; }

Error Error::from_errno(int error_number) { return io(std::error_code(error_number, std::system_category())); }

}  // namespace quorel_log
