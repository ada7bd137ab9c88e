#pragma once

// The one logger of the test binary: it keeps every record as "LEVEL target
// message" until a test takes them.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quorel_log/log.hpp"

namespace quorel_render::test {

class CaptureLogger final : public quorel_log::Logger {
public:
    bool enabled(const quorel_log::Metadata&) const override { return true; }
    void log(const quorel_log::Record& record) override {
        const std::lock_guard lock(mutex_);
        records_.push_back(std::string(quorel_log::level_name(record.metadata.level)) + " " +
                           std::string(record.metadata.target) + " " + std::string(record.message));
    }
    void flush() override {}

    std::vector<std::string> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> records_;
};

// Installed on first use, at trace level.
inline CaptureLogger& logs() {
    static CaptureLogger* logger = [] {
        auto owned = std::make_unique<CaptureLogger>();
        CaptureLogger* raw = owned.get();
        static_cast<void>(quorel_log::set_logger(std::move(owned)));
        quorel_log::set_max_level(quorel_log::LevelFilter::Trace);
        return raw;
    }();
    return *logger;
}

}  // namespace quorel_render::test
