/*
 * Declares the coroutines that carry out project requests; they work on one shared context and
 * report failures as text.
 */
#pragma once

// The flows behind the project actor's requests; each runs on the actor's
// task. Commands sent before a flow starts (loading sessions, the closing
// flag) belong to the actor's request handling.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/project/actor.hpp"

namespace quorel::process::main::runtime::actors::project {

// What the flows share: the way to send commands, the store they read, and the table of open
// projects. Flows take it by reference, and a coroutine does not copy what a reference names, so
// the context must live until the flow has finished.
struct ActorContext {
    CommandSender command_sender;
    Store store;
    SharedHandles handles;
};

boost::asio::awaitable<std::expected<ProjectMetadata, std::string>> create_flow(
    const ActorContext& context, std::optional<std::string> template_name);
// An empty outer `template_name` means that a missing project is an error; an empty inner one
// means the default template.
boost::asio::awaitable<std::expected<ProjectMetadata, std::string>> open_flow(
    const ActorContext& context, std::filesystem::path project_path,
    std::optional<std::optional<std::string>> template_name);
// Here and in `delete_flow` the path wins over the id, and giving neither is an error.
boost::asio::awaitable<std::expected<ProjectMetadata, std::string>> duplicate_flow(
    const ActorContext& context, std::optional<std::string> project_id,
    std::optional<std::filesystem::path> project_path);
boost::asio::awaitable<std::expected<void, std::string>> close_flow(const ActorContext& context,
                                                                    std::string project_id);
boost::asio::awaitable<std::expected<void, std::string>> delete_flow(const ActorContext& context,
                                                                     std::optional<std::string> project_id,
                                                                     std::optional<std::filesystem::path> project_path);
boost::asio::awaitable<std::expected<void, std::string>> delete_medias_flow(const ActorContext& context,
                                                                            std::string project_id);

}  // namespace quorel::process::main::runtime::actors::project
