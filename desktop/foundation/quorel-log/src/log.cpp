#include "quorel_log/log.hpp"

#include <atomic>
#include <cstdlib>

namespace quorel_log {
namespace {

// Set once and never reset, so readers need no lock: the logger outlives every
// thread that could log through it.
std::atomic<Logger*> installed{nullptr};
std::atomic<LevelFilter> maximum{LevelFilter::Off};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

std::expected<void, SetLoggerError> set_logger(std::unique_ptr<Logger> logger) {
    Logger* expected = nullptr;
    if (!installed.compare_exchange_strong(expected, logger.get())) {
        return std::unexpected(
            SetLoggerError{"attempted to set a logger after the logging system was already initialized"});
    }
    // Deliberately leaked: it must stay valid for threads still logging at exit.
    static_cast<void>(logger.release());
    // A logger may write from a thread of its own (the terminal's does): a
    // process that returns from main writes what is still queued first, or
    // its last lines are lost to whoever reads its output.
    std::atexit([] { quorel_log::flush(); });
    return {};
}

void set_max_level(LevelFilter filter) { maximum.store(filter, std::memory_order_relaxed); }

LevelFilter max_level() { return maximum.load(std::memory_order_relaxed); }

void log(Level level, std::string_view target, std::string_view message) {
    if (!level_enabled(level)) {
        return;
    }
    if (Logger* logger = installed.load(std::memory_order_acquire)) {
        Record record{{level, target}, message};
        if (logger->enabled(record.metadata)) {
            logger->log(record);
        }
    }
}

void flush() {
    if (Logger* logger = installed.load(std::memory_order_acquire)) {
        logger->flush();
    }
}

}  // namespace quorel_log
