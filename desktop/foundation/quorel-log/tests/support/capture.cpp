#include "quorel_log_testing/capture.hpp"

#include <cstdio>
#include <memory>
#include <utility>

namespace quorel_log::testing {

void CapturingLogger::log(const Record& record) {
    const std::lock_guard lock(mutex_);
    lines_.push_back({record.metadata.level, std::string(record.metadata.target), std::string(record.message)});
}

std::vector<CapturedLine> CapturingLogger::take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
}

CapturingLogger& captured_log() {
    static CapturingLogger* logger = [] {
        auto owned = std::make_unique<CapturingLogger>();
        CapturingLogger* raw = owned.get();
        // A binary that installed a logger of its own first reads no lines
        // here; say why, since its log checks will fail.
        if (!set_logger(std::move(owned)).has_value()) {
            std::fputs("another logger was installed before the capturing one\n", stderr);
        }
        set_max_level(LevelFilter::Trace);
        return raw;
    }();
    return *logger;
}

}  // namespace quorel_log::testing
