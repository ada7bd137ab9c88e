#pragma once

// The actors' printing stand-ins: the real handles over loops that log each
// request (and show it to a developer tool's observer) and answer it with
// the plainest success. For the developer tools, benchmarks and tests that
// run the command actor without the other actors.

#include <memory>

#include "quorel/process/main/runtime/actors/account/handle.hpp"
#include "quorel/process/main/runtime/actors/command/deps.hpp"
#include "quorel/process/main/runtime/actors/deep_link/handle.hpp"
#include "quorel/process/main/runtime/actors/export/handle.hpp"
#include "quorel/process/main/runtime/actors/local_capture/handle.hpp"
#include "quorel/process/main/runtime/actors/media/handle.hpp"
#include "quorel/process/main/runtime/actors/menu/handle.hpp"
#include "quorel/process/main/runtime/actors/permission/handle.hpp"
#include "quorel/process/main/runtime/actors/playback/handle.hpp"
#include "quorel/process/main/runtime/actors/player/handle.hpp"
#include "quorel/process/main/runtime/actors/recording/handle.hpp"
#include "quorel/process/main/runtime/actors/source_preview/handle.hpp"
#include "quorel/process/main/runtime/actors/transcription/handle.hpp"
#include "quorel/process/main/runtime/actors/update/handle.hpp"
#include "quorel/process/main/runtime/actors/window/handle.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors {

namespace account {
AccountActorHandle spawn_stand_in(const quorel_async::Executor& executor);
}

namespace deep_link {
DeepLinkActorHandle spawn_stand_in(const quorel_async::Executor& executor);
}

namespace exporting {
// Each operation is recorded and succeeds.
ExportHandlerDeps make_stand_in();
}  // namespace exporting

namespace local_capture {
LocalCaptureActorHandle spawn_stand_in(const quorel_async::Executor& executor);
}

namespace media {
MediaActorHandle spawn_stand_in(const quorel_async::Executor& executor);
}

namespace menu {
MenuActorHandle spawn_stand_in(const quorel_async::Executor& executor);
}

namespace permission {
// Refreshes are shown, requests are recorded and granted.
PermissionActorHandle spawn_stand_in(const quorel_async::Executor& executor);
}  // namespace permission

namespace playback {
PlaybackActorHandle spawn_stand_in(const quorel_async::Executor& executor, PlaybackInputs inputs);
}

namespace player {
PlayerActorHandle spawn_stand_in(const quorel_async::Executor& executor, playback::PlaybackInputs inputs);
}

namespace recording {
RecordingActorHandle spawn_stand_in(const quorel_async::Executor& executor);
}

namespace source_preview {
// It shows the registrations and asks for no preview.
SourcePreviewActorHandle spawn_stand_in(const quorel_async::Executor& executor, SourcePreviewInputs inputs);
}  // namespace source_preview

namespace transcription {
TranscriptionActorHandle spawn_stand_in(const quorel_async::Executor& executor);
}

namespace update {
UpdateActorHandle spawn_stand_in(const quorel_async::Executor& executor);
}

namespace window {
// A creation answers a new id at once, `Exit` posts the window manager's
// `Exit`, and everything else is only logged.
WindowActorHandle spawn_stand_in(const quorel_async::Executor& executor, WindowInputs inputs);
}  // namespace window

namespace stand_in {

// The effect handlers' dependencies over the stand-ins and a real project
// actor; the playback and player actors are bare channels, read by the
// caller or by nobody.
struct EffectHandlerStandIns {
    command::EffectHandlerDeps deps;
    quorel_async::mpsc::Receiver<playback::PlaybackActorRequest> playback_requests;
    quorel_async::mpsc::Receiver<player::PlayerActorRequest> player_requests;
};
EffectHandlerStandIns effect_handler_deps(const quorel_async::Executor& executor, const CommandSender& commands,
                                          const std::shared_ptr<quorel_store_core::StoreManager>& store);

}  // namespace stand_in

}  // namespace quorel::process::main::runtime::actors
