#include "quorel_log/log_line.hpp"

#include "quorel_json/write.hpp"

namespace quorel_log {

void append_header_json(std::string& out, const LogHeader& header) {
    quorel_json::TextWriter writer(out);
    writer.begin_object(2);
    writer.key("name");
    writer.string(header.name);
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
    writer.string(args);
    writer.end_object();
}

}  // namespace quorel_log
