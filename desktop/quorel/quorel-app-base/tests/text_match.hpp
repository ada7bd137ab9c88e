#pragma once

// Regular expressions for the tests, compiled in one unit of their own:
// std::regex's templates cost each unit that instantiates them seconds of
// compiling. The patterns are ECMAScript, as std::regex's default.

#include <optional>
#include <string>
#include <vector>

namespace quorel::testing {

// The groups of `text` when `pattern` matches all of it ([0] is the whole
// text), or nothing.
std::optional<std::vector<std::string>> match_whole(const std::string& text, const std::string& pattern);
// The groups of the first match of `pattern` in `text`, or nothing.
std::optional<std::vector<std::string>> search_first(const std::string& text, const std::string& pattern);
// The groups of every match of `pattern` in `text`, in order.
std::vector<std::vector<std::string>> search_all(const std::string& text, const std::string& pattern);
// `text` as a pattern that matches exactly it.
std::string escape_pattern(const std::string& text);

}  // namespace quorel::testing
