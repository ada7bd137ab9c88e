// Recovery of fragmented takes damaged the ways a crash or a failing disk
// damages them: the copy goes on at the fragment after the damage, and what
// it wrote decodes from the first frame to the last.

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
