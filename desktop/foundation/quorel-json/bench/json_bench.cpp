// Parse and write throughput of a large document. The document is the file
// named by QUOREL_JSON_BENCH_FILE (bench/json_throughput.py writes a synthetic
// store snapshot there and runs this side by side with Python's json), or,
// without it, a snapshot-shaped document of about 10 MB built here.

#include <string>

#include <benchmark/benchmark.h>

#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"
#include "snapshot.hpp"

namespace {

using namespace quorel_json;

// Parsed on the first call and kept for the whole run. The benchmarks that need a tree call this
// before their timed loop, so the parse stays out of their figures.
const JsonValue& tree() {
    static const JsonValue value = *parse_text(snapshot_document());
    return value;
}

// Replays a tree through the writer interface, as generated writers call it.
void replay(Writer& w, const JsonValue& value) {
    // kind() picks the accessor that matches the stored value, which is why each result is
    // dereferenced without a test. Arrays and objects recurse, so the call depth follows the
    // nesting of the document.
    switch (value.kind()) {
        case JsonKind::Null:
            w.null();
            break;
        case JsonKind::Bool:
            w.boolean(*value.as_bool());
            break;
        case JsonKind::U64:
            w.u64(*value.as_u64());
            break;
        case JsonKind::I64:
            w.i64(*value.as_i64());
            break;
        case JsonKind::F64:
            w.f64(*value.as_f64());
            break;
        case JsonKind::String:
            w.string(*value.as_string());
            break;
        case JsonKind::Array:
            w.begin_array(value.as_array()->size());
            for (const JsonValue& element : *value.as_array()) {
                replay(w, element);
            }
            w.end_array();
            break;
        case JsonKind::Object:
            // The member count goes to the writer before any member, and each key directly
            // precedes its value: {"a":[true]} becomes begin_object(1), key("a"), begin_array(1),
            // boolean(true), end_array(), end_object().
            w.begin_object(value.as_object()->size());
            for (const auto& [name, member] : *value.as_object()) {
                w.key(name);
                replay(w, member);
            }
            w.end_object();
            break;
    }
}

void ParseText(benchmark::State& state) {
    const std::string& text = snapshot_document();
    for (auto _ : state) {
        // The result dies at the end of each pass, so freeing the tree is timed along with parsing
        // it.
        auto value = parse_text(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void WriteTreeAsText(benchmark::State& state) {
    const JsonValue& value = tree();
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text = write_text(value);
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    // Every pass writes the same tree, so the last length stands for them all. Output bytes are
    // counted, not input bytes; the two can differ when the file holds whitespace between tokens.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void WriteStraight(benchmark::State& state) {
    const JsonValue& value = tree();
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text;
        TextWriter writer(text);
        replay(writer, value);
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BuildTree(benchmark::State& state) {
    const JsonValue& value = tree();
    for (auto _ : state) {
        TreeWriter writer;
        replay(writer, value);
        JsonValue built = writer.take();
        benchmark::DoNotOptimize(built);
    }
    // No text is produced here, so the length of the source document is used, which makes the rate
    // comparable with ParseText.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot_document().size()));
}

BENCHMARK(ParseText)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteTreeAsText)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteStraight)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildTree)->Unit(benchmark::kMillisecond);

}  // namespace
