// The developer tool `quorel-json` with the store's generated types:
//
//   quorel-json initial Root          the tree text of the store's first Root
//
// and every command of the JSON core's tool (`quorel-json read <Type>` now
// knows each generated type by name).

#include <iostream>
#include <string_view>
#include <vector>

#include "quorel_json/tool.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_types.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "initial") {
        if (args.size() != 2 || args[1] != "Root") {
            std::cout << "error: usage: quorel-json initial Root\n";
            return 1;
        }
        std::cout << quorel_store::to_tree_text(quorel_store::Root::initial()) << '\n';
        return 0;
    }
    return quorel_json::run_tool(args, quorel_store::model_types(), std::cin, std::cout);
}
