// Splitting a script of 10,000 characters in the middle: 100 paragraphs of 100
// characters, every tenth a bullet list of two items. Each iteration splits a
// fresh copy; the copy is not timed.

#include <string>

#include <benchmark/benchmark.h>

#include "quorel_rich_text/rich_text.hpp"
#include "quorel_store/model.hpp"

namespace {

using namespace quorel_rich_text;

quorel_store::InlineNode text_of(std::string text) {
    return quorel_store::InlineNode{TextNode{std::move(text), std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
}

RichText script_of(int characters) {
    RichText script;
    const std::string words = "lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
                              "incididunt ut lab";  // 100 characters
    for (int written = 0; written < characters; written += 100) {
        ParagraphNode paragraph{{text_of(words.substr(0, 50)), text_of(words.substr(50))}};
        if ((written / 100) % 10 == 9) {
            ParagraphNode first{{text_of(words.substr(0, 50))}};
            ParagraphNode second{{text_of(words.substr(50))}};
            script.content.emplace_back(BulletListNode{{ListItemNode{{BlockNode{first}}}, ListItemNode{{BlockNode{second}}}}});
        } else {
            script.content.emplace_back(paragraph);
        }
    }
    return script;
}

void BM_SplitScript(benchmark::State& state) {
    const RichText script = script_of(static_cast<int>(state.range(0)));
    const std::uint64_t middle = content_size(script) / 2;
    for (auto _ : state) {
        state.PauseTiming();
        RichText left = script;
        state.ResumeTiming();
        auto right = split_at(left, middle);
        benchmark::DoNotOptimize(right);
    }
}

BENCHMARK(BM_SplitScript)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
