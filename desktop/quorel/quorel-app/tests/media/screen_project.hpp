#pragma once

// A project "p" of one scene that shows a screen recording full screen for
// 40 s: a 60 s test pattern that ffmpeg writes into the folder. Long enough
// that a test's play never reaches its end, however slow the machine; at 10
// frames a second, which the previews repeat, as writing 30 took ffmpeg
// seconds of each test.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorel::media_test {

// The project's JSON form, or empty when ffmpeg failed.
inline std::string screen_project(const std::filesystem::path& folder) {
    const auto screen = folder / "screen.mp4";
    if (std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x180:rate=10:duration=60 "
                     "-c:v mpeg4 -q:v 5 " +
                     screen.string())
                        .c_str()) != 0) {
        return "";
    }
    const std::string segment = R"("edited":false,"group":null,"order":0,"created_at":1.0)";
    const std::string project =
        R"({"id":"p","name":"Demo","scenes":{"s1":{"id":"s1","seq":"O","takes":{"t1":{"id":"t1","started_at":1.0,)"
        R"("clips":{"c-scr":{"id":"c-scr","media":"m-scr","source":"scr","start_offset":0.0}}}},"timeline":)"
        R"({"segments":{"v1":{"id":"v1","start":0.0,"duration":40.0,"kind":{"kind":"VideoClip","scene_id":"s1",)"
        R"("take_id":"t1","clip_id":"c-scr","clip_start":0.0,"content_kind":{"kind":"Screen"}},)" +
        segment +
        R"(},"l1":{"id":"l1","start":0.0,"duration":40.0,"kind":{"kind":"Layout","layout_kind":{"kind":)"
        R"("ScreenFullscreen"}},)" +
        segment +
        R"(}}}}},"sources":{"scr":{"id":"scr","seq":"Q","name":"scr","kind":{"kind":"Screen","is_window":false},)"
        R"("enabled":true,"preferred_source_affinities":[]}},"medias":{"m-scr":{"id":"m-scr","kind":{"kind":)"
        R"("Video"},"status":{"kind":"Ready"},"source":"scr","project_source":"scr","duration":60.0,"location":")" +
        screen.string() +
        R"("}},"playback":{"time":0,"duration":0,"status":{"kind":"Paused"}},"render_target":{"template":)"
        R"("youtube","width":1920,"height":1080},"active_tool":{"kind":"Script"},"is_transcript_panel_active":)"
        R"(true,"storage_status":{"kind":"New"},"timeline_selection":[],"timeline_tool":{"kind":"Selection"},)"
        R"("advices":{},"closing":false})";
    return project;
}

}  // namespace quorel::media_test
