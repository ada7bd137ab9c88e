// The developer tool with the store's types, run as a process.

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "quorel_store/model.hpp"

namespace quorel_store {
namespace {

// A status of -1 means that no exit code was obtained: the pipe did not open, or the process did
// not exit normally. It can't be mistaken for the 0 or 1 that the tests expect.
struct ToolRun {
    std::string output;
    int status = -1;
};

// Feeds `input` to the tool through a shell pipe; the inputs below hold no
// single quotes.
ToolRun run_tool(const std::string& input, const std::string& args) {
    // The input is an argument to printf's '%s', not its format, so percent signs and backslashes
    // in the JSON arrive unchanged. `args` stays unquoted so that the shell splits "read Advice
    // --from tree" into four arguments. The tool stands last in the pipeline, so its exit code is
    // the one the shell reports.
    const std::string command = "printf '%s' '" + input + "' | " + QUOREL_BIN_DIR + "/quorel-json " + args;
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    std::size_t read = 0;
    // The pipe is read to its end before pclose; closing early could kill the tool on a write and
    // spoil its status.
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, read);
    }
    const int status = pclose(pipe);
    // pclose returns a wait status, not the exit code itself, so the code has to be unpacked; a
    // shell ended by a signal has none and gives -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(Tool, ReadsGeneratedTypesByName) {
    struct Case {
        std::string input;
        std::string args;
        std::string output;
        int status;
    };
    // Each row compares the complete output. The tree form sorts its keys while the straight form
    // keeps the type's field order, hence "error" before "kind" in one and after it in the other.
    // Number fields are doubles, so 3 prints as 3.0. A repeated key is accepted from a tree, where
    // the last value wins ("b"), but fails from text at column 14, the closing quote of the second
    // "id".
    const Case cases[] = {
        {R"({"kind":"Recording","time":3})", "read RecorderStatus",
         "tree: {\"kind\":\"Recording\",\"time\":3.0}\nstraight: {\"kind\":\"Recording\",\"time\":3.0}\n"
         "debug: Recording { time: 3.0 }\n",
         0},
        {R"({"error":"abc","kind":"Failure"})", "read FeedbackReportingStatus --from tree",
         "tree: {\"error\":\"abc\",\"kind\":\"Failure\"}\nstraight: {\"kind\":\"Failure\",\"error\":\"abc\"}\n"
         "debug: Failure { error: \"abc\" }\n",
         0},
        {R"({"id":"playback","width":640,"height":360})", "read FramebufferMetadata --from text",
         "tree: {\"height\":360.0,\"id\":\"playback\",\"width\":640.0}\n"
         "straight: {\"id\":\"playback\",\"width\":640.0,\"height\":360.0}\n"
         "debug: FramebufferMetadata { id: \"playback\", width: 640.0, height: 360.0 }\n",
         0},
        {R"({"kind":"Recording"})", "read RecorderStatus", "error: missing field `time` at line 1 column 20\n", 1},
        {R"({"id":"a","id":"b"})", "read Advice --from tree",
         "tree: {\"element_tour_id\":null,\"id\":\"b\",\"message\":null}\n"
         "straight: {\"id\":\"b\",\"message\":null,\"element_tour_id\":null}\n"
         "debug: Advice { id: \"b\", message: None, element_tour_id: None }\n",
         0},
        {R"({"id":"a","id":"b"})", "read Advice", "error: duplicate field `id` at line 1 column 14\n", 1},
        {"{}", "read NoSuchType", "error: unknown type `NoSuchType`\n", 1},
    };
    for (const Case& c : cases) {
        // A failed expectation then names its row, and the remaining rows still run.
        SCOPED_TRACE(c.args + " " + c.input);
        const ToolRun run = run_tool(c.input, c.args);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
    }
}

TEST(Tool, PrintsTheInitialRoot) {
    const ToolRun run = run_tool("", "initial Root");
    EXPECT_EQ(run.status, 0);
    // The expected text comes from the same library call that the tool makes, so this checks the
    // command and its trailing newline, not the content of the root.
    EXPECT_EQ(run.output, to_tree_text(Root::initial()) + "\n");
    // Root is the one name `initial` accepts; another one prints the usage line and exits with 1.
    EXPECT_EQ(run_tool("", "initial App").status, 1);
}

TEST(Tool, ReadsAProject) {
    const std::string project =
        R"({"id":"p","name":"Demo","scenes":{"s":{"id":"s","seq":"O","script":{"content":[{"type":"paragraph",)"
        R"("content":[{"type":"text","text":"Hello"}]}]},"takes":{"t":{"id":"t","started_at":1700000000.5,)"
        R"("clips":{"c":{"id":"c","media":"m","source":"ps","start_offset":0}}}},"timeline":{"segments":{"g":)"
        R"({"id":"g","start":0,"duration":4,"kind":{"kind":"VideoClip","scene_id":"s","take_id":"t","clip_id":"c",)"
        R"("clip_start":0},"edited":false,"order":0,"created_at":1700000001}}}}},"sources":{"ps":{"id":"ps",)"
        R"("seq":"O","name":"Camera","kind":{"kind":"Camera"},"enabled":true,"preferred_source_affinities":[]}},)"
        R"("medias":{"m":{"id":"m","kind":{"kind":"Video"},"status":{"kind":"Recording"},"source":"cam",)"
        R"("project_source":"ps"}},"playback":{"time":0,"duration":4,"status":{"kind":"Paused"}},)"
        R"("render_target":{"template":"youtube","width":1920,"height":1080},"active_tool":{"kind":"Record"},)"
        R"("storage_status":{"kind":"Dirty"},"timeline_selection":[],"timeline_tool":{"kind":"Cut"},"advices":{},)"
        R"("closing":false})";
    auto value = from_json_text<Project>(project);
    // Has to be an ASSERT, because the value is dereferenced below.
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    const ToolRun run = run_tool(project, "read Project --from tree");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "tree: " + to_tree_text(*value) + "\nstraight: " + to_json_text(*value) +
                              "\ndebug: " + debug_text(*value) + "\n");
    // The comparison above would still pass if the library's tree text changed, so this pins a
    // literal piece of it: keys are sorted, and the clip's absent duration is written as null.
    EXPECT_NE(run.output.find(R"("takes":{"t":{"clips":{"c":{"duration":null,"id":"c","media":"m")"),
              std::string::npos);

    // A struct can also be given as an array of its fields in order. This one stops one short of
    // Media's eight, and the error points at column 60, the closing bracket.
    const ToolRun short_media =
        run_tool(R"(["m",{"kind":"Video"},{"kind":"Ready"},"cam","ps",null,null])", "read Media");
    EXPECT_EQ(short_media.output,
              "error: invalid length 7, expected struct Media with 8 elements at line 1 column 60\n");
    EXPECT_EQ(short_media.status, 1);
}

TEST(Tool, KeepsThePlainJsonCommand) {
    // With no arguments the tool handles untyped JSON: keys are sorted, but 1 stays 1 because no
    // field type turns it into a double.
    const ToolRun run = run_tool(R"({"b":1,"a":[true]})", "");
    EXPECT_EQ(run.output, "{\"a\":[true],\"b\":1}\n");
}

}  // namespace
}  // namespace quorel_store
