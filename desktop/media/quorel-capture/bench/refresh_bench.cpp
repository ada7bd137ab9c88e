// One refresh of the source manager with 20 windows, a microphone and a
// display, on servers of the benchmark's own (Xvfb, PulseAudio with a sine
// source), against its parts and the floor of any listing: a fresh X
// connection with one round trip. The last lines print each row's ratio to
// that floor.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>

#include "quorel_capture/microphone_source.hpp"
#include "quorel_capture/screen_source.hpp"
#include "quorel_capture/source_manager.hpp"
#include "sound_server.hpp"
#include "../tests/x_windows.hpp"

namespace {

namespace source = quorel_capture::linux::source;
namespace x11 = quorel_capture::linux::capture::screen::x11;

// Opens and drops the connection inside the timed loop, so connecting, setup and teardown count in
// the floor along with the one query. RatioReporter looks this row up by its registered name, so
// renaming the function means changing the string there too.
void BM_XRoundTrip(benchmark::State& state) {
    for (auto _ : state) {
        x11::Connection connection(xcb_connect(nullptr, nullptr));
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data->root;
        // xcb_query_tree only queues the request; waiting for its reply is what forces the round
        // trip.
        x11::Owned<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection.get(), xcb_query_tree(connection.get(), root), nullptr));
        benchmark::DoNotOptimize(tree.get());
    }
}

void BM_Microphones(benchmark::State& state) {
    for (auto _ : state) {
        auto microphones = quorel_capture::linux::capture::microphone::source::enumerate();
        if (!microphones || microphones->size() != 1) {
            state.SkipWithError("expected one microphone");
            return;
        }
    }
}

void BM_Screens(benchmark::State& state) {
    for (auto _ : state) {
        auto screens = quorel_capture::linux::capture::screen::source::enumerate();
        // 21 is the one display plus the 20 windows main creates; any other count ends the run
        // with an error, so a time is not reported for a different amount of work.
        if (!screens || screens->size() != 21) {
            state.SkipWithError("expected a display and 20 windows");
            return;
        }
    }
}

void BM_Refresh(benchmark::State& state) {
    // Lives outside the loop, so the first pass fills an empty list and later passes update one
    // that already holds the sources.
    source::SharedSourceList list;
    const auto enumerators = source::Enumerators::system();
    for (auto _ : state) {
        auto updates = source::update_sources(list, enumerators);
        // 20 windows, one display and one microphone.
        if (!updates || list.entries.size() != 22) {
            state.SkipWithError("expected 22 sources");
            return;
        }
    }
}

// All four rows share one unit because GetAdjustedRealTime returns the time in the row's own unit;
// a row registered in milliseconds would make its ratio 1000 times too small.
BENCHMARK(BM_XRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Microphones)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Screens)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Refresh)->Unit(benchmark::kMicrosecond);

// The console's rows, and each row's time over the round trip's at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // A later run of the same name replaces the earlier one.
            times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto floor = times_.find("BM_XRoundTrip");
        // With the round trip filtered out on the command line there is nothing to divide by, so
        // no ratios are printed.
        if (floor == times_.end() || floor->second <= 0) {
            return;
        }
        // Rows come in name order, the floor's own as 1; 250 us over a floor of 100 us prints 2.5.
        for (const auto& [name, time] : times_) {
            std::cout << name << " / BM_XRoundTrip: " << time / floor->second << '\n';
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Returns an error text, empty on success. It comes before the windows, which need a display
    // to be created on.
    const std::string display = quorel_gtk_test::ensure_server();
    if (!display.empty()) {
        std::cerr << display << '\n';
        return 1;
    }
    quorel_sound_test::SoundServer sound;
    if (!sound.error().empty()) {
        std::cerr << sound.error() << '\n';
        return 1;
    }
    ::setenv("PULSE_SERVER", sound.address().c_str(), 1);
    // Declared in main so that the windows last through all the benchmarks, whose counts depend on
    // them.
    quorel_capture_test::TestWindows windows;
    for (int i = 0; i < 20; ++i) {
        windows.create({.net_wm_name = "Window " + std::to_string(i), .x = static_cast<std::int16_t>(i * 10)});
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
