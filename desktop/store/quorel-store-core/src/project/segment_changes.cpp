/*
 * Writes the outcome of timeline operations back to a scene as patches, and extends or checks
 * selections by segment group. apply_segment_changes turns each insert, update or remove into a
 * step of a single patch builder, converting fixed-point times to seconds. Inserted pieces get
 * fresh group ids, shared among the pieces of one call, so that they form groups of their own. The
 * two selection functions only read the project and work on the same `group` field.
 */
#include "quorel_store_core/segment_changes.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>

#include "quorel_interval_utils/fixed_time.hpp"
#include "quorel_store/patch_builders.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_store_core {
namespace {

using quorel_store::SceneTimelineSegment;
using quorel_store::SceneTimelineSegmentKind;
using quorel_store::TimelineSelection;
using quorel_timeline_ops::SegmentChange;

// Shorter than a millisecond counts as empty.
constexpr std::int64_t kShortestSegmentUnits = 10;

// Both ids must match, so a segment id selected in one scene doesn't count in another.
bool is_selected(const std::vector<TimelineSelection>& selection, std::string_view scene_id,
                 std::string_view segment_id) {
    return std::any_of(selection.begin(), selection.end(), [&](const TimelineSelection& entry) {
        return entry.scene_id == scene_id && entry.segment_id == segment_id;
    });
}

// A table that gives every old id a fresh one, the same one on each meeting.
class IdRemap {
public:
    // The reference stays valid while more ids are added, because an unordered_map doesn't move
    // its elements when it grows.
    const std::string& fresh(const std::string& old) {
        auto found = ids_.find(old);
        if (found == ids_.end()) {
            found = ids_.emplace(old, quorel_timeline_ops::new_segment_id()).first;
        }
        return found->second;
    }

private:
    std::unordered_map<std::string, std::string> ids_;
};

template <typename Clip>
void set_clip_fields(Clip& clip, const quorel_timeline_ops::OpSegment& piece, IdRemap* collapse_groups) {
    // A piece without a clip_start leaves the clip's own value as it is.
    if (piece.clip_start.has_value()) {
        clip.clip_start = quorel_interval_utils::fixed_to_secs(*piece.clip_start);
    }
    // A null table means the clip keeps its collapse group, which is what updates ask for.
    if (collapse_groups != nullptr && clip.collapse_group_id.has_value()) {
        clip.collapse_group_id = collapse_groups->fresh(*clip.collapse_group_id);
    }
}

// Layout segments have no such fields and pass through unchanged.
void set_piece_clip_fields(SceneTimelineSegment& segment, const quorel_timeline_ops::OpSegment& piece,
                           IdRemap* collapse_groups) {
    if (auto* video = segment.kind.get_if<SceneTimelineSegmentKind::VideoClip>()) {
        set_clip_fields(*video, piece, collapse_groups);
    } else if (auto* audio = segment.kind.get_if<SceneTimelineSegmentKind::AudioClip>()) {
        set_clip_fields(*audio, piece, collapse_groups);
    }
}

}  // namespace

std::expected<double, std::string> wall_clock_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) {
        return std::unexpected(std::string("System clock is set before the Unix epoch"));
    }
    // Whole seconds and the remainder are converted separately and then added: 12.25 seconds
    // become 12 plus 250000000 / 1e9.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return static_cast<double>(seconds.count()) + static_cast<double>(nanoseconds.count()) / 1e9;
}

// Selecting one member of a group selects the whole group, across all scenes. If a in one scene
// and b in another share a group, selecting a returns a and b. The given entries come first and in
// their order, and segments without a group add nothing.
std::vector<TimelineSelection> expand_selection_to_groups(const quorel_store::Project& project,
                                                          const std::vector<TimelineSelection>& selection) {
    struct Member {
        const quorel_store::Id* scene_id;
        const quorel_store::Id* segment_id;
    };
    // Keys and members refer to strings inside the project, which stays unchanged during the call.
    // The result gets copies.
    std::map<std::string_view, std::vector<Member>> members;
    std::set<std::string_view> selected_groups;
    for (const auto& [scene_id, scene] : project.scenes) {
        for (const auto& [segment_id, segment] : scene.timeline.segments) {
            if (!segment.group.has_value()) {
                continue;
            }
            members[*segment.group].push_back(Member{&scene.id, &segment.id});
            if (is_selected(selection, scene.id, segment.id)) {
                selected_groups.insert(*segment.group);
            }
        }
    }
    std::vector<TimelineSelection> result = selection;
    for (std::string_view group : selected_groups) {
        for (const Member& member : members[group]) {
            // Checked against the growing result rather than the original selection, so no member
            // is added twice.
            if (!is_selected(result, *member.scene_id, *member.segment_id)) {
                result.push_back(TimelineSelection{std::string(*member.scene_id), std::string(*member.segment_id)});
            }
        }
    }
    return result;
}

// True if some group has both a selected and an unselected segment in this scene. With a and b in
// one group, selecting only a gives true, while selecting both or neither gives false. Members in
// other scenes aren't looked at.
bool selection_splits_group(const quorel_store::Scene& scene, const std::vector<TimelineSelection>& selection) {
    std::map<std::string_view, std::pair<bool, bool>> groups;  // (some selected, some not)
    for (const auto& [segment_id, segment] : scene.timeline.segments) {
        if (!segment.group.has_value()) {
            continue;
        }
        // A group seen for the first time starts with both flags false.
        auto& [selected, unselected] = groups[*segment.group];
        (is_selected(selection, scene.id, segment.id) ? selected : unselected) = true;
    }
    return std::any_of(groups.begin(), groups.end(), [](const auto& entry) {
        return entry.second.first && entry.second.second;
    });
}

// All changes go through one builder that is finished at the end, so an error on the way leaves
// `patches` untouched.
std::expected<void, std::string> apply_segment_changes(const std::string& project_id,
                                                       const quorel_store::Scene& scene,
                                                       const quorel_timeline_ops::SegmentChanges& changes,
                                                       std::vector<quorel_store::GenericPatch>& patches) {
    quorel_store::SceneTimelinePatchBuilder builder(scene.timeline, quorel_store::SceneTimelineScope{project_id, std::string(scene.id)});
    // The tables live for one call and are kept apart. If two inserted pieces both come from group
    // g, they get the same new group, while the originals stay in g.
    IdRemap groups;
    IdRemap collapse_groups;
    for (const SegmentChange& change : changes) {
        const auto& piece = change.segment;
        switch (change.kind) {
        case SegmentChange::Kind::Insert: {
            // A piece of 9 units is dropped and one of 10 is kept. A dropped insert needs no
            // removal, since nothing was written for it.
            if (piece.duration < kShortestSegmentUnits || piece.segment == nullptr) {
                break;
            }
            auto now = TRY(wall_clock_seconds());
            // The source segment serves as a template. The piece then supplies the id, the times
            // and, if it has one, the clip start.
            SceneTimelineSegment segment = *piece.segment;
            segment.id = piece.id;
            segment.start = quorel_interval_utils::fixed_to_secs(piece.start);
            segment.duration = quorel_interval_utils::fixed_to_secs(piece.duration);
            segment.created_at = now;
            if (segment.group.has_value()) {
                segment.group = groups.fresh(*segment.group);
            }
            set_piece_clip_fields(segment, piece, &collapse_groups);
            builder.segments_minsert(piece.id, std::move(segment));
            break;
        }
        case SegmentChange::Kind::Update: {
            if (piece.duration < kShortestSegmentUnits || piece.segment == nullptr) {
                // An update that shrinks a segment below the limit, or has no source segment,
                // becomes a removal.
                builder.segments_mremove(piece.id);
                break;
            }
            SceneTimelineSegment segment = *piece.segment;
            segment.start = quorel_interval_utils::fixed_to_secs(piece.start);
            segment.duration = quorel_interval_utils::fixed_to_secs(piece.duration);
            // An updated segment is still the same segment, so its groups and creation time stay
            // as they were.
            set_piece_clip_fields(segment, piece, nullptr);
            quorel_store::Id segment_id = segment.id;
            builder.segments_minsert(std::move(segment_id), std::move(segment));
            break;
        }
        case SegmentChange::Kind::Remove:
            builder.segments_mremove(piece.id);
            break;
        }
    }
    std::move(builder).finish(patches);
    return {};
}

}  // namespace quorel_store_core
