#pragma once

// A test binary's logger: it keeps every record so that tests can read the
// lines a call logged. The logger is process-wide and installed once.

#include <mutex>
#include <string>
#include <vector>

#include "quorel_log/log.hpp"

namespace quorel_log::testing {

struct CapturedLine {
    Level level;
    std::string target;
    std::string message;
};

class CapturingLogger final : public Logger {
public:
    bool enabled(const Metadata&) const override { return true; }
    void log(const Record& record) override;
    void flush() override {}

    // The lines logged since the last call, oldest first.
    std::vector<CapturedLine> take();

private:
    std::mutex mutex_;
    std::vector<CapturedLine> lines_;
};

// The installed logger, every level on; the first call installs it.
CapturingLogger& captured_log();

}  // namespace quorel_log::testing
