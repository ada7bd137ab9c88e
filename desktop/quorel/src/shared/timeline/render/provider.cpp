#include "shared/timeline/render/provider.hpp"

#include <utility>

#include "quorel_async/mutex.hpp"
#include "quorel_store/model.hpp"

namespace quorel::shared::timeline::render::provider {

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

    const quorel_store::Project* project() const override { return find_project(guard_->view, guard_->project_id); }

private:
    // Declared first, so that the lock is released before the state can go.
    std::shared_ptr<PlaybackStoreProvider::State> state_;
    quorel_async::MutexGuard<PlaybackStoreProvider::State::Fields> guard_;
};

}  // namespace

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

}  // namespace quorel::shared::timeline::render::provider
