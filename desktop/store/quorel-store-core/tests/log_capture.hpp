#pragma once

// The test binary's logger: it keeps every record so that tests can read the
// lines a call logged. The logger is process-wide and installed once.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorel_log/log.hpp"

namespace quorel_store_core::testing {

struct LoggedLine {
    quorel_log::Level level;
    std::string target;
    std::string message;
};

class CapturingLogger final : public quorel_log::Logger {
public:
    bool enabled(const quorel_log::Metadata&) const override { return true; }
    void log(const quorel_log::Record& record) override {
        const std::lock_guard lock(mutex_);
        lines_.push_back({record.metadata.level, std::string(record.metadata.target), std::string(record.message)});
    }
    void flush() override {}

    std::vector<LoggedLine> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

// The installed logger, emptied of earlier lines.
inline CapturingLogger& captured_log() {
    static CapturingLogger* logger = [] {
        auto owned = std::make_unique<CapturingLogger>();
        CapturingLogger* raw = owned.get();
        (void)quorel_log::set_logger(std::move(owned));
        quorel_log::set_max_level(quorel_log::LevelFilter::Trace);
        return raw;
    }();
    return *logger;
}

}  // namespace quorel_store_core::testing
