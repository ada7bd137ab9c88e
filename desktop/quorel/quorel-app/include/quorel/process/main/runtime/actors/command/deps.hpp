#pragma once

// The handles the command dispatch clones for the effect handlers it starts.

#include <filesystem>
#include <memory>

#include "quorel/process/main/runtime/actors/account/handle.hpp"
#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/deep_link/handle.hpp"
#include "quorel/process/main/runtime/actors/export/handle.hpp"
#include "quorel/process/main/runtime/actors/local_capture/handle.hpp"
#include "quorel/process/main/runtime/actors/media/handle.hpp"
#include "quorel/process/main/runtime/actors/menu/handle.hpp"
#include "quorel/process/main/runtime/actors/permission/handle.hpp"
#include "quorel/process/main/runtime/actors/playback/handle.hpp"
#include "quorel/process/main/runtime/actors/player/handle.hpp"
#include "quorel/process/main/runtime/actors/project/actor.hpp"
#include "quorel/process/main/runtime/actors/recording/handle.hpp"
#include "quorel/process/main/runtime/actors/source_preview/handle.hpp"
#include "quorel/process/main/runtime/actors/transcription/handle.hpp"
#include "quorel/process/main/runtime/actors/update/handle.hpp"
#include "quorel/process/main/runtime/actors/window/handle.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::runtime::actors::command {

struct EffectHandlerDeps {
    // The runtime the handlers run on.
    quorel_async::Executor executor;
    CommandSender command_sender;
    std::shared_ptr<quorel_store_core::StoreManager> store;
    project::ProjectActorHandle project;
    media::ProjectHandlerDeps media;
    exporting::ExportHandlerDeps exports;
    permission::PermissionHandlerDeps permission;
    player::PlayerHandlerDeps player;
    playback::PlaybackActorHandle playback;
    recording::RecordingActorHandle recording;
    local_capture::LocalCaptureActorHandle local_capture;
    source_preview::SourcePreviewActorHandle source_preview;
    window::WindowActorHandle window;
    menu::MenuActorHandle menu;
    transcription::TranscriptionActorHandle transcription;
    deep_link::DeepLinkActorHandle deep_link;
    account::AccountActorHandle account;
    update::UpdateActorHandle update;
    // What handlers start as the running executable; empty for the program
    // itself.
    std::filesystem::path executable;
};

}  // namespace quorel::process::main::runtime::actors::command
