/*
 * Starts the side effects of a command, in one step for before the store and one for after it.
 * Each step first asks the command's facts whether it applies, then checks the command's needs,
 * and only then looks for a branch that takes the kind. Registrations with the playback, player
 * and source preview actors are queued at once and report failure directly. Most longer work is
 * spawned on the executor, and its outcome is not part of the result returned here.
 */
#include "quorel/process/main/runtime/actors/command/dispatch.hpp"

#include <utility>

#include "quorel/process/main/runtime/actors/command/capture_preview_handlers.hpp"
#include "process/main/runtime/actors/command/desktop_handlers.hpp"
#include "process/main/runtime/actors/command/edit_handlers.hpp"
#include "process/main/runtime/actors/command/exit_menu_handlers.hpp"
#include "quorel/process/main/runtime/actors/command/export_transcription_handlers.hpp"
#include "quorel/process/main/runtime/actors/command/feedback_update_handlers.hpp"
#include "quorel/process/main/runtime/actors/command/project_handlers.hpp"
#include "quorel/process/main/runtime/actors/command/recorder_handlers.hpp"
#include "quorel_analytics/analytics.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/commands.hpp"

namespace quorel::process::main::runtime::actors::command {
namespace {

// Log target for the step after the store, which has no result to carry an error in.
constexpr std::string_view kDispatchTarget = "quorel::process::main::runtime::actors::command";

// Queues a request without waiting for room, so it can be called outside a coroutine. Success
// means that the request is in the queue, not that the actor has handled it. The two texts are
// views and are copied into a string only on failure.
template <class Request, class Handle>
RegistrationResult try_queue(const Handle& handle, Request request, std::string_view full, std::string_view closed) {
    auto queued = handle.requests().try_send(std::move(request));
    // Any failure other than a full queue is reported with the closed text. A full queue while
    // registering playback gives "Failed to register playback actor, channel is full".
    if (!queued) {
        return std::unexpected(std::string(queued.error().is_full() ? full : closed));
    }
    return {};
}

// The reference points into the command. The functions it is passed to take a string by value, so
// each queued request owns its copy.
const std::string& project_of(const quorel_store::GenericCommand& command) {
    // The dispatch has checked the scope already.
    return *command.scope->project_id();
}

}  // namespace

// There are three outcomes: false when the kind has nothing to do before the store, an error when
// a need is unmet or a registration could not be queued, and otherwise whether the command's route
// is Effect.
DispatchResult dispatch_pre_store_effects(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command) {
    const quorel_store::CommandFacts& facts = quorel_store::facts(command.kind);
    if (!facts.handled_before_store()) {
        return false;
    }
    // Has to come before the effect is started: the branches dereference the scope, its project id
    // and the source window without a check of their own.
    if (auto unmet = quorel_store::unmet_need(command)) {
        return std::unexpected(std::string(*unmet));
    }
    // Taken from the route, not from what the branch did. A kind handled before the store under
    // another route still starts its effect here, yet yields false.
    const bool consumed = facts.route == quorel_store::CommandRoute::Effect;
    // Every kind the schema routes here has a branch: the dispatch test walks
    // them all.
    auto registered = start_pre_store_effect(deps, command);
    // Two layers: the optional tells whether a branch took the command, the expected inside it
    // whether the queueing worked. Only a taken command with a failed registration ends in this
    // error.
    if (registered && !*registered) {
        return std::unexpected(std::move(registered->error()));
    }
    return consumed;
}

// Tries the kinds one by one and returns an empty optional when none fits. The caller must have
// checked the command's needs first.
std::optional<RegistrationResult> start_pre_store_effect(const EffectHandlerDeps& deps,
                                                         const quorel_store::GenericCommand& command) {
    using Kind = quorel_store::CommandKind;
    // Starts out as success. Branches that only spawn a handler leave it so, and just the register
    // and unregister branches overwrite it.
    RegistrationResult registered;
    if (command.kind.holds<Kind::RequestPlaybackRegister>()) {
        registered = register_playback(deps.playback, project_of(command));
    } else if (command.kind.holds<Kind::RequestPlaybackUnregister>()) {
        registered = unregister_playback(deps.playback, project_of(command));
    } else if (const auto* player = command.kind.get_if<Kind::RequestPlayerRegister>()) {
        registered =
            register_player(deps.player, project_of(command), player->session_id, player->medias, player->autoplay);
    } else if (const auto* player = command.kind.get_if<Kind::RequestPlayerUnregister>()) {
        // Only the session id is passed on here, while registering also sends the project, the
        // medias and the autoplay choice.
        registered = unregister_player(deps.player, player->session_id);
    } else if (const auto* preview = command.kind.get_if<Kind::RequestSourcesPreviewRegister>()) {
        // A preview target is the tag together with the window that sent the command.
        // Unregistering builds it from the same two values, so both must match for the targets to
        // be equal.
        registered = register_source_preview(deps.source_preview, preview->sources,
                                             source_preview::PreviewTarget{preview->tag, *command.source_window});
    } else if (const auto* preview = command.kind.get_if<Kind::RequestSourcesPreviewUnregister>()) {
        registered = unregister_source_preview(deps.source_preview, preview->sources,
                                               source_preview::PreviewTarget{preview->tag, *command.source_window});
    } else if (const auto* track = command.kind.get_if<Kind::RequestEventTrack>()) {
        quorel_analytics::Properties properties;
        // Without params the event still goes out, with an empty property list.
        if (track->params) {
            for (const auto& [key, value] : *track->params) {
                properties.emplace_back(key, value);
            }
        }
        quorel_analytics::send_event(track->name, std::move(properties));
    } else if (const auto* link = command.kind.get_if<Kind::RequestDeepLinkOpen>()) {
        spawn_effect_handler(deps.executor, handle_request_deep_link_open(deps.deep_link, link->url));
    } else if (command.kind.holds<Kind::RequestFeedbackReportingSend>()) {
        spawn_effect_handler(deps.executor, handle_request_feedback_reporting_send(deps.account, deps.store));
    } else if (command.kind.holds<Kind::RequestFeedbackReportingAttachmentAdd>()) {
        spawn_effect_handler(deps.executor, handle_request_feedback_reporting_attachment_add(deps.command_sender));
    } else if (start_project_handler(deps, command) || start_edit_handler(deps, command) ||
               start_export_or_transcription_handler(deps, command) || start_exit_or_menu_handler(deps, command)) {
    } else if (start_capture_or_preview_handler(deps, command)) {
    } else if (start_recorder_handler(deps, command)) {
    } else if (start_desktop_handler(deps, command)) {
    } else {
        // Reached only when every start function above has returned false. Those calls sit in the
        // conditions and start the handler themselves, which is why their bodies are empty, and
        // the chain stops at the first one that returns true. A new group must therefore return
        // false without starting anything for kinds it does not know.
        return std::nullopt;
    }
    return registered;
}

void dispatch_post_store_effects(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command) {
    const quorel_store::CommandFacts& facts = quorel_store::facts(command.kind);
    if (!facts.effect_after_store()) {
        return;
    }
    if (auto unmet = quorel_store::unmet_need(command)) {
        // An unmet need can only be logged here, as the function returns nothing. The effect is
        // then skipped.
        quorel_log::error(kDispatchTarget, "{}", *unmet);
        return;
    }
    start_post_store_effect(deps, command);
}

// Like the step before the store, this lets the start functions in the conditions do the work.
// False means that no branch took the kind.
bool start_post_store_effect(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command) {
    using Kind = quorel_store::CommandKind;
    if (command.kind.holds<Kind::RequestCheckForUpdates>()) {
        spawn_effect_handler(deps.executor, handle_request_check_for_updates(deps.update));
    } else if (command.kind.holds<Kind::RequestUpdate>()) {
        spawn_effect_handler(deps.executor, handle_request_update(deps.update));
    } else if (start_capture_or_preview_post_store_handler(deps, command)) {
    } else if (start_recorder_follow_up(deps, command)) {
    } else {
        return false;
    }
    return true;
}

RegistrationResult register_playback(const playback::PlaybackActorHandle& playback, std::string project_id) {
    return try_queue(playback, playback::PlaybackActorRequest(playback::request::Register{std::move(project_id)}),
                     "Failed to register playback actor, channel is full",
                     "Failed to register playback actor, channel is closed");
}

RegistrationResult unregister_playback(const playback::PlaybackActorHandle& playback, std::string project_id) {
    return try_queue(playback, playback::PlaybackActorRequest(playback::request::Unregister{std::move(project_id)}),
                     "Failed to unregister playback actor, channel is full",
                     "Failed to unregister playback actor, channel is closed");
}

// The autoplay choice stays optional all the way, so the player actor can tell an absent choice
// from an explicit false.
RegistrationResult register_player(const player::PlayerActorHandle& player, std::string project_id,
                                   std::string session_id, std::vector<quorel_store::PlayerMedia> medias,
                                   std::optional<bool> autoplay) {
    return try_queue(player,
                     player::PlayerActorRequest(player::request::Register{std::move(project_id), std::move(session_id),
                                                                          std::move(medias), autoplay}),
                     "Failed to register player actor, channel is full",
                     "Failed to register player actor, channel is closed");
}

RegistrationResult unregister_player(const player::PlayerActorHandle& player, std::string session_id) {
    return try_queue(player, player::PlayerActorRequest(player::request::Unregister{std::move(session_id)}),
                     "Failed to unregister player actor, channel is full",
                     "Failed to unregister player actor, channel is closed");
}

// The sources are copied into the request, since it outlives this call in the queue; the target is
// moved.
RegistrationResult register_source_preview(const source_preview::SourcePreviewActorHandle& source_preview,
                                           const std::vector<quorel_store::SourceSpec>& sources,
                                           source_preview::PreviewTarget target) {
    return try_queue(source_preview,
                     source_preview::SourcePreviewActorRequest(
                         source_preview::request::Register{std::move(target), sources}),
                     "Failed to register source preview actor, channel is full",
                     "Failed to register source preview actor, channel is closed");
}

// Unregistering names its sources by plain strings, where registering needs the full source specs.
RegistrationResult unregister_source_preview(const source_preview::SourcePreviewActorHandle& source_preview,
                                             const std::vector<std::string>& sources,
                                             source_preview::PreviewTarget target) {
    return try_queue(source_preview,
                     source_preview::SourcePreviewActorRequest(
                         source_preview::request::Unregister{std::move(target), sources}),
                     "Failed to unregister source preview actor, channel is full",
                     "Failed to unregister source preview actor, channel is closed");
}

}  // namespace quorel::process::main::runtime::actors::command
