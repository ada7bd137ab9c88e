// Stands in for libFuzzer's driver where the compiler has none (GCC): each
// argument is a corpus file or a folder of them, and every file goes through
// the harness once, so a corpus that once crashed a harness is a test. The
// files of a folder run in the order of their names: a harness may keep state
// between inputs (a random generator), and a failure then repeats as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int run_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "Cannot read corpus file %s\n", file.c_str());
        return 1;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::fprintf(stderr, "Running %s (%zu bytes)\n", file.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int ran = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path = argv[i];
        if (std::filesystem::is_directory(path)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                if (run_file(file) != 0) {
                    return 1;
                }
                ++ran;
            }
        } else {
            if (run_file(path) != 0) {
                return 1;
            }
            ++ran;
        }
    }
    if (ran == 0) {
        std::fprintf(stderr, "No corpus files given\n");
        return 1;
    }
    std::fprintf(stderr, "%d corpus files ran\n", ran);
    return 0;
}
