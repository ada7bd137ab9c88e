/*
 * Runs command handlers that pass their work on to actors, some directly in this process and some
 * inside a real `quorel-command-sim` process. The in-process tests hand them actor handles whose
 * channels are already closed, then look at the returned error, the log and the store. The
 * simulator tests write JSON commands with `wait` lines between them and feed its dialogs from an
 * answers file. Tracked events cut the printed output into numbered blocks, which are compared one
 * by one. Answers are used up in order, so the steps, the answers and the block numbers have to be
 * changed together.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quorel/process/main/runtime/actors/command/capture_preview_handlers.hpp"
#include "quorel/process/main/runtime/actors/command/dispatch.hpp"
#include "quorel/process/main/runtime/actors/command/export_transcription_handlers.hpp"
#include "quorel/process/main/runtime/actors/command/feedback_update_handlers.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store_core/manager.hpp"
#include "run_process.hpp"

namespace {

namespace actors = quorel::process::main::runtime::actors;
namespace command = quorel::process::main::runtime::actors::command;
using namespace std::chrono_literals;

// The receiver is destroyed when this returns, so the sender handed back belongs to a channel
// nobody reads. That is how a stopped actor looks to a handler, without starting and stopping one.
template <class R>
quorel_async::mpsc::Sender<R> closed_channel() {
    auto [sender, receiver] = quorel_async::mpsc::channel<R>(1);
    return sender;
}

// Handlers go through `spawn_effect_handler`, as opposed to being awaited here, because what is
// checked is how it reports their failure: one log line each and nothing else.
TEST(ForwardingHandlers, AStoppedActorFailsTheHandlerOnceAndChangesNothing) {
    auto& log = quorel_log::testing::captured_log();
    auto runtime = quorel_async::Runtime::multi_thread("forward-test", 2);
    auto store = quorel_store_core::StoreManager::create();
    // Subscribed before the handlers start, so a change they made to the store would be waiting in
    // `updates` at the end.
    auto updates = store->subscribe();
    (void)log.take();

    const actors::account::AccountActorHandle account(closed_channel<actors::account::AccountActorRequest>());
    const actors::update::UpdateActorHandle update(closed_channel<actors::update::UpdateActorRequest>());
    const actors::deep_link::DeepLinkActorHandle deep_link(closed_channel<actors::deep_link::DeepLinkActorRequest>());
    command::spawn_effect_handler(runtime.executor(), command::handle_request_feedback_reporting_send(account, store));
    command::spawn_effect_handler(runtime.executor(), command::handle_request_check_for_updates(update));
    command::spawn_effect_handler(runtime.executor(), command::handle_request_update(update));
    command::spawn_effect_handler(runtime.executor(), command::handle_request_deep_link_open(deep_link, "quorel://x"));
    const actors::transcription::TranscriptionActorHandle transcription(
        closed_channel<actors::transcription::TranscriptionActorRequest>());
    command::spawn_effect_handler(runtime.executor(), command::handle_request_cancel_all_transcriptions(transcription));
    // The spawned handlers return nothing to wait on, so their running count is polled, for at
    // most about 5 seconds (500 times 10 ms). Reading the log before it reaches zero could miss
    // lines.
    for (int i = 0; i < 500 && command::running_effect_handlers() != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(command::running_effect_handlers(), 0U);

    std::vector<std::string> lines;
    for (const auto& line : log.take()) {
        lines.push_back(line.message);
    }
    // Five handlers, five identical lines. Lines are taken whatever their level or target, so an
    // additional message from anywhere in this process would fail the comparison too.
    EXPECT_EQ(lines, std::vector<std::string>(5, "Failed to dispatch command: channel closed"));
    EXPECT_FALSE(updates.try_recv().has_value());
}

using quorel::testing::lines_of;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The block of output lines between two `wait`s, marked by an event.
std::vector<std::string> block(const std::vector<std::string>& lines, const std::string& mark) {
    // Collecting starts after the event line that contains `mark` and stops at the next
    // `desktop.block` event. Other events don't end a block.
    std::vector<std::string> out;
    bool inside = false;
    for (const auto& line : lines) {
        if (line.starts_with("event desktop.")) {
            // A plain substring search: `block1` would also be found in `block10`. A caller with
            // more than ten blocks has to pass something after the number, as `requests` does with
            // a space.
            if (line.find(mark) != std::string::npos) {
                inside = true;
                continue;
            }
            if (line.starts_with("event desktop.block")) {
                inside = false;
            }
        }
        // Leaves out the lines of the marks themselves, whose command can be printed before its
        // event, and the event that sending feedback tracks. What remains belongs to the step
        // under test.
        if (inside && !line.starts_with("event desktop.feedback.send.requested") &&
            line.find("request.event.track") == std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// Attachments through the simulator's picker answers: only what the picker
// accepted within the size limit goes with a report.
TEST(ForwardingHandlers, FeedbackTakesOnlyPickedAttachmentsWithinTheLimit) {
    // The steps build up one draft in a single simulator: a send without a draft, four uses of the
    // picker, a send with attachments, and a send while another is pending.
    quorel::testing::TempDir dir;
    const auto fits = (dir.path() / "fits.bin").string();
    const auto large = (dir.path() / "large.bin").string();
    const auto other = (dir.path() / "other.txt").string();
    const auto gone = (dir.path() / "gone.txt").string();
    // The limit is 200 × 1024 × 1024 = 209,715,200 bytes: the first file is exactly at it and must
    // pass, the second is one byte over. The files are created empty and then resized, since
    // `resize_file` needs an existing file and this avoids writing 200 MB twice.
    for (const auto& [path, size] : {std::pair{fits, 209'715'200}, std::pair{large, 209'715'201}}) {
        std::ofstream(path).close();
        std::filesystem::resize_file(path, size);
    }
    std::ofstream(other) << "x";
    // Has to exist while it is being picked, and is removed before the report is sent.
    std::ofstream(gone) << "x";
    // Picker, box, picker (only too large), box, cancelled picker, picker.
    std::ofstream(dir.path() / "answers") << fits << '\t' << large << "\nOk\n" << large << "\nOk\n\n" << gone << '\n';

    auto env = quorel::testing::test_env(dir.path());
    // Each dialog takes the next line of the answers. Files picked together are separated by a
    // tab, and an empty line is a cancelled dialog. The dialogs asked for are written to the log
    // file, which is compared at the end.
    env["QUOREL_DIALOG_ANSWERS"] = (dir.path() / "answers").string();
    env["QUOREL_DIALOG_LOG"] = (dir.path() / "dialogs").string();
    quorel::testing::LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-command-sim", {}, env);
    // Tracks an event called `block` plus the number, which the simulator prints as an `event
    // desktop.block…` line for `block` to cut at. The `wait` after it keeps the mark apart from
    // the step that follows.
    const auto mark = [](int n) {
        return R"({"kind":{"kind":"request.event.track","name":"block)" + std::to_string(n) +
               R"("}})"
               "\nwait\n";
    };
    const std::string add = R"({"kind":{"kind":"request.feedback_reporting.attachment.add"}})"
                            "\nwait\n";
    const std::string send = R"({"kind":{"kind":"request.feedback_reporting.send"}})"
                             "\nwait\n";
    // Block 0 sends with no draft. Blocks 1 to 4 open the picker, answered with one fitting and
    // one large file, the large file alone, a cancel, and the file that is deleted later.
    sim.write_input(mark(0) + send + mark(1) + add + mark(2) + add + mark(3) + add + mark(4) + add);
    // Deleted after it was picked; a page adds a path the picker never saw.
    ASSERT_TRUE(sim.wait_for_output(R"("paths":[")" + gone, 40s)) << sim.err();
    // Must come after the wait above: once the path is printed in an attachment command, the
    // picker's answer has been accepted, and the deletion can affect nothing but the sending.
    std::filesystem::remove(gone);
    // Block 5 adds a path straight through the command, without the picker, and sends. Block 6
    // sets the status to pending first, so its send must be refused. The last mark closes block 6.
    sim.write_input(mark(5) + R"({"kind":{"kind":"feedback_reporting.attachment.add","paths":[")" + other +
                    R"("]}})"
                    "\n" +
                    send + mark(6) +
                    R"({"kind":{"kind":"feedback_reporting.status.update","status":{"kind":"Pending"}}})"
                    "\n" +
                    send + mark(7));
    sim.close_input();
    ASSERT_EQ(sim.wait(60s), 0) << sim.err();
    const auto out = lines_of(sim.out());
    const std::string command_head = R"(command {"interaction":null,"kind":{"kind":)";
    const std::string tail = R"(},"scope":null,"source_window":null,"transaction":null})";

    // No draft: an empty bug report.
    EXPECT_EQ(
        block(out, "block0").back(),
        R"(request account send_feedback {"kind":{"kind":"Bug"},"description":"","email":null,"attachments":[]})");
    const auto added = [&](const std::string& paths) {
        return command_head + R"("feedback_reporting.attachment.add","paths":[)" + paths + "]" + tail;
    };
    // The first line of a block is the request itself, so the command it leads to is at index 1.
    // Of the two files picked, the large one is already missing here.
    EXPECT_EQ(block(out, "block1")[1], added('"' + fits + '"'));
    // A picker answer with nothing but a large file still leads to an attachment command, with an
    // empty list. A cancelled picker leads to none, which is why block 3 has just the request's
    // line.
    EXPECT_EQ(block(out, "block2")[1], added(""));
    EXPECT_EQ(block(out, "block3").size(), 1U);
    const auto report = block(out, "block5");
    // Three paths reached the draft and one is sent: `gone` no longer exists and `other` didn't
    // come from the picker. Both are dropped at sending, and the report goes out without them.
    EXPECT_EQ(report.back(), R"(request account send_feedback {"kind":{"kind":"Bug"},"description":"","email":null,)"
                             R"("attachments":[")" +
                                 fits + R"("]})");
    EXPECT_EQ(block(out, "block6").size(), 3U);

    const std::string picker =
        R"({"dialog":"pick_files","title":"Select attachments","starting_directory":null,"file_name":null,)"
        R"("filters":[],"default_extension":null})";
    const std::string box =
        R"({"dialog":"message","title":"File too large","description":"Some of the files you selected are too large )"
        R"(to be attached to the feedback report (maximum size is 200MB). These files will not be attached.",)"
        R"("level":"Warning","buttons":"Ok","system_modal":false})";
    // Six dialogs for six answers: a message box follows each pick that included the large file,
    // and none follows the cancel or the last pick. The sends open no dialog.
    EXPECT_EQ(lines_of(read_file(dir.path() / "dialogs")),
              (std::vector<std::string>{picker, box, picker, box, picker, picker}));

    const std::string& err = sim.err();
    for (const std::string& warning : {
             "File " + large + " is larger than 200MB, skipping attachment in feedback reporting",
             "Attachment path does not exist, skipping it for feedback reporting: " + gone,
             "Attachment path was not picked, skipping it for feedback reporting: " + other,
             std::string("Feedback reporting is already in progress, skipping"),
         }) {
        // Searched for as parts of the error output, because the simulator logs other things there
        // as well.
        EXPECT_NE(err.find(warning), std::string::npos) << warning << '\n' << err;
    }
}

// A complete project without content, on one line because the simulator reads one command per
// line. The id and name are inserted as they are, so they must not need JSON escaping; an empty
// name is allowed.
std::string project_json(const std::string& id, const std::string& name) {
    return R"({"kind":{"kind":"project.create","project":{"id":")" + id + R"(","name":")" + name +
           R"(","scenes":{},"sources":{},"medias":{},"playback":{"time":0,"duration":0,"status":{"kind":"Paused"}},)"
           R"("render_target":{"template":"youtube","width":1920,"height":1080},"active_tool":{"kind":"Script"},)"
           R"("is_transcript_panel_active":true,"storage_status":{"kind":"New"},"active_scene":null,)"
           R"("timeline_selection":[],"take_preview_dialog":null,"timeline_tool":{"kind":"Selection"},)"
           R"("advices":{},"closing":false}}})";
}

// Wraps a command's kind in the scope of a project. The project needn't exist: `missing` is used
// to see how the handler fails.
std::string in_project(const std::string& kind_json, const std::string& project = "p") {
    return R"({"kind":)" + kind_json + R"(,"scope":{"kind":"Project","project_id":")" + project + R"("}})";
}

// Exports and transcriptions through the simulator, whose export stand-in
// prints each call and succeeds.
TEST(ForwardingHandlers, ExportsAskForTheirPlaceAndTranscriptionsAreForwarded) {
    quorel::testing::TempDir dir;
    // Has no extension and lies in a folder that doesn't exist, so the request shows whether the
    // path is forwarded unchanged.
    const auto video = (dir.path() / "out" / "clip").string();
    const auto timeline = (dir.path() / "t").string();
    const auto recordings = (dir.path() / "r").string();
    // Six answers for the six dialogs: block 1 gets the video path, blocks 2 and 3 are cancelled,
    // block 7 gets the timeline folder, block 8 is cancelled, and block 10 gets the recordings
    // folder. Block 4 uses up no answer, since its project isn't found before a dialog opens.
    std::ofstream(dir.path() / "answers") << video << "\n\n\n" << timeline << "\n\n" << recordings << '\n';
    auto env = quorel::testing::test_env(dir.path());
    env["QUOREL_DIALOG_ANSWERS"] = (dir.path() / "answers").string();
    env["QUOREL_DIALOG_LOG"] = (dir.path() / "dialogs").string();
    quorel::testing::LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-command-sim", {}, env);
    // The index of a step is the number of its block. Inserting one shifts the numbers checked
    // below, and the answers too if it opens a dialog.
    const std::vector<std::string> steps = {
        project_json("p", "Demo") + "\n" + project_json("q", ""),
        in_project(R"({"kind":"request.project.export_video"})"),
        in_project(R"({"kind":"request.project.export_video"})"),
        in_project(R"({"kind":"request.project.export_video"})", "q"),
        in_project(R"({"kind":"request.project.export_video"})", "missing"),
        in_project(R"({"kind":"request.project.export_timeline_dialog.open"})"),
        in_project(R"({"kind":"request.project.export_timeline_dialog.open"})"),
        in_project(R"({"kind":"request.project.export_timeline","options":{"format":{"kind":"PremiereProXML"},)"
                   R"("export_layouts":false}})"),
        in_project(R"({"kind":"request.project.export_timeline","options":{"format":{"kind":"DaVinciXML"},)"
                   R"("export_layouts":null}})"),
        in_project(R"({"kind":"request.project.export_recordings_dialog.open"})"),
        in_project(R"({"kind":"request.project.export_recordings","options":{"merge_audio_and_video":false}})"),
        R"({"kind":{"kind":"request.project.export_video.cancel","task_id":-1}})"
        "\n"
        R"({"kind":{"kind":"request.project.export_timeline.cancel","task_id":7}})",
        R"({"kind":{"kind":"request.cancel_all_transcriptions"}})"
        "\n"
        R"({"kind":{"kind":"request.cancel_transcriptions","medias":["m"]},"scope":{"kind":"App"}})"
        "\n" +
            in_project(R"({"kind":"request.project.transcribe_medias","medias":[]})"),
    };
    std::string input;
    // The `wait` after each step lets its output finish before the next mark is tracked, so that
    // lines don't end up in the wrong block.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        input += R"({"kind":{"kind":"request.event.track","name":"block)" + std::to_string(i) + "\"}}\nwait\n" +
                 steps[i] + "\nwait\n";
    }
    sim.write_input(input);
    sim.close_input();
    ASSERT_EQ(sim.wait(60s), 0) << sim.err();
    const auto out = lines_of(sim.out());
    // Keeps the actor requests and the dialog commands of one block, cut before the scope; a line
    // without a scope stays whole, as `substr` then gets `npos`. They are sorted, so these checks
    // don't depend on the order within a block.
    const auto requests = [&](int n) {
        std::vector<std::string> found;
        // The space ends the number, so that `block1` doesn't also match `block10` to `block12`.
        for (const auto& line : block(out, "block" + std::to_string(n) + " ")) {
            if (line.starts_with("request ") || line.find("_dialog.update") != std::string::npos ||
                line.find("_dialog.close") != std::string::npos) {
                found.push_back(line.substr(0, line.find(R"(,"scope")")));
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    using Lines = std::vector<std::string>;
    // The chosen path as it came, without an extension added.
    EXPECT_EQ(requests(1), Lines{R"(request export export_video {"project_id":"p","output_path":")" + video + R"("})"});
    // Nothing is forwarded where the dialog was cancelled (2, 3 and 8) or the project doesn't
    // exist (4).
    for (int n : {2, 3, 4, 8}) {
        EXPECT_EQ(requests(n), Lines{}) << n;
    }
    const std::string command = R"(command {"interaction":null,"kind":{"kind":"project.export_)";
    const std::string timeline_update =
        command + R"(timeline_dialog.update","options":{"export_layouts":true,"format":{"kind":"DaVinciXML"}}})";
    EXPECT_EQ(requests(5), Lines{timeline_update});
    // Opening the dialog a second time sends the same options again.
    EXPECT_EQ(requests(6), Lines{timeline_update});
    // The dialog closes only once the export has started.
    const auto timeline_lines = lines_of(sim.out());
    const auto started = std::find(timeline_lines.begin(), timeline_lines.end(),
                                   R"(request export export_timeline {"project_id":"p","output_dir":")" + timeline +
                                       R"(","options":{"format":{"kind":"PremiereProXML"},"export_layouts":false}})");
    // An ASSERT, because the search below starts at this line. The options in it are the ones
    // given with the request, Premiere and no layouts, and not those the dialog was opened with.
    ASSERT_NE(started, timeline_lines.end()) << sim.out();
    // Sorting hides the order in a block, so it is checked here on the unsorted output: the close
    // must come at or after the line where the export was requested.
    EXPECT_TRUE(std::any_of(started, timeline_lines.end(), [&](const std::string& line) {
        return line.starts_with(command + R"(timeline_dialog.close"})");
    }));
    // The export request and the closing of the dialog.
    EXPECT_EQ(requests(7).size(), 2U);
    EXPECT_EQ(requests(9),
              Lines{R"(command {"interaction":null,"kind":{"dialog":{"options":{"merge_audio_and_video":true}},)"
                    R"("kind":"project.export_recordings_dialog.update"})"});
    // `command` sorts before `request`, so this says nothing about which came first.
    EXPECT_EQ(requests(10), (Lines{command + R"(recordings_dialog.close"})",
                                   R"(request export export_recordings {"project_id":"p","output_dir":")" + recordings +
                                       R"(","options":{"merge_audio_and_video":false}})"}));
    // Two cancels were sent: the task id -1 can't be converted and fails before the export actor
    // is asked, while 7 is forwarded without a check that such a task runs.
    EXPECT_EQ(requests(11), Lines{R"(request export cancel_export_timeline {"task_id":7})"});
    // The middle command of this block has the scope `App` where a project is needed, so it yields
    // an error in the log and no request. An empty list of medias is still forwarded.
    EXPECT_EQ(requests(12), (Lines{"request transcription cancel_all_transcriptions",
                                   R"(request transcription transcribe_medias {"project_id":"p","medias":[]})"}));

    // The suggested name is the project's with `.mp4` added; the project `q`, whose name is empty,
    // is offered as `Untitled.mp4`.
    const auto save = [&](const std::string& name) {
        return R"({"dialog":"save_file","title":"Export Video","starting_directory":")" +
               (dir.path() / "Videos").string() + R"(","file_name":")" + name +
               R"(","filters":[{"name":"MP4 Video","extensions":["mp4"]}],"default_extension":"mp4"})";
    };
    const auto folder = [&](const std::string& title) {
        return R"({"dialog":"pick_folder","title":")" + title + R"(","starting_directory":")" +
               (dir.path() / "Videos").string() + R"(","file_name":null,"filters":[],"default_extension":null})";
    };
    // Three save dialogs for blocks 1 to 3, then folders for blocks 7, 8 and 10. Opening the
    // options dialogs in blocks 5, 6 and 9 asks for no path.
    EXPECT_EQ(lines_of(read_file(dir.path() / "dialogs")),
              (Lines{save("Demo.mp4"), save("Demo.mp4"), save("Untitled.mp4"), folder("Export Timeline"),
                     folder("Export Timeline"), folder("Export Recordings")}));
    // The failures of blocks 4, 11 and 12, in that order.
    for (const char* logged : {
             "Failed to dispatch command: Project not found for export video command",
             "Failed to dispatch command: unable to convert task id from command to TaskRequestId",
             "Failed to handle command: No project scope in project cancel transcriptions command",
         }) {
        EXPECT_NE(sim.err().find(logged), std::string::npos) << logged << '\n' << sim.err();
    }
}

// The capture and preview handlers: a gone actor fails the handler; with
// the window actor gone, no screen picker starts.
TEST(ForwardingHandlers, CaptureAndPreviewHandlersFailWithTheirActorAndStartNoPicker) {
    // These handlers are run to their end with `block_on`, so the error is seen as returned. It is
    // the same `channel closed` that the first test finds in the log behind a prefix.
    auto runtime = quorel_async::Runtime::multi_thread("capture-test", 2);
    auto store = quorel_store_core::StoreManager::create();
    quorel::testing::TempDir dir;
    const auto marker = dir.path() / "started";
    const auto picker = dir.path() / "picker";
    std::ofstream(picker) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
    ::chmod(picker.c_str(), 0755);
    const actors::playback::PlaybackActorHandle playback(closed_channel<actors::playback::PlaybackActorRequest>());
    const actors::player::PlayerActorHandle player(closed_channel<actors::player::PlayerActorRequest>(), {}, {});
    const actors::recording::RecordingActorHandle recording(closed_channel<actors::recording::RecordingActorRequest>());
    const actors::permission::PermissionActorHandle permission(
        closed_channel<actors::permission::PermissionActorRequest>(), {});
    const actors::window::WindowActorHandle window(
        closed_channel<actors::window::WindowActorRequest>(),
        quorel_async::broadcast::channel<actors::window::WindowActorEvent>(1).first, {}, {});
    // The receiver is kept alive on purpose: this channel stays open, so the picker handler's
    // `channel closed` can come from the window actor and not from here.
    auto [commands, receiver] = quorel_async::mpsc::channel<quorel_store::GenericCommand>(1);
    std::vector<command::HandlerResult> results;
    results.push_back(runtime.block_on(command::handle_request_playback_seek(playback, 1)));
    results.push_back(runtime.block_on(command::handle_settings_playback_quality_update(playback)));
    results.push_back(runtime.block_on(command::handle_request_player_pause(player, "s")));
    results.push_back(runtime.block_on(command::handle_request_sources_prepare(recording, {})));
    results.push_back(runtime.block_on(command::handle_request_app_permissions_refresh(permission)));
    // Gets a working picker and an open command channel, so the closed window actor is what has to
    // stop it before the picker is launched.
    results.push_back(runtime.block_on(command::handle_request_project_source_select_region_with_screen_picker(
        window, store, commands, picker, {"p", "s"})));
    for (const auto& result : results) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "channel closed");
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The failed picker handler must not have sent a command either, such as a region that nobody
    // selected.
    EXPECT_FALSE(receiver.try_recv().has_value());
}

}  // namespace
