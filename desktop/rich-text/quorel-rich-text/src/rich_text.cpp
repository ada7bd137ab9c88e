/*
 * Splits, joins and measures a rich text by positions that run through its blocks one after
 * another. A split finds the block that holds the position, leaves the cut inside it to the
 * node-level split_at, then trims both halves where they were parted.
 */
#include "content/support.hpp"

#include <fmt/format.h>

namespace quorel_rich_text {

std::uint64_t content_size(const RichText& document) { return blocks_size(document.content); }

std::expected<RichText, SplitError> split_at(RichText& document, std::uint64_t position) {
    std::uint64_t before = 0;
    // Nothing is changed until a block is found, so a failed split leaves the document as it was.
    // An empty document fails even at position 0.
    for (std::size_t i = 0; i < document.content.size(); ++i) {
        const std::uint64_t block_size = size(document.content[i]);
        // A position at a block's end cuts that block, not the next one.
        if (before + block_size < position) {
            before += block_size;
            continue;
        }
        RichText right;
        right.selection = quorel_store::Selection{0, 0};
        right.content.reserve(document.content.size() - i);
        right.content.push_back(split_at(document.content[i], position - before));
        for (std::size_t j = i + 1; j < document.content.size(); ++j) {
            right.content.push_back(std::move(document.content[j]));
        }
        // The cut block stays as the last one on the left; this drops the moved-from blocks behind
        // it.
        document.content.resize(i + 1);
        document.selection.reset();
        trim_end(document);
        trim_start(right);
        return right;
    }
    return std::unexpected(SplitError{fmt::format("Failed to split rich text at position: {}", position)});
}

void append(RichText& document, const RichText& other) {
    // Measured before the insert, so a document of size 4 gets its caret at 5, just inside the
    // first appended block.
    const std::uint64_t end = content_size(document);
    document.content.insert(document.content.end(), other.content.begin(), other.content.end());
    const std::uint64_t caret = other.content.empty() ? end : end + 1;
    document.selection = quorel_store::Selection{caret, caret};
}

std::uint64_t end_position(const RichText& document) {
    if (document.content.empty()) {
        return 0;
    }
    const std::uint64_t total = content_size(document);
    // A lone paragraph of size 4 gives 3, the position before its closing unit.
    return document.content.back().holds<ParagraphNode>() ? total - 1 : total;
}

void trim_start(RichText& document) { trim_blocks_start(document.content); }
void trim_end(RichText& document) { trim_blocks_end(document.content); }

}  // namespace quorel_rich_text
