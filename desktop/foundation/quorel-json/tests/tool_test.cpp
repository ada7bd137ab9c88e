/*
 * Drives `run_tool` inside the test process, with string streams in place of standard input and
 * output, and compares the exit status and the exact output. `read_dialog` is registered under a
 * type name; it reads one dialog and renders it in three forms, which the tool prints after the
 * labels tree, straight and debug.
 */
#include <sstream>
#include <string>
#include <vector>


#include <gtest/gtest.h>

#include "quorel_json/debug.hpp"
#include "quorel_json/tool.hpp"
#include "quorel_json/write.hpp"
#include "read_test_support.hpp"

namespace quorel_json {
namespace {

// The same function fills both the tree and the straight text, so a difference between those forms
// comes from the writer. The count given to `begin_object` matches the three keys below.
void write_dialog(Writer& w, const testing::TakePreviewDialog& dialog) {
    w.begin_object(3);
    w.key("scene_id");
    w.string(dialog.scene_id);
    w.key("take_id");
    w.string(dialog.take_id);
    w.key("main_clip_id");
    // An empty id goes in as a null pointer and comes out as `null`; the key is still written.
    w.optional_string(dialog.main_clip_id ? &*dialog.main_clip_id : nullptr);
    w.end_object();
}

Result<TypeForms> read_dialog(std::string_view json, ReadFrom from) {
    testing::TakePreviewDialog dialog;
    auto reader = [&](Source& s) { return testing::read_take_preview_dialog(s, dialog); };
    // Repeated names are already settled in the parsed tree, so the reader meets each name once
    // here.
    if (from == ReadFrom::Tree) {
        auto tree = parse_text(json);
        if (!tree) {
            return std::unexpected(tree.error());
        }
        if (auto status = read_tree(*tree, reader); !status) {
            return std::unexpected(status.error());
        }
    } else if (auto status = read_text(json, reader); !status) {
        return std::unexpected(status.error());
    }
    TypeForms forms;
    TreeWriter tree;
    write_dialog(tree, dialog);
    forms.tree = write_text(tree.take());
    // Writes straight into `forms.straight`, so nothing has to be taken out afterwards, unlike the
    // tree.
    TextWriter straight(forms.straight);
    write_dialog(straight, dialog);
    DebugRecord debug(forms.debug, "TakePreviewDialog");
    debug_string(debug.member("scene_id"), dialog.scene_id);
    debug_string(debug.member("take_id"), dialog.take_id);
    // Shows whether an id is present, not its text.
    debug.member("main_clip_id") += dialog.main_clip_id ? "Some(..)" : "None";
    debug.finish();
    return forms;
}

struct ToolRun {
    int status;
    std::string output;
};

ToolRun run(std::vector<std::string_view> args, std::string input) {
    static constexpr ToolType types[] = {{"TakePreviewDialog", read_dialog}};
    std::istringstream in(std::move(input));
    std::ostringstream out;
    const int status = run_tool(args, types, in, out);
    return {status, out.str()};
}

TEST(Tool, PrintsTreeTextOrTheError) {
    // Blanks around the value are accepted, members come out sorted, `2.50` shortens to `2.5`, and
    // the escape turns into its two UTF-8 bytes.
    ToolRun r = run({}, " {\"b\": [1, 2.50], \"a\": \"\\u00e9\"}\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "{\"a\":\"\xc3\xa9\",\"b\":[1,2.5]}\n");

    // Column 4 is the closing bracket, not the comma in column 3.
    r = run({}, "[1,]");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "error: trailing comma at line 1 column 4\n");
}

TEST(Tool, ReadsRegisteredTypesByName) {
    // The repeated name separates the two sources: the tree keeps the later value "b", while
    // reading from text refuses it.
    const std::string dup = R"({"take_id":"t","scene_id":"a","scene_id":"b"})";
    ToolRun r = run({"read", "TakePreviewDialog", "--from", "tree"}, dup);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output,
              "tree: {\"main_clip_id\":null,\"scene_id\":\"b\",\"take_id\":\"t\"}\n"
              "straight: {\"scene_id\":\"b\",\"take_id\":\"t\",\"main_clip_id\":null}\n"
              "debug: TakePreviewDialog { scene_id: \"b\", take_id: \"t\", main_clip_id: None }\n");

    // Without `--from` the text is read directly. Column 40 is the closing quote of the second
    // `scene_id`.
    r = run({"read", "TakePreviewDialog"}, dup);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "error: duplicate field `scene_id` at line 1 column 40\n");

    r = run({"read", "Nothing"}, "{}");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "error: unknown type `Nothing`\n");
}

}  // namespace
}  // namespace quorel_json
