#pragma once

// The transcription actor: one low-priority "transcribe_media" task per
// media asked for (never two running for one media), each change of a
// transcription published as the media's `transcription_status`, and
// cancels passed on to the task framework. Requests are handled one at a
// time, waits included (a first submission waits for the whisper model,
// which may take a download).

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/module/actor.hpp"
#include "quorel/process/main/runtime/actors/project/storage.hpp"
#include "quorel/process/main/runtime/actors/task/actor.hpp"
#include "quorel/process/main/runtime/actors/transcription/handle.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors::transcription {

// Starts the actor on `executor`. It keeps a sender of its own channel, so it
// runs until the process ends.
TranscriptionActorHandle spawn(const quorel_async::Executor& executor, project::Store store,
                               module::ModuleActorHandle modules, task::TaskActor tasks, CommandSender commands);

}  // namespace quorel::process::main::runtime::actors::transcription
