#pragma once

// The project actor: owns the bundles of the open projects, creates, opens,
// duplicates, closes and deletes projects, follows the store to learn which
// open projects changed and saves those every 5 seconds. It changes the store
// only through commands on the command channel.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/project/bundle.hpp"
#include "quorel/process/main/runtime/actors/project/storage.hpp"
#include "quorel_async/mpsc.hpp"
#include "quorel_async/oneshot.hpp"
#include "quorel_async/runtime.hpp"

namespace quorel::process::main::runtime::actors::project {

inline constexpr std::size_t kRequestCapacity = 32;
inline constexpr std::chrono::seconds kAutoSaveInterval{5};

// A project that was created, opened or duplicated.
struct ProjectMetadata {
    std::string id;
    // The bundle folder.
    std::filesystem::path path;
    std::string name;

    friend bool operator==(const ProjectMetadata&, const ProjectMetadata&) = default;
};

// `ProjectMetadata { id: "…", path: "…", name: "…" }`.
std::string debug_text(const ProjectMetadata& metadata);

template <class T>
using Reply = quorel_async::oneshot::Sender<std::expected<T, std::string>>;

namespace request {
struct Create {
    Reply<ProjectMetadata> reply;
    std::optional<std::string> template_name;
};
struct Open {
    Reply<ProjectMetadata> reply;
    std::filesystem::path project_path;
    // Present: create the project when it is missing, from this template.
    std::optional<std::optional<std::string>> template_name;
};
struct Duplicate {
    Reply<ProjectMetadata> reply;
    std::optional<std::string> project_id;
    std::optional<std::filesystem::path> project_path;
};
struct Delete {
    Reply<void> reply;
    std::optional<std::string> project_id;
    std::optional<std::filesystem::path> project_path;
};
struct DeleteMedias {
    Reply<void> reply;
    std::string project_id;
};
struct Save {
    std::string project_id;
};
struct Close {
    Reply<void> reply;
    std::string project_id;
};
}  // namespace request

using ProjectRequest = std::variant<request::Create, request::Open, request::Duplicate, request::Delete,
                                    request::DeleteMedias, request::Save, request::Close>;

// What other tasks hold to reach the actor; cheap to copy.
class ProjectActorHandle {
public:
    ProjectActorHandle(quorel_async::mpsc::Sender<ProjectRequest> request_sender, SharedHandles handles)
        : request_sender_(std::move(request_sender)),
          handles_(std::move(handles)),
          unsaved_accepted_(std::make_shared<std::atomic<bool>>(false)) {}

    boost::asio::awaitable<std::expected<ProjectMetadata, std::string>> create(
        std::optional<std::string> template_name) const;
    boost::asio::awaitable<std::expected<ProjectMetadata, std::string>> open(std::filesystem::path project_path,
                                                                             std::optional<std::string> template_name,
                                                                             bool create_if_not_exist) const;
    boost::asio::awaitable<std::expected<ProjectMetadata, std::string>> duplicate(
        std::optional<std::string> project_id, std::optional<std::filesystem::path> project_path) const;
    boost::asio::awaitable<std::expected<void, std::string>> delete_project(
        std::optional<std::string> project_id, std::optional<std::filesystem::path> project_path) const;
    boost::asio::awaitable<std::expected<void, std::string>> delete_medias(std::string project_id) const;
    // Every failure begins with "Failed to close project: ", once.
    boost::asio::awaitable<std::expected<void, std::string>> close(std::string project_id) const;
    // Closes the projects open now, one after another. A failure does not
    // stop the others from being saved and closed: each is logged with the
    // project's bundle, and the error lists them all.
    boost::asio::awaitable<std::expected<void, std::string>> close_all() const;
    // The user chose to quit although changes are not saved.
    void accept_unsaved() const { unsaved_accepted_->store(true); }
    bool unsaved_accepted() const { return unsaved_accepted_->load(); }
    // Fails with "Project not found" for a project that is not open.
    boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> medias_path(
        std::string project_id) const;

    const SharedHandles& handles() const { return handles_; }

private:
    quorel_async::mpsc::Sender<ProjectRequest> request_sender_;
    SharedHandles handles_;
    std::shared_ptr<std::atomic<bool>> unsaved_accepted_;
};

// kAutoSaveInterval, unless QUOREL_TIMINGS gives `auto_save`.
std::chrono::nanoseconds auto_save_interval();

// Starts the actor as a task on `executor` and returns its handle; it saves
// the changed projects every `auto_save`.
ProjectActorHandle spawn(const quorel_async::Executor& executor, CommandSender command_sender, Store store,
                         std::chrono::nanoseconds auto_save = auto_save_interval());

}  // namespace quorel::process::main::runtime::actors::project
