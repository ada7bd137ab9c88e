#pragma once

// The developer tools' logger: "LEVEL target: message" lines on standard
// error, apart from the answers the tools print on standard output.

#include <iostream>
#include <string>
#include <utility>

#include "quorel_log/log.hpp"

namespace quorel::tool {

class StderrLogger final : public quorel_log::Logger {
public:
    StderrLogger() = default;
    // Below information level, only the records of targets that begin with
    // `detailed_target` pass (the tool sets the maximum level to let them).
    explicit StderrLogger(std::string detailed_target) : detailed_target_(std::move(detailed_target)) {}

    bool enabled(const quorel_log::Metadata& metadata) const override {
        return detailed_target_.empty() || quorel_log::passes(metadata.level, quorel_log::LevelFilter::Info) ||
               metadata.target.starts_with(detailed_target_);
    }
    void log(const quorel_log::Record& record) override {
        // One write for the whole line: records come from several threads.
        std::string line(quorel_log::level_name(record.metadata.level));
        line += ' ';
        line += record.metadata.target;
        line += ": ";
        line += record.message;
        line += '\n';
        std::cerr << line;
    }
    void flush() override { std::cerr.flush(); }

private:
    std::string detailed_target_;
};

}  // namespace quorel::tool
