#pragma once

// The player service: previews the medias of its arguments together. Each
// media decodes on a thread of its own into the "player-" pool; one playback
// session paces them at 30 ticks a second; released frames leave as
// `VideoPacket` references into the pool, released audio plays on the default
// output device, and `UpdatePlayer` reports status, time and duration.

#include <string>
#include <string_view>

#include "quorel/ipc/client.hpp"
#include "quorel_json/value.hpp"
#include "quorel/service/types.hpp"

namespace quorel::service::services::player {

inline constexpr std::string_view kTarget = "quorel::service::services::player";
inline constexpr std::uint32_t kFps = 30;

// The service's start, for the service entry's handler lookup.
types::HandlerResult start(std::string name, const ipc::IpcClient& client, ipc::IpcClient::Incoming envelopes,
                           quorel_json::JsonValue args);

}  // namespace quorel::service::services::player
