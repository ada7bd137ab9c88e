#pragma once

// The collector of the main process's consumer pool: a detached task of the
// main runtime that closes idle mappings every 2 seconds for as long as the
// runtime runs.

#include "quorel_shared_pool/consumer.hpp"

namespace quorel_async {
class Runtime;
}

namespace quorel::process::main::runtime::actors::shared_pool {

void spawn(const quorel_async::Runtime& runtime, quorel_shared_pool::ConsumerPool pool);

}  // namespace quorel::process::main::runtime::actors::shared_pool
