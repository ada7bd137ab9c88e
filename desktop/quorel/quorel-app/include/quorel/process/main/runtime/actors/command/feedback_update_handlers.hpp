#pragma once

// Effect handlers that pass a request on to the feedback, update and
// deep-link work of other actors: attachments picked for a feedback report
// and the report itself, release checks, the update page and deep links.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/account/handle.hpp"
#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/command/deps.hpp"
#include "quorel/process/main/runtime/actors/command/effect_handler.hpp"
#include "quorel/process/main/runtime/actors/deep_link/handle.hpp"
#include "quorel/process/main/runtime/actors/update/handle.hpp"

namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::runtime::actors::command {

// The largest attachment a feedback report takes: 200 × 1024 × 1024 bytes.
inline constexpr std::uintmax_t kMaxFeedbackAttachmentSize = 209'715'200;

// Sends the store's feedback draft to the account actor, unless a report is
// already pending. Of the draft's attachments only those that the attachment
// picker of this process accepted, and that still exist within the size
// limit, go with it: pages edit the draft with plain commands, and a page
// must not be able to have any readable file uploaded.
boost::asio::awaitable<HandlerResult> handle_request_feedback_reporting_send(
    account::AccountActorHandle account, std::shared_ptr<quorel_store_core::StoreManager> store);

// Lets the user pick files and adds those within the size limit to the
// draft; tells the user once about the files refused for their size.
boost::asio::awaitable<HandlerResult> handle_request_feedback_reporting_attachment_add(CommandSender commands);

boost::asio::awaitable<HandlerResult> handle_request_check_for_updates(update::UpdateActorHandle update);
boost::asio::awaitable<HandlerResult> handle_request_update(update::UpdateActorHandle update);
boost::asio::awaitable<HandlerResult> handle_request_deep_link_open(deep_link::DeepLinkActorHandle deep_link,
                                                                    std::string url);

}  // namespace quorel::process::main::runtime::actors::command
