#include "quorel_log/log_line.hpp"

#include "quorel_json/codec.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel_log {
namespace {

// Log text comes from everywhere (window titles, device names, paths) and
// need not be UTF-8; a line that is not would stop every reader of the file.
void write_text(quorel_json::TextWriter& writer, std::string_view text) {
    if (quorel_sys::is_valid_utf8(text)) {
        writer.string(text);
    } else {
        writer.string(quorel_sys::to_utf8_lossy(text));
    }
}

}  // namespace

void append_header_json(std::string& out, const LogHeader& header) {
    quorel_json::TextWriter writer(out);
    writer.begin_object(2);
    writer.key("name");
    write_text(writer, header.name);
    writer.key("pid");
    writer.u64(header.pid);
    writer.end_object();
}

void append_record_json(std::string& out, std::int64_t time, std::uint64_t level, std::string_view args) {
    quorel_json::TextWriter writer(out);
    writer.begin_object(3);
    writer.key("time");
    writer.integer(time);
    writer.key("level");
    writer.u64(level);
    writer.key("args");
    write_text(writer, args);
    writer.end_object();
}

namespace {

constexpr quorel_json::FieldDesc kHeaderFields[] = {{"name"}, {"pid"}};
constexpr quorel_json::RecordDesc kHeaderRecord{"struct LogHeader", kHeaderFields};
constexpr quorel_json::FieldDesc kRecordFields[] = {{"time"}, {"level"}, {"args"}};
constexpr quorel_json::RecordDesc kRecordRecord{"struct LogRecord", kRecordFields};

}  // namespace

std::expected<LogHeader, Error> decode_log_header(std::string_view line) {
    LogHeader header;
    auto read = quorel_json::read_text(line, [&](quorel_json::Source& source) {
        return quorel_json::read_record(source, kHeaderRecord, [&](std::size_t field, quorel_json::Source& value) {
            return field == 0 ? quorel_json::read_string(value, header.name) : quorel_json::read_u32(value, header.pid);
        });
    });
    if (!read) {
        return std::unexpected(Error::other(read.error().to_string()));
    }
    return header;
}

std::expected<LogRecord, Error> decode_log_record(std::string_view line) {
    LogRecord record;
    auto read = quorel_json::read_text(line, [&](quorel_json::Source& source) {
        return quorel_json::read_record(source, kRecordRecord, [&](std::size_t field, quorel_json::Source& value) {
            switch (field) {
                case 0: return quorel_json::read_i64(value, record.time);
                case 1: return quorel_json::read_u64(value, record.level);
                default: return quorel_json::read_string(value, record.args);
            }
        });
    });
    if (!read) {
        return std::unexpected(Error::other(read.error().to_string()));
    }
    return record;
}

}  // namespace quorel_log
