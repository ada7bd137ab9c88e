#pragma once

// The player actor's readiness scan, apart from the actor so that its cases
// can be checked against a plain store state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_store/model.hpp"
#include "quorel_store/model_service_messages.hpp"

namespace quorel::process::main::runtime::actors::player {

// What one readiness check announces: the `MediaUpdate` of each pending media
// that is ready, in the pending order, each id once; and the error that ended
// the scan, if one did (the updates before it still stand). A project that
// is not in the store gives nothing, silently.
struct ReadyScan {
    std::vector<quorel_store::PlayerMainMessage::MediaUpdate> updates;
    std::optional<std::string> error;
};

ReadyScan scan_ready_medias(const quorel_store::Root& root, const std::string& project_id,
                            const std::vector<quorel_store::PlayerMedia>& medias,
                            const std::vector<std::string>& pending);

}  // namespace quorel::process::main::runtime::actors::player
