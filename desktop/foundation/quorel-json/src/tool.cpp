/*
 * Runs the command line over streams handed in by the caller: with no arguments it parses the
 * input and writes it back as JSON, and with `read` it passes the input to the named type's reader
 * and prints the three forms that come back. Results and errors both go to `out`, and the return
 * value is 0 or 1.
 */
#include "quorel_json/tool.hpp"

#include <iostream>
#include <iterator>

#include "quorel_json/write.hpp"

namespace quorel_json {
namespace {

int fail(std::ostream& out, std::string_view message) {
    out << "error: " << message << '\n';
    return 1;
}

}  // namespace

int run_tool(std::span<const std::string_view> args, std::span<const ToolType> types, std::istream& in,
             std::ostream& out) {
    // The input is read to its end before the arguments are checked, so even a usage error waits
    // for it.
    const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (args.empty()) {
        auto value = parse_text(input);
        if (!value) {
            return fail(out, value.error().to_string());
        }
        out << write_text(*value) << '\n';
        return 0;
    }
    const bool from_given = args.size() == 4 && args[2] == "--from" && (args[3] == "text" || args[3] == "tree");
    if (args[0] != "read" || (args.size() != 2 && !from_given)) {
        return fail(out, "usage: quorel-json [read <Type> [--from text|tree]]");
    }
    // Without `--from` the type is read from text.
    const ReadFrom from = from_given && args[3] == "tree" ? ReadFrom::Tree : ReadFrom::Text;
    for (const ToolType& type : types) {
        if (type.name != args[1]) {
            continue;
        }
        auto forms = type.read(input, from);
        if (!forms) {
            return fail(out, forms.error().to_string());
        }
        out << "tree: " << forms->tree << '\n'
            << "straight: " << forms->straight << '\n'
            << "debug: " << forms->debug << '\n';
        return 0;
    }
    return fail(out, "unknown type `" + std::string(args[1]) + "`");
}

}  // namespace quorel_json
