// quorel-store-sim: runs commands through the store manager, starting from
// the store's first `Root`, and prints every broadcast.
//
// Input, one per line: a JSON command envelope (a `GenericCommand`), or
// `undo <project id>` / `redo <project id>`, or `state <project id>`. Empty
// lines and lines starting with `#` are skipped.
//
// With `--sequential-ids`, new ids count up in the form of a version-4 UUID
// (00000000-0000-4000-8000-000000000001, ...) and sequence keys come from a
// fixed seed, so that runs compare.
//
// Output, one line each: `patch <record>` for every patch record broadcast,
// `history <history update>` (both as tree text), `state <project>` (the
// project's tree text), or `error <text>` for a line that fails.

#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "quorel_async/runtime.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_store_core/sequence.hpp"
#include "quorel_timeline_ops/op_segment.hpp"

namespace {

using quorel_store_core::StoreManager;
using quorel_store_core::StoreUpdate;

void print_updates(quorel_async::broadcast::Receiver<StoreUpdate>& updates, std::ostream& out) {
    for (;;) {
        auto update = updates.try_recv();
        if (!update.has_value()) {
            if (update.error().kind == quorel_async::broadcast::TryRecvError::Kind::Lagged) {
                out << "error lagged by " << update.error().skipped << '\n';
                continue;
            }
            return;
        }
        if (const auto* records = update->patch()) {
            for (const auto& record : *records) {
                out << "patch " << quorel_store::to_tree_text(record) << '\n';
            }
        } else {
            out << "history " << quorel_store::to_tree_text(*update->history()) << '\n';
        }
    }
}

boost::asio::awaitable<int> run(std::istream& in, std::ostream& out) {
    auto manager = StoreManager::create();
    auto updates = manager->subscribe();
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view text(line);
        if (text.empty() || text.starts_with('#')) {
            continue;
        }
        std::expected<void, quorel_store_core::StoreError> result;
        if (text.starts_with("state ")) {
            const quorel_store::StoreView view = co_await manager->snapshot();
            auto project = view.root.projects.find(text.substr(6));
            if (project == view.root.projects.end()) {
                out << "error Project not found: " << text.substr(6) << '\n';
            } else {
                out << "state " << quorel_store::to_tree_text(project->second) << '\n';
            }
            continue;
        }
        if (text.starts_with("undo ")) {
            result = co_await manager->undo(std::string(text.substr(5)));
        } else if (text.starts_with("redo ")) {
            result = co_await manager->redo(std::string(text.substr(5)));
        } else {
            auto command = quorel_store::from_json_text<quorel_store::GenericCommand>(text);
            if (!command.has_value()) {
                out << "error " << command.error().to_string() << '\n';
                continue;
            }
            result = co_await manager->apply_command(std::move(*command));
        }
        print_updates(updates, out);
        if (!result.has_value()) {
            out << "error " << result.error().message << '\n';
        }
    }
    out.flush();
    co_return 0;
}

}  // namespace

std::string sequential_id() {
    static std::uint64_t next = 0;
    return fmt::format("00000000-0000-4000-8000-{:012}", ++next);
}

int main(int argc, char** argv) {
    // The reducers' warnings and errors (a scene or segment not found, ...)
    // go to standard error, apart from the broadcasts.
    using quorel_log::logger::terminal::ColorStream;
    using quorel_log::logger::terminal::TerminalLogger;
    static_cast<void>(quorel_log::set_logger(
        std::make_unique<TerminalLogger>(quorel_log::LevelFilter::Info, "quorel-store-sim",
                                         ColorStream(STDERR_FILENO, false), ColorStream(STDERR_FILENO, false))));
    quorel_log::set_max_level(quorel_log::LevelFilter::Info);
    if (argc > 1 && std::string_view(argv[1]) == "--sequential-ids") {
        quorel_timeline_ops::set_segment_id_source(&sequential_id);
        quorel_store_core::seed_sequence_keys(1);
    }
    auto runtime = quorel_async::Runtime::current_thread("quorel-store-sim");
    const int status = runtime.block_on(run(std::cin, std::cout));
    quorel_log::flush();
    return status;
}
