#pragma once

// Screen capture where the compositor, not the X server, holds the pixels
// (Wayland): the desktop's ScreenCast portal asks the user for a monitor or
// a window and hands back a PipeWire stream of it, which a `PipeWireStream`
// turns into frames.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorel_capture/error.hpp"
#include "quorel_capture/source.hpp"
#include "quorel_sample/video.hpp"

namespace quorel_capture::linux::capture::portal {

inline constexpr std::string_view kTarget = "quorel_capture::linux::capture::portal";

enum class Backend : std::uint8_t { X11, Portal };

// Where screens and windows come from: `QUOREL_CAPTURE_BACKEND` ("x11" or
// "portal") when set, else the portal in a Wayland session (`WAYLAND_DISPLAY`
// set, or `XDG_SESSION_TYPE=wayland`) that has one, else X11. `portal_present`
// is asked only when the answer depends on it. An unknown override is an
// error naming it.
std::expected<Backend, CaptureError> choose_backend(const std::map<std::string, std::string>& environment,
                                                    const std::function<bool()>& portal_present);
// The same for the process's environment and session bus. Processes given
// one file in `QUOREL_SCREEN_PATH_FILE` share one decision: the first makes
// it and keeps it there, the others wait for it and read it, so that source
// detection and the capture service never take different paths.
std::expected<Backend, CaptureError> backend();

// Whether the session bus (DBUS_SESSION_BUS_ADDRESS) offers the ScreenCast
// portal, its answer awaited however long it takes; an error says why the
// question got no answer (no bus, the portal failed).
std::expected<bool, CaptureError> portal_presence();
// The same, a failure logged and read as "no portal".
bool portal_present();

enum class SourceType : std::uint32_t { Monitor = 1, Window = 2 };

// A screen source on the portal back-end: the portal, not the program,
// knows the windows and asks the user which one (or which monitor) to share
// when a capture of it starts.
class PortalScreenSource final : public CaptureSource {
public:
    PortalScreenSource(std::string id, std::string name, SourceType type)
        : id_(std::move(id)), name_(std::move(name)), type_(type) {}
    const std::string& id() const override { return id_; }
    const std::string& name() const override { return name_; }
    SourceKind kind() const override { return SourceKind::screen(type_ == SourceType::Window); }
    std::vector<SupportedSourceConfiguration> supported_configurations() const override { return {}; }
    SourceType type() const { return type_; }

private:
    std::string id_;
    std::string name_;
    SourceType type_;
};

// The id of the one window source; display sources are "portal-" and the
// monitor's id.
inline constexpr std::string_view kWindowSourceId = "portal-window";

// The screen sources of the portal back-end: one display per monitor of
// `monitors` (id, name), one "Display" when none is known, then one
// "Window".
std::vector<SharedSource> portal_sources(const std::vector<std::pair<std::string, std::string>>& monitors);

// Where the portal's restore tokens are kept between runs: a file of the
// user's alone, one "<token> <source id>" a line. Without it the tokens last
// as long as the process.
void keep_restore_tokens_in(const std::filesystem::path& file);

struct ScreenCastRequest {
    SourceType type = SourceType::Monitor;
    // The token a former session of this source returned: the portal then
    // restores its choice without asking the user again.
    std::optional<std::string> restore_token;
    // Raised by another thread to give up while the portal has not answered
    // (the user's prompt still open): the request and the session are
    // closed. None: the start waits for the portal's answer.
    const std::atomic<bool>* give_up = nullptr;
};

// One stream the portal started: a PipeWire node and what the compositor
// says of it.
struct ScreenCastStream {
    std::uint32_t node_id = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// A started portal session. Its streams play while it lives: dropping it
// closes the session (the connection to the bus is its own).
class ScreenCastSession {
public:
    struct State;
    explicit ScreenCastSession(std::unique_ptr<State> state);
    ScreenCastSession(ScreenCastSession&&) noexcept;
    ScreenCastSession& operator=(ScreenCastSession&&) noexcept;
    ~ScreenCastSession();

    const std::vector<ScreenCastStream>& streams() const;
    // The token to pass back next time, when the portal gave one.
    const std::optional<std::string>& restore_token() const;
    // A connection to the PipeWire server that sees the session's streams;
    // the caller owns the descriptor.
    std::expected<int, CaptureError> open_pipewire_remote() const;

private:
    std::unique_ptr<State> state_;
};

// Creates a session, selects the sources (asking the user unless the token
// restores a choice), starts it. The user's refusal is "Screen sharing was
// cancelled", a start given up "Screen sharing was stopped while the desktop
// asked what to share"; the portal's other failures name the step that
// failed.
std::expected<ScreenCastSession, CaptureError> start_screen_cast(const ScreenCastRequest& request);

// A consumer of one PipeWire video node that hands each frame to a callback
// on PipeWire's own thread, in the first of BGRx, BGRA, RGBx, RGBA the
// producer offers, in memory the process can map.
class PipeWireStream {
public:
    struct Frame {
        // Rows `stride` bytes apart, each `width` pixels long (the last may
        // end there: a cropped frame lies inside a larger buffer); valid
        // during the callback only. Cropped to the region the producer
        // names, when it names one (a window in a monitor-sized buffer).
        const std::uint8_t* data = nullptr;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t stride = 0;
        quorel_sample::VideoSampleFormat format = quorel_sample::VideoSampleFormat::BGRA;
        // Monotonic nanoseconds of the frame's arrival.
        std::int64_t time_nanos = 0;
    };
    using OnFrame = std::function<void(const Frame&)>;
    // The stream ended (the producer went away or failed); said once.
    using OnEnd = std::function<void(const std::string& reason)>;

    // Connects over `pipewire_fd` (owned from here on) to `node_id`.
    static std::expected<std::unique_ptr<PipeWireStream>, CaptureError> open(int pipewire_fd, std::uint32_t node_id,
                                                                              OnFrame on_frame, OnEnd on_end);
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    // Whether frames flow: a producer with nothing to show (a minimised
    // window) pauses its stream.
    bool streaming() const;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    struct State;

private:
    explicit PipeWireStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quorel_capture::linux::capture::portal
