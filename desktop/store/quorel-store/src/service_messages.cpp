/*
 * Turns the messages between the main process and a service into JSON text and back, checks sample
 * packets as they are read, and builds the scripts that hand events and picker state to a page.
 * Each envelope is a keyed enumeration: its tag table, shapes and variant order are shared by the
 * reader, the writers and the debug output. Contents stay generic JSON values here, so their own
 * types are read elsewhere. Writing has a direct path for envelopes with a content and a general
 * one through the writer, and both must give the same text.
 */
#include "quorel_store/service_messages.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "quorel_json/codec.hpp"
#include "quorel_json/debug.hpp"
#include "quorel_store/model_screen_picker.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/model_types.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel_task/worker_messages.hpp"

namespace quorel_store {

namespace {

using quorel_json::Status;
using quorel_json::VariantShape;

// The order is that of the message's variant alternatives: the display name is looked up by the
// variant's index, and the reader switches on the position found here. Reordering one without the
// others would give messages the wrong name or type.
constexpr std::string_view kServiceEnvelopeTags[] = {"Register", "Ready", "Payload"};
// A newtype variant is an object with the tag as its one member, such as {"Register":7}; a unit
// variant is the bare string "Ready".
constexpr VariantShape kServiceEnvelopeShapes[] = {VariantShape::Newtype, VariantShape::Unit, VariantShape::Newtype};
constexpr quorel_json::KeyedEnumDesc kServiceEnvelopeEnum{"ServiceIpcMessage", kServiceEnvelopeTags,
                                                          kServiceEnvelopeShapes};

// Follows the alternatives of the main message in the same way: 0 is Args, 1 is Payload, 2 is
// Exit.
constexpr std::string_view kMainEnvelopeTags[] = {"Args", "Payload", "Exit"};
constexpr VariantShape kMainEnvelopeShapes[] = {VariantShape::Newtype, VariantShape::Newtype, VariantShape::Unit};
constexpr quorel_json::KeyedEnumDesc kMainEnvelopeEnum{"MainIpcMessage", kMainEnvelopeTags, kMainEnvelopeShapes};

// Copies a generic value into whichever writer is given, calling itself for elements and members,
// so the stack used grows with the nesting of the value. Containers announce their size before
// their contents.
void put_value(quorel_json::Writer& writer, const quorel_json::JsonValue& value) {
    switch (value.kind()) {
        case quorel_json::JsonKind::Null: writer.null(); return;
        case quorel_json::JsonKind::Bool: writer.boolean(*value.as_bool()); return;
        case quorel_json::JsonKind::U64: writer.u64(*value.as_u64()); return;
        case quorel_json::JsonKind::I64: writer.i64(*value.as_i64()); return;
        case quorel_json::JsonKind::F64: writer.f64(*value.as_f64()); return;
        case quorel_json::JsonKind::String: writer.string(*value.as_string()); return;
        case quorel_json::JsonKind::Array:
            writer.begin_array(value.as_array()->size());
            for (const quorel_json::JsonValue& element : *value.as_array()) {
                put_value(writer, element);
            }
            writer.end_array();
            return;
        case quorel_json::JsonKind::Object:
            writer.begin_object(value.as_object()->size());
            for (const auto& [name, member] : *value.as_object()) {
                writer.key(name);
                put_value(writer, member);
            }
            writer.end_object();
            return;
    }
}

void write_member(quorel_json::Writer& writer, std::string_view name, const quorel_json::JsonValue& content) {
    writer.begin_object(1);
    writer.key(name);
    put_value(writer, content);
    writer.end_object();
}

// The text `write_member` gives through a TextWriter, after what `out`
// holds, `opening` being its object's opening up to the content
// (`{"Payload":`): the content is written through the tree writer's cursor
// into storage taken once, with room for the opening and the cursor's first
// step, which a small content does not pass.
void append_member_text(std::string& out, std::string_view opening, const quorel_json::JsonValue& content) {
    // The 1 is for the closing brace. With {"Payload":, which is 11 bytes, room for 268 bytes is
    // taken after what is already there.
    out.reserve(out.size() + opening.size() + 1 + 256);
    out += opening;
    quorel_json::write_text(out, content);
    out += '}';
}

// The largest byte count a run of `count` items of `item_size` bytes may
// need, or none when it does not fit in 64 bits.
std::optional<std::uint64_t> checked_product(std::uint64_t count, std::uint64_t item_size) {
    // Tested by division because the product itself would wrap. For 2^62 items of 4 bytes the
    // quotient is 2^62 - 1, so the count is too large and none is returned. A size of zero is kept
    // from the division and gives 0.
    if (item_size != 0 && count > std::numeric_limits<std::uint64_t>::max() / item_size) {
        return std::nullopt;
    }
    return count * item_size;
}

std::uint64_t channel_count(const AudioSampleChannelLayout& layout) {
    if (layout.holds<AudioSampleChannelLayout::Mono>()) {
        return 1;
    }
    if (layout.holds<AudioSampleChannelLayout::Stereo>()) {
        return 2;
    }
    // Whatever is neither mono nor stereo must hold a plain channel count, or this dereferences
    // null. The count may be 0, which the product above allows for.
    return *layout.get_if<std::uint32_t>();
}

// Appends a script string literal of `text`: backslash and quotation mark
// escaped, characters that are not printable as \u{hex}, and bytes that are
// not UTF-8 as \u{fffd}, so the literal is valid UTF-8 and ends where it
// should whatever the text.
void append_script_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        // Only whole sequences are copied: a lone lead byte would swallow the
        // quote or backslash after it, and end the string early.
        const std::size_t length = quorel_sys::utf8_sequence_length(text.substr(i));
        // Just one byte is passed over, so the scan goes on at the next byte and a valid character
        // after a bad one is kept.
        if (length == 0) {
            out += "\\u{fffd}";
            ++i;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        // Right for one byte, and enough for four: such a sequence keeps its lead byte as the
        // code, at least 0xF0, which matches none of the tests below, so the character is copied
        // whole.
        std::uint32_t code = byte;
        if (length == 2) {
            code = ((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
        } else if (length == 3) {
            // Puts the payload bits together: E2 80 A8 gives 0x2000, 0 and 0x28, which is 0x2028,
            // the line separator.
            code = ((byte & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                   (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
        }
        // Covers the controls below the space, delete, and the range 0x80 to 0x9F. The two
        // separators are added because older JavaScript ends a line at them even inside a string
        // literal.
        const bool control = code < 0x20 || (code >= 0x7F && code < 0xA0);
        const bool line_end = code == 0x2028 || code == 0x2029;
        if (control || line_end) {
            out += fmt::format("\\u{{{:x}}}", code);
        } else if (code == '"' || code == '\\') {
            out += '\\';
            out += static_cast<char>(code);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
}

}  // namespace

// Sample packets: what a consumer reads through a packet must lie inside the
// data the packet names, checked once here rather than by every consumer.

quorel_json::Status check_read(const quorel_json::Source& source, const VideoSamplePacket& value) {
    const auto* shared = value.data.get_if<VideoSamplePacketData::Shared>();
    // Data that is not shared has no planes to compare with a buffer.
    if (shared == nullptr) {
        return {};
    }
    const std::uint64_t buffer = shared->shared_ref.size;
    for (std::size_t i = 0; i < shared->planes.size(); ++i) {
        const auto& plane = shared->planes[i];
        // Both are 32-bit, so the end cannot overflow 64 bits.
        const std::uint64_t end = std::uint64_t{plane.offset} + plane.size;
        // A plane may end exactly at the buffer's end. In a buffer of 1000 bytes, offset 900 with
        // size 100 passes and size 101 is refused.
        if (end > buffer) {
            return std::unexpected(source.error(quorel_json::invalid_value(
                fmt::format("plane {} at offset {} of size {}", i, plane.offset, plane.size),
                fmt::format("a plane inside the shared buffer of {} bytes", buffer))));
        }
    }
    return {};
}

// Compares the sample count a packet states with the data it carries. 1024 stereo samples are 2048
// values: an owned list must hold exactly that many, while a shared buffer needs at least 8192
// bytes and may be larger.
quorel_json::Status check_read(const quorel_json::Source& source, const AudioSamplePacket& value) {
    const std::uint64_t channels = channel_count(value.channel_layout);
    const auto values = checked_product(value.samples, channels);
    if (const auto* owned = value.data.get_if<std::vector<float>>()) {
        // A product that did not fit in 64 bits is refused like a wrong length, so a wrapped
        // number cannot happen to match.
        if (!values || *values != owned->size()) {
            return std::unexpected(source.error(quorel_json::invalid_length(
                owned->size(), fmt::format("{} samples of {} channels", value.samples, channels))));
        }
        return {};
    }
    const auto& shared = *value.data.get_if<SharedBufferRef>();
    // The count of values may fit where their size in bytes does not, so the second product is
    // checked too and either failure refuses the packet.
    const auto bytes = values ? checked_product(*values, sizeof(float)) : std::nullopt;
    if (!bytes || *bytes > shared.size) {
        return std::unexpected(source.error(quorel_json::invalid_value(
            fmt::format("{} samples of {} channels", value.samples, channels),
            fmt::format("samples inside the shared buffer of {} bytes", shared.size))));
    }
    return {};
}

// The envelope.

std::string_view display_name(const ServiceIpcMessage& message) {
    // The view points at constant text, so it stays good after the message is gone.
    return kServiceEnvelopeTags[message.value.index()];
}

std::string_view display_name(const MainIpcMessage& message) { return kMainEnvelopeTags[message.value.index()]; }

void write_json(quorel_json::Writer& writer, const ServiceIpcMessage& value) {
    // The last branch stands for the one variant without data, written as a bare string. A further
    // variant would need its own branch, or it would go out as "Ready".
    if (const auto* registered = std::get_if<ServiceIpcMessage::Register>(&value.value)) {
        writer.begin_object(1);
        writer.key("Register");
        writer.u64(registered->channel_id);
        writer.end_object();
    } else if (const auto* payload = std::get_if<ServiceIpcMessage::Payload>(&value.value)) {
        write_member(writer, "Payload", payload->content);
    } else {
        writer.string("Ready");
    }
}

void write_json(quorel_json::Writer& writer, const MainIpcMessage& value) {
    if (const auto* args = std::get_if<MainIpcMessage::Args>(&value.value)) {
        write_member(writer, "Args", args->content);
    } else if (const auto* payload = std::get_if<MainIpcMessage::Payload>(&value.value)) {
        write_member(writer, "Payload", payload->content);
    } else {
        writer.string("Exit");
    }
}

// Each variant is read into a local first and set once the whole envelope
// was read: a failed read leaves the message as it was.
Status read_json(quorel_json::Source& source, ServiceIpcMessage& value) {
    std::uint32_t channel_id = 0;
    quorel_json::JsonValue content;
    auto index = quorel_json::read_keyed_enum(source, kServiceEnvelopeEnum,
                                              [&](std::size_t variant, quorel_json::Source& data) -> Status {
        // Only Register has a typed content, a 32-bit number; a Payload is kept as a generic
        // value.
        if (variant == 0) {
            return quorel_json::read_u32(data, channel_id);
        }
        return quorel_json::read_value(data, content);
    });
    if (!index) {
        return std::unexpected(std::move(index.error()));
    }
    switch (*index) {
        // The cases follow the positions in the tag table. Emplacing replaces whatever variant the
        // message held before.
        case 0: value.value.emplace<ServiceIpcMessage::Register>(channel_id); break;
        case 1: value.value.emplace<ServiceIpcMessage::Ready>(); break;
        default: value.value.emplace<ServiceIpcMessage::Payload>(std::move(content)); break;
    }
    return {};
}

Status read_json(quorel_json::Source& source, MainIpcMessage& value) {
    quorel_json::JsonValue content;
    // The variant does not matter while reading, since Args and Payload both take a generic value;
    // the index returned decides afterwards which one is made.
    auto index = quorel_json::read_keyed_enum(source, kMainEnvelopeEnum,
                                              [&content](std::size_t, quorel_json::Source& data) -> Status {
        return quorel_json::read_value(data, content);
    });
    if (!index) {
        return std::unexpected(std::move(index.error()));
    }
    switch (*index) {
        case 0: value.value.emplace<MainIpcMessage::Args>(std::move(content)); break;
        case 1: value.value.emplace<MainIpcMessage::Payload>(std::move(content)); break;
        default: value.value.emplace<MainIpcMessage::Exit>(); break;
    }
    return {};
}

// Gives the tag, with the data in parentheses if there is any: Register(7), Payload({"a":1}) or
// Ready.
void write_debug(std::string& out, const ServiceIpcMessage& value) {
    out += display_name(value);
    if (const auto* registered = std::get_if<ServiceIpcMessage::Register>(&value.value)) {
        out += '(';
        quorel_json::debug_u64(out, registered->channel_id);
        out += ')';
    } else if (const auto* payload = std::get_if<ServiceIpcMessage::Payload>(&value.value)) {
        out += '(';
        quorel_json::write_text(out, payload->content);
        out += ')';
    }
}

void write_debug(std::string& out, const MainIpcMessage& value) {
    out += display_name(value);
    // Stays null for Exit, which has nothing to show after its tag.
    const quorel_json::JsonValue* content = nullptr;
    if (const auto* args = std::get_if<MainIpcMessage::Args>(&value.value)) {
        content = &args->content;
    } else if (const auto* payload = std::get_if<MainIpcMessage::Payload>(&value.value)) {
        content = &payload->content;
    }
    if (content != nullptr) {
        out += '(';
        quorel_json::write_text(out, *content);
        out += ')';
    }
}

// Adds to the end of the text and keeps what is there, so a caller can reuse one string. The
// opening given for a payload has to match the tag that the general writer uses, since the reader
// knows only that one.
void append_envelope_text(std::string& out, const ServiceIpcMessage& message) {
    if (const auto* payload = std::get_if<ServiceIpcMessage::Payload>(&message.value)) {
        append_member_text(out, R"({"Payload":)", payload->content);
        return;
    }
    quorel_json::TextWriter writer(out);
    write_json(writer, message);
}

void append_envelope_text(std::string& out, const MainIpcMessage& message) {
    if (const auto* payload = std::get_if<MainIpcMessage::Payload>(&message.value)) {
        append_member_text(out, R"({"Payload":)", payload->content);
        return;
    }
    // Args has a content of any size as well, so it takes the direct path too; only Exit is left
    // for the writer.
    if (const auto* args = std::get_if<MainIpcMessage::Args>(&message.value)) {
        append_member_text(out, R"({"Args":)", args->content);
        return;
    }
    quorel_json::TextWriter writer(out);
    write_json(writer, message);
}

std::string envelope_text(const ServiceIpcMessage& message) {
    std::string out;
    append_envelope_text(out, message);
    return out;
}

std::string envelope_text(const MainIpcMessage& message) {
    std::string out;
    append_envelope_text(out, message);
    return out;
}

// The message is read in its place in the result, which is returned as it
// is: no move of the message on the way out.
quorel_json::Result<ServiceIpcMessage> read_service_envelope(std::string_view text) {
    // A result made without arguments holds a default message, which is why the reader may
    // dereference it before anything was read.
    quorel_json::Result<ServiceIpcMessage> message;
    auto status = quorel_json::read_text(text, [&message](quorel_json::Source& source) { return read_json(source, *message); });
    if (!status) {
        // The error takes the place of the message, so a caller gets either a message whose text
        // was read with success or the error.
        message = std::unexpected(std::move(status.error()));
    }
    return message;
}

quorel_json::Result<MainIpcMessage> read_main_envelope(std::string_view text) {
    quorel_json::Result<MainIpcMessage> message;
    auto status = quorel_json::read_text(text, [&message](quorel_json::Source& source) { return read_json(source, *message); });
    if (!status) {
        message = std::unexpected(std::move(status.error()));
    }
    return message;
}

// Scripts.

std::string script_json_text(const quorel_json::JsonValue& value) {
    // Makes JSON that can stand as an expression in a script. JSON allows U+2028 and U+2029
    // unescaped in its strings, but older JavaScript takes them for line ends, so they are written
    // as escapes that read back as the same characters.
    const std::string text = quorel_json::write_text(value);
    std::string out;
    out.reserve(text.size());
    // Outside strings compact JSON is ASCII, so these bytes stand in a string.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The two are E2 80 A8 and E2 80 A9 in UTF-8. The bound on the index keeps the look at the
        // next two bytes inside the text.
        if (text[i] == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // With the loop's own step this passes the three bytes of the character.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The event goes in as an object expression, not as a quoted string, so the page's function
// receives a value it need not parse: an event {"a":1} gives window.quorel.ipc.forward({"a":1}).
std::string forward_event_script(const quorel_json::JsonValue& event) {
    return "window.quorel.ipc.forward(" + script_json_text(event) + ")";
}

std::string picker_state_script(const ScreenPickerState& state) {
    std::string out = "window.stateManager.updateState(";
    // Here the page's function receives text: the state's JSON is wrapped in a string literal, so
    // {"a":1} appears as "{\"a\":1}" and has to be parsed on the other side.
    append_script_string(out, to_json_text(state));
    out += ')';
    return out;
}

std::span<const quorel_json::ToolType> message_tool_types() {
    // Static because the span returned only refers to the table, which must outlive the call.
    static const quorel_json::ToolType types[] = {
        {"MainIpcMessage", &read_model_forms<MainIpcMessage>},
        {"ServiceIpcMessage", &read_model_forms<ServiceIpcMessage>},
        {"TaskOutcome", &read_model_forms<quorel_task::TaskOutcome>},
        {"TaskWorkerMainMessage", &read_model_forms<quorel_task::TaskWorkerMainMessage>},
        {"TaskWorkerServiceMessage", &read_model_forms<quorel_task::TaskWorkerServiceMessage>},
    };
    return types;
}

}  // namespace quorel_store
