#pragma once

// The Final Cut Pro 7 XML interchange document ("xmeml" version 5) of an
// export timeline. The whole document is built in memory (ids, frame counts,
// file URLs, links) before its first byte is written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "quorel_export_timeline/export_timeline.hpp"

namespace quorel_export_timeline::fcp7 {

// Creates (or truncates) the file first, so a timeline that cannot be
// written leaves it behind, empty.
std::expected<void, ExportError> write(ExportTimeline timeline, ExportOptions options);

// The document's text, without touching the file system.
std::expected<std::string, ExportError> document_text(const ExportTimeline& timeline);

// `seconds` × `timebase`, rounded half away from zero, clamped to 0…2^32 − 1
// (not-a-number gives 0).
std::uint32_t frames(double seconds, std::uint32_t timebase);

// "file://" and each component of an absolute path after a "/",
// percent-encoded; fails on a relative path or a component that is not UTF-8.
std::expected<std::string, ExportError> file_url(const std::filesystem::path& path);

// Clip ids after the first of a name carry a random number: this makes the
// calling thread's draws repeat from `seed` (tests compare whole documents).
void seed_ids(std::uint64_t seed);

}  // namespace quorel_export_timeline::fcp7
