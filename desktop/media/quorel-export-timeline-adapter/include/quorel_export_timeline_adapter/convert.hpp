#pragma once

// The export timeline of a project: its resolved scene timelines as tracks
// of clips pointing at media files. Forgiving: a segment whose clip or media
// is missing, or whose media has no file or duration yet, is left out with a
// warning; only a timeline that cannot be resolved fails.

#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "quorel_export_timeline/export_timeline.hpp"

namespace quorel_store {
struct Project;
}

namespace quorel_export_timeline_adapter {

struct ConversionOptions {
    // Media id to the file the media is referenced at instead of its location
    // (the export's copies).
    std::map<std::string, std::filesystem::path> remapped_medias;
};

// `ConversionOptions { remapped_medias: {"m1": "/x/S1_Screen.mp4"} }`
std::string debug_text(const ConversionOptions& options);

// The only error is the resolver's, unchanged.
std::expected<quorel_export_timeline::ExportTimeline, std::string> convert_timeline(const quorel_store::Project& project,
                                                                                    ConversionOptions options);

}  // namespace quorel_export_timeline_adapter
