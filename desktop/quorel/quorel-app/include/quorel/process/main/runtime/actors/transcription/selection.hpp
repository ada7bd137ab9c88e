#pragma once

// The medias of a project that still need a transcript: the microphone
// recordings placed on the scene timelines whose transcription has not
// succeeded and was not cancelled. A media is listed once per segment that
// uses it; the caller's queue drops the repeats.

#include <vector>

#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::transcription {

// Pointers into `project`; missing clips and medias are logged and skipped.
std::vector<const quorel_store::Media*> pending_transcription_medias(const quorel_store::Project& project);

}  // namespace quorel::process::main::runtime::actors::transcription
