// The actors' dialog operations and the developer tool quorel-dialog-sim,
// answered from a file (the dialog library's test mode), and the tool where no
// display can be opened.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "quorel/process/main/runtime/actors/dialog.hpp"
#include "quorel_async/runtime.hpp"
#include "run_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace dialog = quorel::process::main::runtime::actors::dialog;
using quorel::testing::LiveProcess;
using quorel::testing::TempDir;
using namespace std::chrono_literals;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a log that
// was never written shows up as a failed comparison in the caller.
std::string dialog_file_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

template <class T>
T run_dialog(boost::asio::awaitable<T> operation) {
    // Each operation gets a runtime of its own and the call blocks until the result is there, so
    // tests can use the awaitable operations like plain functions, one after another.
    auto runtime = quorel_async::Runtime::current_thread("dialog-test");
    return runtime.block_on(std::move(operation));
}

class ActorDialogs : public ::testing::Test {
protected:
    // The variables belong to the whole process, so they are set before each test body and removed
    // after it; otherwise later tests in this binary would be pointed at a folder that is already
    // gone.
    void SetUp() override {
        ::setenv("QUOREL_DIALOG_ANSWERS", (dir_.path() / "answers").c_str(), 1);
        ::setenv("QUOREL_DIALOG_LOG", (dir_.path() / "log").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QUOREL_DIALOG_ANSWERS");
        ::unsetenv("QUOREL_DIALOG_LOG");
    }
    // Opening truncates the file, and the temporary stream closes at the end of the statement, so
    // the complete text is on disk before the next dialog is asked for.
    void answers(std::string_view text) const { std::ofstream(dir_.path() / "answers") << text; }
    std::string log() const { return dialog_file_text(dir_.path() / "log"); }

    TempDir dir_;
};

TEST_F(ActorDialogs, OperationsBuildTheirDialogsAndReturnTheAnswers) {
    // One line answers one dialog, in call order: "No" for the message, "/v/out" for the save, the
    // blank line for the folder and the tab-separated pair for the files. Reordering the calls
    // below means reordering these lines.
    answers("No\n/v/out\n\n/a\t/b\n");
    EXPECT_EQ(run_dialog(dialog::show_message_dialog("Delete scene?", "It goes.", true, dialog::MessageLevel::Error,
                                                     dialog::MessageButtons::YesNo)),
              dialog::MessageDialogResult::No);
    // The default extension in the log is the first extension of the first filter, here "mp4". The
    // filter without extensions is still logged, with an empty list.
    std::vector<dialog::FileDialogFilter> filters = {{"Video", {"mp4", "mov"}}, {"All", {}}};
    EXPECT_EQ(run_dialog(dialog::save_file(filters, fs::path("/v"), "Export", "out")), fs::path("/v/out"));
    // An empty starting path counts as none; an empty answer is nothing chosen.
    EXPECT_EQ(run_dialog(dialog::pick_folder("Export recordings", fs::path())), std::nullopt);
    // The answer "/a\t/b" is split at the tab into two paths. Both omitted values are logged as
    // null.
    EXPECT_EQ(run_dialog(dialog::pick_files({{"Images", {"png"}}}, std::nullopt, std::nullopt)),
              (std::vector<fs::path>{"/a", "/b"}));
    // The log holds one JSON object per line, in call order. The comparison is on the exact text,
    // so key order and explicit nulls count too.
    EXPECT_EQ(log(),
              "{\"dialog\":\"message\",\"title\":\"Delete scene?\",\"description\":\"It goes.\",\"level\":\"Error\","
              "\"buttons\":\"YesNo\",\"system_modal\":true}\n"
              "{\"dialog\":\"save_file\",\"title\":\"Export\",\"starting_directory\":\"/v\",\"file_name\":\"out\","
              "\"filters\":[{\"name\":\"Video\",\"extensions\":[\"mp4\",\"mov\"]},{\"name\":\"All\",\"extensions\":"
              "[]}],\"default_extension\":\"mp4\"}\n"
              "{\"dialog\":\"pick_folder\",\"title\":\"Export recordings\",\"starting_directory\":null,\"file_name\":"
              "null,\"filters\":[],\"default_extension\":null}\n"
              "{\"dialog\":\"pick_files\",\"title\":null,\"starting_directory\":null,\"file_name\":null,\"filters\":"
              "[{\"name\":\"Images\",\"extensions\":[\"png\"]}],\"default_extension\":\"png\"}\n");
}

struct DialogSimRun {
    int status;
    std::string out;
    std::string err;
};

DialogSimRun run_dialog_sim(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    LiveProcess sim(std::string(QUOREL_BIN_DIR) + "/quorel-dialog-sim", args, env);
    // The output is collected after the wait, when the tool has had up to a minute to finish.
    const int status = sim.wait(60s);
    return {status, sim.out(), sim.err()};
}

TEST(DialogSim, PrintsTheAnswerOfOneDialog) {
    TempDir dir;
    const fs::path answers = dir.path() / "answers";
    const fs::path log = dir.path() / "log";
    const std::map<std::string, std::string> env = {{"QUOREL_DIALOG_ANSWERS", answers.string()},
                                                    {"QUOREL_DIALOG_LOG", log.string()}};
    struct Case {
        std::vector<std::string> args;
        std::string answer;
        std::string printed;
    };
    // "Maybe" names no button and comes out as Cancel, still with status 0. Several chosen files
    // are printed one per line, although the answer file separates them with a tab.
    const std::vector<Case> cases = {
        {{"message", "--title", "T", "--description", "D", "--level", "Warning", "--buttons", "OkCancel",
          "--system-modal"},
         "Ok",
         "Ok\n"},
        {{"message", "--title", "T", "--description", "D"}, "Maybe", "Cancel\n"},
        {{"pick-files", "--filter", "Audio:wav,mp3"}, "/m/a.wav\t/m/b.mp3", "/m/a.wav\n/m/b.mp3\n"},
        {{"save-file", "--file-name", "clip", "--filter", "Video:mp4"}, "/v/clip.mp4", "/v/clip.mp4\n"},
        {{"pick-folder", "--directory", "/v"}, "", "none\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " answered " + c.answer);
        // The file is truncated in each round and every run is a new process, so each one finds
        // its own answer on the first line.
        std::ofstream(answers) << c.answer << "\n";
        const DialogSimRun run = run_dialog_sim(c.args, env);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.printed);
    }
    // The log is read once, after five separate processes have written to it. Finding the records
    // of the first and the third run shows that runs append and do not overwrite.
    const std::string logged = dialog_file_text(log);
    EXPECT_NE(logged.find("{\"dialog\":\"message\",\"title\":\"T\",\"description\":\"D\",\"level\":\"Warning\","
                          "\"buttons\":\"OkCancel\",\"system_modal\":true}\n"),
              std::string::npos)
        << logged;
    // "Audio:wav,mp3" is taken apart at the colon into the filter's name, then at the comma into
    // its extensions.
    EXPECT_NE(logged.find("\"filters\":[{\"name\":\"Audio\",\"extensions\":[\"wav\",\"mp3\"]}]"), std::string::npos)
        << logged;
}

TEST(DialogSim, WithoutADisplayNothingIsShown) {
    const std::map<std::string, std::string> env = {
        {"QUOREL_DIALOG_ANSWERS", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    // The result is Cancel even though the buttons offered are Yes and No, so a caller must handle
    // it for any button set. The status stays 0: a dialog that cannot be shown counts as
    // dismissed, not as an error.
    DialogSimRun run = run_dialog_sim({"message", "--title", "T", "--description", "D", "--buttons", "YesNo"}, env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Cancel\n");
    run = run_dialog_sim({"save-file", "--title", "Export"}, env);
    EXPECT_EQ(run.out, "none\n");

    // Wrong usage is told apart from a dismissed dialog by status 2 and a reason on standard
    // error.
    run = run_dialog_sim({"message", "--title", "T"}, env);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("message needs --title and --description"), std::string::npos) << run.err;
    run = run_dialog_sim({"pick-folder", "--filter", "Video:mp4"}, env);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("--filter does not apply to pick-folder"), std::string::npos) << run.err;
}

}  // namespace
