#pragma once

// The deep-link actor: turns the program's own links into the commands they
// stand for. One link is understood, the sign-in link
// "<scheme>://account/authorize/<token>" in the schemes "quorel" and
// "quorel-dev", which becomes "request.account.authorize".
//
// Any web page can open such a link, and it would sign the user into
// whatever account it carries. So a sign-in link is forwarded only when this
// program opened the sign-in page (`expect_sign_in`) at most ten minutes
// before, and only once per opening; any other fails with "No sign-in in
// progress". Log lines show a link only up to its first path segment.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/deep_link/handle.hpp"
#include "quorel_async/time.hpp"

namespace quorel_store {
struct GenericCommand;
}

namespace quorel::process::main::runtime::actors::deep_link {

inline constexpr std::string_view kDeepLinkTarget = "quorel::process::main::runtime::actors::deep_link";
inline constexpr auto kSignInWindow = std::chrono::minutes(10);

// The actor's time source; tests give their own.
using Now = std::function<quorel_async::Clock::time_point()>;

// Starts the actor; it ends once every handle is gone and the queued links
// are handled. An empty `now` is the steady clock.
DeepLinkActorHandle spawn(const quorel_async::Executor& executor, CommandSender commands, Now now = {});

// The command a link stands for, or why it stands for none: the URL
// parser's error, or "Invalid deep link URL: ", "Invalid account deep link
// URL: ", "Missing token in account authorize deep link: " followed by the
// link, normalised and cut after its first path segment.
std::expected<quorel_store::GenericCommand, std::string> parse_deep_link(std::string link);

}  // namespace quorel::process::main::runtime::actors::deep_link
