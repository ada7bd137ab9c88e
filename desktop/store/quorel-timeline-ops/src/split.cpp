/*
 * Splits each selected segment that the position falls inside, or every such segment when the
 * selection is empty. The left piece keeps the id as an update, and the right piece is an insert
 * with a new id.
 */
#include "op_support.hpp"
#include "quorel_timeline_ops/ops.hpp"

namespace quorel_timeline_ops {

SegmentChanges split(std::vector<std::string> selection, const SegmentMap& map, std::int64_t position) {
    SegmentChanges changes;
    for (const auto& [id, record] : map) {
        if (!selection.empty() && !is_selected(selection, record.id)) {
            continue;
        }
        // Both comparisons are strict, so a position on an edge never produces a piece of zero
        // length.
        if (!(record.start < position && position < record.end())) {
            continue;
        }
        const std::int64_t left_length = position - record.start;
        OpSegment left = record;
        left.duration = left_length;
        OpSegment right = record;
        right.id = new_segment_id();
        right.start = position;
        right.duration = record.duration - left_length;
        if (right.clip_start) {
            *right.clip_start += left_length;
        }
        changes.push_back(SegmentChange{SegmentChange::Kind::Update, std::move(left)});
        changes.push_back(SegmentChange{SegmentChange::Kind::Insert, std::move(right)});
    }
    return changes;
}

}  // namespace quorel_timeline_ops
