/*
 * Divides a text into words and deals them out, in order, to as many parts as there are weights.
 * Each part first gets its proportional share rounded down, then the words left over go one at a
 * time to the part furthest below its share.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "quorel_rich_text/rich_text.hpp"
#include "quorel_store_core/transcription.hpp"

namespace quorel_store_core {
namespace {

// Truncation toward zero into the unsigned range: negative and NaN give 0,
// values past the range its largest value.
std::uint64_t truncated_count(double value) {
    if (!(value > 0)) {
        return 0;
    }
    // The bound is 2^64, because the largest 64-bit integer has no exact double. Converting a
    // value at or above it would be undefined.
    if (value >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace

// The returned views point into `text`, which must outlive them. Runs of white space give no empty
// words.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t word_start = 0;
    bool in_word = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = 1;
        // Decoding also reports the character's length in bytes, so the loop steps over whole
        // characters and a multi-byte space separates words as well.
        const bool separator = quorel_rich_text::is_white_space(quorel_rich_text::decode_at(text, at, length));
        if (separator && in_word) {
            words.push_back(text.substr(word_start, at - word_start));
            in_word = false;
        } else if (!separator && !in_word) {
            word_start = at;
            in_word = true;
        }
        at += length;
    }
    if (in_word) {
        words.push_back(text.substr(word_start));
    }
    return words;
}

std::expected<std::vector<std::string>, TranscriptionError> weighted_split(std::string_view text,
                                                                           std::span<const double> weights) {
    // A single part takes the text unchanged, with its white space and whatever its weight, even
    // zero.
    if (weights.size() == 1) {
        return std::vector<std::string>{std::string(text)};
    }
    if (weights.empty()) {
        return std::unexpected(TranscriptionError{"No durations provided"});
    }
    // A negative weight would claim words from the others' shares.
    std::vector<double> clamped(weights.begin(), weights.end());
    for (double& weight : clamped) {
        weight = weight < 0 ? 0.0 : weight;
    }
    const double total = std::accumulate(clamped.begin(), clamped.end(), 0.0);
    if (total == 0) {
        return std::unexpected(TranscriptionError{"Total duration is 0"});
    }
    const std::vector<std::string_view> words = split_words(text);
    const std::uint64_t word_count = words.size();

    std::vector<std::uint64_t> counts;
    counts.reserve(clamped.size());
    for (double weight : clamped) {
        counts.push_back(truncated_count(weight / total * static_cast<double>(word_count)));
    }
    // With weights of at least zero no count exceeds the word count, so the
    // sum cannot overflow.
    const auto sum_of_counts = [&] { return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}); };
    // Each round adds one word, so the loop ends at the word count. Five words with weights 1 and
    // 1 start as 2 and 2; both score 1/3 - 2/5, the strict comparison keeps the first, and the
    // result is 3 and 2.
    for (std::uint64_t sum = sum_of_counts(); sum < word_count; sum = sum_of_counts()) {
        std::size_t best = 0;
        // Starting from NaN lets the first real score win even when it is negative. If all scores
        // are NaN, the word goes to the first part.
        double best_score = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t i = 0; i < clamped.size(); ++i) {
            const double score = clamped[i] / (total + 1.0) -
                                 static_cast<double>(counts[i]) / (static_cast<double>(sum) + 1.0);
            if (!std::isnan(score) && (std::isnan(best_score) || score > best_score)) {
                best = i;
                best_score = score;
            }
        }
        ++counts[best];
    }
    // Rounding of the shares can overshoot by a word: the last parts give it back.
    for (std::size_t i = counts.size(); i-- > 0 && sum_of_counts() > word_count;) {
        const std::uint64_t excess = sum_of_counts() - word_count;
        counts[i] -= std::min(counts[i], excess);
    }

    std::vector<std::string> parts;
    parts.reserve(counts.size());
    std::size_t cursor = 0;
    // A count of zero still yields an empty string, so parts and weights match by index.
    for (std::uint64_t count : counts) {
        std::string part;
        for (std::uint64_t k = 0; k < count && cursor < words.size(); ++k, ++cursor) {
            if (!part.empty()) {
                part += ' ';
            }
            part += words[cursor];
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

}  // namespace quorel_store_core
