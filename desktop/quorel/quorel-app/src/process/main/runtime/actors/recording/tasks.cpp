/*
 * Coroutines that mostly end in a command: each gathers what it needs from the store, the clock,
 * the sound actor or the user, builds a GenericCommand through command_of and sends it over the
 * command channel. Recovery is the exception and goes to the recovery actor instead. No result
 * reaches the caller, so a failed send is logged and the coroutine goes on or ends. The countdown
 * also carries a lock guard, which it must give up before it sends the start.
 */
#include "process/main/runtime/actors/recording/tasks.hpp"

#include <utility>

#include "quorel/process/main/runtime/actors/dialog.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_time/tunable.hpp"

namespace quorel::process::main::runtime::actors::recording {
namespace {

using quorel_store::CommandKind;
using quorel_store::GenericCommand;

constexpr std::string_view kDialogTitle = "Quorel recording error";
constexpr std::string_view kDialogAdvice =
    "We recommend stopping the recording to avoid data loss. Do you want to stop the recording?";

// The stop the user interface sends, so that a take ended by a failure
// closes as any other.
GenericCommand stop_recording_command() {
    return command_of(CommandKind{CommandKind::RequestRecorderStopRecording{true, true}});
}

// One look at the recorder's status. The view ends with this call, so a caller that polls reads
// the state afresh each time and holds no view between looks.
boost::asio::awaitable<bool> recorder_ready(const Store& store) {
    auto view = co_await store->view()->read();
    co_return view->root.recorder.status.holds<quorel_store::RecorderStatus::Ready>();
}

void log_countdown_failure(const quorel_async::SendError<GenericCommand>& error) {
    quorel_log::error(kTarget, "Failed to send countdown update command: {}", error.message());
}

}  // namespace

GenericCommand command_of(CommandKind kind, std::optional<quorel_store::Scope> scope) {
    GenericCommand command;
    command.kind = std::move(kind);
    command.scope = std::move(scope);
    return command;
}

// Uses the same command kind as the ticks, with no number in it, so it has to be sent after the
// last tick to have the final word.
GenericCommand hidden_countdown() {
    return command_of(CommandKind{CommandKind::RecorderCountdownUpdate{std::nullopt}});
}

GenericCommand start_recording_command() { return command_of(CommandKind{CommandKind::RequestRecorderStartRecording{}}); }

// The countdown is taken by value: the coroutine frame owns the guard, the token and the handles,
// and an early return releases the lock along with them.
boost::asio::awaitable<void> start_countdown(Countdown countdown) {
    quorel_log::info(kTarget, "Waiting for recorder to be ready...");
    const Store& store = countdown.store;
    const auto ready_timeout = quorel_time::tunable("countdown_ready_timeout", kReadyTimeout);
    // The token is not looked at during this wait; a cancel that comes now is seen at tick 0,
    // before any number is shown.
    auto ready = co_await util::wait::wait_until(
        countdown.clock, ready_timeout, [&store]() -> boost::asio::awaitable<std::expected<bool, std::string>> {
            co_return co_await recorder_ready(store);
        });
    // No number has been shown yet, so there is nothing to hide on this way out.
    if (!ready) {
        quorel_log::error(kTarget, "Recorder not ready, cannot start countdown");
        co_return;
    }
    const auto tick_interval = quorel_time::tunable("countdown_tick_interval", kTickInterval);
    bool cancelled = false;
    for (int tick = 0; tick < kCountdownTicks; ++tick) {
        if (countdown.token.is_cancelled()) {
            cancelled = true;
            break;
        }
        // Ticks 0, 1 and 2 show 3, 2 and 1.
        const int shown = kCountdownTicks - tick;
        quorel_log::info(kTarget, "Recording starting in {} seconds...", shown);
        // A beep that cannot be requested is only logged; the numbers and the recording do not
        // depend on it.
        if (auto beep = co_await countdown.sound_effect.request_beep(); !beep) {
            quorel_log::error(kTarget, "Failed to play countdown tick sound effect: {}", beep.error());
        }
        GenericCommand update = command_of(CommandKind{CommandKind::RecorderCountdownUpdate{shown}});
        if (auto sent = co_await countdown.commands.send(std::move(update)); !sent) {
            log_countdown_failure(sent.error());
        }
        // A cancel does not cut the tick short: it is seen at the next look.
        co_await countdown.clock.sleep(tick_interval);
    }
    // Catches a cancel made during the last tick's sleep, after the loop's final check. Without
    // this look the recording would start in spite of it.
    cancelled = cancelled || countdown.token.is_cancelled();
    // Sent on the cancelled path too, or the last number would stay on display.
    GenericCommand hidden = hidden_countdown();
    if (auto sent = co_await countdown.commands.send(std::move(hidden)); !sent) {
        log_countdown_failure(sent.error());
    }
    // Ended with its last update: a new countdown may start from here on,
    // so whoever sees the line or the start below can ask for one at once.
    { auto released = std::move(countdown.held); }
    if (cancelled) {
        quorel_log::info(kTarget, "Countdown cancelled, skipping");
        co_return;
    }
    GenericCommand start = start_recording_command();
    if (auto sent = co_await countdown.commands.send(std::move(start)); !sent) {
        quorel_log::error(kTarget, "Failed to send start recording command: {}", sent.error().message());
    }
}

boost::asio::awaitable<void> show_error_dialog(std::optional<std::string> source, Store store, CommandSender commands) {
    std::optional<std::string> name;
    if (source) {
        // The view lives only inside this block, so it is gone before the dialog waits for the
        // user. That is why the name is copied out and not referred to.
        auto view = co_await store->view()->read();
        const auto& sources = view->root.app.sources;
        if (const auto found = sources.find(*source); found != sources.end()) {
            name = found->second.name;
        }
    }
    // With a source named Camera the text begins "An error occurred while recording 'Camera'.";
    // without a source, or with one the store does not list, the name is left out.
    std::string body = name ? "An error occurred while recording '" + *name + "'. " + std::string(kDialogAdvice)
                            : "An error occurred while recording. " + std::string(kDialogAdvice);
    std::string title(kDialogTitle);
    auto answer = co_await dialog::show_message_dialog(std::move(title), std::move(body), false,
                                                       dialog::MessageLevel::Error, dialog::MessageButtons::YesNo);
    if (!answer) {
        quorel_log::error(kTarget, "Failed to show message dialog: {}", answer.error().message);
        co_return;
    }
    // Only an explicit Yes stops the recording; any other answer leaves it running.
    if (*answer != dialog::MessageDialogResult::Yes) {
        co_return;
    }
    GenericCommand stop = stop_recording_command();
    if (auto sent = co_await commands.send(std::move(stop)); !sent) {
        quorel_log::error(kTarget, "Failed to send stop recording command: {}", sent.error().message());
    }
}

boost::asio::awaitable<void> start_recovery(std::optional<std::string> project_id,
                                            std::optional<std::vector<std::string>> medias,
                                            recovery::RecoveryActorHandle recovery) {
    // Both values are needed. An empty list of medias passes this check and simply requests
    // nothing.
    if (!project_id || !medias) {
        quorel_log::error(kTarget, "Unable to start recovery process, no active target found");
        co_return;
    }
    for (const std::string& media_id : *medias) {
        std::string project = *project_id;
        std::string media = media_id;
        // A refused request is logged and the loop goes on, so one media does not keep the others
        // from recovery. Success means the request was handed over, not that the media is
        // repaired.
        if (auto requested = co_await recovery.request_recovery(std::move(project), std::move(media)); !requested) {
            quorel_log::error(kTarget, "Failed to start recovery for media {}: {}", media_id, requested.error());
        }
    }
}

// Sends the same command as a Yes in the error dialog, without asking the user.
boost::asio::awaitable<void> send_stop_recording(CommandSender commands) {
    GenericCommand stop = stop_recording_command();
    if (auto sent = co_await commands.send(std::move(stop)); !sent) {
        quorel_log::error(kTarget, "Failed to send stop recording command: {}", sent.error().message());
    }
}

}  // namespace quorel::process::main::runtime::actors::recording
