/*
 * Checks splitting, appending and measuring of rich texts by building small documents, running one
 * operation and comparing a compact text of the result. Every block, list and list item counts one
 * unit to open and one to close, and text counts one per character, so the positions in the tables
 * can be worked out by hand. Most splits go through a shared table runner; the last test reads
 * deeply nested JSON, cuts it and joins it again.
 */
#include "quorel_rich_text/rich_text.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorel_store/model.hpp"

namespace {

using namespace quorel_rich_text;
using quorel_store::InlineNode;
using quorel_store::Selection;

// Builders: text nodes (an unset text from `unset()`), blocks and documents.
TextNode t(std::string text, std::optional<bool> bold = std::nullopt) {
    return TextNode{std::move(text), bold, std::nullopt, std::nullopt, std::nullopt};
}
// Has no text value at all, which differs from an empty string: it renders as "~" and has size 0.
TextNode unset() { return TextNode{}; }
std::vector<InlineNode> inlines(std::vector<TextNode> nodes) {
    std::vector<InlineNode> result;
    for (TextNode& node : nodes) {
        result.emplace_back(std::move(node));
    }
    return result;
}
BlockNode p(std::vector<TextNode> nodes) { return BlockNode{ParagraphNode{inlines(std::move(nodes))}}; }
BlockNode h(std::uint32_t level, std::vector<TextNode> nodes) {
    return BlockNode{HeadingNode{level, inlines(std::move(nodes))}};
}
BlockNode code(std::vector<TextNode> nodes) { return BlockNode{CodeBlockNode{std::move(nodes)}}; }
BlockNode quote(std::vector<BlockNode> blocks) { return BlockNode{QuoteNode{std::move(blocks)}}; }
ListItemNode li(std::vector<BlockNode> blocks) { return ListItemNode{std::move(blocks)}; }
BlockNode ul(std::vector<ListItemNode> items) { return BlockNode{BulletListNode{std::move(items)}}; }
BlockNode ol(std::uint32_t start, std::vector<ListItemNode> items) {
    return BlockNode{OrderedListNode{start, std::move(items)}};
}
// The selection starts at 2..2, a value the expected results of split and append do not share, so
// a selection left untouched shows up in the rendered text.
RichText doc(std::vector<BlockNode> blocks) { return RichText{Selection{2, 2}, std::move(blocks)}; }

// A compact text of a document: "@-" or "@start..end", then the blocks.
// P[..] paragraph, H<level>[..], C[..] code block, Q{..}, UL{..}, OL<start>{..},
// LI{..}; text nodes are separated by "|", bold ones in stars, unset as "~".
std::string render(const TextNode& node) {
    std::string text = node.text ? *node.text : "~";
    // An unset bold renders like false, so the text cannot tell the two apart.
    return node.bold.value_or(false) ? "*" + text + "*" : text;
}
// Declared early because the rendering is mutually recursive: an item renders its blocks, and a
// list block renders its items.
std::string render(const BlockNode& block);
std::string render(const ListItemNode& item) {
    std::vector<std::string> parts;
    for (const BlockNode& block : item.content) {
        parts.push_back(render(block));
    }
    return fmt::format("LI{{{}}}", fmt::join(parts, " "));
}
struct RenderBlock {
    std::string texts(const std::vector<InlineNode>& nodes) const {
        std::vector<std::string> parts;
        for (const InlineNode& node : nodes) {
            // Relies on every inline node being a text node, which holds for documents made with
            // inlines(); another kind of inline node would need its own branch here.
            parts.push_back(render(*node.get_if<TextNode>()));
        }
        return fmt::format("{}", fmt::join(parts, "|"));
    }
    template <typename T>
    std::string joined(const std::vector<T>& nodes) const {
        std::vector<std::string> parts;
        for (const T& node : nodes) {
            parts.push_back(render(node));
        }
        return fmt::format("{}", fmt::join(parts, " "));
    }
    std::string operator()(const ParagraphNode& node) const { return "P[" + texts(node.content) + "]"; }
    std::string operator()(const HeadingNode& node) const {
        return fmt::format("H{}[{}]", node.level, texts(node.content));
    }
    std::string operator()(const CodeBlockNode& node) const {
        std::vector<std::string> parts;
        for (const TextNode& text : node.content) {
            parts.push_back(render(text));
        }
        return fmt::format("C[{}]", fmt::join(parts, "|"));
    }
    std::string operator()(const QuoteNode& node) const { return "Q{" + joined(node.content) + "}"; }
    std::string operator()(const BulletListNode& node) const { return "UL{" + joined(node.content) + "}"; }
    std::string operator()(const OrderedListNode& node) const {
        // Doubled braces are literal ones in fmt, so start 3 with one item gives "OL3{LI{..}}".
        return fmt::format("OL{}{{{}}}", node.start, joined(node.content));
    }
};

std::string render(const BlockNode& block) {
    return block.visit(RenderBlock{});
}
std::string render(const RichText& document) {
    std::string text = document.selection
                           ? fmt::format("@{}..{}", document.selection->start, document.selection->end)
                           : std::string("@-");
    // The space comes before each block, so a document without blocks renders as the bare
    // selection, such as "@-".
    for (const BlockNode& block : document.content) {
        text += " " + render(block);
    }
    return text;
}

struct SplitCase {
    const char* name;
    RichText document;
    std::uint64_t position;
    const char* left;
    const char* right;
};

void run_splits(const std::vector<SplitCase>& cases) {
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // split_at shrinks its argument to the left half, so each case works on a copy and the
        // table stays const.
        RichText left = c.document;
        auto right = split_at(left, c.position);
        // A failed assertion returns from this function only: the remaining cases of this table
        // are skipped, but the calling test goes on.
        ASSERT_TRUE(right.has_value()) << right.error().message;
        EXPECT_EQ(render(left), c.left);
        EXPECT_EQ(render(*right), c.right);
    }
}

TEST(RichTextSplit, Table) {
    const RichText two = doc({p({t("Hi")}), h(2, {t("Yo")})});
    const auto items = [] { return std::vector<ListItemNode>{li({p({t("one")})}), li({p({t("two three")})}), li({p({t("four")})})}; };
    // In "second item" the list opens (1), the first item takes 7 (8), the second item and its
    // paragraph open (10), and "two" ends at 13. The space after it is trimmed from the right
    // half. In "blank block between survives" the first three blocks take 3 each, so 11 is 2 into
    // the last one, after its opening unit and "c"; the blank paragraph stays because only blanks
    // at the cut are trimmed.
    run_splits({
        {"after a word", doc({p({t("Hello world")})}), 6, "@- P[Hello]", "@0..0 P[world]"},
        {"after the space", doc({p({t("Hello world")})}), 7, "@- P[Hello]", "@0..0 P[world]"},
        {"before the first character", two, 1, "@-", "@0..0 P[Hi] H2[Yo]"},
        {"end of the last text", doc({p({t("Hi ")})}), 4, "@- P[Hi]", "@0..0"},
        {"end of text in an item", doc({ul({li({p({t("ab ")})})})}), 6, "@- UL{LI{P[ab]}}", "@0..0"},
        {"end of text in a quote", doc({quote({p({t("ab ")})})}), 5, "@- Q{P[ab]}", "@0..0"},
        {"between blocks", doc({p({t("ab")}), p({t("cd")}), p({t("ef")})}), 4, "@- P[ab]", "@0..0 P[cd] P[ef]"},
        {"between marked nodes", doc({p({t("ab"), t("cd", true)})}), 3, "@- P[ab]", "@0..0 P[*cd*]"},
        {"second item", doc({ul(items())}), 13, "@- UL{LI{P[one]} LI{P[two]}}",
         "@0..0 UL{LI{P[three]} LI{P[four]}}"},
        {"ordered list keeps its start", doc({ol(3, items())}), 13, "@- OL3{LI{P[one]} LI{P[two]}}",
         "@0..0 OL3{LI{P[three]} LI{P[four]}}"},
        {"characters, not bytes", doc({p({t("a\xF0\x9F\x98\x80" "b\xC3\xA9")})}), 3, "@- P[a\xF0\x9F\x98\x80]",
         "@0..0 P[b\xC3\xA9]"},
        {"unset text", doc({p({unset(), t("ab")})}), 1, "@-", "@0..0 P[ab]"},
        {"unset text cut", doc({p({t("ab"), unset(), t("cd")})}), 3, "@- P[ab]", "@0..0 P[cd]"},
        {"blank block between survives", doc({p({t("a")}), p({t(" ")}), p({t("b")}), p({t("cd")})}), 11,
         "@- P[a] P[ ] P[b] P[c]", "@0..0 P[d]"},
        {"heading keeps its level", doc({h(3, {t("ab cd")})}), 3, "@- H3[ab]", "@0..0 H3[cd]"},
        {"code block", doc({code({t("x = 1")})}), 3, "@- C[x]", "@0..0 C[= 1]"},
        {"unicode white space", doc({p({t("a\xE3\x80\x80\xC2\xA0" "b")})}), 2, "@- P[a]", "@0..0 P[b]"},
    });
}

TEST(RichTextSplit, OpeningUnitsAndTheLastPosition) {
    const RichText two = doc({p({t("Hi")}), h(2, {t("Yo")})});
    // Position 0 stops at the first block, and 8 is the end of the second, since both have size 4.
    // The half left without text is trimmed away completely, so it renders with no blocks rather
    // than with an empty one.
    run_splits({
        {"position 0", two, 0, "@-", "@0..0 P[Hi] H2[Yo]"},
        {"last position", two, 8, "@- P[Hi] H2[Yo]", "@0..0"},
        {"before a list's first item", doc({ul({li({p({t("a")})})})}), 1, "@-", "@0..0 UL{LI{P[a]}}"},
        {"before an item's first block", doc({ul({li({p({t("a")})})})}), 2, "@-", "@0..0 UL{LI{P[a]}}"},
        {"before a quote's first block", doc({quote({p({t("a")})}), p({t("b")})}), 1, "@-",
         "@0..0 Q{P[a]} P[b]"},
        {"position 0 on a list", doc({ol(2, {li({p({t("a")})})})}), 0, "@-", "@0..0 OL2{LI{P[a]}}"},
        {"last position of a list", doc({ul({li({p({t("a")})})})}), 7, "@- UL{LI{P[a]}}", "@0..0"},
    });
    // The node-level cuts never wrap either: everything goes right.
    ParagraphNode paragraph{inlines({t("ab")})};
    const ParagraphNode right = split_at(paragraph, 0);
    // The node-level cut does not trim: the emptied paragraph is still there, while a document
    // split would have dropped it.
    EXPECT_EQ(render(BlockNode{paragraph}), "P[]");
    EXPECT_EQ(render(BlockNode{right}), "P[ab]");
    ListItemNode item = li({p({t("ab")})});
    const ListItemNode item_right = split_at(item, 0);
    EXPECT_EQ(render(item), "LI{}");
    EXPECT_EQ(render(item_right), "LI{P[ab]}");
}

TEST(RichTextSplit, PositionsNoBlockReachesFail) {
    RichText document = doc({p({t("Hi")}), h(2, {t("Yo")})});
    // Kept to show that a failed split changes neither the blocks nor the selection.
    const RichText before = document;
    auto result = split_at(document, 99);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Failed to split rich text at position: 99");
    EXPECT_EQ(document, before);
    RichText empty = doc({});
    // With no blocks there is nothing to cut, so even position 0 is an error, although it is valid
    // in any document that has a block.
    for (std::uint64_t position : {0u, 1u}) {
        auto none = split_at(empty, position);
        ASSERT_FALSE(none.has_value());
        EXPECT_EQ(none.error().message, fmt::format("Failed to split rich text at position: {}", position));
    }
}

TEST(RichText, SizesEndPositionAndAppend) {
    const RichText two = doc({p({t("Hi")}), h(2, {t("Yo")})});
    EXPECT_EQ(content_size(two), 8u);
    // Two characters plus two units each for the paragraph, the item and the list.
    EXPECT_EQ(content_size(doc({ul({li({p({t("Hi")})})})})), 8u);
    // Five bytes but two characters: sizes follow code points, as positions do.
    EXPECT_EQ(size(t("a\xF0\x9F\x98\x80")), 2u);
    EXPECT_EQ(size(unset()), 0u);
    EXPECT_EQ(size(ListItemNode{}), 2u);
    // Ends in a heading, so the whole size is returned; the next document ends in a paragraph and
    // gives one less, 3 of 4.
    EXPECT_EQ(end_position(two), 8u);
    EXPECT_EQ(end_position(doc({p({t("Hi")})})), 3u);
    EXPECT_EQ(end_position(doc({})), 0u);

    RichText document = doc({p({t("Hi")})});
    // Appending nothing still moves the caret, to the end of the document at 4 and not 5, as there
    // is no new block to step into.
    append(document, doc({}));
    EXPECT_EQ(render(document), "@4..4 P[Hi]");
    const RichText other = doc({h(1, {t(" Yo")}), p({})});
    // The leading space and the empty paragraph both survive: appending trims nothing, unlike
    // splitting.
    append(document, other);
    EXPECT_EQ(render(document), "@5..5 P[Hi] H1[ Yo] P[]");
    EXPECT_EQ(render(other), "@2..2 H1[ Yo] P[]");
}

// Each quote is two levels of JSON (its object and its content array).
std::string nested_quotes(int depth) {
    std::string blocks = R"([{"type":"paragraph","content":[{"type":"text","text":"deep words"}]}])";
    // Each round wraps the whole array so far in one more quote; depth 0 leaves just the
    // paragraph.
    for (int i = 0; i < depth; ++i) {
        blocks = R"([{"type":"quote","content":)" + blocks + "}]";
    }
    return R"({"selection":null,"content":)" + blocks + "}";
}

TEST(RichText, DeepestReadableScript) {
    int depth = 70;
    auto read = quorel_store::from_json_text<RichText>(nested_quotes(depth));
    // Searches downwards for the deepest nesting the reader accepts, so the test does not
    // hard-code its limit. The depth check ends the loop if even the plain paragraph is refused.
    while (!read.has_value() && depth > 0) {
        read = quorel_store::from_json_text<RichText>(nested_quotes(--depth));
    }
    ASSERT_TRUE(read.has_value());
    // Guards against a reader limit so low that the recursive functions below would hardly be
    // exercised.
    ASSERT_GT(depth, 50);
    RichText document = *read;
    const std::uint64_t total = content_size(document);
    // Two units per quote, two for the paragraph and ten characters of text.
    EXPECT_EQ(total, 2u * static_cast<std::uint64_t>(depth) + 12u);
    // The last top-level block is a quote, so nothing is subtracted even though the innermost
    // block is a paragraph.
    EXPECT_EQ(end_position(document), total);
    // Between the two words, in the innermost paragraph.
    auto right = split_at(document, static_cast<std::uint64_t>(depth) + 1 + 5);
    ASSERT_TRUE(right.has_value());
    // The position lies after "deep " and its space is trimmed, which leaves 4 characters and the
    // paragraph's 2 units inside the quotes.
    EXPECT_EQ(content_size(document), 2u * static_cast<std::uint64_t>(depth) + 6u);
    // Both halves keep the full chain of quotes; here "words" gives 5 + 2.
    EXPECT_EQ(content_size(*right), 2u * static_cast<std::uint64_t>(depth) + 7u);
    append(document, *right);
    // One past the left half's size of 2 * depth + 6, inside the first appended quote.
    EXPECT_EQ(document.selection->start, 2u * static_cast<std::uint64_t>(depth) + 7u);
}

}  // namespace
