#pragma once

// The editor-neutral picture of a project's edited timeline that the
// timeline writers read: names, canvas size, frame rate and the clips of
// each track with their times in ticks. It never refers to the store.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorel_time/ticks.hpp"

namespace quorel_export_timeline {

struct ExportClip {
    std::filesystem::path path;
    // Of the whole media, not of the clip.
    quorel_time::Ticks media_duration;
    // Clips whose segments share a group are linked by the writers.
    std::optional<std::string> group;
    // Where the used part begins in the media.
    quorel_time::Ticks source_start;
    // On the export timeline, whose 0 is the start of the project's first scene.
    quorel_time::Ticks start;
    quorel_time::Ticks end;
};

struct ExportTrack {
    std::vector<ExportClip> clips;
};

struct ExportTimeline {
    std::string name;
    std::vector<ExportTrack> video_tracks;
    std::vector<ExportTrack> audio_tracks;
    std::uint32_t frame_rate = 60;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The formats the library writes; Final Cut Pro 7 XML ("xmeml") is the only one.
enum class ExportFormat : std::uint8_t { Fcp7 };

struct ExportOptions {
    std::filesystem::path exported_project_path;
    ExportFormat format = ExportFormat::Fcp7;
};

// `ExportOptions { exported_project_path: "/x/project.xml", format: Fcp7 }`
std::string debug_text(const ExportOptions& options);

struct ExportError {
    std::string message;
};

// Writes the timeline to `options.exported_project_path` as Final Cut Pro 7
// XML, whatever `format` says.
std::expected<void, ExportError> export_timeline(ExportTimeline timeline, ExportOptions options);

}  // namespace quorel_export_timeline
