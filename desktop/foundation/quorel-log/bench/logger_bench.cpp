// Records per second through the logger's outputs: to the session file alone,
// and to the file with the terminal line as well (written to /dev/null, so the
// cost is the logger's own, not a terminal emulator's).

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "quorel_log/logger.hpp"
#include "quorel_log/logger/file.hpp"
#include "quorel_log/logger/terminal.hpp"

namespace {

using quorel_log::LevelFilter;

struct Session {
    Session() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorel-log-bench-XXXXXX").string();
        folder = mkdtemp(pattern.data());
        null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    ~Session() {
        close(null_fd);
        std::filesystem::remove_all(folder);
    }
    std::filesystem::path folder;
    int null_fd;
};

std::unique_ptr<quorel_log::logger::Logger> make_logger(const Session& session, bool terminal) {
    std::vector<std::unique_ptr<quorel_log::Logger>> outputs;
    if (terminal) {
        using quorel_log::logger::terminal::ColorStream;
        outputs.push_back(std::make_unique<quorel_log::logger::terminal::TerminalLogger>(
            LevelFilter::Info, "main", ColorStream(session.null_fd, true), ColorStream(session.null_fd, true)));
    }
    outputs.push_back(std::move(*quorel_log::logger::file::create_log_file(LevelFilter::Info, "main", session.folder)));
    quorel_log::logger::LoggerConfig config;
    config.target_filters = {{LevelFilter::Debug, "quorel_whisper_sys"}, {LevelFilter::Debug, "quorel_transcribe"}};
    return std::make_unique<quorel_log::logger::Logger>(config, std::move(outputs));
}

void log_records(benchmark::State& state, bool terminal) {
    Session session;
    auto logger = make_logger(session, terminal);
    const std::string message = "Opened project \"Quarterly review\" with 12 scenes in 48 ms";
    for (auto _ : state) {
        logger->log({{quorel_log::Level::Info, "quorel::process::main::runtime::actors::project"}, message});
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FileOnly(benchmark::State& state) { log_records(state, false); }
void BM_FileAndTerminal(benchmark::State& state) { log_records(state, true); }

// A record dropped by the global level costs one comparison at the call site.
void BM_DisabledDebugRecord(benchmark::State& state) {
    quorel_log::set_max_level(LevelFilter::Info);
    for (auto _ : state) {
        quorel_log::debug("quorel::bench", "value {}", state.iterations());
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FileOnly);
BENCHMARK(BM_FileAndTerminal);
BENCHMARK(BM_DisabledDebugRecord);

}  // namespace
