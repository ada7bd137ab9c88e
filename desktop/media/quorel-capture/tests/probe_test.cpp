// quorel-capture-probe against the test's own servers: its list, its watch
// while a source goes, and its refusal of a bad command line.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "machine.hpp"
#include "screencast_server.hpp"

namespace {

using quorel_capture_test::Machine;

TEST_F(Machine, TheProbeListsAndWatchesTheSources) {
    windows_.create({.net_wm_name = "Probed"});
    const std::string probe = std::string(QUOREL_BIN_DIR) + "/quorel-capture-probe";
    // The process id keeps test processes running at the same time out of each other's folders.
    const auto folder = std::filesystem::temp_directory_path() / ("quorel-probe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The camera list is set in front of the command, so it reaches this run of the probe and not
    // the test's own environment. Its interval of 1/30 s is what appears below as a framerate of
    // 30.0.
    const auto listed = quorel_gtk_test::run_tool(
        R"(QUOREL_TEST_CAMERAS='[{"id":"test-cam","name":"Test Camera","types":[{"format":"NV12","width":1280,"height":720,"intervals":[[1,30]]}]}]' )" +
            probe + " list",
        "", folder);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    const auto microphone = listed.out.find(
        R"(source {"authorized":true,"id":"quorel_sine","kind":"Microphone","name":"Sine source at 440 Hz",)"
        R"("status":"Connected","supported_configurations":[]})"
        "\n");
    // Position 0 makes the microphone the first thing printed, and the newline in the pattern ties
    // the match to the end of its line.
    EXPECT_EQ(microphone, 0u) << listed.out;
    // Cameras come between the microphones and the screens.
    const auto camera = listed.out.find(R"("id":"test-cam","kind":"Camera","name":"Test Camera")");
    EXPECT_NE(camera, std::string::npos) << listed.out;
    // If no screen were listed, find would return npos, the largest value, and this would still
    // hold; the check for the window named Probed is what demands a screen entry.
    EXPECT_LT(camera, listed.out.find(R"("kind":{"Screen")")) << listed.out;
    EXPECT_NE(listed.out.find(R"({"Camera":{"framerate":30.0,"resolution":[1280,720]}})"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find(R"("kind":{"Screen":{"is_window":true}},"name":"Probed")"), std::string::npos) << listed.out;

    // The sine source goes once the probe has listed it.
    const std::string out = (folder / "watch.out").string();
    // The probe watches in the background with its output in a file. The loop polls that file
    // every 0.1 s, at most 600 times, and the module is unloaded after the source's name has
    // turned up: unloaded sooner, the source might never be listed, and there would be no change
    // to report. The wait lets the probe finish writing before cat prints the file.
    const auto watched = quorel_gtk_test::run_tool(
        probe + " watch 6 > " + out + " & for i in $(seq 600); do grep -q quorel_sine " + out + " && break; sleep 0.1; done; pactl unload-module " +
            "module-sine-source; wait; cat " + out,
        "", folder);
    EXPECT_EQ(watched.exit_code, 0) << watched.err;
    // The update carries the same id and name as the listing; the status alone has changed, from
    // Connected to Disconnected.
    EXPECT_NE(watched.out.find(R"(update [{"authorized":true,"id":"quorel_sine","kind":"Microphone",)"
                               R"("name":"Sine source at 440 Hz","status":"Disconnected","supported_configurations":[]}])"),
              std::string::npos)
        << watched.out;

    // A duration that is no number ends the probe with code 1, and the usage line goes to standard
    // output, not to standard error.
    const auto refused = quorel_gtk_test::run_tool(probe + " watch soon", "", folder);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "error usage: quorel-capture-probe watch SECONDS\n");
    // Failed EXPECT checks do not leave the test, so the folder is removed after them too; an
    // ASSERT placed after its creation could return early and leave it behind.
    std::filesystem::remove_all(folder);
}

// With the portal back-end the screens are the monitors X reports (as
// XWayland would) and one window source, and a capture films the portal's
// stream; microphones stay as they are.
TEST_F(Machine, TheProbeListsAndCapturesPortalSources) {
    // Here the window exists to be absent from the list: its title must not show up, since the
    // portal offers one generic window entry.
    windows_.create({.net_wm_name = "Probed"});
    quorel_screencast_test::ScreenCastServer server;
    // Stops the test at once if the server did not start, because the command below is built from
    // its bus address.
    ASSERT_EQ(server.error(), "");
    // The quotes keep the shell from splitting the address, as a D-Bus address may contain
    // semicolons. Both variables apply to the one command they precede.
    const std::string probe = "QUOREL_CAPTURE_BACKEND=portal DBUS_SESSION_BUS_ADDRESS='" + server.bus_address() + "' " +
                              std::string(QUOREL_BIN_DIR) + "/quorel-capture-probe";
    const auto folder = std::filesystem::temp_directory_path() / ("quorel-probe-portal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto listed = quorel_gtk_test::run_tool(probe + " list", "", folder);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find(R"("id":"quorel_sine","kind":"Microphone")"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(R"("id":"portal-screen","kind":{"Screen":{"is_window":false}})"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find(R"("id":"portal-window","kind":{"Screen":{"is_window":true}},"name":"Window")"),
              std::string::npos)
        << listed.out;
    EXPECT_EQ(listed.out.find("Probed"), std::string::npos) << listed.out;

    // The probe's seconds count from the sessions' start, before the portal
    // has answered and the stream's format has been agreed: beside a hog
    // that took up to 0.4 s, and a second of capture in a loaded suite run
    // once ended with no frame.
    const auto captured = quorel_gtk_test::run_tool(
        probe + R"( capture 5 --pixel 0,0 '{"source":"portal-window","frame_rate":30}')", "", folder);
    EXPECT_EQ(captured.exit_code, 0) << captured.err;
    // A row of 320 BGRA pixels at 4 bytes each gives the 1280 at the end.
    EXPECT_EQ(captured.out.find("video portal-window 320 240 BGRA 1280 "), 0u) << captured.out;
    EXPECT_NE(captured.out.find("80c0ff\n"), std::string::npos) << captured.out;
    EXPECT_TRUE(captured.out.ends_with("\nstopped\n")) << captured.out;
    std::filesystem::remove_all(folder);
}

TEST_F(Machine, TheProbeCapturesAndTakesScreenshots) {
    // Position, size and colour are all used below: the capture region starts at this corner, and
    // the screenshot must shrink these odd sides.
    const auto window = windows_.create({.net_wm_name = "Painted", .x = 100, .y = 50, .width = 301, .height = 201,
                                         .background = 0xFF8000});
    const std::string probe = std::string(QUOREL_BIN_DIR) + "/quorel-capture-probe";
    const auto folder = std::filesystem::temp_directory_path() / ("quorel-probe-capture-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);

    // The region's corner is the window's corner, and 41 by 29 fits inside 301 by 201, so pixel
    // 0,0 shows the window's background.
    const auto captured = quorel_gtk_test::run_tool(
        probe + R"( capture 1 --formats NV12,RGBA --pixel 0,0 '{"source":"screen","region":{"x":100,"y":50,"width":41,"height":29},"frame_rate":30}')",
        "", folder);
    EXPECT_EQ(captured.exit_code, 0) << captured.err;
    // RGBA is delivered although NV12 comes first in the formats; a row is 41 × 4 = 164 bytes.
    EXPECT_EQ(captured.out.find("video screen 41 29 RGBA 164 "), 0u) << captured.out;
    EXPECT_NE(captured.out.find(" ff8000ff\n"), std::string::npos) << captured.out;
    EXPECT_TRUE(captured.out.ends_with("\nstopped\n")) << captured.out;

    const auto failed = quorel_gtk_test::run_tool(
        probe + R"( capture 1 '{"source":"screen","region":{"x":0,"y":0,"width":0,"height":9}}')", "", folder);
    // A region of no width is reported as an error line of that source, and the probe still exits
    // with 0. An unknown source, further down, makes it exit with 1.
    EXPECT_EQ(failed.exit_code, 0) << failed.err;
    EXPECT_EQ(failed.out.find("error screen Error capturing screen screen\n"), 0u) << failed.out;

    const auto heard = quorel_gtk_test::run_tool(probe + R"( capture 1 '{"source":"quorel_sine","audio_processing":false}')",
                                                 "", folder);
    EXPECT_EQ(heard.exit_code, 0) << heard.err;
    // Blocks of 480 frames at 48,000 Hz last 10 ms; the 1 between them is the sine source's single
    // channel.
    EXPECT_EQ(heard.out.find("audio quorel_sine 480 1 48000 "), 0u) << heard.out;
    EXPECT_TRUE(heard.out.ends_with("\nstopped\n")) << heard.out;

    const auto filmed = quorel_gtk_test::run_tool(
        R"(QUOREL_TEST_CAMERAS='[{"id":"test-cam","name":"Test Camera","types":[{"format":"YUYV","width":1280,"height":720,"intervals":[[1,30]]}]}]' )" +
            probe + R"( capture 1 --formats NV12 '{"source":"test-cam","resolution":[1280,720],"framerate":30}')",
        "", folder);
    EXPECT_EQ(filmed.exit_code, 0) << filmed.err;
    // The camera offers YUYV alone, but the frames come out as NV12, the one format asked for. Its
    // brightness plane takes one byte per pixel, hence 1280 for a row.
    EXPECT_EQ(filmed.out.find("video test-cam 1280 720 NV12 1280 "), 0u) << filmed.out;
    EXPECT_NE(filmed.err.find("Selected camera configuration: 1280x720@30 NV12"), std::string::npos) << filmed.err;

    const auto unknown = quorel_gtk_test::run_tool(probe + R"( capture 1 '{"source":"nowhere"}')", "", folder);
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.out, "error Unknown source: nowhere\n");

    // The window's number in decimal serves as the source id on the command line and as the name
    // of the image file.
    const std::string id = std::to_string(window);
    const auto shot = quorel_gtk_test::run_tool(probe + " screenshot 2 " + folder.string() + " screen " + id, "", folder);
    EXPECT_EQ(shot.exit_code, 0) << shot.err;
    // The 301 by 201 window comes out at 150 by 100, each side halved and rounded down. Its line
    // is expected first, although screen is named first in the command.
    EXPECT_EQ(shot.out, "screenshot " + id + " 150 100\nscreenshot screen 640 400\n");
    std::ifstream image(folder / (id + ".ppm"), std::ios::binary);
    std::stringstream bytes;
    bytes << image.rdbuf();
    EXPECT_EQ(bytes.str().substr(0, 15), "P6\n150 100\n255\n");
    // The header is 3 + 8 + 4 = 15 bytes, and 150 × 100 pixels of 3 bytes add 45,000, so the file
    // holds 45,015 bytes with nothing after the pixels.
    EXPECT_EQ(bytes.str().size(), 15u + 150 * 100 * 3);
    // The length is given because the last byte is zero: built from the literal alone, the string
    // would end after two bytes.
    EXPECT_EQ(bytes.str().substr(15, 3), std::string("\xFF\x80\x00", 3));
    std::filesystem::remove_all(folder);
}

}  // namespace
