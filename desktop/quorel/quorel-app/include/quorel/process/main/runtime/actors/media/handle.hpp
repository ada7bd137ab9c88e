#pragma once

// The media actor's handle: the medias of freshly opened projects resolved.
// The actor's handle also carries what the media resource handler reads (the
// store and the task actor); a stand-in's handle carries none.

#include <cstddef>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/project/actor.hpp"
#include "quorel/process/main/runtime/actors/request.hpp"
#include "quorel_async/mpsc_instances.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors::media {

inline constexpr std::size_t kRequestCapacity = 16;

namespace request {
struct ResolveMedias {
    project::ProjectMetadata project;
};
}  // namespace request

using MediaActorRequest = std::variant<request::ResolveMedias>;

// The store and the task actor (media/actor.hpp).
struct MediaResources;

class MediaActorHandle {
public:
    explicit MediaActorHandle(quorel_async::mpsc::Sender<MediaActorRequest> requests,
                              std::shared_ptr<const MediaResources> resources = nullptr)
        : requests_(std::move(requests)), resources_(std::move(resources)) {}

    boost::asio::awaitable<SendResult> resolve_medias(project::ProjectMetadata project) const;

    // Null for a stand-in's handle.
    const std::shared_ptr<const MediaResources>& resources() const { return resources_; }

private:
    quorel_async::mpsc::Sender<MediaActorRequest> requests_;
    std::shared_ptr<const MediaResources> resources_;
};

// What the project handlers hold of the media actor.
struct ProjectHandlerDeps {
    MediaActorHandle media;
};

}  // namespace quorel::process::main::runtime::actors::media

// Sent to by the runtime, the handlers and the tests: the channel's code
// compiles once, beside the actor that makes it.
QUOREL_MPSC_EXTERN(quorel::process::main::runtime::actors::media::MediaActorRequest);
