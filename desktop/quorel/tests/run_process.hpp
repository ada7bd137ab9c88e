#pragma once

// Runs the real quorel executable for tests and collects what it printed.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorel::testing {

struct ProcessResult {
    int status = -1;  // exit status; 128 + signal when killed by a signal
    std::string out;
    std::string err;
};

// Runs `quorel` with `args`. The environment is the test's own, with each of
// `env` set (an empty value unsets the variable).
ProcessResult run_quorel(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

std::filesystem::path quorel_binary();

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quorel::testing
