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
//   {"op":"pipeline","rate":R,"auto_noise_cancelling_speed":B}   a new audio pipeline, prints `ok`
//   {"op":"mix","timeline":T,"start":S,"end":E}        prints `block {"start","frames","values"}`
//   {"op":"audio_stats"}                               prints `stats {"seeks":[...]}`
//   {"op":"renderer","options":{RendererOptions fields by name, "mode":"Audio"|"Video"|"VideoAndAudio",
//    "pool":scope|null}}                               a new renderer, prints `ok`
//   {"op":"set_timeline","timeline":T}                 prints `duration <seconds>`
//   {"op":"seek","t":S}                                prints `ok`
//   {"op":"skip_transitions","value":B}                prints `ok`
//   {"op":"video"}      prints `video {"index","framerate","width","height","metadata"}` or `none`
//   {"op":"audio"}      prints `audio {"start","frames"}` or `none`
//   {"op":"next"}       the next of either, in time order
//   {"op":"draw","width":W,"height":H,"base_width":BW,"base_height":BH,
//    "background":B|null,"layout":K|null,"previous":K|null,"progress":P,
//    "frames":[{"name":N,"width":W,"height":H,"format":F,"fill":[bytes]}],
//    "pool":scope|null,"probe":[[x,y]],"ppm":file|null}
//        prints `draws [...]`, `placements [...]`, `frame {...}` and
//        `pixels [[b,g,r,a]]`, one a line, and writes the PPM
// The application's ops (`adapt`, `renderers` and the `r…` requests to the
// playback renderer threads, `threads`, `sleep`) come from
// desktop/quorel/quorel-app/tool/render_probe_app.cpp.
// A layout kind K is {"kind": variant name, then the variant's fields}, an
// absent layer name null. A timeline T has "video_layers", "audio_layers",
// "layouts" and "backgrounds" (see docs/tools.md). A line that fails prints
// `error ` and its messages, outermost first, joined by ": ". Log records,
// debug level included, go to standard error.

#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_async/runtime.hpp"
#include "plane_sample.hpp"
#include "render_probe.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/value.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "quorel_render/audio/pipeline.hpp"
#include "quorel_render/renderer.hpp"
#include "quorel_render/timeline.hpp"
#include "quorel_render/video/pipeline/layout.hpp"
#include "quorel_render/video/pipeline/source.hpp"
#include "quorel_render/video/pipeline/layout_renderer.hpp"
#include "quorel_render/video/pipeline/surface.hpp"
#include "quorel_sample/video.hpp"
#include "quorel_shared_pool/producer.hpp"
#include "quorel_sys/try.hpp"

namespace {

// The probe's requests give times in seconds.
quorel_time::Ticks at(double seconds) { return quorel_time::ticks_from_seconds(seconds); }


using quorel_json::JsonArray;
using quorel_json::JsonObject;
using quorel_json::JsonValue;
namespace tl = quorel_render::timeline;
namespace layout = quorel_render::video::pipeline::layout;
namespace source = quorel_render::video::pipeline::source;
namespace pipeline = quorel_render::video::pipeline;
namespace renderer = quorel_render::video::pipeline::layout::renderer;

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
    auto value = TRY(member(object, name));
    const JsonArray* array = value->as_array();
    if (array == nullptr) {
        return fail_field(name, "must be a list");
    }
    return array;
}

Checked<double> number_member(const JsonObject& object, std::string_view name) {
    auto value = TRY(member(object, name));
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
    auto value = TRY(member(object, name));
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
    auto number = TRY(integer_member(object, name, 0, std::numeric_limits<std::uint32_t>::max()));
    return static_cast<std::uint32_t>(number);
}

Checked<std::int32_t> i32_member(const JsonObject& object, std::string_view name) {
    auto number = TRY(integer_member(object, name, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max()));
    return static_cast<std::int32_t>(number);
}

Checked<std::string> string_member(const JsonObject& object, std::string_view name) {
    auto value = TRY(member(object, name));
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
    auto name = TRY(string_member(object, "corner"));
    constexpr std::string_view kNames[] = {"TopLeft", "TopRight", "BottomLeft", "BottomRight"};
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        if (name == kNames[i]) {
            return static_cast<tl::LayoutCorner>(i);
        }
    }
    return fail("unknown corner `" + name + "`");
}

Checked<tl::LayoutSidePosition> side_position_member(const JsonObject& object) {
    auto name = TRY(string_member(object, "side_position"));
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
    auto main_layer = TRY(optional_string_member(object, "main_layer"));
    auto side_layer = TRY(optional_string_member(object, "side_layer"));
    auto position = TRY(side_position_member(object));
    return tl::RenderLayoutKind{
        SideKind{.main_layer = main_layer, .side_layer = side_layer, .side_position = position}};
}

Checked<tl::RenderLayoutKind> read_layout_kind(const JsonValue& value) {
    auto object = TRY(object_of(value, "a layout kind"));
    auto kind = TRY(string_member(*object, "kind"));
    if (kind == "Custom") {
        auto sources = TRY(array_member(*object, "sources"));
        tl::Custom custom;
        for (const JsonValue& item : *sources) {
            auto source = TRY(object_of(item, "a source"));
            auto id = TRY(string_member(*source, "id"));
            auto x = TRY(i32_member(*source, "x"));
            auto y = TRY(i32_member(*source, "y"));
            auto width = TRY(u32_member(*source, "width"));
            auto height = TRY(u32_member(*source, "height"));
            auto radius = TRY(u32_member(*source, "border_radius"));
            custom.sources.push_back({id, x, y, width, height, radius});
        }
        return tl::RenderLayoutKind{std::move(custom)};
    }
    if (kind == "CameraFullscreen" || kind == "ScreenFullscreen") {
        auto layer = TRY(optional_string_member(*object, "layer"));
        if (kind == "CameraFullscreen") {
            return tl::RenderLayoutKind{tl::CameraFullscreen{layer}};
        }
        return tl::RenderLayoutKind{tl::ScreenFullscreen{layer}};
    }
    if (kind == "CornerOverlay") {
        auto main_layer = TRY(optional_string_member(*object, "main_layer"));
        auto overlay_layer = TRY(optional_string_member(*object, "overlay_layer"));
        auto corner = TRY(corner_member(*object));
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
    auto channels = TRY(array_member(object, name));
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

Checked<tl::Background> read_background(const JsonValue& value) {
    auto background = TRY(object_of(value, "`background`"));
    auto kind = TRY(string_member(*background, "kind"));
    if (kind == "Solid") {
        auto color = TRY(read_color(*background, "color"));
        return tl::Background{tl::Solid{color}};
    }
    if (kind == "Gradient") {
        auto from = TRY(read_color(*background, "from"));
        auto to = TRY(read_color(*background, "to"));
        return tl::Background{tl::Gradient{from, to}};
    }
    return fail("unknown background kind `" + kind + "`");
}

Checked<std::shared_ptr<const tl::VideoSegment>> read_video_segment(const JsonObject& object) {
    auto kind = TRY(string_member(object, "kind"));
    auto path = TRY(optional_string_member(object, "path"));
    auto media_start = TRY(number_member(object, "media_start_time"));
    auto start = TRY(number_member(object, "segment_start_time"));
    auto end = TRY(number_member(object, "segment_end_time"));
    tl::VideoSegmentKind segment_kind;
    if (kind == "Video") {
        segment_kind = tl::VideoKind{path};
    } else if (kind == "Image") {
        segment_kind = tl::ImageKind{path};
    } else {
        return fail("unknown video segment kind `" + kind + "`");
    }
    return std::make_shared<const tl::VideoSegment>(tl::VideoSegment{segment_kind, at(media_start), at(start), at(end)});
}

Checked<std::shared_ptr<const tl::AudioSegment>> read_audio_segment(const JsonObject& object) {
    auto path = TRY(optional_string_member(object, "path"));
    auto media_start = TRY(number_member(object, "media_start_time"));
    auto start = TRY(number_member(object, "segment_start_time"));
    auto end = TRY(number_member(object, "segment_end_time"));
    auto volume = TRY(number_member(object, "volume"));
    auto strength = TRY(number_member(object, "noise_cancelling_strength"));
    auto mode = TRY(integer_member(object, "noise_cancelling_mode", 0, 2));
    return std::make_shared<const tl::AudioSegment>(
        tl::AudioSegment{path, at(media_start), at(start), at(end), static_cast<float>(volume), static_cast<float>(strength),
                         static_cast<tl::NoiseCancellingMode>(mode)});
}

template <typename Layer, typename ReadSegment>
Checked<std::vector<std::shared_ptr<const Layer>>> read_layers(const JsonObject& object, std::string_view name,
                                                               ReadSegment read_segment) {
    auto items = TRY(array_member(object, name));
    std::vector<std::shared_ptr<const Layer>> layers;
    for (const JsonValue& item : *items) {
        auto layer_object = TRY(object_of(item, "a layer"));
        auto layer_name = TRY(string_member(*layer_object, "name"));
        auto segments = TRY(array_member(*layer_object, "segments"));
        Layer layer{.name = layer_name, .segments = {}};
        for (const JsonValue& segment_value : *segments) {
            auto segment_object = TRY(object_of(segment_value, "a segment"));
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
    auto video_layers = TRY(read_layers<tl::VideoLayer>(object, "video_layers", read_video_segment));
    auto audio_layers = TRY(read_layers<tl::AudioLayer>(object, "audio_layers", read_audio_segment));
    timeline.video_layers = std::move(video_layers);
    timeline.audio_layers = std::move(audio_layers);

    auto layout_items = TRY(array_member(object, "layouts"));
    tl::LayoutSegments layouts;
    for (const JsonValue& item : *layout_items) {
        auto segment = TRY(object_of(item, "a layout segment"));
        auto kind_value = TRY(member(*segment, "kind"));
        std::optional<tl::RenderLayoutKind> kind;
        if (!kind_value->is_null()) {
            auto read_kind = TRY(read_layout_kind(*kind_value));
            kind = std::move(read_kind);
        }
        auto start = TRY(number_member(*segment, "start"));
        auto end = TRY(number_member(*segment, "end"));
        auto transition = TRY(member(*segment, "transition"));
        if (transition->as_bool() == nullptr) {
            return fail("`transition` must be true or false");
        }
        layouts.push_back(std::make_shared<const tl::LayoutSegment>(
            tl::LayoutSegment{std::move(kind), at(start), at(end), *transition->as_bool()}));
    }
    timeline.layouts = std::make_shared<const tl::LayoutSegments>(std::move(layouts));

    auto background_items = TRY(array_member(object, "backgrounds"));
    tl::BackgroundSegments backgrounds;
    for (const JsonValue& item : *background_items) {
        auto segment = TRY(object_of(item, "a background segment"));
        auto start = TRY(number_member(*segment, "start"));
        auto end = TRY(number_member(*segment, "end"));
        auto background_value = TRY(member(*segment, "background"));
        auto painted = TRY(read_background(*background_value));
        backgrounds.push_back(
            std::make_shared<const tl::BackgroundSegment>(tl::BackgroundSegment{at(start), at(end), painted}));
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

// Each value in the shortest text that reads back as the same float.
std::string write_block(std::int64_t start, const quorel_render::audio::frame::AudioFrame& block) {
    std::string out = "{\"start\":" + std::to_string(start) + ",\"frames\":" + std::to_string(block.frames()) +
                      ",\"values\":[";
    char text[32];
    bool first = true;
    for (const float value : block.values()) {
        if (!first) {
            out += ',';
        }
        first = false;
        if (!std::isfinite(value)) {
            out += "null";
            continue;
        }
        out.append(text, std::to_chars(text, text + sizeof(text), value).ptr);
    }
    out += "]}";
    return out;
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
        auto media = TRY(string_member(request, "media"));
        auto t = TRY(number_member(request, "t"));
        auto divisor = TRY(divisor_member(request));
        auto created = by_divisor(divisor).get_or_create(tl::VideoKind{media});
        if (!created) {
            return fail(created.error().text());
        }
        return answer(runtime_.block_on((*created)->frame_at(at(t))));
    }

    Checked<std::string> stats(const JsonObject& request) {
        auto media = TRY(string_member(request, "media"));
        auto divisor = TRY(divisor_member(request));
        const auto found = by_divisor(divisor).find(tl::VideoKind{media});
        const auto* video = found ? std::get_if<std::unique_ptr<source::LockedVideoSource>>(&found->kind()) : nullptr;
        if (video == nullptr) {
            return fail("no source for `" + media + "`");
        }
        const source::SourceStats stats = (*(*video)->try_lock())->stats();
        return "stats {\"seeks\":" + std::to_string(stats.seeks) + ",\"reads\":" + std::to_string(stats.reads) + '}';
    }

    Checked<std::string> layer_frame(const JsonObject& request, const tl::Timeline& timeline) {
        auto layer = TRY(string_member(request, "layer"));
        auto t = TRY(number_member(request, "t"));
        auto width = TRY(u32_member(request, "width"));
        auto height = TRY(u32_member(request, "height"));
        auto [sources, added] = by_size_.try_emplace(std::pair(width, height), width, height, 1.0F);
        return answer(
            runtime_.block_on(quorel_render::video::pipeline::load_layer_frame(sources->second, timeline, layer, at(t))));
    }

private:
    static Checked<float> divisor_member(const JsonObject& request) {
        if (request.find("divisor") == nullptr) {
            return 1.0F;
        }
        auto divisor = TRY(number_member(request, "divisor"));
        return static_cast<float>(divisor);
    }

    // A source's own frames, as playback reads them: past the media's end
    // its last frame is held.
    source::SourceManager& by_divisor(float divisor) {
        return by_divisor_.try_emplace(divisor, 1, 1, divisor, true).first->second;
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

// The shortest text that reads back as the same float.
std::string float_text(float value) {
    std::array<char, 32> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    return std::string(text.data(), end);
}

void write_draw(std::string& out, const renderer::LayerDraw& draw) {
    write_placement(out, draw.placement);
    out.pop_back();
    out += ",\"opacity\":" + float_text(draw.opacity) + ",\"zoom\":";
    if (draw.zoom_blur) {
        out += "{\"center\":[" + float_text(draw.zoom_blur->center.x) + ',' + float_text(draw.zoom_blur->center.y) +
               "],\"factor\":" + float_text(draw.zoom_blur->factor) + '}';
    } else {
        out += "null";
    }
    out += '}';
}

Checked<std::optional<tl::RenderLayoutKind>> optional_layout_member(const JsonObject& object, std::string_view name) {
    const JsonValue* value = object.find(name);
    if (value == nullptr || value->is_null()) {
        return std::optional<tl::RenderLayoutKind>();
    }
    auto kind = TRY(read_layout_kind(*value));
    return std::optional<tl::RenderLayoutKind>(std::move(kind));
}

Checked<std::shared_ptr<const quorel_sample::VideoSample>> read_frame_sample(const JsonObject& object) {
    auto width = TRY(u32_member(object, "width"));
    auto height = TRY(u32_member(object, "height"));
    auto format_name = TRY(string_member(object, "format"));
    auto fill_items = TRY(array_member(object, "fill"));
    quorel_sample::VideoSampleFormat format{};
    if (format_name == "RGBA") {
        format = quorel_sample::VideoSampleFormat::RGBA;
    } else if (format_name == "BGRA") {
        format = quorel_sample::VideoSampleFormat::BGRA;
    } else if (format_name == "NV12") {
        format = quorel_sample::VideoSampleFormat::NV12;
    } else {
        return fail("unknown format `" + format_name + "`");
    }
    std::vector<std::uint8_t> fill;
    for (const JsonValue& item : *fill_items) {
        const std::uint64_t* byte = item.as_u64();
        if (byte == nullptr || *byte > 255) {
            return fail("`fill` must hold bytes");
        }
        fill.push_back(static_cast<std::uint8_t>(*byte));
    }
    if (fill.size() != (format == quorel_sample::VideoSampleFormat::NV12 ? 3U : 4U)) {
        return fail("`fill` must hold one pixel of the format");
    }
    return std::shared_ptr<const quorel_sample::VideoSample>(std::make_shared<quorel_window::tool::PlaneSample>(
        quorel_window::tool::filled_sample(format, width, height, fill)));
}

// Binary PPM of the frame's colours (alpha dropped).
Checked<void> write_ppm(const std::string& path, const pipeline::SurfaceFrame& frame) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << frame.width() << ' ' << frame.height() << "\n255\n";
    const auto bytes = frame.buffer().data();
    std::vector<char> row(static_cast<std::size_t>(frame.width()) * 3);
    for (std::size_t y = 0; y < frame.height(); ++y) {
        for (std::size_t x = 0; x < frame.width(); ++x) {
            const std::byte* pixel = bytes.data() + y * frame.bytes_per_row() + x * 4;
            row[x * 3] = static_cast<char>(pixel[2]);
            row[x * 3 + 1] = static_cast<char>(pixel[1]);
            row[x * 3 + 2] = static_cast<char>(pixel[0]);
        }
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
    if (!out.flush()) {
        return fail("Failed to write " + path);
    }
    return {};
}

// One frame drawn on a new surface: the background, the layout or the
// transition, the read-back.
Checked<std::string> draw_frame(const JsonObject& request) {
    auto width = TRY(u32_member(request, "width"));
    auto height = TRY(u32_member(request, "height"));
    auto base_width = TRY(u32_member(request, "base_width"));
    auto base_height = TRY(u32_member(request, "base_height"));
    auto layout_kind = TRY(optional_layout_member(request, "layout"));
    auto previous = TRY(optional_layout_member(request, "previous"));
    float progress = 0.0F;
    if (previous) {
        auto read_progress = TRY(number_member(request, "progress"));
        progress = static_cast<float>(read_progress);
    }
    tl::Timeline timeline;
    if (const JsonValue* background = request.find("background"); background != nullptr && !background->is_null()) {
        auto painted = TRY(read_background(*background));
        timeline.backgrounds = std::make_shared<const tl::BackgroundSegments>(tl::BackgroundSegments{
            std::make_shared<const tl::BackgroundSegment>(tl::BackgroundSegment{{}, {10'000}, painted})});
    }
    auto frame_items = TRY(array_member(request, "frames"));
    renderer::FramesMap frames;
    for (const JsonValue& item : *frame_items) {
        auto frame_object = TRY(object_of(item, "a frame"));
        auto name = TRY(string_member(*frame_object, "name"));
        auto sample = read_frame_sample(*frame_object);
        if (!sample) {
            return within("Invalid frame " + name, sample);
        }
        frames[name] = std::move(*sample);
    }
    std::optional<quorel_shared_pool::ProducerPool> pool;
    if (const JsonValue* scope = request.find("pool"); scope != nullptr && !scope->is_null()) {
        auto name = TRY(string_member(request, "pool"));
        pool.emplace(quorel_shared_pool::SharedPoolConfig{.drop_delay_ms = 0, .name = name, .delayed_drop = false});
    }
    auto probe_items = TRY(array_member(request, "probe"));
    std::vector<std::pair<std::int64_t, std::int64_t>> points;
    for (const JsonValue& item : *probe_items) {
        const JsonArray* point = item.as_array();
        const auto coordinate = [&](std::size_t i) -> std::optional<std::int64_t> {
            if (point == nullptr || point->size() != 2) {
                return std::nullopt;
            }
            if (const std::uint64_t* value = (*point)[i].as_u64(); value != nullptr && *value <= INT32_MAX) {
                return static_cast<std::int64_t>(*value);
            }
            if (const std::int64_t* value = (*point)[i].as_i64()) {
                return *value;
            }
            return std::nullopt;
        };
        const auto x = coordinate(0);
        const auto y = coordinate(1);
        if (!x || !y) {
            return fail("`probe` must hold [x, y] points");
        }
        points.emplace_back(*x, *y);
    }
    std::optional<std::string> ppm;
    if (const JsonValue* path = request.find("ppm"); path != nullptr && !path->is_null()) {
        auto name = TRY(string_member(request, "ppm"));
        ppm = name;
    }

    auto surface =
        pipeline::create_surface_manager(static_cast<std::int32_t>(std::min<std::uint32_t>(width, INT32_MAX)),
                                         static_cast<std::int32_t>(std::min<std::uint32_t>(height, INT32_MAX)));
    if (!surface) {
        return fail(surface.error());
    }
    pipeline::Canvas& canvas = (*surface)->canvas();
    pipeline::draw_background(canvas, {}, timeline);
    const renderer::LayoutTarget target{width, height, base_width, base_height};
    std::string answer = "draws [";
    layout::Placements placements;
    if (layout_kind) {
        auto plan = previous
                        ? renderer::LayoutRenderer::plan_transition(target, *previous, *layout_kind, frames, progress)
                        : renderer::LayoutRenderer::plan(target, *layout_kind, frames);
        if (!plan) {
            return fail(plan.error());
        }
        for (std::size_t i = 0; i < plan->draws.size(); ++i) {
            answer += i > 0 ? "," : "";
            write_draw(answer, plan->draws[i]);
        }
        auto drawn = previous ? renderer::LayoutRenderer::render_transition(target, canvas, *previous, *layout_kind,
                                                                            frames, progress)
                              : renderer::LayoutRenderer::render(target, canvas, *layout_kind, frames);
        if (!drawn) {
            return fail(drawn.error());
        }
        placements = std::move(*drawn);
    }
    answer += "]\nplacements [";
    for (std::size_t i = 0; i < placements.size(); ++i) {
        answer += i > 0 ? "," : "";
        write_placement(answer, placements[i]);
    }
    auto read = (*surface)->read_frame(pool);
    if (!read) {
        return fail(read.error());
    }
    const auto& frame = static_cast<const pipeline::SurfaceFrame&>(**read);
    const bool pooled = frame.buffer().storage() == quorel_render::FrameBufferStorage::Pooled;
    answer += "]\nframe {\"width\":" + std::to_string(frame.width()) + ",\"height\":" + std::to_string(frame.height()) +
              ",\"bytes_per_row\":" + std::to_string(frame.bytes_per_row()) + ",\"format\":\"" +
              std::string(quorel_sample::video_sample_format_name(frame.format())) + "\",\"storage\":\"" +
              (pooled ? "Pooled" : "Owned") + "\"}\npixels [";
    const auto bytes = frame.buffer().data();
    for (std::size_t i = 0; i < points.size(); ++i) {
        answer += i > 0 ? "," : "";
        const auto [x, y] = points[i];
        if (x < 0 || y < 0 || x >= frame.width() || y >= frame.height()) {
            answer += "null";
            continue;
        }
        const std::byte* pixel =
            bytes.data() + static_cast<std::size_t>(y) * frame.bytes_per_row() + static_cast<std::size_t>(x) * 4;
        answer += '[' + std::to_string(static_cast<int>(pixel[0])) + ',' + std::to_string(static_cast<int>(pixel[1])) +
                  ',' + std::to_string(static_cast<int>(pixel[2])) + ',' + std::to_string(static_cast<int>(pixel[3])) +
                  ']';
    }
    answer += ']';
    if (ppm) {
        if (auto written = write_ppm(*ppm, frame); !written) {
            return fail(written.error());
        }
    }
    return answer;
}

Checked<bool> bool_member(const JsonObject& object, std::string_view name) {
    auto value = TRY(member(object, name));
    if (value->as_bool() == nullptr) {
        return fail_field(name, "must be true or false");
    }
    return *value->as_bool();
}

// The fields that are left out keep their defaults.
Checked<quorel_render::renderer::RendererOptions> read_renderer_options(const JsonObject& object) {
    quorel_render::renderer::RendererOptions options;
    const auto given = [&](std::string_view name) {
        const JsonValue* value = object.find(name);
        return value != nullptr && !value->is_null();
    };
    for (const auto& [name, path] : {std::pair<std::string_view, std::optional<std::filesystem::path>*>{
                                         "deep_filter_model_path", &options.deep_filter_model_path},
                                     {"recurrent_model_path", &options.recurrent_model_path}}) {
        if (given(name)) {
            auto text = TRY(string_member(object, name));
            *path = text;
        }
    }
    if (given("pool")) {
        auto scope = TRY(string_member(object, "pool"));
        options.pool.emplace(
            quorel_shared_pool::SharedPoolConfig{.drop_delay_ms = 0, .name = scope, .delayed_drop = false});
    }
    for (const auto& [name, field] : {std::pair<std::string_view, std::uint32_t*>{"framerate", &options.framerate},
                                      {"width", &options.width},
                                      {"height", &options.height},
                                      {"sample_rate", &options.sample_rate}}) {
        if (given(name)) {
            auto number = TRY(u32_member(object, name));
            *field = number;
        }
    }
    for (const auto& [name, field] :
         {std::pair<std::string_view, float*>{"scale", &options.scale}, {"decode_scale", &options.decode_scale}}) {
        if (given(name)) {
            auto number = TRY(number_member(object, name));
            *field = static_cast<float>(number);
        }
    }
    for (const auto& [name, field] : {std::pair<std::string_view, bool*>{"stereo", &options.stereo},
                                      {"auto_noise_cancelling_speed", &options.auto_noise_cancelling_speed},
                                      {"skip_missing_noise_model", &options.skip_missing_noise_model}}) {
        if (given(name)) {
            auto flag = TRY(bool_member(object, name));
            *field = flag;
        }
    }
    if (given("mode")) {
        auto mode = TRY(string_member(object, "mode"));
        using quorel_render::renderer::RenderMode;
        if (mode == "Audio") {
            options.mode = RenderMode::Audio;
        } else if (mode == "Video") {
            options.mode = RenderMode::Video;
        } else if (mode == "VideoAndAudio") {
            options.mode = RenderMode::VideoAndAudio;
        } else {
            return fail("unknown mode `" + mode + "`");
        }
    }
    return options;
}

// Without metadata for a frame of `render_next`, which drops it.
std::string video_answer(const quorel_sample::VideoSample& frame,
                         const quorel_render::video::VideoMetadata* metadata) {
    const quorel_time::Time time = frame.time();
    std::string answer = "video {\"index\":" + std::to_string(time.value) +
                         ",\"framerate\":" + std::to_string(time.timescale) +
                         ",\"width\":" + std::to_string(frame.width()) +
                         ",\"height\":" + std::to_string(frame.height());
    if (metadata != nullptr) {
        answer += ",\"metadata\":";
        quorel_render::video::write_json(answer, *metadata);
    }
    answer += '}';
    return answer;
}

std::string audio_answer(const quorel_render::renderer::AudioBlock& block) {
    return "audio {\"start\":" + std::to_string(block->time().value) +
           ",\"frames\":" + std::to_string(block->samples()) + '}';
}

class Probe {
public:
    Checked<std::string> run(std::string_view line) {
        auto parsed = quorel_json::parse_text(line);
        if (!parsed) {
            return fail("Invalid request: " + parsed.error().to_string());
        }
        auto request = TRY(object_of(*parsed, "a request"));
        auto op = TRY(string_member(*request, "op"));
        return dispatch(op, *request);
    }

private:
    Checked<std::string> dispatch(const std::string& op, const JsonObject& request) {
        if (op == "layout") {
            return compute_layout(request);
        }
        if (op == "timeline") {
            auto value = TRY(member(request, "timeline"));
            auto object = TRY(object_of(*value, "`timeline`"));
            auto timeline = TRY(read_timeline(*object));
            timeline_ = std::move(timeline);
            return std::string("ok");
        }
        if (op == "layout_at") {
            auto t = TRY(number_member(request, "t"));
            const tl::LayoutAt found = timeline_.layout_at(at(t));
            return "layout " + layout_index(timeline_, found.current) + " " + layout_index(timeline_, found.previous);
        }
        if (op == "video_segment_at") {
            auto t = TRY(number_member(request, "t"));
            auto layer = TRY(string_member(request, "layer"));
            const auto segment = timeline_.video_segment_at(at(t), layer);
            return segment ? "segment " + tl::debug_text(*segment) : std::string("none");
        }
        if (op == "audio_segments_in") {
            auto start = TRY(number_member(request, "start"));
            auto end = TRY(number_member(request, "end"));
            auto layer = TRY(string_member(request, "layer"));
            JsonArray indexes;
            for (const auto& segment : timeline_.audio_segments_in(at(start), at(end), layer)) {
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
        if (op == "draw") {
            return draw_frame(request);
        }
        if (op == "layers") {
            auto value = TRY(member(request, "kind"));
            auto kind = TRY(read_layout_kind(*value));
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
        if (op == "pipeline") {
            return start_pipeline(request);
        }
        if (op == "mix") {
            return mix(request);
        }
        if (op == "audio_stats") {
            JsonArray seeks;
            for (const std::int64_t position : *seeks_) {
                seeks.push_back(JsonValue(position));
            }
            JsonObject stats;
            stats.insert("seeks", JsonValue(std::move(seeks)));
            return "stats " + quorel_json::write_text(JsonValue(std::move(stats)));
        }
        if (op == "renderer" || op == "set_timeline" || op == "seek" || op == "skip_transitions" || op == "video" ||
            op == "audio" || op == "next") {
            return drive_renderer(op, request);
        }
        if (auto answer = app_->run(op, request)) {
            return std::move(*answer);
        }
        return fail("unknown op `" + op + "`");
    }

    Checked<std::string> drive_renderer(const std::string& op, const JsonObject& request) {
        using quorel_render::renderer::Renderer;
        if (op == "renderer") {
            auto value = TRY(member(request, "options"));
            auto object = TRY(object_of(*value, "`options`"));
            auto options = TRY(read_renderer_options(*object));
            renderer_.reset();
            auto created = Renderer::create(std::move(options));
            if (!created) {
                return fail(created.error());
            }
            renderer_.emplace(std::move(*created));
            return std::string("ok");
        }
        if (!renderer_) {
            return fail("no renderer: send `renderer` first");
        }
        if (op == "set_timeline") {
            auto value = TRY(member(request, "timeline"));
            auto object = TRY(object_of(*value, "`timeline`"));
            auto timeline = TRY(read_timeline(*object));
            renderer_->set_timeline(std::move(timeline));
            return "duration " + quorel_render::time_text(renderer_->duration());
        }
        if (op == "seek") {
            auto t = TRY(number_member(request, "t"));
            renderer_->seek(at(t));
            return std::string("ok");
        }
        if (op == "skip_transitions") {
            auto value = TRY(bool_member(request, "value"));
            if (renderer_->video() == nullptr) {
                return fail("Video renderer is not enabled");
            }
            renderer_->video()->pipeline().set_skip_transitions(value);
            return std::string("ok");
        }
        if (op == "video") {
            auto rendered = renderer_->render_video_frame();
            if (!rendered) {
                return fail(rendered.error().text());
            }
            return *rendered ? video_answer(*(*rendered)->frame, &(*rendered)->metadata) : std::string("none");
        }
        if (op == "audio") {
            auto rendered = renderer_->render_audio_frame();
            if (!rendered) {
                return fail(rendered.error().text());
            }
            return *rendered ? audio_answer(**rendered) : std::string("none");
        }
        // `next` answers a frame without its layer boxes, as an export gets it.
        auto rendered = renderer_->render_next();
        if (!rendered) {
            return fail(rendered.error().text());
        }
        if (!*rendered) {
            return std::string("none");
        }
        if (const auto* block = std::get_if<quorel_render::renderer::AudioBlock>(&**rendered)) {
            return audio_answer(*block);
        }
        return video_answer(*std::get<quorel_render::renderer::VideoFrame>(**rendered), nullptr);
    }

    Checked<std::string> start_pipeline(const JsonObject& request) {
        // A time's timescale is a signed 32-bit count.
        auto rate = TRY(integer_member(request, "rate", 1, std::numeric_limits<std::int32_t>::max()));
        auto speed = TRY(member(request, "auto_noise_cancelling_speed"));
        if (speed->as_bool() == nullptr) {
            return fail("`auto_noise_cancelling_speed` must be true or false");
        }
        auto pipeline = quorel_render::audio::pipeline::AudioPipeline::create(
            static_cast<std::uint32_t>(rate), quorel_sample::AudioSampleChannelLayout::mono(), *speed->as_bool(), std::nullopt, std::nullopt);
        if (!pipeline) {
            return fail(pipeline.error());
        }
        seeks_ = std::make_shared<std::vector<std::int64_t>>();
        pipeline->set_seek_observer([seeks = seeks_](std::int64_t position) { seeks->push_back(position); });
        audio_pipeline_.emplace(std::move(*pipeline));
        return std::string("ok");
    }

    Checked<std::string> mix(const JsonObject& request) {
        auto value = TRY(member(request, "timeline"));
        auto object = TRY(object_of(*value, "`timeline`"));
        auto timeline = TRY(read_timeline(*object));
        constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
        constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
        auto start = TRY(integer_member(request, "start", kMin, kMax));
        auto end = TRY(integer_member(request, "end", kMin, kMax));
        if (!audio_pipeline_) {
            return fail("no audio pipeline: send `pipeline` first");
        }
        const auto rate = static_cast<std::int32_t>(audio_pipeline_->sample_rate());
        auto block = audio_pipeline_->frame_in_range(quorel_time::Time{start, rate}, quorel_time::Time{end, rate},
                                                     timeline);
        if (!block) {
            return fail(block.error());
        }
        return "block " + write_block(start, *block);
    }

    static Checked<std::string> compute_layout(const JsonObject& request) {
        auto kind_value = TRY(member(request, "kind"));
        auto kind = TRY(read_layout_kind(*kind_value));
        auto width = TRY(u32_member(request, "width"));
        auto height = TRY(u32_member(request, "height"));
        auto base_width = TRY(u32_member(request, "base_width"));
        auto base_height = TRY(u32_member(request, "base_height"));
        auto layer_items = TRY(array_member(request, "layers"));
        std::vector<std::string> names;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
        for (const JsonValue& item : *layer_items) {
            auto layer = TRY(object_of(item, "a layer"));
            auto name = TRY(string_member(*layer, "name"));
            auto layer_width = TRY(u32_member(*layer, "width"));
            auto layer_height = TRY(u32_member(*layer, "height"));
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
    std::optional<quorel_render::audio::pipeline::AudioPipeline> audio_pipeline_;
    std::shared_ptr<std::vector<std::int64_t>> seeks_ = std::make_shared<std::vector<std::int64_t>>();
    std::optional<quorel_render::renderer::Renderer> renderer_;
    std::unique_ptr<quorel_render_probe::Extension> app_ = quorel_render_probe::app_extension();
};

}  // namespace

std::expected<tl::Timeline, std::string> quorel_render_probe::read_probe_timeline(const JsonObject& object) {
    return read_timeline(object);
}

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
