/*
 * Answers which layout applies at a time and which layers a layout names, and writes a whole
 * timeline as nested debug text. The debug functions append to one string: a record or list hands
 * out the place for its next value, a nested call fills it, and finish closes it. Values must
 * therefore be written in order, inner ones finished before outer ones. Times appear as raw tick
 * values, not as seconds.
 */
#include "quorel_render/timeline.hpp"

#include "quorel_json/debug.hpp"

namespace quorel_render::timeline {

namespace {

using quorel_json::DebugRecord;
using quorel_json::DebugSequence;

// Joins several lambdas into one visitor, so that std::visit picks the one matching the type held.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// The Some wrapper keeps an empty string apart from a missing one.
void debug_optional_string(std::string& out, const std::optional<std::string>& value) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    quorel_json::debug_string(out, *value);
    out += ')';
}

void debug_color(std::string& out, const Color& color) {
    DebugSequence list(out, '[', ']');
    for (const std::uint8_t channel : color) {
        // Written as a number; appending the 8-bit channel to the string directly would add a
        // character instead.
        quorel_json::debug_u64(list.next(), channel);
    }
    list.finish();
}

const char* corner_name(LayoutCorner corner) {
    switch (corner) {
        case LayoutCorner::TopLeft: return "TopLeft";
        case LayoutCorner::TopRight: return "TopRight";
        case LayoutCorner::BottomLeft: return "BottomLeft";
        case LayoutCorner::BottomRight: return "BottomRight";
    }
    // Reached only for a value outside the enum. The switch has no default, so compilers can warn
    // when a new corner is not handled.
    return "TopLeft";
}

const char* side_name(LayoutSidePosition position) {
    // Any value other than Before is written as After.
    return position == LayoutSidePosition::Before ? "Before" : "After";
}

// Serves both Side and FloatingSide, whose members have the same names; the caller passes the name
// to print, as the template does not derive it from the type.
template <typename SideKind>
void debug_side(std::string& out, std::string_view name, const SideKind& side) {
    DebugRecord record(out, name);
    debug_optional_string(record.member("main_layer"), side.main_layer);
    debug_optional_string(record.member("side_layer"), side.side_layer);
    record.member("side_position") += side_name(side.side_position);
    record.finish();
}

// Adds a view of the caller's string, not a copy, so the optional must outlive the list.
void push_present(std::vector<std::string_view>& names, const std::optional<std::string>& name) {
    if (name) {
        names.emplace_back(*name);
    }
}

}  // namespace

// Lists the layers a layout names, the main one before the side or overlay one. Names that are not
// set are left out, so the result can be shorter than the layout's number of places, or empty. The
// views point into this object and are valid only while it lives unchanged.
std::vector<std::string_view> RenderLayoutKind::layers() const {
    std::vector<std::string_view> names;
    std::visit(Overloaded{
                   [&](const Custom& custom) {
                       // Sources keep their order, and an id used twice is listed twice.
                       for (const CustomLayoutSource& source : custom.sources) {
                           names.emplace_back(source.id);
                       }
                   },
                   [&](const CameraFullscreen& kind) { push_present(names, kind.layer); },
                   [&](const ScreenFullscreen& kind) { push_present(names, kind.layer); },
                   [&](const CornerOverlay& kind) {
                       push_present(names, kind.main_layer);
                       push_present(names, kind.overlay_layer);
                   },
                   [&](const auto& side) {
                       // This generic case takes the types not named above, Side and FloatingSide.
                       // A new layout type with the same two members would land here too; one
                       // without them would fail to compile.
                       push_present(names, side.main_layer);
                       push_present(names, side.side_layer);
                   },
               },
               value);
    return names;
}

// Returns the segment at a time with the one before it in the list. With segments 0 to 5 and 5 to
// 9, time 6 gives the second and the first as previous; time 2 gives the first and a null
// previous; time 9 gives two nulls, as ends are exclusive. The list must be set, even if it is
// empty.
LayoutAt Timeline::layout_at(Ticks t) const {
    std::shared_ptr<const LayoutSegment> previous;
    for (const auto& segment : *layouts) {
        if (segment->start <= t && t < segment->end) {
            return {segment, previous};
        }
        // The previous one is the neighbour in list order, even when a gap lies between the two.
        previous = segment;
    }
    return {};
}

void debug(std::string& out, const VideoSegmentKind& kind) {
    // Whatever is not a video is read as an image below, so a third kind would need its own
    // branch.
    const bool video = std::holds_alternative<VideoKind>(kind);
    DebugRecord record(out, video ? "Video" : "Image");
    debug_optional_string(record.member("path"),
                          video ? std::get<VideoKind>(kind).path : std::get<ImageKind>(kind).path);
    record.finish();
}

void debug(std::string& out, const VideoSegment& segment) {
    DebugRecord record(out, "VideoSegment");
    debug(record.member("kind"), segment.kind);
    quorel_json::debug_i64(record.member("media_start_time"), segment.media_start_time.value);
    quorel_json::debug_i64(record.member("segment_start_time"), segment.segment_start_time.value);
    quorel_json::debug_i64(record.member("segment_end_time"), segment.segment_end_time.value);
    record.finish();
}

void debug(std::string& out, const AudioSegment& segment) {
    DebugRecord record(out, "AudioSegment");
    debug_optional_string(record.member("path"), segment.path);
    quorel_json::debug_i64(record.member("media_start_time"), segment.media_start_time.value);
    quorel_json::debug_i64(record.member("segment_start_time"), segment.segment_start_time.value);
    quorel_json::debug_i64(record.member("segment_end_time"), segment.segment_end_time.value);
    quorel_json::debug_f32(record.member("volume"), segment.volume);
    quorel_json::debug_f32(record.member("noise_cancelling_strength"), segment.noise_cancelling_strength);
    const auto mode = segment.noise_cancelling_mode;
    // Modes other than Speed and Quality are written as Auto.
    record.member("noise_cancelling_mode") +=
        mode == NoiseCancellingMode::Speed ? "Speed" : (mode == NoiseCancellingMode::Quality ? "Quality" : "Auto");
    record.finish();
}

void debug(std::string& out, const RenderLayoutKind& kind) {
    std::visit(Overloaded{
                   [&](const Custom& custom) {
                       DebugRecord record(out, "Custom");
                       // The list writes into the record's member and each item into the list, all
                       // in the same string. They are finished from the inside out: item, list,
                       // then record.
                       DebugSequence list(record.member("sources"), '[', ']');
                       for (const CustomLayoutSource& source : custom.sources) {
                           DebugRecord item(list.next(), "CustomLayoutSource");
                           quorel_json::debug_string(item.member("id"), source.id);
                           quorel_json::debug_i64(item.member("x"), source.x);
                           quorel_json::debug_i64(item.member("y"), source.y);
                           quorel_json::debug_u64(item.member("width"), source.width);
                           quorel_json::debug_u64(item.member("height"), source.height);
                           quorel_json::debug_u64(item.member("border_radius"), source.border_radius);
                           item.finish();
                       }
                       list.finish();
                       record.finish();
                   },
                   [&](const CameraFullscreen& fullscreen) {
                       DebugRecord record(out, "CameraFullscreen");
                       debug_optional_string(record.member("layer"), fullscreen.layer);
                       record.finish();
                   },
                   [&](const ScreenFullscreen& fullscreen) {
                       DebugRecord record(out, "ScreenFullscreen");
                       debug_optional_string(record.member("layer"), fullscreen.layer);
                       record.finish();
                   },
                   [&](const CornerOverlay& corner) {
                       DebugRecord record(out, "CornerOverlay");
                       debug_optional_string(record.member("main_layer"), corner.main_layer);
                       debug_optional_string(record.member("overlay_layer"), corner.overlay_layer);
                       record.member("corner") += corner_name(corner.corner);
                       record.finish();
                   },
                   [&](const Side& side) { debug_side(out, "Side", side); },
                   [&](const FloatingSide& side) { debug_side(out, "FloatingSide", side); },
               },
               kind.value);
}

void debug(std::string& out, const LayoutSegment& segment) {
    DebugRecord record(out, "LayoutSegment");
    // The reference is kept because the value is put together from several pieces, which must all
    // be added before the next member is begun.
    std::string& kind = record.member("kind");
    if (segment.kind) {
        kind += "Some(";
        debug(kind, *segment.kind);
        kind += ')';
    } else {
        kind += "None";
    }
    quorel_json::debug_i64(record.member("start"), segment.start.value);
    quorel_json::debug_i64(record.member("end"), segment.end.value);
    quorel_json::debug_bool(record.member("transition"), segment.transition);
    record.finish();
}

void debug(std::string& out, const Background& background) {
    if (const auto* solid = std::get_if<Solid>(&background)) {
        DebugRecord record(out, "Solid");
        debug_color(record.member("color"), solid->color);
        record.finish();
        return;
    }
    // std::get throws for any type but Gradient, so a new kind of background needs a branch before
    // this.
    const auto& gradient = std::get<Gradient>(background);
    DebugRecord record(out, "Gradient");
    debug_color(record.member("from"), gradient.from);
    debug_color(record.member("to"), gradient.to);
    record.finish();
}

void debug(std::string& out, const BackgroundSegment& segment) {
    DebugRecord record(out, "BackgroundSegment");
    quorel_json::debug_i64(record.member("start"), segment.start.value);
    quorel_json::debug_i64(record.member("end"), segment.end.value);
    debug(record.member("background"), segment.background);
    record.finish();
}

namespace {

// Writes the items in list order. The item type selects the debug overload, which lets segments,
// layouts and backgrounds share this code. Pointers are followed without a test, so a list must
// hold no null.
template <typename Item>
void debug_list(std::string& out, const std::vector<std::shared_ptr<const Item>>& items) {
    DebugSequence list(out, '[', ']');
    for (const auto& item : items) {
        debug(list.next(), *item);
    }
    list.finish();
}

// The layer types differ only in their segments here, so the type name to print comes from the
// caller.
template <typename Layer>
void debug_layers(std::string& out, const char* type, const std::vector<std::shared_ptr<const Layer>>& layers) {
    DebugSequence list(out, '[', ']');
    for (const auto& layer : layers) {
        DebugRecord record(list.next(), type);
        quorel_json::debug_string(record.member("name"), layer->name);
        debug_list(record.member("segments"), layer->segments);
        record.finish();
    }
    list.finish();
}

}  // namespace

// Needs layouts and backgrounds to be set, as both are dereferenced; an empty list is fine and
// prints as one without items.
void debug(std::string& out, const Timeline& timeline) {
    DebugRecord record(out, "Timeline");
    debug_layers(record.member("video_layers"), "VideoLayer", timeline.video_layers);
    debug_layers(record.member("audio_layers"), "AudioLayer", timeline.audio_layers);
    debug_list(record.member("layouts"), *timeline.layouts);
    debug_list(record.member("backgrounds"), *timeline.backgrounds);
    record.finish();
}

}  // namespace quorel_render::timeline
