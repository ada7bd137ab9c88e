// The developer tool `quorel-json` with the store's generated types:
//
//   quorel-json initial Root          the tree text of the store's first Root
//   quorel-json task-hash <kind>      a typed TaskArgs payload on standard
//                                     input: prints "args <argument hash>"
//                                     and "request <request hash>"
//
// and every command of the JSON core's tool (`quorel-json read <Type>` now
// knows each generated type by name, the task payload families and the task
// framework's records, the IPC envelopes, the task worker's messages and the
// log file's lines).

#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_json/debug.hpp"
#include "quorel_json/tool.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log/log_line.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_types.hpp"
#include "quorel_store/service_messages.hpp"
#include "quorel_store/task_payloads.hpp"
#include "quorel_sys/try.hpp"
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

// The log file's lines, read as the log reader reads them (from text; a tree
// is written back to text first) and written as the logger writes them.
quorel_json::Result<quorel_json::TypeForms> log_line_forms(std::string_view json, quorel_json::ReadFrom from,
                                                           bool header) {
    std::string line(json);
    if (from == quorel_json::ReadFrom::Tree) {
        auto tree = TRY(quorel_json::parse_text(json));
        line = quorel_json::write_text(tree);
    }
    quorel_json::TypeForms forms;
    if (header) {
        auto read = quorel_log::decode_log_header(line);
        if (!read) {
            return std::unexpected(quorel_json::Error{read.error().message});
        }
        quorel_log::append_header_json(forms.straight, *read);
        forms.debug = "LogHeader { name: ";
        quorel_json::debug_string(forms.debug, read->name);
        forms.debug += ", pid: " + std::to_string(read->pid) + " }";
    } else {
        auto read = quorel_log::decode_log_record(line);
        if (!read) {
            return std::unexpected(quorel_json::Error{read.error().message});
        }
        quorel_log::append_record_json(forms.straight, read->time, read->level, read->args);
        forms.debug = "LogRecord { time: " + std::to_string(read->time) + ", level: " + std::to_string(read->level) +
                      ", args: ";
        quorel_json::debug_string(forms.debug, read->args);
        forms.debug += " }";
    }
    forms.tree = quorel_json::write_text(*quorel_json::parse_text(forms.straight));
    return forms;
}

const quorel_json::ToolType kLogLineTypes[] = {
    {"LogHeader", [](std::string_view json, quorel_json::ReadFrom from) { return log_line_forms(json, from, true); }},
    {"LogRecord", [](std::string_view json, quorel_json::ReadFrom from) { return log_line_forms(json, from, false); }},
};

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
    types.insert(types.end(), quorel_store::message_tool_types().begin(), quorel_store::message_tool_types().end());
    types.insert(types.end(), std::begin(kLogLineTypes), std::end(kLogLineTypes));
    return quorel_json::run_tool(args, types, std::cin, std::cout);
}
