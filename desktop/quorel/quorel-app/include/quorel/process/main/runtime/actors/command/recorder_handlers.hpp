#pragma once

// The effect handlers of the recorder: its window (open for a target, close
// after asking while a take runs), the countdown, the take itself (start,
// stop, pause, resume), the capture service's restart, and the teleprompter
// window with its transparency. The recording, local-capture and window
// actors do the work; the handlers read the store, build the take and pass
// the requests on.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/project_handlers.hpp"

namespace quorel::process::main::runtime::actors::command {

// Waits up to 5 s for a `Ready` recorder, then creates the take with one
// media and clip per recorded source in the project's medias folder, makes
// it the active take and asks the recording actor to record it. A capture
// source bound to two entries of the target is recorded once.
boost::asio::awaitable<HandlerResult> handle_request_recorder_start_recording(StoreHandle store, CommandSender commands,
                                                                              recording::RecordingActorHandle recording,
                                                                              project::ProjectActorHandle projects);
// Stops the active take and stamps its end; on request opens its preview
// and, once the recorder has stopped (within 3 s), closes the recorder.
boost::asio::awaitable<HandlerResult> handle_request_recorder_stop_recording(StoreHandle store, CommandSender commands,
                                                                             recording::RecordingActorHandle recording,
                                                                             std::optional<bool> close_recorder,
                                                                             std::optional<bool> show_preview);
boost::asio::awaitable<HandlerResult> handle_request_recorder_pause_recording(
    recording::RecordingActorHandle recording);
boost::asio::awaitable<HandlerResult> handle_request_recorder_resume_recording(
    recording::RecordingActorHandle recording);
boost::asio::awaitable<HandlerResult> handle_request_capture_restart(local_capture::LocalCaptureActorHandle capture);

// Sets the target, opens the recorder window (floating when a screen is
// recorded), waits up to 2 s for every listed source to be bound, has them
// prepared and, on request, starts the countdown.
boost::asio::awaitable<HandlerResult> handle_request_recorder_open(CommandSender commands, StoreHandle store,
                                                                   window::WindowActorHandle window,
                                                                   recording::RecordingActorHandle recording,
                                                                   quorel_store::RecorderTarget target,
                                                                   bool start_countdown);
// Closes the recorder at once when nothing is recorded; else asks whether
// the recording may be stopped.
boost::asio::awaitable<HandlerResult> handle_request_recorder_close(CommandSender commands, StoreHandle store,
                                                                    window::WindowActorHandle window,
                                                                    local_capture::LocalCaptureActorHandle capture,
                                                                    bool focus_window);

boost::asio::awaitable<HandlerResult> handle_request_recorder_countdown_start(
    recording::RecordingActorHandle recording);
boost::asio::awaitable<HandlerResult> handle_request_recorder_countdown_skip(recording::RecordingActorHandle recording);
boost::asio::awaitable<HandlerResult> handle_request_recorder_countdown_cancel(
    recording::RecordingActorHandle recording);

boost::asio::awaitable<HandlerResult> handle_request_teleprompter_window_open(window::WindowActorHandle window);
boost::asio::awaitable<HandlerResult> handle_request_teleprompter_window_close(window::WindowActorHandle window);
// After the store step: the window first, then the settings.
boost::asio::awaitable<HandlerResult> handle_request_settings_teleprompter_transparency_update(
    window::WindowActorHandle window, CommandSender commands, std::optional<double> transparency);

// Start the handler when the command is one of the requests above, the
// first before the store step, the second after it; false for any other
// kind. The command's needs are checked already.
bool start_recorder_handler(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command);
bool start_recorder_follow_up(const EffectHandlerDeps& deps, const quorel_store::GenericCommand& command);

}  // namespace quorel::process::main::runtime::actors::command
