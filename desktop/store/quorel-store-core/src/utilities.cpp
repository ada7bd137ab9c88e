/*
 * Small helpers over rich text and transcription tokens; the size and position queries forward to
 * the rich text library.
 */
#include "quorel_store_core/utilities.hpp"

#include <cstddef>

#include "quorel_panic/panic.hpp"
#include "quorel_rich_text/rich_text.hpp"

namespace quorel_store_core {

std::uint64_t block_node_size(const quorel_store::BlockNode& block) { return quorel_rich_text::size(block); }

std::uint64_t end_position(const quorel_store::RichText& script) { return quorel_rich_text::end_position(script); }

void retext_tokens(std::span<const quorel_store::TranscriptionToken> replaced, std::span<const std::string_view> words,
                   std::vector<quorel_store::TranscriptionToken>& out) {
    // Each token needs a word, so too few words is a caller's error and panics. Extra words are
    // ignored, and `out` is appended to.
    if (words.size() < replaced.size()) {
        quorel_panic::panic("retext_tokens: {} words for {} tokens", words.size(), replaced.size());
    }
    for (std::size_t i = 0; i < replaced.size(); ++i) {
        out.push_back({std::string(words[i]), replaced[i].start, replaced[i].end});
    }
}

}  // namespace quorel_store_core
