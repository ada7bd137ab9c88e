/*
 * Carries out the side effects of commands about sources, permissions, playback and players. Two
 * dispatch functions match a command's kind and start a coroutine for it without waiting for its
 * end. Many of these coroutines forward to another actor's handle; some send further commands
 * instead, so that their changes come back through the command channel, as when a source update
 * leads to a refresh that sends one batch of bindings per project. The longest path hides the main
 * window, runs the picker as a child process, parses the JSON it prints and binds the chosen
 * region to a display.
 */
#include "quorel/process/main/runtime/actors/command/capture_preview_handlers.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "process/main/runtime/actors/blocking.hpp"
#include "quorel/process/main/runtime/actors/command/deps.hpp"
#include "quorel/process/main/runtime/actors/command/effect_handler.hpp"
#include "quorel/process/main/runtime/actors/command/project_handlers.hpp"
#include "quorel/process/main/runtime/actors/command/screen_picker_output.hpp"
#include "quorel/process/main/runtime/heuristics/source_binding.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model_screen_picker.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/error_text.hpp"
#include "quorel_sys/process.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel::process::main::runtime::actors::command {
namespace {

using quorel_store::CommandKind;
using quorel_store::GenericCommand;

constexpr std::string_view kCaptureTarget = "quorel::process::main::runtime::actors::command";

// Owns what it sends, so that a handler may return it without awaiting it.
boost::asio::awaitable<HandlerResult> send_owned(CommandSender commands, GenericCommand command) {
    co_return co_await send_command(commands, std::move(command));
}

// --- The screen picker's process ---

using quorel_sys::os_error_text;

// Closes the descriptors it holds when it goes.
class Descriptors {
public:
    Descriptors() = default;
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;
    ~Descriptors() {
        for (int& fd : fds_) {
            close(fd);
        }
    }
    int& operator[](std::size_t i) { return fds_[i]; }
    // Takes the slot by reference so that it can be marked -1, which makes the destructor pass
    // over it. Closing the same number twice could hit a descriptor that another thread has opened
    // in the meantime.
    void close(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

private:
    // Output's read and write ends, then error's.
    std::array<int, 4> fds_{-1, -1, -1, -1};
};

// Reads both streams to their end together, so that a child filling one
// while we wait on the other cannot stall; the error stream is not kept.
std::expected<std::string, std::string> read_both(int out_fd, int err_fd) {
    std::string out;
    // Slot 0 is the child's standard output and slot 1 its error stream; the index decides below
    // which bytes are kept.
    std::array<pollfd, 2> polled{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<char, 4096> buffer{};
    int open_streams = 2;
    while (open_streams > 0) {
        // No timeout, since the picker stays open for as long as the user takes. poll ignores
        // entries whose descriptor is negative, so a stream that has ended no longer wakes it.
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(os_error_text(errno));
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            // Any event leads to a read, not just POLLIN: once the child has closed its end, poll
            // may report POLLHUP alone, and it is the read returning 0 that tells the end.
            if (polled[i].fd < 0 || polled[i].revents == 0) {
                continue;
            }
            const ssize_t got = ::read(polled[i].fd, buffer.data(), buffer.size());
            if (got < 0) {
                // Nothing was lost: the stream stays in the set and is polled again.
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                return std::unexpected(os_error_text(errno));
            }
            if (got == 0) {
                // End of this stream. The descriptor itself stays open, as the caller owns it; -1
                // merely takes it out of the polled set, and the loop ends when the count reaches
                // 0.
                polled[i].fd = -1;
                --open_streams;
            } else if (i == 0) {
                // One read takes at most 4096 bytes, so 5000 bytes already waiting are appended as
                // 4096 in this round and 904 in the next.
                out.append(buffer.data(), static_cast<std::size_t>(got));
            }
        }
    }
    return out;
}

// Runs `executable screen-picker --mode region` with no input and waits,
// without a time limit, for both output streams to close and for its end:
// what it wrote on its standard output, whatever its exit status.
std::expected<std::string, std::string> run_picker_process(const std::filesystem::path& executable) {
    std::string program = executable.string();
    // With no path given, the running executable itself is started again, found through the link
    // Linux keeps for each process.
    if (program.empty()) {
        std::error_code error;
        program = std::filesystem::read_symlink("/proc/self/exe", error).string();
        if (error) {
            return std::unexpected(error.message());
        }
    }
    Descriptors fds;
    int out_pipe[2];
    int err_pipe[2];
    // O_CLOEXEC keeps these ends out of other children that this process may start meanwhile; a
    // stray copy of a write end would hold back the end of stream that read_both waits for.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    // Stored at once, so that each later return closes them, including the one for a failed second
    // pipe.
    fds[0] = out_pipe[0];
    fds[1] = out_pipe[1];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    fds[2] = err_pipe[0];
    fds[3] = err_pipe[1];

    // The picker reads nothing; what feeds this process stays its own.
    auto pid = quorel_sys::spawn(program, {program, "screen-picker", "--mode", "region"},
                                 {.output = fds[1], .error = fds[3]});
    if (!pid) {
        return std::unexpected(os_error_text(pid.error().value()));
    }
    // The parent's own write ends must go before reading starts: while they are open neither pipe
    // can reach its end, and read_both would wait forever.
    fds.close(fds[1]);
    fds.close(fds[3]);
    auto output = read_both(fds[0], fds[2]);
    // The child is waited for even when reading failed, so that it is reaped. An error from the
    // wait replaces whatever was read.
    if (auto status = quorel_sys::wait_child(*pid); !status) {
        return std::unexpected(os_error_text(status.error().value()));
    }
    return output;
}

// run_picker_process blocks until the child has ended, so it is handed to run_blocking instead of
// being called here, where it would hold up the thread that runs this coroutine.
boost::asio::awaitable<std::expected<quorel_store::ScreenPickerResult, std::string>> run_screen_picker(
    std::filesystem::path executable) {
    // Shared by this coroutine and the job, so that the place the job writes to exists for as long
    // as either needs it. A failure of the picker travels in here while the job itself returns
    // success, so the CO_TRY below leaves early only when run_blocking reports an error.
    auto output = std::make_shared<std::expected<std::string, std::string>>();
    auto job = [output, executable = std::move(executable)]() -> std::expected<void, std::string> {
        *output = run_picker_process(executable);
        return {};
    };
    CO_TRY(co_await run_blocking(std::move(job)));
    if (!*output) {
        co_return std::unexpected(std::move(output->error()));
    }
    co_return read_screen_picker_output(**output);
}

// The store keeps sizes as signed 32-bit numbers. A width of 2147483647 still fits; 2147483648
// would come out negative from the cast, so the whole region is turned down instead.
std::optional<quorel_store::ScreenRegion> physical_region(const quorel_store::ScreenPickerSelection::Region& region) {
    constexpr auto kMax = static_cast<std::uint32_t>(INT32_MAX);
    if (region.physical_width > kMax || region.physical_height > kMax) {
        return std::nullopt;
    }
    return quorel_store::ScreenRegion{region.physical_x, region.physical_y,
                                      static_cast<std::int32_t>(region.physical_width),
                                      static_cast<std::int32_t>(region.physical_height)};
}

// region refers into the caller's frame, so the caller has to await this in place and not spawn
// it. An oversized region or an unknown display is logged and ends without an error, leaving the
// binding as it was.
boost::asio::awaitable<HandlerResult> bind_region(CaptureStoreHandle store, CommandSender commands,
                                                  quorel_store::ProjectSourceScope scope,
                                                  const quorel_store::ScreenPickerSelection::Region& region) {
    auto physical = physical_region(region);
    if (!physical) {
        quorel_log::error(kCaptureTarget, "Failed to select region with screen picker: region of {}x{} is too large",
                          region.physical_width, region.physical_height);
        co_return HandlerResult();
    }
    // Copied out so that the view is let go before the send below is awaited. display points into
    // this copy, which therefore has to live until the command has been built.
    decltype(quorel_store::App::sources) sources;
    {
        auto view = co_await store->view()->read();
        sources = view->root.app.sources;
    }
    const quorel_store::Source* display = nullptr;
    // A window source is passed over even if its id is equal, because the region was picked on a
    // display.
    for (const auto& [id, source] : sources) {
        const auto* screen = source.kind.get_if<quorel_store::SourceKind::Screen>();
        if (screen != nullptr && !screen->is_window && source.id == region.display_id) {
            display = &source;
            break;
        }
    }
    if (display == nullptr) {
        quorel_log::error(kCaptureTarget, "No matching source found for screen picker selection with display ID: {}",
                          region.display_id);
        co_return HandlerResult();
    }
    quorel_store::SourceConfiguration configuration{quorel_store::SourceConfiguration::Screen{*physical}};
    // The binding goes out as a command and is not written here, so the command actor applies it
    // in turn with the others. Its scope says which project source is meant, and its kind is the
    // one that the post-store dispatch at the end matches.
    GenericCommand command;
    command.kind = CommandKind{CommandKind::ProjectSourceBindingUpdate{display->id, std::move(configuration)}};
    command.scope = quorel_store::Scope{std::move(scope)};
    co_return co_await send_command(commands, std::move(command));
}

// Takes the handle by value: the callers return this coroutine without awaiting it, and their own
// parameters are gone by the time it runs. What the permission actor answers on success is
// dropped, while an error is passed on.
boost::asio::awaitable<HandlerResult> request_permission(permission::PermissionActorHandle permission,
                                                         quorel_store::RequestPermissionsTaskArgs kind) {
    CO_TRY(co_await permission.request_permission(kind));
    co_return HandlerResult();
}

}  // namespace

// --- Sources ---

boost::asio::awaitable<HandlerResult> handle_request_sources_prepare(recording::RecordingActorHandle recording,
                                                                     std::vector<quorel_store::SourceSpec> sources) {
    return recording.prepare_sources(std::move(sources));
}

// Asks for the refresh by a command of its own and does not compute bindings here. The actor
// treats one command at a time, so it gets to the refresh only after it has finished with the
// source update that caused it.
boost::asio::awaitable<HandlerResult> handle_sources_update(CommandSender commands) {
    GenericCommand refresh;
    refresh.kind = CommandKind{CommandKind::RequestSourcesRefreshAutoBindings{}};
    return send_owned(std::move(commands), std::move(refresh));
}

// Sends one batch for each project that has proposals. The sends run one after another and the
// first to fail ends the handler: batches already sent stand, and the remaining projects get none.
boost::asio::awaitable<HandlerResult> handle_request_sources_refresh_auto_bindings(CommandSender commands,
                                                                                   CaptureStoreHandle store) {
    // Declared outside the block so that the view is released before the first send. Holding it
    // while waiting on the channel could block the very actor that has to empty the channel.
    heuristics::source_binding::Bindings proposed;
    {
        auto view = co_await store->view()->read();
        proposed = heuristics::source_binding::refresh_auto_bindings(view->root);
    }
    for (auto& [project_id, bindings] : proposed) {
        // A project without proposals gets no command at all, so no empty batch goes through the
        // store.
        if (bindings.empty()) {
            continue;
        }
        std::vector<quorel_store::SourceBindingUpdate> updates;
        updates.reserve(bindings.size());
        for (auto& [project_source, source] : bindings) {
            updates.push_back(quorel_store::SourceBindingUpdate{project_source, std::move(source)});
        }
        GenericCommand batch;
        batch.kind = CommandKind{CommandKind::ProjectSourceBindingBatchUpdate{std::move(updates)}};
        // The updates carry no project id; the scope is what ties the batch to its project.
        batch.scope = quorel_store::Scope{quorel_store::ProjectScope{project_id}};
        CO_TRY(co_await send_command(commands, std::move(batch)));
    }
    co_return HandlerResult();
}

// Started once the store has taken a single binding update, to pass the project's id on in a
// follow-up command. Batch updates from the automatic refresh are another kind and do not lead
// here.
boost::asio::awaitable<HandlerResult> handle_project_source_binding_update(CommandSender commands,
                                                                           std::string project_id) {
    GenericCommand remember;
    remember.kind =
        CommandKind{CommandKind::AppActivityLatestProjectSourcesConfigsUpdate{std::move(project_id)}};
    return send_owned(std::move(commands), std::move(remember));
}

// --- The screen picker's region ---

std::expected<quorel_store::ScreenPickerResult, std::string> read_screen_picker_output(std::string_view output) {
    // Checked before parsing, so that broken bytes get a message of their own and not a JSON
    // error.
    if (!quorel_sys::is_valid_utf8(output)) {
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    // A picker that dies before writing leaves empty text, which is not valid JSON, so such an end
    // shows up here although the exit status is not looked at.
    auto result = quorel_store::from_json_text<quorel_store::ScreenPickerResult>(output);
    if (!result) {
        return std::unexpected(result.error().to_string());
    }
    // A plain string in the result is the picker's own error message. Turning it into an error
    // here leaves callers with just a cancellation or a selection to tell apart.
    if (const auto* message = result->get_if<std::string>()) {
        return std::unexpected("Failed to get screen picker result: " + *message);
    }
    return std::move(*result);
}

boost::asio::awaitable<HandlerResult> handle_request_project_source_select_region_with_screen_picker(
    window::WindowActorHandle window, CaptureStoreHandle store, CommandSender commands,
    std::filesystem::path executable, quorel_store::ProjectSourceScope scope) {
    // Held to the handler's end on every path: the main window reappears
    // once the binding is sent or the attempt has failed.
    auto lock = co_await window.acquire_main_window_invisibility_lock();
    // Without the lock the picker is not started. This error is returned to whoever runs the
    // handler, whereas a picker that fails later is logged and the handler ends normally.
    if (!lock) {
        co_return std::unexpected(std::move(lock.error()));
    }
    auto result = co_await run_screen_picker(std::move(executable));
    if (!result) {
        quorel_log::error(kCaptureTarget, "Failed to select region with screen picker: {}", result.error());
        co_return HandlerResult();
    }
    // Cancelling is a normal outcome, hence logged as information; no command is sent and the
    // current binding stays.
    if (result->holds<quorel_store::ScreenPickerResult::Canceled>()) {
        quorel_log::info(kCaptureTarget, "Screen picker cancelled");
        co_return HandlerResult();
    }
    // Dereferenced without a test because the other outcomes are gone by now:
    // read_screen_picker_output has turned a message into an error, and a cancellation has
    // returned just above.
    const auto& selection = *result->get_if<quorel_store::ScreenPickerSelection>();
    const auto* region = selection.get_if<quorel_store::ScreenPickerSelection::Region>();
    // A selection can be of another kind than a region; it is turned down here, since only a
    // region can become the screen configuration built below.
    if (region == nullptr) {
        quorel_log::error(kCaptureTarget, "Invalid screen picker selection for region selection");
        co_return HandlerResult();
    }
    // Awaited here and not returned unstarted, because region points into result, which lives in
    // this frame. Awaiting also keeps the window lock until the binding has been sent.
    co_return co_await bind_region(std::move(store), std::move(commands), std::move(scope), *region);
}

// --- Permissions ---

boost::asio::awaitable<HandlerResult> handle_request_app_permissions_refresh(
    permission::PermissionActorHandle permission) {
    return permission.refresh();
}

// This and the three handlers after it differ only in the permission they name; request_permission
// does the work for them.
boost::asio::awaitable<HandlerResult> handle_request_app_permissions_screen_request(
    permission::PermissionActorHandle permission) {
    return request_permission(std::move(permission), quorel_store::RequestPermissionsTaskArgs::Screen);
}

boost::asio::awaitable<HandlerResult> handle_request_app_permissions_camera_request(
    permission::PermissionActorHandle permission) {
    return request_permission(std::move(permission), quorel_store::RequestPermissionsTaskArgs::Camera);
}

boost::asio::awaitable<HandlerResult> handle_request_app_permissions_microphone_request(
    permission::PermissionActorHandle permission) {
    return request_permission(std::move(permission), quorel_store::RequestPermissionsTaskArgs::Microphone);
}

boost::asio::awaitable<HandlerResult> handle_request_app_permissions_accessibility_request(
    permission::PermissionActorHandle permission) {
    return request_permission(std::move(permission), quorel_store::RequestPermissionsTaskArgs::Accessibility);
}

// --- Playback and players ---

boost::asio::awaitable<HandlerResult> handle_request_playback_play(playback::PlaybackActorHandle playback) {
    return playback.play();
}

boost::asio::awaitable<HandlerResult> handle_request_playback_pause(playback::PlaybackActorHandle playback) {
    return playback.pause();
}

boost::asio::awaitable<HandlerResult> handle_request_playback_seek(playback::PlaybackActorHandle playback,
                                                                   double time) {
    return playback.seek(time);
}

boost::asio::awaitable<HandlerResult> handle_request_playback_set_parameter(playback::PlaybackActorHandle playback,
                                                                            std::string key, std::string value) {
    return playback.set_parameter(std::move(key), std::move(value));
}

boost::asio::awaitable<HandlerResult> handle_request_playback_restart(playback::PlaybackActorHandle playback) {
    return playback.restart();
}

// Does the same as a requested restart, but is started from the post-store dispatch, so playback
// is restarted only once the store has taken the new quality.
boost::asio::awaitable<HandlerResult> handle_settings_playback_quality_update(playback::PlaybackActorHandle playback) {
    return playback.restart();
}

boost::asio::awaitable<HandlerResult> handle_request_player_play(player::PlayerActorHandle player,
                                                                 std::string session_id) {
    return player.play(std::move(session_id));
}

boost::asio::awaitable<HandlerResult> handle_request_player_pause(player::PlayerActorHandle player,
                                                                  std::string session_id) {
    return player.pause(std::move(session_id));
}

boost::asio::awaitable<HandlerResult> handle_request_player_seek(player::PlayerActorHandle player,
                                                                 std::string session_id, double time) {
    return player.seek(std::move(session_id), time);
}

// --- Dispatch rows ---

bool start_capture_or_preview_handler(const EffectHandlerDeps& deps, const GenericCommand& command) {
    // The handlers take their arguments by value, because command is a reference good for this
    // call alone while a handler goes on after it. That is why sources, keys and session ids are
    // copied out of the matched kind. The caller learns whether a handler was started, not how it
    // ended; its time does not count towards the dispatch time the actor measures.
    const CommandKind& kind = command.kind;
    const quorel_async::Executor& executor = deps.executor;
    if (const auto* prepare = kind.get_if<CommandKind::RequestSourcesPrepare>()) {
        spawn_effect_handler(executor, handle_request_sources_prepare(deps.recording, prepare->sources));
    } else if (kind.holds<CommandKind::SourcesUpdate>()) {
        spawn_effect_handler(executor, handle_sources_update(deps.command_sender));
    } else if (kind.holds<CommandKind::RequestSourcesRefreshAutoBindings>()) {
        spawn_effect_handler(executor, handle_request_sources_refresh_auto_bindings(deps.command_sender, deps.store));
    } else if (kind.holds<CommandKind::RequestProjectSourceSelectRegionWithScreenPicker>()) {
        // This kind has to arrive with a scope that names a project source; the handler gets its
        // own copy and puts it on the binding command it sends at the end.
        const auto& scope = *command.scope->get_if<quorel_store::ProjectSourceScope>();
        spawn_effect_handler(executor, handle_request_project_source_select_region_with_screen_picker(
                                           deps.window, deps.store, deps.command_sender, deps.executable, scope));
    } else if (kind.holds<CommandKind::RequestAppPermissionsRefresh>()) {
        spawn_effect_handler(executor, handle_request_app_permissions_refresh(deps.permission));
    } else if (kind.holds<CommandKind::RequestAppPermissionsScreenRequest>()) {
        spawn_effect_handler(executor, handle_request_app_permissions_screen_request(deps.permission));
    } else if (kind.holds<CommandKind::RequestAppPermissionsCameraRequest>()) {
        spawn_effect_handler(executor, handle_request_app_permissions_camera_request(deps.permission));
    } else if (kind.holds<CommandKind::RequestAppPermissionsMicrophoneRequest>()) {
        spawn_effect_handler(executor, handle_request_app_permissions_microphone_request(deps.permission));
    } else if (kind.holds<CommandKind::RequestAppPermissionsAccessibilityRequest>()) {
        spawn_effect_handler(executor, handle_request_app_permissions_accessibility_request(deps.permission));
    } else if (kind.holds<CommandKind::RequestPlaybackPlay>()) {
        spawn_effect_handler(executor, handle_request_playback_play(deps.playback));
    } else if (kind.holds<CommandKind::RequestPlaybackPause>()) {
        spawn_effect_handler(executor, handle_request_playback_pause(deps.playback));
    } else if (const auto* seek = kind.get_if<CommandKind::RequestPlaybackSeek>()) {
        spawn_effect_handler(executor, handle_request_playback_seek(deps.playback, seek->time));
    } else if (const auto* parameter = kind.get_if<CommandKind::RequestPlaybackSetParameter>()) {
        spawn_effect_handler(executor,
                             handle_request_playback_set_parameter(deps.playback, parameter->key, parameter->value));
    } else if (kind.holds<CommandKind::RequestPlaybackRestart>()) {
        spawn_effect_handler(executor, handle_request_playback_restart(deps.playback));
    } else if (const auto* play = kind.get_if<CommandKind::RequestPlayerPlay>()) {
        spawn_effect_handler(executor, handle_request_player_play(deps.player, play->session_id));
    } else if (const auto* pause = kind.get_if<CommandKind::RequestPlayerPause>()) {
        spawn_effect_handler(executor, handle_request_player_pause(deps.player, pause->session_id));
    } else if (const auto* player_seek = kind.get_if<CommandKind::RequestPlayerSeek>()) {
        spawn_effect_handler(executor,
                             handle_request_player_seek(deps.player, player_seek->session_id, player_seek->time));
    } else {
        // No row matched and nothing was started, which tells the caller that the command is not
        // one of this group.
        return false;
    }
    return true;
}

// The rows for kinds whose effect has to follow the change in the store. The return value means
// the same as in the function above: true if a handler was started, false if the kind is not
// handled here.
bool start_capture_or_preview_post_store_handler(const EffectHandlerDeps& deps, const GenericCommand& command) {
    const CommandKind& kind = command.kind;
    if (kind.holds<CommandKind::ProjectSourceBindingUpdate>()) {
        // The scope has to name a project. Its id is copied into the handler, which may still be
        // running after the command is gone.
        spawn_effect_handler(deps.executor,
                             handle_project_source_binding_update(deps.command_sender, *command.scope->project_id()));
    } else if (kind.holds<CommandKind::SettingsPlaybackQualityUpdate>()) {
        spawn_effect_handler(deps.executor, handle_settings_playback_quality_update(deps.playback));
    } else {
        return false;
    }
    return true;
}

}  // namespace quorel::process::main::runtime::actors::command
