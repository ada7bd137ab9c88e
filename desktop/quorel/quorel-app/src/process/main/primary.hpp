#pragma once

// The main process once it holds the instance lock: start-up, the runtime
// thread, the event loop and the end.

#include "quorel/process/main/main.hpp"
#include "quorel_execution_scope/execution_scope.hpp"

namespace quorel::process::main {

void run_primary(const MainOptions& options, quorel_execution_scope::ExecutionScope scope);

}  // namespace quorel::process::main
