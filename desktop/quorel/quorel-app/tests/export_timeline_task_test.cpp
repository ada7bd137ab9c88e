// The export timeline task: its folders, media copies, progress and warnings
// run in this process, and the whole export through `quorel-tasks` in a real
// task-worker process.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_async/runtime.hpp"
#include "quorel_export_timeline_testing/project.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store/task_payloads.hpp"
#include "run_process.hpp"
#include "text_match.hpp"
#include "quorel/tasks/export_timeline/export_timeline.hpp"
#include "quorel/tasks/tasks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;
using quorel_export_timeline::testing::ClipSegment;
using quorel_export_timeline::testing::ProjectBuilder;
using quorel_store::VideoContentKind;
using ExportTimelineTask = quorel::tasks::export_timeline::ExportTimelineTask;

// A context like the task worker's, keeping the progress the body sends.
class ProgressContext final : public quorel_task::TaskContext {
public:
    quorel_task::TaskId request_id() const override { return 1; }
    quorel_async::CancellationToken cancellation_token() const override { return token; }
    // Stands in for the worker's sending of updates: the body calls it with type-erased updates,
    // and each one that is this task's has its percentage kept in the order sent. An update of
    // another type fails the test.
    boost::asio::awaitable<std::expected<void, std::string>> send_update(quorel_task::SharedUpdate update) override {
        auto progress = quorel::tasks::downcast_update<ExportTimelineTask>(update);
        EXPECT_TRUE(progress.has_value());
        // ASSERT macros leave through a plain `return`, which a coroutine can't contain, so the
        // check above is an EXPECT and this guard keeps a failed downcast from being dereferenced.
        if (progress) {
            percentages.push_back(progress->get_if<quorel_store::ExportTimelineTaskUpdate::Progress>()->percentage);
        }
        co_return std::expected<void, std::string>();
    }
    const std::type_info& type() const override { return typeid(ProgressContext); }
    quorel_async::CancellationToken token;
    // Filled while the body runs and read by the tests after `block_on` has returned, so it needs
    // no lock.
    std::vector<double> percentages;
};

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an error of its own.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent folders too, so tests needn't create `recordings` or `output` first. The
// unnamed stream closes at the end of its statement, so the content is written out before the next
// step looks at it.
void make_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Direct entries alone, hidden ones included, in a set because directory order is unspecified. It
// throws when the folder doesn't exist, so a check for an empty result also requires the folder to
// be there.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The export's own warnings in the order logged. Taking them empties the capture, so each call
// returns what was logged since the last one; other levels and targets are dropped along the way.
std::vector<std::string> export_warnings() {
    std::vector<std::string> lines;
    for (auto& line : quorel_log::testing::captured_log().take()) {
        if (line.level == quorel_log::Level::Warn && line.target == "quorel::tasks::export_timeline") {
            lines.push_back(std::move(line.message));
        }
    }
    return lines;
}

// GoogleTest builds a new fixture for each test, so folders, context and runtime aren't shared
// between tests. Within one test, `run` can be called repeatedly, with `output` or `context`
// replaced in between.
class ExportTimelineBody : public ::testing::Test {
protected:
    // The body's outcome: the result's export folder, or the error's text.
    std::string run(const quorel_store::Project& project) {
        // Takes `output` as it is at the call, which lets a test point a later run at another
        // place.
        quorel_store::ExportTimelineTaskArgs args{project, quorel_store::FilePath{output.string()}};
        auto request = std::make_shared<quorel_task::TaskRequest>();
        request->id = 1;
        request->kind = "export_timeline";
        request->args = quorel_store::make_args(std::move(args));
        // Called for its side effect: warnings from an earlier run or test are thrown away, so a
        // test that asks afterwards sees those of this run.
        export_warnings();
        quorel_task::RunResult outcome;
        // The closure is a temporary that lives until this full statement ends, which is after
        // `block_on` returns, so its reference captures stay valid while the coroutine is
        // suspended. The result comes out through `outcome`, since the awaitable itself yields
        // nothing.
        runtime.block_on([&]() -> boost::asio::awaitable<void> {
            quorel_task::SharedRequest shared = request;
            outcome = co_await quorel::tasks::find_task("export_timeline")->run(context, shared);
        }());
        // Success and failure both come back as text, so a test states either outcome with one
        // comparison.
        if (!outcome) {
            return outcome.error().to_string();
        }
        // The cast is unchecked. It holds because the task looked up above is `export_timeline`,
        // whose result has this type.
        return static_cast<const quorel_store::ExportTimelineTaskResult*>((*outcome)->value())->export_dir.text;
    }

    // Must stay the first member: `output` and `recordings` are initialised from it in declaration
    // order. Destruction runs the other way, so the runtime is gone before the folder is.
    TempDir dir;
    fs::path output = dir.path() / "out";
    fs::path recordings = dir.path() / "rec";
    // Shared and replaceable, because a cancelled token or percentages already collected would
    // carry over into the next run of the same test.
    std::shared_ptr<ProgressContext> context = std::make_shared<ProgressContext>();
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("export-timeline-test", 1);
};

// The layout lasts 3 seconds but has no clips, so there is nothing to copy and the export consists
// of an empty `medias` folder and the timeline.
TEST_F(ExportTimelineBody, AProjectWithoutClipsWritesOnlyTheTimeline) {
    ProjectBuilder builder("Empty");
    builder.scene("s", "A").layout("s", "l", 0, 3);
    // What an export whose worker was killed left (its claimed folder and
    // hidden staging, their lock gone with the worker) never joins this one
    // and goes at its start; a partial file of another program stays.
    make_file(output / ".Empty.abcdef.quorel.part" / "medias" / "stale.mp4", "x");
    // A folder with the project's name would normally push the export to a name with the time, as
    // `P` does in the next test. This one is empty and has matching abandoned staging beside it,
    // so the plain name is free again.
    fs::create_directories(output / "Empty");
    make_file(output / "Empty.mp4.part", "another program's");
    EXPECT_EQ(run(builder.project()), (output / "Empty").string());
    // With no medias there are no copy updates; the single 0.8 is the one sent for the conversion.
    EXPECT_EQ(context->percentages, std::vector<double>{0.8});
    // Also shows that `medias` is created without anything to put in it, since `is_empty` throws
    // for a missing path, and that `stale.mp4` wasn't carried over.
    EXPECT_TRUE(fs::is_empty(output / "Empty" / "medias"));
    // Written under a hidden name, renamed whole: nothing else is left.
    EXPECT_EQ(names_in(output), (std::set<std::string>{"Empty", "Empty.mp4.part"}));
    EXPECT_NE(read_text(output / "Empty" / "project.xml").find("<name>Empty</name>"), std::string::npos);
}

TEST_F(ExportTimelineBody, CopiesAreNamedAfterTheirScenesAndSources) {
    // Each file contains its own name, so a renamed copy can still be traced to the recording it
    // came from.
    for (const char* name : {"a.mp4", "b.mp4", "c.wav", "d.mp4", "e.mp4", "f.mp4"}) {
        make_file(recordings / name, name);
    }
    ProjectBuilder builder("P");
    // Scenes by `seq`: third "s3", first "s1", second "s2", fourth "s4".
    builder.scene("s3", "C").scene("s1", "A").scene("s2", "B").scene("s4", "D")
        .source("cam", "Cam: front?")
        .source("mic", "Mic")
        .media("a", (recordings / "a.mp4").string(), 5.0, "cam")
        .media("b", (recordings / "b.mp4").string(), 5.0, "cam")
        .media("c", (recordings / "c.wav").string(), 5.0, "mic")
        .media("d", (recordings / "d.mp4").string(), 5.0, "gone-source")
        .media("e", (recordings / "e.mp4").string(), 5.0, "cam")
        .media("f", (recordings / "f.mp4").string(), 5.0, "cam")
        .clip("s1", "ca", "a")
        .clip("s3", "ca3", "a")
        .clip("s2", "cc", "c")
        .clip("s3", "cd", "d")
        .clip("s4", "ce", "e")
        .clip("s4", "cf", "f", 0.0, "t2")
        // "a" in the first and third scenes; "c" twice in the second.
        .video(ClipSegment{"v1", 0, 1, "s1", "t", "ca"}, VideoContentKind::Camera)
        .video(ClipSegment{"v3", 0, 1, "s3", "t", "ca3"}, VideoContentKind::Camera)
        .audio(ClipSegment{"a1", 0, 1, "s2", "t", "cc"})
        .audio(ClipSegment{"a2", 1, 1, "s2", "t", "cc"})
        .video(ClipSegment{"v4", 1, 1, "s3", "t", "cd"}, VideoContentKind::Screen)
        // Two takes of one scene from one source come to the same name.
        .video(ClipSegment{"v5", 0, 1, "s4", "t", "ce"}, VideoContentKind::Camera)
        .video(ClipSegment{"v6", 1, 1, "s4", "t2", "cf"}, VideoContentKind::Camera);
    // No staging belongs to this folder, so it counts as the user's, even though it is empty, and
    // the export must go to a stamped name beside it.
    fs::create_directories(output / "P");
    const std::string export_dir = run(builder.project());
    ASSERT_TRUE(
        quorel::testing::match_whole(export_dir, (output / "P_").string() + R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)"))
        << export_dir;
    const fs::path medias = fs::path(export_dir) / "medias";
    // Scene numbers follow `seq`, not the order of the builder calls: `a` is in the first and
    // third, giving `S1-3`. `Cam: front?` is reduced to `Cam_front`. `c` is used twice within one
    // scene and is still copied once, as `S2`. `d` has a source that isn't in the project, so its
    // name falls back to `Source`. `e` and `f` collide, and the second gets `_2`.
    EXPECT_EQ(names_in(medias), (std::set<std::string>{"S1-3_Cam_front.mp4", "S2_Mic.wav", "S3_Source.mp4",
                                                       "S4_Cam_front.mp4", "S4_Cam_front_2.mp4"}));
    // Each media has a copy of its own.
    EXPECT_EQ(read_text(medias / "S4_Cam_front.mp4") + read_text(medias / "S4_Cam_front_2.mp4"), "e.mp4f.mp4");
    EXPECT_EQ(export_warnings(), std::vector<std::string>{"project source not found: gone-source"});
    // The copies share the first half of the progress: five medias give 0.1, 0.2, 0.3, 0.4 and
    // 0.5, then the conversion reports 0.8. The comparison is exact, so the values are written as
    // the calculation and not as rounded decimals.
    EXPECT_EQ(context->percentages, (std::vector<double>{1 / 5.0 * 0.5, 2 / 5.0 * 0.5, 3 / 5.0 * 0.5, 4 / 5.0 * 0.5,
                                                         5 / 5.0 * 0.5, 0.8}));
    // The timeline points at the copies.
    const std::string xml = read_text(fs::path(export_dir) / "project.xml");
    // The address has to be that of the final stamped folder, although the files were staged under
    // a hidden name before the rename.
    EXPECT_NE(xml.find("<pathurl>file://" + (medias / "S2_Mic.wav").string() + "</pathurl>"), std::string::npos);
    EXPECT_EQ(xml.find(recordings.string()), std::string::npos);
}

// Covers each way a segment can lack a usable file: no such clip, a clip without its media, a
// media without an extension and a media without a location. None of them fails the export.
TEST_F(ExportTimelineBody, SkippedMediasStillCountInTheProgress) {
    make_file(recordings / "b.mp4", "b");
    ProjectBuilder builder("P");
    builder.scene("s", "A")
        .media("a", (recordings / "no-extension").string(), 5.0)
        .media("b", (recordings / "b.mp4").string(), 5.0)
        .media("c", std::nullopt, 5.0)
        .clip("s", "ca", "a")
        .clip("s", "cb", "b")
        .clip("s", "cc", "c")
        .clip("s", "c-gone-media", "m-gone")
        .video(ClipSegment{"1", 0, 1, "s", "t", "ca"}, VideoContentKind::Camera)
        .video(ClipSegment{"2", 0, 1, "s", "t", "cb"}, VideoContentKind::Camera)
        .video(ClipSegment{"3", 0, 1, "s", "t", "cc"}, VideoContentKind::Camera)
        .video(ClipSegment{"4", 0, 1, "s", "t", "c-gone"}, VideoContentKind::Camera)
        .video(ClipSegment{"5", 0, 1, "s", "t", "c-gone-media"}, VideoContentKind::Camera);
    EXPECT_EQ(run(builder.project()), (output / "P").string());
    // Clips and their medias are resolved over the whole timeline first, so those two warnings
    // come before the ones about single medias. The two unresolved segments add no media, which
    // leaves a total of three (`a`, `b`, `c`) and not five. The missing source `src` costs `b`
    // nothing but its name.
    EXPECT_EQ(export_warnings(), (std::vector<std::string>{
                                     "clip not found: c-gone",
                                     "media not found: m-gone",
                                     "media has no extension: a",
                                     "project source not found: src",
                                     "media has no location: c",
                                 }));
    // The only copy is the second of three medias.
    EXPECT_EQ(context->percentages, (std::vector<double>{2.0 / 3.0 * 0.5, 0.8}));
    EXPECT_EQ(names_in(output / "P" / "medias"), std::set<std::string>{"S1_Source.mp4"});
}

// Three runs in one fixture, each changing what the one before used: a cancelled token, then a
// recording that is gone, then an output path that is a file.
TEST_F(ExportTimelineBody, FailuresAndCancellation) {
    make_file(recordings / "a.mp4", "a");
    ProjectBuilder builder("P");
    builder.scene("s", "A")
        .media("a", (recordings / "a.mp4").string(), 5.0)
        .clip("s", "ca", "a")
        .video(ClipSegment{"1", 0, 1, "s", "t", "ca"}, VideoContentKind::Camera);
    // Cancelled before its copy, the export goes no further and leaves
    // nothing, not even its folder.
    context->token.cancel();
    // Cancellation has a text of its own, without the `other` prefix that the failures below
    // carry.
    EXPECT_EQ(run(builder.project()), "cancelled");
    EXPECT_TRUE(context->percentages.empty());
    // The test never made `output`, and `names_in` throws for a missing folder. So this also
    // requires that the export created it and left it in place, empty.
    EXPECT_TRUE(names_in(output).empty());

    // A failed copy names the copy as it would have been, and the folder
    // goes with the copies made before it.
    context = std::make_shared<ProgressContext>();
    // The project still names this path, and its extension is fine, so the media passes the checks
    // that would skip it and fails at the copy itself.
    fs::remove(recordings / "a.mp4");
    EXPECT_EQ(run(builder.project()), "other Failed to copy \"" + (recordings / "a.mp4").string() + "\" to \"" +
                                          (output / "P" / "medias" / "S1_Source.mp4").string() +
                                          "\": No such file or directory (os error 2)");
    EXPECT_TRUE(names_in(output).empty());

    // A regular file where a folder is expected makes creating the export folder fail before any
    // copy.
    make_file(dir.path() / "file", "x");
    output = dir.path() / "file";
    // `rfind` with position 0 is a test for a prefix; the system's own reason after the colon is
    // left open.
    EXPECT_EQ(run(builder.project()).rfind("other Failed to create folder \"" + (output / "P").string() + "\": ", 0), 0u);
}

// The `&` in the project's name has to survive two treatments: it is kept in the folder's name,
// `P_&_Q`, and escaped as `&amp;` in the XML. The recordings' paths have spaces for the same kind
// of reason.
TEST(ExportTimelineTask, ExportsAProjectThroughATaskWorker) {
    TempDir home;
    TempDir dir;
    const fs::path recordings = dir.path() / "my recordings";
    const fs::path output = dir.path() / "out";
    fs::create_directories(output);
    make_file(recordings / "screen take.mp4", "screen");
    make_file(recordings / "mic.wav", "mic");
    make_file(recordings / "still.png", "png");
    ProjectBuilder builder("P & Q");
    builder.scene("s1", "A").scene("s2", "B").scene("s3", "C")
        .source("src-screen", "Screen 1")
        .source("src-mic", "Mic")
        .source("src-still", "Still")
        .media("screen", (recordings / "screen take.mp4").string(), 20.0, "src-screen")
        .media("mic", (recordings / "mic.wav").string(), 20.0, "src-mic")
        .media("still", (recordings / "still.png").string(), 20.0, "src-still")
        .clip("s1", "c-screen", "screen", 2.0)
        .clip("s1", "c-mic", "mic")
        .clip("s2", "c-still", "still")
        .clip("s3", "c-screen3", "screen")
        .video(ClipSegment{"v1", 1.5, 2.75, "s1", "t", "c-screen", 0.5, "g"}, VideoContentKind::Screen)
        .audio(ClipSegment{"a1", 0, 5, "s1", "t", "c-mic", 0.0, "g"})
        .video(ClipSegment{"v2", 0, 2, "s2", "t", "c-still"}, std::nullopt)
        .video(ClipSegment{"v3", 0, 3, "s3", "t", "c-screen3"}, VideoContentKind::Screen);
    quorel_store::ExportTimelineTaskArgs args{builder.project(), quorel_store::FilePath{output.string()}};
    const auto payload = quorel_task::payload_text(*quorel_store::make_args(std::move(args)));
    ASSERT_TRUE(payload.has_value());
    ASSERT_EQ(payload->find(R"({"type":"ExportTimelineTaskArgs","project":)"), 0u);

    LiveProcess tool(std::string(QUOREL_BIN_DIR) + "/quorel-tasks", {}, quorel::testing::test_env(home.path()));
    // A request is one line: the task's kind, a space and the payload. Replies carry the request's
    // number, counted from 1, so this one answers as `result 1` and the second as `result 2`.
    tool.write_input("export_timeline " + *payload + "\n");
    const fs::path export_dir = output / "P_&_Q";
    ASSERT_TRUE(tool.wait_for_output(
        "result 1 {\"type\":\"ExportTimelineTaskResult\",\"export_dir\":\"" + export_dir.string() + "\"}\n", 240s))
        << tool.out() << tool.err();
    // A second export of the same project, once the first has ended, gets a
    // folder with the time.
    tool.write_input("export_timeline " + *payload + "\n");
    // The end of its input is what lets the worker finish. Its exit code is awaited before the
    // output is read, so the second export's lines are complete too.
    tool.close_input();
    ASSERT_EQ(tool.wait(240s), 0) << tool.out() << tool.err();
    std::vector<double> percentages;
    // Bound to `update 1`, so the second export's updates don't mix in.
    const std::string update_line(R"(update 1 \{"type":"ExportTimelineTaskUpdate","Progress":\{"percentage":([0-9.e-]+)\}\})");
    for (const auto& line : quorel::testing::lines_of(tool.out())) {
        if (const auto match = quorel::testing::match_whole(line, update_line)) {
            // The values are compared exactly below, so the worker must print enough digits for
            // `stod` to give back the same double.
            percentages.push_back(std::stod((*match)[1]));
        }
    }
    // One update per copy of three, then the conversion's.
    EXPECT_EQ(percentages, (std::vector<double>{1 / 3.0 * 0.5, 2 / 3.0 * 0.5, 0.5, 0.8})) << tool.out();
    EXPECT_EQ(names_in(export_dir / "medias"), (std::set<std::string>{"S1-3_Screen_1.mp4", "S1_Mic.wav", "S2_Still.png"}));

    const std::string xml = read_text(export_dir / "project.xml");
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"5\">\n  <sequence>\n"
                        "    <name>P &amp; Q</name>\n",
                        0),
              0u)
        << xml;
    EXPECT_TRUE(xml.ends_with("\n</xmeml>"));
    EXPECT_NE(xml.find("    <rate>\n      <timebase>60</timebase>\n      <ntsc>FALSE</ntsc>\n"), std::string::npos);
    // The quotes are needed because the path contains `&`, which the shell would otherwise take as
    // the end of a background command. `--noout` makes xmllint report through its exit code
    // without printing the document.
    const std::string lint = "xmllint --noout '" + (export_dir / "project.xml").string() + "'";
    EXPECT_EQ(std::system(lint.c_str()), 0) << lint;

    // Each clip item, with what the checks below need of it.
    struct Item {
        std::string id, text, pathurl;
    };
    std::vector<Item> items;
    // `[\s\S]` is used because `.` doesn't match a line break, and the lazy repeats stop at the
    // first closing tag. An item without a `pathurl` would run on into the next one and lower the
    // count checked below. The `re` delimiter is needed since the pattern itself contains `)"`.
    const std::string item_pattern(
        R"re(<clipitem id="([^"]*)">[\s\S]*?<pathurl>([^<]*)</pathurl>[\s\S]*?\n\s*</clipitem>)re");
    for (const auto& match : quorel::testing::search_all(xml, item_pattern)) {
        items.push_back(Item{match[1], match[0], match[2]});
    }
    // One item per segment: v1, a1, v2 and v3.
    ASSERT_EQ(items.size(), 4u) << xml;
    // As the XML text has it: "P_&amp;_Q".
    const std::string medias_url = "file://" + (output / "P_&amp;_Q" / "medias").string();
    for (const auto& item : items) {
        EXPECT_EQ(item.pathurl.rfind(medias_url + "/", 0), 0u) << item.pathurl;
    }
    // Returns pointers into `items`, in document order, so `items` must not change after this. The
    // order matters: the first screen item is the cut `v1`, the second is `v3`.
    const auto with_url = [&](const std::string& name) {
        std::vector<const Item*> found;
        for (const auto& item : items) {
            if (item.pathurl == medias_url + "/" + name) {
                found.push_back(&item);
            }
        }
        return found;
    };
    const auto screen = with_url("S1-3_Screen_1.mp4");
    ASSERT_EQ(screen.size(), 2u);
    const std::string& cut = screen[0]->text;
    // Frames at a timebase of 60 for `v1`: it starts at 1.5 s, 90, and lasts 2.75 s, 165, so it
    // ends at 255. Its in point is the clip's 2.0 s plus the segment's 0.5 s, 150, and its out
    // point is 150 + 165 = 315.
    for (const char* part : {"<duration>165</duration>", "<start>90</start>", "<end>255</end>", "<in>150</in>",
                             "<out>315</out>"}) {
        EXPECT_NE(cut.find(part), std::string::npos) << part << " in " << cut;
    }
    const auto still = with_url("S2_Still.png");
    ASSERT_EQ(still.size(), 1u);
    // A still has a duration of one frame in its item, neither the 20 s given for the media (1200
    // frames) nor the 2 s of its segment (120).
    EXPECT_NE(still[0]->text.find("<duration>1</duration>\n"), std::string::npos);
    const auto mic = with_url("S1_Mic.wav");
    ASSERT_EQ(mic.size(), 1u);
    EXPECT_NE(mic[0]->text.find("<sourcetrack>\n              <mediatype>audio</mediatype>\n              "
                                "<trackindex>1</trackindex>\n"),
              std::string::npos)
        << mic[0]->text;
    // The grouped screen cut and microphone link each other and themselves.
    for (const Item* grouped : {screen[0], mic[0]}) {
        // `v1` and `a1` share the group `g`. The 14 spaces are the indentation of the line after
        // the reference, so the media type is checked to belong to that very link.
        EXPECT_NE(grouped->text.find("<linkclipref>" + screen[0]->id + "</linkclipref>\n" + std::string(14, ' ') +
                                     "<mediatype>video</mediatype>"),
                  std::string::npos)
            << grouped->text;
        EXPECT_NE(grouped->text.find("<linkclipref>" + mic[0]->id + "</linkclipref>\n" + std::string(14, ' ') +
                                     "<mediatype>audio</mediatype>"),
                  std::string::npos)
            << grouped->text;
    }
    // `v3` has no group, so it must carry no links even though it uses the same copy as `v1`.
    EXPECT_EQ(screen[1]->text.find("<link>"), std::string::npos);
    std::set<std::string> ids;
    std::size_t count = 0;
    // Counts each `id` attribute in the document and collects the distinct values; a repeated id
    // would leave the set smaller than the count.
    for (const auto& match : quorel::testing::search_all(xml, R"re( id="([^"]*)")re")) {
        ids.insert(match[1]);
        ++count;
    }
    EXPECT_EQ(ids.size(), count);
    EXPECT_EQ(count, 8u);

    const auto stamped = quorel::testing::search_first(
        tool.out(), R"re(result 2 \{"type":"ExportTimelineTaskResult","export_dir":"([^"]*)"\})re");
    ASSERT_TRUE(stamped) << tool.out();
    // The folder's path is escaped before it becomes part of a pattern, so characters such as `.`
    // match just themselves; the time is the part left variable.
    EXPECT_TRUE(quorel::testing::match_whole(
        (*stamped)[1], quorel::testing::escape_pattern(export_dir.string()) + R"(_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)"))
        << (*stamped)[1];
}

}  // namespace
