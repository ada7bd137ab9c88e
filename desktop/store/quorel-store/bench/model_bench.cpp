// Writing and reading a large snapshot of the application state: the work a
// window or the playback service does when it starts following the store.

#include <string>

#include <benchmark/benchmark.h>

#include "quorel_store/model.hpp"

namespace quorel_store {
namespace {

Root large_root() {
    Root root = Root::initial();
    for (int i = 0; i < 500; ++i) {
        const std::string id = "notification-" + std::to_string(i);
        Notification notification{.id = id,
                                  .created_at = 1700000000.25 + i,
                                  .title = "Exporting video...",
                                  .description = "Rendering the timeline of scene " + std::to_string(i),
                                  .kind = NotificationKind::Info,
                                  .progress = i / 500.0,
                                  .foreground = true,
                                  .closeable = true};
        NotificationAction cancel{.label = "Cancel"};
        cancel.command = GenericCommand{.kind = CommandKind{CommandKind::RequestProjectExportVideoCancel{i}}};
        notification.actions.push_back(cancel);
        root.app.notifications[id] = notification;

        const std::string source = "source-" + std::to_string(i);
        root.app.sources[source] = Source{.id = source,
                                          .kind = SourceKind{SourceKind::Screen{false}},
                                          .name = "Display " + std::to_string(i),
                                          .status = SourceStatus::Connected,
                                          .authorized = true};
        root.app.activity.recent_projects[id] =
            RecentProject{.id = id, .name = "Project", .path = "/home/user/Quorel Projects/" + id, .last_opened_at = 1.0 * i};
    }
    return root;
}

void BM_WriteTreeText(benchmark::State& state) {
    const Root root = large_root();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = to_tree_text(root);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteTreeText);

void BM_WriteStraightText(benchmark::State& state) {
    const Root root = large_root();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = to_json_text(root);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteStraightText);

void BM_ReadFromTree(benchmark::State& state) {
    const std::string text = to_tree_text(large_root());
    for (auto _ : state) {
        auto tree = quorel_json::parse_text(text);
        auto root = from_json_tree<Root>(*tree);
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ReadFromTree);

void BM_ReadFromText(benchmark::State& state) {
    const std::string text = to_tree_text(large_root());
    for (auto _ : state) {
        auto root = from_json_text<Root>(text);
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ReadFromText);

}  // namespace
}  // namespace quorel_store
