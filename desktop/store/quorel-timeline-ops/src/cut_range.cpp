/*
 * Cuts a time range out of the selected segments, or out of all of them when the selection is
 * empty, and returns the changes without touching the map. Each record is first trimmed, split or
 * removed on its own; without collapse that is the whole result. With collapse, each changed
 * lane's lost time plus the empty time in the range becomes a shift for what follows there and for
 * its group members. Shifts are found on a trimmed copy, then folded into the pending changes.
 */
#include <algorithm>
#include <optional>

#include "op_support.hpp"
#include "quorel_interval_utils/check_overlap_range.hpp"
#include "quorel_interval_utils/mask.hpp"
#include "quorel_interval_utils/mask_gaps_in_range.hpp"
#include "quorel_log/log.hpp"
#include "quorel_timeline_ops/ops.hpp"

namespace quorel_timeline_ops {
namespace {

constexpr std::string_view kCutRangeTarget = "quorel_timeline_ops::ops::cut_range";

// A change while the cut works: an update keeps the segment before and after.
struct PendingChange {
    SegmentChange::Kind kind = SegmentChange::Kind::Update;
    OpSegment before;  // updates only
    OpSegment after;   // the state of inserts and removes
};

PendingChange pending_update(const OpSegment& before, OpSegment after) {
    PendingChange change;
    change.before = before;
    change.after = std::move(after);
    return change;
}

// An insert or a remove: one state.
PendingChange pending_state(SegmentChange::Kind kind, OpSegment state) {
    PendingChange change;
    change.kind = kind;
    change.after = std::move(state);
    return change;
}

// Signed growth of the lane. The two entries of a split add up: cutting 10..20 from 0..30 counts
// 10 - 30 = -20 for the left piece and +10 for the new right one, so the lane loses 10.
std::int64_t duration_change(const PendingChange& change) {
    switch (change.kind) {
    case SegmentChange::Kind::Insert: return change.after.duration;
    case SegmentChange::Kind::Update: return change.after.duration - change.before.duration;
    case SegmentChange::Kind::Remove: return -change.after.duration;
    }
    return 0;
}

SegmentChanges finish_changes(std::vector<PendingChange> pending) {
    SegmentChanges changes;
    changes.reserve(pending.size());
    for (PendingChange& change : pending) {
        changes.push_back(SegmentChange{change.kind, std::move(change.after)});
    }
    return changes;
}

void cut_record(const OpSegment& record, std::int64_t start, std::int64_t end, bool collapse,
                std::vector<PendingChange>& pending) {
    using namespace quorel_interval_utils;
    const auto overlap = check_overlap_range(start, end, record.start, record.end());
    if (!overlap) {
        return;
    }
    if (std::holds_alternative<Covered>(*overlap)) {
        pending.push_back(pending_state(SegmentChange::Kind::Remove, record));
    } else if (std::holds_alternative<Head>(*overlap)) {
        // The beginning is lost, so the clip start advances by the same time and the remaining
        // media keeps its place: 10..20 with clip start 200, cut by 5..15, becomes 15..20 with
        // clip start 205.
        OpSegment after = record;
        after.start = end;
        after.duration = record.end() - end;
        if (after.clip_start) {
            *after.clip_start += end - record.start;
        }
        pending.push_back(pending_update(record, std::move(after)));
    } else if (std::holds_alternative<Tail>(*overlap)) {
        OpSegment after = record;
        after.duration = start - record.start;
        pending.push_back(pending_update(record, std::move(after)));
    } else if (record.layout && collapse) {
        // The hole closes inside a layout, so one piece under the old id is enough: 0..40 cut by
        // 5..15 becomes 0..30.
        OpSegment after = record;
        after.duration = record.duration - (end - start);
        pending.push_back(pending_update(record, std::move(after)));
    } else {
        OpSegment left = record;
        left.duration = start - record.start;
        pending.push_back(pending_update(record, std::move(left)));
        OpSegment right = record;
        // The right piece needs its own id, since apply_changes stores by id and would otherwise
        // replace the left piece with it.
        right.id = new_segment_id();
        right.start = end;
        right.duration = record.end() - end;
        if (right.clip_start) {
            *right.clip_start += end - record.start;
        }
        pending.push_back(pending_state(SegmentChange::Kind::Insert, std::move(right)));
    }
}

}  // namespace

SegmentChanges cut_range(std::vector<std::string> selection, const SegmentMap& map, std::int64_t range_start,
                         std::int64_t range_end, bool collapse) {
    // A range may begin before time zero: -5..4 is handled as 0..4.
    const std::int64_t start = std::max<std::int64_t>(range_start, 0);
    const std::int64_t end = range_end;
    if (!selection.empty() && std::none_of(selection.begin(), selection.end(),
                                           [&](const std::string& id) { return map.contains(id); })) {
        return {};
    }
    const GroupIndex groups = index_groups(map);

    std::vector<PendingChange> pending;
    for (const auto& [id, record] : map) {
        if (!selection.empty() && !is_selected(selection, record.id)) {
            continue;
        }
        cut_record(record, start, end, collapse, pending);
    }
    if (!collapse) {
        return finish_changes(std::move(pending));
    }

    // Only lanes with a change get an entry and the steps below skip the others, so a range that
    // meets no selected segment moves nothing.
    std::unordered_map<std::int32_t, std::int64_t> lane_deltas;
    for (const PendingChange& change : pending) {
        lane_deltas[change.after.lane] += duration_change(change);
    }
    // Time of the range that no segment of the lane covered closes too, so
    // the lane shrinks by the whole range less what unselected segments keep.
    const LaneRecords lanes = records_by_lane(map, false);
    for (auto& [lane, delta] : lane_deltas) {
        const auto records = lanes.find(lane);
        if (records == lanes.end()) {
            continue;
        }
        // The mask uses the records before the cut; afterwards the trimmed time would look like a
        // gap and count twice. With segments at 0..10 and 25..40 cut by 8..20, the trim gives -2
        // and the gap 10..20 gives -10, so the second one moves by -12 to 13.
        const auto covered = quorel_interval_utils::mask(records->second);
        for (const auto& gap : quorel_interval_utils::mask_gaps_in_range(covered, start, end)) {
            delta += gap.start - gap.end;
        }
    }

    SegmentChanges applied;
    applied.reserve(pending.size());
    for (const PendingChange& change : pending) {
        applied.push_back(SegmentChange{change.kind, change.after});
    }
    const SegmentMap cut = apply_changes(map, applied);

    MoveMap moves;
    for (const auto& [lane, records] : records_by_lane(cut, true)) {
        const auto delta = lane_deltas.find(lane);
        if (delta == lane_deltas.end()) {
            continue;
        }
        // The records are sorted by start, so the walk from the back can stop at the first one
        // before the range. Unselected segments shift too.
        for (auto it = records.rbegin(); it != records.rend() && (*it)->start >= start; ++it) {
            moves[(*it)->id] = delta->second;
        }
    }

    if (!groups.empty()) {
        // A snapshot, because adding to moves while walking it could invalidate the iterator.
        const std::vector<std::pair<std::string, std::int64_t>> lane_moves(moves.begin(), moves.end());
        for (const auto& [moved_id, shift] : lane_moves) {
            const auto moved = cut.find(moved_id);
            if (moved == cut.end() || moved->second.group == nullptr) {
                continue;
            }
            const auto members = groups.find(*moved->second.group);
            if (members == groups.end()) {
                continue;
            }
            for (const OpSegment* member : members->second) {
                // A member the cut removed stays removed; one before the range
                // stays where it is.
                if (!moves.contains(member->id) && cut.contains(member->id) && member->start >= start) {
                    // emplace keeps a shift that the member already has from its own lane.
                    moves.emplace(member->id, shift);
                }
            }
        }
    }

    for (PendingChange& change : pending) {
        if (change.kind == SegmentChange::Kind::Remove) {
            continue;
        }
        // A new right piece must get its shift here, since its id is not in the map that the next
        // loop searches. Erasing the entry keeps that loop from adding a second change for the
        // same segment.
        const auto move = moves.find(change.after.id);
        if (move != moves.end()) {
            change.after.start += move->second;
            moves.erase(move);
        }
    }
    // What remains are segments the cut left alone. A shift of 0 still yields an update.
    for (const auto& [id, shift] : moves) {
        const auto record = map.find(id);
        if (record == map.end()) {
            quorel_log::error(kCutRangeTarget, "Segment not found: {} in cut_range", id);
            continue;
        }
        OpSegment after = record->second;
        after.start += shift;
        pending.push_back(pending_update(record->second, std::move(after)));
    }
    return finish_changes(std::move(pending));
}

}  // namespace quorel_timeline_ops
