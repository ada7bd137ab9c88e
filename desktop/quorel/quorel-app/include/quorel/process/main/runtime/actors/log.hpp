#pragma once

// The log resources of the pages' logs dialog: "list_log_sessions" lists the
// sessions of the logs folder, "get_logs/<session id>" gives one session's
// entries merged by time. Both answer compact JSON.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_log/reader/session.hpp"
#include "quorel_window/resource_handler.hpp"

namespace quorel::process::main::runtime::actors::log {

class LogResourceHandler final : public quorel_window::resource::ResourceHandler {
public:
    bool can_handle(const quorel_window::resource::ResourceRequest& request) const override;
    boost::asio::awaitable<quorel_window::resource::ResourceResult> handle(
        const quorel_window::resource::ResourceRequest& request) const override;
};

boost::asio::awaitable<quorel_window::resource::ResourceResult> serve_log_resource(
    quorel_window::resource::ResourceRequest request);

// [{"id":…,"timestamp":<whole seconds since the epoch>,"path":…}, …] in the
// given order; fails on a path that is not UTF-8.
std::expected<std::string, std::string> write_log_sessions(
    const std::vector<quorel_log::reader::session::SessionInfo>& sessions);

}  // namespace quorel::process::main::runtime::actors::log
