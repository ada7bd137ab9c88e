#pragma once

// The recording actor: between the recorder's commands and the local-capture
// actor. It runs the countdown before a take, hands starts, stops, pauses and
// resumes on to the capture service, turns the service's reports into store
// commands, offers to stop a take after a capture error, stops a take none
// of whose sources can write any more and, when the service crashes under a
// take, stops it and sends its medias to recovery.

#include <memory>
#include <string>
#include <string_view>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/local_capture/handle.hpp"
#include "quorel/process/main/runtime/actors/recording/handle.hpp"
#include "quorel/process/main/runtime/actors/recovery/handle.hpp"
#include "quorel/process/main/runtime/actors/sound_effect/actor.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel/util/wait.hpp"

namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::runtime::actors::recording {

struct RecordingInputs {
    local_capture::LocalCaptureActorHandle local_capture;
    CommandSender commands;
    std::shared_ptr<quorel_store_core::StoreManager> store;
    recovery::RecoveryActorHandle recovery;
    sound_effect::SoundEffectActorHandle sound_effect;
    // What the countdown's ticks and readiness wait run on; empty members:
    // the steady clock and the runtime's timer.
    util::wait::Clock clock{};
};

// The id of the advice that tells of the sources of take `take_id` whose
// files stopped early (a full disk), and of what each kept.
std::string stopped_sources_advice_id(std::string_view take_id);

// Starts the actor on `executor`; never fails. It ends once every handle is
// gone.
RecordingActorHandle spawn(const quorel_async::Executor& executor, RecordingInputs inputs);

}  // namespace quorel::process::main::runtime::actors::recording
