#pragma once

// The permission actor's handle: refreshing the known capture permissions,
// and asking the system for one.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/request.hpp"
#include "quorel_async/mpsc_instances.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::permission {

inline constexpr std::size_t kRequestCapacity = 8;

namespace request {
struct Refresh {};
}  // namespace request

using PermissionActorRequest = std::variant<request::Refresh>;

// Asks the system for one permission (the "request_permissions" task);
// whether it was granted.
using Requester =
    std::function<boost::asio::awaitable<std::expected<bool, std::string>>(quorel_store::RequestPermissionsTaskArgs)>;

class PermissionActorHandle {
public:
    PermissionActorHandle(quorel_async::mpsc::Sender<PermissionActorRequest> requests, Requester requester)
        : requests_(std::move(requests)), requester_(std::move(requester)) {}

    // Queues one check; fails with "channel closed" once the actor has ended.
    boost::asio::awaitable<SendResult> refresh() const;
    // Runs in the caller's task, not through the actor, so it keeps working
    // after the actor has ended. The store learns a change from the next
    // check, not from this answer.
    boost::asio::awaitable<std::expected<bool, std::string>> request_permission(
        quorel_store::RequestPermissionsTaskArgs kind) const {
        return requester_(kind);
    }

private:
    quorel_async::mpsc::Sender<PermissionActorRequest> requests_;
    Requester requester_;
};

// What the effect handlers hold of the permission actor.
using PermissionHandlerDeps = PermissionActorHandle;

}  // namespace quorel::process::main::runtime::actors::permission

// Sent to by the runtime, the handlers and the tests: the channel's code
// compiles once, beside the actor that makes it.
QUOREL_MPSC_EXTERN(quorel::process::main::runtime::actors::permission::PermissionActorRequest);
