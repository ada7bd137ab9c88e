/*
 * Grows the segments that touch one end of a range, at their left or right edge, and returns the
 * changes without touching the map. One common amount is found first, from the media that the
 * segments still have in reserve. Without shift, the grown segments are the whole result and may
 * overlap their neighbours. With shift, the growth is applied to a copy, the moves of each grown
 * lane are read from it and spread to groups, and apply_moves merges them into the changes.
 */
#include <algorithm>

#include "op_support.hpp"
#include "quorel_log/log.hpp"
#include "quorel_timeline_ops/ops.hpp"

namespace quorel_timeline_ops {
namespace {

constexpr std::string_view kExtendRangeTarget = "quorel_timeline_ops::ops::extend_range";

// Exactly one side of each test includes the boundary, so of two touching segments only one
// qualifies. With 0..10 and 10..20 and the anchor at 10, the left edge picks the segment that
// starts there and the right edge the one that ends there.
bool holds_anchor(const OpSegment& record, std::int64_t start, std::int64_t end, bool left_edge) {
    return left_edge ? record.start <= end && end < record.end() : record.start < start && start <= record.end();
}

// Every extended segment grows by the same amount: the least media any of
// them has beyond its edge. Not clamped at zero.
std::int64_t extension(const std::vector<const OpSegment*>& extended, std::int64_t start, std::int64_t end,
                       bool left_edge) {
    // The range length is the upper limit; a segment without a clip start or source length sets no
    // bound of its own. On the right edge, a source of 100 with clip start 85 and duration 10
    // leaves 5, so a range of 10 extends by 5 only.
    std::int64_t amount = end - start;
    for (const OpSegment* record : extended) {
        if (left_edge) {
            if (record->clip_start) {
                amount = std::min(amount, *record->clip_start);
            }
        } else if (record->source_length) {
            amount = std::min(amount, *record->source_length - record->clip_start.value_or(0) - record->duration);
        }
    }
    return amount;
}

// The shifts on each lane that grew: the segments after the anchor move by
// the lane's growth.
MoveMap lane_moves(const SegmentMap& grown, const std::vector<const OpSegment*>& extended,
                   const std::unordered_map<std::int32_t, std::int64_t>& lane_deltas, std::int64_t anchor,
                   bool left_edge) {
    // Compared by id, not by address: the records here belong to the grown copy, while the
    // extended list points into the original map.
    const auto is_extended = [&](const OpSegment* record) {
        return std::any_of(extended.begin(), extended.end(),
                           [&](const OpSegment* candidate) { return candidate->id == record->id; });
    };
    MoveMap moves;
    for (const auto& [lane, records] : records_by_lane(grown, true)) {
        const auto delta = lane_deltas.find(lane);
        if (delta == lane_deltas.end()) {
            continue;
        }
        if (left_edge) {
            // The extended segment keeps its place on the timeline: its
            // revealed media plays at its start and pushes the rest later.
            for (const OpSegment* record : records) {
                // In the copy the start has already moved earlier, and this shift brings it back:
                // 10..20 extended by 5 is 5..20 there and ends as 10..25.
                if (is_extended(record)) {
                    moves[record->id] = delta->second;
                }
            }
        }
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            // Skipped, not a reason to stop: a left extension has put this start before the
            // anchor, and segments that still have to move may sort ahead of it.
            if (is_extended(*it)) {
                continue;
            }
            if ((*it)->start < anchor) {
                break;
            }
            moves[(*it)->id] = delta->second;
        }
    }
    return moves;
}

// A group moves as a whole, members before the anchor included.
void move_groups(const GroupIndex& groups, const SegmentMap& grown, MoveMap& moves) {
    // A snapshot, since the loop adds to moves and a rehash would invalidate its iterators.
    const std::vector<std::pair<std::string, std::int64_t>> on_lanes(moves.begin(), moves.end());
    for (const auto& [moved_id, shift_by] : on_lanes) {
        const auto moved = grown.find(moved_id);
        if (moved == grown.end() || moved->second.group == nullptr) {
            continue;
        }
        const auto members = groups.find(*moved->second.group);
        if (members == groups.end()) {
            continue;
        }
        for (const OpSegment* member : members->second) {
            // A member that already has a shift from its lane keeps it.
            moves.emplace(member->id, shift_by);
        }
    }
}

// The moves made part of the changes: an extended segment's start moves in
// its change, any other segment gets a change of its own.
void apply_moves(const SegmentMap& map, MoveMap& moves, SegmentChanges& changes) {
    // These must come first and erase their moves. The loop below builds on the original record,
    // so a second update for an extended segment would undo its growth.
    for (SegmentChange& change : changes) {
        const auto move = moves.find(change.segment.id);
        if (move != moves.end()) {
            change.segment.start += move->second;
            moves.erase(move);
        }
    }
    for (const auto& [id, shift_by] : moves) {
        const auto record = map.find(id);
        if (record == map.end()) {
            quorel_log::error(kExtendRangeTarget, "Segment not found: {} in cut_range", id);
            continue;
        }
        OpSegment after = record->second;
        after.start += shift_by;
        changes.push_back(SegmentChange{SegmentChange::Kind::Update, std::move(after)});
    }
}

}  // namespace

SegmentChanges extend_range(std::vector<std::string> selection, const SegmentMap& map, std::int64_t start,
                            std::int64_t end, bool left_edge, bool shift) {
    const GroupIndex groups = index_groups(map);
    const std::int64_t anchor = left_edge ? end : start;

    std::vector<const OpSegment*> extended;
    for (const auto& [id, record] : map) {
        if (holds_anchor(record, start, end, left_edge) &&
            (selection.empty() || is_selected(selection, record.id))) {
            extended.push_back(&record);
        }
    }
    if (extended.empty()) {
        return {};
    }

    const std::int64_t amount = extension(extended, start, end, left_edge);

    SegmentChanges changes;
    changes.reserve(extended.size());
    std::unordered_map<std::int32_t, std::int64_t> lane_deltas;
    for (const OpSegment* record : extended) {
        OpSegment after = *record;
        after.duration += amount;
        if (left_edge) {
            // The end stays fixed while start and clip start go back together: 10..20 with clip
            // start 30 and an amount of 5 becomes 5..20 with clip start 25.
            after.start -= amount;
            if (after.clip_start) {
                *after.clip_start -= amount;
            }
        }
        if (shift) {
            // Sums up when several segments of one lane are extended.
            lane_deltas[record->lane] += amount;
        }
        changes.push_back(SegmentChange{SegmentChange::Kind::Update, std::move(after)});
    }
    if (!shift) {
        return changes;
    }

    const SegmentMap grown = apply_changes(map, changes);
    MoveMap moves = lane_moves(grown, extended, lane_deltas, anchor, left_edge);
    if (!groups.empty()) {
        move_groups(groups, grown, moves);
    }
    apply_moves(map, moves, changes);
    return changes;
}

}  // namespace quorel_timeline_ops
