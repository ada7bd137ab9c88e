// Recovery of fragmented takes damaged the ways a crash or a failing disk
// damages them: the copy goes on at the fragment after the damage, and what
// it wrote decodes from the first frame to the last.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "quorel_recovery/recovery.hpp"

namespace {

namespace fs = std::filesystem;
using quorel_recovery::recovery::end_in_place;
using quorel_recovery::recovery::recover;

constexpr double kTakeSeconds = 10.0;
constexpr double kFrameSeconds = 1.0 / 30.0;

std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, got);
        }
        ::pclose(pipe);
    }
    return out;
}

std::vector<char> bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& file, const std::vector<char>& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The offsets of the `moof` boxes, in file order.
std::vector<std::size_t> fragments_of(const std::vector<char>& bytes) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i + 16 <= bytes.size(); ++i) {
        if (std::memcmp(&bytes[i + 4], "moof", 4) == 0 && std::memcmp(&bytes[i + 12], "mfhd", 4) == 0) {
            found.push_back(i);
        }
    }
    return found;
}

std::size_t box_size(const std::vector<char>& bytes, std::size_t at) {
    std::size_t size = 0;
    for (int i = 0; i < 4; ++i) {
        size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return size;
}

void set_box_size(std::vector<char>& bytes, std::size_t at, std::uint32_t size) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(size >> (24 - 8 * i));
    }
}

// The times of the frames that FFmpeg decodes from the file, with its
// decoding errors, so that a file that plays only in part shows it.
struct Decoded {
    std::vector<double> times;
    std::string errors;
};

Decoded decode(const fs::path& file) {
    Decoded decoded;
    const std::string frames = output_of("ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 '" +
                                         file.string() + "' 2>/dev/null");
    std::size_t start = 0;
    while (start < frames.size()) {
        const std::size_t end = frames.find('\n', start);
        const std::string line = frames.substr(start, end - start);
        if (!line.empty()) {
            decoded.times.push_back(std::stod(line));
        }
        start = end == std::string::npos ? frames.size() : end + 1;
    }
    decoded.errors = output_of("ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>&1");
    return decoded;
}

class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("quorel-recovery-test-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        // As the capture service writes a take: fragmented, a keyframe and a
        // fragment every second, no reordered pictures.
        const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=30 -t " +
                                    std::to_string(kTakeSeconds) +
                                    " -c:v libx264 -preset ultrafast -bf 0 -g 30 -pix_fmt yuv420p"
                                    " -movflags frag_keyframe+empty_moov '" +
                                    take().string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path take() const { return folder_ / "take.mp4"; }
    fs::path output() const { return folder_ / "recovered.mp4"; }

    fs::path folder_;
};

TEST_F(Recovery, AnUndamagedTakeIsCopiedWholeWithNothingSkipped) {
    auto recovered = recover({take().string(), output().string(), std::nullopt});
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_EQ(recovered->skipped_bytes, 0);
    EXPECT_EQ(recovered->input_bytes, static_cast<std::int64_t>(fs::file_size(take())));
    // The last frame's start plus one frame's spacing.
    EXPECT_NEAR(recovered->duration, kTakeSeconds, 1e-6);
    const Decoded decoded = decode(output());
    EXPECT_EQ(decoded.errors, "");
    EXPECT_EQ(decoded.times.size(), static_cast<std::size_t>(kTakeSeconds * 30));
}

TEST_F(Recovery, ATakeCutInsideItsLastFragmentEndsThereWithNothingSkipped) {
    const auto fragments = fragments_of(bytes_of(take()));
    ASSERT_GE(fragments.size(), 9u);
    // Into the last fragment's samples, as a kill during its write leaves it.
    fs::resize_file(take(), fragments.back() + 3000);
    auto recovered = recover({take().string(), output().string(), std::nullopt});
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_EQ(recovered->skipped_bytes, 0);
    const Decoded decoded = decode(output());
    EXPECT_EQ(decoded.errors, "");
    ASSERT_FALSE(decoded.times.empty());
    EXPECT_GE(decoded.times.back(), kTakeSeconds - 1.0 - kFrameSeconds);
}

TEST_F(Recovery, DamageInAFragmentIsPassedOverAndTheFramesAfterItAreRecovered) {
    struct Case {
        const char* name;
        std::function<void(std::vector<char>&, std::size_t seventh)> damage;
        // Whether the damage costs a fragment, or the demuxer reads past it.
        bool loses_data;
    };
    const std::vector<char> original = bytes_of(take());
    const auto fragments = fragments_of(original);
    ASSERT_GE(fragments.size(), 9u);
    const std::size_t seventh = fragments[6];
    for (const Case& c : {
             Case{"a zeroed 4 KiB block over the moof",
                  [](std::vector<char>& bytes, std::size_t at) {
                      std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                bytes.begin() + static_cast<std::ptrdiff_t>(at) + 4096, 0);
                  },
                  true},
             Case{"an mdat that claims to reach far past the end",
                  [](std::vector<char>& bytes, std::size_t at) {
                      set_box_size(bytes, at + box_size(bytes, at), 0x7ffffff0);
                  },
                  false},
             Case{"an mdat whose size says a 64-bit size follows",
                  [](std::vector<char>& bytes, std::size_t at) { set_box_size(bytes, at + box_size(bytes, at), 1); },
                  false},
         }) {
        SCOPED_TRACE(c.name);
        std::vector<char> damaged = original;
        c.damage(damaged, seventh);
        write_bytes(take(), damaged);
        auto recovered = recover({take().string(), output().string(), std::nullopt});
        ASSERT_TRUE(recovered) << recovered.error().message;
        EXPECT_EQ(recovered->skipped_bytes > 0, c.loses_data) << recovered->skipped_bytes;
        // The recovery reads the input and never writes it.
        EXPECT_EQ(bytes_of(take()), damaged);
        const Decoded decoded = decode(output());
        EXPECT_EQ(decoded.errors, "");
        ASSERT_FALSE(decoded.times.empty());
        // The take's last frame is there, and at most the two fragments
        // beside the damage are missing.
        EXPECT_NEAR(decoded.times.back(), kTakeSeconds - kFrameSeconds, 1e-3);
        if (c.loses_data) {
            // At most the damaged fragment and the one before it.
            EXPECT_GE(decoded.times.size(), static_cast<std::size_t>((kTakeSeconds - 2) * 30));
        } else {
            EXPECT_EQ(decoded.times.size(), static_cast<std::size_t>(kTakeSeconds * 30));
        }
        // The frames missing make the average spacing a little longer.
        EXPECT_NEAR(recovered->duration, kTakeSeconds, kFrameSeconds);
        for (std::size_t i = 1; i < decoded.times.size(); ++i) {
            ASSERT_GT(decoded.times[i], decoded.times[i - 1]) << i;
        }
        fs::remove(output());
    }
}

// A copy that ends before the file's data does counts what it left as
// lost, so that the caller keeps the original; only a cut at the end of the
// file, as a kill leaves it, loses nothing. In MP4 and MOV alike.
TEST_F(Recovery, DataLeftAtTheEndCountsAsLostUnlessTheFileWasCutThere) {
    const std::string mov_command = "ffmpeg -nostdin -v error -y -i '" + take().string() + "' -c copy -movflags frag_keyframe+empty_moov '" + (folder_ / "take.mov").string() + "'";
    ASSERT_EQ(std::system(mov_command.c_str()), 0) << mov_command;
    struct Case {
        const char* name;
        std::function<void(std::vector<char>&, std::size_t last)> damage;
        bool loses_data;
        // Seconds of the take that stay.
        double kept;
    };
    const auto fill = [](std::vector<char>& bytes, std::size_t at, std::size_t length, char value) {
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + length, bytes.size())), value);
    };
    const std::vector<Case> cases = {
        {"a cut inside the last moof", [](std::vector<char>& bytes, std::size_t last) { bytes.resize(last + 100); }, false,
         kTakeSeconds - 1},
        {"a cut right after the last moof",
         [](std::vector<char>& bytes, std::size_t last) { bytes.resize(last + box_size(bytes, last) + 8); }, false,
         kTakeSeconds - 1},
        {"the last moof zeroed", [&](std::vector<char>& bytes, std::size_t last) { fill(bytes, last, 64, 0); }, true,
         kTakeSeconds - 1},
        // Sizes of its samples zeroed: the demuxer refuses the file at
        // opening, which reads every fragment's index.
        {"the last moof's sample table zeroed",
         [&](std::vector<char>& bytes, std::size_t last) {
             const auto trun = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(last), bytes.end(), "trun", "trun" + 4);
             fill(bytes, static_cast<std::size_t>(trun - bytes.begin()) + 40, 16, 0);
         },
         true, kTakeSeconds - 1},
        // As the take of 20 s that kept 6: all after the 7th fragment is
        // garbage.
        {"everything after the 7th fragment overwritten",
         [&](std::vector<char>& bytes, std::size_t) { fill(bytes, fragments_of(bytes)[6], bytes.size(), 0x5a); }, true,
         6},
    };
    for (const fs::path& file : {take(), folder_ / "take.mov"}) {
        const std::vector<char> original = bytes_of(file);
        const auto fragments = fragments_of(original);
        ASSERT_GE(fragments.size(), 9u);
        const fs::path output = folder_ / ("recovered" + file.extension().string());
        for (const Case& c : cases) {
            SCOPED_TRACE(file.filename().string() + ": " + c.name);
            std::vector<char> damaged = original;
            c.damage(damaged, fragments.back());
            write_bytes(file, damaged);
            auto recovered = recover({file.string(), output.string(), std::nullopt});
            ASSERT_TRUE(recovered) << recovered.error().message;
            EXPECT_EQ(recovered->skipped_bytes > 0, c.loses_data) << recovered->skipped_bytes;
            EXPECT_LE(recovered->skipped_bytes, recovered->input_bytes);
            EXPECT_NEAR(recovered->duration, c.kept, 1e-6);
            const Decoded decoded = decode(output);
            EXPECT_EQ(decoded.errors, "");
            EXPECT_EQ(decoded.times.size(), static_cast<std::size_t>(c.kept * 30));
            fs::remove(output);
        }
    }
}

// A WAV's sizes written before the last of its sound (a header the writer
// updates as the file grows, then a crash) give way to the file's length;
// sound sizes, and chunks after the sound, are kept.
TEST_F(Recovery, AWavIsReadToTheEndOfItsFileWhateverItsHeaderSays) {
    const fs::path wav = folder_ / "sound.wav";
    const fs::path output = folder_ / "recovered.wav";
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -c:a pcm_s16le '" + wav.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<char> original = bytes_of(wav);
    const auto data = static_cast<std::size_t>(std::search(original.begin(), original.end(), "data", "data" + 4) - original.begin());
    ASSERT_EQ(original.size(), data + 8 + 3 * 48000 * 2);
    const auto set_le32 = [](std::vector<char>& bytes, std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<char>(value >> (8 * i));
        }
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<char>&)> change;
        double seconds;
    };
    const std::vector<Case> cases = {
        {"sizes of its first second", [&](std::vector<char>& bytes) {
             set_le32(bytes, 4, static_cast<std::uint32_t>(data + 48000 * 2));
             set_le32(bytes, data + 4, 48000 * 2);
         }, 3.0},
        {"sizes never written", [&](std::vector<char>& bytes) {
             set_le32(bytes, 4, 0xffffffff);
             set_le32(bytes, data + 4, 0xffffffff);
         }, 3.0},
        {"a LIST chunk after the sound", [&](std::vector<char>& bytes) {
             const std::string list("LIST\x0c\0\0\0INFOISFT\0\0\0\0", 20);
             bytes.insert(bytes.end(), list.begin(), list.end());
             set_le32(bytes, 4, static_cast<std::uint32_t>(bytes.size() - 8));
         }, 3.0},
        {"a cut at 2.5 s", [&](std::vector<char>& bytes) { bytes.resize(data + 8 + 120000 * 2 + 1); }, 2.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> changed = original;
        c.change(changed);
        write_bytes(wav, changed);
        auto recovered = recover({wav.string(), output.string(), std::nullopt});
        ASSERT_TRUE(recovered) << recovered.error().message;
        EXPECT_EQ(recovered->skipped_bytes, 0);
        EXPECT_NEAR(recovered->duration, c.seconds, 0.05);
        const std::string probed = output_of("ffprobe -v error -show_entries stream=duration -of csv=p=0 '" + output.string() + "'");
        EXPECT_NEAR(std::stod(probed), c.seconds, 0.001) << probed;
        fs::remove(output);
    }
}

TEST_F(Recovery, ATakeWithoutAnyReadablePacketFails) {
    std::vector<char> bytes = bytes_of(take());
    const auto fragments = fragments_of(bytes);
    ASSERT_FALSE(fragments.empty());
    // The header alone: the take's start with no fragment after it.
    bytes.resize(fragments.front());
    write_bytes(take(), bytes);
    auto recovered = recover({take().string(), output().string(), std::nullopt});
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error().message, "No packets found");
}

// The bytes this process has read from files and pipes so far.
std::int64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return -1;
}

// A take none of whose fragments gives a packet (each names a track the
// file has not) is read in time that grows with its size: the bytes the
// recovery reads for each byte of the take stay the same when its
// fragments repeat eight times over.
TEST_F(Recovery, ATakeWhoseFragmentsGiveNoPacketIsReadInBytesThatGrowWithItsSize) {
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=32x32:rate=30 -t 5 "
        "-c:v libx264 -preset ultrafast -bf 0 -g 2 -pix_fmt yuv420p "
        "-movflags frag_keyframe+empty_moov '" +
        take().string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<char> bytes = bytes_of(take());
    const auto fragments = fragments_of(bytes);
    ASSERT_GE(fragments.size(), 70u);
    const std::string tfhd = "tfhd";
    for (auto at = std::search(bytes.begin(), bytes.end(), tfhd.begin(), tfhd.end()); at != bytes.end();
         at = std::search(at + 1, bytes.end(), tfhd.begin(), tfhd.end())) {
        // After the type, the version and flags, then the track's id.
        at[11] = 2;
    }
    const std::vector<char> head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(fragments.front()));
    const std::vector<char> body(bytes.begin() + static_cast<std::ptrdiff_t>(fragments.front()), bytes.end());
    std::vector<double> per_byte;
    for (const int repeats : {1, 8}) {
        SCOPED_TRACE(repeats);
        std::vector<char> repeated = head;
        for (int i = 0; i < repeats; ++i) {
            repeated.insert(repeated.end(), body.begin(), body.end());
        }
        write_bytes(take(), repeated);
        const std::int64_t before = bytes_read();
        auto recovered = recover({take().string(), output().string(), std::nullopt});
        const std::int64_t read = bytes_read() - before;
        ASSERT_FALSE(recovered);
        EXPECT_EQ(recovered.error().message, "No packets found");
        per_byte.push_back(static_cast<double>(read) / static_cast<double>(repeated.size()));
        std::printf("%d: %zu bytes, %zu fragments: %lld bytes read, %.1f a byte\n", repeats, repeated.size(),
                    fragments_of(repeated).size(), static_cast<long long>(read), per_byte.back());
        fs::remove(output());
    }
    EXPECT_LT(per_byte[1], 1.5 * per_byte[0]);
}

// A take whose packets copy whole but whose stream lacks what its decoder
// needs (the parameter sets of its `avcC`) is no recovery: it fails with the
// reason, and the take is left as it was.
TEST_F(Recovery, ATakeWhoseCopyCannotDecodeFailsWithTheReason) {
    const std::vector<char> original = bytes_of(take());
    const auto avcc =
        static_cast<std::size_t>(std::search(original.begin(), original.end(), "avcC", "avcC" + 4) - original.begin());
    ASSERT_LT(avcc, original.size());
    // After the type: version, profile, compatibility, level, length size,
    // then the count of sequence parameter sets and each with its length,
    // then the count of picture parameter sets.
    const std::size_t sps_count = avcc + 4 + 5;
    ASSERT_EQ(original[sps_count] & 0x1f, 1);
    const std::size_t sps_length = static_cast<unsigned char>(original[sps_count + 1]) * 256U +
                                   static_cast<unsigned char>(original[sps_count + 2]);
    const std::size_t pps_count = sps_count + 1 + 2 + sps_length;
    ASSERT_EQ(original[pps_count], 1);
    struct Case {
        const char* name;
        std::size_t at;
        char value;
    };
    for (const Case& c :
         {Case{"no sequence parameter set", sps_count, '\xe0'}, Case{"no picture parameter set", pps_count, '\0'}}) {
        SCOPED_TRACE(c.name);
        std::vector<char> bytes = original;
        bytes[c.at] = c.value;
        write_bytes(take(), bytes);
        auto recovered = recover({take().string(), output().string(), std::nullopt});
        ASSERT_FALSE(recovered);
        // FFmpeg finds no picture format for the stream without them.
        EXPECT_EQ(recovered.error().message, "The recovered recording does not decode: Unsupported pixel format");
        EXPECT_EQ(bytes_of(take()), bytes);
        fs::remove(output());
    }
}

// A take whose writing stopped where it got (the disk filled) is ended in
// place: cut after its last whole fragment, or, a WAV, after its last whole
// sample frame with its header's sizes set to what it holds. It then decodes
// to its end without an error, and the length given is what it plays. A
// file that is no regular one, or that holds no packet, fails.
TEST_F(Recovery, ATakeWhoseWritingStoppedIsEndedInPlaceAfterWhatReachedItWhole) {
    const fs::path mov = folder_ / "take.mov";
    const std::string mov_command = "ffmpeg -nostdin -v error -y -i '" + take().string() +
                                    "' -c copy -movflags frag_keyframe+empty_moov '" + mov.string() + "'";
    ASSERT_EQ(std::system(mov_command.c_str()), 0) << mov_command;
    struct Case {
        std::string name;
        fs::path file;
        // Where the writing stopped, and where the ended file ends.
        std::size_t stopped;
        std::size_t ends;
    };
    std::vector<Case> cases;
    for (const fs::path& file : {take(), mov}) {
        const std::vector<char> bytes = bytes_of(file);
        const auto fragments = fragments_of(bytes);
        ASSERT_GE(fragments.size(), 9u) << file;
        const std::size_t last = fragments.back();
        const std::string type = file.extension().string();
        cases.push_back({type + ": inside the last fragment's samples", file, last + 3000, last});
        cases.push_back({type + ": inside the last fragment's header", file, last + 4, last});
        cases.push_back({type + ": after a whole fragment", file, last, last});
        cases.push_back({type + ": whole", file, bytes.size(), bytes.size()});
    }
    const std::vector<char> originals[2] = {bytes_of(take()), bytes_of(mov)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<char>& original = originals[c.file == mov ? 1 : 0];
        write_bytes(c.file,
                    std::vector<char>(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(c.stopped)));
        auto ended = end_in_place(c.file.string());
        ASSERT_TRUE(ended) << ended.error().message;
        EXPECT_EQ(fs::file_size(c.file), c.ends);
        EXPECT_EQ(ended->bytes, static_cast<std::int64_t>(c.ends));
        const Decoded decoded = decode(c.file);
        EXPECT_EQ(decoded.errors, "");
        ASSERT_FALSE(decoded.times.empty());
        EXPECT_NEAR(ended->duration, decoded.times.back() - decoded.times.front() + kFrameSeconds, 1e-3);
        EXPECT_NEAR(ended->duration, c.ends == original.size() ? kTakeSeconds : kTakeSeconds - 1.0, 1e-3);
    }

    // A WAV whose sizes were never written, cut inside its last frame.
    const fs::path wav = folder_ / "take.wav";
    const std::string wav_command =
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
        "-c:a pcm_f32le -ac 1 '" +
        wav.string() + "'";
    ASSERT_EQ(std::system(wav_command.c_str()), 0) << wav_command;
    std::vector<char> bytes = bytes_of(wav);
    const std::size_t whole = bytes.size();
    std::size_t data = 0;
    for (std::size_t i = 12; i + 8 <= bytes.size() && data == 0; ++i) {
        data = std::memcmp(&bytes[i], "data", 4) == 0 ? i : 0;
    }
    ASSERT_NE(data, 0u);
    std::fill_n(bytes.begin() + 4, 4, '\xff');
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(data) + 4, 4, '\xff');
    bytes.resize(whole - 2);
    write_bytes(wav, bytes);
    auto ended = end_in_place(wav.string());
    ASSERT_TRUE(ended) << ended.error().message;
    bytes = bytes_of(wav);
    ASSERT_EQ(bytes.size(), whole - 4);
    const auto little_endian = [&](std::size_t at) {
        std::uint32_t value = 0;
        std::memcpy(&value, &bytes[at], 4);
        return value;
    };
    EXPECT_EQ(little_endian(4), bytes.size() - 8);
    EXPECT_EQ(little_endian(data + 4), bytes.size() - data - 8);
    EXPECT_NEAR(ended->duration, (2 * 48'000 - 1) / 48'000.0, 1e-6);
    EXPECT_EQ(output_of("ffmpeg -nostdin -v error -i '" + wav.string() + "' -f null - 2>&1"), "");

    // Nothing that plays: a device, and a take cut before its first fragment.
    EXPECT_EQ(end_in_place("/dev/null").error().message, "Not a regular file");
    const auto fragments = fragments_of(originals[0]);
    write_bytes(take(), std::vector<char>(originals[0].begin(),
                                          originals[0].begin() + static_cast<std::ptrdiff_t>(fragments[0]) + 100));
    EXPECT_EQ(end_in_place(take().string()).error().message, "No packets found");
    EXPECT_EQ(fs::file_size(take()), fragments[0]);
}

// A microphone's take past 4 GiB (3.1 h of stereo) whose writing stopped
// keeps every whole sample frame when it is ended in place: with the room
// the recorder keeps first in the file its sizes become the 64-bit ones of
// RF64, without it they stay all ones, which readers take to the file's
// end. The take is a sparse file: its sound past the recorded second is
// silence that takes no disk.
TEST_F(Recovery, ATakePastFourGibibytesIsEndedInPlaceWithEveryWholeFrame) {
    const fs::path wav = folder_ / "long.wav";
    constexpr std::int64_t kFrameBytes = 2 * 4;
    constexpr std::int64_t kRate = 48'000;
    // 3.2 h of stereo, and half a frame the writing stopped in.
    constexpr std::int64_t kSound = 3 * 3600 * kRate * kFrameBytes + 720 * kRate * kFrameBytes;
    static_assert(kSound > 0xffffffffLL);
    struct Case {
        const char* name;
        const char* options;
        const char* form;
    };
    const std::vector<Case> cases = {
        {"with room for 64-bit sizes", "-rf64 auto", "RF64"},
        {"without room", "", "RIFF"},
    };
    const auto number = [](const std::vector<char>& bytes, std::size_t at, int count) {
        std::uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i) {
            value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        }
        return static_cast<std::int64_t>(value);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string command =
            "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -ac 2 -c:a pcm_f32le " +
            std::string(c.options) + " '" + wav.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::vector<char> bytes = bytes_of(wav);
        const auto data =
            static_cast<std::size_t>(std::search(bytes.begin(), bytes.end(), "data", "data" + 4) - bytes.begin());
        ASSERT_LT(data, bytes.size());
        // The sizes as a take's writing leaves them until it finishes.
        std::fill_n(bytes.begin() + 4, 4, '\xff');
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(data) + 4, 4, '\xff');
        write_bytes(wav, bytes);
        const auto sound_start = static_cast<std::int64_t>(data + 8);
        fs::resize_file(wav, static_cast<std::uintmax_t>(sound_start + kSound + kFrameBytes / 2));

        auto ended = end_in_place(wav.string());
        ASSERT_TRUE(ended) << ended.error().message;
        EXPECT_EQ(ended->bytes, sound_start + kSound);
        EXPECT_EQ(fs::file_size(wav), static_cast<std::uintmax_t>(sound_start + kSound));
        EXPECT_DOUBLE_EQ(ended->duration, static_cast<double>(kSound / kFrameBytes) / kRate);

        std::ifstream in(wav, std::ios::binary);
        bytes.assign(bytes.size(), 0);
        ASSERT_TRUE(in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())));
        EXPECT_EQ(std::string(bytes.data(), 4), c.form);
        EXPECT_EQ(number(bytes, 4, 4), 0xffffffff);
        EXPECT_EQ(number(bytes, data + 4, 4), 0xffffffff);
        if (std::string(c.form) == "RF64") {
            EXPECT_EQ(std::string(bytes.data() + 12, 4), "ds64");
            EXPECT_EQ(number(bytes, 20, 8), sound_start + kSound - 8);
            EXPECT_EQ(number(bytes, 28, 8), kSound);
            EXPECT_EQ(number(bytes, 36, 8), kSound / kFrameBytes);
        }
        // What another reader makes of the header alone.
        const std::string probed =
            output_of("ffprobe -v error -show_entries stream=duration -of csv=p=0 '" + wav.string() + "'");
        EXPECT_NEAR(std::stod(probed), ended->duration, 0.001) << probed;
        fs::remove(wav);
    }
}

}  // namespace
