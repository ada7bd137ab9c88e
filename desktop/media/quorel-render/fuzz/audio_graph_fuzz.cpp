// The audio graph over any file: the first byte picks the graph's layout,
// the size of the reads and where to seek; the rest is the media file. Every
// read answers sound, the end or an error, never more values than the buffer
// holds, and the positions of sound played straight on follow each other.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quorel_render/audio/graph.hpp"

namespace {

// Enough for a few seconds of sound at any rate: the harness stays quick.
constexpr int kReads = 400;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "audio graph fuzz: %s\n", what);
    std::abort();
}

void read_on(quorel_audio_filter::AudioGraphSource& node, std::uint32_t channels, std::size_t values) {
    std::vector<float> buffer(values);
    std::int64_t next = 0;
    bool started = false;
    for (int read = 0; read < kReads; ++read) {
        auto outcome = node.read(channels, buffer);
        if (!outcome) {
            return;
        }
        const auto* data = std::get_if<quorel_audio_filter::Data>(&*outcome);
        if (data == nullptr) {
            return;
        }
        if (data->frames * channels > buffer.size()) {
            fail("a read wrote past its buffer");
        }
        if (started && data->frames > 0 && data->position < next) {
            fail("a read went back");
        }
        if (data->frames > 0) {
            next = data->position + static_cast<std::int64_t>(data->frames);
            started = true;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint8_t choice = data[0];
    const int fd = memfd_create("audio-graph-fuzz", MFD_CLOEXEC);
    if (fd < 0) {
        fail("no memory file");
    }
    if (write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
        fail("the memory file was not written");
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const auto layout = (choice & 1) != 0 ? quorel_sample::AudioSampleChannelLayout::stereo()
                                          : quorel_sample::AudioSampleChannelLayout::mono();
    const std::uint32_t channels = layout.channels();
    // Buffers of 4 to 4,096 values.
    const std::size_t values = std::size_t{1} << (2 + ((choice >> 1) & 7) + ((choice >> 1) & 7) / 2);

    // The input node alone, read in pieces of any size.
    if (auto source = quorel_render::audio::graph::GraphSource::create(path, 48000, layout)) {
        read_on(**source, channels, values);
        if ((*source)->seek(static_cast<std::int64_t>(choice >> 4) * 4800)) {
            read_on(**source, channels, values);
        }
    }
    // The whole graph, as playback and export read it.
    static const auto models =
        quorel_audio_filter_noise_cancelling::NoiseCancellingModels::create(std::nullopt, std::nullopt);
    if (models) {
        if (auto graph = quorel_render::audio::graph::AudioGraph::create(path, 48000, layout, *models, true)) {
            graph->apply_settings({.volume = -3.0F, .noise_cancelling_strength = 0.0F});
            read_on(graph->output(), channels, 4096);
            if (graph->output().seek(4800)) {
                read_on(graph->output(), channels, 4096);
            }
        }
    }
    close(fd);
    return 0;
}
