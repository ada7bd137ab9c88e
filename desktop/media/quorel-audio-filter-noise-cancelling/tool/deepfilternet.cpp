/*
 * Runs the DeepFilterNet commands: band widths, a pass through the analysis and synthesis, listing
 * a model archive, generating one, and setting up the enhancer. A command gets the arguments after
 * its own name, checks them before it touches a file, and returns the process status: kUsageStatus
 * for a wrong command line, 1 through fail or fail_with, 0 on success. Files go through read_file
 * and write_file. The generator hands its options to make_dfn_models and the result to
 * dfn_archive_bytes, and extract_models is the way in for the two commands that read an archive.
 * The commands share no state.
 */
#include "deepfilternet.hpp"

#include <charconv>
#include <complex>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "dfn_models.hpp"
#include "quorel_audio_filter_noise_cancelling/deepfilternet/df_state.hpp"
#include "quorel_audio_filter_noise_cancelling/deepfilternet/enhancer.hpp"
#include "quorel_audio_filter_noise_cancelling/deepfilternet/params.hpp"
#include "quorel_log/log.hpp"

namespace quorel_nc {

namespace {

namespace deepfilternet = quorel_audio_filter_noise_cancelling::deepfilternet;

constexpr std::string_view kTarget = "quorel_nc";

template <typename T = unsigned>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "48k" parses as 48 but stops at the k, so it is refused.
    // An empty text, a value out of range and, for unsigned, a minus sign are refused by the error
    // code.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<unsigned> parse_unsigned(std::string_view text) { return parse_number<unsigned>(text); }

// Splits a library error in two: the full text goes to the log when there is a cause behind it,
// and standard output gets the short message alone, so the "error <text>" line keeps its form.
int fail_with(const deepfilternet::DfError& error) {
    if (error.cause) {
        quorel_log::error(kTarget, "{}", error.text());
    }
    return fail(error.message);
}

}  // namespace

int erb_widths(const std::vector<std::string_view>& args) {
    if (args.size() != 4) {
        return kUsageStatus;
    }
    // The four values keep the order of the command line, which is the parameter order of the
    // library call below: sample rate, transform size, band count, minimum bins per band.
    std::vector<unsigned> values;
    for (const std::string_view arg : args) {
        const auto value = parse_unsigned(arg);
        if (!value) {
            return kUsageStatus;
        }
        values.push_back(*value);
    }
    const auto widths = deepfilternet::erb_widths(values[0], values[1], values[2], values[3]);
    if (!widths) {
        return fail_with(widths.error());
    }
    for (std::size_t b = 0; b < widths->size(); ++b) {
        std::cout << (b == 0 ? "" : " ") << (*widths)[b];
    }
    std::cout << '\n';
    return 0;
}

int stft(const std::vector<std::string_view>& args) {
    std::optional<unsigned> fft_size;
    std::optional<unsigned> hop_size;
    std::optional<std::string> in_path;
    std::optional<std::string> out_path;
    if (args.size() != 8) {
        return kUsageStatus;
    }
    // Unknown names are passed over here and a repeated one overwrites the earlier value. Both are
    // still caught: there are exactly four pairs for four options, so either case leaves one
    // option unset for the check after the loop. A number that does not parse also leaves its
    // option unset.
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string_view option = args[i];
        const std::string_view value = args[i + 1];
        if (option == "--fft") {
            fft_size = parse_unsigned(value);
        } else if (option == "--hop") {
            hop_size = parse_unsigned(value);
        } else if (option == "--in") {
            in_path = std::string(value);
        } else if (option == "--out") {
            out_path = std::string(value);
        }
    }
    if (!fft_size || !hop_size || !in_path || !out_path) {
        return kUsageStatus;
    }
    // Tested before the hop count is worked out, as that divides by the hop size.
    if (*hop_size == 0) {
        return fail("hop size must be above 0");
    }
    // The band layout is not what this command shows: two bands of at least
    // one bin fit any transform of two bins or more.
    auto state = deepfilternet::DFState::create(48000, *fft_size, *hop_size, 2, 1);
    if (!state) {
        return fail_with(state.error());
    }
    std::string error;
    const auto bytes = read_file(*in_path, error);
    if (!bytes) {
        return fail(error);
    }
    // The division drops a last partial hop. With a hop of 480 samples, or 1920 bytes, a file of
    // 5000 bytes gives 2 hops: 960 samples, 3840 bytes copied, and the last 1160 bytes are left
    // out. A file shorter than one hop gives 0 hops and an empty output file.
    const std::size_t hops = bytes->size() / (sizeof(float) * *hop_size);
    std::vector<float> samples(hops * *hop_size);
    // Copied rather than cast, because a byte buffer is not an array of floats. The samples are
    // taken in the byte order of the machine.
    std::memcpy(samples.data(), bytes->data(), samples.size() * sizeof(float));
    quorel_log::info(kTarget, "Running {} hops of {} samples", hops, *hop_size);

    std::vector<float> output(samples.size());
    std::vector<std::complex<float>> spectrum(state->nb_freqs());
    const std::span<const float> input(samples);
    const std::span<float> result(output);
    // One state serves all hops in file order. The spectrum is a scratch buffer: synthesis has to
    // follow the analysis of the same hop, before the next hop overwrites it.
    for (std::size_t h = 0; h < hops; ++h) {
        state->analysis(input.subspan(h * *hop_size, *hop_size), spectrum);
        state->synthesis(spectrum, result.subspan(h * *hop_size, *hop_size));
    }
    if (!write_file(*out_path, output.data(), output.size() * sizeof(float))) {
        return fail("Could not write " + *out_path);
    }
    return 0;
}

int dfn_archive(const std::vector<std::string_view>& args) {
    if (args.size() != 1) {
        return kUsageStatus;
    }
    std::string error;
    const auto bytes = read_file(std::string(args[0]), error);
    if (!bytes) {
        return fail(error);
    }
    // Nothing is printed until the archive has been read in full, so the answer is either the
    // complete listing or a single error line.
    const auto params = deepfilternet::extract_models(*bytes);
    if (!params) {
        return fail_with(params.error());
    }
    std::cout << "enc " << params->enc.size() << "\nerb_dec " << params->erb_dec.size() << "\ndf_dec "
              << params->df_dec.size() << '\n';
    for (const auto& section : params->config.sections()) {
        for (const auto& entry : section.entries) {
            std::cout << "config " << section.name << '.' << entry.key << ' ' << entry.value << '\n';
        }
    }
    return 0;
}

int gen_dfn_archive(const std::vector<std::string_view>& args) {
    // The output path plus option pairs make an odd count, which also keeps args[i + 1] in range
    // in the loop below.
    if (args.empty() || args.size() % 2 != 1) {
        return kUsageStatus;
    }
    DfnModelOptions options;
    for (std::size_t i = 1; i < args.size(); i += 2) {
        const std::string_view option = args[i];
        const std::string_view value = args[i + 1];
        if (option == "--seed") {
            const auto seed = parse_unsigned(value);
            if (!seed) {
                return kUsageStatus;
            }
            options.seed = *seed;
        } else if (option == "--lsnr" || option == "--mask") {
            // Both options take a float, so they share the parsing and differ just in the field
            // that is set.
            const auto number = parse_number<float>(value);
            if (!number) {
                return kUsageStatus;
            }
            (option == "--lsnr" ? options.lsnr : options.mask) = *number;
        } else if (option.starts_with("--") && is_dfn_config_key(option.substr(2))) {
            // "--nb_erb 16" becomes the pair nb_erb and 16. The value is not checked here;
            // make_dfn_models checks those that size the networks. It applies the pairs in order,
            // so the last of a repeated key wins.
            options.config.emplace_back(option.substr(2), value);
        } else {
            return kUsageStatus;
        }
    }
    auto models = make_dfn_models(options);
    if (!models) {
        return fail(models.error());
    }
    auto bytes = dfn_archive_bytes(*models);
    if (!bytes) {
        return fail(bytes.error());
    }
    const std::string out(args[0]);
    if (!write_file(out, bytes->data(), bytes->size())) {
        return fail("Could not write " + out);
    }
    return 0;
}

int dfn_setup(const std::vector<std::string_view>& args) {
    if (args.empty() || args.size() % 2 != 1) {
        return kUsageStatus;
    }
    deepfilternet::DfRuntimeSettings settings;
    for (std::size_t i = 1; i < args.size(); i += 2) {
        const std::string_view option = args[i];
        const std::string_view value = args[i + 1];
        if (option == "--channels") {
            const auto channels = parse_unsigned(value);
            // Zero channels count as a wrong command line, not as a setup error.
            if (!channels || *channels == 0) {
                return kUsageStatus;
            }
            settings.channels = *channels;
        } else if (option == "--mask-reduction") {
            if (value == "none") {
                settings.mask_reduction = deepfilternet::MaskReduction::None;
            } else if (value == "max") {
                settings.mask_reduction = deepfilternet::MaskReduction::Max;
            } else if (value == "mean") {
                settings.mask_reduction = deepfilternet::MaskReduction::Mean;
            } else {
                return kUsageStatus;
            }
        } else if (option == "--atten-lim") {
            const auto limit = parse_number<float>(value);
            if (!limit) {
                return kUsageStatus;
            }
            settings.attenuation_limit_db = *limit;
        } else {
            return kUsageStatus;
        }
    }
    std::string error;
    const auto bytes = read_file(std::string(args[0]), error);
    if (!bytes) {
        return fail(error);
    }
    auto params = deepfilternet::extract_models(*bytes);
    if (!params) {
        return fail_with(params.error());
    }
    // A copy taken before the parameters are moved into the enhancer, since the config is read
    // again below for the input shapes.
    const auto config = params->config;
    auto enhancer = deepfilternet::DfEnhancer::create(std::move(*params), settings);
    if (!enhancer) {
        return fail_with(enhancer.error());
    }
    const auto conv_ch = parse_unsigned(*config.get("deepfilternet", "conv_ch"));
    std::cout << "norm_alpha " << shortest(enhancer->norm_alpha) << "\nattenuation_limit "
              << (enhancer->attenuation_limit ? shortest(*enhancer->attenuation_limit) : std::string("none"))
              << "\nlookahead " << enhancer->lookahead << "\ndelay_line " << enhancer->spectrum_delay_line.size()
              << "\nfilter_window " << enhancer->spectrum_filter_window.size() << "\nchannel_states "
              << enhancer->channel_states.size() << "\nerb_output "
              << enhancer->erb_decoder.plan().output_names().at(0) << '\n';
    const auto inputs = deepfilternet::network_inputs(settings.channels, enhancer->nb_erb, enhancer->nb_df,
                                                      conv_ch.value_or(0));
    // The first pair spells out its type so that the braced ones after it can follow; pointers
    // spare copying the lists.
    for (const auto& [network, list] : {std::pair{"enc", &inputs.enc}, {"erb_dec", &inputs.erb_dec},
                                        {"df_dec", &inputs.df_dec}}) {
        for (const auto& input : *list) {
            std::cout << "input " << network << '.' << input.name << ' '
                      << deepfilternet::streaming::render(input.fact) << '\n';
        }
    }
    return 0;
}

}  // namespace quorel_nc
