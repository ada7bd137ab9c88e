#include "quorel_store_core/utilities.hpp"

#include <cstddef>

#include "quorel_panic/panic.hpp"

namespace quorel_store_core {
namespace {

// Unicode scalar values of UTF-8 text: every byte that does not continue a
// sequence starts a character.
std::uint64_t characters(std::string_view text) {
    std::uint64_t count = 0;
    for (char c : text) {
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
}

std::uint64_t text_size(const quorel_store::TextNode& node) {
    return node.text.has_value() ? characters(*node.text) : 0;
}

std::uint64_t inline_size(const std::vector<quorel_store::InlineNode>& content) {
    std::uint64_t size = 0;
    for (const auto& node : content) {
        size += text_size(*node.get_if<quorel_store::TextNode>());
    }
    return size;
}

std::uint64_t blocks_size(const std::vector<quorel_store::BlockNode>& blocks) {
    std::uint64_t size = 0;
    for (const auto& block : blocks) {
        size += block_node_size(block);
    }
    return size;
}

std::uint64_t items_size(const std::vector<quorel_store::ListItemNode>& items) {
    std::uint64_t size = 0;
    for (const auto& item : items) {
        size += 2 + blocks_size(item.content);
    }
    return size;
}

struct ContentSize {
    std::uint64_t operator()(const quorel_store::ParagraphNode& node) const { return inline_size(node.content); }
    std::uint64_t operator()(const quorel_store::HeadingNode& node) const { return inline_size(node.content); }
    std::uint64_t operator()(const quorel_store::BulletListNode& node) const { return items_size(node.content); }
    std::uint64_t operator()(const quorel_store::OrderedListNode& node) const { return items_size(node.content); }
    std::uint64_t operator()(const quorel_store::CodeBlockNode& node) const {
        std::uint64_t size = 0;
        for (const auto& text : node.content) {
            size += text_size(text);
        }
        return size;
    }
    std::uint64_t operator()(const quorel_store::QuoteNode& node) const { return blocks_size(node.content); }
};

}  // namespace

std::uint64_t block_node_size(const quorel_store::BlockNode& block) {
    return 2 + block.visit(ContentSize{});
}

std::uint64_t end_position(const quorel_store::RichText& script) {
    if (script.content.empty()) {
        return 0;
    }
    const std::uint64_t size = blocks_size(script.content);
    return script.content.back().holds<quorel_store::ParagraphNode>() ? size - 1 : size;
}

void retext_tokens(std::span<const quorel_store::TranscriptionToken> replaced, std::span<const std::string_view> words,
                   std::vector<quorel_store::TranscriptionToken>& out) {
    if (words.size() < replaced.size()) {
        quorel_panic::panic("retext_tokens: {} words for {} tokens", words.size(), replaced.size());
    }
    for (std::size_t i = 0; i < replaced.size(); ++i) {
        out.push_back({std::string(words[i]), replaced[i].start, replaced[i].end});
    }
}

}  // namespace quorel_store_core
