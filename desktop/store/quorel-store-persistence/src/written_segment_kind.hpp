#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quorel_store/model.hpp"

namespace quorel_store_persistence::project {

// A clip segment's kind in exactly the text the project's writer gives it
// (members in declared order, every optional one present, no whitespace,
// strings of printable ASCII without escapes, numbers with a point or an
// exponent), read into `out` as the store's kind: a project's timeline is
// mostly these, and the general JSON reader and the conversion from the
// persisted record cost several times more per segment than the rest of its
// row. False for any other text, which the general reader then reads (and
// says what is wrong with), `out` then holding a value of no meaning that the
// caller replaces or drops: the text is read over what `out` holds, so that a
// new segment's kind is filled where it lies. What this takes, that reader
// and the conversion read to the same value.
bool read_written_segment_kind(std::string_view text, quorel_store::SceneTimelineSegmentKind& out);

// The text the general writer gives a clip kind, written without the
// persisted record; nothing for a layout, or for a clip start that is not a
// finite number, which the general writer refuses in its own words.
std::optional<std::string> write_clip_segment_kind(const quorel_store::SceneTimelineSegmentKind& value);

}  // namespace quorel_store_persistence::project
