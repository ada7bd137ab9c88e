/*
 * Checks how an edited stretch of a transcription gets its new words and times, and how words are
 * shared out over weights. The change_text tests start from small hand-built transcriptions and
 * compare the outcome through render, so one string shows texts, times and segment bounds
 * together. Token times are in seconds, while the start and end of a TextChange count 10,000 to
 * the second: 5000 to 10000 covers the token at 0.5-1. The weighted_split tests fix the rounding,
 * the failures and the rule that no word is lost or repeated.
 */
#include "quorel_store_core/transcription.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace quorel_store;
using quorel_store_core::change_text;
using quorel_store_core::split_words;
using quorel_store_core::TextChange;
using quorel_store_core::weighted_split;
using Strings = std::vector<std::string>;

// Tokens as "text start-end", segments in brackets.
std::string render(const Transcription& transcription) {
    // fmt prints a double in the shortest form that reads back the same, so 1.0 shows as 1 and
    // rounding residue stays visible.
    std::string text;
    for (const auto& segment : transcription.segments) {
        std::vector<std::string> tokens;
        for (const auto& token : segment.tokens) {
            tokens.push_back(fmt::format("{} {}-{}", token.text, token.start, token.end));
        }
        text += fmt::format("[{}]", fmt::join(tokens, ", "));
    }
    return text;
}

Transcription abc() {
    return Transcription{{TranscriptionSegment{{{"a", 0.0, 0.5}, {"b", 0.5, 1.0}, {"c", 1.0, 1.5}}}}};
}

TEST(ChangeText, Table) {
    struct Case {
        const char* text;
        std::int64_t start;
        std::int64_t end;
        const char* expected;
    };
    // With as many new words as tokens in the range, each word takes one token's slot; otherwise
    // the range is cut evenly, so two words over 0.5-1 get 0.25 each. Text of whitespace alone,
    // here with U+3000, removes the tokens.
    const Case cases[] = {
        {"B", 5000, 10000, "[a 0-0.5, B 0.5-1, c 1-1.5]"},
        {"x y", 5000, 10000, "[a 0-0.5, x 0.5-0.75, y 0.75-1, c 1-1.5]"},
        {"A  B\tC", 0, 15000, "[A 0-0.5, B 0.5-1, C 1-1.5]"},
        {" \n\xE3\x80\x80", 5000, 10000, "[a 0-0.5, c 1-1.5]"},
        {"one two three four", 0, 10000, "[one 0-0.25, two 0.25-0.5, three 0.5-0.75, four 0.75-1, c 1-1.5]"},
    };
    const Transcription original = abc();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto changed = change_text(TextChange{c.text, &original, c.start, c.end});
        ASSERT_TRUE(changed.has_value()) << changed.error().message;
        EXPECT_EQ(render(*changed), c.expected);
    }
    // The change holds a pointer to the original, so this makes sure the edit went into a separate
    // value.
    EXPECT_EQ(original, abc());
}

TEST(ChangeText, Failures) {
    const Transcription original = abc();
    // b ends at 10000, past the range: nothing lies wholly inside.
    auto missed = change_text(TextChange{"B", &original, 4000, 9000});
    ASSERT_FALSE(missed.has_value());
    EXPECT_EQ(missed.error().message, "Unable to find transcription injection point");

    Transcription broken = abc();
    // c lies outside the range 5000 to 10000, yet its end still has to be finite for the change to
    // go through.
    broken.segments[0].tokens[2].end = std::nan("");
    auto refused = change_text(TextChange{"B", &broken, 5000, 10000});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Transcription token \"c\": Time is not a finite number: nan");
}

TEST(ChangeText, NewWordsGoToTheFirstAffectedSegment) {
    const Transcription original{{TranscriptionSegment{{{"a", 0.0, 0.5}, {"b", 0.5, 1.0}}},
                                  TranscriptionSegment{{{"c", 1.0, 1.5}, {"d", 1.5, 2.0}}}}};
    // b and c fall in the range, from different segments. Three words over one second step by a
    // third, and the last end comes out as 1.4999999999999998; it is not set to 1.5.
    auto changed = change_text(TextChange{"x y z", &original, 5000, 15000});
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(render(*changed), "[a 0-0.5, x 0.5-0.8333333333333333, y 0.8333333333333333-1.1666666666666665, "
                                "z 1.1666666666666665-1.4999999999999998][d 1.5-2]");
    // Two words for two tokens keep the exact slots of b and c, though Y now sits in the first
    // segment with c's time.
    auto same_count = change_text(TextChange{"X Y", &original, 5000, 15000});
    ASSERT_TRUE(same_count.has_value());
    EXPECT_EQ(render(*same_count), "[a 0-0.5, X 0.5-1, Y 1-1.5][d 1.5-2]");
}

TEST(WeightedSplit, Table) {
    struct Case {
        const char* text;
        std::vector<double> weights;
        Strings expected;
    };
    // Five words at equal weights would cut at 2.5, and the first part takes the third word. The
    // literals break after \xA0 and \x83 because the d and e that follow would be read as further
    // hex digits.
    const Case cases[] = {
        {"  one  two ", {0.0}, {"  one  two "}},  // one weight: the text unchanged
        {"a b c d e", {1.0, 1.0}, {"a b c", "d e"}},
        {"a b c", {1.0, 0.0, 2.0}, {"a", "", "b c"}},
        {"", {1.0, 2.0}, {"", ""}},
        {"a\tb\nc\xC2\xA0" "d\xE2\x80\x83" "e", {1.0, 1.0}, {"a b c", "d e"}},
        // Negative weights count as zero: no part reads past the last word.
        {"a b c", {-1.0, 2.0}, {"", "a b c"}},
        {"a b c d", {3.0, -2.0, 1.0}, {"a b c", "", "d"}},
        {"a b", {std::nan(""), 1.0}, {"a b", ""}},  // a NaN total goes on: every word to the first part
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parts = weighted_split(c.text, c.weights);
        ASSERT_TRUE(parts.has_value()) << parts.error().message;
        EXPECT_EQ(*parts, c.expected);
    }
}

TEST(WeightedSplit, Failures) {
    EXPECT_EQ(weighted_split("a b", {}).error().message, "No durations provided");
    const std::vector<double> zeros{0.0, -0.0};
    EXPECT_EQ(weighted_split("a b", zeros).error().message, "Total duration is 0");
    // Both weights are -1 and count as zero, so the total is 0 and not -2.
    const std::vector<double> negative{-1.0, 1.0 - 2.0};
    EXPECT_EQ(weighted_split("a b", negative).error().message, "Total duration is 0");
}

TEST(WeightedSplit, CountsAddUpToTheWords) {
    const std::string text = "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11";
    // Shares such as 11 * 0.1 = 1.1 words force rounding; the other sets bring a negative weight,
    // extreme magnitudes and a sum that is not exact.
    const std::vector<std::vector<double>> weight_sets{
        {0.1, 0.2, 0.3, 0.4}, {5.0, -3.0, 0.7, 1e-9}, {1e300, 1.0, 1e-300}, {0.3, 0.3, 0.3}};
    for (const auto& weights : weight_sets) {
        auto parts = weighted_split(text, weights);
        ASSERT_TRUE(parts.has_value());
        std::string joined;
        for (const std::string& part : *parts) {
            // A part may be empty, and must then add no separator, or the joined text would differ
            // by a space.
            if (!part.empty()) {
                joined += (joined.empty() ? "" : " ") + part;
            }
        }
        EXPECT_EQ(joined, text);
    }
    // U+2028 and U+1680 separate words too, and the trailing space yields no empty word.
    EXPECT_EQ(split_words("\xE2\x80\xA8" "x\xE1\x9A\x80y z "), (std::vector<std::string_view>{"x", "y", "z"}));
}

}  // namespace
