/*
 * Runs the interval operations on small numbers and compares whole results. Plain spans serve
 * where only the bounds matter; `Named` items show that the templates also accept a caller's own
 * type and carry its data through. Regions over stacked tracks hold pointers to the input items,
 * so those tests compare identity and keep the items in local variables.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorel_interval_utils/check_overlap_range.hpp"
#include "quorel_interval_utils/grow_segments.hpp"
#include "quorel_interval_utils/mask.hpp"
#include "quorel_interval_utils/mask_gaps_in_range.hpp"
#include "quorel_interval_utils/overlap_change_regions.hpp"
#include "quorel_interval_utils/subtract_mask.hpp"

namespace {

using namespace quorel_interval_utils;
using Spans = std::vector<Span>;

// An item with a field of its own that `with_range` must carry over.
struct Named {
    std::string name;
    std::int64_t start = 0;
    std::int64_t end = 0;
    // Equality includes the name, so a cut that lost it would fail the comparison.
    friend bool operator==(const Named&, const Named&) = default;
};
// The templates find these three functions by argument-dependent lookup, so they must stay in the
// namespace of `Named`.
std::int64_t interval_start(const Named& item) { return item.start; }
std::int64_t interval_end(const Named& item) { return item.end; }
Named with_range(const Named& item, std::int64_t start, std::int64_t end) { return Named{item.name, start, end}; }

// The overlap as text: comparing and printing the optional variant itself
// instantiates GoogleTest's printers for every alternative.
std::string describe(const std::optional<RangeOverlap>& overlap) {
    if (!overlap) {
        return "none";
    }
    if (const auto* inner = std::get_if<Inner>(&*overlap)) {
        return "inner " + std::to_string(inner->before) + " " + std::to_string(inner->after);
    }
    if (const auto* head = std::get_if<Head>(&*overlap)) {
        return "head " + std::to_string(head->length);
    }
    if (const auto* tail = std::get_if<Tail>(&*overlap)) {
        return "tail " + std::to_string(tail->length);
    }
    // Covered is the one alternative left, and it carries no lengths.
    return "covered";
}

TEST(CheckOverlapRange, Table) {
    struct Case {
        Span range;
        Span item;
        const char* expected;
    };
    // For range 10..20, item 0..15 starts earlier and ends inside, so its last 15 - 10 = 5 are
    // covered: a tail. Item 15..30 mirrors it with a head of 20 - 15 = 5. A shared end rules out
    // inner, so item 0..20 gives tail 10.
    const Case cases[] = {
        {{10, 20}, {0, 10}, "none"},  // touching
        {{10, 20}, {20, 30}, "none"},
        {{10, 20}, {12, 18}, "covered"},
        {{10, 20}, {10, 20}, "covered"},
        {{10, 20}, {0, 30}, "inner 10 10"},
        {{10, 20}, {0, 15}, "tail 5"},
        {{10, 20}, {0, 20}, "tail 10"},
        {{10, 20}, {15, 30}, "head 5"},
        {{10, 20}, {10, 30}, "head 10"},
        {{10, 20}, {15, 15}, "covered"},    // zero-length item inside
        {{10, 20}, {10, 10}, "none"},       // zero-length item at the range's start
        {{15, 15}, {10, 20}, "inner 5 5"},  // zero-length range inside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.range.start << ".." << c.range.end << " over " << c.item.start
                                        << ".." << c.item.end);
        EXPECT_EQ(describe(check_overlap_range(c.range.start, c.range.end, c.item.start, c.item.end)), c.expected);
    }
}

TEST(GrowSegments, WidensSortsAndMerges) {
    // The spans widen to 500..2500, 2400..4500 and 5500..7500, and the first two now overlap.
    EXPECT_EQ(grow_segments(Spans{{1000, 2000}, {2900, 4000}, {6000, 7000}}, 500), (Spans{{500, 4500}, {5500, 7500}}));
    // The first start is clamped from -300 to 0; the widened spans then touch at 1300, which is
    // enough to merge.
    EXPECT_EQ(grow_segments(Spans{{200, 800}, {1800, 2000}}, 500), (Spans{{0, 2500}}));
    EXPECT_EQ(grow_segments(Spans{{10, 20}, {0, 10}}, 0), (Spans{{0, 20}}));
    EXPECT_EQ(grow_segments(Spans{{30, 40}, {3, 5}}, 5), (Spans{{0, 10}, {25, 45}}));
    EXPECT_EQ(grow_segments(Spans{}, 500), Spans{});
}

TEST(Mask, SortedUnionOfItems) {
    // In sorted order the run grows from 0..10 to 0..15 by overlap and to 0..20 by touch; 30 lies
    // beyond it and opens a new run.
    EXPECT_EQ(mask(Spans{{30, 40}, {0, 10}, {5, 15}, {15, 20}}), (Spans{{0, 20}, {30, 40}}));
    EXPECT_EQ(mask(Spans{{0, 100}, {10, 20}}), (Spans{{0, 100}}));
    EXPECT_EQ(mask(Spans{}), Spans{});
    const std::vector<Named> items{{"a", 5, 8}};
    EXPECT_EQ(mask(items), (Spans{{5, 8}}));
    const std::vector<const Named*> references{&items[0]};
    // A pointer to `Named` is no `Interval` itself, so this takes the overload for items held by
    // reference.
    EXPECT_EQ(mask(references), (Spans{{5, 8}}));
}

TEST(MaskGapsInRange, Table) {
    const Spans sample{{0, 5}, {10, 15}, {20, 30}};
    struct Case {
        Spans mask;
        Span range;
        Spans expected;
    };
    // For 3..25, the span 0..5 reaches in and moves the cursor to 5, which gives 5..10 and then
    // 15..20. The span 20..30 passes the end, so nothing follows.
    const Case cases[] = {
        {sample, {3, 25}, {{5, 10}, {15, 20}}},
        {sample, {3, 35}, {{5, 10}, {15, 20}, {30, 35}}},
        {sample, {6, 8}, {{6, 8}}},
        {{}, {8, 8}, {{8, 8}}},  // an empty mask returns the range, even empty or reversed
        {{}, {9, 2}, {{9, 2}}},
        {sample, {8, 8}, {}},
        {sample, {9, 2}, {}},
        {{{0, 12}}, {5, 20}, {{12, 20}}},  // starts at the end of a span reaching in
        {{{0, 40}}, {5, 20}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.range.start << ".." << c.range.end);
        EXPECT_EQ(mask_gaps_in_range(c.mask, c.range.start, c.range.end), c.expected);
    }
}

TEST(SubtractMask, CutsCopiesOfTheItem) {
    const Named item{"clip", 0, 100};
    // After sorting, 10..25 is cut first and 20..30 extends that cut to 30. 95..120 runs past the
    // item, so no piece comes after it.
    EXPECT_EQ(subtract_mask(item, Spans{{60, 70}, {10, 25}, {95, 120}, {20, 30}}),
              (std::vector<Named>{{"clip", 0, 10}, {"clip", 30, 60}, {"clip", 70, 95}}));
    EXPECT_EQ(subtract_mask(item, Spans{{-10, 200}}), std::vector<Named>{});
    // Spans that only touch the item remove nothing from it.
    EXPECT_EQ(subtract_mask(item, Spans{{-10, 0}, {100, 120}}), (std::vector<Named>{{"clip", 0, 100}}));
    const Named backwards{"odd", 50, 40};
    // An empty mask returns the item without comparing its bounds, so even a reversed one
    // survives; once the mask has a span, no part of it is left.
    EXPECT_EQ(subtract_mask(backwards, Spans{}), std::vector<Named>{backwards});
    EXPECT_EQ(subtract_mask(backwards, Spans{{0, 1}}), std::vector<Named>{});
}

TEST(OverlapChangeRegions, RegionsBetweenAllBoundaries) {
    const Named a{"a", 0, 10}, b{"b", 20, 30}, c{"c", 5, 25};
    // The boundaries 0, 5, 10, 20, 25 and 30 give five regions over two tracks.
    const auto regions = overlap_change_regions(std::vector<std::vector<const Named*>>{{&a, &b}, {&c}});
    struct Expected {
        std::int64_t start;
        std::int64_t end;
        std::vector<const Named*> items;
    };
    const std::vector<Expected> expected{
        {0, 5, {&a}}, {5, 10, {&a, &c}}, {10, 20, {&c}}, {20, 25, {&b, &c}}, {25, 30, {&b}}};
    // The loop below indexes both vectors, so a size mismatch must end the test first.
    ASSERT_EQ(regions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(regions[i].start, expected[i].start);
        EXPECT_EQ(regions[i].end, expected[i].end);
        EXPECT_EQ(regions[i].items, expected[i].items);
    }

    const Named one{"one", 5, 8};
    const auto single = overlap_change_regions(std::vector<std::vector<const Named*>>{{&one}});
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].items, std::vector<const Named*>{&one});

    // Two items of one track covering a region: the earlier one is listed.
    const Named wide{"wide", 0, 10}, inner{"inner", 0, 10};
    const auto stacked = overlap_change_regions(std::vector<std::vector<const Named*>>{{&wide, &inner}});
    ASSERT_EQ(stacked.size(), 1u);
    EXPECT_EQ(stacked[0].items, std::vector<const Named*>{&wide});

    // A stretch nobody covers is a region too; nothing or one instant gives none.
    const Named left{"l", 0, 2}, right{"r", 4, 6};
    const auto gapped = overlap_change_regions(std::vector<std::vector<const Named*>>{{&left, &right}});
    // The boundaries 0, 2, 4 and 6 make three regions, the middle one uncovered.
    ASSERT_EQ(gapped.size(), 3u);
    EXPECT_TRUE(gapped[1].items.empty());
    const Named instant{"i", 3, 3};
    // Start and end collapse into one boundary, and a region needs two.
    EXPECT_TRUE(overlap_change_regions(std::vector<std::vector<const Named*>>{{&instant}}).empty());
    EXPECT_TRUE(overlap_change_regions(std::vector<std::vector<const Named*>>{}).empty());
}

}  // namespace
