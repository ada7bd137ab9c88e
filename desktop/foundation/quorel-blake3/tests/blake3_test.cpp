#include "quorel_blake3/blake3.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// The published test vectors' input: byte i is i % 251.
std::string vector_input(std::size_t length) {
    std::string input(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        input[i] = static_cast<char>(i % 251);
    }
    return input;
}

// What Debian's b3sum prints for the same bytes.
std::string b3sum(const std::string& input) {
    const auto file = std::filesystem::temp_directory_path() / ("quorel-blake3-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << input;
    std::string command = "b3sum --no-names '" + file.string() + "'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[128];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
        }
        ::pclose(pipe);
    }
    std::filesystem::remove(file);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

TEST(Blake3, KnownDigests) {
    EXPECT_EQ(quorel_blake3::hex_digest(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    EXPECT_EQ(quorel_blake3::hex_digest("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

// The lengths of the published vectors cross every chunk and block boundary,
// so the wide SIMD paths run as well as the portable one.
TEST(Blake3, AgreesWithB3sumOverTheVectorLengths) {
    for (const std::size_t length : {0, 1, 63, 64, 65, 127, 128, 129, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096,
                                     4097, 5120, 5121, 6144, 6145, 7168, 7169, 8192, 8193, 16384, 31744, 102400}) {
        SCOPED_TRACE(length);
        const std::string input = vector_input(length);
        const std::string digest = quorel_blake3::hex_digest(input);
        EXPECT_EQ(digest.size(), 64U);
        EXPECT_EQ(digest, b3sum(input));
    }
}

}  // namespace
