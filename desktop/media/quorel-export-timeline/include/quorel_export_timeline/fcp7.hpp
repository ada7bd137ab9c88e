#pragma once

// The Final Cut Pro 7 XML interchange document ("xmeml" version 5) of an
// export timeline. The whole document is built in memory (ids, frame counts,
// file URLs, links) before its first byte is written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "quorel_export_timeline/export_timeline.hpp"

namespace quorel_export_timeline::fcp7 {

// Creates (or truncates) the file first, so a timeline that cannot be
// written leaves it behind, empty.
std::expected<void, ExportError> write(ExportTimeline timeline, ExportOptions options);

// The document's text, without touching the file system.
std::expected<std::string, ExportError> document_text(const ExportTimeline& timeline);

// The frames at `timebase` that start before `t`, which is the index of the
// first frame that starts at or after it: where a clip that starts there
// first shows. A time before 0 gives 0; none when the count is past
// 2^32 - 1, which no frame field of the document holds, or `timebase` is 0.
std::optional<std::uint32_t> frames(quorel_time::Ticks t, std::uint32_t timebase);
// The media frame at `timebase` that shows on a clip's first frame, when the
// clip starts at `start` on the timeline and at `source_start` in its media;
// none as for `frames`.
std::optional<std::uint32_t> in_frame(quorel_time::Ticks source_start, quorel_time::Ticks start,
                                      std::uint32_t timebase);

// "file://" and each component of an absolute path after a "/",
// percent-encoded; fails on a relative path or a component that is not UTF-8.
std::expected<std::string, ExportError> file_url(const std::filesystem::path& path);

// Clip ids after the first of a name carry a random number: this makes the
// calling thread's draws repeat from `seed` (tests compare whole documents).
void seed_ids(std::uint64_t seed);

}  // namespace quorel_export_timeline::fcp7
