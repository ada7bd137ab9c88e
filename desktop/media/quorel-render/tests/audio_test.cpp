// Audio frames, the audio graph and a media source's chunk cache. The mixing
// of WAV fixtures is shown through the render probe (render_probe_test.cpp).

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_render/audio/frame.hpp"
#include "quorel_render/audio/graph.hpp"
#include "quorel_render/audio/pipeline.hpp"
#include "quorel_render/audio/renderer.hpp"

namespace quorel_render::audio {
namespace {

using frame::allocate_audio_frame;
using frame::AudioFrame;
using graph::AudioGraph;
using graph::AudioSettings;
using pipeline::AudioSource;
using quorel_audio_filter::Data;
using quorel_audio_filter::End;
using quorel_audio_filter::Error;
using quorel_audio_filter::ReadOutcome;
using quorel_sample::AudioSampleChannelLayout;
using quorel_time::Time;
using timeline::NoiseCancellingMode;

// With this as the timescale one tick of a Time is one sample, so the positions in these tests can
// be read as sample numbers.
constexpr std::int32_t kRate = 48000;

// A block with the same value in every channel of every frame.
AudioFrame filled(std::uint64_t frames, std::uint32_t channels, float value) {
    AudioFrame frame(frames, channels);
    std::fill(frame.values().begin(), frame.values().end(), value);
    return frame;
}

TEST(AudioFrame, AllocatesSilencePrivatelyOrInAPoolBufferOfExactSize) {
    const auto owned = allocate_audio_frame(1024, AudioSampleChannelLayout::stereo(), nullptr).value();
    // values() counts floats over all channels, 1024 x 2, while sample_count() counts frames.
    EXPECT_EQ(owned.values().size(), 2048U);
    EXPECT_EQ(owned.sample_count(), 1024U);
    EXPECT_TRUE(std::all_of(owned.values().begin(), owned.values().end(), [](float v) { return v == 0.0F; }));
    EXPECT_EQ(owned.pooled(), nullptr);

    // The process id keeps test processes that run at the same time from using one pool name.
    const quorel_shared_pool::ProducerPool pool(quorel_shared_pool::SharedPoolConfig{
        .drop_delay_ms = 0, .name = "audiotest" + std::to_string(::getpid())});
    {
        // A released buffer comes back with the old block in it.
        auto used = allocate_audio_frame(1024, AudioSampleChannelLayout::stereo(), &pool).value();
        // Leaves something other than silence behind, so that the check of the next allocation
        // fails if a reused buffer is not cleared.
        std::fill(used.values().begin(), used.values().end(), 0.5F);
    }
    auto pooled = allocate_audio_frame(1024, AudioSampleChannelLayout::stereo(), &pool).value();
    ASSERT_NE(pooled.pooled(), nullptr);
    // 1024 frames x 2 channels x 4 bytes a float.
    EXPECT_EQ(pooled.pooled()->buffer_ref().size, 8192U);
    EXPECT_TRUE(std::all_of(pooled.values().begin(), pooled.values().end(), [](float v) { return v == 0.0F; }));

    // The frame is moved into the sample, so `pooled` must not be read after this. 96000 ticks at
    // 48 kHz are 2 s.
    const frame::AudioFrameSample sample(std::move(pooled), Time{96000, kRate}, kRate);
    EXPECT_EQ(sample.channel_layout(), AudioSampleChannelLayout::stereo());
    EXPECT_EQ(sample.samples(), 1024U);
    EXPECT_EQ(sample.time(), (Time{96000, kRate}));
    const auto data = sample.data();
    EXPECT_EQ(data->samples().size(), 2048U);
    ASSERT_TRUE(data->shared());
    EXPECT_EQ(data->shared()->size, 8192U);
    // A privately allocated frame has no shared buffer to hand on, and the sample has to say so.
    EXPECT_FALSE(frame::AudioFrameSample(AudioFrame(4, 1), Time{0, kRate}, kRate).data()->shared());
}

TEST(AudioFrame, CopiesAndAddsOnlyMatchingBlocks) {
    AudioFrame mono(1024, 1);
    struct Case {
        std::expected<void, std::string> result;
        std::string error;
    };
    // All the calls run while the table is built, before any result is looked at. In the second
    // case the source holds the 100 frames asked for, so only the destination is too short: 1000 +
    // 100 is more than 1024. In the third it is the other way round.
    const Case cases[] = {
        {mono.copy_from(AudioFrame(1024, 2), 0, 10), "Cannot copy audio frames with different channel counts"},
        {mono.copy_from(AudioFrame(100, 1), 1000, 100), "Cannot copy audio frame that exceeds the destination frame"},
        {mono.copy_from(AudioFrame(50, 1), 0, 100),
         "Cannot copy audio frame that exceeds the source frame: self 100 - other: 50"},
        {mono.add(AudioFrame(1024, 2)), "Cannot add audio frames with different channel counts. Self 1 other 2"},
        {AudioFrame(512, 1).add(mono), "Cannot add audio frames with different sample counts. Self 512 other 1024"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error(), c.error);
    }
    // None of the refused copies and additions may have written part of its block before failing.
    EXPECT_TRUE(std::all_of(mono.values().begin(), mono.values().end(), [](float v) { return v == 0.0F; }));

    // 924 + 100 is exactly 1024, the last offset at which the block still fits. The checks look at
    // both sides of its first sample.
    ASSERT_TRUE(mono.copy_from(filled(100, 1, 0.7F), 924, 100));
    EXPECT_EQ(mono.values()[923], 0.0F);
    EXPECT_EQ(mono.values()[924], 0.7F);
    ASSERT_TRUE(mono.add(filled(1024, 1, 0.6F)));
    // Copied 0.7 plus added 0.6. The first sample lies before the copied block and holds the added
    // 0.6 alone.
    EXPECT_FLOAT_EQ(mono.values()[1023], 1.3F);  // no clipping
    EXPECT_FLOAT_EQ(mono.values()[0], 0.6F);
}

// Scripted blocks of 1024 mono frames, each value 1; seeks recorded.
class BlockSource final : public quorel_audio_filter::AudioGraphSource {
public:
    // Recorded before anything else, so a test sees every position asked for, in order.
    std::expected<void, Error> seek(std::int64_t position) override {
        seeks.push_back(position);
        next_ = position;
        return {};
    }
    // Reports one block of 1024 frames from the current position. A gap is skipped first, then the
    // end is checked, and only then may the script replace the position. With a gap from 0 to
    // 24000 the first read after a seek to 0 reports position 24000. `buffer` must have room for
    // 1024 x channels values.
    std::expected<ReadOutcome, Error> read(std::uint32_t channels, std::span<float> buffer) override {
        ++reads;
        // The default gap, 0 to 0, holds no position and so never skips anything.
        if (next_ >= gap.first && next_ < gap.second) {
            next_ = gap.second;
        }
        // Only the start of a block is compared with the length: a block that starts before the
        // end is full even if it runs past it.
        if (next_ >= length) {
            return End{};
        }
        std::int64_t position = next_;
        if (!script.empty()) {
            // The following blocks continue from the scripted position, since `next_` is set from
            // it below.
            position = script.front();
            script.pop_front();
        }
        std::fill_n(buffer.begin(), 1024 * channels, 1.0F);
        next_ = position + 1024;
        return Data{position, 1024};
    }

    std::vector<std::int64_t> seeks;
    std::deque<std::int64_t> script;  // positions to report instead
    // In samples, by default a little under 21 s.
    std::int64_t length = 1'000'000;
    // Samples [first, second) that the media does not have.
    std::pair<std::int64_t, std::int64_t> gap{0, 0};
    // Counts every call, those that find the end included.
    int reads = 0;

private:
    std::int64_t next_ = 0;
};

class Graphs : public testing::Test {
protected:
    // Puts a graph over a scripted or counting source in place of a decoder. `auto_speed` decides
    // what the Auto mode picks, and `deepfilternet_installed` which of the two model sets the
    // graph gets. A graph that cannot be made throws from value() and fails the test.
    AudioGraph graph_over(std::shared_ptr<quorel_audio_filter::AudioGraphSource> input, bool auto_speed = false,
                          bool deepfilternet_installed = true) {
        return AudioGraph::over(std::move(input), AudioSampleChannelLayout::mono(),
                                deepfilternet_installed ? installed_ : models_, auto_speed)
            .value();
    }

    // Nothing at the default paths here.
    quorel_audio_filter_noise_cancelling::NoiseCancellingModels models_ =
        quorel_audio_filter_noise_cancelling::NoiseCancellingModels::create(std::nullopt, std::nullopt).value();
    // Any file stands for an installed DeepFilterNet model in the choice of
    // the stage, which reads no model.
    quorel_audio_filter_noise_cancelling::NoiseCancellingModels installed_ =
        quorel_audio_filter_noise_cancelling::NoiseCancellingModels::create(QUOREL_BIN_DIR "/resources/nnnoiseless.rnn",
                                                                            std::nullopt)
            .value();
    // GoogleTest builds a new fixture for each test, so seeks and reads start from nothing. The
    // pointer is shared with the graph, which lets a test still look at the counts once the source
    // owns the graph.
    std::shared_ptr<BlockSource> input_ = std::make_shared<BlockSource>();
};

TEST_F(Graphs, AppliesAllSettingsFirstAndThenOnlyThoseThatChanged) {
    AudioGraph graph = graph_over(input_);
    graph.apply_settings({.volume = -10.0F, .noise_cancelling_strength = 0.5F,
                          .noise_cancelling_mode = NoiseCancellingMode::Quality});
    // The expected gain for -10 is 0.1, which is 10^(-10/10). The rule for amplitudes,
    // 10^(-10/20), would give about 0.316.
    EXPECT_FLOAT_EQ(graph.volume_filter().gain(), 0.1F);
    EXPECT_EQ(graph.noise_filter().strength(), 0.5F);
    EXPECT_FALSE(graph.noise_filter().use_nnnoiseless());

    // Changed behind the graph's back: only a changed setting is applied again.
    graph.noise_filter().set_use_nnnoiseless(true);
    graph.volume_filter().set_volume_db(0.0F);
    // Only the strength differs from the first call. The stage and the gain set by hand just above
    // must therefore survive, although the volume and mode passed here say otherwise.
    graph.apply_settings({.volume = -10.0F, .noise_cancelling_strength = 0.25F,
                          .noise_cancelling_mode = NoiseCancellingMode::Quality});
    EXPECT_EQ(graph.noise_filter().strength(), 0.25F);
    EXPECT_TRUE(graph.noise_filter().use_nnnoiseless());
    EXPECT_EQ(graph.volume_filter().gain(), 1.0F);

    // Auto follows `auto_speed` as long as the model is installed; Speed and Quality ignore it.
    // The value 7 names no mode and is expected to choose as Quality does.
    struct Case {
        bool auto_speed;
        NoiseCancellingMode mode;
        bool nnnoiseless;
        bool installed = true;
    };
    // Without the DeepFilterNet model `Auto` is the RNNoise stage in the
    // export too; `Quality` stays itself, and says what is missing.
    for (const Case& c : {Case{true, NoiseCancellingMode::Auto, true}, Case{false, NoiseCancellingMode::Auto, false},
                          Case{false, NoiseCancellingMode::Speed, true}, Case{true, NoiseCancellingMode::Quality, false},
                          Case{true, static_cast<NoiseCancellingMode>(7), false},
                          Case{false, NoiseCancellingMode::Auto, true, false},
                          Case{false, NoiseCancellingMode::Quality, false, false}}) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << (c.installed ? "" : " without the model"));
        // Each case needs a graph of its own, because a graph skips settings equal to the ones it
        // applied last.
        AudioGraph fresh = graph_over(input_, c.auto_speed, c.installed);
        fresh.apply_settings({.noise_cancelling_mode = c.mode});
        EXPECT_EQ(fresh.noise_filter().use_nnnoiseless(), c.nnnoiseless);
    }
}

TEST_F(Graphs, RefusesAnyRateBut48kHz) {
    // The file does not exist, yet the error is about the rate, so the rate has to be checked
    // before the file is opened.
    EXPECT_EQ(AudioGraph::create("/nonexistent.wav", 44100, AudioSampleChannelLayout::mono(), models_, false).error(),
              "AudioGraph only supports 48kHz sample rate, because the noise removal filter currently only supports "
              "48kHz");
    // The rate is the supported one here, which leaves stereo as the only reason to refuse.
    EXPECT_EQ(
        renderer::AudioRenderer::create({.sample_rate = 48000, .stereo = true}).error(),
        "AudioRenderer only supports mono audio at the moment");
    // The same rate without asking for stereo, to show that the refusal above comes from the
    // channels alone.
    EXPECT_TRUE(renderer::AudioRenderer::create({.sample_rate = 48000}));
}

TEST_F(Graphs, TheCacheKeepsElevenChunksAndServesTheNextBlockWithoutSeeking) {
    AudioSource source(graph_over(input_), std::make_shared<const pipeline::SeekObserver>());
    const AudioSettings settings;
    // Twenty chunks in one range: the oldest go as the twelfth and later come,
    // and all 20480 values are filled, not only the first 8192.
    auto range = source.read_range(Time{0, kRate}, Time{20 * 1024, kRate}, settings).value();
    EXPECT_EQ(source.cached_chunks(), 11U);
    EXPECT_TRUE(std::all_of(range.values().begin(), range.values().end(), [](float v) { return v == 1.0F; }));
    // One seek, to the start, serves all twenty chunks. The lead-in that later seeks have cannot
    // go below 0.
    EXPECT_EQ(input_->seeks, std::vector<std::int64_t>{0});

    // Taken before the next block, so that only the reads made for that block are counted.
    const int reads = input_->reads;
    auto next = source.read_range(Time{20 * 1024, kRate}, Time{21 * 1024, kRate}, settings).value();
    EXPECT_EQ(input_->seeks, std::vector<std::int64_t>{0});
    // The block begins where the last range ended, so one more chunk at most is needed.
    EXPECT_LE(input_->reads - reads, 1);
    EXPECT_EQ(next.values()[1023], 1.0F);
    EXPECT_EQ(source.cached_chunks(), 11U);

    // Back before the cache: a seek with the lead-in.
    ASSERT_TRUE(source.read_range(Time{3000, kRate}, Time{4024, kRate}, settings));
    // After 21 chunks the eleven kept ones begin at 10 x 1024 = 10240, so sample 3000 is gone. The
    // seek goes to 3000 - 2000 = 1000, which lets the filters run in before the range.
    EXPECT_EQ(input_->seeks, (std::vector<std::int64_t>{0, 1000}));
    // New settings drop the cached chunks even where they cover the range.
    auto quieter = source.read_range(Time{3000, kRate}, Time{4024, kRate}, {.volume = -10.0F}).value();
    // The range is the one just read, so without the change of volume there would be no reason for
    // a third seek.
    EXPECT_EQ(input_->seeks, (std::vector<std::int64_t>{0, 1000, 1000}));
    // The source plays 1.0 throughout, so the value is the gain itself.
    EXPECT_FLOAT_EQ(quieter.values()[0], 0.1F);
}

TEST_F(Graphs, AChunkThatGoesBackIsOutOfOrder) {
    AudioSource source(graph_over(input_), std::make_shared<const pipeline::SeekObserver>());
    // The first block says it starts at 1024 and the second at 0, which is earlier.
    input_->script = {1024, 0};
    EXPECT_EQ(source.read_range(Time{0, kRate}, Time{2000, kRate}, {}).error(),
              "Frame out of order. Last frame time: 1024, new frame time: 0");
    // The source stays usable: the next range repositions.
    input_->script.clear();
    // Only success matters here: the failed range must not leave a state behind that makes later
    // ranges fail too.
    EXPECT_TRUE(source.read_range(Time{4000, kRate}, Time{5000, kRate}, {}));
}

TEST_F(Graphs, TheEndOfTheMediaLeavesSilence) {
    // The source has a single block, samples 0 to 1023, and then reports its end.
    input_->length = 1024;
    AudioSource source(graph_over(input_), std::make_shared<const pipeline::SeekObserver>());
    auto range = source.read_range(Time{512, kRate}, Time{2048, kRate}, {}).value();
    // The range starts at sample 512, so index 511 is sample 1023, the last one with sound. From
    // index 512 on there is nothing to read, and the rest is filled with zeros rather than
    // refused.
    EXPECT_EQ(range.values()[511], 1.0F);
    EXPECT_EQ(range.values()[512], 0.0F);
    EXPECT_EQ(range.values()[1535], 0.0F);
}

// Blocks of 1024 over 2 s of a media whose audio starts late, or pauses: the
// gap stays silence where it is, one seek serves all blocks, and the reads do
// not grow with the length of the media behind the range.
TEST_F(Graphs, AGapOfTheMediaStaysSilenceInPlaceAndIsReadOnce) {
    // 96000 samples. Steps of 1024 need 94 blocks for them, and the last block runs 256 samples
    // past the end, which the comparison below leaves out.
    constexpr std::int64_t kRange = 2 * kRate;
    struct Case {
        std::pair<std::int64_t, std::int64_t> gap;
        std::int64_t length;
    };
    // The first two gaps each come with a short and a very long media, so their reads can be
    // compared. The last gap covers the whole range: there all 96000 samples are silence.
    const Case cases[] = {
        {{0, 24000}, 200'000}, {{0, 24000}, 50'000'000}, {{30 * 1024, 50'500}, 200'000}, {{30 * 1024, 50'500}, 50'000'000},
        {{0, 100'000}, 200'000},
    };
    // Keyed by the gap alone, so that two cases that differ only in length meet in one entry.
    std::map<std::pair<std::int64_t, std::int64_t>, int> reads;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gap.first << ".." << c.gap.second << " of " << c.length);
        // Not the fixture's source: each case needs counts that start at 0.
        auto input = std::make_shared<BlockSource>();
        input->gap = c.gap;
        input->length = c.length;
        AudioSource source(graph_over(input), std::make_shared<const pipeline::SeekObserver>());
        std::vector<float> played;
        for (std::int64_t at = 0; at < kRange; at += 1024) {
            auto block = source.read_range(Time{at, kRate}, Time{at + 1024, kRate}, {});
            ASSERT_TRUE(block) << block.error();
            played.insert(played.end(), block->values().begin(), block->values().end());
        }
        // Mismatches are counted instead of asserted one by one, so a shifted gap gives one
        // failure with its first position and not thousands of lines.
        std::size_t wrong = 0;
        std::optional<std::int64_t> first_wrong;
        for (std::int64_t i = 0; i < kRange; ++i) {
            // A gap includes its first sample and excludes its second bound, as in the source.
            const float expected = i >= c.gap.first && i < c.gap.second ? 0.0F : 1.0F;
            if (played[static_cast<std::size_t>(i)] != expected) {
                ++wrong;
                first_wrong = first_wrong.value_or(i);
            }
        }
        EXPECT_EQ(wrong, 0U) << "first at " << first_wrong.value_or(-1);
        EXPECT_EQ(input->seeks, std::vector<std::int64_t>{0});
        // try_emplace stores nothing if the gap is there already, so `known` then holds the reads
        // of the shorter media.
        auto [known, inserted] = reads.try_emplace(c.gap, input->reads);
        if (!inserted) {
            EXPECT_EQ(input->reads, known->second);
        }
        // The division gives 93, so at most 95 reads are allowed for the 94 blocks.
        EXPECT_LE(input->reads, kRange / 1024 + 2);
    }
}

class MediaFiles : public Graphs {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the six X's, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/quorel-render-audio-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    // GoogleTest runs this after a failed test as well, so the generated files go in either case.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
};

TEST_F(MediaFiles, TheInputPassesOverVideoFrames) {
    const auto movie = folder_ / "movie.mp4";
    const std::string command =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=30:duration=1 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000:duration=1 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " +
        movie.string();
    // The test needs an ffmpeg program on the path, with libx264 and AAC encoders. Without them it
    // stops here and not in the reads below.
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto source = graph::GraphSource::create(movie.string(), 48000, AudioSampleChannelLayout::mono()).value();
    // Far more than the 1024 frames of a usual AAC block, so here the size of the buffer does not
    // cut blocks up.
    std::vector<float> buffer(8192);
    std::optional<std::int64_t> position;
    std::uint64_t frames = 0;
    for (;;) {
        auto read = source->read(1, buffer);
        ASSERT_TRUE(read) << read.error().message;
        // Null when the outcome is End, which is what leaves the loop. An error has already failed
        // the assertion above.
        const auto* data = std::get_if<Data>(&*read);
        if (data == nullptr) {
            break;
        }
        // The first block has nothing before it to be compared with.
        if (position) {
            EXPECT_GT(data->position, *position);
        }
        position = data->position;
        frames += data->frames;
    }
    // One second is 48000 frames; the bound leaves 1000 of them to spare.
    EXPECT_GE(frames, 47000U);

    // A buffer smaller than a block takes it in pieces that follow each other.
    std::vector<float> small(16);
    // The source has just been read to its end and must start again from the beginning.
    ASSERT_TRUE(source->seek(0));
    std::optional<Data> previous;
    // At a full 16 frames each, 200 pieces make 3200 frames, so they run across several decoded
    // blocks and not only through the first.
    for (int piece = 0; piece < 200; ++piece) {
        auto read = source->read(1, small);
        ASSERT_TRUE(read) << read.error().message;
        const auto* data = std::get_if<Data>(&*read);
        ASSERT_NE(data, nullptr);
        EXPECT_LE(data->frames, small.size());
        if (previous) {
            // Stricter than above: each piece must start exactly where the last one ended, with no
            // sample lost or repeated between them.
            EXPECT_EQ(data->position, previous->position + static_cast<std::int64_t>(previous->frames));
        }
        previous = *data;
    }
    EXPECT_FALSE(graph::GraphSource::create((folder_ / "none.wav").string(), 48000, AudioSampleChannelLayout::mono()));
}

// Runs a shell command and returns what it prints as raw 32-bit floats. A command that cannot be
// started or that prints nothing gives an empty vector, so a caller must check the size before it
// indexes the result.
std::vector<float> command_floats(const std::string& command) {
    std::vector<float> values;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<float, 4096> chunk{};
        // fread gives fewer floats than the array holds only at the end of the output or on an
        // error, so just the `read` values are taken. The 0 after them ends the loop.
        while (const std::size_t read = std::fread(chunk.data(), sizeof(float), chunk.size(), pipe)) {
            values.insert(values.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(read));
        }
        ::pclose(pipe);
    }
    return values;
}

// Sound of any rate, channel count and sample format FFmpeg decodes, read
// as playback and export read it (48 kHz, in blocks of 1024 frames): the
// whole of it, with the values ffmpeg resamples it to.
TEST_F(MediaFiles, SoundOfAnyRateAndChannelCountPlays) {
    // `channels` is what the file holds and `graph_channels` what is asked of the graph. Where
    // they differ, as with 8 and 2, the channels are mixed down as well.
    struct Case {
        int rate;
        int channels;
        std::string_view codec;
        std::uint32_t graph_channels;
    };
    const Case cases[] = {
        {8000, 1, "pcm_s16le", 1},   {11025, 1, "pcm_s16le", 1},  {16000, 1, "pcm_s16le", 1},
        {22050, 2, "pcm_s16le", 2},  {8000, 2, "pcm_f32le", 2},   {12000, 1, "pcm_u8", 1},
        {44100, 1, "pcm_s24le", 1},  {48000, 8, "pcm_s16le", 2},  {96000, 6, "pcm_f32le", 2},
        {192000, 2, "pcm_s32le", 2}, {192000, 8, "pcm_f64le", 1}, {8000, 8, "pcm_s16le", 2},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.rate) + "-" + std::to_string(c.channels) + "-" + std::string(c.codec);
        SCOPED_TRACE(name);
        const auto wav = folder_ / (name + ".wav");
        const std::string encode = "ffmpeg -v error -y -f lavfi -i sine=frequency=300:sample_rate=" +
                                   std::to_string(c.rate) + ":duration=0.75 -ac " + std::to_string(c.channels) +
                                   " -c:a " + std::string(c.codec) + " " + wav.string();
        ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
        const auto layout =
            c.graph_channels == 1 ? AudioSampleChannelLayout::mono() : AudioSampleChannelLayout::stereo();
        auto graph = AudioGraph::create(wav.string(), kRate, layout, models_, false);
        ASSERT_TRUE(graph) << graph.error();
        AudioSource source(std::move(*graph), std::make_shared<const pipeline::SeekObserver>());
        std::vector<float> played;
        // One second in 47 blocks, 48128 frames: longer than the 0.75 s of sound, so that the
        // silence behind it can be checked too.
        for (std::int64_t at = 0; at < kRate; at += 1024) {
            auto block = source.read_range(Time{at, kRate}, Time{at + 1024, kRate}, {});
            ASSERT_TRUE(block) << block.error();
            played.insert(played.end(), block->values().begin(), block->values().end());
        }
        // The reference comes from the same file, converted by ffmpeg to the graph's rate and
        // channel count.
        const auto expected = command_floats("ffmpeg -v error -i " + wav.string() + " -ar 48000 -ac " +
                                             std::to_string(c.graph_channels) + " -f f32le -");
        // 0.75 s of sound, then silence. The resampler keeps the last few
        // milliseconds for its filter, which ffmpeg gives out at the end.
        ASSERT_GE(expected.size(), std::size_t{36000} * c.graph_channels);
        // Leaves out the last 240 frames, 5 ms. The count is cut in whole frames and then
        // multiplied by the channels, since both vectors hold the channels interleaved.
        const std::size_t sounding = (expected.size() / c.graph_channels - 240) * c.graph_channels;
        float largest = 0.0F;
        for (std::size_t i = 0; i < sounding; ++i) {
            largest = std::max(largest, std::abs(played[i] - expected[i]));
        }
        // The largest difference of any single value counts, so one wrong sample is not hidden in
        // an average.
        EXPECT_LT(largest, 2e-3F);
        // Starts behind everything ffmpeg gave out, so the 240 frames left out above are not
        // searched for silence either.
        const auto silent = std::find_if(played.begin() + static_cast<std::ptrdiff_t>(expected.size()),
                                         played.end(), [](float v) { return v != 0.0F; });
        EXPECT_EQ(silent, played.end());
    }
}

// Counts the reads of the decoder input below it.
class CountingSource final : public quorel_audio_filter::AudioGraphSource {
public:
    // Shares the input with whoever made it and passes seeks and reads on unchanged, so a graph
    // over it behaves as one over the input itself.
    explicit CountingSource(std::shared_ptr<quorel_audio_filter::AudioGraphSource> input) : input_(std::move(input)) {}
    std::expected<void, Error> seek(std::int64_t position) override { return input_->seek(position); }
    std::expected<ReadOutcome, Error> read(std::uint32_t channels, std::span<float> buffer) override {
        // Counted before the call, so reads that fail or find the end count as well.
        ++reads;
        return input_->read(channels, buffer);
    }
    int reads = 0;

private:
    std::shared_ptr<quorel_audio_filter::AudioGraphSource> input_;
};

// A camera's file whose audio starts at 0.5 s: 2 s read in blocks of 1024
// begin to sound at 0.5 s, to the sample, and read as much of a long file as
// of a short one.
TEST_F(MediaFiles, AudioThatStartsLateSoundsAtItsTimeWhateverTheFileLength) {
    // The number of decoder reads by the length of the file in seconds.
    std::map<int, int> reads;
    for (const int seconds : {20, 600}) {
        SCOPED_TRACE(seconds);
        const auto movie = folder_ / ("late-" + std::to_string(seconds) + ".mkv");
        // The offset moves the timestamps and adds no silence to the file: its first packet simply
        // starts at 0.5 s.
        const std::string command = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" +
                                    std::to_string(seconds) + " -output_ts_offset 0.5 -c:a flac -frame_size 1024 " + movie.string();
        ASSERT_EQ(std::system(command.c_str()), 0);
        auto decoder = graph::GraphSource::create(movie.string(), 48000, AudioSampleChannelLayout::mono()).value();
        // Sits between the graph and the decoder, so what is counted is the reads that reach the
        // file. The test keeps its own pointer to read the count after the graph has been moved
        // away.
        auto counting = std::make_shared<CountingSource>(decoder);
        AudioSource source(graph_over(counting), std::make_shared<const pipeline::SeekObserver>());
        std::optional<std::int64_t> first_sound;
        // Every block of the 2 s is read even once the sound has been found, so that the read
        // counts of both files cover the same range.
        for (std::int64_t at = 0; at < 2 * kRate; at += 1024) {
            auto block = source.read_range(Time{at, kRate}, Time{at + 1024, kRate}, {});
            ASSERT_TRUE(block) << block.error();
            const auto values = block->values();
            // The threshold lies well below the sine's second sample, which is sin(2 pi x 440 /
            // 48000), about 0.058 of its peak.
            const auto loud = std::find_if(values.begin(), values.end(), [](float v) { return std::abs(v) > 1e-4F; });
            if (!first_sound && loud != values.end()) {
                // The block's start plus the index within it gives the position in the media. One
                // channel is read, so an index is a sample.
                first_sound = at + (loud - values.begin());
            }
        }
        ASSERT_TRUE(first_sound);
        // The sine starts at 0: its first sample is silent, the second is not.
        EXPECT_NEAR(static_cast<double>(*first_sound), 24001.0, 1.0);
        reads[seconds] = counting->reads;
    }
    // A file 30 times as long must cost not a single read more.
    EXPECT_EQ(reads[20], reads[600]);
}

}  // namespace
}  // namespace quorel_render::audio
