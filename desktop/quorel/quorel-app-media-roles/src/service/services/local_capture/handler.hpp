#pragma once

// The local-capture service: a process that captures the sources it was
// started with and serves them in one loop: previews, readiness, the status
// every second, capture errors and silent sources go to the main process,
// and the main process's recording requests are carried out. It ends when
// the main process sends `Exit` or goes away.

#include <string>

#include "quorel/ipc/client.hpp"
#include "quorel_json/value.hpp"
#include "quorel/service/types.hpp"

namespace quorel::service::services::local_capture {

// The service's start, for the service entry's handler lookup.
types::HandlerResult start(std::string name, const ipc::IpcClient& client, ipc::IpcClient::Incoming envelopes,
                           quorel_json::JsonValue args);

}  // namespace quorel::service::services::local_capture
