#pragma once

// The two kinds of line of a log file: the header that names the writing
// process, then one record per line. Each is one compact JSON object with its
// members in a fixed order, so a message never spans two lines.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quorel_log/error.hpp"

namespace quorel_log {

struct LogHeader {
    std::string name;
    std::uint32_t pid = 0;
};

struct LogRecord {
    std::int64_t time = 0;    // milliseconds since the Unix epoch, UTC
    std::uint64_t level = 0;  // 1 error .. 5 trace
    std::string args;
};

// {"name":...,"pid":...} without a line feed.
void append_header_json(std::string& out, const LogHeader& header);
// {"time":...,"level":...,"args":...} without a line feed.
void append_record_json(std::string& out, std::int64_t time, std::uint64_t level, std::string_view args);

// Each needs exactly one JSON object holding its members (in any order) and
// nothing but blanks after it; otherwise it fails with the JSON reader's error.
std::expected<LogHeader, Error> decode_log_header(std::string_view line);
std::expected<LogRecord, Error> decode_log_record(std::string_view line);

}  // namespace quorel_log
