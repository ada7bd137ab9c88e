#pragma once

// Operations on scene scripts, the store's `RichText` documents (declared in
// quorel_store/model.hpp, which callers include).
//
// Positions count units: one per Unicode scalar value of text, and two more
// than its content for every block and list item (an opening unit before the
// content, a closing unit after it). Position d + 1 + k of a text block that
// starts at d lies after its k-th character.
//
// Every operation recurses once per level of block nesting. Scripts read from
// JSON nest at most as deep as the JSON reader's bound allows, so the
// recursion stays within it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorel_store {
struct RichText;
struct BlockNode;
struct ParagraphNode;
struct HeadingNode;
struct CodeBlockNode;
struct QuoteNode;
struct BulletListNode;
struct OrderedListNode;
struct ListItemNode;
struct TextNode;
}  // namespace quorel_store

namespace quorel_rich_text {

using quorel_store::BlockNode;
using quorel_store::BulletListNode;
using quorel_store::CodeBlockNode;
using quorel_store::HeadingNode;
using quorel_store::ListItemNode;
using quorel_store::OrderedListNode;
using quorel_store::ParagraphNode;
using quorel_store::QuoteNode;
using quorel_store::RichText;
using quorel_store::TextNode;

struct SplitError {
    std::string message;
};

// Cuts the document at `position`: it keeps the left part (selection unset,
// trailing blank text trimmed) and returns the right part (selection 0 to 0,
// leading blank text trimmed). A position past the content, or any position
// in a document without blocks, fails with "Failed to split rich text at
// position: <position>" and changes nothing. A position on an opening unit
// (0 before the first block, or the first position inside a list, item or
// quote) splits as the first position inside that node.
std::expected<RichText, SplitError> split_at(RichText& document, std::uint64_t position);

// Adds copies of `other`'s blocks after the document's, merging nothing, and
// places the selection just inside the first appended block (or at the old
// end when `other` has no blocks).
void append(RichText& document, const RichText& other);

// After the last character of a last paragraph, else after the last block;
// 0 for a document without blocks.
std::uint64_t end_position(const RichText& document);

// Units a node spans; the content of a document is the sum over its blocks.
std::uint64_t size(const TextNode& node);
std::uint64_t size(const ParagraphNode& node);
std::uint64_t size(const HeadingNode& node);
std::uint64_t size(const CodeBlockNode& node);
std::uint64_t size(const QuoteNode& node);
std::uint64_t size(const BulletListNode& node);
std::uint64_t size(const OrderedListNode& node);
std::uint64_t size(const ListItemNode& node);
std::uint64_t size(const BlockNode& node);
std::uint64_t content_size(const RichText& document);

// Unicode White_Space: what trimming removes at a split, and what separates
// the words of a transcript.
bool is_white_space(char32_t c);

// The character that starts at byte `at` of UTF-8 text and the byte length of
// its encoding; a sequence the text cuts short reads as its lead byte alone.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length);

// The node keeps its left part and returns its right part, a node of the same
// kind (a heading's level and a list's start go to both). A block is cut at a
// position relative to its own start; a list item at a position inside its
// content; a text node after `characters` characters. These never fail.
TextNode split_at(TextNode& node, std::uint64_t characters);
ParagraphNode split_at(ParagraphNode& node, std::uint64_t position);
HeadingNode split_at(HeadingNode& node, std::uint64_t position);
CodeBlockNode split_at(CodeBlockNode& node, std::uint64_t position);
QuoteNode split_at(QuoteNode& node, std::uint64_t position);
BulletListNode split_at(BulletListNode& node, std::uint64_t position);
OrderedListNode split_at(OrderedListNode& node, std::uint64_t position);
ListItemNode split_at(ListItemNode& node, std::uint64_t position);
BlockNode split_at(BlockNode& node, std::uint64_t position);

// Remove blank text (Unicode White_Space, unset texts) and the blocks and
// items it leaves empty at one edge, stopping at the first node that keeps
// content.
void trim_start(RichText& document);
void trim_end(RichText& document);
void trim_start(ParagraphNode& node);
void trim_end(ParagraphNode& node);
void trim_start(HeadingNode& node);
void trim_end(HeadingNode& node);
void trim_start(CodeBlockNode& node);
void trim_end(CodeBlockNode& node);
void trim_start(QuoteNode& node);
void trim_end(QuoteNode& node);
void trim_start(BulletListNode& node);
void trim_end(BulletListNode& node);
void trim_start(OrderedListNode& node);
void trim_end(OrderedListNode& node);
void trim_start(ListItemNode& node);
void trim_end(ListItemNode& node);
void trim_start(BlockNode& node);
void trim_end(BlockNode& node);

}  // namespace quorel_rich_text
