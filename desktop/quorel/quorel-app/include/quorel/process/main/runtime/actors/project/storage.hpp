#pragma once

// Moving a project between the store and its bundle, and the status commands
// that tell the store what the project actor is doing.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/project/bundle.hpp"

namespace quorel_store {
struct Project;
struct ProjectLoadingSessionStatus;
enum class ProjectStorageStatus : std::uint8_t;
}  // namespace quorel_store

namespace quorel_store_core {
class StoreManager;
}

namespace quorel::process::main::runtime::actors::project {

using Store = std::shared_ptr<quorel_store_core::StoreManager>;

struct ProjectLoadingSessionHandle {
    std::string id;
    CommandSender command_sender;
};

// Writes the store's current copy of the project into its bundle database and
// clears `dirty`; the table stays locked for writing across the write.
boost::asio::awaitable<std::expected<void, std::string>> save_project(const Store& store,
                                                                      const SharedHandles& handles,
                                                                      const std::string& project_id);

boost::asio::awaitable<std::expected<quorel_store::Project, std::string>> load_project(const ProjectHandle& handle);
// Fails, naming the file and the id, when a media of the project loaded from
// `handle` has an id of another form than the program makes (`is_made_id`):
// its files would be looked for, and recovered, outside the bundle.
std::expected<void, std::string> check_media_ids(const quorel_store::Project& project, const ProjectHandle& handle);

boost::asio::awaitable<std::expected<void, std::string>> update_storage_status(const CommandSender& sender,
                                                                               std::string project_id,
                                                                               quorel_store::ProjectStorageStatus status);

// Returns only once the session's command is queued.
boost::asio::awaitable<std::expected<ProjectLoadingSessionHandle, std::string>> create_loading_session(
    CommandSender sender);
boost::asio::awaitable<std::expected<void, std::string>> update_loading_session_status(
    ProjectLoadingSessionHandle session, quorel_store::ProjectLoadingSessionStatus status);
boost::asio::awaitable<std::expected<void, std::string>> close_loading_session(ProjectLoadingSessionHandle session);

}  // namespace quorel::process::main::runtime::actors::project
