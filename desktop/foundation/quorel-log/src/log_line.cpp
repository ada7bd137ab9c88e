#include "quorel_log/log_line.hpp"

#include <fmt/format.h>

namespace quorel_log {
namespace {

void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

void append_header_json(std::string& out, const LogHeader& header) {
    out += "{\"name\":";
    append_json_string(out, header.name);
    fmt::format_to(std::back_inserter(out), ",\"pid\":{}}}", header.pid);
}

void append_record_json(std::string& out, std::int64_t time, std::uint64_t level, std::string_view args) {
    fmt::format_to(std::back_inserter(out), "{{\"time\":{},\"level\":{},\"args\":", time, level);
    append_json_string(out, args);
    out.push_back('}');
}

}  // namespace quorel_log
