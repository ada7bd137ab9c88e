// The numbers of the commands as the page or a headless line sends them:
// each field at and beyond the edges of what the program can act on.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/main/runtime/actors/command/numbers.hpp"
#include "quorel_store/model.hpp"

namespace {

using quorel::process::main::runtime::actors::command::refused_number;

// The configuration under test goes into the second of two sources while the first one holds null.
// This is why the expected messages name "sources[1]": the check has to pass over a source without
// a configuration and still count it. `configuration` is pasted in as raw JSON, so it may be an
// object or null.
std::string sources_command(const std::string& kind, const std::string& configuration) {
    return R"({"kind":{"kind":")" + kind + R"(","sources":[{"source":"s1","configuration":null},{"source":"s2",)" +
           R"("configuration":)" + configuration + R"(}],"tag":"t"},"source_window":1})";
}

// The numbers come as text and are pasted in without quotes, so the reader meets the literal
// exactly as a case spells it. Going through std::to_string would lose that: 1e300 would turn into
// some three hundred digits.
std::string camera(const std::string& width, const std::string& height, const std::string& rate) {
    return R"({"kind":"Camera","width":)" + width + R"(,"height":)" + height + R"(,"framerate":)" + rate + "}";
}

// The result is a whole configuration value, its two closing braces ending the region and then the
// source. Cases for a screen without a region write that value out themselves, since null cannot
// be built from four numbers.
std::string region(const std::string& x, const std::string& y, const std::string& width, const std::string& height) {
    return R"({"kind":"Screen","region":{"x":)" + x + R"(,"y":)" + y + R"(,"width":)" + width + R"(,"height":)" +
           height + "}}";
}

// `fields` is the inside of an object without its braces, and the comma is added only when there
// is something to follow it: an empty `fields` for "request.playback.play" gives
// {"kind":{"kind":"request.playback.play"}}. There is no room for a scope beside the kind, so
// cases that carry one spell out their whole line.
std::string command(const std::string& kind, const std::string& fields) {
    return R"({"kind":{"kind":")" + kind + "\"" + (fields.empty() ? "" : "," + fields) + "}}";
}

// Each row goes from text to a GenericCommand and from there to refused_number. The full message
// is compared, so the path of the field, the way its value is printed and the reason in brackets
// are all fixed here, and a change to the wording of any of them has to be made in this table too.
TEST(CommandNumbers, EachFieldIsRefusedOutsideWhatTheProgramCanActOnWithTheFieldNamed) {
    struct Case {
        std::string line;
        // Empty means that no number of the command is refused; otherwise this is the exact
        // message.
        std::optional<std::string> refused;
    };
    // The range is open at the bottom and closed at the top: a rate of 1000 passes, while 0 is
    // refused.
    const std::string camera_rate = "(a camera's frame rate is above 0 and at most 1000 a second)";
    // Width and height share this text, so only the path in front of it tells which side was
    // refused.
    const std::string camera_side = "(a camera's picture is from 1 to 16384 pixels a side)";
    // The same text also answers a region whose far edge leaves the 32-bit range: x 2147483000
    // plus width 1000 is 2147484000, above the largest value, 2147483647. As that depends on two
    // fields at once, the message prints the whole region and names no single member.
    const std::string region_rule =
        "(a region is at least 1 pixel a side, from a place at or after the screen's origin)";
    // Values are printed as the number that was read, not as they were typed: 9.3e14 comes back as
    // 930000000000000, and 18446744073709551615 as 1.8446744073709552e+19, the nearest double. A
    // field can have two kinds of refusal. A start_offset of -1 breaks the field's own rule and
    // gets the reason in brackets, while 1e300 is beyond what a time can hold and gets the bare
    // message. Volume does the same with 400 and -1e300.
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
         "sources[1].configuration.framerate is out of range: 1e+300 " + camera_rate},
        {sources_command("request.sources.prepare", camera("1920", "1080", "-1e300")),
         "sources[1].configuration.framerate is out of range: -1e+300 " + camera_rate},
        {sources_command("request.sources.prepare", camera("1920", "1080", "1.8e19")),
         "sources[1].configuration.framerate is out of range: 1.8e+19 " + camera_rate},
        {sources_command("request.sources.prepare", camera("1920", "1080", "0")),
         "sources[1].configuration.framerate is out of range: 0 " + camera_rate},
        {sources_command("request.sources.prepare", camera("0", "1080", "30")),
         "sources[1].configuration.width is out of range: 0 " + camera_side},
        {sources_command("request.sources.preview.register", camera("640", "2147483647", "30")),
         "sources[1].configuration.height is out of range: 2147483647 " + camera_side},
        {sources_command("request.sources.preview.register", camera("640", "-480", "30")),
         "sources[1].configuration.height is out of range: -480 " + camera_side},
        // Screen regions: a size of their own, ends within the 32-bit range.
        {sources_command("request.sources.prepare", region("0", "0", "1280", "720")), std::nullopt},
        {sources_command("request.sources.prepare", R"({"kind":"Screen","region":null})"), std::nullopt},
        {sources_command("request.sources.prepare", region("10", "20", "0", "720")),
         "sources[1].configuration.region is out of range: 0x720 at (10, 20) " + region_rule},
        {sources_command("request.sources.preview.register", region("-5", "0", "100", "100")),
         "sources[1].configuration.region is out of range: 100x100 at (-5, 0) " + region_rule},
        {sources_command("request.sources.prepare", region("2147483000", "0", "1000", "100")),
         "sources[1].configuration.region is out of range: 1000x100 at (2147483000, 0) " + region_rule},
        // A project source's configuration, bound or preferred.
        {R"({"kind":{"kind":"project.source.binding.update","source":"cam","configuration":)" +
             camera("1280", "720", "1e300") + R"(},"scope":{"kind":"ProjectSource","project_id":"p","project_source_id":"c"}})",
         "configuration.framerate is out of range: 1e+300 " + camera_rate},
        {R"({"kind":{"kind":"project.source.preferred_source_configuration.update","configuration":)" +
             region("0", "0", "-1", "10") + "}}",
         "configuration.region is out of range: -1x10 at (0, 0) " + region_rule},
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
        // Every row fails at the same source line, so the command's text is what tells them apart
        // in a report.
        SCOPED_TRACE(c.line);
        // Reading has to succeed for the refused rows as well: -1e300 is an ordinary double, so it
        // is the check and not the reader that must stop it.
        auto parsed = quorel_store::from_json_text<quorel_store::GenericCommand>(c.line);
        // A row that does not read ends the test here, because the next line dereferences the
        // result.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
        // An empty optional equals only another empty one, so an accepted row fails on any message
        // at all. A mismatch does not stop the loop, and the remaining rows still run.
        EXPECT_EQ(refused_number(*parsed), c.refused);
    }
}

// A float its field cannot hold at all never enters from text: the reader
// refuses it before the check is asked.
TEST(CommandNumbers, NumbersNoFieldCanHoldFailToRead) {
    // Each number lies just outside its type or is no JSON at all: 1e400 is above the largest
    // double, about 1.8e308; NaN has no JSON spelling; 4294967296 is 2^32, one more than an
    // unsigned 32-bit field holds; -2147483649 is one below the smallest signed 32-bit value.
    for (const std::string& line : {
             command("request.playback.seek", R"("time":1e400)"),
             command("request.playback.seek", R"("time":NaN)"),
             command("request.project.scene.split", R"("position":4294967296)"),
             command("request.project.export_video.cancel", R"("task_id":-2147483649)"),
         }) {
        SCOPED_TRACE(line);
        // Only the failure counts here. The reader's error text is left open, unlike the refusal
        // messages of the test above.
        EXPECT_FALSE(quorel_store::from_json_text<quorel_store::GenericCommand>(line).has_value());
    }
}

}  // namespace
