#pragma once

// The update actor's handle: release checks and the update page.

#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/request.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors::update {

inline constexpr std::size_t kRequestCapacity = 32;

enum class UpdateActorRequest : std::uint8_t { CheckForUpdates = 0, Update = 1 };

class UpdateActorHandle {
public:
    explicit UpdateActorHandle(quorel_async::mpsc::Sender<UpdateActorRequest> requests)
        : requests_(std::move(requests)) {}

    boost::asio::awaitable<SendResult> check_for_updates() const;
    boost::asio::awaitable<SendResult> update() const;

private:
    quorel_async::mpsc::Sender<UpdateActorRequest> requests_;
};

}  // namespace quorel::process::main::runtime::actors::update
