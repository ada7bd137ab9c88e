/*
 * Builds an enhancer from a model's config.ini and its three ONNX networks. The sizes are read and
 * bounded first, then the networks become streaming plans with fixed input shapes, and last come
 * the buffers and a signal state per channel. Failures come back as a DfError, and the first one
 * ends the set-up. The per-hop processing relies on the bounds enforced here for its frame indices
 * and buffer sizes, so a new size from the file has to be bounded here before it is used.
 */
#include "quorel_audio_filter_noise_cancelling/deepfilternet/enhancer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "quorel_log/log.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_audio_filter_noise_cancelling::deepfilternet {

namespace {

using streaming::Dim;
using streaming::Fact;

// Lets create name a missing section before the missing keys in it are reported one at a time.
bool has_section(const IniDocument& config, std::string_view name) {
    return std::ranges::any_of(config.sections(), [&](const auto& section) { return section.name == name; });
}

// An absent key is an error that names both section and key. A key that is present but empty
// passes here and is refused by number_of.
std::expected<std::string, DfError> text_of(const IniDocument& config, std::string_view section,
                                            std::string_view key) {
    if (const auto* value = config.get(section, key)) {
        return *value;
    }
    return std::unexpected(DfError{fmt::format("Missing key \"{}\" in section [{}] of config.ini", key, section), {}});
}

// The key's value as a number of type T; `kind` names the type in the error.
template <typename T>
std::expected<T, DfError> number_of(const IniDocument& config, std::string_view section, std::string_view key,
                                    std::string_view kind) {
    auto text = text_of(config, section, key);
    if (!text) {
        return std::unexpected(text.error());
    }
    T value{};
    // from_chars skips no spaces and stops at the first character that does not fit, so `end` has
    // to be compared with the end of the text: \"480x\" is refused. So is \"-1\" for an unsigned
    // value, and a number too large for T comes back as an error code.
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (text->empty() || error != std::errc{} || end != text->data() + text->size()) {
        return std::unexpected(
            DfError{fmt::format("Invalid {} \"{}\" for {}.{} in config.ini", kind, *text, section, key), {}});
    }
    return value;
}

std::expected<unsigned, DfError> unsigned_of(const IniDocument& config, std::string_view section,
                                             std::string_view key) {
    return number_of<unsigned>(config, section, key, "unsigned integer");
}

std::expected<float, DfError> float_of(const IniDocument& config, std::string_view section, std::string_view key) {
    return number_of<float>(config, section, key, "number");
}

// `df` first, then `deepfilternet`.
const char* section_of_either(const IniDocument& config, std::string_view key) {
    // When neither section has the key, the answer is `deepfilternet`, which is then the section
    // that the missing-key error names.
    return config.get("df", key) != nullptr ? "df" : "deepfilternet";
}

std::expected<unsigned, DfError> unsigned_of_either(const IniDocument& config, std::string_view key) {
    return unsigned_of(config, section_of_either(config, key), key);
}

// Bounds of the sizes that config.ini gives, far beyond any trained model
// (DeepFilterNet3: fft_size 960, nb_erb 32, nb_df 96, conv_ch 64, df_order 5,
// look-aheads 2) but small enough that buffers, networks and the per-hop
// work stay within reason: a size from the file is never trusted as it is.
constexpr unsigned kMaxSampleRate = 192000;
constexpr unsigned kMaxFftSize = 8192;
// 8192 / 2 + 1 = 4097, the number of bins of the largest transform allowed.
constexpr unsigned kMaxBins = kMaxFftSize / 2 + 1;
constexpr unsigned kMaxConvChannels = 1024;
constexpr unsigned kMaxDfOrder = 64;
// df_order must exceed the look-ahead, so with orders up to 64 no look-ahead above 63 could be
// accepted.
constexpr unsigned kMaxLookahead = kMaxDfOrder - 1;

DfError invalid(std::string_view section, std::string_view key, unsigned value, std::string_view why) {
    return DfError{fmt::format("Invalid {}.{} = {} in config.ini: {}", section, key, value, why), {}};
}

// Both limits are inclusive. Section and key serve only the error text.
std::expected<void, DfError> within(std::string_view section, std::string_view key, unsigned value, unsigned low,
                                    unsigned high) {
    if (value < low || value > high) {
        return std::unexpected(invalid(section, key, value, fmt::format("it must be from {} to {}", low, high)));
    }
    return {};
}

// What the set-up, the signal state and the per-hop work rely on: every size
// positive and bounded, the bands within the spectrum, and a deep filter
// longer than the look-ahead (the hop reads the frame df_order − 1 of the
// delay line and max(df_order, lookahead) − lookahead − 1 of the filter
// window).
std::expected<void, DfError> check_constants(const IniDocument& config, const DfConstants& e) {
    if (auto done = within("df", "sr", e.sr, 1, kMaxSampleRate); !done) {
        return done;
    }
    // An odd size has no real transform in kissfft, and DFState::create would refuse it too.
    if (e.fft_size < 2 || e.fft_size > kMaxFftSize || e.fft_size % 2 != 0) {
        return std::unexpected(
            invalid("df", "fft_size", e.fft_size, fmt::format("it must be an even number from 2 to {}", kMaxFftSize)));
    }
    const unsigned bins = e.fft_size / 2 + 1;
    // These limits derive from fft_size, so that size has to be checked first. The hop may be at
    // most half the transform, as overlap-add in DFState needs, and the lower limit of 2 for
    // nb_erb and nb_df avoids a division by zero where the start values of the running means are
    // spread over n − 1 steps.
    for (const auto& [key, value, low, high] : {
             std::tuple<const char*, unsigned, unsigned, unsigned>{"hop_size", e.hop_size, 1, e.fft_size / 2},
             {"min_nb_erb_freqs", e.min_nb_erb_freqs, 1, bins},
             {"nb_erb", e.nb_erb, 2, bins},
             {"nb_df", e.nb_df, 2, bins},
         }) {
        if (auto done = within("df", key, value, low, high); !done) {
            return done;
        }
    }
    // Two sizes that pass alone may still not fit together: 300 bands of at least 2 bins need 600,
    // but a transform of 960 points has 481.
    if (std::uint64_t{e.nb_erb} * e.min_nb_erb_freqs > bins) {
        return std::unexpected(invalid(
            "df", "nb_erb", e.nb_erb,
            fmt::format("{} bands of at least df.min_nb_erb_freqs = {} bins do not fit the {} bins of df.fft_size = {}",
                        e.nb_erb, e.min_nb_erb_freqs, bins, e.fft_size)));
    }
    if (auto done = within("deepfilternet", "conv_lookahead", e.conv_lookahead, 0, kMaxLookahead); !done) {
        return done;
    }
    // The key may stand in either section, so the error names the one it was read from.
    if (auto done = within(section_of_either(config, "df_lookahead"), "df_lookahead", e.df_lookahead, 0, kMaxLookahead);
        !done) {
        return done;
    }
    const char* order_section = section_of_either(config, "df_order");
    if (auto done = within(order_section, "df_order", e.df_order, 1, kMaxDfOrder); !done) {
        return done;
    }
    const unsigned lookahead = std::max(e.conv_lookahead, e.df_lookahead);
    // With df_order 2 and a look-ahead of 2, the index max(2, 2) − 2 − 1 would fall below zero and
    // wrap. Order 5 with look-ahead 2 gives frame 2.
    if (e.df_order <= lookahead) {
        return std::unexpected(invalid(
            order_section, "df_order", e.df_order,
            fmt::format("it must be greater than the look-ahead max(conv_lookahead, df_lookahead) = {}", lookahead)));
    }
    return {};
}

// The engine reports errors as plain text; this turns them into the DfError that the set-up passes
// on.
std::expected<streaming::Graph, DfError> parse(const std::vector<std::uint8_t>& bytes) {
    auto graph = streaming::Graph::parse(bytes);
    if (!graph) {
        return std::unexpected(DfError{graph.error(), {}});
    }
    return std::move(*graph);
}

// The same conversion for engine calls that return no value.
std::expected<void, DfError> engine(std::expected<void, std::string> done) {
    if (!done) {
        return std::unexpected(DfError{done.error(), {}});
    }
    return {};
}

// The shapes are assigned by position, and only then are the inputs selected by name. The lists
// from network_inputs therefore have to be in the order in which the network has its inputs.
std::expected<void, DfError> fix_inputs(streaming::Graph& graph, const std::vector<NetworkInput>& inputs) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (auto done = engine(graph.set_input_fact(i, inputs[i].fact)); !done) {
            return done;
        }
        names.push_back(inputs[i].name);
    }
    return engine(graph.select_inputs(names));
}

// A network that looks further ahead than config.ini says would need delay
// lines as long as its look-ahead (a padding of 4e9 frames ends in ONNX
// Runtime's abort) and would not line up with the spectrum the enhancer
// keeps for the configured one: refused before it is planned.
std::expected<std::shared_ptr<const streaming::Plan>, DfError> stream(streaming::Graph graph, std::string_view network,
                                                                      unsigned lookahead) {
    auto plan = std::move(graph).into_streaming(
        {lookahead, std::string(network), "config.ini's look-ahead max(conv_lookahead, df_lookahead)"});
    if (!plan) {
        return std::unexpected(DfError{plan.error(), {}});
    }
    return std::move(*plan);
}

// Used for logging only. The width pads the names into a column: 9 is the length of feat_spec, 3
// that of emb.
std::string input_lines(const std::vector<NetworkInput>& inputs, std::size_t width) {
    std::string lines;
    for (const auto& input : inputs) {
        lines += fmt::format("\n {:<{}} [{}]", input.name, width, streaming::render(input.fact));
    }
    return lines;
}

std::expected<std::shared_ptr<const streaming::Plan>, DfError> build_encoder(const std::vector<std::uint8_t>& bytes,
                                                                             const NetworkInputs& inputs,
                                                                             unsigned lookahead) {
    auto graph = parse(bytes);
    if (!graph) {
        return std::unexpected(graph.error());
    }
    quorel_log::trace(kEnhancerLogTarget, "Start init encoder.");
    quorel_log::trace(kEnhancerLogTarget, "Encoder input: {}", input_lines(inputs.enc, 9));
    TRY(fix_inputs(*graph, inputs.enc));
    // This order is a contract with encode and the decoder steps, which address the tensors by
    // index from 0 (e0) to 6 (lsnr). A change here has to be made there as well.
    TRY(engine(graph->select_outputs({"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"})));
    quorel_log::debug(kEnhancerLogTarget, "Init encoder");
    return stream(std::move(*graph), "enc.onnx", lookahead);
}

std::expected<std::shared_ptr<const streaming::Plan>, DfError> build_erb_decoder(
    const std::vector<std::uint8_t>& bytes, const NetworkInputs& inputs, const DfRuntimeSettings& settings,
    unsigned lookahead) {
    auto graph = parse(bytes);
    if (!graph) {
        return std::unexpected(graph.error());
    }
    quorel_log::trace(kEnhancerLogTarget, "Start init ERB decoder.");
    quorel_log::trace(kEnhancerLogTarget, "ERB decoder input: {}", input_lines(inputs.erb_dec, 3));
    TRY(fix_inputs(*graph, inputs.erb_dec));
    quorel_log::debug(kEnhancerLogTarget, "Init ERB decoder");
    // The reductions attach to the network's first output, whatever its name. The name is needed
    // only when a reduction is configured, but failing to get it ends the set-up in either case.
    auto mask = graph->output_name(0);
    if (!mask) {
        return std::unexpected(DfError{mask.error(), {}});
    }
    // Selected when the settings ask for no reduction; otherwise it is replaced by the name of the
    // last node added.
    std::string output = "m";
    if (settings.mask_reduction == MaskReduction::Max) {
        output = "reduce_mask_max";
        TRY(engine(graph->add_reduction(streaming::Graph::Reduction::Max, *mask, output)));
    } else if (settings.mask_reduction == MaskReduction::Mean) {
        if (auto done = engine(graph->add_reduction(streaming::Graph::Reduction::Sum, *mask, "reduce_mask_sum"));
            !done) {
            return std::unexpected(done.error());
        }
        // The mean is made of a sum and a product with 1 / channels: gains of 0.4 and 0.8 from two
        // channels give 1.2 × 0.5 = 0.6. The channel count thus becomes part of the plan, which
        // cannot be reused for a different one.
        graph->add_constant("ch", streaming::Tensor{{1, 1, 1, 1}, {1.0f / static_cast<float>(settings.channels)}});
        output = "reduce_mask_div_ch";
        graph->add_product("reduce_mask_sum", "ch", output);
    }
    // Selecting comes after the nodes have been added, since the name chosen may be one of theirs.
    TRY(engine(graph->select_outputs({output})));
    return stream(std::move(*graph), "erb_dec.onnx", lookahead);
}

std::expected<std::shared_ptr<const streaming::Plan>, DfError> build_df_decoder(const std::vector<std::uint8_t>& bytes,
                                                                                const NetworkInputs& inputs,
                                                                                unsigned lookahead) {
    auto graph = parse(bytes);
    if (!graph) {
        return std::unexpected(graph.error());
    }
    quorel_log::trace(kEnhancerLogTarget, "Start init DF decoder.");
    TRY(fix_inputs(*graph, inputs.df_dec));
    // The sole output selected, so df_coefs can take the first tensor of a run as the
    // coefficients.
    TRY(engine(graph->select_outputs({"coefs"})));
    quorel_log::debug(kEnhancerLogTarget, "Init DF decoder");
    return stream(std::move(*graph), "df_dec.onnx", lookahead);
}

// Pairs creation with the start values of the running means. After create alone those means are
// empty, and the features would go to the encoder without normalisation.
std::expected<DFState, DfError> channel_state(const DfEnhancer& enhancer) {
    auto state = DFState::create(enhancer.sr, enhancer.fft_size, enhancer.hop_size, enhancer.nb_erb,
                                 enhancer.min_nb_erb_freqs);
    if (!state) {
        return state;
    }
    TRY(state->init_norm_states(enhancer.nb_df));
    return state;
}

// The three sizes that shape the networks' inputs, bounded before any
// network is built (the spectrum's own bound follows with fft_size).
struct NetworkSizes {
    unsigned nb_erb = 0;
    unsigned nb_df = 0;
    unsigned conv_ch = 0;
};

// Reads the sizes that network_inputs needs. nb_erb and nb_df are held only against the largest
// possible spectrum here; check_constants later compares them with the bins of the configured
// fft_size.
std::expected<NetworkSizes, DfError> network_sizes(const IniDocument& config) {
    auto nb_erb = unsigned_of(config, "df", "nb_erb");
    auto nb_df = unsigned_of(config, "df", "nb_df");
    auto conv_ch = unsigned_of(config, "deepfilternet", "conv_ch");
    // Reports the first failure in the order listed. The dereferences below depend on the three
    // having been read.
    for (const auto* read : {&nb_erb, &nb_df, &conv_ch}) {
        if (!*read) {
            return std::unexpected(read->error());
        }
    }
    for (const auto& [section, key, value, low, high] : {
             std::tuple<const char*, const char*, unsigned, unsigned, unsigned>{"df", "nb_erb", *nb_erb, 2, kMaxBins},
             {"df", "nb_df", *nb_df, 2, kMaxBins},
             {"deepfilternet", "conv_ch", *conv_ch, 1, kMaxConvChannels},
         }) {
        TRY(within(section, key, value, low, high));
    }
    return NetworkSizes{*nb_erb, *nb_df, *conv_ch};
}

// Fills the constants from a table of target, section and key, then checks them together, so a
// caller never receives values that have not been checked.
std::expected<DfConstants, DfError> read_constants(const IniDocument& config) {
    DfConstants constants;
    struct Constant {
        // Points into the local `constants`, so the table must not outlive it.
        unsigned* field;
        const char* section;
        const char* key;
    };
    for (const auto& [field, section, key] : {
             Constant{&constants.sr, "df", "sr"},
             Constant{&constants.hop_size, "df", "hop_size"},
             Constant{&constants.fft_size, "df", "fft_size"},
             Constant{&constants.min_nb_erb_freqs, "df", "min_nb_erb_freqs"},
             Constant{&constants.nb_erb, "df", "nb_erb"},
             Constant{&constants.nb_df, "df", "nb_df"},
             Constant{&constants.df_order, nullptr, "df_order"},
             Constant{&constants.conv_lookahead, "deepfilternet", "conv_lookahead"},
             Constant{&constants.df_lookahead, nullptr, "df_lookahead"},
         }) {
        // A null section in the table marks a key that may stand in `df` or in `deepfilternet`.
        auto value = section != nullptr ? unsigned_of(config, section, key) : unsigned_of_either(config, key);
        if (!value) {
            return std::unexpected(value.error());
        }
        *field = *value;
    }
    TRY(check_constants(config, constants));
    return constants;
}

// The smoothing factor of the feature normalisation: given, or made from its
// time constant.
std::expected<float, DfError> read_norm_alpha(const IniDocument& config, unsigned sr, unsigned hop_size) {
    // A given factor wins, and norm_tau is then not even read, so it may be missing or malformed.
    if (config.get("df", "norm_alpha") != nullptr) {
        return float_of(config, "df", "norm_alpha");
    }
    auto tau = float_of(config, "df", "norm_tau");
    if (!tau) {
        return std::unexpected(tau.error());
    }
    return norm_alpha_from_tau(sr, hop_size, *tau);
}

// The gain that the attenuation limit leaves the noisy signal: none at 100 dB
// or more, all of it below 0.01 dB.
std::optional<float> attenuation_gain(float attenuation_limit_db) {
    // The sign is ignored: −12 and 12 dB mean the same limit.
    const float limit_db = std::abs(attenuation_limit_db);
    if (limit_db >= 100.0f) {
        return std::nullopt;
    }
    if (limit_db < 0.01f) {
        quorel_log::warn(kEnhancerLogTarget, "Attenuation limit too strong. No noise reduction will be performed");
        // process compares the gain with exactly 1 to pass the signal through, so this value must
        // not be approximated. The smallest limit that gets past this branch, 0.01 dB, gives about
        // 0.9988 and takes the normal path.
        return 1.0f;
    }
    quorel_log::debug(kEnhancerLogTarget, "Running with an attenuation limit of {:.0f} dB", limit_db);
    // An amplitude ratio: 20 dB leaves a gain of 0.1, 6 dB about 0.5.
    return std::pow(10.0f, limit_db / -20.0f);
}

// The model type, which must be DeepFilterNet3.
std::expected<std::string, DfError> model_type(const IniDocument& config) {
    // The comparison is exact, including case. Apart from the check, the name is used only in
    // messages.
    auto model = text_of(config, "train", "model");
    if (!model) {
        return std::unexpected(model.error());
    }
    if (*model == "deepfilternet2") {
        return std::unexpected(
            DfError{"DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.", {}});
    }
    if (*model != "deepfilternet3") {
        return std::unexpected(DfError{"Unsupported model type " + *model, {}});
    }
    return *model;
}

}  // namespace

// Describes the shapes the networks are fixed to; the frame axis s is the one dimension left open.
// The encoder's skip outputs shrink along the bands: with nb_erb 32 and conv_ch 64, e0 has 32
// bands, e1 has 16, e2 and e3 have 8, and emb has 32 × 64 / 4 = 512 values.
NetworkInputs network_inputs(std::uint64_t channels, unsigned nb_erb, unsigned nb_df, unsigned conv_ch) {
    const auto c = static_cast<std::int64_t>(channels);
    const auto ch = static_cast<std::int64_t>(conv_ch);
    const auto emb = static_cast<std::int64_t>(nb_erb) * ch / 4;
    const auto s = Dim::s();
    const Fact emb_fact{Dim::of(c), s, Dim::of(emb)};
    // The order within the lists matters twice: fix_inputs assigns shapes by position, and
    // erb_mask and df_coefs pass their tensors in the same order.
    return NetworkInputs{
        .enc = {{"feat_erb", {Dim::of(c), Dim::of(1), s, Dim::of(nb_erb)}},
                {"feat_spec", {Dim::of(c), Dim::of(2), s, Dim::of(nb_df)}}},
        .erb_dec = {{"emb", emb_fact},
                    {"e3", {Dim::of(c), Dim::of(ch), s, Dim::of(nb_erb / 4)}},
                    {"e2", {Dim::of(c), Dim::of(ch), s, Dim::of(nb_erb / 4)}},
                    {"e1", {Dim::of(c), Dim::of(ch), s, Dim::of(nb_erb / 2)}},
                    {"e0", {Dim::of(c), Dim::of(ch), s, Dim::of(nb_erb)}}},
        .df_dec = {{"emb", emb_fact}, {"c0", {Dim::of(c), Dim::of(ch), s, Dim::of(nb_df)}}},
    };
}

// Sets up in dependency order: sections, sizes, plans, then the enhancer's own fields, with init
// last because it reads many of them. An early return discards whatever was built before it.
std::expected<DfEnhancer, DfError> DfEnhancer::create(DfParams params, const DfRuntimeSettings& settings) {
    const auto& config = params.config;
    for (const auto* section : {"deepfilternet", "df"}) {
        if (!has_section(config, section)) {
            return std::unexpected(DfError{fmt::format("Missing section [{}] in config.ini", section), {}});
        }
    }
    // Read before the remaining constants, so an error in nb_erb, nb_df or conv_ch is reported
    // ahead of the others.
    auto sizes = network_sizes(config);
    if (!sizes) {
        return std::unexpected(sizes.error());
    }
    auto read = read_constants(config);
    if (!read) {
        return std::unexpected(read.error());
    }
    const DfConstants& constants = *read;

    const auto inputs = network_inputs(settings.channels, sizes->nb_erb, sizes->nb_df, sizes->conv_ch);
    // The networks may look ahead at most this far; `stream` passes the limit on to the planning.
    const unsigned lookahead = std::max(constants.conv_lookahead, constants.df_lookahead);
    auto encoder = build_encoder(params.enc, inputs, lookahead);
    if (!encoder) {
        return std::unexpected(encoder.error());
    }
    auto erb_decoder = build_erb_decoder(params.erb_dec, inputs, settings, lookahead);
    if (!erb_decoder) {
        return std::unexpected(erb_decoder.error());
    }
    auto df_decoder = build_df_decoder(params.df_dec, inputs, lookahead);
    if (!df_decoder) {
        return std::unexpected(df_decoder.error());
    }

    DfEnhancer enhancer{constants, streaming::RunState(std::move(*encoder)),
                        streaming::RunState(std::move(*erb_decoder)), streaming::RunState(std::move(*df_decoder))};

    // Needs the sample rate and hop that came with the constants, since a time constant is turned
    // into a factor per hop.
    auto alpha = read_norm_alpha(config, enhancer.sr, enhancer.hop_size);
    if (!alpha) {
        return std::unexpected(alpha.error());
    }
    enhancer.norm_alpha = *alpha;
    enhancer.attenuation_limit = attenuation_gain(settings.attenuation_limit_db);

    enhancer.nb_freqs = enhancer.fft_size / 2 + 1;
    // Sized for one channel; init replaces the three buffers with ones for the configured number
    // of channels.
    enhancer.spectrum_buffer = streaming::Tensor::zeros({1, 1, 1, enhancer.nb_freqs, 2});
    enhancer.feat_erb_input = streaming::Tensor::zeros({1, 1, 1, enhancer.nb_erb});
    enhancer.feat_spec_input = streaming::Tensor::zeros({1, 1, enhancer.nb_df, 2});

    auto model = model_type(config);
    if (!model) {
        return std::unexpected(model.error());
    }
    // Must be set before init, which derives the length of the filter window from it.
    enhancer.lookahead = std::max(enhancer.conv_lookahead, enhancer.df_lookahead);
    quorel_log::debug(kEnhancerLogTarget, "Running with model type {} lookahead {}", *model, enhancer.lookahead);

    // The first state is made whatever the channel count, and init adds just the ones still
    // lacking. synthesise relies on this one when it applies the band gains.
    auto first = channel_state(enhancer);
    if (!first) {
        return std::unexpected(first.error());
    }
    enhancer.channel_states.push_back(std::move(*first));
    enhancer.channels = settings.channels;
    enhancer.post_filter = settings.post_filter;
    enhancer.post_filter_beta = settings.post_filter_beta;
    enhancer.lsnr_min_db = settings.lsnr_min_db;
    enhancer.lsnr_max_erb_db = settings.lsnr_max_erb_db;
    enhancer.lsnr_max_df_db = settings.lsnr_max_df_db;
    enhancer.mask_reduction = settings.mask_reduction;
    enhancer.silent_hops = 0;
    TRY(enhancer.init());
    return enhancer;
}

// Fills the queues and buffers with silence for the current channel count. States that already
// exist are kept as they are, including their signal memories and running means, and states are
// added until there is one per channel.
std::expected<void, DfError> DfEnhancer::init() {
    const auto c = static_cast<std::int64_t>(channels);
    const std::vector<std::int64_t> spectrum{c, 1, 1, nb_freqs, 2};
    // The length sets the delay: synthesise works on frame df_order − 1, which leaves
    // conv_lookahead newer frames behind it. Order 5 and look-ahead 2 make 7 frames.
    spectrum_delay_line.assign(df_order + conv_lookahead, streaming::Tensor::zeros(spectrum));
    // Long enough for the filter's df_order taps. The larger of the two also covers a look-ahead
    // beyond the order, although check_constants does not admit one.
    spectrum_filter_window.assign(std::max(df_order, lookahead), streaming::Tensor::zeros(spectrum));
    while (channel_states.size() < channels) {
        auto state = channel_state(*this);
        if (!state) {
            return std::unexpected(state.error());
        }
        channel_states.push_back(std::move(*state));
    }
    spectrum_buffer = streaming::Tensor::zeros(spectrum);
    feat_erb_input = streaming::Tensor::zeros({c, 1, 1, nb_erb});
    feat_spec_input = streaming::Tensor::zeros({c, 1, nb_df, 2});
    return {};
}

// Computes exp(−hop / (sr × tau)) and rounds it to the fewest decimals, at least three, that leave
// it below 1. A hop of 480 at 48 kHz with tau 1 gives 0.99005, hence 0.99. With tau 100 the value
// 0.9999 would round to 1.000, so a fourth decimal is used.
std::expected<float, DfError> norm_alpha_from_tau(unsigned sr, unsigned hop_size, float tau) {
    const float dt = -static_cast<float>(hop_size) / static_cast<float>(sr);
    const float c = std::exp(dt / tau);
    // 10^10 no longer fits the 32-bit power, so the search ends at 10^9.
    std::int32_t power = 100;
    for (int k = 3; k <= 9; ++k) {
        power *= 10;
        const float scale = static_cast<float>(power);
        const float a = std::round(c * scale) / scale;
        // A factor of 1 would freeze the running means at their start values, because the current
        // hop would have no weight.
        if (a < 1.0f) {
            return a;
        }
    }
    // Reached, for example, when tau is so long that the exponential is already 1 as a float, or
    // when a negative tau pushes it above 1.
    return std::unexpected(DfError{"norm_tau gives no normalisation factor below 1", {}});
}

}  // namespace quorel_audio_filter_noise_cancelling::deepfilternet
