#pragma once

// The pre- and post-store effect dispatch, the frame every effect handler
// runs in, and the registrations the dispatch performs at once. Nothing here
// waits: it clones handles, copies fields, starts tasks and tries to queue.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/deps.hpp"
#include "quorel/process/main/runtime/actors/command/effect_handler.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::command {

// Whether the command was consumed (never to be applied), or why it cannot
// be treated.
using DispatchResult = std::expected<bool, std::string>;

DispatchResult dispatch_pre_store_effects(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command);
void dispatch_post_store_effects(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command);

// The branches of the dispatch, for a command whose envelope meets its need.
// Before the store: what a registration answers, success for a handler
// started or an event sent, or nothing when no branch takes the kind. After
// the store: whether a branch took it. A kind the schema routes to a handler
// that no branch takes is a fault, which the test of every kind finds.
using RegistrationResult = std::expected<void, std::string>;
std::optional<RegistrationResult> start_pre_store_effect(const EffectHandlerDeps& deps,
                                                         const quorel_store::GenericCommand& command);
bool start_post_store_effect(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command);

// The registrations of the playback, player and source-preview actors: the
// request is queued at once or the call fails, saying whether the channel
// was full or closed.
RegistrationResult register_playback(const playback::PlaybackActorHandle& playback, std::string project_id);
RegistrationResult unregister_playback(const playback::PlaybackActorHandle& playback, std::string project_id);
RegistrationResult register_player(const player::PlayerActorHandle& player, std::string project_id,
                                   std::string session_id, std::vector<quorel_store::PlayerMedia> medias,
                                   std::optional<bool> autoplay);
RegistrationResult unregister_player(const player::PlayerActorHandle& player, std::string session_id);
RegistrationResult register_source_preview(const source_preview::SourcePreviewActorHandle& source_preview,
                                           const std::vector<quorel_store::SourceSpec>& sources,
                                           source_preview::PreviewTarget target);
RegistrationResult unregister_source_preview(const source_preview::SourcePreviewActorHandle& source_preview,
                                             const std::vector<std::string>& sources,
                                             source_preview::PreviewTarget target);

}  // namespace quorel::process::main::runtime::actors::command
