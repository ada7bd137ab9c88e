/*
 * Checks the steps of a run one by one on hand-made samples, spans and tokens, then creates whole
 * transcribers from a generated tiny whisper model and the Silero model on disk. The step tests
 * need no model files. The whole-transcriber tests cover failed creation and runs that end early,
 * through silence, an abort or a failing reader.
 */
#include "quorel_transcribe/whisper.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quorel_whisper_testing/tiny_model.hpp"

namespace {

using quorel_transcribe::TranscriptToken;
using quorel_transcribe::WhisperTranscriber;
using quorel_transcribe::detail::Span;
using Pair = std::pair<std::int64_t, std::int64_t>;

// QUOREL_BIN_DIR has to come from the build; the detector model is looked up in the resources
// folder below it.
std::filesystem::path silero_model() { return std::filesystem::path(QUOREL_BIN_DIR) / "resources" / "silero_vad.onnx"; }

TEST(TranscribeReadTest, ReadsBlocksUntilAShortOne) {
    // answers lists what the reader returns call by call; samples and reads are the expected total
    // and number of calls.
    struct Case {
        std::vector<std::size_t> answers;
        std::size_t samples;
        std::size_t reads;
    };
    // A full block must be followed by another read, even one that answers 0, while a short block
    // ends the reading: in the last case the 480000 is never asked for.
    for (const Case& c : {Case{{480000, 0}, 480000, 2}, Case{{480000, 480000, 7}, 960007, 3}, Case{{0}, 0, 1},
                          Case{{100, 480000}, 100, 1}}) {
        SCOPED_TRACE(c.samples);
        std::size_t reads = 0;
        const auto samples = quorel_transcribe::detail::read_all_samples(
            [&](std::span<float> buffer) -> std::expected<std::size_t, std::string> {
                EXPECT_EQ(buffer.size(), 480000u);
                // The counter moves on before the fill, so the first block holds 1.0 and the
                // second 2.0. One read too many makes at() throw.
                const std::size_t count = c.answers.at(reads++);
                std::fill_n(buffer.begin(), count, static_cast<float>(reads));
                return count;
            });
        ASSERT_TRUE(samples);
        EXPECT_EQ(samples->size(), c.samples);
        EXPECT_EQ(reads, c.reads);
        if (c.samples > 480000) {
            EXPECT_EQ(samples->at(480000), 2.0f) << "blocks appended in order";
        }
    }
    // An error after a full block fails the whole read; the samples already gathered are not
    // returned.
    std::size_t reads = 0;
    const auto failed = quorel_transcribe::detail::read_all_samples(
        [&](std::span<float>) -> std::expected<std::size_t, std::string> {
            if (reads++ == 0) {
                return 480000;
            }
            return std::unexpected(std::string("Decoder failed"));
        });
    EXPECT_EQ(failed.error().message, "Decoder failed");
}

TEST(TranscribeCutTest, WidensMergesAndCutsTheSpeechOut) {
    // One second of audio in which each sample's value is its own index, so a value in the cut
    // tells where in the media it came from.
    std::vector<float> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(i);
    }
    struct Case {
        std::vector<Pair> speech;
        std::vector<Span> original;
        std::vector<Span> retimed;
    };
    for (const Case& c : {
             // Each side grows by 500 units, and the start stops at 0: (0, 300) becomes (0, 800),
             // while (5100, 5400) becomes (4600, 5900) and lies 1300 units long right behind it in
             // the retimed list.
             Case{{{0, 300}}, {{0, 800}}, {{0, 800}}},
             Case{{{0, 300}, {5100, 5400}}, {{0, 800}, {4600, 5900}}, {{0, 800}, {800, 2100}}},
             Case{{{0, 300}, {1200, 1500}}, {{0, 2000}}, {{0, 2000}}},
             // Past the media's end the cut stops at its last sample.
             Case{{{9600, 9900}}, {{9100, 10400}}, {{0, 900}}},
             Case{{}, {}, {}},
         }) {
        SCOPED_TRACE(c.original.size());
        const auto cut = quorel_transcribe::detail::cut_speech(samples, c.speech);
        EXPECT_EQ(cut.original_vads, c.original);
        EXPECT_EQ(cut.retimed_vads, c.retimed);
        std::size_t expected_samples = 0;
        for (const auto& span : c.retimed) {
            // Retimed spans follow each other without gaps from 0, so the end of the last one is
            // the length of the whole cut: 2100 units are 3360 samples. Without spans it stays 0.
            expected_samples = static_cast<std::size_t>(span.end * 16000 / 10000);
        }
        EXPECT_EQ(cut.samples.size(), expected_samples);
    }
    const auto two = quorel_transcribe::detail::cut_speech(samples, std::vector<Pair>{{0, 300}, {5100, 5400}});
    EXPECT_EQ(two.samples[0], 0.0f);
    // The first stretch is 0.08 s long, which is 1280 samples, so index 1279 is its last one.
    EXPECT_EQ(two.samples[1279], 1279.0f);
    EXPECT_EQ(two.samples[1280], 7360.0f) << "the second stretch starts at 0.46 s of the media";
}

TEST(TranscribeTimeTest, MapsTokensBackToMediaTime) {
    using quorel_transcribe::detail::to_media_time;
    // The first stretch differs in length between the two lists, which does not matter to the
    // mapping: only the starts enter the shift, here 0 for the first stretch and 115000 for the
    // second.
    const std::vector<Span> original = {{0, 4000}, {123000, 135000}};
    const std::vector<Span> retimed = {{0, 8000}, {8000, 20000}};
    // A token at 1.00 s of the speech lies in the second stretch, which starts
    // at 0.80 s there and at 12.30 s in the media.
    EXPECT_EQ(to_media_time(original, retimed, 10000, 12000).value(), std::pair(12.5, 12.7));
    EXPECT_EQ(to_media_time(original, retimed, 500, 9000).value(), std::pair(0.05, 0.9))
        << "the end moves with the start's stretch";
    // Past the last stretch (whisper's last token at the very end of the
    // audio): the nearest stretch places it.
    EXPECT_EQ(to_media_time(original, retimed, 20000, 20000).value(), std::pair(13.5, 13.5));
    // Equally far from two stretches: the earlier one.
    const std::vector<Span> gapped = {{0, 100}, {300, 400}};
    // The start 200 is 100 units away from both gapped spans. The first one shifts it by 1000 to
    // 1200, which is 0.12 s.
    EXPECT_EQ(to_media_time(std::vector<Span>{{1000, 1100}, {5000, 5100}}, gapped, 200, 250).value(),
              std::pair(0.12, 0.125));

    // Two empty lists pass the length check and fail on the missing spans instead.
    EXPECT_EQ(to_media_time({}, {}, 0, 10).error().message, "retimed_time is not in any retimed_vad segment");
    EXPECT_EQ(to_media_time(original, std::vector<Span>{{0, 8000}}, 0, 10).error().message,
              "original_vads and retimed_vads must have the same length. original 2 retimed 1");
}

TEST(TranscribeWordsTest, JoinsTokensIntoWords) {
    // The "!" starts exactly 0.5 s after the end of " world" and still joins. That end is 2.0
    // because the dropped "s" did not move it.
    const std::vector<TranscriptToken> tokens = {
        {" Hel", 1.0, 1.2},
        {"lo", 1.3, 1.5},
        {" world", 1.6, 2.0},
        {"s", 2.6, 2.7},  // 0.6 s after its word: dropped
        {"!", 2.5, 2.55},
    };
    const std::vector<TranscriptToken> words = {{" Hello", 1.0, 1.5}, {" world!", 1.6, 2.55}};
    EXPECT_EQ(quorel_transcribe::detail::words_from_tokens(tokens), words);
    EXPECT_EQ(quorel_transcribe::detail::words_from_tokens({{"so", 0.2, 0.4}, {"on", 0.5, 0.6}}),
              (std::vector<TranscriptToken>{{"soon", 0.2, 0.6}}))
        << "a first token without a blank starts the first word";
}

TEST(TranscribeWordsTest, SkipsWhispersMarkers) {
    // Matching goes by prefix, so "[_TT" alone counts as a marker, while a blank in front of one
    // makes it text.
    for (const std::string_view marker : {"[_BEG_]", "[_TT_150]", "[_TT", "[_END_]"}) {
        EXPECT_TRUE(quorel_transcribe::detail::is_marker_token(marker)) << marker;
    }
    for (const std::string_view text : {"[_T", " [_TT_1]", "[_EOT_", "hello"}) {
        EXPECT_FALSE(quorel_transcribe::detail::is_marker_token(text)) << text;
    }
}

// Gives each test a folder with a freshly written tiny model. The process id in the folder name
// keeps test processes running side by side apart.
class TranscriberTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() / ("quorel-transcribe-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        model_ = folder_ / "tiny.bin";
        // If the model cannot be written, the test body is skipped, but TearDown still removes the
        // folder.
        ASSERT_TRUE(quorel_whisper_testing::write_tiny_model(model_, 3));
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
    std::filesystem::path model_;
};

TEST_F(TranscriberTest, CreationNamesTheFirstFailure) {
    const auto junk = folder_ / "junk.bin";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // create opens the file.
    std::ofstream(junk) << "not a model";
    EXPECT_EQ(WhisperTranscriber::create(junk.string(), silero_model().string()).error().message,
              "Failed to create a new whisper context.");
    const auto absent = folder_ / "absent.onnx";
    // The whisper model is loaded first, so a valid one is needed here for the detector's error to
    // show.
    EXPECT_EQ(WhisperTranscriber::create(model_.string(), absent.string()).error().message,
              "Model path does not exist: " + absent.string());
}

TEST_F(TranscriberTest, StopsBeforeRecognitionWithoutSpeechOrWhenAborted) {
    auto transcriber = WhisperTranscriber::create(model_.string(), silero_model().string());
    ASSERT_TRUE(transcriber) << transcriber.error().message;
    int progress_reports = 0;
    int abort_questions = 0;
    auto reader = [](std::size_t total) {
        // The count of samples given lives in the closure, so each reader starts afresh. 32000
        // samples are fewer than one block, so a single read ends the media.
        return [total, given = std::size_t{0}](std::span<float> buffer) mutable -> std::expected<std::size_t, std::string> {
            const std::size_t count = std::min(buffer.size(), total - given);
            std::fill_n(buffer.begin(), count, 0.0f);
            given += count;
            return count;
        };
    };
    const auto silent = transcriber->transcribe_media({
        .reader = reader(32000),
        .progress = [&](float) { ++progress_reports; },
        .abort = [&] { ++abort_questions; return false; },
    });
    // Two seconds of zeros hold no speech, which leaves nothing for whisper to run on.
    EXPECT_EQ(silent.error().message, "Input sample buffer was empty.");
    EXPECT_EQ(progress_reports, 0);
    // The one question is the check at the start of transcribe; recognition ends before its
    // callbacks are used.
    EXPECT_EQ(abort_questions, 1);

    const auto aborted = transcriber->transcribe_media({
        .reader = reader(32000),
        .progress = nullptr,
        .abort = [&] { ++abort_questions; return true; },
    });
    EXPECT_EQ(aborted.error().message, "Transcription aborted");
    // The second run adds a single question, because a true answer there stops it before the
    // detector.
    EXPECT_EQ(abort_questions, 2);

    const auto unread = transcriber->transcribe_media({
        .reader = [](std::span<float>) -> std::expected<std::size_t, std::string> {
            return std::unexpected(std::string("Failed to decode"));
        },
        .progress = nullptr,
        .abort = nullptr,
    });
    // The reader's message passes through unchanged, and transcribe is not reached.
    EXPECT_EQ(unread.error().message, "Failed to decode");
}

}  // namespace
