// Blocks of any kind, lists of blocks, and the quote, which is nothing but a
// list of blocks with an opening and a closing unit.

#include "../support.hpp"

namespace quorel_rich_text {

std::uint64_t size(const BlockNode& node) {
    return node.visit([](const auto& block) { return size(block); });
}

std::uint64_t blocks_size(const std::vector<BlockNode>& blocks) {
    std::uint64_t total = 0;
    for (const BlockNode& block : blocks) {
        total += size(block);
    }
    return total;
}

bool is_empty(const BlockNode& block) {
    return block.visit([](const auto& node) { return node.content.empty(); });
}

BlockNode split_at(BlockNode& node, std::uint64_t position) {
    return node.visit([&](auto& block) { return BlockNode{split_at(block, position)}; });
}

void trim_start(BlockNode& node) {
    node.visit([](auto& block) { trim_start(block); });
}
void trim_end(BlockNode& node) {
    node.visit([](auto& block) { trim_end(block); });
}

std::vector<BlockNode> split_blocks(std::vector<BlockNode>& blocks, std::uint64_t position) {
    std::uint64_t before = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const std::uint64_t block_size = size(blocks[k]);
        if (before + block_size >= position) {
            std::vector<BlockNode> right;
            right.reserve(blocks.size() - k);
            right.push_back(split_at(blocks[k], position - before));
            for (std::size_t j = k + 1; j < blocks.size(); ++j) {
                right.push_back(std::move(blocks[j]));
            }
            blocks.resize(k + 1);
            trim_blocks_end(blocks);
            trim_blocks_start(right);
            return right;
        }
        before += block_size;
    }
    return {};
}

void trim_blocks_start(std::vector<BlockNode>& blocks) {
    std::size_t removed = 0;
    for (; removed < blocks.size(); ++removed) {
        trim_start(blocks[removed]);
        if (!is_empty(blocks[removed])) {
            break;
        }
    }
    blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(removed));
}

void trim_blocks_end(std::vector<BlockNode>& blocks) {
    while (!blocks.empty()) {
        trim_end(blocks.back());
        if (!is_empty(blocks.back())) {
            return;
        }
        blocks.pop_back();
    }
}

std::uint64_t size(const QuoteNode& node) { return 2 + blocks_size(node.content); }

QuoteNode split_at(QuoteNode& node, std::uint64_t position) {
    return QuoteNode{split_blocks(node.content, step_inside(position))};
}

void trim_start(QuoteNode& node) { trim_blocks_start(node.content); }
void trim_end(QuoteNode& node) { trim_blocks_end(node.content); }

}  // namespace quorel_rich_text
