// The window actor with real WebKit windows and fixture pages, driven through
// `quorel-window-sim --actors` under an X server of its own (xvfb-run).

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gtk_test_support.hpp"

namespace {

const std::string kSim = "xvfb-run -a -s '-screen 0 1280x800x24' " + std::string(QUOREL_BIN_DIR) +
                         "/quorel-window-sim --actors --ui-folder " + QUOREL_TEST_DATA_DIR + "/window_actor_ui";

class WindowActorSim : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/quorel-window-actor-sim-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Runs the tool over `lines`; returns its standard output and keeps its
    // standard error in `errors_`.
    std::string run(const std::vector<std::string>& lines) {
        std::string script;
        for (const auto& line : lines) {
            script += line + '\n';
        }
        const auto result = quorel_gtk_test::run_tool(kSim, script, folder_);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.missed, std::vector<std::string>());
        errors_ = result.err;
        return result.out;
    }

    std::filesystem::path folder_;
    std::string errors_;
};

// What a page reported, as the command the window actor passed on.
std::string page(const std::string& window, const std::string& report) {
    return R"("kind":{"kind":"request.open_url","url":")" + report + R"("},"scope":null,"source_window":)" + window;
}

// Where `text` first appears after `from`, or npos.
std::size_t after(const std::string& output, const std::string& text, std::size_t from) {
    return from == std::string::npos ? std::string::npos : output.find(text, from);
}

TEST_F(WindowActorSim, PagesFollowTheStoreAndTheMainWindowMakesWayForTheRecorder) {
    const std::string output = run({
        R"({"op":"create_main_window"})",
        R"(wait-out "url":"main:StoreSnapshot:0")",
        R"({"kind":{"kind":"settings.teleprompter_transparency.update","teleprompter_transparency":0.5}})",
        R"(wait-out "url":"main:StorePatch:1")",
        R"({"op":"create_main_window"})",
        R"({"op":"audio_stats","window":1,"peak":0.5,"source_id":"stale"})",
        R"(wait-out "url":"main:StoreSnapshot:1")",
        R"({"op":"create_recorder_window","floating":true})",
        R"(wait-out "url":"floating-recorder:StoreSnapshot:1")",
        "wait-out event WindowVisibilityChanged 1 false",
        R"({"op":"request_close","window":2})",
        R"(wait-out "kind":"request.recorder.close")",
        R"({"op":"close_recorder_windows"})",
        "wait-out event WindowClosed 2",
        "wait-out event WindowVisibilityChanged 1 true",
        R"({"op":"acquire_invisibility_lock"})",
        R"({"op":"acquire_invisibility_lock"})",
        "wait-out event WindowVisibilityChanged 1 false",
        R"({"op":"release_invisibility_lock"})",
        // Time for a wrong show to print before the second release.
        R"({"op":"sleep","ms":1000})",
        R"({"op":"release_invisibility_lock"})",
        "wait-out event WindowVisibilityChanged 1 true",
        R"({"op":"push_frames","frames":[{"channel":"cam","width":64,"height":48}]})",
        R"({"op":"push_frames","frames":[{"channel":"cam","width":64,"height":48}]})",
        R"({"op":"push_frames","frames":[{"channel":"cam","width":32,"height":48}]})",
        R"(wait-out "height":48.0,"id":"cam","width":32.0)",
        R"({"op":"request_close","window":1})",
        R"(wait-out "kind":"request.exit")",
        R"({"op":"exit"})",
    });
    SCOPED_TRACE(output + "\n" + errors_);
    EXPECT_TRUE(output.starts_with("window 1\n"));
    // The page's first message is the whole store; the change made next
    // arrives as its patch.
    const std::size_t first_report = output.find(R"("url":"main:)");
    ASSERT_NE(first_report, std::string::npos);
    EXPECT_EQ(output.compare(first_report, 29, R"("url":"main:StoreSnapshot:0"})"), 0);
    std::size_t at = after(output, page("1", "main:StorePatch:1"), first_report);
    EXPECT_NE(at, std::string::npos);
    // A second main window is refused.
    EXPECT_NE(output.find("\nerror channel closed\n"), std::string::npos);
    // Audio levels reach the page; its stale report gets it a new snapshot.
    at = after(output, page("1", "main:AudioStatsUpdate:stale,0.5"), at);
    EXPECT_NE(after(output, "event StaleSnapshot 1\n", first_report), std::string::npos);
    at = after(output, page("1", "main:StoreSnapshot:1"), at);
    EXPECT_NE(at, std::string::npos);
    EXPECT_NE(errors_.find("Received stale snapshot request for window 1, sending snapshot..."), std::string::npos);

    // The floating recorder hides the main window; its close button asks the
    // command actor to close the recorder; closing it brings the main window
    // back.
    // The reply and the window's first events race to the output.
    EXPECT_NE(after(output, "window 2\n", at), std::string::npos);
    EXPECT_NE(after(output, page("2", "floating-recorder:StoreSnapshot:1"), at), std::string::npos);
    at = after(output, "event WindowVisibilityChanged 1 false\n", at);
    // An event and the command it became are printed by two threads.
    EXPECT_NE(after(output, "event CloseWindowRequested 2\n", at), std::string::npos);
    EXPECT_NE(after(output,
                    R"(command {"interaction":null,"kind":{"focus_window":true,"kind":"request.recorder.close"})", at),
              std::string::npos);
    at = after(output, "event WindowClosed 2\n", at);
    at = after(output, "event WindowVisibilityChanged 1 true\n", at);
    EXPECT_NE(at, std::string::npos);
    // Two locks hide it once; only the second release shows it again.
    const std::size_t locked = after(output, "event WindowVisibilityChanged 1 false\n", at);
    const std::size_t shown = after(output, "event WindowVisibilityChanged 1 true\n", locked);
    ASSERT_NE(shown, std::string::npos);
    EXPECT_EQ(output.substr(locked, shown - locked).find("WindowVisibilityChanged 1 true"), std::string::npos);

    // Frame sizes: reported when new and when changed, not when the same.
    const std::string metadata =
        R"("kind":{"kind":"app.framebuffer.metadata.update","metadatas":[{"height":48.0,"id":"cam",)";
    at = after(output, metadata + R"("width":64.0}]})", shown);
    at = after(output, metadata + R"("width":32.0}]})", at);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(output.find(metadata, output.find(metadata) + 1), at);
    // The main window's close button asks the program to exit.
    EXPECT_NE(after(output, R"(command {"interaction":null,"kind":{"kind":"request.exit"})", shown), std::string::npos);
}

}  // namespace
