// quorel-render-probe: the render engine's lookups and geometry from standard
// input, one JSON object with an `op` per line (empty lines skipped):
//   {"op":"layout","kind":K,"width":W,"height":H,"base_width":BW,"base_height":BH,
//    "layers":[{"name":N,"width":W,"height":H}]}      prints `placements [...]`
//   {"op":"timeline","timeline":T}                     installs T, prints `ok`
//   {"op":"layout_at","t":S}                           prints `layout <i> <j>` (or null)
//   {"op":"video_segment_at","t":S,"layer":N}          prints `segment <debug text>` or `none`
//   {"op":"audio_segments_in","start":S,"end":E,"layer":N}   prints `segments [indexes]`
//   {"op":"layers","kind":K}                           prints `names [...]`
//   {"op":"frame_at","media":P,"t":S,"divisor":D}      prints `frame {...}` (divisor 1 when left out)
//   {"op":"source_stats","media":P,"divisor":D}        prints `stats {"seeks":N,"reads":N}`
//   {"op":"layer_frame","layer":N,"t":S,"width":W,"height":H}   prints `frame {...}`
// A layout kind K is {"kind": variant name, then the variant's fields}, an
// absent layer name null. A timeline T has "video_layers", "audio_layers",
// "layouts" and "backgrounds" (see docs/tools.md). A line that fails prints
// `error ` and its messages, outermost first, joined by ": ". Log records,
// debug level included, go to standard error.

#include <unistd.h>

#include <cstdio>
#include <expected>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_async/runtime.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/value.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_render/video/pipeline/layout.hpp"
#include "quorel_render/video/pipeline/source.hpp"

namespace {

using quorel_json::JsonArray;
using quorel_json::JsonObject;
using quorel_json::JsonValue;
namespace tl = quorel_render::timeline;
namespace layout = quorel_render::video::pipeline::layout;
namespace source = quorel_render::video::pipeline::source;

template <typename T>
using Checked = std::expected<T, std::string>;

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// "`name` what", built by appending: GCC 12 at -O3 takes a concatenation
// that starts with a literal for an overlapping copy (-Wrestrict).
std::unexpected<std::string> fail_field(std::string_view name, std::string_view what) {
    std::string message = "`";
    message += name;
    message += "` ";
    message += what;
    return fail(std::move(message));
}

// The error of a nested read, with the outer context in front.
template <typename T>
std::unexpected<std::string> within(std::string_view context, const Checked<T>& inner) {
    return fail(std::string(context) + ": " + inner.error());
}

#define PROBE_TRY(name, expression)                     \
    auto name##_checked = (expression);                 \
    if (!name##_checked) {                              \
        return std::unexpected(name##_checked.error()); \
    }                                                   \
    auto name = std::move(*name##_checked)

Checked<const JsonValue*> member(const JsonObject& object, std::string_view name) {
    const JsonValue* value = object.find(name);
    if (value == nullptr) {
        return fail("missing field `" + std::string(name) + '`');
    }
    return value;
}

Checked<const JsonObject*> object_of(const JsonValue& value, std::string_view what) {
    const JsonObject* object = value.as_object();
    if (object == nullptr) {
        return fail(std::string(what) + " must be an object");
    }
    return object;
}

Checked<const JsonArray*> array_member(const JsonObject& object, std::string_view name) {
    PROBE_TRY(value, member(object, name));
    const JsonArray* array = value->as_array();
    if (array == nullptr) {
        return fail_field(name, "must be a list");
    }
    return array;
}

Checked<double> number_member(const JsonObject& object, std::string_view name) {
    PROBE_TRY(value, member(object, name));
    if (const double* number = value->as_f64()) {
        return *number;
    }
    if (const std::uint64_t* number = value->as_u64()) {
        return static_cast<double>(*number);
    }
    if (const std::int64_t* number = value->as_i64()) {
        return static_cast<double>(*number);
    }
    return fail_field(name, "must be a number");
}

Checked<std::int64_t> integer_member(const JsonObject& object, std::string_view name, std::int64_t min,
                                     std::int64_t max) {
    PROBE_TRY(value, member(object, name));
    if (const std::uint64_t* number = value->as_u64();
        number != nullptr && *number <= static_cast<std::uint64_t>(max)) {
        return static_cast<std::int64_t>(*number);
    }
    if (const std::int64_t* number = value->as_i64(); number != nullptr && *number >= min && *number <= max) {
        return *number;
    }
    return fail_field(name, "must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
}

Checked<std::uint32_t> u32_member(const JsonObject& object, std::string_view name) {
    PROBE_TRY(number, integer_member(object, name, 0, std::numeric_limits<std::uint32_t>::max()));
    return static_cast<std::uint32_t>(number);
}

Checked<std::int32_t> i32_member(const JsonObject& object, std::string_view name) {
    PROBE_TRY(number, integer_member(object, name, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max()));
    return static_cast<std::int32_t>(number);
}

Checked<std::string> string_member(const JsonObject& object, std::string_view name) {
    PROBE_TRY(value, member(object, name));
    const auto* text = value->as_string();
    if (text == nullptr) {
        return fail_field(name, "must be a string");
    }
    return text->str();
}

// A missing field or null is an absent name.
Checked<std::optional<std::string>> optional_string_member(const JsonObject& object, std::string_view name) {
    const JsonValue* value = object.find(name);
    if (value == nullptr || value->is_null()) {
        return std::optional<std::string>();
    }
    const auto* text = value->as_string();
    if (text == nullptr) {
        return fail_field(name, "must be a string or null");
    }
    return std::optional<std::string>(text->str());
}

Checked<tl::LayoutCorner> corner_member(const JsonObject& object) {
    PROBE_TRY(name, string_member(object, "corner"));
    constexpr std::string_view kNames[] = {"TopLeft", "TopRight", "BottomLeft", "BottomRight"};
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        if (name == kNames[i]) {
            return static_cast<tl::LayoutCorner>(i);
        }
    }
    return fail("unknown corner `" + name + "`");
}

Checked<tl::LayoutSidePosition> side_position_member(const JsonObject& object) {
    PROBE_TRY(name, string_member(object, "side_position"));
    if (name == "Before") {
        return tl::LayoutSidePosition::Before;
    }
    if (name == "After") {
        return tl::LayoutSidePosition::After;
    }
    return fail("unknown side position `" + name + "`");
}

template <typename SideKind>
Checked<tl::RenderLayoutKind> read_side(const JsonObject& object) {
    PROBE_TRY(main_layer, optional_string_member(object, "main_layer"));
    PROBE_TRY(side_layer, optional_string_member(object, "side_layer"));
    PROBE_TRY(position, side_position_member(object));
    return tl::RenderLayoutKind{
        SideKind{.main_layer = main_layer, .side_layer = side_layer, .side_position = position}};
}

Checked<tl::RenderLayoutKind> read_layout_kind(const JsonValue& value) {
    PROBE_TRY(object, object_of(value, "a layout kind"));
    PROBE_TRY(kind, string_member(*object, "kind"));
    if (kind == "Custom") {
        PROBE_TRY(sources, array_member(*object, "sources"));
        tl::Custom custom;
        for (const JsonValue& item : *sources) {
            PROBE_TRY(source, object_of(item, "a source"));
            PROBE_TRY(id, string_member(*source, "id"));
            PROBE_TRY(x, i32_member(*source, "x"));
            PROBE_TRY(y, i32_member(*source, "y"));
            PROBE_TRY(width, u32_member(*source, "width"));
            PROBE_TRY(height, u32_member(*source, "height"));
            PROBE_TRY(radius, u32_member(*source, "border_radius"));
            custom.sources.push_back({id, x, y, width, height, radius});
        }
        return tl::RenderLayoutKind{std::move(custom)};
    }
    if (kind == "CameraFullscreen" || kind == "ScreenFullscreen") {
        PROBE_TRY(layer, optional_string_member(*object, "layer"));
        if (kind == "CameraFullscreen") {
            return tl::RenderLayoutKind{tl::CameraFullscreen{layer}};
        }
        return tl::RenderLayoutKind{tl::ScreenFullscreen{layer}};
    }
    if (kind == "CornerOverlay") {
        PROBE_TRY(main_layer, optional_string_member(*object, "main_layer"));
        PROBE_TRY(overlay_layer, optional_string_member(*object, "overlay_layer"));
        PROBE_TRY(corner, corner_member(*object));
        return tl::RenderLayoutKind{
            tl::CornerOverlay{.main_layer = main_layer, .overlay_layer = overlay_layer, .corner = corner}};
    }
    if (kind == "Side") {
        return read_side<tl::Side>(*object);
    }
    if (kind == "FloatingSide") {
        return read_side<tl::FloatingSide>(*object);
    }
    return fail("unknown layout kind `" + kind + "`");
}

Checked<tl::Color> read_color(const JsonObject& object, std::string_view name) {
    PROBE_TRY(channels, array_member(object, name));
    tl::Color color{};
    if (channels->size() != color.size()) {
        return fail_field(name, "must be [red, green, blue]");
    }
    for (std::size_t i = 0; i < color.size(); ++i) {
        const std::uint64_t* channel = (*channels)[i].as_u64();
        if (channel == nullptr || *channel > 255) {
            return fail_field(name, "channels must be integers from 0 to 255");
        }
        color[i] = static_cast<std::uint8_t>(*channel);
    }
    return color;
}

Checked<std::shared_ptr<const tl::VideoSegment>> read_video_segment(const JsonObject& object) {
    PROBE_TRY(kind, string_member(object, "kind"));
    PROBE_TRY(path, optional_string_member(object, "path"));
    PROBE_TRY(media_start, number_member(object, "media_start_time"));
    PROBE_TRY(start, number_member(object, "segment_start_time"));
    PROBE_TRY(end, number_member(object, "segment_end_time"));
    tl::VideoSegmentKind segment_kind;
    if (kind == "Video") {
        segment_kind = tl::VideoKind{path};
    } else if (kind == "Image") {
        segment_kind = tl::ImageKind{path};
    } else {
        return fail("unknown video segment kind `" + kind + "`");
    }
    return std::make_shared<const tl::VideoSegment>(tl::VideoSegment{segment_kind, media_start, start, end});
}

Checked<std::shared_ptr<const tl::AudioSegment>> read_audio_segment(const JsonObject& object) {
    PROBE_TRY(path, optional_string_member(object, "path"));
    PROBE_TRY(media_start, number_member(object, "media_start_time"));
    PROBE_TRY(start, number_member(object, "segment_start_time"));
    PROBE_TRY(end, number_member(object, "segment_end_time"));
    PROBE_TRY(volume, number_member(object, "volume"));
    PROBE_TRY(strength, number_member(object, "noise_cancelling_strength"));
    PROBE_TRY(mode, integer_member(object, "noise_cancelling_mode", 0, 2));
    return std::make_shared<const tl::AudioSegment>(
        tl::AudioSegment{path, media_start, start, end, static_cast<float>(volume), static_cast<float>(strength),
                         static_cast<tl::NoiseCancellingMode>(mode)});
}

template <typename Layer, typename ReadSegment>
Checked<std::vector<std::shared_ptr<const Layer>>> read_layers(const JsonObject& object, std::string_view name,
                                                               ReadSegment read_segment) {
    PROBE_TRY(items, array_member(object, name));
    std::vector<std::shared_ptr<const Layer>> layers;
    for (const JsonValue& item : *items) {
        PROBE_TRY(layer_object, object_of(item, "a layer"));
        PROBE_TRY(layer_name, string_member(*layer_object, "name"));
        PROBE_TRY(segments, array_member(*layer_object, "segments"));
        Layer layer{.name = layer_name, .segments = {}};
        for (const JsonValue& segment_value : *segments) {
            PROBE_TRY(segment_object, object_of(segment_value, "a segment"));
            auto segment = read_segment(*segment_object);
            if (!segment) {
                return within("Invalid segment of layer " + layer_name, segment);
            }
            layer.segments.push_back(std::move(*segment));
        }
        layers.push_back(std::make_shared<const Layer>(std::move(layer)));
    }
    return layers;
}

Checked<tl::Timeline> read_timeline(const JsonObject& object) {
    tl::Timeline timeline;
    PROBE_TRY(video_layers, read_layers<tl::VideoLayer>(object, "video_layers", read_video_segment));
    PROBE_TRY(audio_layers, read_layers<tl::AudioLayer>(object, "audio_layers", read_audio_segment));
    timeline.video_layers = std::move(video_layers);
    timeline.audio_layers = std::move(audio_layers);

    PROBE_TRY(layout_items, array_member(object, "layouts"));
    tl::LayoutSegments layouts;
    for (const JsonValue& item : *layout_items) {
        PROBE_TRY(segment, object_of(item, "a layout segment"));
        PROBE_TRY(kind_value, member(*segment, "kind"));
        std::optional<tl::RenderLayoutKind> kind;
        if (!kind_value->is_null()) {
            PROBE_TRY(read_kind, read_layout_kind(*kind_value));
            kind = std::move(read_kind);
        }
        PROBE_TRY(start, number_member(*segment, "start"));
        PROBE_TRY(end, number_member(*segment, "end"));
        PROBE_TRY(transition, member(*segment, "transition"));
        if (transition->as_bool() == nullptr) {
            return fail("`transition` must be true or false");
        }
        layouts.push_back(std::make_shared<const tl::LayoutSegment>(
            tl::LayoutSegment{std::move(kind), start, end, *transition->as_bool()}));
    }
    timeline.layouts = std::make_shared<const tl::LayoutSegments>(std::move(layouts));

    PROBE_TRY(background_items, array_member(object, "backgrounds"));
    tl::BackgroundSegments backgrounds;
    for (const JsonValue& item : *background_items) {
        PROBE_TRY(segment, object_of(item, "a background segment"));
        PROBE_TRY(start, number_member(*segment, "start"));
        PROBE_TRY(end, number_member(*segment, "end"));
        PROBE_TRY(background_value, member(*segment, "background"));
        PROBE_TRY(background, object_of(*background_value, "`background`"));
        PROBE_TRY(kind, string_member(*background, "kind"));
        tl::Background painted;
        if (kind == "Solid") {
            PROBE_TRY(color, read_color(*background, "color"));
            painted = tl::Solid{color};
        } else if (kind == "Gradient") {
            PROBE_TRY(from, read_color(*background, "from"));
            PROBE_TRY(to, read_color(*background, "to"));
            painted = tl::Gradient{from, to};
        } else {
            return fail("unknown background kind `" + kind + "`");
        }
        backgrounds.push_back(
            std::make_shared<const tl::BackgroundSegment>(tl::BackgroundSegment{start, end, painted}));
    }
    timeline.backgrounds = std::make_shared<const tl::BackgroundSegments>(std::move(backgrounds));
    return timeline;
}

// The fields in their declared order, which a JSON object would sort.
void write_placement(std::string& out, const layout::LayerPlacement& placement) {
    out += "{\"layer\":";
    quorel_json::write_text(out, JsonValue(placement.layer));
    const std::pair<const char*, std::int64_t> numbers[] = {
        {"x", placement.x},
        {"y", placement.y},
        {"width", placement.width},
        {"height", placement.height},
        {"source_x", placement.source_x},
        {"source_y", placement.source_y},
        {"source_width", placement.source_width},
        {"source_height", placement.source_height},
        {"border_radius", placement.border_radius},
    };
    for (const auto& [name, value] : numbers) {
        out += ",\"";
        out += name;
        out += "\":";
        out += std::to_string(value);
    }
    out += '}';
}

// The index of a segment in the layout list, or null.
std::string layout_index(const tl::Timeline& timeline, const std::shared_ptr<const tl::LayoutSegment>& segment) {
    for (std::size_t i = 0; i < timeline.layouts->size(); ++i) {
        if ((*timeline.layouts)[i] == segment) {
            return std::to_string(i);
        }
    }
    return "null";
}

// `frame {"time":T,"width":W,"height":H}`, the fields in that order.
std::string frame_answer(const source::Frame& frame) {
    const quorel_time::Time time = frame->time();
    std::string answer = "frame {\"time\":";
    quorel_json::write_text(answer, JsonValue(static_cast<double>(time.value) / static_cast<double>(time.timescale)));
    answer += ",\"width\":" + std::to_string(frame->width()) + ",\"height\":" + std::to_string(frame->height()) + '}';
    return answer;
}

// The frame sources, kept across lines like a video pipeline keeps them:
// one manager per decode divisor for `frame_at`, one per output size for
// `layer_frame`. Requests run to their end on the probe's own runtime.
class SourceProbe {
public:
    Checked<std::string> frame_at(const JsonObject& request) {
        PROBE_TRY(media, string_member(request, "media"));
        PROBE_TRY(t, number_member(request, "t"));
        PROBE_TRY(divisor, divisor_member(request));
        auto created = by_divisor(divisor).get_or_create(tl::VideoKind{media});
        if (!created) {
            return fail(created.error().text());
        }
        return answer(runtime_.block_on((*created)->frame_at(t)));
    }

    Checked<std::string> stats(const JsonObject& request) {
        PROBE_TRY(media, string_member(request, "media"));
        PROBE_TRY(divisor, divisor_member(request));
        const auto found = by_divisor(divisor).find(tl::VideoKind{media});
        const auto* video = found ? std::get_if<std::unique_ptr<source::LockedVideoSource>>(&found->kind()) : nullptr;
        if (video == nullptr) {
            return fail("no source for `" + media + "`");
        }
        const source::SourceStats stats = (*(*video)->try_lock())->stats();
        return "stats {\"seeks\":" + std::to_string(stats.seeks) + ",\"reads\":" + std::to_string(stats.reads) + '}';
    }

    Checked<std::string> layer_frame(const JsonObject& request, const tl::Timeline& timeline) {
        PROBE_TRY(layer, string_member(request, "layer"));
        PROBE_TRY(t, number_member(request, "t"));
        PROBE_TRY(width, u32_member(request, "width"));
        PROBE_TRY(height, u32_member(request, "height"));
        auto [sources, added] = by_size_.try_emplace(std::pair(width, height), width, height, 1.0F);
        return answer(
            runtime_.block_on(quorel_render::video::pipeline::load_layer_frame(sources->second, timeline, layer, t)));
    }

private:
    static Checked<float> divisor_member(const JsonObject& request) {
        if (request.find("divisor") == nullptr) {
            return 1.0F;
        }
        PROBE_TRY(divisor, number_member(request, "divisor"));
        return static_cast<float>(divisor);
    }

    source::SourceManager& by_divisor(float divisor) {
        return by_divisor_.try_emplace(divisor, 1, 1, divisor).first->second;
    }

    static Checked<std::string> answer(const std::expected<source::Frame, source::SourceError>& frame) {
        if (!frame) {
            return fail(frame.error().text());
        }
        return frame_answer(*frame);
    }

    quorel_async::Runtime runtime_ = quorel_async::Runtime::current_thread("render-probe");
    std::map<float, source::SourceManager> by_divisor_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, source::SourceManager> by_size_;
};

class Probe {
public:
    Checked<std::string> run(std::string_view line) {
        auto parsed = quorel_json::parse_text(line);
        if (!parsed) {
            return fail("Invalid request: " + parsed.error().to_string());
        }
        PROBE_TRY(request, object_of(*parsed, "a request"));
        PROBE_TRY(op, string_member(*request, "op"));
        return dispatch(op, *request);
    }

private:
    Checked<std::string> dispatch(const std::string& op, const JsonObject& request) {
        if (op == "layout") {
            return compute_layout(request);
        }
        if (op == "timeline") {
            PROBE_TRY(value, member(request, "timeline"));
            PROBE_TRY(object, object_of(*value, "`timeline`"));
            PROBE_TRY(timeline, read_timeline(*object));
            timeline_ = std::move(timeline);
            return std::string("ok");
        }
        if (op == "layout_at") {
            PROBE_TRY(t, number_member(request, "t"));
            const tl::LayoutAt found = timeline_.layout_at(t);
            return "layout " + layout_index(timeline_, found.current) + " " + layout_index(timeline_, found.previous);
        }
        if (op == "video_segment_at") {
            PROBE_TRY(t, number_member(request, "t"));
            PROBE_TRY(layer, string_member(request, "layer"));
            const auto segment = timeline_.video_segment_at(t, layer);
            return segment ? "segment " + tl::debug_text(*segment) : std::string("none");
        }
        if (op == "audio_segments_in") {
            PROBE_TRY(start, number_member(request, "start"));
            PROBE_TRY(end, number_member(request, "end"));
            PROBE_TRY(layer, string_member(request, "layer"));
            JsonArray indexes;
            for (const auto& segment : timeline_.audio_segments_in(start, end, layer)) {
                for (const auto& candidate : timeline_.audio_layers) {
                    if (candidate->name != layer) {
                        continue;
                    }
                    for (std::size_t i = 0; i < candidate->segments.size(); ++i) {
                        if (candidate->segments[i] == segment) {
                            indexes.push_back(JsonValue(i));
                        }
                    }
                    break;
                }
            }
            return "segments " + quorel_json::write_text(JsonValue(std::move(indexes)));
        }
        if (op == "layers") {
            PROBE_TRY(value, member(request, "kind"));
            PROBE_TRY(kind, read_layout_kind(*value));
            JsonArray names;
            for (const std::string_view name : kind.layers()) {
                names.push_back(JsonValue(name));
            }
            return "names " + quorel_json::write_text(JsonValue(std::move(names)));
        }
        if (op == "frame_at") {
            return sources_.frame_at(request);
        }
        if (op == "source_stats") {
            return sources_.stats(request);
        }
        if (op == "layer_frame") {
            return sources_.layer_frame(request, timeline_);
        }
        return fail("unknown op `" + op + "`");
    }

    static Checked<std::string> compute_layout(const JsonObject& request) {
        PROBE_TRY(kind_value, member(request, "kind"));
        PROBE_TRY(kind, read_layout_kind(*kind_value));
        PROBE_TRY(width, u32_member(request, "width"));
        PROBE_TRY(height, u32_member(request, "height"));
        PROBE_TRY(base_width, u32_member(request, "base_width"));
        PROBE_TRY(base_height, u32_member(request, "base_height"));
        PROBE_TRY(layer_items, array_member(request, "layers"));
        std::vector<std::string> names;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
        for (const JsonValue& item : *layer_items) {
            PROBE_TRY(layer, object_of(item, "a layer"));
            PROBE_TRY(name, string_member(*layer, "name"));
            PROBE_TRY(layer_width, u32_member(*layer, "width"));
            PROBE_TRY(layer_height, u32_member(*layer, "height"));
            names.push_back(std::move(name));
            sizes.emplace_back(layer_width, layer_height);
        }
        std::vector<layout::LayerFrame> frames;
        for (std::size_t i = 0; i < names.size(); ++i) {
            frames.push_back({names[i], sizes[i].first, sizes[i].second});
        }
        auto placements = layout::compute_layout(layout::LayoutContext{.layers = std::move(frames),
                                                                       .kind = kind,
                                                                       .width = width,
                                                                       .height = height,
                                                                       .base_width = base_width,
                                                                       .base_height = base_height});
        if (!placements) {
            return fail(placements.error());
        }
        std::string answer = "placements [";
        for (std::size_t i = 0; i < placements->size(); ++i) {
            if (i > 0) {
                answer += ',';
            }
            write_placement(answer, (*placements)[i]);
        }
        answer += ']';
        return answer;
    }

    tl::Timeline timeline_;
    SourceProbe sources_;
};

}  // namespace

int main() {
    using quorel_log::logger::terminal::ColorStream;
    using quorel_log::logger::terminal::TerminalLogger;
    static_cast<void>(quorel_log::set_logger(
        std::make_unique<TerminalLogger>(quorel_log::LevelFilter::Debug, "quorel-render-probe",
                                         ColorStream(STDERR_FILENO, false), ColorStream(STDERR_FILENO, false))));
    quorel_log::set_max_level(quorel_log::LevelFilter::Debug);

    Probe probe;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        auto answer = probe.run(line);
        std::cout << (answer ? *answer : "error " + answer.error()) << '\n';
        // Log lines on standard error stay in step with the answers; the
        // logger writes them from its own thread, which the process's end
        // would not wait for.
        std::cout.flush();
        quorel_log::flush();
    }
    return 0;
}
