// The developer tool `quorel-json` with the store's generated types:
//
//   quorel-json initial Root          the tree text of the store's first Root
//   quorel-json task-hash <kind>      a typed TaskArgs payload on standard
//                                     input: prints "args <argument hash>"
//                                     and "request <request hash>"
//
// and every command of the JSON core's tool (`quorel-json read <Type>` now
// knows each generated type by name, the task payload families and the task
// framework's records).

#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_json/tool.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_types.hpp"
#include "quorel_store/task_payloads.hpp"
#include "quorel_task/request.hpp"

namespace {

int task_hash(std::string_view kind) {
    const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    std::unique_ptr<quorel_task::TaskArgs> args;
    auto status = quorel_json::read_text(input, [&args](quorel_json::Source& source) {
        return quorel_task::read_payload(source, args);
    });
    if (!status) {
        std::cout << "error: " << status.error().to_string() << '\n';
        return 1;
    }
    auto hash = args->hash();
    if (!hash) {
        std::cout << "error: " << hash.error().message << '\n';
        return 1;
    }
    std::cout << "args " << *hash << '\n' << "request " << quorel_task::request_hash(kind, *hash) << '\n';
    return 0;
}

}  // namespace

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
    if (!args.empty() && args[0] == "task-hash") {
        if (args.size() != 2) {
            std::cout << "error: usage: quorel-json task-hash <kind>\n";
            return 1;
        }
        return task_hash(args[1]);
    }
    std::vector<quorel_json::ToolType> types(quorel_store::model_types().begin(), quorel_store::model_types().end());
    types.insert(types.end(), quorel_store::task_tool_types().begin(), quorel_store::task_tool_types().end());
    return quorel_json::run_tool(args, types, std::cin, std::cout);
}
