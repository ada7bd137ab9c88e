// Page messages in both directions: reading what a page posts, and the JSON
// value of what the program pushes into pages. The only sources of the
// library that read the store's command and message types.

#include <array>

#include "quorel_json/codec.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/model_support_impl.hpp"
#include "quorel_window/handle.hpp"
#include "quorel_window/ipc.hpp"

namespace quorel_window {
namespace {

using quorel_json::FieldDesc;
using quorel_json::RecordDesc;
using quorel_json::Source;
using quorel_json::Status;
using handle::WindowRequest;
namespace request = handle::request;

// The position is the variant number handed to the reader: handle_request() takes 1 to mean
// control.
constexpr std::array<std::string_view, 2> kPageMessageTypes = {"ipc", "control"};
// Positions match the case labels in read_control(), from 0 for the view update to 8, which the
// default branch handles. Reordering one without the other would turn a message into the wrong
// request.
constexpr std::array<std::string_view, 9> kControlTypes = {
    "update-framebuffer-views", "toggle-maximize", "start-dragging", "close",       "minimize",
    "shortcut",                 "set-min-size",    "set-size",       "stale-snapshot"};

constexpr FieldDesc kMessageField[] = {{"message"}};
constexpr FieldDesc kViewsFields[] = {{"updates"}};
// Field positions are what read_view() switches on, so 0 is the channel and 4, the default branch,
// the height. The shortcut and size tables below are tied to their readers in the same way.
constexpr FieldDesc kViewFields[] = {{"channel"}, {"x"}, {"y"}, {"width"}, {"height"}};
constexpr FieldDesc kShortcutFields[] = {{"ctrl"}, {"shift"}, {"meta"}, {"alt"}, {"code"}};
constexpr FieldDesc kSizeFields[] = {{"width"}, {"height"}};

// Positions are read as signed numbers and sizes as unsigned ones, so a view may start left of or
// above the window's origin but cannot have a negative size.
Status read_view(Source& source, quorel_store::FramebufferView& view) {
    return quorel_json::read_record(source, RecordDesc{"struct FramebufferView", kViewFields},
                                    [&](std::size_t field, Source& s) -> Status {
                                        switch (field) {
                                            case 0: return quorel_json::read_string(s, view.channel);
                                            case 1: return quorel_json::read_i32(s, view.x);
                                            case 2: return quorel_json::read_i32(s, view.y);
                                            case 3: return quorel_json::read_u32(s, view.width);
                                            default: return quorel_json::read_u32(s, view.height);
                                        }
                                    });
}

// A control, as the request it becomes for the sending window.
Status read_control(Source& source, std::uint32_t window_id, WindowRequest& out) {
    // The target window is the window_id argument and not something read from the message. Each
    // case assigns the output even when reading its fields fails, so the caller must check the
    // returned status before using it.
    const quorel_json::TaggedEnumDesc desc{"ControlRequest", "type", kControlTypes};
    return quorel_json::read_tagged_enum(source, desc, [&](std::size_t variant, Source& data) -> Status {
        switch (variant) {
            case 0: {
                request::UpdateFramebufferViews views{window_id, {}};
                auto status = quorel_json::read_record(
                    data, RecordDesc{"struct variant ControlRequest::UpdateFramebufferViews", kViewsFields},
                    [&](std::size_t, Source& s) {
                        return quorel_json::read_list(s, [&](Source& element) {
                            // The element is added first and then filled in place. If reading it
                            // fails, a partly read view stays at the end of the list, and the
                            // failing status makes handle_request() drop the whole request.
                            views.views.emplace_back();
                            return read_view(element, views.views.back());
                        });
                    });
                out.value = std::move(views);
                return status;
            }
            // Controls without fields set their request first; read_unit_data() then decides
            // whether the accompanying data is acceptable.
            case 1: out.value = request::ToggleMaximize{window_id}; return quorel_json::read_unit_data(data);
            case 2: out.value = request::StartDragging{window_id}; return quorel_json::read_unit_data(data);
            case 3: out.value = request::Close{window_id}; return quorel_json::read_unit_data(data);
            case 4: out.value = request::Minimize{window_id}; return quorel_json::read_unit_data(data);
            case 5: {
                // Unlike the other controls, this request carries no window id, only the modifier
                // flags and the key code.
                request::Shortcut shortcut;
                auto status = quorel_json::read_record(
                    data, RecordDesc{"struct variant ControlRequest::Shortcut", kShortcutFields},
                    [&](std::size_t field, Source& s) -> Status {
                        switch (field) {
                            case 0: return quorel_json::read_bool(s, shortcut.ctrl);
                            case 1: return quorel_json::read_bool(s, shortcut.shift);
                            case 2: return quorel_json::read_bool(s, shortcut.meta);
                            case 3: return quorel_json::read_bool(s, shortcut.alt);
                            default: return quorel_json::read_string(s, shortcut.code);
                        }
                    });
                out.value = std::move(shortcut);
                return status;
            }
            // Both size controls have the same two fields, so they share one reader; the variant
            // picks the record name given to the reader and the request type. For window 3, a
            // set-size of 800 by 600 becomes SetSize{3, 800, 600}.
            case 6:
            case 7: {
                std::uint32_t width = 0;
                std::uint32_t height = 0;
                auto status = quorel_json::read_record(
                    data,
                    RecordDesc{variant == 6 ? "struct variant ControlRequest::SetMinSize"
                                            : "struct variant ControlRequest::SetSize",
                               kSizeFields},
                    [&](std::size_t field, Source& s) {
                        return quorel_json::read_u32(s, field == 0 ? width : height);
                    });
                if (variant == 6) {
                    out.value = request::SetMinSize{window_id, width, height};
                } else {
                    out.value = request::SetSize{window_id, width, height};
                }
                return status;
            }
            default: out.value = request::StaleSnapshot{window_id}; return quorel_json::read_unit_data(data);
        }
    });
}

}  // namespace

// Parses the whole body first and acts only when that succeeded. A control becomes a packet for
// the event loop, while an ipc message becomes a command broadcast to the program. Each failure is
// logged and ends the call, and the page gets no answer from here.
void ipc::handle_request(const IpcSink& sink, std::uint32_t window_id, std::string_view body) {
    bool is_control = false;
    quorel_json::JsonValue message;
    // The variant needs some value to start with; every case of read_control() assigns over it.
    WindowRequest control{request::Exit{}};
    const quorel_json::TaggedEnumDesc desc{"IPCMessage", "type", kPageMessageTypes};
    auto parsed = quorel_json::read_text(body, [&](Source& source) {
        return quorel_json::read_tagged_enum(source, desc, [&](std::size_t variant, Source& data) {
            // Set before the record is read, because the inner reader uses it to choose how to
            // read the message field, and used again after parsing to choose the route.
            is_control = variant == 1;
            const RecordDesc record{is_control ? "struct variant IPCMessage::Control" : "struct variant IPCMessage::IPC",
                                    kMessageField};
            return quorel_json::read_record(data, record, [&](std::size_t, Source& s) {
                // A control is read straight into its typed request. An ipc message is kept as a
                // JSON tree and converted to a command afterwards, so a malformed command is
                // logged separately from a malformed envelope.
                return is_control ? read_control(s, window_id, control) : quorel_json::read_value(s, message);
            });
        });
    });
    if (!parsed) {
        quorel_log::error(kIpcTarget, "Failed to parse IPC request: {}", parsed.error().to_string());
        return;
    }
    if (is_control) {
        if (auto posted = sink.proxy.send_event(handle::WindowManagerPacket::make(std::move(control))); !posted) {
            quorel_log::error(kIpcTarget, "Failed to forward IPC request: {}", handle::EventLoopClosed::message());
        }
        return;
    }
    auto command = quorel_store::from_json_tree<quorel_store::GenericCommand>(message);
    if (!command) {
        quorel_log::error(kIpcTarget, "Failed to parse IPC message: {}", command.error().to_string());
        return;
    }
    // The command sits behind a shared pointer to const, so copies of the event share one command
    // that receivers cannot alter. The window id records which page sent it.
    IpcEvent event{std::make_shared<const quorel_store::GenericCommand>(std::move(*command)), window_id};
    if (auto sent = sink.ipc_events.send(std::move(event)); !sent) {
        quorel_log::error(kIpcTarget, "Failed to send IPC message: {}", sent.error().message());
    }
}

std::expected<void, std::string> handle::WindowManagerHandle::send_ipc_message(
    std::optional<std::uint32_t> window_id, const quorel_store::MainEventPayload& payload) const {
    // Building the tree cannot fail: every payload has a JSON form.
    send_packet(WindowRequest{request::SendIpcMessage{window_id, quorel_store::to_json_tree(payload)}});
    return {};
}

}  // namespace quorel_window
