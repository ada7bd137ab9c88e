#pragma once

#include <optional>
#include <string_view>

#include "quorel_store/model_persisted.hpp"

namespace quorel_store_persistence::project {

// A clip segment's kind in exactly the text the project's writer gives it
// (members in declared order, every optional one present, no whitespace,
// strings of printable ASCII without escapes, numbers with a point or an
// exponent): a project's timeline is mostly these, and the general JSON
// reader costs several times more per segment than the rest of its row.
// Nothing for any other text, which the general reader then reads (and says
// what is wrong with); what this accepts, that reader reads to the same value.
std::optional<quorel_store::PersistedSceneTimelineSegmentKind> read_written_segment_kind(std::string_view text);

}  // namespace quorel_store_persistence::project
