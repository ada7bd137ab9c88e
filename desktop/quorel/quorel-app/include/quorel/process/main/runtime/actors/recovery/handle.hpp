#pragma once

// The recovery actor's handle: a damaged recording of an open project sent
// to be repaired. The request is queued and not answered; the outcome shows
// in the media's status.

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/request.hpp"
#include "quorel_async/mpsc.hpp"

namespace quorel::process::main::runtime::actors::recovery {

inline constexpr std::size_t kRequestCapacity = 32;

struct RecoveryActorRequest {
    std::string media_id;
    std::string project_id;
};

class RecoveryActorHandle {
public:
    explicit RecoveryActorHandle(quorel_async::mpsc::Sender<RecoveryActorRequest> requests)
        : requests_(std::move(requests)) {}

    // Succeeds once the request is queued; fails only when the actor has ended.
    boost::asio::awaitable<SendResult> request_recovery(std::string project_id, std::string media_id) const;

private:
    quorel_async::mpsc::Sender<RecoveryActorRequest> requests_;
};

}  // namespace quorel::process::main::runtime::actors::recovery
