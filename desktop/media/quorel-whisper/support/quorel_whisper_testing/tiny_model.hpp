#pragma once

// A whisper model small enough to make in a test: whisper.cpp's own file
// format with random weights (f16 matrices), one encoder and one decoder
// layer and the English vocabulary's size. It loads and runs like a real
// model; what it recognises is noise.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quorel_whisper_testing {

// The same seed always gives the same file. Fails with a text naming the path.
std::expected<void, std::string> write_tiny_model(const std::filesystem::path& path, std::uint64_t seed);

}  // namespace quorel_whisper_testing
