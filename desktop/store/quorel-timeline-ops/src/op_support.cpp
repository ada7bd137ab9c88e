/*
 * Supplies the lookups, the map copy with changes applied and the new ids that the operations
 * build on. The group index and the lane lists hold pointers into the map they were given, so that
 * map must outlive them and keep its records in place.
 */
#include "op_support.hpp"

#include <algorithm>

#include <uuid/uuid.h>

namespace quorel_timeline_ops {

bool is_selected(const std::vector<std::string>& selection, const std::string& id) {
    return std::find(selection.begin(), selection.end(), id) != selection.end();
}

GroupIndex index_groups(const SegmentMap& map) {
    GroupIndex groups;
    for (const auto& [id, record] : map) {
        if (record.group != nullptr) {
            // The key is a view of the group's text, which must live as long as the index.
            groups[*record.group].push_back(&record);
        }
    }
    return groups;
}

LaneRecords records_by_lane(const SegmentMap& map, bool sorted) {
    LaneRecords lanes;
    for (const auto& [id, record] : map) {
        lanes[record.lane].push_back(&record);
    }
    if (sorted) {
        for (auto& [lane, records] : lanes) {
            std::stable_sort(records.begin(), records.end(),
                             [](const OpSegment* a, const OpSegment* b) { return a->start < b->start; });
        }
    }
    return lanes;
}

SegmentMap apply_changes(const SegmentMap& map, const SegmentChanges& changes) {
    SegmentMap result = map;
    for (const SegmentChange& change : changes) {
        if (change.kind == SegmentChange::Kind::Remove) {
            result.erase(change.segment.id);
        } else {
            // Inserts and updates are stored alike; with two changes for one id, the later one
            // wins.
            result.insert_or_assign(change.segment.id, change.segment);
        }
    }
    return result;
}

namespace {
// Set only by developer tools whose output must be the same on every run.
SegmentIdSource segment_id_source = nullptr;
}  // namespace

void set_segment_id_source(SegmentIdSource source) { segment_id_source = source; }

std::string new_segment_id() {
    if (segment_id_source != nullptr) {
        return segment_id_source();
    }
    uuid_t bytes;
    uuid_generate_random(bytes);
    // 36 characters of text plus the terminating null, which the returned string leaves out.
    char text[37];
    uuid_unparse_lower(bytes, text);
    return std::string(text, 36);
}

}  // namespace quorel_timeline_ops
