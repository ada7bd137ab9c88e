#pragma once

// The media actor's handle: the medias of freshly opened projects resolved.

#include <cstddef>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "process/main/runtime/actors/project/actor.hpp"
#include "process/main/runtime/actors/request.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors::media {

inline constexpr std::size_t kRequestCapacity = 16;

namespace request {
struct ResolveMedias {
    project::ProjectMetadata project;
};
}  // namespace request

using MediaActorRequest = std::variant<request::ResolveMedias>;

class MediaActorHandle {
public:
    explicit MediaActorHandle(quorel_async::mpsc::Sender<MediaActorRequest> requests)
        : requests_(std::move(requests)) {}

    boost::asio::awaitable<SendResult> resolve_medias(project::ProjectMetadata project) const;

private:
    quorel_async::mpsc::Sender<MediaActorRequest> requests_;
};

// What the project handlers hold of the media actor.
struct ProjectHandlerDeps {
    MediaActorHandle media;
};

MediaActorHandle spawn_stand_in(const quorel_async::Executor& executor);

}  // namespace quorel::process::main::runtime::actors::media
