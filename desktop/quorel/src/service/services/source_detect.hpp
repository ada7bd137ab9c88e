#pragma once

// The source-detect service: a process that tells the main process which
// capture sources exist and how they change. It sends the source manager's
// list once (`SourcesUpdated`, empty too) and then every update list the
// manager broadcasts, as they are, until the main process sends `Exit`.

#include <string>

#include "ipc/client.hpp"
#include "quorel_json/value.hpp"
#include "service/types.hpp"

namespace quorel::service::services::source_detect {

inline constexpr std::string_view kTarget = "quorel::service::services::source_detect";

// The service's start, for the service entry's handler lookup.
types::HandlerResult start(std::string name, const ipc::IpcClient& client, ipc::IpcClient::Incoming envelopes,
                           quorel_json::JsonValue args);

}  // namespace quorel::service::services::source_detect
