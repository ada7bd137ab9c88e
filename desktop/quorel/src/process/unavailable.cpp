/*
 * Logs the refused kind first, as nothing here runs once exit_now ends the process.
 */
#include "process/unavailable.hpp"

#include "process/exit.hpp"
#include "quorel_log/log.hpp"

namespace quorel::process {

void unavailable(std::string_view kind) {
    quorel_log::error("quorel", "The '{}' process kind is not available in this build", kind);
    exit_now(1);
}

}  // namespace quorel::process
