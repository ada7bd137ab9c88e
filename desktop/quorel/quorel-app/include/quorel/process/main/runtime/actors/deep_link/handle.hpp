#pragma once

// The deep-link actor's handle: links in the program's own scheme.

#include <cstddef>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/request.hpp"
#include "quorel_async/mpsc_instances.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors::deep_link {

inline constexpr std::size_t kRequestCapacity = 8;

namespace request {
struct Open {
    std::string url;
};
// This program has just opened the sign-in page.
struct ExpectSignIn {};
}  // namespace request

using DeepLinkActorRequest = std::variant<request::Open, request::ExpectSignIn>;

class DeepLinkActorHandle {
public:
    explicit DeepLinkActorHandle(quorel_async::mpsc::Sender<DeepLinkActorRequest> requests)
        : requests_(std::move(requests)) {}

    boost::asio::awaitable<SendResult> open(std::string url) const;
    boost::asio::awaitable<SendResult> expect_sign_in() const;

private:
    quorel_async::mpsc::Sender<DeepLinkActorRequest> requests_;
};

}  // namespace quorel::process::main::runtime::actors::deep_link

// Sent to by the runtime, the handlers and the tests: the channel's code
// compiles once, beside the actor that makes it.
QUOREL_MPSC_EXTERN(quorel::process::main::runtime::actors::deep_link::DeepLinkActorRequest);
