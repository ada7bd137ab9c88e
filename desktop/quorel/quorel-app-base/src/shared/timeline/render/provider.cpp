/*
 * Gives a renderer access to a project, either one fixed at construction or one looked up by id in
 * a store view that can change. The changing view sits behind an async mutex in a shared state,
 * and an acquired reference keeps that mutex locked until it is dropped. Replacing the view or
 * patching it therefore waits for the current reader, who must let go of the reference before
 * waiting on either operation.
 */
#include "quorel/shared/timeline/render/provider.hpp"

#include <utility>

#include "quorel_async/mutex.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/view.hpp"

namespace quorel::shared::timeline::render::provider {

// Kept apart from the provider and shared, so that references and suspended calls can outlive it.
// View and id are read together under the one lock.
struct PlaybackStoreProvider::State {
    struct Fields {
        quorel_store::StoreView view;
        std::string project_id;
    };
    State(quorel_store::StoreView view, std::string project_id)
        : fields(Fields{std::move(view), std::move(project_id)}) {}
    quorel_async::Mutex<Fields> fields;
};

namespace {

// Holds the provider's lock, and the provider's state with it, until dropped.
class PlaybackProjectRef final : public ProjectRef {
public:
    PlaybackProjectRef(std::shared_ptr<PlaybackStoreProvider::State> state,
                       quorel_async::MutexGuard<PlaybackStoreProvider::State::Fields> guard)
        : state_(std::move(state)), guard_(std::move(guard)) {}

    // Looks the project up on each call and gives null when the view has no such id. The pointer
    // leads into the locked view, so it must not be used after this reference is gone.
    const quorel_store::Project* project() const override { return find_project(guard_->view, guard_->project_id); }

private:
    // Declared first, so that the lock is released before the state can go.
    std::shared_ptr<PlaybackStoreProvider::State> state_;
    quorel_async::MutexGuard<PlaybackStoreProvider::State::Fields> guard_;
};

// Shares ownership of a fixed project and takes no lock, so several of these can exist at once.
class CopyRef final : public ProjectRef {
public:
    explicit CopyRef(std::shared_ptr<const quorel_store::Project> project) : project_(std::move(project)) {}
    const quorel_store::Project* project() const override { return project_.get(); }

private:
    std::shared_ptr<const quorel_store::Project> project_;
};

// Returns a copy, which stays unchanged while the view is patched. A missing project and one with
// an empty selection both give an empty vector and so compare as equal.
std::vector<quorel_store::TimelineSelection> selection_of(const quorel_store::StoreView& view,
                                                          std::string_view project_id) {
    const auto* project = find_project(view, project_id);
    return project == nullptr ? std::vector<quorel_store::TimelineSelection>{} : project->timeline_selection;
}

}  // namespace

ProjectProvider::ProjectProvider(std::shared_ptr<const quorel_store::Project> project) : project_(std::move(project)) {}

boost::asio::awaitable<std::expected<std::unique_ptr<ProjectRef>, std::string>> ProjectProvider::acquire_project() {
    std::unique_ptr<ProjectRef> reference = std::make_unique<CopyRef>(project_);
    co_return reference;
}

// Takes no lock itself. The result points into the view's own map, so the caller must keep the
// view alive and unchanged while using it.
const quorel_store::Project* find_project(const quorel_store::StoreView& view, std::string_view project_id) {
    const auto& projects = view.root.projects;
    auto found = projects.find(project_id);
    return found == projects.end() ? nullptr : &found->second;
}

PlaybackStoreProvider::PlaybackStoreProvider(quorel_store::StoreView view, std::string project_id)
    : state_(std::make_shared<State>(std::move(view), std::move(project_id))) {}

PlaybackStoreProvider::~PlaybackStoreProvider() = default;

boost::asio::awaitable<std::expected<std::unique_ptr<ProjectRef>, std::string>>
PlaybackStoreProvider::acquire_project() {
    auto state = state_;
    // Declared after state, so if the coroutine ends early the guard unlocks while the mutex still
    // exists.
    auto guard = co_await state->fields.lock();
    std::unique_ptr<ProjectRef> reference = std::make_unique<PlaybackProjectRef>(std::move(state), std::move(guard));
    co_return reference;
}

boost::asio::awaitable<void> PlaybackStoreProvider::set_view(quorel_store::StoreView view) {
    // The state, not the provider, is what the wait needs: a provider let go
    // meanwhile leaves it to the last reference.
    auto state = state_;
    auto fields = co_await state->fields.lock();
    fields->view = std::move(view);
}

// The result tells whether this project's timeline selection changed, not whether the patches
// changed anything. If a patch removes a project that had one selected item, the comparison is one
// item against none, which gives true.
boost::asio::awaitable<std::expected<bool, std::string>> PlaybackStoreProvider::apply_patches(
    std::vector<quorel_store::GenericPatchRecord> records) {
    auto state = state_;
    auto fields = co_await state->fields.lock();
    // Must be taken before apply_patches, which works on the view in place.
    const auto before = selection_of(fields->view, fields->project_id);
    auto applied = quorel_store_core::apply_patches(fields->view, records);
    if (!applied) {
        co_return std::unexpected(applied.error().message);
    }
    co_return before != selection_of(fields->view, fields->project_id);
}

}  // namespace quorel::shared::timeline::render::provider
