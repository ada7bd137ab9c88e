#pragma once

// Screen sources: the monitors of the X display (RandR 1.5) and its
// top-level application windows. Every call asks the X server afresh.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorel_capture/error.hpp"
#include "quorel_capture/server_watch.hpp"
#include "quorel_capture/source.hpp"

namespace quorel_capture::linux::capture::screen::source {

inline constexpr std::string_view kTarget = "quorel_capture::linux::capture::screen::source";

// The property (a CARDINAL, nonzero) that marks the program's own windows,
// which neither the window list nor a display capture shows; the window
// library sets it under the same name.
inline constexpr std::string_view kExcludeFromCaptureProperty = "_QUOREL_EXCLUDE_FROM_CAPTURE";

class NativeScreenSource final : public CaptureSource {
public:
    // One monitor; positions and sizes in pixels of the root window.
    struct Display {
        // The RandR monitor's name ("DP-1"), as `device_name`.
        std::string id;
        std::string name;
        std::string device_name;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        // Hz; 0 when unknown.
        std::uint32_t refresh_rate = 0;
        std::int32_t x = 0;
        std::int32_t y = 0;
        bool is_primary = false;
        friend bool operator==(const Display&, const Display&) = default;
    };
    // One top-level window; the rectangle is its frame's, in root pixels.
    struct Window {
        // The window's XID in decimal.
        std::string id;
        std::string title;
        std::uint32_t window = 0;
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        friend bool operator==(const Window&, const Window&) = default;
    };
    using Value = std::variant<Display, Window>;

    explicit NativeScreenSource(Value value) : value_(std::move(value)) {}

    const std::string& id() const override;
    const std::string& name() const override;
    SourceKind kind() const override { return SourceKind::screen(std::holds_alternative<Window>(value_)); }
    std::vector<SupportedSourceConfiguration> supported_configurations() const override { return {}; }

    const Value& value() const { return value_; }

    // A copy of the screen source behind `source`; "Failed to downcast
    // source to NativeScreenSource" for a camera or a microphone.
    static std::expected<NativeScreenSource, CaptureError> from_source(const SharedSource& source);

    friend bool operator==(const NativeScreenSource& a, const NativeScreenSource& b) { return a.value_ == b.value_; }

private:
    Value value_;
};

// One monitor of a RandR reply, before the naming and primary rules.
struct RandrMonitor {
    std::string name;
    // The monitor name in the EDID of its first output, when it has one.
    std::optional<std::string> edid_name;
    bool primary = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh_rate = 0;
};

// The displays of a RandR monitor list: named after the EDID's monitor name,
// else the monitor's, "Display" when that is blank (a name with spaces around
// it keeps them); the primary one is RandR's, or the first when none is.
std::vector<NativeScreenSource::Display> displays_from(const std::vector<RandrMonitor>& monitors);

// The monitor name of an EDID block (its descriptor 0xFC), without the line
// feed and padding that end it; nothing when it has none.
std::optional<std::string> edid_monitor_name(std::string_view edid);

// The displays of the X display of the environment (DISPLAY), in RandR's
// order, for a caller that needs no windows; an error when no X display
// answers.
std::expected<std::vector<NativeScreenSource::Display>, CaptureError> list_displays();

// The displays, then the windows of the X display of the environment
// (DISPLAY). No reachable display gives none, which `watch` reports when it
// changes; a display that answers with an error fails the listing, except
// for a window that is destroyed while it is being listed, which is left out.
std::expected<std::vector<SharedSource>, CaptureError> enumerate(ServerWatch& watch);
// With the process's own watch.
std::expected<std::vector<SharedSource>, CaptureError> enumerate();

// A watch of the X display, for a caller that keeps its own.
std::shared_ptr<ServerWatch> new_server_watch();

// Whether captures can draw the cursor: the X server has XFixes 4.
std::expected<bool, CaptureError> is_cursor_capture_supported();

}  // namespace quorel_capture::linux::capture::screen::source
