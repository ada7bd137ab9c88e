#pragma once

// The editor-neutral picture of a project's edited timeline that the
// timeline writers read: names, canvas size, frame rate and the clips of
// each track with their times in seconds. It never refers to the store.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorel_export_timeline {

struct ExportClip {
    std::filesystem::path path;
    // Of the whole media, not of the clip.
    double media_duration = 0.0;
    // Clips whose segments share a group are linked by the writers.
    std::optional<std::string> group;
    // Where the used part begins in the media.
    double source_start = 0.0;
    // On the export timeline, whose 0 is the start of the project's first scene.
    double start = 0.0;
    double end = 0.0;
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
