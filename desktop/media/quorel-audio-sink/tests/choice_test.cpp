// The sink's choice of format and configuration over devices of the test's
// own.

#include <gtest/gtest.h>

#include "fake_device.hpp"
#include "quorel_audio_sink/sink.hpp"
#include "quorel_log_testing/capture.hpp"

namespace {

using namespace quorel_audio_sink_test;
using quorel_audio_sink::sink::choose_output;
using quorel_audio_sink::sink::select_config;
using F = OutputSampleFormat;

// Ranges stand in the order the device lists them. Where I16 stereo meets six-channel F32, I16
// would match the first pass, but F32 is tried before it and matches in the ninth, which takes the
// range's maximum, 96000.
TEST(OutputChoice, FormatFirstThenTheFirstPassThatMatches) {
    struct Case {
        const char* name;
        std::vector<SupportedOutputRange> ranges;
        OutputSampleFormat format;
        OutputConfig config;
    };
    // With stereo ranges up to 16000 and 32000, the first four passes fail on rate or channels,
    // and the fifth takes the first range's maximum without looking at the second.
    const Case cases[] = {
        {"only I16 stereo: F32, I32 and U32 find nothing", {range(2, 44100, 48000, F::I16)}, F::I16, {2, 44100}},
        {"mono at 44.1 kHz before stereo at 96 kHz",
         {range(2, 96000, 96000, F::F32), range(1, 44100, 48000, F::F32)}, F::F32, {1, 44100}},
        {"both bounds are included", {range(2, 44100, 44100, F::F32)}, F::F32, {2, 44100}},
        {"six channels at 48 kHz by pass 8", {range(6, 48000, 48000, F::F32)}, F::F32, {6, 48000}},
        {"stereo without 44.1 or 48 kHz takes its maximum", {range(2, 22050, 32000, F::F32)}, F::F32, {2, 32000}},
        {"the first stereo range's maximum, not the highest",
         {range(2, 8000, 16000, F::F32), range(2, 8000, 32000, F::F32)}, F::F32, {2, 16000}},
        {"F32 in any form beats I16 stereo at 44.1 kHz",
         {range(2, 44100, 44100, F::I16), range(6, 96000, 96000, F::F32)}, F::F32, {6, 96000}},
        {"U32 before I16", {range(2, 44100, 44100, F::I16), range(1, 8000, 8000, F::U32)}, F::U32, {1, 8000}},
        {"I64 comes last", {range(2, 44100, 44100, F::I64)}, F::I64, {2, 44100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto chosen = choose_output(FakeDevice(c.ranges));
        // A failed assertion here leaves the whole test, so the cases after it do not run.
        ASSERT_TRUE(chosen.has_value()) << chosen.error().text();
        EXPECT_EQ(chosen->format, c.format);
        EXPECT_EQ(chosen->config, c.config);
    }
}

// Each pass asks the device afresh; a format it does not list costs all
// nine.
TEST(OutputChoice, EveryPassAsksTheDevice) {
    FakeDevice device({range(2, 44100, 44100, F::I16)});
    // The outer value() is the success of the listing; the empty optional inside says that no
    // range matched.
    EXPECT_EQ(select_config(device, F::F32).value(), std::nullopt);
    EXPECT_EQ(device.listed, 9);
    // Reset so that the next count covers one call alone: its first pass matches and the search
    // stops.
    device.listed = 0;
    EXPECT_EQ(select_config(device, F::I16).value(), (OutputConfig{2, 44100}));
    EXPECT_EQ(device.listed, 1);
}

TEST(OutputChoice, ADeviceWithoutRangesIsDumpedAndRefused) {
    auto& log = quorel_log::testing::captured_log();
    // Discards lines logged before, as the count below is exact.
    log.take();
    auto chosen = choose_output(FakeDevice({}));
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error().message, "No suitable audio output configuration found");
    const auto lines = log.take();
    // With no ranges to dump, only the heading line is logged.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, quorel_log::Level::Warn);
    EXPECT_EQ(lines[0].target, "quorel_audio_sink::sink");
    EXPECT_EQ(lines[0].message, "No suitable audio output configuration found. Dumping supported configs:");
}

// The device's error ends the choice at once: no further format is tried.
TEST(OutputChoice, ADeviceThatCannotListEndsTheChoice) {
    FakeDevice device({range(2, 44100, 44100, F::I16)});
    device.list_error = OutputError{"Connection terminated"};
    auto chosen = choose_output(device);
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error().message, "Connection terminated");
    // One listing: the first pass of the first format fails, and TRY passes the error up before
    // another pass runs.
    EXPECT_EQ(device.listed, 1);
}

TEST(OutputChoice, TextForms) {
    EXPECT_EQ((OutputConfig{2, 48000}).text(), "{ channels: 2, sample_rate: 48000, buffer_size: Default }");
    EXPECT_EQ(range(1, 8000, 96000, F::U16).text(),
              "{ channels: 1, min_sample_rate: 8000, max_sample_rate: 96000, buffer_size: Unknown, sample_format: U16 }");
    // Each format in the order must survive the trip to its name and back, so no two of them may
    // share a name.
    for (auto format : quorel_audio_sink::sink::kFormatOrder) {
        EXPECT_EQ(format_named(format_name(format)), format);
    }
}

}  // namespace
