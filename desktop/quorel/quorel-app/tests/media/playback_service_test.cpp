// The playback service in its own process, started through `quorel-ipc spawn`
// on a PulseAudio server of the test's own. Its store is the initial state
// with a project that `quorel-store-sim` created (a 6 s screen recording that
// ffmpeg makes, shown full screen), and the patches are the ones the same
// simulator printed for a cut of the first 2 s.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_process.hpp"
#include "screen_project.hpp"
#include "sound_server.hpp"

namespace {

using namespace std::chrono_literals;

std::string output_of(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    for (std::size_t read = 0; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, read);
    }
    return ::pclose(pipe) == 0 ? output : std::string();
}

// The snapshot message and the cut's patch message, one line each.
struct Store {
    explicit Store(const std::filesystem::path& folder) {
        const std::string project = quorel::media_test::screen_project(folder);
        if (project.empty()) {
            return;
        }
        const auto commands = folder / "store.commands";
        std::ofstream(commands)
            << R"({"kind":{"kind":"project.create","project":)" << project
            << R"(},"scope":{"kind":"Project","project_id":"p"},"interaction":1})"
            << "\nstate p\n"
            << R"({"kind":{"kind":"project.timeline.cut_range","range":{"start":{"kind":"Relative","scene_id":"s1",)"
               R"("scene_time":0.0},"end":{"kind":"Relative","scene_id":"s1","scene_time":2.0}},"selection":[]},)"
               R"("scope":{"kind":"Project","project_id":"p"},"interaction":2})"
            << "\n";
        const std::string bin(QUOREL_BIN_DIR);
        const std::string root = output_of(bin + "/quorel-json initial Root");
        const auto printed =
            quorel::testing::lines_of(output_of(bin + "/quorel-store-sim --sequential-ids < " + commands.string()));
        // Records up to the state belong to the creation; the rest to the cut.
        std::string state;
        std::string sequence;
        std::string records;
        for (const auto& line : printed) {
            if (line.rfind("state ", 0) == 0) {
                state = line.substr(6);
            } else if (line.rfind("patch ", 0) == 0 && state.empty()) {
                sequence = line.substr(line.rfind(R"("sequence":)") + 11);
                sequence.pop_back();
            } else if (line.rfind("patch ", 0) == 0) {
                records += (records.empty() ? "" : ",") + line.substr(6);
            }
        }
        const std::string empty = R"("projects":{})";
        const auto at = root.find(empty);
        if (state.empty() || sequence.empty() || records.empty() || at == std::string::npos) {
            return;
        }
        std::string with_project = root.substr(0, root.find_last_not_of('\n') + 1);
        with_project.replace(at, empty.size(), R"("projects":{"p":)" + state + "}");
        snapshot =
            R"({"StoreSnapshot":{"snapshot":{"patch_sequence":)" + sequence + R"(,"root":)" + with_project + "}}}\n";
        cut = R"({"StorePatch":{"records":[)" + records + "]}}\n";
    }
    std::string snapshot;
    std::string cut;
};

std::size_t count_of(const std::string& names, const std::string& name) {
    std::size_t found = 0;
    for (auto at = names.find(name + "\n"); at != std::string::npos; at = names.find(name + "\n", at + 1)) {
        found += at == 0 || names[at - 1] == '\n' ? 1 : 0;
    }
    return found;
}

// Renderer threads name the threads they start after themselves until
// those rename themselves: at least two and one.
bool eventually_renderer_threads(pid_t tool) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string names = quorel::testing::child_thread_names(tool);
        if (count_of(names, "video_renderer") >= 2 && count_of(names, "audio_renderer") >= 1) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The first line from `from` on that holds every one of `parts`.
std::string line_with(const std::string& out, const std::vector<std::string>& parts, std::size_t from = 0) {
    for (const auto& line : quorel::testing::lines_of(out.substr(from))) {
        bool all = true;
        for (const auto& part : parts) {
            all = all && line.find(part) != std::string::npos;
        }
        if (all) {
            return line;
        }
    }
    return "";
}

class PlaybackService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sound_.error(), "");
        env_ = quorel::testing::test_env(home_.path());
        env_["PULSE_SERVER"] = sound_.address();
    }

    // Made by the tests that send it: ffmpeg and the store tools take seconds.
    const Store& store() {
        if (!store_) {
            store_.emplace(home_.path());
        }
        return *store_;
    }

    quorel::testing::LiveProcess spawn(const std::string& args) {
        return quorel::testing::LiveProcess(std::string(QUOREL_BIN_DIR) + "/quorel-ipc", {"spawn", "playback", args},
                                            env_);
    }

    // Waits for a frame of that pool and size after `from`.
    static bool wait_for_frame(quorel::testing::LiveProcess& tool, const std::string& pool, unsigned width,
                               unsigned height, std::size_t from = 0) {
        const std::string size = R"("height":)" + std::to_string(height) + R"(,"time":)";
        const std::string end = R"(,"width":)" + std::to_string(width) + "}}}";
        // The pool's scope: a random part, ".", and its name.
        const std::string scope = "." + pool + R"(")";
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!line_with(tool.out(), {R"(message {"VideoPacket")", scope, size, end}, from).empty()) {
                return true;
            }
            static_cast<void>(tool.wait_for_output(scope, 1s, tool.out().size()));
        }
        return false;
    }

    quorel_sound_test::SoundServer sound_;
    quorel::testing::TempDir home_;
    std::map<std::string, std::string> env_;
    std::optional<Store> store_;
};

TEST_F(PlaybackService, PreviewsTheProjectAndFollowsPlayPatchesAndParameters) {
    ASSERT_FALSE(store().snapshot.empty());
    auto tool = spawn(R"({"project_id":"p","quality":{"kind":"Balanced"},"resolution":[1366,768]})");
    ASSERT_TRUE(tool.wait_for_output("ready\n", 60s)) << tool.out() << tool.err();
    tool.write_input(store().snapshot);
    const std::string first = R"(message {"UpdatePlayback":{"duration":40.0,"metadata":null,"status":{"kind":"Paused"},)"
                              R"("time":0.0}})";
    ASSERT_TRUE(tool.wait_for_output(first, 60s)) << tool.out() << tool.err();
    // Nothing came between the readiness and the first state.
    const auto messages = line_with(tool.out(), {"message "});
    EXPECT_EQ(messages, first);

    // Paused, the HD preview at full size.
    EXPECT_TRUE(wait_for_frame(tool, "hdplayback-prod", 1366, 768)) << tool.out() << tool.err();
    EXPECT_TRUE(eventually_renderer_threads(tool.pid())) << quorel::testing::child_thread_names(tool.pid());

    std::size_t from = tool.out().size();
    tool.write_input("\"Play\"\n");
    ASSERT_TRUE(tool.wait_for_output(R"("status":{"kind":"Playing"})", 60s, from)) << tool.out() << tool.err();
    EXPECT_TRUE(wait_for_frame(tool, "playback-prod", 910, 512, from)) << tool.out() << tool.err();
    // The layers of the preview, in pixels of the full size.
    EXPECT_TRUE(
        tool.wait_for_output(R"("metadata":{"layers":[{"border_radius":0,"height":768,"id":"Screen:0",)", 60s, from))
        << tool.out();

    // A pause while the clock waits for a lagging renderer (often, on a busy
    // machine) changes nothing, and the play goes on: asked again until one
    // finds the clock running.
    from = tool.out().size();
    bool paused = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         !paused && std::chrono::steady_clock::now() < deadline;) {
        tool.write_input("\"Pause\"\n");
        paused = tool.wait_for_output(R"("status":{"kind":"Paused"})", 2s, from);
    }
    ASSERT_TRUE(paused) << tool.out() << tool.err();
    from = tool.out().size();
    tool.write_input(store().cut);
    ASSERT_TRUE(tool.wait_for_output(R"(message {"UpdatePlayback":{"duration":38.0,)", 60s, from))
        << tool.out() << tool.err();
    EXPECT_EQ(line_with(tool.out(), {R"("status":{"kind":"Playing"})"}, from), "");

    // A new setting draws the paused frame again.
    from = tool.out().size();
    tool.write_input(R"({"SetParameter":{"key":"skip_transitions","value":"true"}})"
                     "\n");
    EXPECT_TRUE(wait_for_frame(tool, "playback-prod", 910, 512, from)) << tool.out() << tool.err();

    tool.close_input();
    EXPECT_TRUE(tool.wait_for_output("exit 0\n", 60s)) << tool.out() << tool.err();
    EXPECT_EQ(tool.wait(20s), 0);
}

// The pools take the execution scope's name; the preview is a third of
// 1280 x 720 at the fastest quality.
TEST_F(PlaybackService, PoolsAreNamedAfterTheScope) {
    env_["QUOREL_EXECUTION_SCOPE"] = "dev";
    ASSERT_FALSE(store().snapshot.empty());
    auto tool = spawn(R"({"project_id":"p","quality":{"kind":"Fastest"},"resolution":[1280,720]})");
    ASSERT_TRUE(tool.wait_for_output("ready\n", 60s)) << tool.out() << tool.err();
    tool.write_input(store().snapshot);
    EXPECT_TRUE(wait_for_frame(tool, "hdplayback-dev", 1280, 720)) << tool.out() << tool.err();
    EXPECT_TRUE(wait_for_frame(tool, "playback-dev", 426, 240)) << tool.out() << tool.err();
    tool.close_input();
    EXPECT_TRUE(tool.wait_for_output("exit 0\n", 60s)) << tool.out() << tool.err();
    EXPECT_EQ(tool.wait(20s), 0);
}

// Anything but a snapshot first ends the service with status 1.
TEST_F(PlaybackService, AnythingButASnapshotFirstFailsTheService) {
    struct Case {
        std::string input;
        std::string cause;
    };
    const Case cases[] = {
        {"\"Play\"\n", "Expected StoreSnapshot message"},
        {"", "Playback service terminated before sending StoreSnapshot message"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.cause);
        auto tool = spawn(R"({"project_id":"p","quality":{"kind":"Balanced"},"resolution":[1366,768]})");
        ASSERT_TRUE(tool.wait_for_output("ready\n", 60s)) << tool.out() << tool.err();
        tool.write_input(test.input);
        if (test.input.empty()) {
            tool.close_input();
        }
        EXPECT_TRUE(tool.wait_for_output("exit 1\n", 60s)) << tool.out() << tool.err();
        tool.close_input();
        EXPECT_EQ(tool.wait(20s), 0);
        EXPECT_NE(tool.err().find("Service 'playback' failed with error: Failed to wait for store snapshot in playback "
                                  "service: " +
                                  test.cause),
                  std::string::npos)
            << tool.err();
        EXPECT_EQ(tool.out().find("VideoPacket"), std::string::npos);
    }
}

// A message written right before the end, the service not even ready yet,
// reaches the service before its termination does: "Play" first is what
// fails it, every time.
TEST_F(PlaybackService, AMessageWrittenRightBeforeTheEndComesFirst) {
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(run);
        auto tool = spawn(R"({"project_id":"p","quality":{"kind":"Balanced"},"resolution":[1366,768]})");
        tool.write_input("\"Play\"\n");
        tool.close_input();
        EXPECT_TRUE(tool.wait_for_output("exit 1\n", 60s)) << tool.out() << tool.err();
        EXPECT_EQ(tool.wait(20s), 0);
        EXPECT_NE(tool.err().find("Failed to wait for store snapshot in playback service: Expected StoreSnapshot message"),
                  std::string::npos)
            << tool.err();
    }
}

}  // namespace
