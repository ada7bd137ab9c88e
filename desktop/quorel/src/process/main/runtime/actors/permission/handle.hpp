#pragma once

// The permission actor's handle: refreshing the known capture permissions,
// and asking the system for one.

#include <cstddef>
#include <expected>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "process/main/runtime/actors/request.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::permission {

inline constexpr std::size_t kRequestCapacity = 8;

namespace request {
struct Refresh {};
}  // namespace request

using PermissionActorRequest = std::variant<request::Refresh>;

class PermissionActorHandle {
public:
    explicit PermissionActorHandle(quorel_async::mpsc::Sender<PermissionActorRequest> requests)
        : requests_(std::move(requests)) {}

    boost::asio::awaitable<SendResult> refresh() const;
    // Runs in the caller's task; whether the permission was granted.
    boost::asio::awaitable<std::expected<bool, std::string>> request_permission(
        quorel_store::RequestPermissionsTaskArgs kind) const;

private:
    quorel_async::mpsc::Sender<PermissionActorRequest> requests_;
};

// What the effect handlers hold of the permission actor.
using PermissionHandlerDeps = PermissionActorHandle;

PermissionActorHandle spawn_stand_in(const quorel_async::Executor& executor);

}  // namespace quorel::process::main::runtime::actors::permission
