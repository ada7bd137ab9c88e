#pragma once

// The recording actor's detached tasks: the countdown before a take, the
// dialog after a capture error, and the recovery and the stop after a crash
// of the capture service. Each holds only clones of handles and reports its
// failures to the log alone.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/recovery/handle.hpp"
#include "quorel/process/main/runtime/actors/sound_effect/actor.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel_async/mutex.hpp"
#include "quorel/util/wait.hpp"

#include "quorel_store/model.hpp"
namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::runtime::actors::recording {

inline constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::recording";
inline constexpr int kCountdownTicks = 3;
inline constexpr std::chrono::seconds kTickInterval{1};
inline constexpr std::chrono::seconds kReadyTimeout{3};

using Store = std::shared_ptr<quorel_store_core::StoreManager>;
// Held by a running countdown for its whole life.
using CountdownLock = quorel_async::Mutex<std::monostate>;

struct Countdown {
    // Declared before the guard, so that it outlives it.
    std::shared_ptr<CountdownLock> lock;
    quorel_async::MutexGuard<std::monostate> held;
    quorel_async::CancellationToken token;
    Store store;
    CommandSender commands;
    sound_effect::SoundEffectActorHandle sound_effect;
    util::wait::Clock clock;
};

// Waits for the recorder to be ready, shows 3, 2, 1 with a beep each, then
// asks for the start unless the countdown was cancelled by then.
boost::asio::awaitable<void> start_countdown(Countdown countdown);

// Offers to stop the take; Yes sends the stop command.
boost::asio::awaitable<void> show_error_dialog(std::optional<std::string> source, Store store, CommandSender commands);

// Hands each media of the crashed take to recovery, in order.
boost::asio::awaitable<void> start_recovery(std::optional<std::string> project_id,
                                            std::optional<std::vector<std::string>> medias,
                                            recovery::RecoveryActorHandle recovery);

boost::asio::awaitable<void> send_stop_recording(CommandSender commands);

// A command of this actor: a kind and maybe a scope, nothing else.
quorel_store::GenericCommand command_of(quorel_store::CommandKind kind,
                                        std::optional<quorel_store::Scope> scope = std::nullopt);
// "recorder.countdown.update" with nothing to show.
quorel_store::GenericCommand hidden_countdown();
quorel_store::GenericCommand start_recording_command();

}  // namespace quorel::process::main::runtime::actors::recording
