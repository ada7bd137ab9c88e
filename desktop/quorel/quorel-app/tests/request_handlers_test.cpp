// The project, history and edit request handlers, driven through
// quorel-command-sim with the real project actor and scripted dialog answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "command_sim_driver.hpp"

namespace request_handlers_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using HandlerSim = quorel::testing::CommandSim;

// The kinds of the `command` lines, in order, without the first (the request).
std::vector<std::string> sent_kinds(const std::vector<std::string>& lines) {
    // Index 0 is skipped because it holds the request itself, and lines with other prefixes, such
    // as `patch` or `history`, are passed over, so the result has only the commands a handler sent
    // on.
    std::vector<std::string> kinds;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (!lines[i].starts_with("command ")) {
            continue;
        }
        // Two searches are nested: the inner one finds the object under the outer `kind`, the
        // outer one then finds the string `kind` inside it. In
        // `{"interaction":12,"kind":{"kind":"project.scene.split",...` this yields
        // `project.scene.split`. Members printed before the inner `kind`, such as `delete_medias`,
        // do not disturb it.
        const std::size_t at = lines[i].find(R"("kind":")", lines[i].find(R"("kind":{)"));
        // The marker `"kind":"` is 8 characters long, so `start` is the first character of the
        // value and the next quote ends it.
        const std::size_t start = at + 8;
        kinds.push_back(lines[i].substr(start, lines[i].find('"', start) - start));
    }
    return kinds;
}

// Only the start of a line counts, so a text quoted inside a command's JSON is not mistaken for a
// line of that type.
std::size_t count_with(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

// Gives the first matching line, or an empty string when there is none. Tests use the empty result
// both ways: compared for equality it proves that a line is absent, and searching in it fails the
// check for a line that should be there.
std::string line_of(const std::vector<std::string>& lines, const std::string& text) {
    auto found = std::find_if(lines.begin(), lines.end(),
                              [&](const std::string& line) { return line.find(text) != std::string::npos; });
    return found == lines.end() ? std::string() : *found;
}

// The search resumes one character after each match. The tests take this count before and after a
// step, or count newlines in the dialog log, to show that a step added nothing.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// The steps share one simulator and build on each other: the project created first is reopened,
// copied, emptied and finally deleted, and the last step relies on no project being left on
// screen. Moving a step changes what the later ones see.
TEST(ProjectRequestHandlers, CreateOpenCloseDeleteAndTheActiveTool) {
    HandlerSim sim;
    const auto created =
        sim.run(R"({"kind":{"kind":"request.project.create","template":"empty","intent":{"kind":"QuickRecording"}}})");
    std::vector<fs::path> bundles;
    for (const auto& entry : fs::directory_iterator(sim.projects())) {
        bundles.push_back(entry.path());
    }
    // Exactly one entry may exist after the create. The check is an ASSERT because the next line
    // indexes the list.
    ASSERT_EQ(bundles.size(), 1U);
    const fs::path bundle = bundles[0];
    EXPECT_TRUE(bundle.filename().string().ends_with(".qxprojbundle"));
    EXPECT_TRUE(fs::is_regular_file(bundle / "project.qxproj"));
    const std::string select = line_of(created, R"("kind":"select.active_project_tool")");
    // `"project_id":"` is 14 characters long, so `id_at` points at the first character of the id,
    // and the substring runs up to the closing quote.
    const std::size_t id_at = select.find(R"("project_id":")") + 14;
    const std::string id = select.substr(id_at, select.find('"', id_at) - id_at);
    // The id goes into nearly all later requests and expectations, so the test stops here if it
    // was not cut out properly.
    ASSERT_EQ(id.size(), 36U) << select;
    EXPECT_NE(select.find(R"("tool":{"kind":"Record"})"), std::string::npos) << select;
    // The order matters. Opening and duplicating send the same list without its first entry, which
    // is why later checks compare from `begin() + 1`.
    const std::vector<std::string> follow_ups{"select.active_project_tool", "request.sources.refresh_auto_bindings",
                                              "app.activity.recent_projects.insert"};
    auto kinds = sent_kinds(created);
    // Commands before the tool selection are left open, but from there to the end the list must
    // match exactly, so an extra trailing command fails the test.
    auto first = std::find(kinds.begin(), kinds.end(), follow_ups[0]);
    ASSERT_NE(first, kinds.end());
    EXPECT_EQ(std::vector<std::string>(first, kinds.end()), follow_ups);
    const std::string recent = line_of(created, R"("kind":"app.activity.recent_projects.insert")");
    EXPECT_NE(recent.find(R"("path":")" + bundle.string() + '"'), std::string::npos) << recent;
    // `"last_opened_at":` is 17 characters long, so the substring is the bare number up to the
    // next comma. It must contain a point, meaning that the time is written as a fractional number
    // and not as an integer.
    const std::size_t at = recent.find(R"("last_opened_at":)") + 17;
    EXPECT_NE(recent.substr(at, recent.find(',', at) - at).find('.'), std::string::npos) << recent;
    EXPECT_EQ(count_with(created, "request media resolve_medias"), 1U);
    // The media request must carry the id that the tool selection named, which ties both to the
    // same new project.
    EXPECT_NE(line_of(created, "request media resolve_medias").find(R"("id":")" + id + '"'), std::string::npos);
    EXPECT_NE(sim.err().find("Preparing project: \"" + id + "\""), std::string::npos) << sim.err();
    EXPECT_NE(sim.err().find("Project registered by the store"), std::string::npos);

    // Opening the open bundle again repeats the follow-ups, without a tool.
    const auto reopened = sim.run(R"({"kind":{"kind":"request.project.open","project_path":")" + bundle.string() +
                                  R"(","template":"empty","create_if_not_exist":false}})");
    kinds = sent_kinds(reopened);
    // The size is asserted first because `kinds.end() - 2` would otherwise step before the start
    // of a shorter list.
    ASSERT_GE(kinds.size(), 2U);
    EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
              std::vector<std::string>(follow_ups.begin() + 1, follow_ups.end()));
    EXPECT_EQ(count_with(reopened, "request media resolve_medias"), 1U);

    // The tool is selected in the project on screen.
    const auto tool = sim.run(R"({"kind":{"kind":"request.project.active_tool.update","tool":{"kind":"Edit"}}})");
    // This request has no scope and names no project, so the id in the command it sends must come
    // from the handler.
    EXPECT_EQ(sent_kinds(tool), std::vector<std::string>{"select.active_project_tool"});
    EXPECT_NE(line_of(tool, "select.active_project_tool").find(R"("project_id":")" + id + '"'), std::string::npos);

    // A copy by id gets the follow-ups of its own; without path or id the
    // project actor refuses.
    const auto copy = sim.run(R"({"kind":{"kind":"request.project.duplicate","project_path":null,"project_id":")" +
                              id + R"("}})");
    kinds = sent_kinds(copy);
    ASSERT_GE(kinds.size(), 2U);
    EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
              std::vector<std::string>(follow_ups.begin() + 1, follow_ups.end()));
    // A copy selects no tool, so its id is read from the media request instead. Here the marker
    // `"id":"` is 6 characters long.
    const std::string copy_media = line_of(copy, "request media resolve_medias");
    const std::size_t copy_at = copy_media.find(R"("id":")") + 6;
    const std::string copy_id = copy_media.substr(copy_at, copy_media.find('"', copy_at) - copy_at);
    EXPECT_EQ(copy_id.size(), 36U) << copy_media;
    EXPECT_NE(copy_id, id);
    // The distance to the end iterator counts the entries of the projects folder: the original and
    // its copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(sim.projects()), fs::directory_iterator()), 2);
    const auto no_copy =
        sim.run(R"({"kind":{"kind":"request.project.duplicate","project_path":null,"project_id":null}})");
    // The refusal must stop the follow-ups as well: no media request and no recent-projects entry,
    // only the error in the log.
    EXPECT_EQ(count_with(no_copy, "request media"), 0U);
    EXPECT_EQ(line_of(no_copy, "app.activity.recent_projects.insert"), std::string());
    EXPECT_NE(sim.err().find("Either project path or project id must be provided"), std::string::npos);
    // With the copy closed here and the original deleted further down, no project remains for the
    // tool request at the end.
    sim.run(R"({"kind":{"kind":"request.project.close"},"scope":{"kind":"Project","project_id":")" + copy_id +
            R"("}})");

    // Medias: the project's own files go before the store is told; a file
    // that is none of its medias stays.
    std::ofstream(bundle / "medias" / "take.mp4") << "x";
    // The answer is set before the request runs, since the dialog comes up while `run` is still
    // working.
    sim.answer("Ok");
    const auto medias = sim.run(R"({"kind":{"kind":"request.project.contents.delete","delete_medias":true,)"
                                R"("delete_takes":false},"scope":{"kind":"Project","project_id":")" +
                                id + R"("}})");
    EXPECT_TRUE(fs::exists(bundle / "medias" / "take.mp4"));
    // One command reaches the store, and the file written above survives because the project does
    // not list it as a media.
    EXPECT_EQ(sent_kinds(medias), std::vector<std::string>{"project.contents.delete"});
    EXPECT_NE(sim.dialogs().find(R"("title":"Delete ALL medias?")"), std::string::npos) << sim.dialogs();

    // Delete by path: Cancel keeps everything; a look-alike is refused unasked.
    const fs::path look_alike = sim.home() / "Look alike";
    fs::create_directories(look_alike);
    // The folder contains a `project.qxproj` file, but its name lacks the bundle extension, so the
    // file alone must not be enough to make it deletable.
    std::ofstream(look_alike / "project.qxproj") << "x";
    // The text stops inside the open `project_path` string. Each use appends a path and then the
    // closing quote and braces.
    const std::string delete_request = R"({"kind":{"kind":"request.project.delete","project_id":null,"project_path":")";
    sim.answer("Cancel");
    // The error text covers the whole life of the simulator, so a step that must log nothing is
    // checked by comparing counts before and after it.
    const std::size_t errors_before_cancel = occurrences(sim.err(), "ERROR");
    const auto cancelled = sim.run(delete_request + bundle.string() + R"("}})");
    // A size of 1 means that only the request's own `command` line was printed and nothing was
    // sent on.
    EXPECT_EQ(cancelled.size(), 1U);
    EXPECT_EQ(occurrences(sim.err(), "ERROR"), errors_before_cancel);
    EXPECT_TRUE(fs::exists(bundle / "project.qxproj"));
    EXPECT_EQ(occurrences(sim.dialogs(), R"("title":"Delete project?")"), 1U);
    EXPECT_NE(sim.dialogs().find(
                  R"({"dialog":"message","title":"Delete project?","description":"Are you REALLY sure you want to )"
                  R"(delete this project? THE ACTION IS IRREVERSIBLE.","level":"Warning","buttons":"OkCancel",)"
                  R"("system_modal":true})"),
              std::string::npos)
        << sim.dialogs();

    const auto refused = sim.run(delete_request + look_alike.string() + R"("}})");
    EXPECT_EQ(refused.size(), 1U);
    // The count is still 1, the dialog of the cancelled delete, so the look-alike was turned down
    // before anybody was asked.
    EXPECT_EQ(occurrences(sim.dialogs(), R"("title":"Delete project?")"), 1U);
    EXPECT_TRUE(fs::exists(look_alike / "project.qxproj"));
    EXPECT_NE(sim.err().find("Failed to dispatch command: unable to delete project, not a project bundle: " +
                             look_alike.string()),
              std::string::npos);

    sim.answer("Ok");
    const auto deleted = sim.run(delete_request + bundle.string() + R"("}})");
    EXPECT_FALSE(fs::exists(bundle));
    kinds = sent_kinds(deleted);
    // Only the presence of `project.delete` is required here; other commands may come with it.
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "project.delete"), kinds.end());

    // Close of a project nobody opened: logged by the handler alone.
    sim.run(R"({"kind":{"kind":"request.project.close"},"scope":{"kind":"Project","project_id":"unknown"}})");
    // The newline in the expected text pins the end of the message right after the id.
    EXPECT_NE(sim.err().find("ERROR quorel::process::main::runtime::actors::command: Failed to close project: "
                             "Project not found: unknown\n"),
              std::string::npos)
        << sim.err();
    EXPECT_EQ(sim.err().find("Failed to dispatch command: Failed to close"), std::string::npos);

    // No project on screen any more: the tool waits 3 s, then gives up.
    const auto started = std::chrono::steady_clock::now();
    const auto waited = sim.run(R"({"kind":{"kind":"request.project.active_tool.update","tool":{"kind":"Edit"}}})");
    // The limit lies 100 ms below the 3 s wait, which leaves room for timer differences. A steady
    // clock is used so that a change of the system time cannot affect the result.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
    EXPECT_TRUE(sent_kinds(waited).empty());
    EXPECT_NE(sim.err().find("Failed to dispatch command: Unable to wait for condition, timed out"),
              std::string::npos);
}

// A project with a scene without takes ("s1") and one with a take ("s2").
const std::string kEditProject =
    R"({"kind":{"kind":"project.create","project":{"id":"p","name":"n0","scenes":{)"
    R"("s1":{"id":"s1","seq":"a","takes":{},"timeline":{"segments":{}}},)"
    R"("s2":{"id":"s2","seq":"b","takes":{"t":{"id":"t","started_at":0,"clips":{}}},"timeline":{"segments":{}}}},)"
    R"("sources":{},"medias":{},)"
    R"("playback":{"time":0,"duration":0,"status":{"kind":"Paused"}},"render_target":{"template":"youtube",)"
    R"("width":1920,"height":1080},"active_tool":{"kind":"Script"},"is_transcript_panel_active":true,)"
    R"("storage_status":{"kind":"New"},"active_scene":null,"timeline_selection":[],"take_preview_dialog":null,)"
    R"("timeline_tool":{"kind":"Selection"},"advices":{},"closing":false}}})";

// `ids` is a raw piece of JSON such as `"transaction":7,"interaction":4`, placed beside `kind` and
// `scope`. It decides how undo groups the edit, while `name` makes each edit recognisable in the
// patches.
std::string rename(const std::string& name, const std::string& ids) {
    return R"({"kind":{"kind":"project.name.update","name":")" + name +
           R"("},"scope":{"kind":"Project","project_id":"p"},)" + ids + "}";
}

const std::string kUndo = R"({"kind":{"kind":"request.undo"},"scope":{"kind":"Project","project_id":"p"}})";
const std::string kRedo = R"({"kind":{"kind":"request.redo"},"scope":{"kind":"Project","project_id":"p"}})";

// The request's output after its `command` line: patches, then one history.
void expect_step(const std::vector<std::string>& lines, const std::vector<std::string>& names,
                 const std::string& history) {
    // The two extra lines are the request in front and the history at the end: undoing three edits
    // gives 3 + 2 = 5 lines. The exact size also rules out a second history line.
    ASSERT_EQ(lines.size(), names.size() + 2) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(lines[i + 1].starts_with("patch ")) << lines[i + 1];
        EXPECT_NE(lines[i + 1].find(R"("name":")" + names[i] + '"'), std::string::npos) << lines[i + 1];
    }
    EXPECT_EQ(lines.back(), "history " + history);
}

// One project serves the whole test, and the history counts carry over from step to step, so an
// added or removed edit shifts the numbers expected after it.
TEST(EditRequestHandlers, UndoRedoGroupsSceneTakeAndContentsEdits) {
    HandlerSim sim;
    sim.run(kEditProject);
    // Top first: A {t7, i3}, B {t7, i4}, C {i3}, D {t8, i9}: A, B and C go
    // together (B by transaction, C by interaction), D stays.
    sim.run(rename("d", R"("transaction":8,"interaction":9)"));
    sim.run(rename("c", R"("interaction":3)"));
    sim.run(rename("b", R"("transaction":7,"interaction":4)"));
    sim.run(rename("a", R"("transaction":7,"interaction":3)"));
    expect_step(sim.run(kUndo), {"b", "c", "d"}, R"({"project_id":"p","redo":3,"undo":1})");
    expect_step(sim.run(kUndo), {"n0"}, R"({"project_id":"p","redo":4,"undo":0})");
    // The undo stack is empty now, so the request prints its own line and neither a patch nor a
    // history.
    EXPECT_EQ(sim.run(kUndo).size(), 1U);
    // Top first: A {t1, i5}, B {t1, i2}, C {i2}: C shares an interaction with
    // B, not with the leader A, and stays.
    sim.run(rename("c2", R"("interaction":2)"));
    // The names run n0, c2, b2, a2. Undoing a2 and b2 therefore restores b2 and then c2, and one
    // edit stays on the undo stack.
    sim.run(rename("b2", R"("transaction":1,"interaction":2)"));
    sim.run(rename("a2", R"("transaction":1,"interaction":5)"));
    // (Recording empties the redo stack.)
    expect_step(sim.run(kUndo), {"b2", "c2"}, R"({"project_id":"p","redo":2,"undo":1})");
    // Redo applies the edits in their original order, b2 before a2. Both go in one step because
    // they share transaction 1, which brings the undo count from 1 to 3.
    expect_step(sim.run(kRedo), {"b2", "a2"}, R"({"project_id":"p","redo":0,"undo":3})");
    EXPECT_EQ(sim.run(R"({"kind":{"kind":"request.undo"},"scope":{"kind":"Project","project_id":"none"}})").size(),
              1U);
    EXPECT_NE(sim.err().find("Failed to dispatch command: Project not found"), std::string::npos);

    // Split and merge become the edits, with the request's scope and interaction.
    auto split = sim.run(R"({"kind":{"kind":"request.project.scene.split","position":0},)"
                         R"("scope":{"kind":"Scene","project_id":"p","scene_id":"s1"},"interaction":12})");
    // The second line is read next, so its existence is asserted first.
    ASSERT_GE(split.size(), 2U);
    // The whole line is compared, including the members that are null, so a lost interaction or an
    // invented source window would show up.
    EXPECT_EQ(split[1], R"(command {"interaction":12,"kind":{"kind":"project.scene.split","position":0},)"
                        R"("scope":{"kind":"Scene","project_id":"p","scene_id":"s1"},"source_window":null,)"
                        R"("transaction":null})");
    // The request has neither scope nor interaction, and both must be passed on as null, not
    // filled in from the project on screen.
    auto merge = sim.run(R"({"kind":{"kind":"request.project.scene.merge_with_previous"}})");
    ASSERT_GE(merge.size(), 2U);
    EXPECT_EQ(merge[1], R"(command {"interaction":null,"kind":{"kind":"project.scene.merge_with_previous"},)"
                        R"("scope":null,"source_window":null,"transaction":null})");

    // Scene delete: unknown scene, recordings and Cancel, no recordings.
    const std::string scene_delete = R"({"kind":{"kind":"request.project.scene.delete"},"scope":{"kind":"Scene",)"
                                     R"("project_id":"p","scene_id":")";
    EXPECT_EQ(sim.run(scene_delete + R"(nope"}})").size(), 1U);
    EXPECT_NE(sim.err().find("Failed to dispatch command: Scene not found for scene delete command"),
              std::string::npos);
    sim.answer("Cancel");
    EXPECT_EQ(sim.run(scene_delete + R"(s2"}})").size(), 1U);
    // Cancelling a scene delete is logged as a failed dispatch, unlike cancelling a take delete
    // below, which must leave the error count unchanged.
    EXPECT_NE(sim.err().find("Failed to dispatch command: User cancelled undo"), std::string::npos);
    EXPECT_NE(sim.dialogs().find(R"("title":"Delete scene with recordings?")"), std::string::npos);
    EXPECT_EQ(sent_kinds(sim.run(scene_delete + R"(s1"}})")), std::vector<std::string>{"project.scene.delete"});
    // The dialog log has one line per dialog. Its only line belongs to s2, which has a take; the
    // unknown scene and the empty s1 were handled without a question.
    EXPECT_EQ(occurrences(sim.dialogs(), "\n"), 1U) << sim.dialogs();

    // Take delete: Cancel sends and logs nothing; OK deletes then closes the
    // preview, the close not recorded for undo.
    const std::string take_delete = R"({"kind":{"kind":"request.take.delete","close_take_preview_dialog":true},)"
                                    R"("scope":{"kind":"Take","project_id":"p","scene_id":"s2","take_id":"t"},)"
                                    R"("interaction":21})";
    sim.answer("Cancel");
    const std::size_t errors = occurrences(sim.err(), "ERROR");
    EXPECT_EQ(sim.run(take_delete).size(), 1U);
    EXPECT_EQ(occurrences(sim.err(), "ERROR"), errors);
    EXPECT_NE(sim.dialogs().find(R"("title":"Delete take?","description":"Are you sure you want to delete this )"
                                 R"(take?","level":"Warning","buttons":"OkCancel","system_modal":false})"),
              std::string::npos)
        << sim.dialogs();
    sim.answer("Ok");
    const auto take = sim.run(take_delete);
    // The order is part of the check: the take goes first, then its preview is closed.
    EXPECT_EQ(sent_kinds(take), (std::vector<std::string>{"take.delete", "project.take_preview_dialog.close"}));
    EXPECT_NE(line_of(take, R"("kind":"take.delete")").find(R"("interaction":21)"), std::string::npos);
    // The close has a null interaction although the request carried 21, so it is not tied to the
    // delete, and its scope is narrowed from the take to the project.
    EXPECT_NE(line_of(take, "project.take_preview_dialog.close")
                  .find(R"("interaction":null,"kind":{"kind":"project.take_preview_dialog.close"},)"
                        R"("scope":{"kind":"Project","project_id":"p"})"),
              std::string::npos);

    // Contents: a request with no flag is refused unasked; takes alone leave
    // the project actor out and the history alone.
    const std::string contents = R"({"kind":{"kind":"request.project.contents.delete","delete_medias":)";
    // The leading brace closes the `kind` object that `contents` opened, so the two flags must be
    // put between these pieces.
    const std::string scope = R"(},"scope":{"kind":"Project","project_id":"p"}})";
    const std::size_t dialogs = occurrences(sim.dialogs(), "\n");
    EXPECT_EQ(sim.run(contents + R"(false,"delete_takes":false)" + scope).size(), 1U);
    EXPECT_NE(sim.err().find("Failed to dispatch command: Invalid delete project contents command"),
              std::string::npos);
    EXPECT_EQ(occurrences(sim.dialogs(), "\n"), dialogs);
    sim.answer("Ok");
    const auto takes = sim.run(contents + R"(false,"delete_takes":true)" + scope);
    EXPECT_NE(sim.dialogs().find(R"("title":"Delete ALL takes?","description":"Are you REALLY sure you want to )"
                                 R"(delete all takes in the project? THE ACTION IS IRREVERSIBLE.","level":"Warning",)"
                                 R"("buttons":"OkCancel","system_modal":true})"),
              std::string::npos)
        << sim.dialogs();
    EXPECT_EQ(sent_kinds(takes), std::vector<std::string>{"project.contents.delete"});
    EXPECT_NE(line_of(takes, R"({"delete_medias":false,"delete_takes":true,"kind":"project.contents.delete"})"),
              std::string());
    // Deleting takes this way prints no history line, so the undo and redo counts are not reported
    // as changed.
    EXPECT_EQ(count_with(takes, "history "), 0U);
}

}  // namespace
}  // namespace request_handlers_test
