#include "process/log/log.hpp"

namespace quorel::process::log {

void run(const LogArgs& /*args*/) {}

}  // namespace quorel::process::log
