#pragma once

// The effect handlers of the capture sources, the screen picker's region, the
// capture permissions and the preview playback: sources prepared for the
// recorder and bound automatically to the projects' slots, a region drawn in
// the screen picker bound to a screen slot, permissions refreshed and asked
// for, and play, pause, seek, parameters and restarts passed to the playback
// and player actors.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/permission/handle.hpp"
#include "quorel/process/main/runtime/actors/player/handle.hpp"
#include "quorel/process/main/runtime/actors/recording/handle.hpp"
#include "quorel/process/main/runtime/actors/window/handle.hpp"

namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::runtime::actors::command {

// As the dispatch declares them; this header stays clear of the dispatch's.
struct EffectHandlerDeps;
using HandlerResult = std::expected<void, std::string>;
using CaptureStoreHandle = std::shared_ptr<quorel_store_core::StoreManager>;

boost::asio::awaitable<HandlerResult> handle_request_sources_prepare(recording::RecordingActorHandle recording,
                                                                     std::vector<quorel_store::SourceSpec> sources);
// Queues the refresh of the automatic bindings behind the update, so that it
// sees the new sources.
boost::asio::awaitable<HandlerResult> handle_sources_update(CommandSender commands);
// One "project.source.binding.batch_update" per project that gains bindings;
// the store's read lock is let go before anything is sent.
boost::asio::awaitable<HandlerResult> handle_request_sources_refresh_auto_bindings(CommandSender commands,
                                                                                   CaptureStoreHandle store);
// After a binding was applied: the project's set-up is remembered for later
// projects.
boost::asio::awaitable<HandlerResult> handle_project_source_binding_update(CommandSender commands,
                                                                           std::string project_id);

// Hides the main window, runs the screen picker in region mode as a child
// process of `executable` (the running one when empty) and binds the display
// source the region lies on, with the region, to the slot of `scope`. The
// picker's failures, a cancel, a wrong kind of selection and an unknown
// display are logged and end the handler without error.
boost::asio::awaitable<HandlerResult> handle_request_project_source_select_region_with_screen_picker(
    window::WindowActorHandle window, CaptureStoreHandle store, CommandSender commands,
    std::filesystem::path executable, quorel_store::ProjectSourceScope scope);

boost::asio::awaitable<HandlerResult> handle_request_app_permissions_refresh(
    permission::PermissionActorHandle permission);
// Each waits for the permission task's answer and ignores whether it was
// granted: a later refresh reads the new state.
boost::asio::awaitable<HandlerResult> handle_request_app_permissions_screen_request(
    permission::PermissionActorHandle permission);
boost::asio::awaitable<HandlerResult> handle_request_app_permissions_camera_request(
    permission::PermissionActorHandle permission);
boost::asio::awaitable<HandlerResult> handle_request_app_permissions_microphone_request(
    permission::PermissionActorHandle permission);
boost::asio::awaitable<HandlerResult> handle_request_app_permissions_accessibility_request(
    permission::PermissionActorHandle permission);

// Each queues one request, unchanged, on its actor's channel and waits only
// for room there: the handles' own awaitables, which hold what they send.
boost::asio::awaitable<HandlerResult> handle_request_playback_play(playback::PlaybackActorHandle playback);
boost::asio::awaitable<HandlerResult> handle_request_playback_pause(playback::PlaybackActorHandle playback);
boost::asio::awaitable<HandlerResult> handle_request_playback_seek(playback::PlaybackActorHandle playback,
                                                                   double time);
boost::asio::awaitable<HandlerResult> handle_request_playback_set_parameter(playback::PlaybackActorHandle playback,
                                                                            std::string key, std::string value);
boost::asio::awaitable<HandlerResult> handle_request_playback_restart(playback::PlaybackActorHandle playback);
// Runs once the store holds the new quality; the restart takes it from there.
boost::asio::awaitable<HandlerResult> handle_settings_playback_quality_update(playback::PlaybackActorHandle playback);
boost::asio::awaitable<HandlerResult> handle_request_player_play(player::PlayerActorHandle player,
                                                                 std::string session_id);
boost::asio::awaitable<HandlerResult> handle_request_player_pause(player::PlayerActorHandle player,
                                                                  std::string session_id);
boost::asio::awaitable<HandlerResult> handle_request_player_seek(player::PlayerActorHandle player,
                                                                 std::string session_id, double time);

// Start the handler when the command is one of the kinds above (before or
// after the store respectively); false for any other kind. The command's
// needs are checked already.
bool start_capture_or_preview_handler(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command);
bool start_capture_or_preview_post_store_handler(const EffectHandlerDeps& deps,
                                                 const quorel_store::GenericCommand& command);

}  // namespace quorel::process::main::runtime::actors::command
