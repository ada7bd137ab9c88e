#pragma once

// The developer tools' logger: "LEVEL target: message" lines on standard
// error, apart from the answers the tools print on standard output.

#include <iostream>

#include "quorel_log/log.hpp"

namespace quorel::tool {

class StderrLogger final : public quorel_log::Logger {
public:
    bool enabled(const quorel_log::Metadata&) const override { return true; }
    void log(const quorel_log::Record& record) override {
        std::cerr << quorel_log::level_name(record.metadata.level) << ' ' << record.metadata.target << ": "
                  << record.message << '\n';
    }
    void flush() override { std::cerr.flush(); }
};

}  // namespace quorel::tool
