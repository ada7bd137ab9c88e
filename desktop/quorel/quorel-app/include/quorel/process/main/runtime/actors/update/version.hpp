#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quorel::process::main::runtime::actors::update {

// True when `remote` is a newer release than `current`, by Semantic
// Versioning 2.0.0 precedence; an error when either is not a semantic
// version.
std::expected<bool, std::string> is_newer_version(std::string_view current, std::string_view remote);

}  // namespace quorel::process::main::runtime::actors::update
