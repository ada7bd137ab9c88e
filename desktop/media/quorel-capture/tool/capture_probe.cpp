// quorel-capture-probe: the capture sources of this machine, as source
// detection sees them.
//
//   quorel-capture-probe list            `source <SourceMetadata tree text>` per entry
//   quorel-capture-probe watch SECONDS   the same, then `update <JSON array of
//                                        SourceMetadata>` per update list for SECONDS
//
// A failure prints `error <text>` and ends with status 1. Log records, debug
// level included, go to standard error.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "quorel_capture/metadata.hpp"
#include "quorel_json/value.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "quorel_store/model_support_impl.hpp"

namespace {

using quorel_capture::linux::source::SourceList;
using quorel_capture::linux::source::SourceManager;

int fail(std::string_view text) {
    std::cout << "error " << text << std::endl;
    return 1;
}

std::string update_text(const SourceList& update) {
    quorel_json::JsonArray array;
    for (const auto& entry : update) {
        array.push_back(quorel_store::to_json_tree(quorel_capture::source_metadata(entry)));
    }
    return quorel_json::write_text(quorel_json::JsonValue(std::move(array)));
}

int run(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    std::chrono::seconds watch_for{0};
    if (command == "watch") {
        long seconds = -1;
        const std::string_view text = argc > 2 ? argv[2] : "";
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (argc != 3 || error != std::errc() || end != text.data() + text.size() || seconds < 0) {
            return fail("usage: quorel-capture-probe watch SECONDS");
        }
        watch_for = std::chrono::seconds(seconds);
    } else if (command != "list" || argc != 2) {
        return fail("usage: quorel-capture-probe list | watch SECONDS");
    }
    auto manager = SourceManager::create();
    if (!manager) {
        return fail(manager.error().message);
    }
    auto updates = manager->subscribe();
    for (const auto& entry : manager->sources()) {
        std::cout << "source " << quorel_store::to_tree_text(quorel_capture::source_metadata(entry)) << '\n';
    }
    std::cout.flush();
    const auto deadline = std::chrono::steady_clock::now() + watch_for;
    while (std::chrono::steady_clock::now() < deadline) {
        auto update = updates.try_recv();
        if (update) {
            std::cout << "update " << update_text(*update) << std::endl;
        } else if (update.error().kind == quorel_async::broadcast::TryRecvError::Kind::Lagged) {
            return fail("channel lagged by " + std::to_string(update.error().skipped));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using quorel_log::logger::terminal::ColorStream;
    using quorel_log::logger::terminal::TerminalLogger;
    static_cast<void>(quorel_log::set_logger(std::make_unique<TerminalLogger>(
        quorel_log::LevelFilter::Debug, "quorel-capture-probe", ColorStream(STDERR_FILENO, false),
        ColorStream(STDERR_FILENO, false))));
    quorel_log::set_max_level(quorel_log::LevelFilter::Debug);
    const int status = run(argc, argv);
    quorel_log::flush();
    return status;
}
