#pragma once

// The IPC envelope that carries every message between the main process and
// the processes connected to it, and the scripts that hand JSON to pages.
// The messages themselves are generated (quorel_store/model_service_messages.hpp).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quorel_json/read.hpp"
#include "quorel_json/tool.hpp"
#include "quorel_json/value.hpp"
#include "quorel_json/write.hpp"

namespace quorel_store {

struct ScreenPickerState;

// Sent by a connecting process: `Register` (its channel id, 0 for a second
// instance of the program) first, `Ready` once its handler runs, then its
// messages as `Payload`s.
struct ServiceIpcMessage {
    struct Register {
        std::uint32_t channel_id;
        friend bool operator==(const Register&, const Register&) = default;
    };
    struct Ready {
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Payload {
        quorel_json::JsonValue content;
        friend bool operator==(const Payload&, const Payload&) = default;
    };
    std::variant<Register, Ready, Payload> value;
    friend bool operator==(const ServiceIpcMessage&, const ServiceIpcMessage&) = default;
};

// Sent by the main process: the service's arguments once, its messages, and
// `Exit` to stop it.
struct MainIpcMessage {
    struct Args {
        quorel_json::JsonValue content;
        friend bool operator==(const Args&, const Args&) = default;
    };
    struct Payload {
        quorel_json::JsonValue content;
        friend bool operator==(const Payload&, const Payload&) = default;
    };
    struct Exit {
        friend bool operator==(const Exit&, const Exit&) = default;
    };
    std::variant<Args, Payload, Exit> value;
    friend bool operator==(const MainIpcMessage&, const MainIpcMessage&) = default;
};

// A message as the tree that goes into `Payload` or `Args`; fails with the
// writer's text ("path contains invalid UTF-8 characters") when a member has
// no JSON form, and then nothing is to be sent.
template <typename T>
std::expected<quorel_json::JsonValue, std::string> to_message_tree(const T& value) {
    quorel_json::TreeWriter writer;
    write_json(writer, value);
    if (writer.failure()) {
        return std::unexpected(*writer.failure());
    }
    return writer.take();
}

// The variant's name ("Register", "Payload", ...), for log and error texts.
std::string_view display_name(const ServiceIpcMessage& message);
std::string_view display_name(const MainIpcMessage& message);

// The frame text: compact, the envelope's one member holding the content.
std::string envelope_text(const ServiceIpcMessage& message);
std::string envelope_text(const MainIpcMessage& message);
// The same text after what `out` holds (a frame's length field, say).
void append_envelope_text(std::string& out, const ServiceIpcMessage& message);
void append_envelope_text(std::string& out, const MainIpcMessage& message);

// Reads a frame's text: exactly one envelope, whitespace around it allowed.
quorel_json::Result<ServiceIpcMessage> read_service_envelope(std::string_view text);
quorel_json::Result<MainIpcMessage> read_main_envelope(std::string_view text);

void write_json(quorel_json::Writer& writer, const ServiceIpcMessage& value);
quorel_json::Status read_json(quorel_json::Source& source, ServiceIpcMessage& value);
void write_debug(std::string& out, const ServiceIpcMessage& value);
void write_json(quorel_json::Writer& writer, const MainIpcMessage& value);
quorel_json::Status read_json(quorel_json::Source& source, MainIpcMessage& value);
void write_debug(std::string& out, const MainIpcMessage& value);

// Compact JSON text of a tree that is safe inside page script: U+2028 and
// U+2029, legal in JSON strings but line ends to older script engines, are
// written as escapes.
std::string script_json_text(const quorel_json::JsonValue& value);

// The script that hands a webview event to the page:
// window.quorel.ipc.forward(<the event's JSON>).
std::string forward_event_script(const quorel_json::JsonValue& event);

// The script that hands the picker's state to one of its pages:
// window.stateManager.updateState("<the state's JSON as a script string>").
std::string picker_state_script(const ScreenPickerState& state);

// The envelopes and the task worker's messages for the developer tool.
std::span<const quorel_json::ToolType> message_tool_types();

}  // namespace quorel_store
