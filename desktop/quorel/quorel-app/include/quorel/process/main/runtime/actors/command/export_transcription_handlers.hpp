#pragma once

// Effect handlers of exports and transcriptions: the video, timeline and
// recordings exports with their dialogs and cancels, handed to the export
// actor, and transcription requests forwarded to the transcription actor.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/command/deps.hpp"
#include "quorel/process/main/runtime/actors/command/effect_handler.hpp"
#include "quorel/process/main/runtime/actors/export/handle.hpp"
#include "quorel/process/main/runtime/actors/transcription/handle.hpp"

namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::runtime::actors::command {

// Starts the handler of an export or transcription request, whose scope the
// dispatch has checked; false for every other kind.
bool start_export_or_transcription_handler(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command);

// Asks for the file name in a save dialog ("<project name>.mp4" in the
// Videos folder) and starts the export there; a cancelled dialog ends it.
boost::asio::awaitable<HandlerResult> handle_request_project_export_video(
    exporting::ExportHandlerDeps exports, std::shared_ptr<quorel_store_core::StoreManager> store,
    std::string project_id);
boost::asio::awaitable<HandlerResult> handle_request_project_export_video_cancel(exporting::ExportHandlerDeps exports,
                                                                                 std::int32_t task_id);

// Opens the dialog with its defaults.
boost::asio::awaitable<HandlerResult> handle_request_project_export_timeline_dialog_open(CommandSender commands,
                                                                                         std::string project_id);
// Asks for the destination folder, starts the export and only then closes
// the dialog; a cancelled picker leaves the dialog open.
boost::asio::awaitable<HandlerResult> handle_request_project_export_timeline(
    CommandSender commands, exporting::ExportHandlerDeps exports, std::string project_id,
    quorel_store::ExportTimelineOptions options);
boost::asio::awaitable<HandlerResult> handle_request_project_export_timeline_cancel(
    exporting::ExportHandlerDeps exports, std::int32_t task_id);

boost::asio::awaitable<HandlerResult> handle_request_project_export_recordings_dialog_open(CommandSender commands,
                                                                                           std::string project_id);
boost::asio::awaitable<HandlerResult> handle_request_project_export_recordings(
    CommandSender commands, exporting::ExportHandlerDeps exports, std::string project_id,
    quorel_store::ExportRecordingsOptions options);
boost::asio::awaitable<HandlerResult> handle_request_project_export_recordings_cancel(
    exporting::ExportHandlerDeps exports, std::int32_t task_id);

boost::asio::awaitable<HandlerResult> handle_request_project_transcribe_pending_medias(
    transcription::TranscriptionActorHandle transcription, std::string project_id);
boost::asio::awaitable<HandlerResult> handle_request_project_transcribe_medias(
    transcription::TranscriptionActorHandle transcription, std::string project_id, std::vector<std::string> medias);
boost::asio::awaitable<HandlerResult> handle_request_cancel_transcriptions(
    transcription::TranscriptionActorHandle transcription, std::string project_id, std::vector<std::string> medias);
boost::asio::awaitable<HandlerResult> handle_request_cancel_all_transcriptions(
    transcription::TranscriptionActorHandle transcription);

}  // namespace quorel::process::main::runtime::actors::command
