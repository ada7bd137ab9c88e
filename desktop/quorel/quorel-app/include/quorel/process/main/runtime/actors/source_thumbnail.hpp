#pragma once

// The still images of capture sources: "source_thumbnail/<source id>" runs the
// background task of kind "source_thumbnail" for the source and answers its
// PNG.

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/task/actor.hpp"
#include "quorel_window/resource_handler.hpp"

namespace quorel::process::main::runtime::actors::source_thumbnail {

class SourceThumbnailResourceHandler final : public quorel_window::resource::ResourceHandler {
public:
    explicit SourceThumbnailResourceHandler(task::TaskActor tasks) : tasks_(std::move(tasks)) {}

    bool can_handle(const quorel_window::resource::ResourceRequest& request) const override;
    boost::asio::awaitable<quorel_window::resource::ResourceResult> handle(
        const quorel_window::resource::ResourceRequest& request) const override;

private:
    task::TaskActor tasks_;
};

// Any failure of the task or of the task framework is `Other` with its text.
boost::asio::awaitable<quorel_window::resource::ResourceResult> serve_source_thumbnail(
    task::TaskActor tasks, quorel_window::resource::ResourceRequest request);

}  // namespace quorel::process::main::runtime::actors::source_thumbnail
