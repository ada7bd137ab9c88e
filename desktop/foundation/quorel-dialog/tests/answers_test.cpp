// Dialogs answered from a file (the test mode), and dialogs asked for while no
// GTK loop can show them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quorel_async/runtime.hpp"
#include "quorel_dialog/file_dialog.hpp"
#include "quorel_dialog/message_dialog.hpp"

namespace {

namespace fs = std::filesystem;
using quorel_dialog::file_dialog::FileDialog;
using quorel_dialog::file_dialog::FileDialogFilter;
using quorel_dialog::file_dialog::Paths;
using quorel_dialog::message_dialog::MessageButtons;
using quorel_dialog::message_dialog::MessageDialog;
using quorel_dialog::message_dialog::MessageDialogResult;
using quorel_dialog::message_dialog::MessageLevel;
using quorel_dialog::thread_future::ThreadFuture;

// Blocks the test on a runtime made for this one call, so plain test code can read a coroutine's
// result. The future is taken by value and used up by the wait.
template <class T>
T answer_of(ThreadFuture<T> future) {
    auto runtime = quorel_async::Runtime::current_thread("dialog-test");
    return runtime.block_on(std::move(future).wait());
}

// A file that doesn't exist reads as an empty string, so log() gives "" before the first dialog is
// recorded.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Every test gets answers and log files of its own; a new answers path starts
// the process's answers from its first line.
class DialogAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name keep the folders of test processes running side by side
        // apart.
        folder_ = fs::temp_directory_path() / ("quorel-dialog-" + std::to_string(::getpid()) + "-" + test->name());
        // Clears what an earlier run with the same process id may have left; the log is opened for
        // appending, so old records would otherwise come before the new ones.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        answers_ = folder_ / "answers.txt";
        log_ = folder_ / "log.jsonl";
        ::setenv("QUOREL_DIALOG_ANSWERS", answers_.c_str(), 1);
        ::setenv("QUOREL_DIALOG_LOG", log_.c_str(), 1);
    }
    // Both variables must go, since later tests in the same process, such as DialogWithoutLoop,
    // need test mode off.
    void TearDown() override {
        ::unsetenv("QUOREL_DIALOG_ANSWERS");
        ::unsetenv("QUOREL_DIALOG_LOG");
        fs::remove_all(folder_);
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // dialog reads it. Writing again replaces the text but doesn't rewind the position in the
    // answers, which depends on the path.
    void write_answers(std::string_view text) const { std::ofstream(answers_, std::ios::binary) << text; }
    std::string log() const { return read_file(log_); }

    fs::path folder_;
    fs::path answers_;
    fs::path log_;
};

TEST_F(DialogAnswers, MessageBoxesTakeTheLinesInOrderAndCancelPastTheEnd) {
    struct Case {
        std::string_view line;
        MessageDialogResult expected;
    };
    // "yes" and "OK" differ from the known answers only in case and so cancel. The empty line
    // still uses up a turn, and "Yes\r" counts as Yes because the reader strips one trailing
    // carriage return.
    const std::vector<Case> cases = {
        {"Yes", MessageDialogResult::Yes},       {"No", MessageDialogResult::No},
        {"Ok", MessageDialogResult::Ok},         {"Cancel", MessageDialogResult::Cancel},
        {"yes", MessageDialogResult::Cancel},    {"OK", MessageDialogResult::Cancel},
        {"", MessageDialogResult::Cancel},       {"Yes\r", MessageDialogResult::Yes},
        {"Retry", MessageDialogResult::Cancel},
    };
    std::string answers;
    // Nine cases give nine lines: the newline after the last one doesn't start a tenth, so the
    // extra dialog at the end finds position 9 of 9 and gets no line.
    for (const Case& c : cases) {
        answers += std::string(c.line) + "\n";
    }
    write_answers(answers);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(answer_of(MessageDialog().set_buttons(MessageButtons::YesNoCancel).show()), c.expected);
    }
    // The lines are used up.
    EXPECT_EQ(answer_of(MessageDialog().set_buttons(MessageButtons::YesNo).show()), MessageDialogResult::Cancel);
}

// The quotes and the newline in the description check the escaping: the record must remain a
// single line of the log.
TEST_F(DialogAnswers, MessageBoxLogLineDescribesTheBox) {
    write_answers("Ok\nNo\n");
    EXPECT_EQ(answer_of(MessageDialog()
                            .set_title("Close recorder?")
                            .set_description("A \"take\" is\nstill recording")
                            .set_level(MessageLevel::Warning)
                            .set_buttons(MessageButtons::OkCancel)
                            .set_system_modal(true)
                            .show()),
              MessageDialogResult::Ok);
    // A box with nothing set logs empty strings, Info, Ok and false. Its answer is No although its
    // buttons are just Ok, because the line isn't compared with the button set.
    EXPECT_EQ(answer_of(MessageDialog().show()), MessageDialogResult::No);
    EXPECT_EQ(log(),
              "{\"dialog\":\"message\",\"title\":\"Close recorder?\",\"description\":\"A \\\"take\\\" is\\nstill "
              "recording\",\"level\":\"Warning\",\"buttons\":\"OkCancel\",\"system_modal\":true}\n"
              "{\"dialog\":\"message\",\"title\":\"\",\"description\":\"\",\"level\":\"Info\",\"buttons\":\"Ok\","
              "\"system_modal\":false}\n");
}

TEST_F(DialogAnswers, FileDialogsLogFiltersInCallOrderWithTheDefaultExtension) {
    // Five lines for six dialogs: the save takes the first, pick_files splits the second at its
    // tabs into three paths, the next pick_files gets the empty line, and pick_folder takes
    // "/videos". The fifth line doesn't exist for the last two dialogs, as only four are written.
    write_answers("/videos/clip.mp4\n/a\t/b c\t/d\n\n/videos\n");
    FileDialog save;
    save.add_filter("Video", {"mp4", "mov"}).add_filter("All", {}).set_file_name("clip").set_title("Export");
    save.set_directory(fs::path("/videos"));
    EXPECT_EQ(save.filters(), (std::vector<FileDialogFilter>{{"Video", {"mp4", "mov"}}, {"All", {}}}));
    // The first extension of the first filter, "mp4"; "mov" and the empty "All" filter play no
    // part.
    EXPECT_EQ(save.default_extension(), "mp4");
    EXPECT_EQ(answer_of(std::move(save).save_file()), fs::path("/videos/clip.mp4"));

    EXPECT_EQ(answer_of(FileDialog().add_filter("Images", {"png"}).pick_files()), (Paths{"/a", "/b c", "/d"}));
    // An empty line is nothing chosen.
    EXPECT_EQ(answer_of(FileDialog().pick_files()), std::nullopt);
    // An empty starting path counts as none.
    const fs::path empty;
    EXPECT_EQ(answer_of(FileDialog().set_directory(empty).pick_folder()), fs::path("/videos"));
    // Past the last line nothing is chosen.
    EXPECT_EQ(answer_of(FileDialog().save_file()), std::nullopt);
    EXPECT_EQ(answer_of(FileDialog().pick_files()), std::nullopt);

    // The shared tail of the four records whose dialogs have nothing set; unset fields are logged
    // as null, unlike the empty strings of a message box.
    const std::string none = "\"title\":null,\"starting_directory\":null,\"file_name\":null,\"filters\":[],"
                             "\"default_extension\":null}\n";
    // Six records for six dialogs: each is logged before its answer is looked up, so the two past
    // the last line appear as well.
    EXPECT_EQ(log(),
              "{\"dialog\":\"save_file\",\"title\":\"Export\",\"starting_directory\":\"/videos\",\"file_name\":"
              "\"clip\",\"filters\":[{\"name\":\"Video\",\"extensions\":[\"mp4\",\"mov\"]},{\"name\":\"All\","
              "\"extensions\":[]}],\"default_extension\":\"mp4\"}\n"
              "{\"dialog\":\"pick_files\",\"title\":null,\"starting_directory\":null,\"file_name\":null,\"filters\":"
              "[{\"name\":\"Images\",\"extensions\":[\"png\"]}],\"default_extension\":\"png\"}\n"
              "{\"dialog\":\"pick_files\"," + none + "{\"dialog\":\"pick_folder\"," + none +
                  "{\"dialog\":\"save_file\"," + none + "{\"dialog\":\"pick_files\"," + none);
}

TEST(FileDialogBuilder, StartingDirectoryAndDefaultExtension) {
    FileDialog dialog;
    dialog.set_directory(fs::path(""));
    EXPECT_EQ(dialog.starting_directory(), std::nullopt);
    const fs::path borrowed = "/home/u/Videos";
    // Passes a named path, where the other calls pass temporaries; each call replaces the
    // directory set before it.
    dialog.set_directory(borrowed);
    EXPECT_EQ(dialog.starting_directory(), borrowed);
    dialog.set_directory(fs::path("/tmp"));
    EXPECT_EQ(dialog.starting_directory(), fs::path("/tmp"));

    EXPECT_EQ(FileDialog().default_extension(), std::nullopt);
    // Only the first filter counts: "All" has no extensions, so there is no default even though
    // "Video" follows with "mp4".
    EXPECT_EQ(FileDialog().add_filter("All", {}).add_filter("Video", {"mp4"}).default_extension(), std::nullopt);
}

// Two boxes open at once each get their own answer, whichever is awaited
// first; a dropped future's box still takes its answer and fails nothing.
TEST_F(DialogAnswers, BoxesAnswerIndependentlyAndADroppedFutureFailsNothing) {
    // Lines are taken when show() is called, not when the future is awaited: "first" holds No and
    // "second" holds Ok before either is read.
    write_answers("No\nOk\nYes\nCancel\n");
    auto first = MessageDialog().set_title("first").set_buttons(MessageButtons::YesNo).show();
    auto second = MessageDialog().set_title("second").set_buttons(MessageButtons::OkCancel).show();
    EXPECT_EQ(answer_of(std::move(second)), MessageDialogResult::Ok);
    EXPECT_EQ(answer_of(std::move(first)), MessageDialogResult::No);
    { auto dropped = MessageDialog().set_title("dropped").show(); }
    // The dropped box used up Yes, which leaves the fourth line, Cancel, for this one. Had it
    // taken nothing, Yes would come back here.
    EXPECT_EQ(answer_of(MessageDialog().set_title("after").show()), MessageDialogResult::Cancel);
    EXPECT_NE(log().find("\"title\":\"dropped\""), std::string::npos);
}

// No GTK loop hosts dialogs in this process: nothing can be shown.
TEST(DialogWithoutLoop, BoxesCancelAndFileDialogsChooseNothing) {
    // With the variable set, the dialogs below would be answered from a file and the case without
    // a loop would not be tested.
    ASSERT_EQ(std::getenv("QUOREL_DIALOG_ANSWERS"), nullptr);
    // Cancel comes back even though a YesNo box offers no such button: it is also the result for a
    // box that could not be shown.
    EXPECT_EQ(answer_of(MessageDialog().set_buttons(MessageButtons::YesNo).show()), MessageDialogResult::Cancel);
    EXPECT_EQ(answer_of(FileDialog().pick_folder()), std::nullopt);
    EXPECT_EQ(answer_of(FileDialog().add_filter("Video", {"mp4"}).save_file()), std::nullopt);
    EXPECT_EQ(answer_of(FileDialog().pick_files()), std::nullopt);
}

}  // namespace
