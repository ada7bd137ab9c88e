#pragma once

// Runs the developer tool `quorel-render-probe` over a script, in a folder
// of its own that the fixture removes afterwards.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace quorel_render::test {

// In one copy of the stream's buffer: a character at a time, as through
// stream iterators, costs a second per frame of 1920 x 1080 in a sanitizer
// build.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// The lines of a probe's answers.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class ProbeRun : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorel-render-probe-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // The probe's standard output over `script`; its standard error is kept
    // in `errors_`. `environment` goes before the command ("NAME=value").
    std::string run(const std::string& script, const std::string& environment = "") {
        std::ofstream(folder_ / "in") << script;
        const std::string command = environment + " " + std::string(QUOREL_BIN_DIR) + "/quorel-render-probe <" +
                                    (folder_ / "in").string() +
                                    " >" + (folder_ / "out").string() + " 2>" + (folder_ / "err").string();
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        errors_ = read_file(folder_ / "err");
        return read_file(folder_ / "out");
    }

    std::filesystem::path folder_;
    std::string errors_;
};

}  // namespace quorel_render::test
