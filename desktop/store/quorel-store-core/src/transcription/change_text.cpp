/*
 * Replaces the transcription tokens inside a time range with the words of a new text and returns
 * the result as a new transcription. One pass copies the tokens outside the range and notes where
 * the first removed one stood; the new words are then timed and inserted at that place.
 */
#include <fmt/format.h>

#include "quorel_interval_utils/fixed_time.hpp"
#include "quorel_store_core/transcription.hpp"
#include "quorel_store_core/utilities.hpp"

namespace quorel_store_core {

std::expected<quorel_store::Transcription, TranscriptionError> change_text(TextChange change) {
    using quorel_store::TranscriptionToken;
    quorel_store::Transcription result;
    std::vector<TranscriptionToken> removed;
    std::size_t injection_segment = 0;
    std::size_t injection_index = 0;

    result.segments.reserve(change.transcription->segments.size());
    for (const auto& segment : change.transcription->segments) {
        auto& kept = result.segments.emplace_back().tokens;
        for (const TranscriptionToken& token : segment.tokens) {
            const auto start = quorel_interval_utils::fixed_from_secs(token.start);
            const auto end = quorel_interval_utils::fixed_from_secs(token.end);
            if (!start || !end) {
                return std::unexpected(TranscriptionError{
                    fmt::format("Transcription token \"{}\": {}", token.text,
                                (!start ? start.error() : end.error()).message)});
            }
            // Only tokens lying wholly inside the range are removed; one that crosses either edge
            // is kept.
            if (*start >= change.start && *end <= change.end) {
                if (removed.empty()) {
                    // The place is the first removed token's, even when later segments lose tokens
                    // too. Its index stays valid because `kept` only grows at the end.
                    injection_segment = result.segments.size() - 1;
                    injection_index = kept.size();
                }
                removed.push_back(token);
            } else {
                kept.push_back(token);
            }
        }
    }
    if (removed.empty()) {
        return std::unexpected(TranscriptionError{"Unable to find transcription injection point"});
    }

    const std::vector<std::string_view> words = split_words(change.text);
    std::vector<TranscriptionToken> inserted;
    inserted.reserve(words.size());
    // With equal counts each word takes over the times of the token it replaces. An empty text
    // inserts nothing, so the range is simply deleted.
    if (words.size() == removed.size()) {
        retext_tokens(removed, words, inserted);
    } else if (!words.empty()) {
        // The words share the replaced stretch evenly, gaps included.
        const double first = removed.front().start;
        // Three words over a stretch from 2.0 to 5.0 get a step of 1.0 and start at 2.0, 3.0 and
        // 4.0.
        const double step = (removed.back().end - first) / static_cast<double>(words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            const double start = static_cast<double>(i) * step + first;
            inserted.push_back(TranscriptionToken{std::string(words[i]), start, start + step});
        }
    }
    auto& tokens = result.segments[injection_segment].tokens;
    tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(injection_index),
                  std::make_move_iterator(inserted.begin()), std::make_move_iterator(inserted.end()));
    return result;
}

}  // namespace quorel_store_core
