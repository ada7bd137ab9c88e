#pragma once

// Helpers the node modules share: UTF-8 character counts, white space, and
// the walk over a list of blocks that quotes, list items and the document use.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_rich_text/rich_text.hpp"
#include "quorel_store/model.hpp"

namespace quorel_rich_text {

// Unicode scalar values of UTF-8 text.
std::uint64_t character_count(std::string_view text);
// Byte offset just after the first `characters` characters (the whole length
// when the text is shorter).
std::size_t byte_offset(std::string_view text, std::uint64_t characters);

// Removes leading or trailing Unicode White_Space from UTF-8 text.
void strip_leading_white_space(std::string& text);
void strip_trailing_white_space(std::string& text);

// One less, but never below 0: a position on an opening unit counts as the
// first position inside it instead of wrapping around.
inline std::uint64_t step_inside(std::uint64_t position) { return position == 0 ? 0 : position - 1; }

std::uint64_t blocks_size(const std::vector<BlockNode>& blocks);

// A block is empty when its content list is, whatever its level or start.
bool is_empty(const BlockNode& block);

// Cuts a list of blocks (a quote's or an item's content) at a position inside
// it; the list keeps its left part, trimmed at its end, and the right part is
// returned trimmed at its start. Past the content, everything stays and the
// right part is empty.
std::vector<BlockNode> split_blocks(std::vector<BlockNode>& blocks, std::uint64_t position);

void trim_blocks_start(std::vector<BlockNode>& blocks);
void trim_blocks_end(std::vector<BlockNode>& blocks);

}  // namespace quorel_rich_text
