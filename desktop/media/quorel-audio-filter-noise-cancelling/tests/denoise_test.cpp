// The RNNoise stage inside the noise-cancelling node: its frames, its mixing
// with the dry signal, its state, and the model slot it shares with the other
// filters of a renderer.

#include "quorel_audio_filter_noise_cancelling/nnnoiseless/denoise.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_audio_filter_noise_cancelling/filter.hpp"
#include "quorel_audio_filter_noise_cancelling/nnnoiseless/rnn.hpp"
#include "support/noisy_speech.hpp"

namespace quorel_audio_filter_noise_cancelling {
namespace {

using nnnoiseless::FRAME_SIZE;
using nnnoiseless::NB_BANDS;
using quorel_audio_filter::Data;
using quorel_audio_filter::End;
using quorel_audio_filter::Error;
using quorel_audio_filter::ReadOutcome;

// A tone with a faster ripple over it, loud enough to be analysed as speech.
std::vector<float> noisy(std::size_t frames) {
    // The values depend on the index alone, so filters given the same length hear identical audio
    // and their outputs can be compared exactly. The amplitudes add up to at most 0.37, well
    // inside full scale.
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto t = static_cast<float>(i);
        samples[i] = 0.3F * std::sin(t * 0.03F) + 0.05F * std::sin(t * 1.3F) + 0.02F * std::sin(t * 0.37F);
    }
    return samples;
}

// Mono samples from memory in blocks of up to 4096, from the last seek on.
class MemorySource final : public quorel_audio_filter::AudioGraphSource {
public:
    explicit MemorySource(std::vector<float> samples) : samples_(std::move(samples)) {}

    // A position past the last sample is accepted here; the read that follows reports the end.
    std::expected<void, Error> seek(std::int64_t position) override {
        position_ = static_cast<std::size_t>(position);
        return {};
    }
    // The channel count is ignored because one value counts as one frame, which holds for mono
    // only.
    std::expected<ReadOutcome, Error> read(std::uint32_t /*channels*/, std::span<float> buffer) override {
        if (position_ >= samples_.size()) {
            return End{};
        }
        // The last block may be shorter than asked for: 780 samples come as one block of 780, and
        // the next read gives End.
        const std::size_t frames = std::min({samples_.size() - position_, std::size_t{4096}, buffer.size()});
        std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(position_), frames, buffer.begin());
        // The block is stamped with its start, so this has to come before position_ moves on.
        const Data data{static_cast<std::int64_t>(position_), frames};
        position_ += frames;
        return data;
    }

private:
    std::vector<float> samples_;
    std::size_t position_ = 0;
};

// Gives each test its own folder with a freshly written model, so a test may delete or replace the
// file without touching another.
class Denoising : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place. It needs a writable string, and pattern
        // holds the real folder name only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "quorel-denoise-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        model_path_ = folder_ / "nnnoiseless.rnn";
        write_model(model_path_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    void write_model(const std::filesystem::path& path) const {
        // The stream is a temporary that closes at the end of its statement, so the whole file is
        // on disk when this returns and a read straight after can load it.
        const auto bytes = nnnoiseless::rnn::to_bytes(nnnoiseless::rnn::random_model(3));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Creating models does not open the file: a path that does not exist yet is accepted, and the
    // error comes from the first read that needs it. Separate calls give separate slots, while
    // filters made from one result share theirs.
    NoiseCancellingModels models(const std::filesystem::path& rnn) const {
        return *NoiseCancellingModels::create(std::nullopt, rnn);
    }

    static std::shared_ptr<NoiseCancellingAudioFilter> filter(const NoiseCancellingModels& models,
                                                              std::vector<float> samples, float strength) {
        // Each filter gets a source of its own, so filters that share a model still advance
        // through the audio independently.
        auto node = *NoiseCancellingAudioFilter::create(models, std::make_shared<MemorySource>(std::move(samples)));
        node->set_strength(strength);
        return node;
    }

    // The first 480 values of each of `reads` reads.
    static std::vector<float> frames(NoiseCancellingAudioFilter& node, std::size_t reads) {
        std::vector<float> out;
        std::vector<float> buffer(8192);
        for (std::size_t i = 0; i < reads; ++i) {
            const auto read = node.read(1, buffer);
            // A fatal assertion cannot be used in a function that returns a value. After a failed
            // read the loop goes on and appends whatever the buffer holds, so the result has the
            // expected length even then.
            EXPECT_TRUE(read && std::holds_alternative<Data>(*read)) << (read ? "end" : read.error().message);
            // Takes a full frame whatever count the read reported, so callers keep to whole frames
            // of input and to strengths that reach the stage; a pass-through read reports 1024
            // frames, of which 544 would be lost.
            out.insert(out.end(), buffer.begin(), buffer.begin() + FRAME_SIZE);
        }
        return out;
    }

    std::filesystem::path folder_;
    std::filesystem::path model_path_;
};

// From 0.99 up the output is the network's alone, bit for bit the same as at 1.0. Below that the
// dry signal is blended in.
TEST_F(Denoising, MixesTheDryFrameOfThePreviousReadBelowStrength099) {
    const NoiseCancellingModels shared = models(model_path_);
    const std::vector<float> input = noisy(480 * 20);
    const std::vector<float> wet = frames(*filter(shared, input, 1.0F), 20);
    EXPECT_EQ(frames(*filter(shared, input, 0.99F), 20), wet);
    // A spoken signal: the network changed it.
    EXPECT_GT(std::abs(wet[480 * 10] - input[480 * 9]), 1e-4F);
    // 0.98 sits just under the limit for mixing, and 0.05 is the lowest strength that still
    // reaches a stage instead of passing the input through.
    for (const float strength : {0.98F, 0.5F, 0.05F}) {
        SCOPED_TRACE(strength);
        const std::vector<float> mixed = frames(*filter(shared, input, strength), 20);
        for (std::size_t i = 0; i < mixed.size(); ++i) {
            // The wet signal is one frame late, so the dry one has to be delayed equally: output
            // 480 pairs with input 0, and the first 480 outputs pair with silence.
            const float dry = i < FRAME_SIZE ? 0.0F : input[i - FRAME_SIZE];
            // Exact equality holds only while the stage computes the blend as this same
            // expression; a rearranged formula could round differently.
            ASSERT_EQ(mixed[i], wet[i] * strength + dry * (1.0F - strength)) << i;
        }
    }
}

TEST_F(Denoising, AShortLastFrameIsPaddedAndWrittenWhole) {
    // 780 samples make one full frame of 480 and a rest of 300.
    const auto node = filter(models(model_path_), noisy(780), 1.0F);
    // NaN marks the values that a read leaves untouched.
    std::vector<float> buffer(1024, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(node->read(1, buffer), ReadOutcome(Data{0, 480}));
    // The first read overwrote the marks in its frame, so they are set again before the short one.
    std::fill(buffer.begin(), buffer.end(), std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(node->read(1, buffer), ReadOutcome(Data{480, 300}));
    // Only 300 frames are reported, yet all 480 values are written and the one after them is not.
    // A caller's buffer needs room for the whole frame.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + FRAME_SIZE, [](float v) { return std::isfinite(v); }));
    EXPECT_TRUE(std::isnan(buffer[FRAME_SIZE]));
    EXPECT_EQ(node->read(1, buffer), ReadOutcome(End{}));
}

TEST_F(Denoising, GainsFallByNoMoreThanAFactorOf06PerFrame) {
    std::array<float, NB_BANDS> last{};
    std::array<float, NB_BANDS> gains{};
    gains.fill(1.0F);
    // With zeros as the previous gains the floor is 0, so the gains of 1 pass unchanged and become
    // the starting point for the falls below.
    nnnoiseless::floor_gains(gains, last);
    EXPECT_EQ(last[4], 1.0F);
    // Each pass asks for 0 and gets 0.6 of the gain before: 1 gives 0.6, then 0.36, then 0.216.
    for (const float expected : {0.6F, 0.36F, 0.216F}) {
        gains.fill(0.0F);
        // A NaN gain has to end up at the floor like a zero; if it were stored in last, it would
        // spoil the floor of the following frames.
        gains[7] = std::numeric_limits<float>::quiet_NaN();
        gains[9] = 0.9F;
        nnnoiseless::floor_gains(gains, last);
        EXPECT_FLOAT_EQ(gains[0], expected);
        EXPECT_FLOAT_EQ(gains[7], expected);
        EXPECT_EQ(gains[9], 0.9F);
        // This also proves that no NaN is left, since NaN never compares equal to itself.
        EXPECT_EQ(last, gains);
        // Puts band 9 back to the low gain of band 0, so the next pass sees it jump from 0.6 to
        // 0.9 at once. Only falls are limited, not rises.
        last[9] = last[0];
    }
}

TEST_F(Denoising, SilentFramesLeaveTheGainsAndTheNetworkAlone) {
    const auto model = nnnoiseless::rnn::random_model(3);
    const auto denoiser = nnnoiseless::FrameDenoiser::from_model(model);
    std::array<float, FRAME_SIZE> out{};
    std::array<float, FRAME_SIZE> loud{};
    const std::vector<float> signal = noisy(FRAME_SIZE);
    // The frame denoiser is driven directly here, with samples scaled to the 16-bit range instead
    // of −1 to 1.
    std::transform(signal.begin(), signal.end(), loud.begin(), [](float v) { return v * 32767.0F; });
    // One loud frame moves the gains away from their initial zeros; otherwise finding them
    // unchanged later would prove nothing.
    denoiser->process_frame(out, loud);
    EXPECT_NE(denoiser->last_gains(), (std::array<float, NB_BANDS>{}));
    // The high-pass filter rings on for some frames before the zeros are
    // analysed as silent: the network's voice probability is then exactly 0.
    const std::array<float, FRAME_SIZE> silence{};
    int frames = 0;
    while (denoiser->process_frame(out, silence) != 0.0F) {
        // Bounds the wait: the test fails at the hundredth frame that still has a probability
        // other than 0.
        ASSERT_LT(++frames, 100);
    }
    // Plain auto takes copies, so the later comparisons are against these values and not against
    // the live state.
    const auto gains = denoiser->last_gains();
    const auto state = denoiser->rnn().denoise_gru_state;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(denoiser->process_frame(out, silence), 0.0F);
    }
    EXPECT_EQ(denoiser->last_gains(), gains);
    EXPECT_EQ(denoiser->rnn().denoise_gru_state, state);
}

TEST_F(Denoising, AMissingModelFailsEveryReadUntilItAppears) {
    const NoiseCancellingModels shared = models(folder_ / "later.rnn");
    const auto node = filter(shared, noisy(4800), 1.0F);
    std::vector<float> buffer(8192);
    const std::string quoted = "\"" + (folder_ / "later.rnn").string() + "\": ";
    // The second read fails with the same message, so the first failure does not block the slot.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(node->read(1, buffer).error().message, quoted + "No such file or directory (os error 2)");
    }
    // The same filter below the threshold reads as ever.
    node->set_strength(0.0F);
    // Position 0 shows that the two failed reads consumed no input.
    EXPECT_EQ(node->read(1, buffer), ReadOutcome(Data{0, 1024}));
    // Opening the stream creates an empty file, which turns the error from a missing file into
    // unreadable content.
    std::ofstream(folder_ / "later.rnn").close();
    node->set_strength(1.0F);
    EXPECT_EQ(node->read(1, buffer).error().message, quoted + "Could not load model from bytes");
    // A failed parse leaves the slot empty, so the next read tries the file again.
    EXPECT_EQ(shared.nnnoiseless_model()->model, nullptr);
    write_model(folder_ / "later.rnn");
    // The same filter recovers without being rebuilt and carries on after the 1024 frames that
    // passed through.
    EXPECT_EQ(node->read(1, buffer), ReadOutcome(Data{1024, 480}));
}

TEST_F(Denoising, FiltersOfOneRendererReadTheModelOnce) {
    const NoiseCancellingModels shared = models(model_path_);
    const std::vector<float> input = noisy(4800);
    const auto first = filter(shared, input, 1.0F);
    const std::vector<float> expected = frames(*first, 3);
    ASSERT_NE(shared.nnnoiseless_model()->model, nullptr);
    // With the file gone, the second filter can get its model only from the shared slot.
    std::filesystem::remove(model_path_);
    const auto second = filter(shared, input, 1.0F);
    // Equal output also shows that the filters share the weights but not the running state, which
    // the first had already advanced by three frames.
    EXPECT_EQ(frames(*second, 3), expected);
    // Another renderer reads it for itself.
    std::vector<float> buffer(8192);
    // New models come with an empty slot, so this read has to go to the deleted file and fails.
    EXPECT_FALSE(filter(models(model_path_), input, 1.0F)->read(1, buffer));
}

TEST_F(Denoising, APoisonedSlotFailsEveryFilterWithoutAModel) {
    const NoiseCancellingModels shared = models(model_path_);
    const auto loaded = filter(shared, noisy(4800), 1.0F);
    const auto fresh = filter(shared, noisy(4800), 1.0F);
    std::vector<float> buffer(8192);
    // This filter obtains its model before the slot is poisoned; the fresh one has not read yet.
    ASSERT_TRUE(loaded->read(1, buffer));
    // Another filter's load failed half-way while it held the slot.
    EXPECT_THROW(shared.nnnoiseless_model()->hold([](auto&) { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_EQ(fresh->read(1, buffer).error().message, "Poisoned lock");
    // Poisoning is lasting, unlike a missing file: the second attempt fails in the same way.
    EXPECT_EQ(fresh->read(1, buffer).error().message, "Poisoned lock");
    // A filter that already has its model does not go back to the slot, so it continues with its
    // second frame.
    EXPECT_EQ(loaded->read(1, buffer), ReadOutcome(Data{480, 480}));
}

TEST_F(Denoising, KeepsItsStateAcrossSeeksAndPassThrough) {
    const NoiseCancellingModels shared = models(model_path_);
    const std::vector<float> input = noisy(480 * 12);
    // Straight through: frames 0..5, then frames 0..5 again.
    const auto straight = filter(shared, input, 1.0F);
    std::vector<float> expected = frames(*straight, 6);
    // Seeking moves the input but does not reset the network, so the second run over the same
    // frames starts from the state the first one left.
    ASSERT_TRUE(straight->seek(0));
    const std::vector<float> again = frames(*straight, 6);
    // A fresh state gives something else for the same audio.
    ASSERT_NE(again, expected);

    const auto node = filter(shared, input, 1.0F);
    EXPECT_EQ(frames(*node, 6), expected);
    node->set_strength(0.0F);
    std::vector<float> buffer(8192);
    // Reads pass-through audio between the two runs. Had it been fed to the network, the last
    // comparison would differ from the run without it.
    ASSERT_TRUE(node->read(1, buffer));
    ASSERT_TRUE(node->seek(0));
    node->set_strength(1.0F);
    EXPECT_EQ(frames(*node, 6), again);
}

TEST_F(Denoising, RefusesMoreThanOneChannel) {
    // The stage is used without the node, whose own mono check would keep two channels away from
    // it. The model file exists, so the error can come only from the channel count.
    nnnoiseless::DenoiseState stage(model_path_, std::make_shared<ModelSlot<nnnoiseless::rnn::RnnModel>>());
    quorel_audio_filter::buffer::AudioFilterBuffer buffer(std::make_shared<MemorySource>(noisy(960)));
    std::vector<float> out(2048);
    EXPECT_EQ(stage.process(buffer, 2, out, 1.0F).error().message, "nnnoiseless only supports mono audio (currently)");
    // No denoiser was made, so the channel check comes before the model is loaded.
    EXPECT_EQ(stage.denoiser(), nullptr);
}

// The weights that ship, on speech under white noise at 10 dB SNR: the
// noise in the pauses after the sentences falls by 10 dB or more, the speech
// keeps its energy within 3 dB.
TEST(ShippedModel, RemovesTheNoiseAroundSpeechAndKeepsTheSpeech) {
    const auto fixture = quorel_nc_test::noisy_speech();
    ASSERT_FALSE(fixture.clean.empty()) << "espeak-ng or ffmpeg failed";
    const auto models = NoiseCancellingModels::create(std::nullopt, std::filesystem::path(QUOREL_BIN_DIR) /
                                                                        "resources" / "nnnoiseless.rnn");
    ASSERT_TRUE(models.has_value());
    auto node = *NoiseCancellingAudioFilter::create(*models, std::make_shared<MemorySource>(fixture.noisy));
    node->set_strength(1.0F);
    // The stage is one frame late: the frame reported at p carries the input
    // from p − 480 on.
    std::vector<float> denoised(fixture.noisy.size() + FRAME_SIZE, 0.0F);
    std::vector<float> buffer(8192);
    for (;;) {
        const auto read = node->read(1, buffer);
        ASSERT_TRUE(read.has_value()) << read.error().message;
        const auto* data = std::get_if<Data>(&*read);
        if (data == nullptr) {
            break;
        }
        // Copies only the reported frames, so the padding of a short last frame stays out.
        std::copy_n(buffer.begin(), data->frames, denoised.begin() + data->position);
    }
    // Dropping the first frame lines the output up with the input again. Reads end with the input,
    // so the last 480 values were never delivered and remain the zeros set above.
    denoised.erase(denoised.begin(), denoised.begin() + FRAME_SIZE);
    const auto measures = quorel_nc_test::measure(fixture, denoised);
    EXPECT_GE(measures.noise_drop_db, 10.0);
    EXPECT_LE(std::abs(measures.speech_change_db), 3.0);
    // The figures go into the test report even when the limits hold, so a slow drift can be seen.
    RecordProperty("noise_drop_db", std::to_string(measures.noise_drop_db));
    RecordProperty("speech_change_db", std::to_string(measures.speech_change_db));
}

}  // namespace
}  // namespace quorel_audio_filter_noise_cancelling
