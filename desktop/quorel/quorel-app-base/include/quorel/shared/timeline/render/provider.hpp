#pragma once

// Where a render timeline takes its project from. The provider hands out a
// `ProjectRef`; while the reference lives, the project it shows does not
// change. The playback service's provider keeps the service's copy of the
// store behind an asynchronous lock, which a reference holds until it is
// dropped, so snapshots and patches wait for every reader.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorel_store {
struct GenericPatchRecord;
struct Project;
struct StoreView;
}  // namespace quorel_store

namespace quorel::shared::timeline::render::provider {

class ProjectRef {
public:
    virtual ~ProjectRef() = default;
    // The project, or none; valid while this reference lives. Looked up
    // again at each call.
    virtual const quorel_store::Project* project() const = 0;
};

// Shared by its users; usable from any task.
class TimelineRenderProvider {
public:
    virtual ~TimelineRenderProvider() = default;
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<ProjectRef>, std::string>> acquire_project() = 0;
};

// The project stored under exactly `project_id` (same bytes, no folding or
// trimming) in the view's root, or none.
const quorel_store::Project* find_project(const quorel_store::StoreView& view, std::string_view project_id);

// The export task's provider: a private copy of the project, handed out at
// once and never changed.
class ProjectProvider final : public TimelineRenderProvider {
public:
    explicit ProjectProvider(std::shared_ptr<const quorel_store::Project> project);

    boost::asio::awaitable<std::expected<std::unique_ptr<ProjectRef>, std::string>> acquire_project() override;

private:
    std::shared_ptr<const quorel_store::Project> project_;
};

// The playback service's provider: its store view and the id of the project
// it previews. Acquiring waits for the lock and never fails.
class PlaybackStoreProvider final : public TimelineRenderProvider {
public:
    PlaybackStoreProvider(quorel_store::StoreView view, std::string project_id);
    ~PlaybackStoreProvider() override;

    boost::asio::awaitable<std::expected<std::unique_ptr<ProjectRef>, std::string>> acquire_project() override;
    // Replaces the whole view (a new store snapshot) once no reference is held.
    boost::asio::awaitable<void> set_view(quorel_store::StoreView view);
    // Advances the view by the records, under the lock. True when the
    // previewed project's timeline selection is not the same list afterwards
    // (an absent project counts as an empty selection). A refused batch
    // fails with the view's message.
    boost::asio::awaitable<std::expected<bool, std::string>> apply_patches(
        std::vector<quorel_store::GenericPatchRecord> records);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorel::shared::timeline::render::provider
