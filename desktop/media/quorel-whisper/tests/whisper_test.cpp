/*
 * Checks the whisper wrapper in two groups: tests of errors, texts, log records, parameters and
 * callbacks that need no model, and WhisperModelTest, which writes a tiny model for each test and
 * hands it to whisper.cpp. The captured log, its level and the two callbacks belong to the whole
 * process. Tests that read the log therefore set the level and empty it first, and closures that
 * refer to a test's locals are cleared at its end. The model recognises noise, so no test compares
 * recognised text.
 */
#include "quorel_whisper/whisper.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "quorel_log_testing/capture.hpp"
#include "quorel_whisper_testing/tiny_model.hpp"

namespace {

using quorel_log::Level;
using quorel_log::testing::captured_log;
using quorel_whisper::FullParams;
using quorel_whisper::Greedy;
using quorel_whisper::WhisperContext;
using quorel_whisper::WhisperError;
using quorel_whisper::WhisperErrorKind;

// Builds the error expected for bad text: valid_up_to counts the good bytes before the fault, and
// error_len stays empty when the text ends inside a sequence.
WhisperError invalid_utf8(std::size_t valid_up_to, std::optional<std::size_t> error_len) {
    WhisperError error = WhisperError::of(WhisperErrorKind::InvalidUtf8);
    error.valid_up_to = valid_up_to;
    error.error_len = error_len;
    return error;
}

// Pins both texts of each error: message, which is a sentence, and debug, which follows the style
// of Rust's derived Debug, as in Some(2) and None. Both are compared in full, so a change of
// wording fails here.
TEST(WhisperErrorTest, DisplaysTheBindingsTexts) {
    WhisperError half = WhisperError::of(WhisperErrorKind::HalfSampleMissing);
    // Seven samples do not make whole pairs; the text names the next even number, 8.
    half.size = 7;
    WhisperError mismatch = WhisperError::of(WhisperErrorKind::InputOutputLengthMismatch);
    mismatch.input_len = 3;
    mismatch.output_len = 4;
    WhisperError nul = WhisperError::of(WhisperErrorKind::NullByteInString);
    nul.index = 5;
    struct Case {
        WhisperError error;
        std::string_view text;
        std::string_view debug;
    };
    for (const Case& c : {
             Case{WhisperError::generic(-6), "Generic whisper error. Varies depending on the function. Error code: -6",
                  "GenericError(-6)"},
             Case{invalid_utf8(4, std::nullopt), "Invalid UTF-8 detected in a string from Whisper. Index: 4.",
                  "InvalidUtf8 { error_len: None, valid_up_to: 4 }"},
             Case{invalid_utf8(4, 2), "Invalid UTF-8 detected in a string from Whisper. Index: 4, Length: 2.",
                  "InvalidUtf8 { error_len: Some(2), valid_up_to: 4 }"},
             Case{half, "Input slice was not an even number of samples, got 7, expected 8", "HalfSampleMissing(7)"},
             Case{mismatch, "Input and output slices were not the same length. Input: 3, Output: 4",
                  "InputOutputLengthMismatch { input_len: 3, output_len: 4 }"},
             Case{nul, "A null byte was detected in a user-provided string. Index: 5", "NullByteInString { idx: 5 }"},
             Case{WhisperError::of(WhisperErrorKind::InitError), "Failed to create a new whisper context.", "InitError"},
             Case{WhisperError::of(WhisperErrorKind::NoSamples), "Input sample buffer was empty.", "NoSamples"},
             Case{WhisperError::of(WhisperErrorKind::FailedToCreateState), "Creating a state pointer failed.",
                  "FailedToCreateState"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// Codes are matched by value and sign: 7 and 8 are positive. Those without a kind of their own,
// here -6 and -9, keep their number in a generic error, and 0 gives no error.
TEST(WhisperErrorTest, MapsTheRunsReturnCodes) {
    EXPECT_EQ(quorel_whisper::error_from_full_code(0), std::nullopt);
    EXPECT_EQ(quorel_whisper::error_from_full_code(-1), WhisperError::of(WhisperErrorKind::UnableToCalculateSpectrogram));
    EXPECT_EQ(quorel_whisper::error_from_full_code(7), WhisperError::of(WhisperErrorKind::FailedToEncode));
    EXPECT_EQ(quorel_whisper::error_from_full_code(8), WhisperError::of(WhisperErrorKind::FailedToDecode));
    EXPECT_EQ(quorel_whisper::error_from_full_code(-6), WhisperError::generic(-6));
    EXPECT_EQ(quorel_whisper::error_from_full_code(-9), WhisperError::generic(-9));
}

TEST(WhisperTextTest, RefusesWhatIsNotUtf8WithoutRepair) {
    EXPECT_EQ(quorel_whisper::text_from_whisper(" héllo").value(), " héllo");
    EXPECT_EQ(quorel_whisper::text_from_whisper(nullptr).error(), WhisperError::of(WhisperErrorKind::NullPointer));
    // A sequence cut off by the end of the text has no length; a broken one has.
    EXPECT_EQ(quorel_whisper::text_from_whisper("ab\xC3").error(), invalid_utf8(2, std::nullopt));
    // \xE2 opens a sequence of three bytes and only two are there, so the valid part is still just
    // "ab".
    EXPECT_EQ(quorel_whisper::text_from_whisper("ab\xE2\x82").error(), invalid_utf8(2, std::nullopt));
    // \xFF can start no sequence, so the broken part is one byte long.
    EXPECT_EQ(quorel_whisper::text_from_whisper("a\xFFz").error(), invalid_utf8(1, 1));
    // The "z" breaks the sequence after two well-formed bytes, so the length is 2 and only "a" is
    // valid.
    EXPECT_EQ(quorel_whisper::text_from_whisper("a\xE2\x82z").error(), invalid_utf8(1, 2));
}

TEST(WhisperLogTest, RoutesWhisperCppRecordsIntoTheLog) {
    auto& log = captured_log();
    // Trace lets the debug record through; the take that follows drops whatever was logged before.
    quorel_log::set_max_level(quorel_log::LevelFilter::Trace);
    log.take();
    quorel_whisper::whisper_cpp_log_trampoline(GGML_LOG_LEVEL_DEBUG, "debug line\n", nullptr);
    quorel_whisper::whisper_cpp_log_trampoline(GGML_LOG_LEVEL_INFO, "  loading model\n", nullptr);
    // A log line with a bad byte is repaired with U+FFFD and kept, whereas text_from_whisper
    // refuses such text.
    quorel_whisper::whisper_cpp_log_trampoline(GGML_LOG_LEVEL_WARN, "warn \xFF line\n", nullptr);
    quorel_whisper::whisper_cpp_log_trampoline(GGML_LOG_LEVEL_ERROR, "error line\n", nullptr);
    quorel_whisper::whisper_cpp_log_trampoline(static_cast<ggml_log_level>(5), "continued\n", nullptr);
    quorel_whisper::whisper_cpp_log_trampoline(GGML_LOG_LEVEL_INFO, nullptr, nullptr);
    const auto lines = log.take();
    const std::string target = "quorel_whisper::whisper_sys_log";
    struct Expected {
        Level level;
        std::string message;
    };
    // The newline at the end and the spaces in front are trimmed. An unknown level becomes a
    // warning that keeps its number and text, and a null text becomes an error even though it came
    // in as info.
    const std::vector<Expected> expected = {
        {Level::Debug, "debug line"},
        {Level::Info, "loading model"},
        {Level::Warn, "warn \xEF\xBF\xBD line"},
        {Level::Error, "error line"},
        {Level::Warn, "whisper_cpp_log_trampoline: unknown log level 5: message: continued"},
        {Level::Error, "whisper_cpp_log_trampoline: text is nullptr"},
    };
    // A different count has to stop the test, because the loop indexes both lists together.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i].level, expected[i].level);
        EXPECT_EQ(lines[i].target, target);
        EXPECT_EQ(lines[i].message, expected[i].message);
    }

    // Below the configured level nothing is recorded.
    quorel_log::set_max_level(quorel_log::LevelFilter::Info);
    quorel_whisper::whisper_cpp_log_trampoline(GGML_LOG_LEVEL_DEBUG, "quiet\n", nullptr);
    EXPECT_TRUE(log.take().empty());
}

TEST(WhisperParamsTest, LanguageIsNullUnlessSet) {
    FullParams params(Greedy{1});
    EXPECT_EQ(params.raw().language, nullptr) << "no language: whisper.cpp detects it";
    ASSERT_TRUE(params.set_language("de"));
    EXPECT_STREQ(params.raw().language, "de");
    // The raw struct holds a bare pointer, which must still lead to live text after the move. A
    // short std::string keeps its characters inside the object, so their address would change with
    // it.
    FullParams moved = std::move(params);
    EXPECT_STREQ(moved.raw().language, "de");
    // The explicit length keeps the null inside the view; built from the literal alone it would
    // end after "e".
    EXPECT_EQ(moved.set_language(std::string_view("e\0n", 3)).error(), "Language contains null byte");
    ASSERT_TRUE(moved.set_language(std::nullopt));
    EXPECT_EQ(moved.raw().language, nullptr);

    FullParams beam(quorel_whisper::BeamSearch{3, 0.5f});
    EXPECT_EQ(beam.raw().strategy, WHISPER_SAMPLING_BEAM_SEARCH);
    EXPECT_EQ(beam.raw().beam_search.beam_size, 3);
    // The first object keeps its greedy settings after the beam search one is built.
    EXPECT_EQ(moved.raw().strategy, WHISPER_SAMPLING_GREEDY);
    EXPECT_EQ(moved.raw().greedy.best_of, 1);
    // The trampoline is in place although this test sets no closure; the closure is looked up when
    // the callback runs.
    EXPECT_EQ(moved.raw().abort_callback, &quorel_whisper::abort_trampoline);
}

// The setters are static and the trampolines receive only null pointers as context, so the
// closures live in process-wide state. Both are cleared first, so that one left by other code
// cannot answer.
TEST(WhisperCallbackTest, TrampolinesCallTheLastClosureSet) {
    FullParams::set_abort_callback(nullptr);
    FullParams::set_progress_callback(nullptr);
    EXPECT_FALSE(quorel_whisper::abort_trampoline(nullptr)) << "no closure: the run goes on";
    quorel_whisper::progress_trampoline(nullptr, nullptr, 10, nullptr);

    int reported = -1;
    // Refers to a local, so it has to be cleared before the test returns.
    FullParams::set_progress_callback([&](int percent) { reported = percent; });
    FullParams::set_abort_callback([] { return true; });
    quorel_whisper::progress_trampoline(nullptr, nullptr, 40, nullptr);
    EXPECT_EQ(reported, 40);
    EXPECT_TRUE(quorel_whisper::abort_trampoline(nullptr));
    // A new closure replaces the previous one; they do not add up.
    FullParams::set_abort_callback([] { return false; });
    EXPECT_FALSE(quorel_whisper::abort_trampoline(nullptr));
    FullParams::set_abort_callback(nullptr);
    FullParams::set_progress_callback(nullptr);
}

// Gives each test a freshly written model. The process id in the folder's name keeps test
// processes that run side by side out of each other's files.
class WhisperModelTest : public testing::Test {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("quorel-whisper-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        model_ = folder_ / "tiny.bin";
        ASSERT_TRUE(quorel_whisper_testing::write_tiny_model(model_, 1));
        // Runs before each test of the fixture, so one process may call it several times.
        // RunsTheModelWithProgressAndAbort looks for whisper.cpp's own loading record in the
        // captured log.
        quorel_whisper::install_log_trampoline();
    }
    // Takes the whole folder, including files a test added, such as junk.bin.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
    std::filesystem::path model_;
};

// A 220 Hz sine at 16000 samples a second with a peak of 0.3: one period is about 73 samples, and
// 32000 samples hold 440 of them. The phase is computed in double, so it stays precise as i grows.
std::vector<float> tone(std::size_t samples) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        out[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / 16000.0));
    }
    return out;
}

TEST_F(WhisperModelTest, LoadingFailsForWhatIsNoModel) {
    const auto junk = folder_ / "junk.bin";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // load opens it.
    std::ofstream(junk) << "not a model";
    EXPECT_EQ(WhisperContext::load(junk.string(), {}).error(), WhisperError::of(WhisperErrorKind::InitError));
    // A missing file gives the same kind as a file of junk, so a caller cannot tell the two apart
    // by the error.
    EXPECT_EQ(WhisperContext::load((folder_ / "absent.bin").string(), {}).error(),
              WhisperError::of(WhisperErrorKind::InitError));
    WhisperError nul = WhisperError::of(WhisperErrorKind::NullByteInString);
    nul.index = 3;
    EXPECT_EQ(WhisperContext::load(std::string_view("abc\0d", 5), {}).error(), nul);
}

TEST_F(WhisperModelTest, RunsTheModelWithProgressAndAbort) {
    auto& log = captured_log();
    // The loading record comes at info level; a stricter level would filter it out and the search
    // below would fail.
    quorel_log::set_max_level(quorel_log::LevelFilter::Info);
    log.take();
    auto context = WhisperContext::load(model_.string(), {});
    ASSERT_TRUE(context) << context.error().message();
    const auto loading = log.take();
    EXPECT_TRUE(std::ranges::any_of(loading, [](const auto& line) {
        return line.target == "quorel_whisper::whisper_sys_log" && line.message == "whisper_model_load: loading model";
    }));
    auto state = context->new_state();
    ASSERT_TRUE(state) << state.error().message();

    // No samples: whisper.cpp is not asked, so no progress is reported.
    std::atomic<int> reports = 0;
    FullParams::set_progress_callback([&](int) { ++reports; });
    // The same state serves the real run below, so a refused call has to leave it usable.
    EXPECT_EQ(state->full(FullParams(Greedy{1}), {}).error(), WhisperError::of(WhisperErrorKind::NoSamples));
    EXPECT_EQ(reports, 0);

    // One thread: whisper.cpp's threads spin while they wait for each other,
    // which crawls on a machine busy with other tests.
    FullParams params(Greedy{1});
    params.set_token_timestamps(true);
    params.set_n_threads(1);
    const auto samples = tone(16000 * 2);
    ASSERT_TRUE(state->full(std::move(params), samples)) << "a run of the tiny model";
    // The counting closure set above is still installed and sees this run too.
    EXPECT_GE(reports, 1);
    // Random weights may yield no segment, and then the loops check nothing. Where there is one,
    // its text and that of each token must come back without an error.
    for (int segment = 0; segment < state->segment_count(); ++segment) {
        EXPECT_TRUE(state->segment_text(segment));
        for (int token = 0; token < state->token_count(segment); ++token) {
            EXPECT_TRUE(state->token_text(segment, token));
        }
    }

    // An abort answered once the run reports progress stops the encoder.
    std::atomic<bool> stop = false;
    FullParams::set_progress_callback([&](int) { stop = true; });
    // The flag starts false, so the run begins normally; the first progress report flips it, and
    // the next time whisper.cpp asks, the answer is to stop.
    FullParams::set_abort_callback([&] { return stop.load(); });
    FullParams stopping(Greedy{1});
    stopping.set_n_threads(1);
    // An aborted run has no kind of its own: it comes back as the generic code -6.
    EXPECT_EQ(state->full(std::move(stopping), samples).error(), WhisperError::generic(-6));
    // Both closures refer to the local flag, so they must go before it does.
    FullParams::set_progress_callback(nullptr);
    FullParams::set_abort_callback(nullptr);
}

}  // namespace
