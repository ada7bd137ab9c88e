// The probe's JSON forms: see probe_json.hpp.

#include "probe_json.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <vector>

#include "quorel_json/write.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_render_probe::json {

namespace tl = quorel_render::timeline;
namespace layout = quorel_render::video::pipeline::layout;
namespace renderer = quorel_render::video::pipeline::layout::renderer;

// "`name` what", built by appending: GCC 12 at -O3 takes a concatenation
// that starts with a literal for an overlapping copy (-Wrestrict).
std::unexpected<std::string> fail_field(std::string_view name, std::string_view what) {
    std::string message = "`";
    message += name;
    message += "` ";
    message += what;
    return fail(std::move(message));
}

// Looks up a field that has to be present. A field holding null counts as present and is returned,
// which lets `read_timeline` tell an explicit null layout from a forgotten one. The pointer leads
// into `object` and is valid only as long as that is.
Checked<const JsonValue*> member(const JsonObject& object, std::string_view name) {
    const JsonValue* value = object.find(name);
    if (value == nullptr) {
        return fail("missing field `" + std::string(name) + '`');
    }
    return value;
}

// `what` opens the error text as it stands, so callers pass a phrase with its article: "a frame"
// gives "a frame must be an object".
Checked<const JsonObject*> object_of(const JsonValue& value, std::string_view what) {
    const JsonObject* object = value.as_object();
    if (object == nullptr) {
        return fail(std::string(what) + " must be an object");
    }
    return object;
}

// An empty list is accepted; callers that need a certain length check it themselves, as
// `read_color` does. The result points into the request's own data and is not a copy.
Checked<const JsonArray*> array_member(const JsonObject& object, std::string_view name) {
    auto value = TRY(member(object, name));
    const JsonArray* array = value->as_array();
    if (array == nullptr) {
        return fail_field(name, "must be a list");
    }
    return array;
}

// Accepts each of the three forms a number may be held in, so 5 works as well as 5.0 for a time.
// Integers beyond 2^53 may be rounded by the conversion to double.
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

// Reads an integer within `min` to `max`, both included. The other integer readers build on it,
// and its error text states the allowed range.
Checked<std::int64_t> integer_member(const JsonObject& object, std::string_view name, std::int64_t min,
                                     std::int64_t max) {
    auto value = TRY(member(object, name));
    // The unsigned form is compared with `max` only. That is enough while `min` is zero or less,
    // as it is for the callers here, and the cast of `max` relies on it not being negative.
    if (const std::uint64_t* number = value->as_u64();
        number != nullptr && *number <= static_cast<std::uint64_t>(max)) {
        return static_cast<std::int64_t>(*number);
    }
    if (const std::int64_t* number = value->as_i64(); number != nullptr && *number >= min && *number <= max) {
        return *number;
    }
    return fail_field(name, "must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
}

// The limits are checked in 64 bits first, so the narrowing cast cannot lose anything: 4294967295
// passes, while 4294967296 is an error and does not wrap to 0.
Checked<std::uint32_t> u32_member(const JsonObject& object, std::string_view name) {
    auto number = TRY(integer_member(object, name, 0, std::numeric_limits<std::uint32_t>::max()));
    return static_cast<std::uint32_t>(number);
}

// Takes negative values as well, which source positions in a custom layout may need. As in
// `u32_member`, the range check comes before the cast.
Checked<std::int32_t> i32_member(const JsonObject& object, std::string_view name) {
    auto number = TRY(integer_member(object, name, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max()));
    return static_cast<std::int32_t>(number);
}

// Returns a string of its own, so the result may outlive the JSON object. An empty string is
// accepted.
Checked<std::string> string_member(const JsonObject& object, std::string_view name) {
    auto value = TRY(member(object, name));
    const auto* text = value->as_string();
    if (text == nullptr) {
        return fail_field(name, "must be a string");
    }
    return text->str();
}

// A missing field and a null one both give an empty optional. An empty string is a value and stays
// distinct from them, and any other type is an error.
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

// Strict about the type: 0, 1 and "true" are refused.
Checked<bool> bool_member(const JsonObject& object, std::string_view name) {
    auto value = TRY(member(object, name));
    if (value->as_bool() == nullptr) {
        return fail_field(name, "must be true or false");
    }
    return *value->as_bool();
}

namespace {

// Turns a corner name into its enumerator through its place in the table, with an exact,
// case-sensitive match.
Checked<tl::LayoutCorner> corner_member(const JsonObject& object) {
    auto name = TRY(string_member(object, "corner"));
    // The order must match the values of `tl::LayoutCorner`, because the index is cast straight to
    // it: "BottomLeft" is found at index 2 and becomes the enumerator with value 2. Reordering one
    // side alone would silently swap corners.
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

// Shared by the two side layouts, `Side` and `FloatingSide`, which take the same three fields.
// Both layers may be missing or null, but `side_position` is required.
template <typename SideKind>
Checked<tl::RenderLayoutKind> read_side(const JsonObject& object) {
    auto main_layer = TRY(optional_string_member(object, "main_layer"));
    auto side_layer = TRY(optional_string_member(object, "side_layer"));
    auto position = TRY(side_position_member(object));
    return tl::RenderLayoutKind{
        SideKind{.main_layer = main_layer, .side_layer = side_layer, .side_position = position}};
}

// The shortest text that reads back as the same float.
std::string float_text(float value) {
    // Large enough for the shortest form of any float, so the error code of `to_chars` is not
    // looked at. `to_chars` writes no terminating zero, which is why the string is built from the
    // start and end pointers. 0.1F gives "0.1".
    std::array<char, 32> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    return std::string(text.data(), end);
}

}  // namespace

// Chooses the layout type by `kind` and reads only the fields that type uses. Extra fields are not
// reported, and an unknown `kind` is an error that quotes the name.
Checked<tl::RenderLayoutKind> read_layout_kind(const JsonValue& value) {
    auto object = TRY(object_of(value, "a layout kind"));
    auto kind = TRY(string_member(*object, "kind"));
    if (kind == "Custom") {
        auto sources = TRY(array_member(*object, "sources"));
        tl::Custom custom;
        // Sources keep their order in the list, and repeated ids are kept as separate entries. An
        // empty list gives a custom layout with no sources. One bad source fails the whole layout.
        for (const JsonValue& item : *sources) {
            auto source = TRY(object_of(item, "a source"));
            auto id = TRY(string_member(*source, "id"));
            auto x = TRY(i32_member(*source, "x"));
            auto y = TRY(i32_member(*source, "y"));
            auto width = TRY(u32_member(*source, "width"));
            auto height = TRY(u32_member(*source, "height"));
            auto radius = TRY(u32_member(*source, "border_radius"));
            // Filled by position, so the order has to follow the struct's fields: swapping two
            // integers of the same type would still compile.
            custom.sources.push_back({id, x, y, width, height, radius});
        }
        return tl::RenderLayoutKind{std::move(custom)};
    }
    // Both kinds take the same optional `layer`, so it is read once and the kind is then compared
    // again to choose the type.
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

// Reads a colour as a list of channels. The count is checked before the loop indexes the list, so
// both [255, 0] and a list with a fourth alpha value are refused.
Checked<tl::Color> read_color(const JsonObject& object, std::string_view name) {
    auto channels = TRY(array_member(object, name));
    tl::Color color{};
    if (channels->size() != color.size()) {
        return fail_field(name, "must be [red, green, blue]");
    }
    for (std::size_t i = 0; i < color.size(); ++i) {
        const std::uint64_t* channel = (*channels)[i].as_u64();
        // Covers negative, fractional and non-numeric channels through the null pointer, and
        // values over 255 through the limit, so the cast keeps the value.
        if (channel == nullptr || *channel > 255) {
            return fail_field(name, "channels must be integers from 0 to 255");
        }
        color[i] = static_cast<std::uint8_t>(*channel);
    }
    return color;
}

// Accepts a one-colour or a two-colour background. Null is an error here, so a caller that allows
// an absent background has to test for it first, as `read_request` in the `draw` op does.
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

// All fields are read before `kind` is compared, so a missing time is reported ahead of an unknown
// kind. The path may be null for both kinds. The order of start and end is not checked here.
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
    return std::make_shared<const tl::VideoSegment>(
        tl::VideoSegment{segment_kind, at(media_start), at(start), at(end)});
}

Checked<std::shared_ptr<const tl::AudioSegment>> read_audio_segment(const JsonObject& object) {
    auto path = TRY(optional_string_member(object, "path"));
    auto media_start = TRY(number_member(object, "media_start_time"));
    auto start = TRY(number_member(object, "segment_start_time"));
    auto end = TRY(number_member(object, "segment_end_time"));
    auto volume = TRY(number_member(object, "volume"));
    auto strength = TRY(number_member(object, "noise_cancelling_strength"));
    // The limits 0 to 2 guard the cast to the enum below, which would itself accept any number.
    // Volume and strength have no such limits and are only narrowed to float.
    auto mode = TRY(integer_member(object, "noise_cancelling_mode", 0, 2));
    return std::make_shared<const tl::AudioSegment>(
        tl::AudioSegment{path, at(media_start), at(start), at(end), static_cast<float>(volume),
                         static_cast<float>(strength), static_cast<tl::NoiseCancellingMode>(mode)});
}

// Reads a list of named layers, for video and audio alike. `Layer` is named by the caller, while
// `read_segment` is deduced and must return a checked shared pointer to a segment that fits
// `Layer::segments`.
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
            // Kept as a checked value, without TRY, so that an error can be given the layer's name
            // before it is passed up.
            auto segment = read_segment(*segment_object);
            if (!segment) {
                return within("Invalid segment of layer " + layer_name, segment);
            }
            layer.segments.push_back(std::move(*segment));
        }
        // The layer is filled while still local and only then moved into a shared const object, so
        // nobody holding the pointer sees it change.
        layers.push_back(std::make_shared<const Layer>(std::move(layer)));
    }
    return layers;
}

// Reads video layers, audio layers, layouts and backgrounds, in that order, and stops at the first
// error. All four lists must be present but may be empty. Segments keep the request's order; they
// are neither sorted nor checked for overlap.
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
        // A null `kind` makes a segment with no layout. The key itself is still required, because
        // `member` has already failed if it was missing.
        if (!kind_value->is_null()) {
            auto read_kind = TRY(read_layout_kind(*kind_value));
            kind = std::move(read_kind);
        }
        auto start = TRY(number_member(*segment, "start"));
        auto end = TRY(number_member(*segment, "end"));
        auto transition = TRY(member(*segment, "transition"));
        // Tested before the dereference below, which needs a non-null pointer.
        if (transition->as_bool() == nullptr) {
            return fail("`transition` must be true or false");
        }
        layouts.push_back(std::make_shared<const tl::LayoutSegment>(
            tl::LayoutSegment{std::move(kind), at(start), at(end), *transition->as_bool()}));
    }
    // Set even for an empty list, so a timeline read here has a non-null `layouts` pointer; the
    // same goes for `backgrounds`.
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

// Missing and null both mean no layout. Anything else must be a complete layout kind, so a
// malformed one is an error and is not treated as absent.
Checked<std::optional<tl::RenderLayoutKind>> optional_layout_member(const JsonObject& object, std::string_view name) {
    const JsonValue* value = object.find(name);
    if (value == nullptr || value->is_null()) {
        return std::optional<tl::RenderLayoutKind>();
    }
    auto kind = TRY(read_layout_kind(*value));
    return std::optional<tl::RenderLayoutKind>(std::move(kind));
}

// Appends the placement to `out` as one JSON object with a fixed field order. `write_draw` relies
// on the closing brace being the last character added.
void write_placement(std::string& out, const layout::LayerPlacement& placement) {
    out += "{\"layer\":";
    // The layer name goes through the JSON writer so that quotes or backslashes in it are escaped;
    // the fixed field names below need no escaping.
    quorel_json::write_text(out, JsonValue(placement.layer));
    // The numbers are widened to one 64-bit type, so a single loop can print signed and unsigned
    // fields alike.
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

void write_draw(std::string& out, const renderer::LayerDraw& draw) {
    write_placement(out, draw.placement);
    // Removes the brace that `write_placement` just added, so the next fields join the same
    // object: {"layer":"a",...,"border_radius":0} goes on as
    // ...,"border_radius":0,"opacity":1,"zoom":null}.
    out.pop_back();
    out += ",\"opacity\":" + float_text(draw.opacity) + ",\"zoom\":";
    // `zoom` is written in either case, as null when the draw has no blur, so readers find the
    // same keys in every draw.
    if (draw.zoom_blur) {
        out += "{\"center\":[" + float_text(draw.zoom_blur->center.x) + ',' + float_text(draw.zoom_blur->center.y) +
               "],\"factor\":" + float_text(draw.zoom_blur->factor) + '}';
    } else {
        out += "null";
    }
    out += '}';
}

}  // namespace quorel_render_probe::json
