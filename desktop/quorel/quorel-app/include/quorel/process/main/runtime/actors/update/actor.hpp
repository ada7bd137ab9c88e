#pragma once

// The update actor: checks the web site's current release 4 s after start
// and on every "request.check_for_updates", and announces a newer stable
// version with a notification whose "Update" action sends "request.update",
// which opens the site's update page. It keeps nothing between requests and
// handles one at a time; a failed one is logged and the next taken.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/update/handle.hpp"

namespace quorel_store {
struct VersionInfo;
}

namespace quorel::process::main::runtime::actors::update {

inline constexpr std::string_view kUpdateTarget = "quorel::process::main::runtime::actors::update";
inline constexpr std::string_view kCurrentVersion = QUOREL_VERSION;
// From the actor's start to its first check.
inline constexpr std::chrono::seconds kUpdateCheckDelay{4};

// The web site's release information: any answer whose body decodes counts,
// whatever its status.
std::expected<quorel_store::VersionInfo, std::string> fetch_version_info();

// The update page for this version.
std::string update_page_url();

// Starts the actor and its initial check.
UpdateActorHandle spawn(const quorel_async::Executor& executor, CommandSender commands);

}  // namespace quorel::process::main::runtime::actors::update
