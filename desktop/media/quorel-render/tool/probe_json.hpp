#pragma once

// The probe's JSON forms (the ops' fields in docs/tools.md): its requests'
// fields read with the field's name in every error, the layout kinds,
// backgrounds and timelines, and the placements and draws written back in
// their fields' declared order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorel_json/value.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_render/video/pipeline/layout.hpp"
#include "quorel_render/video/pipeline/layout_renderer.hpp"
#include "quorel_time/time.hpp"

namespace quorel_render_probe::json {

using quorel_json::JsonArray;
using quorel_json::JsonObject;
using quorel_json::JsonValue;

template <typename T>
using Checked = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// The error of a nested read, with the outer context in front.
template <typename T>
std::unexpected<std::string> within(std::string_view context, const Checked<T>& inner) {
    return fail(std::string(context) + ": " + inner.error());
}

// The probe's requests give times in seconds.
inline quorel_time::Ticks at(double seconds) { return quorel_time::ticks_from_seconds(seconds); }

// "`name` what".
std::unexpected<std::string> fail_field(std::string_view name, std::string_view what);

Checked<const JsonValue*> member(const JsonObject& object, std::string_view name);
Checked<const JsonObject*> object_of(const JsonValue& value, std::string_view what);
Checked<const JsonArray*> array_member(const JsonObject& object, std::string_view name);
Checked<double> number_member(const JsonObject& object, std::string_view name);
Checked<std::int64_t> integer_member(const JsonObject& object, std::string_view name, std::int64_t min,
                                     std::int64_t max);
Checked<std::uint32_t> u32_member(const JsonObject& object, std::string_view name);
Checked<std::int32_t> i32_member(const JsonObject& object, std::string_view name);
Checked<std::string> string_member(const JsonObject& object, std::string_view name);
// A missing field or null is an absent name.
Checked<std::optional<std::string>> optional_string_member(const JsonObject& object, std::string_view name);
Checked<bool> bool_member(const JsonObject& object, std::string_view name);

Checked<quorel_render::timeline::RenderLayoutKind> read_layout_kind(const JsonValue& value);
// A missing field or null is no layout.
Checked<std::optional<quorel_render::timeline::RenderLayoutKind>> optional_layout_member(const JsonObject& object,
                                                                                         std::string_view name);
Checked<quorel_render::timeline::Background> read_background(const JsonValue& value);
Checked<quorel_render::timeline::Timeline> read_timeline(const JsonObject& object);

// The fields in their declared order, which a JSON object would sort.
void write_placement(std::string& out, const quorel_render::video::pipeline::layout::LayerPlacement& placement);
void write_draw(std::string& out, const quorel_render::video::pipeline::layout::renderer::LayerDraw& draw);

}  // namespace quorel_render_probe::json
