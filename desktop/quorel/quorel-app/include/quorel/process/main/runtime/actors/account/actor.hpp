#pragma once

// The account actor: signs the user in with the sign-in link's token, keeps
// the session in "account.db" (the session only in its protected form),
// shows the account in the store as Offline, LoggedIn or LoggedOut through
// "account.update", refreshes it and signs out. Requests are handled one at
// a time; a failed one is logged and the next taken. Neither the token nor
// the session ever reaches a log line.

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/account/handle.hpp"
#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel_async/time.hpp"

namespace quorel::process::main::runtime::actors::account {

inline constexpr std::string_view kAccountTarget = "quorel::process::main::runtime::actors::account";

// How the follow-up refreshes wait; tests give a clock of their own.
using Sleep = std::function<boost::asio::awaitable<void>(quorel_async::Clock::duration)>;

// Starts the actor. It runs as long as the process: it keeps a sender of its
// own queue. An empty `sleep` is the runtime's timer.
AccountActorHandle spawn(const quorel_async::Executor& executor, CommandSender commands, Sleep sleep = {});

inline constexpr std::chrono::seconds kFirstFollowUpRefresh{10};

// After a sign-in: a refresh queued 10, 30 and 90 seconds later; a refresh
// that cannot be queued is skipped.
boost::asio::awaitable<void> follow_up_refreshes(quorel_async::mpsc::Sender<AccountActorRequest> requests, Sleep sleep);

}  // namespace quorel::process::main::runtime::actors::account
