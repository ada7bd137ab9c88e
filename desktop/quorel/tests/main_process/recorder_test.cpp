// The recorder driven through the headless application alone, with no page
// previewing its sources: open it, record a take of an X server of the
// test's own, stop, and the take's file plays.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "run_process.hpp"
#include "xvfb_display.hpp"

namespace recorder_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 120s;

// The text after `key` up to the next quote, in the first line of `text`
// from `from` that holds `marker`; empty when there is none.
std::string value_after(const std::string& text, const std::string& marker, const std::string& key,
                        std::size_t from = 0) {
    const std::size_t line = text.find(marker, from);
    if (line == std::string::npos) {
        return {};
    }
    const std::size_t start = text.rfind('\n', line);
    const std::size_t end = text.find('\n', line);
    const std::string whole = text.substr(start == std::string::npos ? 0 : start + 1, end - start);
    const std::size_t at = whole.find(key);
    if (at == std::string::npos) {
        return {};
    }
    return whole.substr(at + key.size(), whole.find('"', at + key.size()) - at - key.size());
}

// Waits for a recorder status of at least `seconds` recorded after `from`.
// A status comes about once a second, but a busy machine can hold one up
// and send two at once, so no whole second is sure to be seen.
bool wait_recorded(quorel::testing::LiveProcess& app, double seconds, std::size_t from) {
    const std::string marker = R"("status":{"kind":"Recording","time":)";
    for (;;) {
        if (!app.wait_for_output(marker, kLimit, from)) {
            return false;
        }
        const std::string out = app.out();
        const std::size_t at = out.find(marker, from) + marker.size();
        if (std::strtod(out.c_str() + at, nullptr) >= seconds) {
            return true;
        }
        from = at;
    }
}

TEST(HeadlessRecorder, RecordsATakeWithNothingPreviewed) {
    quorel::testing::XvfbDisplay display("640x480");
    ASSERT_FALSE(display.name.empty());
    quorel::testing::TempDir home;
    const fs::path project = home.path() / "Quorel Projects" / "Take.qxprojbundle";
    fs::create_directories(project);
    auto env = quorel::testing::headless_main_env(home.path());
    env["DISPLAY"] = display.name;
    quorel::testing::LiveProcess app(quorel::testing::quorel_binary().string(),
                                     {project.string(), "--create-if-not-exist", "--template", "empty"}, env);
    auto dump = [&app] { return app.out() + app.err(); };
    auto send = [&app](const std::string& line) { app.write_input(line + "\n"); };

    // The display is listed and bound to the project's screen source.
    const std::string bound = R"("kind":"project.source.binding.batch_update")";
    ASSERT_TRUE(app.wait_for_output(bound, kLimit)) << dump();
    const std::string id = value_after(app.out(), bound, R"("project_id":")");
    const std::string screen = value_after(app.out(), bound, R"("project_source":")");
    ASSERT_FALSE(id.empty()) << dump();
    ASSERT_FALSE(screen.empty()) << dump();
    const std::string scope = R"("scope":{"kind":"Project","project_id":")" + id + R"("})";
    send(R"({"kind":{"kind":"project.scene.create","scene":{"id":"s1","seq":"a","takes":{},"timeline":)"
         R"({"segments":{}}}},)" +
         scope + "}");
    ASSERT_TRUE(app.wait_for_output(R"("kind":"project.scene.create")", kLimit)) << dump();

    std::size_t from = app.out().size();
    send(R"({"kind":{"kind":"request.recorder.open","target":{"project_id":")" + id +
         R"(","scene_id":"s1","sources":[")" + screen + R"("]}}})");
    ASSERT_TRUE(app.wait_for_output(R"("kind":"recorder.status.update","status":{"kind":"Ready"})", kLimit, from))
        << dump();
    // Kept for the recorder although nothing previews it.
    EXPECT_EQ(app.err().find("Dropping expired local capture session"), std::string::npos) << dump();

    from = app.out().size();
    send(R"({"kind":{"kind":"request.recorder.start_recording"}})");
    ASSERT_TRUE(wait_recorded(app, 3.0, from)) << dump();
    from = app.out().size();
    send(R"({"kind":{"kind":"request.recorder.stop_recording"}})");
    const std::string ready = R"("kind":"media.status.update","status":{"kind":"Ready"})";
    ASSERT_TRUE(app.wait_for_output(ready, kLimit, from)) << dump();
    const std::string media = value_after(app.out(), ready, R"("media_id":")", from);
    ASSERT_FALSE(media.empty()) << dump();

    const fs::path file = project / "medias" / (media + ".mov");
    const fs::path legacy = project / "medias" / (media + ".mp4");
    const fs::path recorded = fs::exists(file) ? file : legacy;
    ASSERT_TRUE(fs::is_regular_file(recorded)) << dump();
    quorel::testing::LiveProcess ffprobe(
        "/usr/bin/ffprobe",
        {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", recorded.string()}, {});
    ASSERT_EQ(ffprobe.wait(60s), 0) << ffprobe.err();
    EXPECT_GE(std::stod(ffprobe.out()), 3.0) << ffprobe.out();

    send(R"({"kind":{"kind":"request.exit"}})");
    EXPECT_EQ(app.wait(kLimit), 0) << app.err();
}

}  // namespace
}  // namespace recorder_test
