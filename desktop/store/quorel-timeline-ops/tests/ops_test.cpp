/*
 * Runs cut_range, extend_range and split on small hand-made timelines and compares the results as
 * text. Specs become a segment map, the operation returns its changes, and lines turns those into
 * sorted strings, so neither the order of changes nor random ids affect a comparison. Most tests
 * are tables of cases handed to a runner that traces each case by name.
 */
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorel_timeline_ops/ops.hpp"

namespace {

using namespace quorel_timeline_ops;
using Lines = std::vector<std::string>;

// A segment given by its two ends instead of a duration. One without a clip start is built as a
// layout.
struct Spec {
    std::string id;
    std::int64_t start;
    std::int64_t end;
    std::optional<std::int64_t> clip_start;
    std::int32_t lane;
    // Not owned: the string has to live until the operation has run, which is why the group tests
    // keep theirs in local variables.
    const std::string* group = nullptr;
    std::optional<std::int64_t> source_length = std::nullopt;
};

// Plain unit counts, as in the worked examples: clip segments A, B, C in lane
// 1 with clip starts 100, 200, 300; a layout segment L in lane 2.
Spec A(std::int64_t start, std::int64_t end) { return {"A", start, end, 100, 1}; }
Spec B(std::int64_t start, std::int64_t end) { return {"B", start, end, 200, 1}; }
Spec C(std::int64_t start, std::int64_t end) { return {"C", start, end, 300, 1}; }
Spec L(std::int64_t start, std::int64_t end) { return {"L", start, end, std::nullopt, 2}; }

SegmentMap segments(std::vector<Spec> specs) {
    SegmentMap map;
    for (const Spec& spec : specs) {
        OpSegment record;
        record.id = spec.id;
        record.start = spec.start;
        // OpSegment stores a duration, so the end is converted here and describe turns it back.
        record.duration = spec.end - spec.start;
        record.clip_start = spec.clip_start;
        record.source_length = spec.source_length;
        record.layout = !spec.clip_start.has_value();
        record.group = spec.group;
        record.lane = spec.lane;
        map.emplace(spec.id, record);
    }
    return map;
}

// Leaves out lane, group and source length, so the expected lines do not check them for updates.
std::string describe(const OpSegment& segment) {
    std::string text = fmt::format("{}..{}", segment.start, segment.end());
    if (segment.clip_start) {
        text += fmt::format(" clip {}", *segment.clip_start);
    }
    return text;
}

// Lower-case hexadecimal in groups of 8, 4, 4, 4 and 12, version 4, variant 10.
bool is_uuid_v4(const std::string& id) {
    // The size test comes first, because the fixed positions 14 and 19 can only be read once the
    // length is known to be 36.
    if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
        // The four hyphen positions must hold a hyphen and every other position a hexadecimal
        // digit.
        if (hyphen ? id[i] != '-' : !hex) {
            return false;
        }
    }
    return true;
}

// One line per change, sorted, since a result's order carries no meaning. A
// new piece is named by its lane: its id is random.
Lines lines(const SegmentChanges& changes) {
    Lines result;
    for (const SegmentChange& change : changes) {
        switch (change.kind) {
        case SegmentChange::Kind::Insert:
            // The id is missing from the line, so its form is checked here instead.
            EXPECT_TRUE(is_uuid_v4(change.segment.id)) << change.segment.id;
            result.push_back(fmt::format("new in lane {} {}", change.segment.lane, describe(change.segment)));
            break;
        case SegmentChange::Kind::Update:
            result.push_back(fmt::format("{} {}", change.segment.id, describe(change.segment)));
            break;
        case SegmentChange::Kind::Remove:
            result.push_back(fmt::format("remove {}", change.segment.id));
            break;
        }
    }
    // Text order, to be matched by the expected lists: capitals sort before lower case, so "A ..."
    // and "L ..." precede "new ..." and "remove ...".
    std::sort(result.begin(), result.end());
    return result;
}

struct Case {
    const char* name;
    std::vector<Spec> segments;
    std::vector<std::string> selection;
    std::int64_t start;
    std::int64_t end;
    // Passed as collapse to cut_range and as shift to extend_range.
    bool flag;
    Lines expected;
};

void run_cuts(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines(cut_range(c.selection, segments(c.segments), c.start, c.end, c.flag)), c.expected);
    }
}

// In the first case lane 1 loses 5 from the tail of A and 5 from the head of B. B, trimmed to
// 15..20, and C at 25..40 then move by -10, to 5..10 and 15..30. L is shortened in place, or split
// in two when nothing collapses.
TEST(CutRange, WorkedExamples) {
    const std::vector<Spec> four{A(0, 10), B(10, 20), C(25, 40), L(0, 40)};
    run_cuts({
        {"collapse", four, {}, 5, 15, true, {"A 0..5 clip 100", "B 5..10 clip 205", "C 15..30 clip 300", "L 0..30"}},
        {"no collapse", four, {}, 5, 15, false, {"A 0..5 clip 100", "B 15..20 clip 205", "L 0..5", "new in lane 2 15..40"}},
        {"gap closes", {A(0, 10), C(25, 40)}, {}, 8, 20, true, {"A 0..8 clip 100", "C 13..28 clip 300"}},
        {"nothing overlaps", {A(0, 10), C(25, 40)}, {}, 12, 20, true, {}},
        {"inside, collapse", {A(0, 30)}, {}, 10, 20, true, {"A 0..10 clip 100", "new in lane 1 10..20 clip 120"}},
        {"inside", {A(0, 30)}, {}, 10, 20, false, {"A 0..10 clip 100", "new in lane 1 20..30 clip 120"}},
    });
}

// In "removed segment and gap", B takes 2 with it and the empty 12..20 adds 8, so C moves from 20
// to 10. In "zero length", the split counts -20 and +20: the lane's delta is 0, but C still gets
// an entry.
TEST(CutRange, EdgeCases) {
    run_cuts({
        {"touching", {A(0, 10), B(20, 30)}, {}, 10, 20, false, {}},
        {"negative start", {A(0, 10)}, {}, -5, 4, false, {"A 4..10 clip 104"}},
        {"ends at zero", {A(0, 10)}, {}, -5, 0, true, {}},
        {"covered", {A(0, 10), B(10, 20)}, {}, 0, 10, true, {"B 0..10 clip 200", "remove A"}},
        // A zero-length cut splits into touching pieces; nothing moves, but
        // later segments of the lane restate their start.
        {"zero length", {A(0, 30), C(40, 50)}, {}, 10, 10, true,
         {"A 0..10 clip 100", "C 40..50 clip 300", "new in lane 1 10..30 clip 110"}},
        {"zero length layout, collapse", {L(0, 30)}, {}, 10, 10, true, {"L 0..30"}},
        {"zero length layout", {L(0, 30)}, {}, 10, 10, false, {"L 0..10", "new in lane 2 10..30"}},
        {"selection names nothing here", {A(0, 10)}, {"other"}, 0, 10, true, {}},
        // An unselected segment keeps its length but moves with its lane, and
        // the part of the range it covers shrinks the lane's delta.
        {"selection", {A(0, 10), B(10, 20), C(30, 40)}, {"A"}, 5, 15, true,
         {"A 0..5 clip 100", "B 5..15 clip 200", "C 25..35 clip 300"}},
        {"removed segment and gap", {A(0, 10), B(10, 12), C(20, 30)}, {}, 10, 20, true,
         {"C 10..20 clip 300", "remove B"}},
    });
}

TEST(CutRange, GroupMembersMoveWithTheirLane) {
    const std::string group = "g";
    const std::string other = "h";
    // Cutting 10..15 takes 2 from A, and the gap 12..15 adds 3, so lane 1 moves by -5 and B goes
    // from 20 to 15.
    std::vector<Spec> specs{A(0, 12), B(20, 30), C(5, 8)};
    specs[1].group = &group;
    // C sits in another lane, in B's group, but starts before the range.
    specs[2].lane = 3;
    specs[2].group = &group;
    // Its lane has no change, so only the group shared with B can bring it from 25 to 20.
    Spec later{"D", 25, 35, 400, 4, &group};
    // Same times as D but in another group, so it must not show up in the result.
    Spec stranger{"E", 25, 35, 500, 5, &other};
    specs.push_back(later);
    specs.push_back(stranger);
    EXPECT_EQ(lines(cut_range({}, segments(specs), 10, 15, true)),
              (Lines{"A 0..10 clip 100", "B 15..25 clip 200", "D 20..30 clip 400"}));
}

// The edge is fixed for a whole table, since the flag of a case already stands for shift.
void run_extends(const std::vector<Case>& cases, bool left_edge) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines(extend_range(c.selection, segments(c.segments), c.start, c.end, left_edge, c.flag)),
                  c.expected);
    }
}

// Gives the segment a source of 100 units, so that the right edge has a limit to run into.
Spec with_length(Spec spec, std::int64_t clip_start) {
    spec.clip_start = clip_start;
    spec.source_length = 100;
    return spec;
}

// In "bounded by the clip start", the range asks for 5 but A has only 3 units before its clip
// start, so it grows to 7..20 with clip start 0. In "smallest bound wins", the 4 units of A limit
// L as well, whose start may then fall below zero.
TEST(ExtendRange, LeftEdge) {
    // This segment starts after the anchor and is never extended, so its clip start beyond the
    // source length plays no part.
    const Spec c = with_length(C(20, 40), 300);
    run_extends({
        {"shift", {with_length(A(10, 20), 30), c}, {}, 5, 10, true, {"A 10..25 clip 25", "C 25..45 clip 300"}},
        {"no shift", {with_length(A(10, 20), 30), c}, {}, 5, 10, false, {"A 5..20 clip 25"}},
        {"bounded by the clip start", {with_length(A(10, 20), 3), c}, {}, 5, 10, false, {"A 7..20 clip 0"}},
        {"clip start 0", {with_length(A(10, 20), 0)}, {}, 5, 10, false, {"A 10..20 clip 0"}},
        // The segment that begins at the range's end grows, not the one that
        // ends there.
        {"anchor at a boundary", {with_length(A(0, 10), 50), with_length(B(10, 20), 50)}, {}, 5, 10, false,
         {"B 5..20 clip 45"}},
        {"layout grows fully", {L(10, 20)}, {}, 2, 10, false, {"L 2..20"}},
        {"smallest bound wins", {with_length(A(10, 20), 4), {"L", 0, 30, std::nullopt, 2}}, {}, 0, 10, false,
         {"A 6..20 clip 0", "L -4..30"}},
        {"selection names no candidate", {with_length(A(10, 20), 30)}, {"C"}, 5, 10, true, {}},
    }, true);
}

// In "shift", 100 - 85 - 10 leaves A 5 of the 10 units asked for, and C follows by those 5. With
// clip start 90 nothing is left, and A is still reported, unchanged.
TEST(ExtendRange, RightEdge) {
    run_extends({
        {"shift", {with_length(A(0, 10), 85), with_length(C(10, 30), 0)}, {}, 10, 20, true,
         {"A 0..15 clip 85", "C 15..35 clip 0"}},
        {"at the clip's end", {with_length(A(0, 10), 90)}, {}, 10, 20, false, {"A 0..10 clip 90"}},
        {"anchor at a boundary", {with_length(A(0, 10), 0), with_length(B(10, 20), 0)}, {}, 10, 15, false,
         {"A 0..15 clip 0"}},
        {"layout grows fully", {L(0, 10)}, {}, 10, 18, false, {"L 0..18"}},
    }, false);
}

TEST(ExtendRange, ShiftMovesWholeGroupsAcrossLanes) {
    const std::string group = "g";
    Spec before{"G", 0, 5, 0, 3, &group};   // another lane, before the anchor: moves as a group
    Spec mover{"C", 20, 30, 0, 1, &group};  // follows the extended segment in its lane
    Spec other{"D", 20, 30, 0, 4};          // another lane, no group: stays
    // A has 40 units left, so it grows by the full 5. The selection limits what is extended, not
    // what moves: C and G are unselected and still shift.
    run_extends({{"groups", {with_length(A(0, 10), 50), mover, before, other}, {"A"}, 10, 15, true,
                  {"A 0..15 clip 50", "C 25..35 clip 0", "G 5..10 clip 0"}}},
                false);
}

// At 30 only L is split, because A ends exactly there; at 0 both segments merely begin, so the
// result is empty.
TEST(Split, Table) {
    const std::vector<Spec> two{A(0, 30), L(0, 40)};
    struct SplitCase {
        const char* name;
        std::vector<std::string> selection;
        std::int64_t position;
        Lines expected;
    };
    const SplitCase cases[] = {
        {"worked example", {}, 10,
         {"A 0..10 clip 100", "L 0..10", "new in lane 1 10..30 clip 110", "new in lane 2 10..40"}},
        {"at a boundary", {}, 30, {"L 0..30", "new in lane 2 30..40"}},
        {"at the start", {}, 0, {}},
        {"selected only", {"L"}, 10, {"L 0..10", "new in lane 2 10..40"}},
        {"selection crosses nothing", {"A"}, 35, {}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines(split(c.selection, segments(two), c.position)), c.expected);
    }
    // Splitting again at the same position changes nothing.
    const SegmentMap map = segments(two);
    const SegmentChanges once = split({}, map, 10);
    // After the first split the pieces meet at 10, and a position on an edge lies inside neither
    // of them.
    EXPECT_TRUE(split({}, apply_changes(map, once), 10).empty());
}

}  // namespace
