// quorel-media decode: opens one decoder and prints what each `next` gives,
// one line a call, so that a test reads the order, times, sizes and formats.

#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "options.hpp"
#include "quorel_decode/decoder.hpp"
#include "subcommands.hpp"

namespace quorel_media_tool {

namespace {

// Without seek the decoder stays where it starts; without max it is read to its end.
struct DecodeToolOptions {
    quorel_decode::DecoderOptions decoder;
    std::optional<double> seek;
    std::optional<std::uint64_t> max;
};

// Gives nothing at the first mistake, which run_decode answers with the usage status. The path
// must come first; each option after it takes the next argument as its value, except --seek. A
// repeated option replaces its earlier value.
std::optional<DecodeToolOptions> parse_decode_options(Args args) {
    if (args.empty() || args.front().starts_with("--")) {
        return std::nullopt;
    }
    DecodeToolOptions options;
    options.decoder.path = args.front();
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view option = args[i];
        // `--seek=T` in one word, so that a negative time is not an option.
        if (option.starts_with("--seek=")) {
            // Seven is the length of "--seek=", so "--seek=-1.5" leaves "-1.5".
            options.seek = parse_number<double>(option.substr(7));
            if (!options.seek) {
                return std::nullopt;
            }
            continue;
        }
        if (i + 1 >= args.size()) {
            return std::nullopt;
        }
        // Steps over the value, so the loop goes on at the next option. A value may itself begin
        // with dashes.
        const std::string_view value = args[++i];
        bool ok = true;
        if (option == "--scale") {
            const auto scale = parse_number<float>(value);
            ok = scale.has_value();
            // The fallback never reaches the decoder: with ok false the whole result is dropped
            // below. The same goes for rate, layout and threads.
            options.decoder.video.scale = scale.value_or(1.0F);
        } else if (option == "--rate") {
            const auto rate = parse_number<std::uint32_t>(value);
            ok = rate.has_value();
            options.decoder.audio.sample_rate = rate.value_or(0);
        } else if (option == "--layout") {
            const auto layout = parse_layout(value);
            ok = layout.has_value();
            options.decoder.audio.channel_layout = layout.value_or(quorel_sample::AudioSampleChannelLayout::mono());
        } else if (option == "--formats") {
            // The list given here replaces the default formats instead of adding to them.
            options.decoder.video.formats.clear();
            std::string_view rest = value;
            while (ok) {
                const std::size_t comma = rest.find(',');
                // Without a comma left, substr takes the whole rest. "a,b" is parsed as "a" and
                // then "b", and that order is kept; a trailing comma leaves an empty name to
                // parse.
                const auto format = parse_format(rest.substr(0, comma));
                ok = format.has_value();
                if (ok) {
                    options.decoder.video.formats.push_back(*format);
                }
                if (comma == std::string_view::npos) {
                    break;
                }
                rest.remove_prefix(comma + 1);
            }
        } else if (option == "--pool") {
            options.decoder.shared_pool =
                quorel_shared_pool::ProducerPool(quorel_shared_pool::SharedPoolConfig{.name = std::string(value)});
        } else if (option == "--threads") {
            const auto threads = parse_number<std::uint32_t>(value);
            ok = threads.has_value();
            options.decoder.video.threads = threads.value_or(0);
        } else if (option == "--max") {
            options.max = parse_number<std::uint64_t>(value);
            ok = options.max.has_value();
        } else {
            ok = false;
        }
        if (!ok) {
            return std::nullopt;
        }
    }
    return options;
}

// One line for what `next` gave; false at the end.
bool print_next(quorel_decode::Decoder& decoder) {
    // There are three outcomes: an error, an empty optional for the end, or a variant holding
    // video or audio.
    auto next = decoder.next();
    if (!next) {
        // An error counts as a result and not as the end, so the caller goes on reading.
        std::cout << "error " << next.error().message << '\n';
        return true;
    }
    if (!*next) {
        std::cout << "end\n";
        return false;
    }
    if (const auto* video = std::get_if<std::shared_ptr<const quorel_sample::VideoSample>>(&**next)) {
        const quorel_time::Time time = (*video)->time();
        std::cout << fmt::format("video {} {} {}x{} {}\n", time.value, time.timescale, (*video)->width(),
                                 (*video)->height(),
                                 quorel_sample::video_sample_format_name((*video)->data()->view()->format()));
    } else {
        const auto& audio = std::get<std::shared_ptr<const quorel_sample::AudioSample>>(**next);
        const quorel_time::Time time = audio->time();
        std::cout << fmt::format("audio {} {} {} {}\n", time.value, time.timescale, audio->samples(), audio->peak());
    }
    return true;
}

}  // namespace

// Returns the usage status for bad arguments and 1 when no decoder could be made. Later errors,
// from the seek or from a read, are only printed and still end in 0, so a test has to look at the
// output.
int run_decode(Args args) {
    auto options = parse_decode_options(args);
    if (!options) {
        return kUsageStatus;
    }
    // Only the decoder's part is moved away; seek and max are still needed below.
    auto decoder = quorel_decode::create_decoder(std::move(options->decoder));
    if (!decoder) {
        std::cout << "error " << decoder.error().message << std::endl;
        return 1;
    }
    (*decoder)->diagnostics();
    std::cout << fmt::format("duration {}\n",
                             quorel_time::seconds((*decoder)->duration().value_or(quorel_time::Ticks{})));
    if (options->seek) {
        // Comes before the first read and so sets where the samples begin. After a failed seek the
        // reading goes on all the same.
        if (auto sought = (*decoder)->seek(quorel_time::ticks_from_seconds(*options->seek)); !sought) {
            std::cout << "error " << sought.error().message << '\n';
        }
    }
    std::uint64_t results = 0;
    // max counts calls, errors and the end included, and 0 reads nothing. For an input of two
    // samples, 2 prints just those; 3 also reaches the end, and the two further calls made there
    // are not counted.
    while (!options->max || results < *options->max) {
        ++results;
        if (!print_next(**decoder)) {
            // The end is reported again on every later call.
            print_next(**decoder);
            print_next(**decoder);
            break;
        }
    }
    std::cout << std::flush;
    return 0;
}

}  // namespace quorel_media_tool
