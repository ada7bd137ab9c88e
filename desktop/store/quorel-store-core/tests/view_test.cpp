/*
 * Checks how numbered patches move a store view forward and how new patches get their numbers.
 * Record n from records sets font size n, and view_at starts the view the same way, so the font
 * size tells which record was applied last. apply_patches changes the view in place and hands back
 * inverses. The tests pin what the view holds after stale, missing and refused records: a gap
 * keeps the records before it, while a refusal undoes them.
 */
#include "quorel_store_core/view.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "quorel_log_testing/capture.hpp"

namespace quorel_store_core {
namespace {

using quorel_store::GenericPatchRecord;
using quorel_log::testing::captured_log;
using testing::font_size_patch;

std::vector<GenericPatchRecord> records(std::initializer_list<std::uint32_t> sequences) {
    std::vector<GenericPatchRecord> out;
    for (std::uint32_t sequence : sequences) {
        out.push_back({sequence, font_size_patch(sequence)});
    }
    return out;
}

quorel_store::StoreView view_at(std::uint32_t sequence) {
    quorel_store::StoreView view{quorel_store::Root::initial(), sequence};
    view.root.teleprompter.font_size = sequence;
    return view;
}

TEST(ApplyPatches, SkipsStaleRecordsAndReturnsInversesNewestFirst) {
    // Drops lines logged before this point, so that the exact comparison below sees the warnings
    // of this call alone.
    captured_log().take();
    auto view = view_at(5);
    auto inverses = apply_patches(view, records({4, 5, 6, 7}));
    ASSERT_TRUE(inverses.has_value());
    EXPECT_EQ(view.patch_sequence, 7u);
    EXPECT_EQ(view.root.teleprompter.font_size, 7.0);
    ASSERT_EQ(inverses->size(), 2u);
    EXPECT_EQ(*(*inverses)[0], font_size_patch(6));  // undoes record 7
    EXPECT_EQ(*(*inverses)[1], font_size_patch(5));  // undoes record 6

    std::vector<std::string> lines;
    for (const auto& line : captured_log().take()) {
        EXPECT_EQ(line.level, quorel_log::Level::Warn);
        EXPECT_EQ(line.target, "quorel_store::view");
        lines.push_back(line.message);
    }
    const std::string prefix =
        "Received patch with sequence number less than or equal to the current patch sequence number, ignoring it. ";
    EXPECT_EQ(lines,
              (std::vector<std::string>{prefix + "Current: 5, received: 4", prefix + "Current: 5, received: 5"}));

    // Applying the inverses in order takes the batch back.
    for (const auto& inverse : *inverses) {
        // The order matters: the font size goes 7, 6, 5. Applied oldest first, the inverses would
        // end at 6.
        ASSERT_TRUE(view.root.apply_patch(*inverse).has_value());
    }
    EXPECT_EQ(view.root.teleprompter.font_size, 5.0);
}

TEST(ApplyPatches, GapStopsAndKeepsWhatWasApplied) {
    auto view = view_at(5);
    // A view at 5 needs record 6 next, so 7 is refused before anything changes.
    auto refused = apply_patches(view, records({7, 8}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Patch sequence is not contiguous");
    EXPECT_EQ(view.patch_sequence, 5u);

    // 6 fits and stays applied; 8 would need 7 before it. Sending 7 afterwards therefore carries
    // on from 6 without repeating the batch.
    auto partly = apply_patches(view, records({6, 8}));
    ASSERT_FALSE(partly.has_value());
    EXPECT_EQ(partly.error().kind, StoreViewError::Kind::Gap);
    EXPECT_EQ(view.patch_sequence, 6u);
    EXPECT_EQ(view.root.teleprompter.font_size, 6.0);
    EXPECT_TRUE(apply_patches(view, records({7})).has_value());
    EXPECT_EQ(view.patch_sequence, 7u);

    auto empty = apply_patches(view, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(view.patch_sequence, 7u);
}

TEST(ApplyPatches, PatchWithoutInverseStillAdvances) {
    auto view = view_at(0);
    // The patch names a project the view does not hold, so there is nothing to undo. The sequence
    // still moves to 1, as otherwise record 2 would count as a gap.
    const std::vector<GenericPatchRecord> batch{{1, testing::project_name_patch("missing", "x")}};
    auto inverses = apply_patches(view, batch);
    ASSERT_TRUE(inverses.has_value());
    EXPECT_TRUE(inverses->empty());
    EXPECT_EQ(view.patch_sequence, 1u);
}

TEST(ApplyPatches, RefusedPatchTakesTheBatchBack) {
    auto view = view_at(3);
    view.root.projects.emplace("p", testing::project("p"));
    // Records 4 and 5 apply before 6 is refused, so equality with this copy shows that the font
    // size, the project name and patch_sequence all went back.
    const auto before = view;
    const std::vector<GenericPatchRecord> batch{
        {4, font_size_patch(40)}, {5, testing::project_name_patch("p", "Renamed")}, {6, testing::refused_patch("p")}};
    auto refused = apply_patches(view, batch);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, StoreViewError::Kind::Refused);
    EXPECT_EQ(view, before);
}

TEST(NumberPatches, FollowsTheViewAndNeverWraps) {
    const PatchList patches{font_size_patch(1), font_size_patch(2)};
    auto numbered = number_patches(view_at(5), patches);
    ASSERT_TRUE(numbered.has_value());
    ASSERT_EQ(numbered->size(), 2u);
    EXPECT_EQ((*numbered)[0].sequence, 6u);
    EXPECT_EQ((*numbered)[1].sequence, 7u);
    EXPECT_EQ((*numbered)[1].patch.pointer(), patches[1].pointer());  // shared, not copied

    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    // Two patches after kMax - 2 take kMax - 1 and kMax, the last number there is. From kMax - 1
    // the second would wrap to 0, so the whole list is refused. An empty list needs no number and
    // passes even at kMax.
    EXPECT_TRUE(number_patches(view_at(kMax - 2), patches).has_value());
    auto exhausted = number_patches(view_at(kMax - 1), patches);
    ASSERT_FALSE(exhausted.has_value());
    EXPECT_EQ(exhausted.error(), "Patch sequence number exhausted");
    EXPECT_TRUE(number_patches(view_at(kMax), {}).has_value());
}

}  // namespace
}  // namespace quorel_store_core
