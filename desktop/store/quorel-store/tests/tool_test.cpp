// The developer tool with the store's types, run as a process.

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "quorel_store/model.hpp"

namespace quorel_store {
namespace {

struct ToolRun {
    std::string output;
    int status = -1;
};

// Feeds `input` to the tool through a shell pipe; the inputs below hold no
// single quotes.
ToolRun run_tool(const std::string& input, const std::string& args) {
    const std::string command = "printf '%s' '" + input + "' | " + QUOREL_BIN_DIR + "/quorel-json " + args;
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    std::size_t read = 0;
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, read);
    }
    const int status = pclose(pipe);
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
        SCOPED_TRACE(c.args + " " + c.input);
        const ToolRun run = run_tool(c.input, c.args);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
    }
}

TEST(Tool, PrintsTheInitialRoot) {
    const ToolRun run = run_tool("", "initial Root");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, to_tree_text(Root::initial()) + "\n");
    EXPECT_EQ(run_tool("", "initial App").status, 1);
}

TEST(Tool, KeepsThePlainJsonCommand) {
    const ToolRun run = run_tool(R"({"b":1,"a":[true]})", "");
    EXPECT_EQ(run.output, "{\"a\":[true],\"b\":1}\n");
}

}  // namespace
}  // namespace quorel_store
