/*
 * Runs command handlers in two settings: inside the test process with the actors' channels closed,
 * and in the quorel-command-sim program fed with JSON lines. The first test waits for its spawned
 * handlers to finish, then reads the captured log and the store's updates. The second prepares the
 * file dialogs' answers in a file, sends commands in numbered blocks and cuts the simulator's
 * output at those marks to compare each block. Its order of input matters, since the answers are
 * used up dialog by dialog and attachments picked in one block are still there in later ones.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/feedback_update_handlers.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store_core/manager.hpp"
#include "run_process.hpp"

namespace {

namespace actors = quorel::process::main::runtime::actors;
namespace command = quorel::process::main::runtime::actors::command;
using namespace std::chrono_literals;

template <class R>
quorel_async::mpsc::Sender<R> closed_channel() {
    // The receiver is destroyed when this function returns, so the sender handed out belongs to a
    // channel nobody reads and sending on it fails with "channel closed".
    auto [sender, receiver] = quorel_async::mpsc::channel<R>(1);
    return sender;
}

TEST(ForwardingHandlers, AStoppedActorFailsTheHandlerOnceAndChangesNothing) {
    // Capture starts before the runtime and the store exist, and whatever they log while starting
    // is thrown away by the take() below. The lines counted at the end therefore come from the
    // handlers.
    auto& log = quorel_log::testing::captured_log();
    auto runtime = quorel_async::Runtime::multi_thread("forward-test", 2);
    auto store = quorel_store_core::StoreManager::create();
    // Subscribing before the handlers are spawned makes sure that an update from one of them would
    // be waiting here at the end.
    auto updates = store->subscribe();
    (void)log.take();

    const actors::account::AccountActorHandle account(closed_channel<actors::account::AccountActorRequest>());
    const actors::update::UpdateActorHandle update(closed_channel<actors::update::UpdateActorRequest>());
    const actors::deep_link::DeepLinkActorHandle deep_link(closed_channel<actors::deep_link::DeepLinkActorRequest>());
    command::spawn_effect_handler(runtime.executor(), command::handle_request_feedback_reporting_send(account, store));
    command::spawn_effect_handler(runtime.executor(), command::handle_request_check_for_updates(update));
    command::spawn_effect_handler(runtime.executor(), command::handle_request_update(update));
    command::spawn_effect_handler(runtime.executor(), command::handle_request_deep_link_open(deep_link, "quorel://x"));
    // The handlers run on the runtime's own threads, so the log is complete only once the count is
    // back at zero. The wait is at most 500 times 10 ms, 5 seconds; running out of it fails at the
    // assertion below and not as a missing log line.
    for (int i = 0; i < 500 && command::running_effect_handlers() != 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(command::running_effect_handlers(), 0U);

    std::vector<std::string> lines;
    for (const auto& line : log.take()) {
        lines.push_back(line.message);
    }
    // One line for each of the four handlers. The texts are equal, so the order in which the two
    // worker threads finish makes no difference.
    EXPECT_EQ(lines, std::vector<std::string>(4, "Failed to dispatch command: channel closed"));
    EXPECT_FALSE(updates.try_recv().has_value());
}

// A newline at the end adds no empty last line, while empty lines in between are kept: "a\n\nb\n"
// gives three.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A file that cannot be opened reads as an empty string, which then shows up as a difference in
// the comparison.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The block of output lines between two `wait`s, marked by an event.
std::vector<std::string> block(const std::vector<std::string>& lines, const std::string& mark) {
    std::vector<std::string> out;
    bool inside = false;
    for (const auto& line : lines) {
        if (line.starts_with("event desktop.")) {
            // This test has to come before the one for the end of a block: the opening mark is
            // itself a "desktop.block" event and would close what it just opened, were it not for
            // the `continue`. Marks match as substrings, so "block1" would also find "block10";
            // the numbers in use stay at one digit.
            if (line.find(mark) != std::string::npos) {
                inside = true;
                continue;
            }
            // Only another mark ends the block. Other desktop events leave it open and count as
            // part of it.
            if (line.starts_with("event desktop.block")) {
                inside = false;
            }
        }
        // The tracking commands that make the marks, and the event of a send request, are left out
        // so that positions and sizes count the lines under test.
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
    quorel::testing::TempDir dir;
    const auto fits = (dir.path() / "fits.bin").string();
    const auto large = (dir.path() / "large.bin").string();
    const auto other = (dir.path() / "other.txt").string();
    const auto gone = (dir.path() / "gone.txt").string();
    // 209715200 is 200 * 1024 * 1024, the limit itself, which is still accepted; the second file
    // is one byte above it. Resizing an empty file gives these sizes without writing the content.
    for (const auto& [path, size] : {std::pair{fits, 209'715'200}, std::pair{large, 209'715'201}}) {
        std::ofstream(path).close();
        std::filesystem::resize_file(path, size);
    }
    std::ofstream(other) << "x";
    std::ofstream(gone) << "x";
    // Picker, box, picker (only too large), box, cancelled picker, picker.
    std::ofstream(dir.path() / "answers")
        << fits << '\t' << large << "\nOk\n" << large << "\nOk\n\n" << gone << '\n';

    auto env = quorel::testing::test_env(dir.path());
    // The file holds one line per dialog: both files split by a tab, Ok, the large file alone, Ok,
    // an empty line that cancels, and the file deleted later.
    env["QUOREL_DIALOG_ANSWERS"] = (dir.path() / "answers").string();
    env["QUOREL_DIALOG_LOG"] = (dir.path() / "dialogs").string();
    quorel::testing::LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-command-sim", {}, env);
    const auto mark = [](int n) {
        return R"({"kind":{"kind":"request.event.track","name":"block)" + std::to_string(n) + R"("}})" "\nwait\n";
    };
    const std::string add = R"({"kind":{"kind":"request.feedback_reporting.attachment.add"}})" "\nwait\n";
    const std::string send = R"({"kind":{"kind":"request.feedback_reporting.send"}})" "\nwait\n";
    // Block 0 sends with nothing attached. Blocks 1 to 4 then open the picker for both files, for
    // the large one alone, for the cancelled answer and for the file that is deleted below. The
    // input stays open, so the simulator is still running when that happens.
    sim.write_input(mark(0) + send + mark(1) + add + mark(2) + add + mark(3) + add + mark(4) + add);
    // Deleted after it was picked; a page adds a path the picker never saw.
    ASSERT_TRUE(sim.wait_for_output(R"("paths":[")" + gone, 40s)) << sim.err();
    // The file must still exist when its pick is handled, hence the wait for its path in the
    // output first. Removing it now lets the send in block 5 find a path that was picked but is
    // gone.
    std::filesystem::remove(gone);
    // Block 5 has three candidates: the fitting file, the deleted one and the one added without
    // the picker, of which only the first may reach the report. Block 6 sets the status to Pending
    // before sending, so that send is skipped.
    sim.write_input(mark(5) + R"({"kind":{"kind":"feedback_reporting.attachment.add","paths":[")" + other +
                    R"("]}})" "\n" + send + mark(6) +
                    R"({"kind":{"kind":"feedback_reporting.status.update","status":{"kind":"Pending"}}})" "\n" + send +
                    mark(7));
    sim.close_input();
    ASSERT_EQ(sim.wait(60s), 0) << sim.err();
    const auto out = lines_of(sim.out());
    const std::string command_head = R"(command {"interaction":null,"kind":{"kind":)";
    const std::string tail = R"(},"scope":null,"source_window":null,"transaction":null})";

    // No draft: an empty bug report.
    EXPECT_EQ(block(out, "block0").back(),
              R"(request account send_feedback {"kind":{"kind":"Bug"},"description":"","email":null,"attachments":[]})");
    const auto added = [&](const std::string& paths) {
        return command_head + R"("feedback_reporting.attachment.add","paths":[)" + paths + "]" + tail;
    };
    // Index 0 is the request that opened the picker, index 1 the command it led to. The large file
    // is missing from the paths although it was picked together with this one.
    EXPECT_EQ(block(out, "block1")[1], added('"' + fits + '"'));
    // A pick in which nothing fits still leads to an add command, with an empty list; the
    // cancelled picker of block 3 leads to none, so its request stands alone.
    EXPECT_EQ(block(out, "block2")[1], added(""));
    EXPECT_EQ(block(out, "block3").size(), 1U);
    const auto report = block(out, "block5");
    EXPECT_EQ(report.back(), R"(request account send_feedback {"kind":{"kind":"Bug"},"description":"","email":null,)"
                             R"("attachments":[")" + fits + R"("]})");
    EXPECT_EQ(block(out, "block6").size(), 3U);

    const std::string picker =
        R"({"dialog":"pick_files","title":"Select attachments","starting_directory":null,"file_name":null,)"
        R"("filters":[],"default_extension":null})";
    const std::string box =
        R"({"dialog":"message","title":"File too large","description":"Some of the files you selected are too large )"
        R"(to be attached to the feedback report (maximum size is 200MB). These files will not be attached.",)"
        R"("level":"Warning","buttons":"Ok","system_modal":false})";
    // Six dialogs for six answers. A box follows just the two picks that held the large file.
    EXPECT_EQ(lines_of(read_file(dir.path() / "dialogs")),
              (std::vector<std::string>{picker, box, picker, box, picker, picker}));

    const std::string& err = sim.err();
    for (const std::string& warning : {
             "File " + large + " is larger than 200MB, skipping attachment in feedback reporting",
             "Attachment path does not exist, skipping it for feedback reporting: " + gone,
             "Attachment path was not picked, skipping it for feedback reporting: " + other,
             std::string("Feedback reporting is already in progress, skipping"),
         }) {
        EXPECT_NE(err.find(warning), std::string::npos) << warning << '\n' << err;
    }
}

}  // namespace
