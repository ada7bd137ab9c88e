#pragma once

// The account actor's handle: sign-in, account data, sign-out and feedback.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/request.hpp"
#include "quorel_async/mpsc_instances.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::account {

inline constexpr std::size_t kRequestCapacity = 32;

namespace request {
struct Authorize {
    std::string token;
};
struct RefreshData {};
struct Logout {};
struct SendFeedback {
    quorel_store::FeedbackReportKind kind{};
    std::string description;
    std::optional<std::string> email;
    std::vector<std::filesystem::path> attachments;
};
}  // namespace request

using AccountActorRequest =
    std::variant<request::Authorize, request::RefreshData, request::Logout, request::SendFeedback>;

class AccountActorHandle {
public:
    explicit AccountActorHandle(quorel_async::mpsc::Sender<AccountActorRequest> requests)
        : requests_(std::move(requests)) {}

    boost::asio::awaitable<SendResult> authorize(std::string token) const;
    boost::asio::awaitable<SendResult> refresh_data() const;
    boost::asio::awaitable<SendResult> logout() const;
    boost::asio::awaitable<SendResult> send_feedback(quorel_store::FeedbackReportKind kind, std::string description,
                                                     std::optional<std::string> email,
                                                     std::vector<std::filesystem::path> attachments) const;

private:
    quorel_async::mpsc::Sender<AccountActorRequest> requests_;
};

}  // namespace quorel::process::main::runtime::actors::account

// Sent to by the runtime, the handlers and the tests: the channel's code
// compiles once, beside the actor that makes it.
QUOREL_MPSC_EXTERN(quorel::process::main::runtime::actors::account::AccountActorRequest);
