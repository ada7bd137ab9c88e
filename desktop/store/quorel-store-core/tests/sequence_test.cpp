/*
 * Checks the text keys that order items, from the bare midpoint between two keys up to placing a
 * new key next to a named item in a map. A key is a midpoint followed by three random bytes, so
 * the tests compare exact text only for midpoints and otherwise check order, length and byte
 * range. Sorting and neighbour lookup return pointers into the map, which has to outlive them. The
 * log capture is shared between tests, so those that read it empty it first.
 */
#include "quorel_store_core/sequence.hpp"

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quorel_log_testing/capture.hpp"

namespace quorel_store_core {
namespace {

using quorel_log::testing::captured_log;

struct Item {
    LSeq seq;
};
using Items = std::map<std::string, Item, std::less<>>;

std::optional<LSeq> key(std::optional<std::string> text) {
    if (!text.has_value()) {
        return std::nullopt;
    }
    return LSeq{*text};
}

// The shortest key is one midpoint byte plus three random ones, hence 4. The upper limit is '}',
// which keeps out '~', the highest digit. Bytes above ASCII fail too, whether `char` is signed or
// not.
bool well_formed(const LSeq& key) {
    if (key.value.size() < 4) {
        return false;
    }
    for (char c : key.value) {
        if (c < '!' || c > '}') {
            return false;
        }
    }
    return true;
}

TEST(LSeqMidpoint, WorkedExamples) {
    struct Case {
        std::optional<std::string> previous, following;
        std::string midpoint;
    };
    // Midpoints are halves of byte values, rounded down: 'O' is 79 and an open end counts as '~',
    // 126, so the key after "O5x" starts with 102, 'f'. With no byte free between "a" and "b", the
    // whole previous key is kept and "O" is appended.
    for (const Case& c : {
             Case{{}, {}, "O"}, Case{"O5x", {}, "f"}, Case{{}, "O5x", "8"}, Case{"a", "c", "b"}, Case{"a", "b", "aO"},
             Case{"ab", "ac", "abO"}, Case{"a", "aa", "aA"}, Case{"az", "b!", "azO"}, Case{"a", "a", "aO"},
             Case{"a", "a!!", "a!!O"},  // padded alike: sorts after both
             Case{"c", "a", "cO"},      // misordered: still after `previous`
         }) {
        SCOPED_TRACE(c.previous.value_or("none") + " / " + c.following.value_or("none"));
        EXPECT_EQ(lseq_midpoint(key(c.previous), key(c.following)), c.midpoint);
    }
}

TEST(LSeqBetween, MidpointAndThreeRandomBytesInOrder) {
    const LSeq first = lseq_new();
    EXPECT_EQ(first.value.size(), 4u);
    EXPECT_EQ(first.value[0], 'O');
    EXPECT_TRUE(well_formed(first));
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        seen.insert(lseq_new().value);
    }
    // Random tails may repeat by chance, so the test does not insist on 50 different keys.
    EXPECT_GT(seen.size(), 40u);

    const LSeq a{"a"}, b{"b"};
    const LSeq middle = lseq_between(a, b);
    EXPECT_LT(a, middle);
    EXPECT_LT(middle, b);
    EXPECT_EQ(middle.value.substr(0, 2), "aO");

    // Equal neighbours and a "!"-padded follower: the key sorts after both.
    for (const auto& [previous, following] : {std::pair{LSeq{"k"}, LSeq{"k"}}, std::pair{LSeq{"k"}, LSeq{"k!"}}}) {
        const LSeq after = lseq_between(previous, following);
        EXPECT_GT(after, previous);
        EXPECT_GT(after, following);
    }
}

TEST(LSeqNextKey, IncreasingMidpointsThatNeverHoldTheHighestDigit) {
    LSeq current{"O5x"};
    std::vector<char> firsts;
    LSeq last = current;
    for (int i = 0; i < 200; ++i) {
        // The call advances `current` in place as well as returning it, so the key before it
        // survives only in `last`.
        const LSeq next = lseq_next_key(current);
        EXPECT_EQ(next, current);
        EXPECT_GT(next, last);
        EXPECT_TRUE(well_formed(next)) << next.value;
        EXPECT_EQ(next.value.find('~'), std::string::npos);
        // From 'O' each step halves the distance to '~': 79, 102, 114, 120, 123, 124, 125. After
        // '}' there is no byte left below '~', so the first byte stays and the midpoint grows
        // longer.
        if (i < 6) {
            firsts.push_back(next.value[0]);
        } else if (i < 10) {
            EXPECT_EQ(next.value[0], '}');
            EXPECT_GE(next.value.size(), 5u);  // midpoints of two bytes or more from here on
        }
        last = next;
    }
    EXPECT_EQ(std::string(firsts.begin(), firsts.end()), "frx{|}");

    // Dense both ways: keys keep fitting between neighbours.
    LSeq low{"a"}, high{"b"};
    // Each new key replaces the lower and the upper bound in turn, so the interval shrinks from
    // both sides and the keys must lengthen to fit.
    for (int i = 0; i < 200; ++i) {
        const LSeq middle = lseq_between(low, high);
        ASSERT_LT(low, middle);
        ASSERT_LT(middle, high);
        (i % 2 == 0 ? low : high) = middle;
    }
}

TEST(SortedBySequence, ByKeyThenById) {
    const Items items{{"c", {LSeq{"b"}}}, {"a", {LSeq{"m"}}}, {"b", {LSeq{"b"}}}, {"d", {LSeq{"a"}}}};
    std::string order;
    // The sorted list holds pointers to values, without ids, so each id is recovered by comparing
    // addresses. Items b and c share the key "b" and fall back to id order, giving "dbca".
    for (const Item* item : sorted_by_sequence(items)) {
        for (const auto& [id, candidate] : items) {
            if (&candidate == item) {
                order += id;
            }
        }
    }
    EXPECT_EQ(order, "dbca");
}

TEST(SortedBySequence, ScenesAndProjectSources) {
    quorel_store::IdMap<quorel_store::Scene> scenes;
    scenes["late"].seq = LSeq{"x"};
    scenes["early"].seq = LSeq{"a"};
    const auto sorted = sorted_by_sequence(scenes);
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0], &scenes.at("early"));

    quorel_store::IdMap<quorel_store::ProjectSource> sources;
    sources["camera"].seq = LSeq{"O"};
    auto after = generate_lseq(sources, std::string("camera"), std::nullopt);
    ASSERT_TRUE(after.has_value());
    EXPECT_GT(*after, LSeq{"O"});
}

TEST(SequenceNeighbours, BeforeItemAfter) {
    const Items items{{"x", {LSeq{"b"}}}, {"y", {LSeq{"c"}}}, {"z", {LSeq{"a"}}}};
    const auto middle = sequence_neighbours(items, "x");
    EXPECT_EQ(middle.previous, &items.at("z"));
    EXPECT_EQ(middle.item, &items.at("x"));
    EXPECT_EQ(middle.following, &items.at("y"));

    // An unknown id gives null for all three, while a lone item has null neighbours only; `item`
    // tells the two apart.
    const auto missing = sequence_neighbours(items, "nope");
    EXPECT_EQ(missing.previous, nullptr);
    EXPECT_EQ(missing.item, nullptr);
    EXPECT_EQ(missing.following, nullptr);

    const Items one{{"only", {LSeq{"O"}}}};
    const auto single = sequence_neighbours(one, "only");
    EXPECT_EQ(single.previous, nullptr);
    EXPECT_EQ(single.item, &one.at("only"));
    EXPECT_EQ(single.following, nullptr);
}

TEST(GenerateLSeq, PlacesAfterOrBefore) {
    captured_log().take();
    const Items empty;
    // In an empty map there is nothing to stand next to, so unknown ids are no error and the key
    // is a fresh one.
    auto any = generate_lseq(empty, std::string("ignored"), std::string("ignored"));
    ASSERT_TRUE(any.has_value());
    EXPECT_EQ(any->value[0], 'O');

    const Items items{{"first", {LSeq{"Oaaa"}}}, {"second", {LSeq{"fbbb"}}}, {"third", {LSeq{"rccc"}}}};
    auto after_last = generate_lseq(items, std::string("third"), std::nullopt);
    ASSERT_TRUE(after_last.has_value());
    EXPECT_GT(*after_last, LSeq{"rccc"});

    // With both ids given, the new key goes directly after "first", so it must stay below "fbbb"
    // and not merely below "rccc".
    auto between = generate_lseq(items, std::string("first"), std::string("third"));  // previous wins
    ASSERT_TRUE(between.has_value());
    EXPECT_GT(*between, LSeq{"Oaaa"});
    EXPECT_LT(*between, LSeq{"fbbb"});

    auto before_first = generate_lseq(items, std::nullopt, std::string("first"));
    ASSERT_TRUE(before_first.has_value());
    EXPECT_LT(*before_first, LSeq{"Oaaa"});

    auto before_second = generate_lseq(items, std::nullopt, std::string("second"));
    ASSERT_TRUE(before_second.has_value());
    EXPECT_GT(*before_second, LSeq{"Oaaa"});
    EXPECT_LT(*before_second, LSeq{"fbbb"});
    EXPECT_TRUE(captured_log().take().empty());
}

TEST(GenerateLSeq, FailureLogsTheSequence) {
    const Items items{{"b", {LSeq{"f"}}}, {"a", {LSeq{"r"}}}};
    struct Case {
        std::optional<std::string> previous, following;
        std::string previous_text, following_text;
    };
    // A previous id that is not found fails outright even though "b" exists. Naming no neighbour
    // also fails here, unlike in an empty map. The items are logged in sequence order, so "b" with
    // key "f" comes before "a" with key "r".
    for (const Case& c : {
             Case{"missing", "b", R"(Some("missing"))", R"(Some("b"))"},  // `following_id` is not tried
             Case{{}, {}, "None", "None"},
             Case{{}, "missing", "None", R"(Some("missing"))"},
         }) {
        captured_log().take();
        auto result = generate_lseq(items, c.previous, c.following);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Unable to generate lseq for sequence");
        std::vector<std::string> lines;
        for (const auto& line : captured_log().take()) {
            EXPECT_EQ(line.level, quorel_log::Level::Warn);
            EXPECT_EQ(line.target, "quorel_store_core::sequence");
            lines.push_back(line.message);
        }
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "Unable to generate lseq for sequence, dumping items information:",
                             " Previous ID: " + c.previous_text,
                             " Following ID: " + c.following_text,
                             " Items:",
                             R"(  - 0: "b")",
                             R"(  - 1: "a")",
                         }));
    }
}

}  // namespace
}  // namespace quorel_store_core
