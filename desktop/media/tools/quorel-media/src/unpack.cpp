// quorel-media unpack: the receiving side of `sample`. Each line is a packet
// (a video packet has a `width`), rebuilt with one consumer pool as the main
// process rebuilds the packets of its services, and serialized again. Every
// sample is kept, holding its buffer, until the input ends.

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "quorel_json/debug.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"
#include "quorel_sample/audio/serialization.hpp"
#include "quorel_sample/video/serialization.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/service_messages.hpp"
#include "subcommands.hpp"

namespace quorel_media_tool {

namespace {

// Reads packets line by line, rebuilds each as a video or audio sample, and prints a summary of
// the sample followed by the packet made by serializing it again. One `Unpacker` lives for the
// whole input, so every line shares its pool and its list of kept samples. A line that fails at
// any step yields a single "error" line and the loop goes on with the next.
template <typename Packet>
std::string packet_line(const Packet& packet) {
    return "packet " + quorel_json::write_text(*quorel_store::to_message_tree(packet));
}

template <typename Packet>
quorel_json::Result<Packet> read_packet(const quorel_json::JsonValue& tree) {
    Packet packet;
    // The callback fills `packet` by reference and `read_tree` reports the outcome, so `packet` is
    // returned only after the error check.
    auto read = quorel_json::read_tree(tree, [&packet](quorel_json::Source& source) {
        return read_json(source, packet);
    });
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return packet;
}

class Unpacker {
public:
    // The lines to print for one packet line.
    std::vector<std::string> unpack(const std::string& line) {
        auto tree = quorel_json::parse_text(line);
        if (!tree) {
            return {"error " + tree.error().to_string()};
        }
        const auto* object = tree->as_object();
        // Only an object with a `width` key is taken as video. Everything else, a bare number or
        // an array included, goes to the audio path and gets its answer there.
        if (object != nullptr && object->find("width") != nullptr) {
            return unpack_video(*tree);
        }
        return unpack_audio(*tree);
    }

private:
    std::vector<std::string> unpack_video(const quorel_json::JsonValue& tree) {
        auto packet = read_packet<quorel_store::VideoSamplePacket>(tree);
        if (!packet) {
            return {"error " + packet.error().to_string()};
        }
        auto sample = quorel_sample::video::serialization::deserialize(std::move(*packet), pool_);
        if (!sample) {
            return {"error " + sample.error().message};
        }
        // Copied, not moved: the lines below still read the sample through `sample`.
        kept_.push_back(*sample);
        return {quorel_sample::print_text(**sample),
                packet_line(quorel_sample::video::serialization::serialize(**sample))};
    }

    std::vector<std::string> unpack_audio(const quorel_json::JsonValue& tree) {
        auto packet = read_packet<quorel_store::AudioSamplePacket>(tree);
        if (!packet) {
            return {"error " + packet.error().to_string()};
        }
        auto sample = quorel_sample::audio::serialization::deserialize(std::move(*packet), pool_);
        if (!sample) {
            return {"error " + sample.error().message};
        }
        kept_.push_back(*sample);
        const auto& block = **sample;
        // The audio summary is "audio", the block's sample count, the size of its sample data,
        // then the peak.
        std::string line = "audio " + std::to_string(block.samples()) + " " +
                           std::to_string(block.data()->samples().size()) + " ";
        quorel_json::debug_f32(line, block.peak());
        return {line, packet_line(quorel_sample::audio::serialization::serialize(block))};
    }

    quorel_shared_pool::ConsumerPool pool_;
    // The `const void` element type lets audio and video samples share one list. Declared after
    // `pool_`, so it is destroyed first and lets go of the samples while the pool still exists.
    std::vector<std::shared_ptr<const void>> kept_;
};

}  // namespace

int run_unpack(Args args) {
    if (!args.empty()) {
        return kUsageStatus;
    }
    Unpacker unpacker;
    std::string line;
    while (std::getline(std::cin, line)) {
        // Skips blank lines; `\r` is in the set so that an empty line ending in CRLF counts as
        // blank too.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        for (const std::string& answer : unpacker.unpack(line)) {
            std::cout << answer << '\n';
        }
        // Flushed once per input line, so a program driving this through pipes can read the
        // answers before it sends the next packet.
        std::cout.flush();
    }
    return 0;
}

}  // namespace quorel_media_tool
