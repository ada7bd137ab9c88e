/*
 * Runs a debug service that answers each message with the same text behind a fixed prefix. The
 * process on the other side supplies the prefix as JSON arguments, and start hands them, with the
 * incoming envelopes, to the shared handler runner. From then on echo_handler loops until
 * termination is signalled or the incoming side closes, and either way it ends with success.
 */
#include "quorel/service/services/debug_echo.hpp"

#ifdef QUOREL_DEBUG_TASKS

#include <utility>

#include "quorel_async/select.hpp"
#include "quorel_json/codec.hpp"
#include "quorel_sys/try.hpp"

namespace quorel::service::services::debug_echo {

namespace {

// The names here must match the keys that write_json passes to write_text_record, or a written
// record could not be read back.
constexpr quorel_json::FieldDesc kEchoArgsFields[] = {{"prefix"}};
constexpr quorel_json::FieldDesc kEchoMessageFields[] = {{"text"}};

void write_text_record(quorel_json::Writer& writer, std::string_view key, const std::string& text) {
    writer.begin_object(1);
    writer.key(key);
    writer.string(text);
    writer.end_object();
}

// Messages are answered one at a time: the next receive starts only after the send has finished,
// so answers keep the order of arrival. With prefix "a:" and text "hi" the answer is "a:hi".
types::HandlerResult echo_handler(DebugEchoServiceArgs args, types::ContextOf<DebugEchoService> context) {
    for (;;) {
        auto event = co_await quorel_async::select(context.termination().cancelled_op(), context.recv_op());
        // Index 0 is the termination operation, the first one given to select; swapping the
        // operands would swap the meaning of the indexes.
        if (event.index() == 0) {
            co_return std::expected<void, std::string>();
        }
        auto message = std::get<1>(std::move(event));
        if (!message) {
            // The main process has gone without asking for the end.
            co_return std::expected<void, std::string>();
        }
        DebugEchoMessage answer{args.prefix + message->text};
        CO_TRY(co_await context.send(std::move(answer)));
    }
}

}  // namespace

void write_json(quorel_json::Writer& writer, const DebugEchoServiceArgs& value) {
    write_text_record(writer, "prefix", value.prefix);
}

quorel_json::Status read_json(quorel_json::Source& source, DebugEchoServiceArgs& value) {
    return quorel_json::read_record(source, quorel_json::RecordDesc{"struct DebugEchoServiceArgs", kEchoArgsFields},
                                    [&](std::size_t, quorel_json::Source& field) {
                                        return quorel_json::read_string(field, value.prefix);
                                    });
}

void write_json(quorel_json::Writer& writer, const DebugEchoMessage& value) {
    write_text_record(writer, "text", value.text);
}

quorel_json::Status read_json(quorel_json::Source& source, DebugEchoMessage& value) {
    return quorel_json::read_record(source, quorel_json::RecordDesc{"struct DebugEchoMessage", kEchoMessageFields},
                                    [&](std::size_t, quorel_json::Source& field) {
                                        return quorel_json::read_string(field, value.text);
                                    });
}

types::HandlerResult start(std::string name, const ipc::IpcClient& client, ipc::IpcClient::Incoming envelopes,
                           quorel_json::JsonValue args) {
    // The message type is given twice because echo_handler receives and sends the same type.
    return types::start_handler<DebugEchoServiceArgs, DebugEchoMessage, DebugEchoMessage>(
        std::move(name), client, std::move(envelopes), std::move(args), echo_handler);
}

}  // namespace quorel::service::services::debug_echo

#endif
