#pragma once

// The developer tool `quorel-json`: checks JSON forms from the command line.
//
//   quorel-json                       one JSON text on standard input, printed
//                                     back as its tree text
//   quorel-json read <Type> [--from text|tree]
//                                     one JSON text read as <Type>, printed as
//                                     "tree: ", "straight: " and "debug: " lines
//
// A failure prints one line "error: " and the error text, and exits with 1.
// Types come from a table of readers by name, so generated types plug in by
// handing their table to `run_tool`.

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "quorel_json/read.hpp"

namespace quorel_json {

enum class ReadFrom { Text, Tree };

struct TypeForms {
    std::string tree;      // compact text written from the value's tree
    std::string straight;  // compact text written straight from the value
    std::string debug;     // diagnostic text
};

struct ToolType {
    std::string_view name;
    // Reads the value from `json` by the given route and writes its forms.
    Result<TypeForms> (*read)(std::string_view json, ReadFrom from);
};

int run_tool(std::span<const std::string_view> args, std::span<const ToolType> types, std::istream& in,
             std::ostream& out);

}  // namespace quorel_json
