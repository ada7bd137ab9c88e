#pragma once

// The timeline operations' flat view of one scene timeline: a segment map of
// `OpSegment` records in fixed-point time (1/10000 s), and the changes an
// operation returns for the caller to turn into one scene timeline patch.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorel_store {
struct SceneTimelineSegment;
}

namespace quorel_timeline_ops {

struct OpSegment {
    // Offset into the clip at which the segment's media begins; absent for
    // layout segments.
    std::optional<std::int64_t> clip_start;
    // Length of the segment's clip, when known.
    std::optional<std::int64_t> source_length;
    std::string id;
    // The store segment this record describes, or for a new piece the one it
    // was cut from: the piece inherits everything else from it. `layout` and
    // `group` are the two of its properties the operations read.
    const quorel_store::SceneTimelineSegment* segment = nullptr;
    bool layout = false;
    const std::string* group = nullptr;
    std::int64_t start = 0;
    std::int64_t duration = 0;
    // 1.. for the resolved layers, the next number for all layouts, 0 for a
    // segment the resolution left out. Collapsing works lane by lane.
    std::int32_t lane = 0;

    std::int64_t end() const { return start + duration; }
    friend bool operator==(const OpSegment&, const OpSegment&) = default;
};

inline std::int64_t interval_start(const OpSegment& segment) { return segment.start; }
inline std::int64_t interval_end(const OpSegment& segment) { return segment.end(); }

// Every segment of one scene timeline, keyed by segment id.
using SegmentMap = std::unordered_map<std::string, OpSegment>;

struct SegmentChange {
    enum class Kind : std::uint8_t {
        // A new segment with a fresh id, cut from `segment.segment`.
        Insert,
        // The existing segment takes `start`, `duration` and (when present)
        // `clip_start`.
        Update,
        // The segment is removed.
        Remove,
    };
    Kind kind = Kind::Update;
    OpSegment segment;

    friend bool operator==(const SegmentChange&, const SegmentChange&) = default;
};

// A result names each segment id at most once; its order carries no meaning.
using SegmentChanges = std::vector<SegmentChange>;

// The map with the changes applied: a remove deletes the id, an update
// replaces the record, an insert adds the new one.
SegmentMap apply_changes(const SegmentMap& map, const SegmentChanges& changes);

// A fresh segment id: a random version-4 UUID, lower-case and hyphenated.
std::string new_segment_id();

// Replaces the random ids by another source, for a developer tool whose
// output is compared between runs; null restores the random ids. Not for
// concurrent use.
using SegmentIdSource = std::string (*)();
void set_segment_id_source(SegmentIdSource source);

}  // namespace quorel_timeline_ops
