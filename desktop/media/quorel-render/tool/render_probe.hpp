#pragma once

// What `quorel-render-probe` shares with the application's part of it
// (desktop/quorel/quorel-app/tool/render_probe_app.cpp): the timeline form of its
// requests, and the ops that need the application library.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "quorel_json/value.hpp"
#include "quorel_render/timeline.hpp"

namespace quorel_render_probe {

// A timeline in the probe's JSON form (docs/tools.md).
std::expected<quorel_render::timeline::Timeline, std::string> read_probe_timeline(
    const quorel_json::JsonObject& object);

class Extension {
public:
    virtual ~Extension() = default;
    // The answer to `op` (an error prints as `error …`), or none for an op
    // it does not know.
    virtual std::optional<std::expected<std::string, std::string>> run(const std::string& op,
                                                                       const quorel_json::JsonObject& request) = 0;
};

std::unique_ptr<Extension> app_extension();

}  // namespace quorel_render_probe
