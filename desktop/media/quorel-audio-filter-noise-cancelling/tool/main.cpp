// The developer tool `quorel-nc`: the noise-cancelling stages' model files and
// frame analysis from the command line. Answers go to standard output, the log
// to standard error.
//
//   quorel-nc gen-rnn <out> [--seed N]  writes an RNNoise model file of the
//                                       classic sizes with weights random
//                                       from the seed (default 0)
//   quorel-nc rnn-check <file>          prints "ok" or "error <text>"
//   quorel-nc features --in <file>      reads raw 32-bit float mono samples
//                                       at 48 kHz and prints, per whole frame
//                                       of 480, "frame <i> silent <0|1>
//                                       period <T> gain <g>" and
//                                       "features <42 values>"
//   quorel-nc filter --in <file> --out <file> [--channels N]
//                    [--strength S] [--stage speed|quality|auto]
//                    [--default speed|quality] [--rnn PATH] [--dfn PATH]
//                                       runs the noise-cancelling node over raw
//                                       32-bit float interleaved samples at
//                                       48 kHz (1 channel, strength 1, stage
//                                       auto, default speed unless given, and
//                                       speed without a --dfn file),
//                                       printing "read <position> <frames>"
//                                       per read and "end" at the end, and
//                                       writes what it read to --out
//   quorel-nc erb-widths <sr> <fft_size> <nb_erb> <min_nb_erb_freqs>
//                                       prints the DeepFilterNet ERB band
//                                       widths
//   quorel-nc stft --fft <n> --hop <n> --in <file> --out <file>
//                                       runs every whole hop of raw 32-bit
//                                       float samples through the
//                                       DeepFilterNet analysis and straight
//                                       back through its synthesis
//   quorel-nc dfn-archive <file>        reads a DeepFilterNet model archive
//                                       and prints "enc <bytes>",
//                                       "erb_dec <bytes>", "df_dec <bytes>"
//                                       and "config <section>.<key> <value>"
//                                       per key; its log at debug level
//   quorel-nc gen-dfn-archive <out> [--seed N] [--lsnr dB] [--mask v]
//                             [--<config key> value …]
//                                       writes a small DeepFilterNet-shaped
//                                       model archive with random weights,
//                                       whose lsnr output is --lsnr (35),
//                                       ERB mask --mask (1) and coefficients
//                                       zeros
//   quorel-nc dfn-setup <archive> [--channels N]
//                       [--mask-reduction none|max|mean] [--atten-lim dB]
//                                       sets the enhancer up and prints
//                                       "<name> <value>" for norm_alpha,
//                                       attenuation_limit, lookahead,
//                                       delay_line, filter_window,
//                                       channel_states and erb_output, then
//                                       "input <network>.<name> <dims>" per
//                                       network input; its log at trace level
//
// Errors print as "error <text>" with status 1; a wrong command line prints
// the usage on standard error with status 2.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common.hpp"
#include "deepfilternet.hpp"
#include "quorel_audio_filter_noise_cancelling/filter.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/features.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/rnn.hpp"
#include "quorel_log/log.hpp"
#include "quorel_log/logger/terminal.hpp"
#include "quorel_sys/error_text.hpp"

namespace {

namespace nnnoiseless = quorel_audio_filter_noise_cancelling::nnnoiseless;

constexpr std::string_view kTarget = "quorel_nc";
using quorel_nc::kUsageStatus;
constexpr std::string_view kUsage =
    "usage: quorel-nc gen-rnn <out> [--seed N] | quorel-nc rnn-check <file> | quorel-nc features --in <file> | "
    "quorel-nc filter --in <file> --out <file> [--channels N] [--strength S] [--stage speed|quality|auto] "
    "[--default speed|quality] [--rnn PATH] [--dfn PATH]"
    " | quorel-nc erb-widths <sr> <fft_size> <nb_erb> <min_nb_erb_freqs>"
    " | quorel-nc stft --fft <n> --hop <n> --in <file> --out <file> | quorel-nc dfn-archive <file>";
// The stage's scale of the −1..1 samples.
constexpr float kSampleScale = 32767.0f;

using quorel_nc::fail;
using quorel_nc::read_file;
using quorel_nc::shortest;

int gen_rnn(const std::vector<std::string_view>& args) {
    std::uint64_t seed = 0;
    if (args.size() == 3 && args[1] == "--seed") {
        const auto [end, error] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), seed);
        if (error != std::errc{} || end != args[2].data() + args[2].size()) {
            return kUsageStatus;
        }
    } else if (args.size() != 1) {
        return kUsageStatus;
    }
    const std::string path(args[0]);
    const std::vector<std::uint8_t> bytes = nnnoiseless::rnn::to_bytes(nnnoiseless::rnn::random_model(seed));
    if (!quorel_nc::write_file(path, bytes.data(), bytes.size())) {
        return fail("Could not write " + path);
    }
    quorel_log::info(kTarget, "Wrote a model of {} bytes with seed {} to {}", bytes.size(), seed, path);
    return 0;
}

int rnn_check(const std::vector<std::string_view>& args) {
    if (args.size() != 1) {
        return kUsageStatus;
    }
    std::string error;
    const auto bytes = read_file(std::string(args[0]), error);
    if (!bytes) {
        return fail(error);
    }
    const auto model = nnnoiseless::rnn::RnnModel::from_bytes(*bytes);
    if (!model) {
        return fail(model.error().message);
    }
    std::cout << "ok\n";
    return 0;
}

int features(const std::vector<std::string_view>& args) {
    if (args.size() != 2 || args[0] != "--in") {
        return kUsageStatus;
    }
    std::string error;
    const auto bytes = read_file(std::string(args[1]), error);
    if (!bytes) {
        return fail(error);
    }
    const std::size_t frames = bytes->size() / (sizeof(float) * nnnoiseless::FRAME_SIZE);
    quorel_log::info(kTarget, "Analysing {} frames", frames);
    const auto state = std::make_unique<nnnoiseless::features::FeatureState>();
    std::array<float, nnnoiseless::FRAME_SIZE> frame{};
    for (std::size_t index = 0; index < frames; ++index) {
        std::memcpy(frame.data(), bytes->data() + index * sizeof(frame), sizeof(frame));
        for (float& sample : frame) {
            sample *= kSampleScale;
        }
        nnnoiseless::features::push_frame(*state, frame);
        const bool silent = nnnoiseless::features::compute_frame_features(*state);
        std::cout << "frame " << index << " silent " << (silent ? 1 : 0) << " period " << state->pitch.last_period
                  << " gain " << shortest(state->pitch.last_gain) << "\nfeatures";
        for (const float value : state->feature_vector) {
            std::cout << ' ' << shortest(value);
        }
        std::cout << '\n';
    }
    return 0;
}

// Serves samples from memory the way a segment's source does: blocks of up to
// 4096 values from the last seek on.
class SampleSource final : public quorel_audio_filter::AudioGraphSource {
public:
    SampleSource(std::vector<float> samples, std::uint32_t channels)
        : samples_(std::move(samples)), channels_(channels) {}

    std::expected<void, quorel_audio_filter::Error> seek(std::int64_t position) override {
        if (position < 0) {
            return std::unexpected(quorel_audio_filter::Error{"Cannot seek before the start"});
        }
        position_ = static_cast<std::uint64_t>(position);
        return {};
    }

    std::expected<quorel_audio_filter::ReadOutcome, quorel_audio_filter::Error> read(std::uint32_t channels,
                                                                                     std::span<float> buffer) override {
        if (channels != channels_) {
            return std::unexpected(quorel_audio_filter::Error{"The input has " + std::to_string(channels_) +
                                                              " channels, not " + std::to_string(channels)});
        }
        const std::uint64_t total = samples_.size() / channels_;
        if (position_ >= total) {
            return quorel_audio_filter::End{};
        }
        const std::uint64_t frames =
            std::min({total - position_, kBlockValues / channels_, std::uint64_t{buffer.size() / channels_}});
        std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(position_ * channels_), frames * channels_,
                    buffer.begin());
        const quorel_audio_filter::Data data{static_cast<std::int64_t>(position_), frames};
        position_ += frames;
        return data;
    }

private:
    static constexpr std::uint64_t kBlockValues = 4096;

    std::vector<float> samples_;
    std::uint32_t channels_;
    std::uint64_t position_ = 0;
};

// The options of `filter`, each once; false for an unknown or repeated one.
bool parse_options(const std::vector<std::string_view>& args, std::map<std::string_view, std::string>& options) {
    static constexpr std::array<std::string_view, 8> kNames = {"--in",    "--out",     "--channels", "--strength",
                                                               "--stage", "--default", "--rnn",      "--dfn"};
    if (args.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (std::find(kNames.begin(), kNames.end(), args[i]) == kNames.end() ||
            !options.emplace(args[i], args[i + 1]).second) {
            return false;
        }
    }
    return options.contains("--in") && options.contains("--out");
}

template <typename Number>
bool parse_number(const std::string& text, Number& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

int filter(const std::vector<std::string_view>& args) {
    namespace nc = quorel_audio_filter_noise_cancelling;
    std::map<std::string_view, std::string> options;
    if (!parse_options(args, options)) {
        return kUsageStatus;
    }
    const auto option = [&](std::string_view name, std::string fallback) {
        const auto found = options.find(name);
        return found == options.end() ? fallback : found->second;
    };
    std::uint32_t channels = 1;
    float strength = 1.0f;
    const std::string stage = option("--stage", "auto");
    const std::string fallback = option("--default", "speed");
    if (!parse_number(option("--channels", "1"), channels) || channels == 0 ||
        !parse_number(option("--strength", "1"), strength) ||
        (stage != "speed" && stage != "quality" && stage != "auto") || (fallback != "speed" && fallback != "quality")) {
        return kUsageStatus;
    }

    std::string error;
    const auto bytes = read_file(options["--in"], error);
    if (!bytes) {
        return fail(error);
    }
    if (bytes->size() % (sizeof(float) * channels) != 0) {
        return fail("The input is not a whole number of frames of " + std::to_string(channels) + " channels");
    }
    std::vector<float> samples(bytes->size() / sizeof(float));
    std::memcpy(samples.data(), bytes->data(), bytes->size());
    std::ofstream out(options["--out"], std::ios::binary | std::ios::trunc);
    if (!out) {
        return fail("Could not write " + options["--out"] + ": " + quorel_sys::errno_text(errno));
    }

    const auto optional_path = [&](std::string_view name) -> std::optional<std::filesystem::path> {
        const auto found = options.find(name);
        return found == options.end() ? std::nullopt : std::optional<std::filesystem::path>(found->second);
    };
    const auto models = nc::NoiseCancellingModels::create(optional_path("--dfn"), optional_path("--rnn"));
    if (!models) {
        return fail(models.error().message);
    }
    const auto node =
        nc::NoiseCancellingAudioFilter::create(*models, std::make_shared<SampleSource>(std::move(samples), channels));
    if (!node) {
        return fail(node.error().message);
    }
    (*node)->set_strength(strength);
    // As the audio graph does: `auto` cannot take a DeepFilterNet stage whose
    // model is not installed.
    const std::string automatic = models->deepfilternet_installed() ? fallback : "speed";
    (*node)->set_use_nnnoiseless((stage == "auto" ? automatic : stage) == "speed");

    std::vector<float> buffer(8192);
    while (true) {
        const auto read = (*node)->read(channels, buffer);
        if (!read) {
            return fail(read.error().message);
        }
        const auto* data = std::get_if<quorel_audio_filter::Data>(&*read);
        if (data == nullptr) {
            break;
        }
        std::cout << "read " << data->position << ' ' << data->frames << '\n';
        out.write(reinterpret_cast<const char*>(buffer.data()),
                  static_cast<std::streamsize>(data->frames * channels * sizeof(float)));
    }
    out.close();
    if (!out) {
        return fail("Could not write " + options["--out"]);
    }
    std::cout << "end\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using quorel_log::logger::terminal::ColorStream;
    using quorel_log::logger::terminal::TerminalLogger;
    // The model archive's records that matter (its identifier) are debug ones.
    const std::string_view command = argc > 1 ? argv[1] : "";
    const auto level = command == "dfn-setup"     ? quorel_log::LevelFilter::Trace
                       : command == "dfn-archive" ? quorel_log::LevelFilter::Debug
                                                  : quorel_log::LevelFilter::Info;
    static_cast<void>(quorel_log::set_logger(std::make_unique<TerminalLogger>(
        level, "quorel-nc", ColorStream(STDERR_FILENO, false), ColorStream(STDERR_FILENO, false))));
    quorel_log::set_max_level(level);

    const std::vector<std::string_view> args(argv + 1, argv + argc);
    int status = kUsageStatus;
    if (!args.empty()) {
        const std::vector<std::string_view> rest(args.begin() + 1, args.end());
        if (args[0] == "gen-rnn") {
            status = gen_rnn(rest);
        } else if (args[0] == "rnn-check") {
            status = rnn_check(rest);
        } else if (args[0] == "features") {
            status = features(rest);
        } else if (args[0] == "filter") {
            status = filter(rest);
        } else if (args[0] == "erb-widths") {
            status = quorel_nc::erb_widths(rest);
        } else if (args[0] == "stft") {
            status = quorel_nc::stft(rest);
        } else if (args[0] == "dfn-archive") {
            status = quorel_nc::dfn_archive(rest);
        } else if (args[0] == "gen-dfn-archive") {
            status = quorel_nc::gen_dfn_archive(rest);
        } else if (args[0] == "dfn-setup") {
            status = quorel_nc::dfn_setup(rest);
        }
    }
    if (status == kUsageStatus) {
        std::cerr << kUsage << '\n';
    }
    std::cout.flush();
    quorel_log::flush();
    return status;
}
