/*
 * Checks three helpers on small values: the end position of a rich text, the handing of token
 * times to new words, and the reduction of working segment changes to their final form. The first
 * test builds its documents from text and paragraph and compares one number for each. The other
 * two also look at ownership: retext_tokens appends to a list the caller holds, and
 * collect_segment_changes consumes move-only states.
 */
#include "quorel_store_core/utilities.hpp"

#include <memory>

#include <gtest/gtest.h>

namespace quorel_store_core {
namespace {

using namespace quorel_store;

InlineNode text(std::string value) { return InlineNode{TextNode{std::move(value), {}, {}, {}, {}}}; }
BlockNode paragraph(std::vector<InlineNode> content) { return BlockNode{ParagraphNode{std::move(content)}}; }

TEST(EndPosition, Table) {
    struct Case {
        std::string name;
        std::vector<BlockNode> content;
        std::uint64_t expected;
    };
    // Each block counts 2 plus its content, nested blocks included, less 1 when the last top-level
    // block is a paragraph: two paragraphs of two characters give 4 + 4 - 1 = 7. The list gives 1
    // + 2 + 2 + 2 = 7 for text, paragraph, item and list, with nothing taken off.
    const BlockNode list{BulletListNode{{ListItemNode{{paragraph({text("a")})}}}}};
    for (const Case& c : {
             Case{"no blocks", {}, 0},
             Case{"one empty paragraph", {paragraph({})}, 1},
             Case{"five characters", {paragraph({text("hello")})}, 6},
             Case{"two paragraphs", {paragraph({text("ab")}), paragraph({text("cd")})}, 7},
             Case{"ends in a heading", {paragraph({text("ab")}), BlockNode{HeadingNode{1, {text("cd")}}}}, 8},
             Case{"bullet list", {list}, 7},
             Case{"characters, not bytes", {paragraph({text("\u00e9")})}, 2},
             Case{"text without text", {paragraph({InlineNode{TextNode{}}, text("ab")})}, 3},
             Case{"code and quote",
                  {BlockNode{CodeBlockNode{{TextNode{"xy", {}, {}, {}, {}}}}},
                   BlockNode{QuoteNode{{paragraph({text("z")})}}}},
                  4 + 5},
             Case{"ordered list, empty item", {BlockNode{OrderedListNode{3, {ListItemNode{}}}}}, 4},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(end_position(RichText{std::nullopt, c.content}), c.expected);
    }
}

TEST(RetextTokens, WordsTakeTheTimeSlots) {
    const std::vector<TranscriptionToken> replaced{{"old", 1.0, 1.4}, {"words", 1.4, 2.0}};
    const std::string text = "new text";
    // The words are views into text, so text has to outlive them.
    const std::vector<std::string_view> words{std::string_view(text).substr(0, 3), std::string_view(text).substr(4)};
    std::vector<TranscriptionToken> out{{"kept", 0.0, 1.0}};
    // What out already holds stays in front; each word takes the start and end of the replaced
    // token at the same index.
    retext_tokens(replaced, words, out);
    EXPECT_EQ(out, (std::vector<TranscriptionToken>{{"kept", 0.0, 1.0}, {"new", 1.0, 1.4}, {"text", 1.4, 2.0}}));
    EXPECT_EQ(replaced[0].text, "old");

    retext_tokens({}, {}, out);
    EXPECT_EQ(out.size(), 3u);
}

TEST(CollectSegmentChanges, KeepsTheStateAfterAnUpdate) {
    using State = std::unique_ptr<std::string>;  // states move, never copy
    using Working = WorkingSegmentChange<State>;
    using Result = SegmentChange<State>;
    // The state type is spelled out because an empty brace list gives nothing to deduce it from.
    EXPECT_TRUE(collect_segment_changes<State>({}).empty());

    std::vector<Working> working;
    // Filled by push_back, since an initializer list would copy its elements and unique_ptr
    // forbids that.
    working.push_back(
        Working{Working::Update{std::make_unique<std::string>("before"), std::make_unique<std::string>("shortened")}});
    working.push_back(Working{Working::Insertion{std::make_unique<std::string>("tail")}});
    working.push_back(Working{Working::Deletion{std::make_unique<std::string>("inside")}});
    auto changes = collect_segment_changes(std::move(working));
    ASSERT_EQ(changes.size(), 3u);
    // An update goes in with two states, before and after, and only the second comes out.
    EXPECT_EQ(*std::get<Result::Update>(changes[0].value).state, "shortened");
    EXPECT_EQ(*std::get<Result::Insertion>(changes[1].value).state, "tail");
    EXPECT_EQ(*std::get<Result::Deletion>(changes[2].value).state, "inside");
}

}  // namespace
}  // namespace quorel_store_core
