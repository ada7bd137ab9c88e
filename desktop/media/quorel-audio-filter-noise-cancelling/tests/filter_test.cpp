// The noise-cancelling node around its stages: its strength, model choice,
// mono check and pass-through reads.

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_audio_filter_noise_cancelling/filter.hpp"
#include "quorel_log_testing/capture.hpp"

namespace quorel_audio_filter_noise_cancelling {
namespace {

using quorel_audio_filter::Data;
using quorel_audio_filter::Error;
using quorel_audio_filter::ReadOutcome;

// Endless 4096-value blocks of 0.25, numbered from the last seek.
class SteadySource final : public quorel_audio_filter::AudioGraphSource {
public:
    std::expected<void, Error> seek(std::int64_t position) override {
        position_ = position;
        return {};
    }
    std::expected<ReadOutcome, Error> read(std::uint32_t channels, std::span<float> buffer) override {
        // The block size is fixed in values, not frames: two channels get 2048 frames. Positions
        // count frames, so they advance by 2048 as well.
        const std::uint64_t frames = 4096 / channels;
        std::fill_n(buffer.begin(), frames * channels, 0.25F);
        const Data data{position_, frames};
        position_ += static_cast<std::int64_t>(frames);
        return data;
    }

private:
    std::int64_t position_ = 0;
};

// Taking the log empties it, so each call returns only the warnings since the previous one and
// drops lines of other levels.
std::vector<std::string> warnings() {
    std::vector<std::string> messages;
    for (const auto& line : quorel_log::testing::captured_log().take()) {
        if (line.level == quorel_log::Level::Warn) {
            EXPECT_EQ(line.target, "quorel_audio_filter_noise_cancelling");
            messages.push_back(line.message);
        }
    }
    return messages;
}

// The log capture is shared by the tests, so it is emptied before each one; leftovers would
// otherwise count as warnings of the next test.
class NoiseCancelling : public testing::Test {
protected:
    void SetUp() override { quorel_log::testing::captured_log().take(); }

    std::shared_ptr<NoiseCancellingAudioFilter> filter() {
        return *NoiseCancellingAudioFilter::create(*models_, std::make_shared<SteadySource>());
    }

    // The model path is only stored at creation. No test here reads through the nnnoiseless stage,
    // so nothing has to exist there.
    std::expected<NoiseCancellingModels, quorel_audio_filter::Error> models_ =
        NoiseCancellingModels::create(std::nullopt, "/models/rnn");
};

TEST_F(NoiseCancelling, ModelsDefaultTheMissingPathAndShareTheirSlots) {
    ASSERT_TRUE(models_);
    EXPECT_EQ(models_->deepfilternet_path(),
              "desktop/media/quorel-audio-filter-noise-cancelling/models/deepfilternet.tar.gz");
    EXPECT_EQ(models_->nnnoiseless_path(), "/models/rnn");
    // The fixture's models were made before SetUp emptied the log.
    const auto second = NoiseCancellingModels::create("/models/df.tar.gz", std::nullopt);
    // Comparing the whole list fixes the order, DeepFilterNet first, and rules out further
    // messages.
    std::vector<std::string> infos;
    for (const auto& line : quorel_log::testing::captured_log().take()) {
        infos.push_back(line.message);
    }
    EXPECT_EQ(infos, (std::vector<std::string>{
                         "Loading DeepFilterNet model from /models/df.tar.gz",
                         "Loading NnNoiseless model from "
                         "desktop/media/quorel-audio-filter-noise-cancelling/models/nnnoiseless.rnn"}));
    // The log line says loading, but the slot is still empty: the file is read when a filter first
    // needs it.
    EXPECT_EQ(second->nnnoiseless_model()->model, nullptr);
    const NoiseCancellingModels copy = *models_;
    // Both accessors return the same slot, so a model loaded through a copy is there for the
    // original too.
    EXPECT_EQ(copy.nnnoiseless_model(), models_->nnnoiseless_model());
}

TEST_F(NoiseCancelling, ClampsTheStrengthWithAWarning) {
    const auto noise = filter();
    // A new node starts at strength 0 with nnnoiseless chosen, so it passes audio through until a
    // strength is set.
    EXPECT_EQ(noise->strength(), 0.0F);
    EXPECT_TRUE(noise->use_nnnoiseless());
    const std::string clamping = "NoiseCancellingAudioFilter strength must be between 0.0 and 1.0, clamping";
    struct Case {
        float strength;
        float stored;
        bool warned;
    };
    // Values outside the range are stored at the nearer limit, as 1.5 becomes 1.0. The limit 1.0
    // itself is valid and gives no warning.
    for (const Case& c : {Case{1.5F, 1.0F, true}, Case{-0.2F, 0.0F, true}, Case{0.5F, 0.5F, false},
                          Case{1.0F, 1.0F, false}}) {
        SCOPED_TRACE(c.strength);
        noise->set_strength(c.strength);
        EXPECT_EQ(noise->strength(), c.stored);
        EXPECT_EQ(warnings(), c.warned ? std::vector<std::string>{clamping} : std::vector<std::string>{});
    }
}

// Whether a stage runs depends on strength first and channels second, and the failing model serves
// as the sign that the stage was reached.
TEST_F(NoiseCancelling, RoutesQualityToTheDeepFilterNetStageForMonoOnly) {
    const auto noise = filter();
    noise->set_use_nnnoiseless(false);
    std::vector<float> out(8192, 0.0F);
    struct Case {
        float strength;
        std::uint32_t channels;
        bool stage;
        std::vector<std::string> warned;
    };
    const std::string mono = "NoiseCancellingAudioFilter only supports mono audio, skipping noise cancelling";
    std::int64_t position = 0;
    // 0.0499 falls just short of the 0.05 that starts the stage. Two channels warn at 0.5, where
    // cancelling was asked for, but not at 0, where there is nothing to skip.
    for (const Case& c : {Case{0.0499F, 1, false, {}}, Case{0.05F, 1, true, {}}, Case{0.5F, 2, false, {mono}},
                          Case{0.0F, 2, false, {}}}) {
        SCOPED_TRACE(testing::Message() << c.strength << " x" << c.channels);
        noise->set_strength(c.strength);
        // Each case starts at a new position, 0, 5000, 10000 and 15000, so the position reported
        // below must follow the seek and not input buffered by an earlier case.
        ASSERT_TRUE(noise->seek(position));
        const auto read = noise->read(c.channels, out);
        if (c.stage) {
            // Nothing is installed at the default archive path here.
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().message,
                      "Noise cancelling \"Quality\" needs the model deepfilternet.tar.gz in "
                      "desktop/media/quorel-audio-filter-noise-cancelling/models, which is not installed; choose "
                      "\"Speed\"");
        } else {
            EXPECT_EQ(read, ReadOutcome(Data{position, 1024}));
            // Index 1024 times channels minus one is the last interleaved value of the read, 2047
            // for two channels.
            EXPECT_EQ(out[1024 * c.channels - 1], 0.25F);
        }
        // Runs for the failing case as well: there the missing model is reported as the read's
        // error and not as a warning.
        EXPECT_EQ(warnings(), c.warned);
        position += 5000;
    }
}

// The preview's models: `Quality` without its model plays the input as it
// is, and says so once however often it is read.
TEST_F(NoiseCancelling, QualityWithoutItsModelPassesThroughWhereTheModelsSaySo) {
    // The third argument turns the missing model from a read error, as in the routing test above,
    // into pass-through.
    const auto models = NoiseCancellingModels::create("/nowhere/deepfilternet.tar.gz", "/models/rnn",
                                                      MissingModel::PassThrough);
    ASSERT_TRUE(models.has_value());
    EXPECT_FALSE(models->deepfilternet_installed());
    const auto noise = *NoiseCancellingAudioFilter::create(*models, std::make_shared<SteadySource>());
    noise->set_use_nnnoiseless(false);
    noise->set_strength(1.0F);
    std::vector<float> out(8192, 0.0F);
    // Positions advance by 1024 per read, so the input is consumed normally while the model is
    // missing.
    for (std::int64_t position : {0, 1024, 2048}) {
        EXPECT_EQ(noise->read(1, out), ReadOutcome(Data{position, 1024}));
        EXPECT_EQ(out[1023], 0.25F);
    }
    // The log is taken once after all three reads, so a warning on every read would show up here
    // as three entries.
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "Noise cancelling \"Quality\" needs the model deepfilternet.tar.gz in /nowhere, which is "
                              "not installed; choose \"Speed\": playing without noise cancelling"}));
}

TEST_F(NoiseCancelling, AModelIsInstalledWhereAFileIs) {
    // The nnnoiseless file stands in as the DeepFilterNet archive: the check looks for a regular
    // file at the path and not at its content.
    const auto installed = NoiseCancellingModels::create(QUOREL_BIN_DIR "/resources/nnnoiseless.rnn", std::nullopt);
    EXPECT_TRUE(installed->deepfilternet_installed());
    // A folder of that name is no model.
    EXPECT_FALSE(NoiseCancellingModels::create(QUOREL_BIN_DIR "/resources", std::nullopt)->deepfilternet_installed());
    EXPECT_FALSE(models_->deepfilternet_installed());
}

TEST_F(NoiseCancelling, RefusesABufferBelow1024Frames) {
    const auto noise = filter();
    // 24 values short of the 1024 needed. The strength is still 0, so the size rule applies to
    // pass-through reads too.
    std::vector<float> out(1000);
    EXPECT_EQ(noise->read(1, out).error().message,
              "Buffer is too small. Requested 1024 samples, but buffer only has size 1000");
}

}  // namespace
}  // namespace quorel_audio_filter_noise_cancelling
