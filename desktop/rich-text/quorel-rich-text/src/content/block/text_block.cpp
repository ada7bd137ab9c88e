// Paragraphs, headings and code blocks: the blocks that hold text nodes
// (wrapped as inline nodes, except in code blocks). All three split and trim
// alike.

#include "../support.hpp"

namespace quorel_rich_text {
namespace {

TextNode& text_of(quorel_store::InlineNode& node) { return *node.get_if<TextNode>(); }
const TextNode& text_of(const quorel_store::InlineNode& node) { return *node.get_if<TextNode>(); }
TextNode& text_of(TextNode& node) { return node; }
const TextNode& text_of(const TextNode& node) { return node; }

template <typename Node>
std::uint64_t text_block_size(const std::vector<Node>& nodes) {
    std::uint64_t total = 2;
    for (const Node& node : nodes) {
        total += size(text_of(node));
    }
    return total;
}

// A position between two nodes cuts the earlier one at its end, so the right
// part starts with an empty remainder carrying that node's marks.
template <typename Node>
std::vector<Node> split_text_nodes(std::vector<Node>& nodes, std::uint64_t position) {
    const std::uint64_t inside = step_inside(position);
    std::uint64_t before = 0;
    for (std::size_t j = 0; j < nodes.size(); ++j) {
        const std::uint64_t node_size = size(text_of(nodes[j]));
        if (before + node_size >= inside) {
            std::vector<Node> right;
            right.reserve(nodes.size() - j);
            right.push_back(Node{split_at(text_of(nodes[j]), inside - before)});
            for (std::size_t k = j + 1; k < nodes.size(); ++k) {
                right.push_back(std::move(nodes[k]));
            }
            nodes.resize(j + 1);
            return right;
        }
        before += node_size;
    }
    return {};
}

template <typename Node>
void trim_text_nodes_start(std::vector<Node>& nodes) {
    std::size_t removed = 0;
    for (; removed < nodes.size(); ++removed) {
        TextNode& node = text_of(nodes[removed]);
        if (node.text) {
            strip_leading_white_space(*node.text);
            if (!node.text->empty()) {
                break;
            }
        }
    }
    nodes.erase(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(removed));
}

template <typename Node>
void trim_text_nodes_end(std::vector<Node>& nodes) {
    while (!nodes.empty()) {
        TextNode& node = text_of(nodes.back());
        if (node.text) {
            strip_trailing_white_space(*node.text);
            if (!node.text->empty()) {
                return;
            }
        }
        nodes.pop_back();
    }
}

}  // namespace

std::uint64_t size(const ParagraphNode& node) { return text_block_size(node.content); }
std::uint64_t size(const HeadingNode& node) { return text_block_size(node.content); }
std::uint64_t size(const CodeBlockNode& node) { return text_block_size(node.content); }

ParagraphNode split_at(ParagraphNode& node, std::uint64_t position) {
    return ParagraphNode{split_text_nodes(node.content, position)};
}
HeadingNode split_at(HeadingNode& node, std::uint64_t position) {
    return HeadingNode{node.level, split_text_nodes(node.content, position)};
}
CodeBlockNode split_at(CodeBlockNode& node, std::uint64_t position) {
    return CodeBlockNode{split_text_nodes(node.content, position)};
}

void trim_start(ParagraphNode& node) { trim_text_nodes_start(node.content); }
void trim_end(ParagraphNode& node) { trim_text_nodes_end(node.content); }
void trim_start(HeadingNode& node) { trim_text_nodes_start(node.content); }
void trim_end(HeadingNode& node) { trim_text_nodes_end(node.content); }
void trim_start(CodeBlockNode& node) { trim_text_nodes_start(node.content); }
void trim_end(CodeBlockNode& node) { trim_text_nodes_end(node.content); }

}  // namespace quorel_rich_text
