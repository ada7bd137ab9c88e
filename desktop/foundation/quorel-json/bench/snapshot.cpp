/*
 * Supplies one JSON text to the benchmarks and keeps it for the life of the process. The first
 * call either reads the whole file named by the environment variable or generates records through
 * TextWriter; later calls return the same string. Generated content depends only on loop counters,
 * so every run without a file gets the same records.
 */
#include "snapshot.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "quorel_json/write.hpp"

namespace {

using quorel_json::TextWriter;

std::string build_snapshot() {
    std::string out;
    TextWriter w(out);
    w.begin_object(1);
    w.key("medias");
    w.begin_object(0);
    // The size is tested only between records, so the last one is finished and the text ends
    // slightly past 10,000,000 bytes.
    for (int m = 0; out.size() < 10'000'000; ++m) {
        w.key("media-" + std::to_string(m));
        w.begin_object(4);
        w.key("id");
        w.string("media-" + std::to_string(m));
        w.key("status");
        w.begin_object(2);
        w.key("kind");
        w.string("Recovering");
        w.key("progress");
        w.f64(m / 7.0);
        w.end_object();
        w.key("location");
        // The quotes around the number make the writer escape characters within a string.
        w.string("/home/user/Quorel Projects/Demo.qxprojbundle/take \"" + std::to_string(m) + "\".mp4");
        w.key("tokens");
        w.begin_array(50);
        for (int t = 0; t < 50; ++t) {
            w.begin_object(3);
            w.key("text");
            w.string(" word");
            w.key("start");
            w.f64(t * 0.37);
            w.key("end");
            w.f64(t * 0.37 + 0.25);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_object();
    w.end_object();
    return out;
}

}  // namespace

const std::string& snapshot_document() {
    static const std::string text = [] {
        if (const char* path = std::getenv("QUOREL_JSON_BENCH_FILE")) {
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                throw std::runtime_error(std::string("cannot open ") + path);
            }
            return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        }
        return build_snapshot();
    }();
    return text;
}
