#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quorel_async/runtime.hpp"
#include "quorel_async/time.hpp"
#include "quorel_store/model_patches.hpp"
#include "quorel/shared/timeline/render/provider.hpp"

namespace {

using quorel::shared::timeline::render::provider::find_project;
using quorel::shared::timeline::render::provider::PlaybackStoreProvider;
using quorel::shared::timeline::render::provider::ProjectRef;

quorel_store::StoreView view_with(const std::vector<std::string>& ids) {
    quorel_store::StoreView view;
    for (const auto& id : ids) {
        quorel_store::Project project;
        project.id = id;
        project.name = "name of " + id;
        view.root.projects.emplace(id, std::move(project));
    }
    return view;
}

// The key must be the same bytes: case, a trailing space or an empty id
// are not folded into another project.
TEST(RenderProvider, FindsTheProjectByItsExactKey) {
    struct Case {
        std::vector<std::string> keys;
        std::string id;
        const char* found;  // the key of the match, or none
    };
    const Case cases[] = {
        {{}, "p1", nullptr},
        {{"p2", "p3"}, "p1", nullptr},
        {{"p1", "p2"}, "p1", "p1"},
        {{"Project"}, "project", nullptr},
        {{"p1 "}, "p1", nullptr},
        {{"p1"}, "p1 ", nullptr},
        {{"p1"}, "", nullptr},
        {{"", "p1"}, "", ""},
    };
    for (const auto& test : cases) {
        auto view = view_with(test.keys);
        const auto* project = find_project(view, test.id);
        if (test.found == nullptr) {
            EXPECT_EQ(project, nullptr) << "id '" << test.id << "'";
        } else {
            ASSERT_NE(project, nullptr) << "id '" << test.id << "'";
            // The map's own value, not a copy.
            EXPECT_EQ(project, &view.root.projects.at(test.found));
        }
    }
}

boost::asio::awaitable<void> playback_references() {
    auto provider = std::make_shared<PlaybackStoreProvider>(view_with({"other", "p1"}), "p1");
    {
        auto reference = co_await provider->acquire_project();
        EXPECT_TRUE(reference);
        const auto* project = (*reference)->project();
        EXPECT_TRUE(project != nullptr && project->name == "name of p1");
        EXPECT_EQ((*reference)->project(), project);
    }
    // A later snapshot without the project: a fresh reference sees the new
    // root, nothing is kept from the last one.
    auto without = view_with({"other"});
    co_await provider->set_view(std::move(without));
    auto gone = co_await provider->acquire_project();
    EXPECT_TRUE(gone);
    EXPECT_EQ((*gone)->project(), nullptr);
}

TEST(RenderProvider, PlaybackReferencesResolveTheCurrentView) {
    auto runtime = quorel_async::Runtime::current_thread("provider-test");
    runtime.block_on(playback_references());
}

// A reference holds the lock: a new snapshot waits until it is dropped,
// and the reference keeps the provider's state alive.
TEST(RenderProvider, ReferenceHoldsTheLockUntilDropped) {
    auto runtime = quorel_async::Runtime::current_thread("provider-test");
    auto provider = std::make_shared<PlaybackStoreProvider>(view_with({"p1"}), "p1");
    auto reference = runtime.block_on(provider->acquire_project());
    ASSERT_TRUE(reference);
    auto replacing = runtime.spawn(provider->set_view(view_with({})));
    runtime.block_on(quorel_async::sleep(std::chrono::milliseconds(50)));
    EXPECT_FALSE(replacing.is_finished());
    provider.reset();
    EXPECT_NE((*reference)->project(), nullptr);
    reference->reset();
    runtime.block_on(replacing.join());
}

}  // namespace
