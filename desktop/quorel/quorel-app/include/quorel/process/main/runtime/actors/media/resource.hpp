#pragma once

// The waveforms and thumbnails of medias and takes for the pages:
// "waveform/<project id>/<media id>", "thumbnail/<project id>/<media id>[/<time
// in seconds>]" and "take_thumbnail/<project id>/<scene id>/<take id>" find
// the media's file in the store and run "compute_waveform" or
// "compute_thumbnail" for it through the task actor, whose result cache and
// joining of identical requests make repeated loads cheap.

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/media/handle.hpp"
#include "quorel_window/resource_handler.hpp"

namespace quorel::process::main::runtime::actors::media {

class MediaResourceHandler final : public quorel_window::resource::ResourceHandler {
public:
    // `media` must be the media actor's own handle (one with resources).
    explicit MediaResourceHandler(MediaActorHandle media) : media_(std::move(media)) {}

    bool can_handle(const quorel_window::resource::ResourceRequest& request) const override;
    boost::asio::awaitable<quorel_window::resource::ResourceResult> handle(
        const quorel_window::resource::ResourceRequest& request) const override;

private:
    MediaActorHandle media_;
};

boost::asio::awaitable<quorel_window::resource::ResourceResult> serve_media_resource(
    std::shared_ptr<const MediaResources> resources, quorel_window::resource::ResourceRequest request);

}  // namespace quorel::process::main::runtime::actors::media
