/*
 * Checks the detector through its public interface, mostly against tiny generated models whose
 * scores are known in advance, and last against the shipped model. The suite writes the models
 * once into a temporary directory and removes it at the end. Tests open their own detectors,
 * because recurrent state left by one detection would change the scores of the next.
 */
#include "quorel_vad/silero.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using quorel_vad::Silero;
using quorel_vad::SpeechSegments;
using Segments = std::vector<std::pair<std::int64_t, std::int64_t>>;

constexpr std::size_t kChunk = quorel_vad::kChunkSamples;

// The small models of tests/make_models.py, made once for the suite by
// Debian's ONNX module (the python3 first on PATH may not have it).
class SileroTest : public testing::Test {
protected:
    // The script path is relative, so the tests have to run from the directory that contains
    // `tests`.
    static void SetUpTestSuite() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorel-vad-test-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why `pattern` is a writable string and
        // holds the real path afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        models_ = pattern;
        const std::string command = "/usr/bin/python3 tests/make_models.py '" + models_.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static void TearDownTestSuite() { std::filesystem::remove_all(models_); }

    // Opens a generated model by its name without the extension. It returns a value, so a fatal
    // gtest assertion, which returns nothing, cannot be used here; it records the failure and
    // aborts instead.
    static Silero open(const std::string& name) {
        auto detector = Silero::create((models_ / (name + ".onnx")).string());
        if (!detector) {
            ADD_FAILURE() << name << ": " << detector.error().message;
            std::abort();
        }
        return std::move(*detector);
    }

    static std::filesystem::path models_;
};

std::filesystem::path SileroTest::models_;

// A signal of `chunks` chunks (and `extra` samples more), each chunk holding
// the value given for it and zero otherwise.
std::vector<float> signal(std::size_t chunks, const std::vector<std::pair<std::size_t, float>>& values,
                          std::size_t extra = 0) {
    std::vector<float> samples(chunks * kChunk + extra, 0.0f);
    for (const auto& [chunk, value] : values) {
        // Cut off at the end of the signal for a partial chunk: with one chunk and 100 extra
        // samples, chunk 1 covers 480 to 580 and not 960.
        const std::size_t end = std::min(samples.size(), (chunk + 1) * kChunk);
        std::fill(samples.begin() + static_cast<std::ptrdiff_t>(chunk * kChunk),
                  samples.begin() + static_cast<std::ptrdiff_t>(end), value);
    }
    return samples;
}

TEST_F(SileroTest, RunsOfSpeechChunksBecomeSegmentsInFixedTime) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        Segments segments;
        double duration;
    };
    // The smallest float greater than 0.2f. Together with the case of exactly 0.2 it pins down
    // that the comparison is strict.
    const float above = std::nextafter(0.2f, 1.0f);
    const std::vector<Case> cases{
        {"empty", {}, {}, 0.0},
        {"100 samples", std::vector<float>(100, 0.0f), {}, 0.00625},
        {"chunk 3 only", signal(6, {{3, 1.0f}}), {{900, 1200}}, 0.18},
        {"chunks 0 to 2", signal(5, {{0, 0.5f}, {1, 0.5f}, {2, 0.5f}}), {{0, 900}}, 0.15},
        {"one silent chunk apart", signal(3, {{0, 1.0f}, {2, 1.0f}}), {{0, 300}, {600, 900}}, 0.09},
        {"exactly 0.2 is silence", signal(3, {{1, 0.2f}}), {}, 0.09},
        {"just above 0.2 is speech", signal(3, {{1, above}}), {{300, 600}}, 0.09},
        // The last chunk holds 100 samples and 380 zeros: the segment ends
        // with the whole chunk, after the signal.
        {"speech into the partial chunk", signal(1, {{1, 1.0f}}, 100), {{300, 600}}, 0.03625},
    };
    // The real model declares "sr" a scalar, others a [1] tensor.
    for (const char* model : {"echo", "echo_sr1"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(model) + ": " + c.name);
            // A new detector for each case, so that every one starts from zero state.
            Silero detector = open(model);
            const auto found = detector.speech_segments(c.samples);
            ASSERT_TRUE(found) << found.error().message;
            EXPECT_EQ(found->segments, c.segments);
            // Exact equality works here: sample count and rate are whole numbers, so their
            // quotient rounds to the same double as the literal.
            EXPECT_EQ(found->duration, c.duration);
        }
    }
}

TEST_F(SileroTest, RecurrentStateCarriesOverBetweenChunksAndDetections) {
    // Chunk k since a zero state scores 0.3 k, and only while both h and c
    // are carried over.
    Silero detector = open("counter");
    // The input is silent, so a score above zero can only come from the carried state.
    const std::vector<float> one_chunk(kChunk, 0.0f);
    auto first = detector.speech_segments(one_chunk);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->segments, Segments{});
    auto second = detector.speech_segments(one_chunk);
    ASSERT_TRUE(second) << second.error().message;
    // The second detection's chunk has k = 1 and scores 0.3, above the threshold. Times start
    // again at 0 for each detection, though the state does not.
    EXPECT_EQ(second->segments, (Segments{{0, 300}}));

    Silero fresh = open("counter");
    auto three = fresh.speech_segments(std::vector<float>(3 * kChunk, 0.0f));
    ASSERT_TRUE(three) << three.error().message;
    // Within one detection the chunks score 0, 0.3 and 0.6, so the first is silent and the other
    // two form one segment.
    EXPECT_EQ(three->segments, (Segments{{300, 900}}));
}

TEST_F(SileroTest, ModelsWithoutTheExpectedOutputsAreRefused) {
    struct Case {
        const char* model;
        std::string message;
    };
    for (const Case& c : {
             Case{"no_hn", "Failed to get hn"},
             Case{"no_cn", "Failed to get cn"},
             Case{"no_output", "Failed to get output"},
             Case{"small_hn", "Unsupported shape of hn: [2, 1, 32], expected [2, 1, 64]"},
             Case{"flat_output", "Unsupported shape of output: [1], expected two dimensions"},
         }) {
        SCOPED_TRACE(c.model);
        // Opening succeeds for all of these models, since `create` does not check output names or
        // shapes; the refusal comes with the first run.
        Silero detector = open(c.model);
        const auto found = detector.speech_segments(std::vector<float>(kChunk, 1.0f));
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message, c.message);
        // No chunk, no run: nothing to refuse.
        EXPECT_TRUE(detector.speech_segments({}));
    }
}

TEST_F(SileroTest, MissingOrBrokenModelFilesAreRefused) {
    const auto missing = Silero::create((models_ / "absent.onnx").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Model path does not exist: " + (models_ / "absent.onnx").string());

    const auto broken_path = models_ / "broken.onnx";
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the model is loaded.
    std::ofstream(broken_path) << "not a model";
    const auto broken = Silero::create(broken_path.string());
    ASSERT_FALSE(broken);
    // The wording comes from ONNX Runtime, so only its presence is checked.
    EXPECT_FALSE(broken.error().message.empty());
}

TEST_F(SileroTest, ShippedModelLoadsAndHearsNoSpeechInSilence) {
    const std::string model = std::string(QUOREL_BIN_DIR) + "/resources/silero_vad.onnx";
    auto detector = Silero::create(model);
    ASSERT_TRUE(detector) << detector.error().message;
    // One second makes 34 chunks, the last filled up with zeros, so the state is carried through
    // many runs and not just one.
    const auto found = detector->speech_segments(std::vector<float>(16000, 0.0f));
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->segments, Segments{});
    EXPECT_EQ(found->duration, 1.0);
}

}  // namespace
