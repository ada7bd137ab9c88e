#include "logging.hpp"

namespace quorel::logging {

void init(const LoggingOptions& /*options*/) {}

}  // namespace quorel::logging
