// Parsing into a tree and writing a tree back, side by side with RapidJSON
// (full-precision DOM) and simdjson on the same inputs: the 10 MB document of
// json_bench.cpp (or QUOREL_JSON_BENCH_FILE) and one command envelope. Run
// with --benchmark_enable_random_interleaving and repetitions so the rows
// share the machine's noise. Each row counts the heap allocations made per
// iteration by the code under test.

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"
#include "snapshot.hpp"

namespace {

std::atomic<std::size_t> allocation_count{0};
std::atomic<std::size_t> allocated_bytes{0};

}  // namespace

// Counting allocator for the whole binary: every global allocation passes here.
// The replaced operators pair malloc with free; GCC sees only the names.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocation_count.fetch_add(1, std::memory_order_relaxed);
    allocated_bytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quorel_json;

// RapidJSON allocates with malloc, past the operators above: its documents
// take this allocator, which counts the same way.
struct CountingMalloc {
    static constexpr bool kNeedFree = true;
    void* Malloc(std::size_t size) {
        if (size == 0) {
            return nullptr;
        }
        allocation_count.fetch_add(1, std::memory_order_relaxed);
        allocated_bytes.fetch_add(size, std::memory_order_relaxed);
        return std::malloc(size);
    }
    void* Realloc(void* p, std::size_t, std::size_t size) {
        if (size == 0) {
            std::free(p);
            return nullptr;
        }
        allocation_count.fetch_add(1, std::memory_order_relaxed);
        allocated_bytes.fetch_add(size, std::memory_order_relaxed);
        return std::realloc(p, size);
    }
    static void Free(void* p) { std::free(p); }
};

using RapidDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountingMalloc>, CountingMalloc>;

// A command envelope as a page sends it.
constexpr std::string_view kEnvelope =
    R"({"interaction":12,"kind":{"collapse":null,"kind":"project.timeline.cut_range","range":{"end":)"
    R"({"kind":"Relative","scene_id":"scene-1","scene_time":4.25},"source":"transcript","start":)"
    R"({"kind":"Relative","scene_id":"scene-1","scene_time":1.5}},"selection":[{"scene_id":"scene-1",)"
    R"("segment_id":"segment-1"},{"scene_id":"scene-1","segment_id":"segment-2"}]},"scope":)"
    R"({"kind":"Project","project_id":"project-1"},"source_window":2,"transaction":null})";

const std::string& input(std::int64_t which) {
    static const std::string envelope(kEnvelope);
    return which == 0 ? snapshot_document() : envelope;
}

// Allocations per iteration, counted across the timed loop.
class AllocationCounter {
public:
    AllocationCounter() : count_(allocation_count.load()), bytes_(allocated_bytes.load()) {}
    void report(benchmark::State& state) const {
        const auto iterations = static_cast<double>(state.iterations());
        state.counters["allocs"] = static_cast<double>(allocation_count.load() - count_) / iterations;
        state.counters["alloc_bytes"] = static_cast<double>(allocated_bytes.load() - bytes_) / iterations;
    }

private:
    std::size_t count_;
    std::size_t bytes_;
};

void label(benchmark::State& state, const std::string& text) {
    state.SetLabel(state.range(0) == 0 ? "snapshot" : "envelope");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void Parse_Quorel(benchmark::State& state) {
    const std::string& text = input(state.range(0));
    AllocationCounter counter;
    for (auto _ : state) {
        auto value = parse_text(text);
        benchmark::DoNotOptimize(value);
    }
    counter.report(state);
    label(state, text);
}

void Parse_RapidJson(benchmark::State& state) {
    const std::string& text = input(state.range(0));
    AllocationCounter counter;
    for (auto _ : state) {
        RapidDocument document;
        document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
        benchmark::DoNotOptimize(document);
    }
    counter.report(state);
    label(state, text);
}

// RapidJSON with its pool over one buffer kept across parses: the memory is
// the process's already, as it is for Quorel's kept chunks and simdjson's
// reused parser. The plain row above takes fresh memory from the heap.
void Parse_RapidJsonKeptPool(benchmark::State& state) {
    const std::string& text = input(state.range(0));
    std::vector<char> buffer(text.size() * 4 + 65536);
    AllocationCounter counter;
    for (auto _ : state) {
        rapidjson::MemoryPoolAllocator<CountingMalloc> pool(buffer.data(), buffer.size());
        RapidDocument document(&pool);
        document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
        benchmark::DoNotOptimize(document);
    }
    counter.report(state);
    label(state, text);
}

void Parse_Simdjson(benchmark::State& state) {
    const std::string& text = input(state.range(0));
    const simdjson::padded_string padded(text);
    simdjson::dom::parser parser;
    (void)parser.parse(padded);  // the parser keeps its buffers from here on
    AllocationCounter counter;
    for (auto _ : state) {
        auto element = parser.parse(padded);
        benchmark::DoNotOptimize(element);
    }
    counter.report(state);
    label(state, text);
}

void Write_Quorel(benchmark::State& state) {
    const std::string& text = input(state.range(0));
    const JsonValue value = *parse_text(text);
    std::string out;
    write_text(out, value);  // the buffer is reused from here on
    AllocationCounter counter;
    for (auto _ : state) {
        out.clear();
        write_text(out, value);
        benchmark::DoNotOptimize(out.data());
    }
    counter.report(state);
    label(state, out);
}

void Write_RapidJson(benchmark::State& state) {
    const std::string& text = input(state.range(0));
    RapidDocument document;
    document.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    rapidjson::GenericStringBuffer<rapidjson::UTF8<>, CountingMalloc> buffer;
    {
        rapidjson::Writer<decltype(buffer)> writer(buffer);
        document.Accept(writer);
    }
    AllocationCounter counter;
    for (auto _ : state) {
        buffer.Clear();
        rapidjson::Writer<decltype(buffer)> writer(buffer);
        document.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    counter.report(state);
    state.SetLabel(state.range(0) == 0 ? "snapshot" : "envelope");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.GetSize()));
}

BENCHMARK(Parse_Quorel)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Parse_RapidJson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Parse_RapidJsonKeptPool)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Parse_Simdjson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Write_Quorel)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Write_RapidJson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
