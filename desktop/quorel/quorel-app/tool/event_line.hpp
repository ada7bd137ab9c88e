#pragma once

// How the simulators print an analytics event:
// `event desktop.<name> {"key":"value",…}`.

#include <string>

#include "quorel_analytics/analytics.hpp"
#include "quorel_json/write.hpp"

namespace quorel::tool {

inline std::string event_line(const quorel_analytics::Event& event) {
    std::string out = "event " + event.name + " {";
    bool first = true;
    for (const auto& [key, value] : event.properties) {
        if (!first) {
            out += ',';
        }
        first = false;
        quorel_json::write_string(out, key);
        out += ':';
        quorel_json::write_string(out, value);
    }
    return out + '}';
}

}  // namespace quorel::tool
