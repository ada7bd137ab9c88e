#pragma once

// A service of test builds only, "debug_echo": it answers every message
// with its text behind the prefix of its arguments, and ends with success
// on `Exit` or when the main process has gone. It lets tests drive a real
// service process from start to end.

#ifdef QUOREL_DEBUG_TASKS

#include <string>
#include <string_view>

#include "quorel/ipc/client.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/value.hpp"
#include "quorel_json/write.hpp"
#include "quorel/service/types.hpp"

namespace quorel::service::services::debug_echo {

// {"prefix": "..."}
struct DebugEchoServiceArgs {
    std::string prefix;
};

// {"text": "..."}, both ways.
struct DebugEchoMessage {
    std::string text;
};

void write_json(quorel_json::Writer& writer, const DebugEchoServiceArgs& value);
quorel_json::Status read_json(quorel_json::Source& source, DebugEchoServiceArgs& value);
void write_json(quorel_json::Writer& writer, const DebugEchoMessage& value);
quorel_json::Status read_json(quorel_json::Source& source, DebugEchoMessage& value);

struct DebugEchoService {
    static constexpr std::string_view kName = "debug_echo";
    using Args = DebugEchoServiceArgs;
    using Main = DebugEchoMessage;
    using Service = DebugEchoMessage;
};

types::HandlerResult start(std::string name, const ipc::IpcClient& client, ipc::IpcClient::Incoming envelopes,
                           quorel_json::JsonValue args);

}  // namespace quorel::service::services::debug_echo

#endif
