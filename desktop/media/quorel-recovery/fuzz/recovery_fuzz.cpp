// Damaged recordings of every kind through recovery and the in-place ending:
// whatever the bytes, both end with a result or an error, never a crash, and
// in time that grows with the file's size (libFuzzer's timeout).
//
// The first byte chooses the recording's kind (its two low bits: MP4, MOV,
// WAV, MP4 again) and whether the file is also ended in place (bit 2); the
// rest is the file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "quorel_recovery/recovery.hpp"

namespace {

namespace fs = std::filesystem;

// Larger inputs show nothing new and slow the runs down.
constexpr std::size_t kMaxInput = std::size_t{1} << 20;

// The files of one run, removed when the run ends.
struct Folder {
    fs::path path = fs::temp_directory_path() / ("quorel-recovery-fuzz-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path& folder() {
    static const Folder made;
    return made.path;
}

void write_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > kMaxInput) {
        return 0;
    }
    static constexpr const char* kExtensions[] = {".mp4", ".mov", ".wav", ".mp4"};
    const std::string extension = kExtensions[data[0] & 3];
    const bool end_too = (data[0] & 4) != 0;
    const fs::path input = folder() / ("take" + extension);
    const fs::path output = folder() / ("recovered" + extension);
    write_file(input, data + 1, size - 1);
    static_cast<void>(quorel_recovery::recovery::recover({input.string(), output.string(), std::nullopt}));
    if (end_too) {
        static_cast<void>(quorel_recovery::recovery::end_in_place(input.string()));
    }
    std::error_code ignored;
    fs::remove(input, ignored);
    fs::remove(output, ignored);
    return 0;
}
