/*
 * Answers a start of the main role with `unavailable`, ignoring the options.
 */
#include "process/main/main.hpp"

#include "process/unavailable.hpp"

namespace quorel::process::main {

void run(const MainOptions& /*options*/) { unavailable("main"); }

}  // namespace quorel::process::main
