// Commands as pages send them: the envelope of a message parsed and read, a
// command written back, and the copy the dispatch hands an effect handler.

#include <string>

#include <benchmark/benchmark.h>

#include "quorel_store/model.hpp"

namespace quorel_store {
namespace {

// Times a GenericCommand being read from text, written back to tree text and copied. Both read
// benchmarks share the loop in read_envelope and differ only in their text: one command with a
// two-segment selection, or a menu of 50 items that each nest a command. The write and copy
// benchmarks parse their input once before the loop, so reading is not part of their time.
constexpr const char* kCutRange =
    R"({"interaction":12,"kind":{"collapse":null,"kind":"project.timeline.cut_range","range":{"end":)"
    R"({"kind":"Relative","scene_id":"scene-1","scene_time":4.25},"source":"transcript","start":)"
    R"({"kind":"Relative","scene_id":"scene-1","scene_time":1.5}},"selection":[{"scene_id":"scene-1",)"
    R"("segment_id":"segment-1"},{"scene_id":"scene-1","segment_id":"segment-2"}]},"scope":)"
    R"({"kind":"Project","project_id":"project-1"},"source_window":2,"transaction":null})";

// A context menu of `items` items, each sending a command of its own.
std::string context_menu(int items) {
    std::string text = R"({"kind":{"kind":"request.context_menu.show","menu":{"items":[)";
    for (int i = 0; i < items; ++i) {
        // The comma goes before each item but the first, so no trailing comma can break the JSON;
        // with 0 items the array is simply empty.
        text += i == 0 ? "" : ",";
        text += R"({"kind":"Item","id":"item-)" + std::to_string(i) +
                R"(","label":"Move to scene","enabled":true,"primary":true,"secondary":false,)"
                R"("command":{"kind":{"kind":"project.scenes.move","scenes":["scene-)" +
                std::to_string(i) + R"("],"before":null,"after":"scene-0"}},"accelerator":null})";
    }
    // Closes the items array, the menu and the kind, so that source_window lands on the envelope
    // itself, beside the outer kind.
    return text + "]}},\"source_window\":1}";
}

void read_envelope(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        // Text to tree and tree to command are both timed, with a new tree on each pass.
        auto tree = quorel_json::parse_text(text);
        auto command = from_json_tree<GenericCommand>(*tree);
        benchmark::DoNotOptimize(command);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadCutRange(benchmark::State& state) { read_envelope(state, kCutRange); }
BENCHMARK(BM_ReadCutRange);

void BM_ReadContextMenu(benchmark::State& state) { read_envelope(state, context_menu(50)); }
BENCHMARK(BM_ReadContextMenu);

void BM_WriteCutRange(benchmark::State& state) {
    const GenericCommand command = *from_json_text<GenericCommand>(kCutRange);
    for (auto _ : state) {
        benchmark::DoNotOptimize(to_tree_text(command));
    }
}
BENCHMARK(BM_WriteCutRange);

void BM_CopyContextMenu(benchmark::State& state) {
    const GenericCommand command = *from_json_text<GenericCommand>(context_menu(50));
    for (auto _ : state) {
        // The copy lives for one pass, so the time covers destroying it as well as making it.
        GenericCommand copy = command;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyContextMenu);

}  // namespace
}  // namespace quorel_store
