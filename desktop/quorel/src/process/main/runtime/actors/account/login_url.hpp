#pragma once

// The address of the accounts site's sign-in page, which sends the user back
// to the program through a deep link.

#include <string>
#include <string_view>

#include "quorel_execution_scope/execution_scope.hpp"

namespace quorel::process::main::runtime::actors::account {

// The accounts base: `QUOREL_ACCOUNTS_BASE_URL` when set and valid UTF-8,
// else the address the build was configured with.
std::string accounts_base_url();

// The sign-in page for the process's execution scope.
std::string login_url();
std::string login_url(std::string_view base, quorel_execution_scope::ExecutionScope scope);

}  // namespace quorel::process::main::runtime::actors::account
