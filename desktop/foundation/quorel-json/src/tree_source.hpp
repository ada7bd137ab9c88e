#pragma once

#include <memory>

#include "quorel_json/read.hpp"

namespace quorel_json::detail {

// A source over a tree; the tree must outlive it.
std::unique_ptr<Source> tree_source(const JsonValue& root);

}  // namespace quorel_json::detail
