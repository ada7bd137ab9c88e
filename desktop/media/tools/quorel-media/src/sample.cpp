// quorel-media sample: makes one frame or audio block as a producer would,
// prints it and its packet, and keeps its pool until standard input closes
// so that another process can open the buffer.

#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio_block.hpp"
#include "options.hpp"
#include "plane_sample.hpp"
#include "quorel_json/write.hpp"
#include "quorel_sample/audio/serialization.hpp"
#include "quorel_sample/video/serialization.hpp"
#include "quorel_store/model_service_messages.hpp"
#include "quorel_store/service_messages.hpp"
#include "subcommands.hpp"

namespace quorel_media_tool {

namespace {

using quorel_sample::AudioSampleChannelLayout;
using quorel_sample::VideoSampleFormat;

struct VideoRequest {
    VideoSampleFormat format;
    std::uint32_t width;
    std::uint32_t height;
};

// `frames` counts sample frames, each with one value per channel: 480 frames in stereo are 960
// values.
struct AudioRequest {
    AudioSampleChannelLayout layout;
    std::uint32_t rate;
    std::uint64_t frames;
};

// The defaults make a zero-filled sample at time 0. `fill` and `values` must never be empty,
// because their sizes are used as divisors when the pattern repeats; parse_list keeps this by
// returning at least one item.
struct SampleOptions {
    std::string pool;
    // The empty alternative means that neither `--video` nor `--audio` was given. If both are, the
    // later one replaces the earlier.
    std::variant<std::monostate, VideoRequest, AudioRequest> kind;
    std::vector<std::uint8_t> fill{0};
    std::vector<float> values{0.0F};
    quorel_time::Time time{0, 1};
    std::vector<quorel_time::Time> retimes;
    // Keeps the sample in private memory instead of a buffer from the pool.
    bool owned = false;
};

std::optional<SampleOptions> parse_options(Args args) {
    SampleOptions options;
    // The values of the option at `i`, or none when fewer follow it.
    const auto values = [&args](std::size_t i, std::size_t count) -> std::optional<Args> {
        // The last value sits at index i + count, which must be inside the span: with 4 arguments,
        // `--video` at index 0 fits its 3 values, but at index 1 it does not.
        if (i + count >= args.size()) {
            return std::nullopt;
        }
        return args.subspan(i + 1, count);
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view option = args[i];
        bool ok = true;
        if (option == "--owned") {
            options.owned = true;
        } else if (option == "--video" || option == "--audio") {
            const auto given = values(i, 3);
            if (!given) {
                return std::nullopt;
            }
            if (option == "--video") {
                const auto format = parse_format((*given)[0]);
                const auto width = parse_number<std::uint32_t>((*given)[1]);
                const auto height = parse_number<std::uint32_t>((*given)[2]);
                // All three values must be readable before `kind` is set, since the next step
                // dereferences them.
                ok = format && width && height;
                if (ok) {
                    options.kind = VideoRequest{*format, *width, *height};
                }
            } else {
                const auto layout = parse_layout((*given)[0]);
                const auto rate = parse_number<std::uint32_t>((*given)[1]);
                const auto frames = parse_number<std::uint64_t>((*given)[2]);
                ok = layout && rate && frames;
                if (ok) {
                    options.kind = AudioRequest{*layout, *rate, *frames};
                }
            }
            // Steps over the values only; the loop's own increment steps over the option name.
            i += 3;
        } else {
            const auto given = values(i, 1);
            if (!given) {
                return std::nullopt;
            }
            const std::string_view value = (*given)[0];
            if (option == "--pool") {
                options.pool = value;
            } else if (option == "--fill") {
                const auto fill = parse_list<std::uint8_t>(value);
                ok = fill.has_value();
                // The fallback merely avoids reading an empty optional, since a failed list makes
                // the whole parse fail below.
                options.fill = fill.value_or(options.fill);
            } else if (option == "--values") {
                const auto list = parse_list<float>(value);
                ok = list.has_value();
                options.values = list.value_or(options.values);
            } else if (option == "--time" || option == "--retime") {
                const auto time = parse_time(value);
                ok = time.has_value();
                if (ok && option == "--time") {
                    options.time = *time;
                } else if (ok) {
                    // Repeats add up here in the order given, while a repeated `--time`
                    // overwrites.
                    options.retimes.push_back(*time);
                }
            } else {
                ok = false;
            }
            i += 1;
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    // A pool name is required even with `--owned`, because run_sample constructs the pool in
    // either case.
    if (options.pool.empty() || std::holds_alternative<std::monostate>(options.kind)) {
        return std::nullopt;
    }
    return options;
}

// `count` bytes of `pattern` repeated, continuing where `offset` left off.
std::vector<std::uint8_t> pattern_bytes(const std::vector<std::uint8_t>& pattern, std::size_t offset,
                                        std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        // With pattern {1,2,3}, offset 4 and count 4 the indexes are 1, 2, 0, 1, giving 2, 3, 1,
        // 2. The pattern must not be empty.
        bytes[i] = pattern[(offset + i) % pattern.size()];
    }
    return bytes;
}

// Rows packed: BGRA and RGBA one plane of 4 bytes a pixel; NV12 the luma,
// then the interleaved chroma of each 2 x 2 block at half height.
std::shared_ptr<const quorel_sample::VideoSample> private_frame(const VideoRequest& request,
                                                                const SampleOptions& options) {
    std::vector<std::pair<std::size_t, std::uint32_t>> shapes;  // rows, bytes per row
    if (request.format == VideoSampleFormat::NV12) {
        shapes.emplace_back(request.height, request.width);
        // Both halves round up so that odd sizes keep their last row and column: a 5 x 3 frame has
        // 3 luma rows of 5 bytes and 2 chroma rows of 6.
        shapes.emplace_back((request.height + 1) / 2, (request.width + 1) / 2 * 2);
    } else {
        shapes.emplace_back(request.height, request.width * 4);
    }
    std::vector<quorel_window::tool::OwnedPlane> planes;
    // Carried across the planes, so the fill pattern does not restart at the chroma: for 5 x 3 the
    // second plane begins at pattern position 15.
    std::size_t offset = 0;
    for (const auto& [rows, bytes_per_row] : shapes) {
        const std::size_t size = rows * bytes_per_row;
        planes.push_back({pattern_bytes(options.fill, offset, size), bytes_per_row});
        offset += size;
    }
    return std::make_shared<const quorel_window::tool::PlaneSample>(request.format, request.width, request.height,
                                                                    std::move(planes), options.time);
}

// Builds the interleaved values first, then either hands them over as they are or copies them into
// a pool buffer. Only the pool path can fail, and it passes on the pool's message.
std::expected<std::shared_ptr<const quorel_sample::AudioSample>, std::string> audio_block(
    const AudioRequest& request, const SampleOptions& options, const quorel_shared_pool::ProducerPool& pool) {
    std::vector<float> values(request.frames * request.layout.channels());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The list repeats over interleaved entries, not over frames: "0.5,-0.5" in stereo puts
        // 0.5 in the first channel and -0.5 in the second throughout.
        values[i] = options.values[i % options.values.size()];
    }
    if (options.owned) {
        return std::make_shared<const BlockAudioSample>(request.layout, request.rate, request.frames, options.time,
                                                        std::move(values));
    }
    // The size is in bytes: 480 stereo frames are 960 floats, or 3840 bytes.
    auto buffer = pool.allocate(values.size() * sizeof(float));
    if (!buffer) {
        return std::unexpected(buffer.error().message);
    }
    // An empty vector may have a null data pointer, which `memcpy` must not be given even for zero
    // bytes.
    if (!values.empty()) {
        std::memcpy(buffer->bytes().data(), values.data(), values.size() * sizeof(float));
    }
    // The buffer is filled before it is moved into the sample, which from then on keeps it alive.
    return std::make_shared<const BlockAudioSample>(request.layout, request.rate, request.frames, options.time,
                                                    std::move(*buffer));
}

// Serves both video and audio packets. The line is flushed at once, because the process then waits
// on its input while another one may already need the packet.
template <typename Packet>
void print_packet(const Packet& packet) {
    std::cout << "packet " << quorel_json::write_text(*quorel_store::to_message_tree(packet)) << std::endl;
}

}  // namespace

int run_sample(Args args) {
    const auto options = parse_options(args);
    if (!options) {
        return kUsageStatus;
    }
    // Declared before `kept`, so on return the sample is released first and the pool after it.
    const quorel_shared_pool::ProducerPool pool(quorel_shared_pool::SharedPoolConfig{.name = options->pool});
    // Held until the end: the buffer lives as long as its sample.
    std::shared_ptr<const void> kept;
    if (const auto* video = std::get_if<VideoRequest>(&options->kind)) {
        auto frame = private_frame(*video, *options);
        if (!options->owned) {
            // The frame is always built in private memory and then copied into the pool, so both
            // modes show the same pixels.
            auto shared = quorel_sample::video::serialization::copy_into_shared_buffer(std::move(frame), pool);
            if (!shared) {
                std::cout << "error " << shared.error().message << std::endl;
                return 1;
            }
            frame = std::move(*shared);
        }
        for (const quorel_time::Time& time : options->retimes) {
            // Each wrapper holds the sample before it, so the last `--retime` ends up outermost
            // and the chain can be of any length.
            frame = quorel_sample::video::RetimedVideoSample::create(std::move(frame), time);
        }
        frame->print();
        print_packet(quorel_sample::video::serialization::serialize(*frame));
        // A pointer to void can hold a frame or a block alike, and still destroys it as its real
        // type.
        kept = frame;
    } else {
        auto block = audio_block(std::get<AudioRequest>(options->kind), *options, pool);
        if (!block) {
            std::cout << "error " << block.error() << std::endl;
            return 1;
        }
        std::shared_ptr<const quorel_sample::AudioSample> sample = std::move(*block);
        for (const quorel_time::Time& time : options->retimes) {
            sample = quorel_sample::audio::RetimedAudioSample::create(std::move(sample), time);
        }
        // Audio prints only its packet; the `print` step above is for frames.
        print_packet(quorel_sample::audio::serialization::serialize(*sample));
        kept = sample;
    }
    std::string line;
    // Lines are read and discarded; only the end of input matters. Returning earlier would release
    // `kept`, and with it the buffer that the printed packet refers to.
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

}  // namespace quorel_media_tool
