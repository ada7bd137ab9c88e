// The README's headless examples, read from the README itself and run as
// they stand, so the two cannot drift apart.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "run_process.hpp"
#include "xvfb_display.hpp"

namespace readme_example_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The text between the `nth` (from 0) `start` and the `end` after it.
std::string text_between(const std::string& text, const std::string& start, const std::string& end,
                         std::size_t nth = 0) {
    std::size_t from = text.find(start);
    for (; nth > 0 && from != std::string::npos; --nth) {
        from = text.find(start, from + start.size());
    }
    if (from == std::string::npos) {
        return {};
    }
    const std::size_t to = text.find(end, from + start.size());
    return to == std::string::npos ? std::string() : text.substr(from + start.size(), to - from - start.size());
}

// The end of what the application and its services logged under `home`:
// the README's script sends the application's standard error away.
std::string logs_under(const fs::path& home) {
    std::string text;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (entry.is_regular_file() && entry.path().parent_path().filename() == "logs") {
            std::ifstream in(entry.path());
            text += "--- " + entry.path().string() + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    constexpr std::size_t kShown = 16 * 1024;
    return text.size() > kShown ? text.substr(text.size() - kShown) : text;
}

std::string readme() {
    std::ifstream in(fs::path(QUOREL_TEST_DATA_DIR) / ".." / ".." / ".." / ".." / ".." / "README.md");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReadmeExample, MakesRenamesUndoesAndReopensAProjectAsTheReadmeSays) {
    const std::string readme = readme_example_test::readme();
    // The README's first bash block, and what it says the block prints.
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

TEST(ReadmeExample, RecordsATakeAndExportsItAsTheReadmeSays) {
    const std::string readme = readme_example_test::readme();
    const std::string script = text_between(readme, "\n```bash\n", "\n```\n", 1);
    ASSERT_FALSE(script.empty()) << "no second ```bash block in the README";
    const std::string printed = text_between(readme, "It prints `", "`", 1);
    ASSERT_FALSE(printed.empty());

    quorel::testing::XvfbDisplay display("640x480");
    ASSERT_FALSE(display.name.empty());
    quorel::testing::TempDir home;
    std::ofstream(home.path() / "example.sh") << script << '\n';
    auto env = quorel::testing::headless_main_env(home.path());
    env["QUOREL_HEADLESS"] = "";
    env["QUOREL"] = quorel::testing::quorel_binary().string();
    env["DISPLAY"] = display.name;
    quorel::testing::LiveProcess run("/bin/bash", {"-e", (home.path() / "example.sh").string()}, env);
    // Recording and exporting under ThreadSanitizer on a busy machine take
    // minutes: all but the ctest time-out of a test (300 s).
    EXPECT_EQ(run.wait(280s), 0) << run.out() << run.err() << logs_under(home.path());
    EXPECT_EQ(run.out(), printed + "\n") << run.err();

    // The export plays for about the four seconds recorded.
    const fs::path exported = home.path() / "Take.mp4";
    ASSERT_TRUE(fs::is_regular_file(exported));
    quorel::testing::LiveProcess ffprobe(
        "/usr/bin/ffprobe",
        {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", exported.string()}, {});
    ASSERT_EQ(ffprobe.wait(60s), 0) << ffprobe.err();
    EXPECT_GE(std::stod(ffprobe.out()), 4.0) << ffprobe.out();
}

}  // namespace
}  // namespace readme_example_test
