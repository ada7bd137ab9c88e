#pragma once

// Transcript text editing: new words typed over a stretch of the timeline
// land in the transcriptions of the recordings beneath it. Pure functions.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_store/model.hpp"

namespace quorel_store_core {

struct TranscriptionError {
    std::string message;
};

struct TextChange {
    // The new text for this stretch of media.
    std::string text;
    // The transcription to change; it stays as it is.
    const quorel_store::Transcription* transcription = nullptr;
    // The media-time range to replace, fixed-point (1/10000 s), both ends
    // inclusive.
    std::int64_t start = 0;
    std::int64_t end = 0;
};

// The words of a text: maximal runs of characters without Unicode White_Space.
std::vector<std::string_view> split_words(std::string_view text);

// Replaces the tokens that lie wholly inside the range with the words of the
// text, all placed where the first of them was: word for word with the old
// times when the counts match, else spread evenly over the replaced stretch.
// Fails with "Unable to find transcription injection point" when no token
// lies inside, and when a token's time is not a finite number.
std::expected<quorel_store::Transcription, TranscriptionError> change_text(TextChange change);

// Divides the words of `text` into one part per weight, in proportion: word
// counts are the weights' shares truncated, and the words left over go one by
// one to the part furthest below its share. A single weight gets the text
// unchanged. Negative weights count as zero, so the counts always add up to
// the words there are. Fails with "No durations provided" (no weights) and
// "Total duration is 0".
std::expected<std::vector<std::string>, TranscriptionError> weighted_split(std::string_view text,
                                                                           std::span<const double> weights);

}  // namespace quorel_store_core
