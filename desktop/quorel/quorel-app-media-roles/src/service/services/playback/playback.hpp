#pragma once

// The playback service: previews one open project for the editor. It follows
// the main process's store from a snapshot and the patches after it, renders
// the project's whole timeline on three threads (the preview at the playback
// quality's size into the "playback-" pool, the same at full size into the
// "hdplayback-" pool, and the audio, played on the default output device),
// sends every frame as a `VideoPacket` reference and reports the playback
// state as `UpdatePlayback`.
//
// It runs from the media module quorel-media.so, which the executable loads
// for the media roles alone: no other process maps the render engine.

#include <string>

#include "quorel/ipc/client.hpp"
#include "quorel_json/value.hpp"
#include "quorel/service/types.hpp"

namespace quorel::service::services::playback {

// The service's start, for the service entry's handler lookup.
types::HandlerResult start(std::string name, const ipc::IpcClient& client, ipc::IpcClient::Incoming envelopes,
                           quorel_json::JsonValue args);

}  // namespace quorel::service::services::playback
