#pragma once

// The render engine's one input: named video and audio layers of segments
// that point into media files, and the layouts and backgrounds over time.
// Everything below the layer lists is shared and immutable, so a copy for
// another renderer thread costs two lists of pointers.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorel_time/ticks.hpp"

namespace quorel_render::timeline {

using quorel_time::Ticks;

// Times are ticks on the project timeline; a segment covers [start, end).

struct VideoKind {
    std::optional<std::string> path;
    friend bool operator==(const VideoKind&, const VideoKind&) = default;
};
struct ImageKind {
    std::optional<std::string> path;
    friend bool operator==(const ImageKind&, const ImageKind&) = default;
};
// A missing path shows a blank picture. Equal kinds share one source.
using VideoSegmentKind = std::variant<VideoKind, ImageKind>;

struct VideoSegment {
    VideoSegmentKind kind;
    Ticks media_start_time;
    Ticks segment_start_time;
    Ticks segment_end_time;
};

enum class NoiseCancellingMode : std::uint8_t { Auto = 0, Speed = 1, Quality = 2 };

struct AudioSegment {
    std::optional<std::string> path;
    Ticks media_start_time;
    Ticks segment_start_time;
    Ticks segment_end_time;
    float volume = 0.0F;  // decibels
    float noise_cancelling_strength = 0.0F;
    NoiseCancellingMode noise_cancelling_mode = NoiseCancellingMode::Auto;
};

struct VideoLayer {
    std::string name;
    std::vector<std::shared_ptr<const VideoSegment>> segments;
};

struct AudioLayer {
    std::string name;
    std::vector<std::shared_ptr<const AudioSegment>> segments;
};

enum class LayoutCorner : std::uint8_t { TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3 };
enum class LayoutSidePosition : std::uint8_t { Before = 0, After = 1 };

struct CustomLayoutSource {
    std::string id;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t border_radius = 0;
    friend bool operator==(const CustomLayoutSource&, const CustomLayoutSource&) = default;
};

struct Custom {
    std::vector<CustomLayoutSource> sources;
    friend bool operator==(const Custom&, const Custom&) = default;
};
struct CameraFullscreen {
    std::optional<std::string> layer;
    friend bool operator==(const CameraFullscreen&, const CameraFullscreen&) = default;
};
struct ScreenFullscreen {
    std::optional<std::string> layer;
    friend bool operator==(const ScreenFullscreen&, const ScreenFullscreen&) = default;
};
struct CornerOverlay {
    std::optional<std::string> main_layer;
    std::optional<std::string> overlay_layer;
    LayoutCorner corner = LayoutCorner::TopLeft;
    friend bool operator==(const CornerOverlay&, const CornerOverlay&) = default;
};
struct Side {
    std::optional<std::string> main_layer;
    std::optional<std::string> side_layer;
    LayoutSidePosition side_position = LayoutSidePosition::Before;
    friend bool operator==(const Side&, const Side&) = default;
};
struct FloatingSide {
    std::optional<std::string> main_layer;
    std::optional<std::string> side_layer;
    LayoutSidePosition side_position = LayoutSidePosition::Before;
    friend bool operator==(const FloatingSide&, const FloatingSide&) = default;
};

// In the order of the variants' tags.
struct RenderLayoutKind {
    std::variant<Custom, CameraFullscreen, ScreenFullscreen, CornerOverlay, Side, FloatingSide> value;

    // The layer names the layout uses, in its order; absent names left out,
    // a custom layout's repeated names kept.
    std::vector<std::string_view> layers() const;
    friend bool operator==(const RenderLayoutKind&, const RenderLayoutKind&) = default;
};

struct LayoutSegment {
    std::optional<RenderLayoutKind> kind;  // none: only the background shows
    Ticks start;
    Ticks end;
    bool transition = false;  // may animate from the layout listed before it
};

using Color = std::array<std::uint8_t, 3>;  // red, green, blue
struct Solid {
    Color color{};
    friend bool operator==(const Solid&, const Solid&) = default;
};
struct Gradient {
    Color from{};
    Color to{};
    friend bool operator==(const Gradient&, const Gradient&) = default;
};
using Background = std::variant<Solid, Gradient>;

struct BackgroundSegment {
    Ticks start;
    Ticks end;
    Background background;
};

using LayoutSegments = std::vector<std::shared_ptr<const LayoutSegment>>;
using BackgroundSegments = std::vector<std::shared_ptr<const BackgroundSegment>>;

struct LayoutAt {
    std::shared_ptr<const LayoutSegment> current;
    std::shared_ptr<const LayoutSegment> previous;  // the one listed just before `current`
};

// Built once, then only read; copies share everything below the layer lists.
struct Timeline {
    std::vector<std::shared_ptr<const VideoLayer>> video_layers;
    std::vector<std::shared_ptr<const AudioLayer>> audio_layers;
    std::shared_ptr<const LayoutSegments> layouts = std::make_shared<const LayoutSegments>();
    std::shared_ptr<const BackgroundSegments> backgrounds = std::make_shared<const BackgroundSegments>();

    // The timeline of no project.
    static Timeline empty() { return {}; }

    // The first layout segment that covers `t`, with the one listed before
    // it (whatever its times).
    LayoutAt layout_at(Ticks t) const;

    // The timeline cursor: lookups of a layer's segments by time. A layer
    // name that is not in the timeline is logged and finds nothing; of two
    // layers with one name only the first is searched.
    std::shared_ptr<const VideoSegment> video_segment_at(Ticks t, std::string_view layer) const;
    // Every segment that overlaps [start, end), in order.
    std::vector<std::shared_ptr<const AudioSegment>> audio_segments_in(Ticks start, Ticks end,
                                                                       std::string_view layer) const;
};

// Text forms for log and error messages: `VideoSegment { kind: Video { path:
// Some("a.mp4") }, media_start_time: 0, ... }` in ticks`.
void debug(std::string& out, const VideoSegmentKind& kind);
void debug(std::string& out, const VideoSegment& segment);
void debug(std::string& out, const AudioSegment& segment);
void debug(std::string& out, const RenderLayoutKind& kind);
void debug(std::string& out, const LayoutSegment& segment);
void debug(std::string& out, const Background& background);
void debug(std::string& out, const BackgroundSegment& segment);
void debug(std::string& out, const Timeline& timeline);

template <typename T>
std::string debug_text(const T& value) {
    std::string out;
    debug(out, value);
    return out;
}

}  // namespace quorel_render::timeline
