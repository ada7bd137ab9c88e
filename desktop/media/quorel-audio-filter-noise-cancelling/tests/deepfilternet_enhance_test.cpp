// One hop of the DeepFilterNet enhancer and the stage around it, on test
// archives whose lsnr and mask are constants.

#include <gtest/gtest.h>

#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <unistd.h>

#include "dfn_models.hpp"
#include "quorel_audio_filter_noise_cancelling/deepfilternet/filter.hpp"
#include "quorel_log_testing/capture.hpp"

namespace {

namespace dfn = quorel_audio_filter_noise_cancelling::deepfilternet;
namespace streaming = dfn::streaming;
using quorel_audio_filter::Data;
using quorel_audio_filter::ReadOutcome;

// The chosen lsnr steers which stages the enhancer runs, whatever the hop holds, so a test can
// reach each branch with one number.
quorel_nc::DfnModels models(float lsnr, float mask = 1.0f) {
    quorel_nc::DfnModelOptions options;
    options.config = {{"nb_df", "12"}, {"conv_ch", "4"}};
    options.lsnr = lsnr;
    options.mask = mask;
    return *quorel_nc::make_dfn_models(options);
}

// Each call gives a fresh enhancer with its counters at zero, so a test can read hops() and
// silent_hops as totals of its own calls.
dfn::DfEnhancer enhancer(float lsnr, dfn::DfRuntimeSettings settings = {}) {
    const auto made = models(lsnr);
    const auto bytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    auto created = dfn::DfEnhancer::create(
        dfn::DfParams{*dfn::IniDocument::parse(made.config_ini), bytes(made.enc), bytes(made.erb_dec),
                      bytes(made.df_dec)},
        settings);
    EXPECT_TRUE(created.has_value()) << created.error().text();
    return std::move(*created);
}

// Uniform noise within ±0.3, far from clipping. The same seed gives the same hop again, and
// different seeds keep hops distinct.
std::vector<float> loud_hop(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-0.3f, 0.3f);
    std::vector<float> hop(480);
    for (auto& sample : hop) {
        sample = uniform(rng);
    }
    return hop;
}

// Quiet but not zero, so an output of exact zeros can be told from a hop that was merely passed
// through.
const std::vector<float> kSilentHop(480, 1e-5f);

// Taking the log empties it, so each call reports only what came since the previous take, and
// lines of other levels are dropped with it.
std::vector<std::string> warnings() {
    std::vector<std::string> messages;
    for (const auto& line : quorel_log::testing::captured_log().take()) {
        if (line.level == quorel_log::Level::Warn) {
            messages.push_back(line.message);
        }
    }
    return messages;
}

// At lsnr 35 every silent hop adds two to the count, while a loud one leaves it at one. Once it
// stands at 6, further silent hops are skipped and report -15 instead of the model's 35. At lsnr
// -15 the count stays at zero, so all ten silent hops reach the encoder.
TEST(DfEnhancerProcess, SkipsLongSilenceOnlyWhileNoMaskIsNeeded) {
    auto loud = enhancer(35.0f);
    std::vector<float> out(480, 1.0f);
    for (const unsigned expected : {2U, 4U, 6U}) {
        EXPECT_EQ(loud.process(kSilentHop, out).value(), 35.0f);
        EXPECT_EQ(loud.silent_hops, expected);
    }
    // Noted before the skipped hops, to show that they neither run the encoder nor push a spectrum
    // into the delay line.
    const auto encoder_hops = loud.encoder.hops();
    const auto queued = loud.spectrum_delay_line.back().data;
    for (int hop = 0; hop < 3; ++hop) {
        // Refilled with ones each time, so the zeros must have been written by this very call.
        std::ranges::fill(out, 1.0f);
        EXPECT_EQ(loud.process(kSilentHop, out).value(), -15.0f);
        EXPECT_EQ(out, std::vector<float>(480, 0.0f));
    }
    EXPECT_EQ(loud.encoder.hops(), encoder_hops);
    EXPECT_EQ(loud.spectrum_delay_line.back().data, queued);
    // A loud hop resets the count and is processed.
    EXPECT_EQ(loud.process(loud_hop(1), out).value(), 35.0f);
    EXPECT_EQ(loud.silent_hops, 1U);
    EXPECT_EQ(loud.encoder.hops(), encoder_hops + 1);

    auto noisy = enhancer(-15.0f);
    for (int hop = 0; hop < 10; ++hop) {
        noisy.process(kSilentHop, out);
        EXPECT_EQ(noisy.silent_hops, 0U);
    }
    EXPECT_EQ(noisy.encoder.hops(), 10);
}

TEST(DfEnhancerProcess, ChoosesTheStagesByLsnr) {
    struct Case {
        float lsnr;
        std::int64_t erb_runs;
        std::int64_t df_runs;
    };
    // Both ends of the mask range and both upper limits belong to the stage they bound: -10 and 20
    // still run both decoders and 30 still runs the ERB decoder. 35 and -10.5 lie outside and run
    // neither.
    for (const auto& c : {Case{-10.0f, 1, 1}, Case{20.0f, 1, 1}, Case{30.0f, 1, 0}, Case{35.0f, 0, 0},
                          Case{-10.5f, 0, 0}}) {
        SCOPED_TRACE(c.lsnr);
        auto stage = enhancer(c.lsnr);
        std::vector<float> out(480);
        EXPECT_EQ(stage.process(loud_hop(2), out).value(), c.lsnr);
        EXPECT_EQ(stage.erb_decoder.hops(), c.erb_runs);
        EXPECT_EQ(stage.df_decoder.hops(), c.df_runs);
        // A mask, the zero one below the range included, starts the count.
        EXPECT_EQ(stage.silent_hops, c.lsnr > 30.0f ? 1U : 0U);
    }
}

TEST(DfEnhancerProcess, WarnsOfClippingAboveTheThreshold) {
    auto stage = enhancer(35.0f);
    std::vector<float> out(480);
    auto hop = loud_hop(3);
    // Drops whatever creating the enhancer logged, so that only the hops below count.
    quorel_log::testing::captured_log().take();
    // The other samples stay within ±0.3, so this one alone sets the peak. 0.9999 would also print
    // as 1.000, which shows that the value is compared and not its rounded text.
    hop[17] = 0.9999f;
    stage.process(hop, out);
    EXPECT_EQ(warnings(), std::vector<std::string>{});
    // Negative on purpose: the magnitude counts, and the message shows it without a sign.
    hop[17] = -1.0f;
    stage.process(hop, out);
    EXPECT_EQ(warnings(), std::vector<std::string>{"Possible clipping detected (1.000)."});
}

TEST(DfEnhancerProcess, AnAttenuationLimitOfOnePassesTheHopThrough) {
    // The model's own lsnr is 0, so the 35 returned below can't come from the network. A limit of
    // 0 dB is held as the factor 1.
    auto stage = enhancer(0.0f, {.attenuation_limit_db = 0.0f});
    ASSERT_EQ(stage.attenuation_limit, 1.0f);
    const auto hop = loud_hop(4);
    std::vector<float> out(480);
    EXPECT_EQ(stage.process(hop, out).value(), 35.0f);
    EXPECT_EQ(out, hop);
    EXPECT_EQ(stage.encoder.hops(), 0);
    // The queues moved on all the same.
    EXPECT_NE(stage.spectrum_delay_line.back().data, std::vector<float>(stage.spectrum_delay_line.back().data.size()));
    EXPECT_EQ(stage.spectrum_delay_line.size(), 7U);
}

// 481 bins make 120 groups of four and one left over, so bins 0 to 479 change and bin 480 keeps
// its value. Equal input in every bin must give equal output.
TEST(PostFilter, ChangesWholeGroupsOfFourBins) {
    const std::vector<std::complex<float>> noisy(481, {1.0f, 0.0f});
    std::vector<std::complex<float>> enhanced(481, {0.5f, 0.0f});
    dfn::apply_post_filter(noisy, enhanced, 0.02f);
    for (std::size_t i = 0; i < 480; ++i) {
        ASSERT_NE(enhanced[i], std::complex<float>(0.5f, 0.0f)) << i;
        ASSERT_EQ(enhanced[i], enhanced[0]);
    }
    EXPECT_EQ(enhanced[480], std::complex<float>(0.5f, 0.0f));
}

TEST(DeepFilter, FiltersTheLowestBinsOverTheOldestFrames) {
    // One channel, four bins, two of them filtered, order two, three frames.
    const auto frame = [](float base) {
        // Values alternate real and imaginary parts. Only bin 0 has an imaginary part, which makes
        // its product exercise the cross terms of complex multiplication.
        return streaming::Tensor{{1, 1, 1, 4, 2}, {base, 1, base + 1, 0, base + 2, 0, base + 3, 0}};
    };
    // The bases 1, 10, 100 and 1000 make it visible which frame a result came from. With order two
    // only the first two frames count, so nothing of 100 may show up.
    const std::deque<streaming::Tensor> window = {frame(1), frame(10), frame(100)};
    // W[f][i]: bin 0 takes frame 0 by 2 and frame 1 by i; bin 1 takes frame 1.
    const streaming::Tensor coefs{{1, 2, 2, 2}, {2, 0, 0, 1, 0, 0, 1, 0}};
    // Starts out filled, to show that bins 0 and 1 are replaced, not added to, while bins 2 and 3
    // keep 1002 and 1003.
    streaming::Tensor target = frame(1000);
    ASSERT_TRUE(dfn::apply_deep_filter(window, coefs, 2, 2, 4, target).has_value());
    // Bin 0: (1 + i)·2 + (10 + i)·i = 2 + 2i + 10i − 1 = 1 + 12i.
    EXPECT_EQ(target.data, (std::vector<float>{1, 12, 11, 0, 1002, 0, 1003, 0}));
    // Coefficients of the wrong shape are reported as an error.
    EXPECT_FALSE(dfn::apply_deep_filter(window, streaming::Tensor{{1}, {0}}, 2, 2, 4, target).has_value());
}

// Endless 4096-value blocks of a loud signal.
class LoudSource final : public quorel_audio_filter::AudioGraphSource {
public:
    std::expected<void, quorel_audio_filter::Error> seek(std::int64_t position) override {
        position_ = position;
        return {};
    }
    // Ignores the requested size and always writes 4096 values, so the buffer must have room for
    // them. The position seeds the noise, so a seek back yields the same block.
    std::expected<ReadOutcome, quorel_audio_filter::Error> read(std::uint32_t, std::span<float> buffer) override {
        const auto hop = loud_hop(static_cast<unsigned>(position_));
        for (std::size_t i = 0; i < 4096; ++i) {
            buffer[i] = hop[i % 480];
        }
        // Built before position_ advances, because it must name the start of this block.
        const Data data{position_, 4096};
        position_ += 4096;
        return data;
    }

private:
    std::int64_t position_ = 0;
};

TEST(DeepFilterNetFilter, ReadsTheArchiveOnceForEveryStageOfTheSlot) {
    const auto made = models(35.0f);
    const auto archive = quorel_nc::dfn_archive_bytes(made);
    ASSERT_TRUE(archive.has_value());
    // The process id keeps test processes running at the same time from sharing a file.
    const auto path = std::filesystem::temp_directory_path() / ("quorel-dfn-stage-" + std::to_string(::getpid()));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any stage opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(archive->data()),
                                                static_cast<std::streamsize>(archive->size()));
    const auto slot = std::make_shared<quorel_audio_filter_noise_cancelling::ModelSlot<dfn::DfEnhancer>>();
    quorel_audio_filter::buffer::AudioFilterBuffer buffer(std::make_shared<LoudSource>());
    std::vector<float> out(1024);

    dfn::DeepFilterNetFilter first(path, slot);
    EXPECT_EQ(first.process(buffer, 1, out, 1.0f), ReadOutcome(Data{0, 480}));
    ASSERT_NE(slot->model, nullptr);
    // With the file gone, the second stage can only succeed by using the model already in the
    // slot. Its data starts at 480 because both stages read on from the same buffer.
    std::filesystem::remove(path);
    dfn::DeepFilterNetFilter second(path, slot);
    EXPECT_EQ(second.process(buffer, 1, out, 1.0f), ReadOutcome(Data{480, 480}));
    // The slot's enhancer is never run; each stage runs its own copy.
    EXPECT_EQ(slot->model->encoder.hops(), 0);
    EXPECT_EQ(first.enhancer()->encoder.hops(), 1);

    // A new, empty slot forces a read of the deleted file. The second call must fail in the same
    // way as the first.
    dfn::DeepFilterNetFilter missing(path, std::make_shared<decltype(slot)::element_type>());
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(missing.process(buffer, 1, out, 1.0f).error().message,
                  "\"" + path.string() + "\": No such file or directory (os error 2)");
    }
}

TEST(DeepFilterNetFilter, APoisonedSlotFailsEveryCall) {
    const auto slot = std::make_shared<quorel_audio_filter_noise_cancelling::ModelSlot<dfn::DfEnhancer>>();
    slot->poisoned = true;
    quorel_audio_filter::buffer::AudioFilterBuffer buffer(std::make_shared<LoudSource>());
    // This path doesn't exist either, so the expected message shows that the poisoned flag is
    // reported ahead of any file error.
    dfn::DeepFilterNetFilter stage("/nowhere/deepfilternet.tar.gz", slot);
    std::vector<float> out(1024);
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(stage.process(buffer, 1, out, 1.0f).error().message, "Poisoned lock");
    }
}

}  // namespace
