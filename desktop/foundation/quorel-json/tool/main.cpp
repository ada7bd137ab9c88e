// The JSON developer tool. Generated types are not linked in yet: it reads
// plain JSON text only.

#include <iostream>
#include <string_view>
#include <vector>

#include "quorel_json/tool.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    return quorel_json::run_tool(args, {}, std::cin, std::cout);
}
