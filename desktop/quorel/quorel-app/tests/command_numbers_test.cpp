// The numbers of the commands as the page or a headless line sends them:
// each field at and beyond the edges of what the program can act on.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorel/process/main/runtime/actors/command/numbers.hpp"
#include "quorel_store/model.hpp"

namespace {

using quorel::process::main::runtime::actors::command::refused_number;

// The configuration under test goes to the second source, at index 1, and the first has a null
// one. A refusal that names sources[1] therefore shows that the check walks past an entry without
// a configuration. The configuration is pasted unquoted, so it must be a JSON value itself, such
// as what camera() or region() returns.
std::string sources_command(const std::string& kind, const std::string& configuration) {
    return R"({"kind":{"kind":")" + kind + R"(","sources":[{"source":"s1","configuration":null},{"source":"s2",)" +
           R"("configuration":)" + configuration + R"(}],"tag":"t"},"source_window":1})";
}

// The numbers are text, pasted as they stand, so that a case can hold what an integer parameter
// could not carry: camera("1920", "1080", "1e300") ends in "framerate":1e300, and the JSON reader
// is what turns that into a number.
std::string camera(const std::string& width, const std::string& height, const std::string& rate) {
    return R"({"kind":"Camera","width":)" + width + R"(,"height":)" + height + R"(,"framerate":)" + rate + "}";
}

// The coordinates may be negative, as the case at (-1920, 0) needs. A screen without a region has
// null in place of the inner object, so that case is written out in the table instead.
std::string region(const std::string& x, const std::string& y, const std::string& width, const std::string& height) {
    return R"({"kind":"Screen","region":{"x":)" + x + R"(,"y":)" + y + R"(,"width":)" + width + R"(,"height":)" +
           height + "}}";
}

// The fields are bare JSON members without braces around them. The comma before them is added only
// when there are some: without fields, request.playback.play becomes
// {"kind":{"kind":"request.playback.play"}}, where a trailing comma would make the line invalid
// JSON.
std::string command(const std::string& kind, const std::string& fields) {
    return R"({"kind":{"kind":")" + kind + "\"" + (fields.empty() ? "" : "," + fields) + "}}";
}

// A table of lines, each read and then checked, with the whole optional compared. A number wrongly
// let through, one wrongly refused and a message worded differently all fail the same comparison.
TEST(CommandNumbers, EachFieldIsRefusedOutsideWhatTheProgramCanActOnWithTheFieldNamed) {
    struct Case {
        std::string line;
        // The full message expected, or nothing when the command has to pass.
        std::optional<std::string> refused;
    };
    // The field is the path to the configuration, and the configuration is given as size and rate.
    // With "1920x1080 at 0" the text begins "sources[1].configuration of a camera, 1920x1080 at 0
    // frames a second". The limits are spelled out in full whichever of the three numbers is
    // wrong.
    const auto camera_refused = [](const std::string& field, const std::string& configuration) {
        return field + " of a camera, " + configuration +
               " frames a second, is out of range: each side must be from 1 to 16384 and the frame rate above 0 "
               "and at most 1000";
    };
    // Unlike the camera's, this message carries no field path, so a region refused in a list of
    // sources and one refused in a project source's configuration read alike.
    const auto region_refused = [](const std::string& region) {
        return "screen region " + region +
               " is out of range: each side must be from 1 to 32767 and each coordinate from -32767 to 32767";
    };
    // The messages show the number as the program holds it, not as the line spells it: 9.3e14
    // comes back as 930000000000000, and 18446744073709551615 as 1.8446744073709552e+19, because a
    // double has 53 significant bits and rounds it to 2^64. The texts are compared exactly, so a
    // change in number formatting breaks these cases just as a changed limit does.
    const std::vector<Case> cases = {
        // Seeks: any time the timeline can hold, no further.
        {command("request.playback.seek", R"("time":2.5)"), std::nullopt},
        {command("request.playback.seek", R"("time":-3)"), std::nullopt},
        {command("request.playback.seek", R"("time":1e10)"), std::nullopt},
        {command("request.playback.seek", R"("time":-1e300)"), "time is out of range: -1e+300"},
        {command("request.playback.seek", R"("time":9.3e14)"), "time is out of range: 930000000000000"},
        {command("request.playback.seek", R"("time":18446744073709551615)"),
         "time is out of range: 1.8446744073709552e+19"},
        {command("request.player.seek", R"("session_id":"s","time":1e300)"), "time is out of range: 1e+300"},
        {command("request.player.seek", R"("session_id":"s","time":0)"), std::nullopt},
        // Cameras: the frame rate and both sides, of any source in the list.
        {sources_command("request.sources.prepare", camera("1920", "1080", "30")), std::nullopt},
        {sources_command("request.sources.prepare", camera("1920", "1080", "1000")), std::nullopt},
        {sources_command("request.sources.prepare", camera("1920", "1080", "1e300")),
         camera_refused("sources[1].configuration", "1920x1080 at 1e+300")},
        {sources_command("request.sources.prepare", camera("1920", "1080", "-1e300")),
         camera_refused("sources[1].configuration", "1920x1080 at -1e+300")},
        {sources_command("request.sources.prepare", camera("1920", "1080", "1.8e19")),
         camera_refused("sources[1].configuration", "1920x1080 at 1.8e+19")},
        {sources_command("request.sources.prepare", camera("1920", "1080", "0")),
         camera_refused("sources[1].configuration", "1920x1080 at 0")},
        {sources_command("request.sources.prepare", camera("0", "1080", "30")),
         camera_refused("sources[1].configuration", "0x1080 at 30")},
        {sources_command("request.sources.preview.register", camera("640", "2147483647", "30")),
         camera_refused("sources[1].configuration", "640x2147483647 at 30")},
        {sources_command("request.sources.preview.register", camera("640", "-480", "30")),
         camera_refused("sources[1].configuration", "640x-480 at 30")},
        // Screen regions: within what an X screen holds, left of or above the
        // first screen too.
        {sources_command("request.sources.prepare", region("0", "0", "1280", "720")), std::nullopt},
        {sources_command("request.sources.prepare", R"({"kind":"Screen","region":null})"), std::nullopt},
        {sources_command("request.sources.prepare", region("10", "20", "0", "720")),
         region_refused("0x720 at (10, 20)")},
        {sources_command("request.sources.preview.register", region("-1920", "0", "1920", "1080")), std::nullopt},
        {sources_command("request.sources.prepare", region("2147483000", "0", "1000", "100")),
         region_refused("1000x100 at (2147483000, 0)")},
        // A project source's configuration, bound or preferred.
        {R"({"kind":{"kind":"project.source.binding.update","source":"cam","configuration":)" +
             camera("1280", "720", "1e300") + R"(},"scope":{"kind":"ProjectSource","project_id":"p","project_source_id":"c"}})",
         camera_refused("configuration", "1280x720 at 1e+300")},
        {R"({"kind":{"kind":"project.source.preferred_source_configuration.update","configuration":)" +
             region("0", "0", "-1", "10") + "}}",
         region_refused("-1x10 at (0, 0)")},
        {R"({"kind":{"kind":"project.source.preferred_source_configuration.update","configuration":)" +
             camera("1280", "720", "59.94") + "}}",
         std::nullopt},
        // A player's medias start at a place in their file.
        {R"({"kind":{"kind":"request.player.register","session_id":"s","medias":[{"id":"m","kind":{"kind":"Video"},"start_offset":0.5}]},"scope":{"kind":"Project","project_id":"p"}})",
         std::nullopt},
        {R"({"kind":{"kind":"request.player.register","session_id":"s","medias":[{"id":"m","kind":{"kind":"Video"},"start_offset":null},{"id":"n","kind":{"kind":"Audio"},"start_offset":-1}]},"scope":{"kind":"Project","project_id":"p"}})",
         "medias[1].start_offset is out of range: -1 (an offset into a media is 0 or more)"},
        {R"({"kind":{"kind":"request.player.register","session_id":"s","medias":[{"id":"m","kind":{"kind":"Video"},"start_offset":1e300}]},"scope":{"kind":"Project","project_id":"p"}})",
         "medias[0].start_offset is out of range: 1e+300"},
        // The services' own reports, should a line bring them.
        {command("playback.update", R"("time":1,"duration":-1e300,"status":{"kind":"Paused"},"video_metadata":null)"),
         "duration is out of range: -1e+300"},
        {command("player.update", R"("time":1e300,"duration":4,"status":{"kind":"Paused"})"), "time is out of range: 1e+300"},
        {command("player.update", R"("time":1,"duration":4,"status":{"kind":"Paused"})"), std::nullopt},
        // Settings and the recorder's figures.
        {command("request.settings.teleprompter_transparency.update", R"("teleprompter_transparency":0.25)"),
         std::nullopt},
        {command("settings.teleprompter_transparency.update", R"("teleprompter_transparency":null)"), std::nullopt},
        {command("request.settings.teleprompter_transparency.update", R"("teleprompter_transparency":1.5)"),
         "teleprompter_transparency is out of range: 1.5 (a fraction from 0 to 1)"},
        {command("settings.teleprompter_transparency.update", R"("teleprompter_transparency":-1e300)"),
         "teleprompter_transparency is out of range: -1e+300 (a fraction from 0 to 1)"},
        {command("teleprompter.font_size.update", R"("font_size":24)"), std::nullopt},
        {command("teleprompter.font_size.update", R"("font_size":0)"),
         "font_size is out of range: 0 (a text size is above 0 and at most 1000)"},
        {command("teleprompter.font_size.update", R"("font_size":1e300)"),
         "font_size is out of range: 1e+300 (a text size is above 0 and at most 1000)"},
        {command("recorder.countdown.update", R"("countdown":3)"), std::nullopt},
        {command("recorder.countdown.update", R"("countdown":-2147483648)"),
         "countdown is out of range: -2147483648 (a countdown is 0 seconds or more)"},
        // Volumes and the times of takes and clips.
        {command("project.timeline.audio.volume.update", R"("volume":-6,"selection":[])"), std::nullopt},
        {command("project.timeline.audio.volume.update", R"("volume":400,"selection":[])"),
         "volume is out of range: 400 (a volume is at most 300)"},
        {command("project.timeline.audio.volume.update", R"("volume":-1e300,"selection":[])"),
         "volume is out of range: -1e+300"},
        {command("take.ended_at.update", R"("ended_at":1e300)"), "ended_at is out of range: 1e+300"},
        {command("clip.start_offset.update_all_for_media", R"("start_offset":-1e300,"media_id":"m")"),
         "start_offset is out of range: -1e+300"},
        // Commands without numbers pass as they are.
        {command("request.playback.play", ""), std::nullopt},
    };
    for (const Case& c : cases) {
        // The cases share the assertions below, so the trace is what tells which line failed.
        SCOPED_TRACE(c.line);
        auto parsed = quorel_store::from_json_text<quorel_store::GenericCommand>(c.line);
        // The check takes a command already read, so an unreadable line ends the test here rather
        // than dereference an empty result. It also keeps the two kinds of refusal apart: a value
        // such as 1e300 has to get through the reader and be stopped by the check.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
        // An EXPECT, so that one wrong message does not hide the cases after it.
        EXPECT_EQ(refused_number(*parsed), c.refused);
    }
}

// A float its field cannot hold at all never enters from text: the reader
// refuses it before the check is asked.
TEST(CommandNumbers, NumbersNoFieldCanHoldFailToRead) {
    // 1e400 is beyond the largest double, about 1.8e308, and NaN is not a JSON number. The
    // integers miss by one: 4294967296 is just above the largest unsigned 32-bit value, and
    // -2147483649 just below the smallest signed one. Compare the countdown of -2147483648 in the
    // table above, which is read and only then refused.
    for (const std::string& line : {
             command("request.playback.seek", R"("time":1e400)"),
             command("request.playback.seek", R"("time":NaN)"),
             command("request.project.scene.split", R"("position":4294967296)"),
             command("request.project.export_video.cancel", R"("task_id":-2147483649)"),
         }) {
        SCOPED_TRACE(line);
        // A command that came back here would mean that the reader had altered the number to make
        // it fit, for instance by wrapping 4294967296 to 0.
        EXPECT_FALSE(quorel_store::from_json_text<quorel_store::GenericCommand>(line).has_value());
    }
}

}  // namespace
