#pragma once

// The project reducer's timeline edits, one kind of edit to a source: the
// frame each edit works in and what the edits over a range share.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_store_core/reduce.hpp"
#include "quorel_store_core/resolve.hpp"

namespace quorel_store_core::project_edits {

using quorel_store::CommandKind;
using quorel_store::GenericCommand;
using quorel_store::Project;
using quorel_store::SceneTimelineSegment;
using quorel_store::SceneTimelineSegmentKind;
using quorel_store::TimelinePosition;
using quorel_store::TimelineRange;
using quorel_store::TimelineSelection;

inline constexpr std::string_view kProjectTarget = "quorel_store::store::project";

struct Frame {
    const Project& project;
    const std::string& project_id;
    const GenericCommand& command;
    Patches& patches;
};

// What the edits over a range share: the resolved project, the scenes that
// the range or the selection reaches, in timeline order, and the range in
// project ticks.
struct RangeEdit {
    ResolvedTimeline timeline;
    std::vector<const SceneSpan*> scenes;  // into `timeline`
    std::int64_t start = 0;
    std::int64_t end = 0;
};

ReduceResult check_range(const TimelineRange& range);

std::expected<RangeEdit, std::string> range_edit(const Project& project, const TimelineRange& range,
                                                 const std::vector<TimelineSelection>& selection);

ReduceResult add_take(const Frame& frame, const CommandKind::ProjectTimelineTakeAddToScene& command);

// The layout segments under the range are cut away; a given layout then
// covers the range as one new segment.
ReduceResult update_layout_for_range(const Frame& frame, const CommandKind::ProjectTimelineLayoutUpdateForRange& command);
ReduceResult update_layout_for_selection(const Frame& frame,
                                         const CommandKind::ProjectTimelineLayoutUpdateForSelection& command);

// The new text over the range, shared out over the transcriptions of the
// selected clips under it by their length.
ReduceResult change_transcript_text(const Frame& frame, const TimelineRange& range,
                                    const std::vector<TimelineSelection>& selection, const std::string& new_text);

}  // namespace quorel_store_core::project_edits
