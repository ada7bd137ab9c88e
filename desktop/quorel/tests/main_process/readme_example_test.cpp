// The README's headless example, read from the README itself and run as it
// stands, so the two cannot drift apart.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "run_process.hpp"

namespace readme_example_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string text_between(const std::string& text, const std::string& start, const std::string& end) {
    const std::size_t from = text.find(start);
    if (from == std::string::npos) {
        return {};
    }
    const std::size_t to = text.find(end, from + start.size());
    return to == std::string::npos ? std::string() : text.substr(from + start.size(), to - from - start.size());
}

TEST(ReadmeExample, MakesRenamesUndoesAndReopensAProjectAsTheReadmeSays) {
    std::ifstream in(fs::path(QUOREL_TEST_DATA_DIR) / ".." / ".." / ".." / ".." / "README.md");
    const std::string readme(std::istreambuf_iterator<char>(in), {});
    // The README's one bash block, and what it says the block prints.
    const std::string script = text_between(readme, "\n```bash\n", "\n```\n");
    ASSERT_FALSE(script.empty()) << "no ```bash block in the README";
    const std::string printed = text_between(readme, "It prints `", "`");
    ASSERT_FALSE(printed.empty());

    quorel::testing::TempDir home;
    std::ofstream(home.path() / "example.sh") << script << '\n';
    auto env = quorel::testing::headless_main_env(home.path());
    env["QUOREL_HEADLESS"] = "";  // the script sets it itself
    env["QUOREL"] = quorel::testing::quorel_binary().string();
    quorel::testing::LiveProcess run("/bin/bash", {"-e", (home.path() / "example.sh").string()}, env);
    EXPECT_EQ(run.wait(180s), 0) << run.out() << run.err();
    EXPECT_EQ(run.out(), printed + "\n") << run.err();
    EXPECT_TRUE(fs::is_regular_file(home.path() / "Quorel Projects" / "Demo.qxprojbundle" / "project.qxproj"));
}

}  // namespace
}  // namespace readme_example_test
