#include "tasks/export_output.hpp"

#include <system_error>
#include <utility>

#include "quorel_log/log.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_sys/utf8.hpp"

namespace quorel::tasks::export_output {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorel::tasks::export_output";

std::string text_of(const fs::path& path) { return quorel_sys::to_utf8_lossy(path.native()); }

}  // namespace

PendingOutput::PendingOutput(fs::path temporary, fs::path final_path)
    : temporary_(std::move(temporary)), final_(std::move(final_path)) {}

PendingOutput PendingOutput::file(fs::path final_path) {
    fs::path temporary = final_path;
    temporary += ".part";
    return PendingOutput(std::move(temporary), std::move(final_path));
}

PendingOutput PendingOutput::folder(fs::path final_path) {
    fs::path temporary = final_path.parent_path() / ("." + final_path.filename().native() + ".part");
    // What an export whose worker was ended left there would otherwise be
    // renamed along with this one's files.
    std::error_code error;
    fs::remove_all(temporary, error);
    return PendingOutput(std::move(temporary), std::move(final_path));
}

PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : temporary_(std::move(other.temporary_)), final_(std::move(other.final_)), pending_(other.pending_) {
    other.pending_ = false;
}

PendingOutput::~PendingOutput() {
    if (!pending_) {
        return;
    }
    std::error_code error;
    if (!fs::exists(fs::symlink_status(temporary_, error))) {
        return;
    }
    quorel_log::info(kTarget, "Removing unfinished export output {}", temporary_.string());
    fs::remove_all(temporary_, error);
    if (error) {
        quorel_log::warn(kTarget, "Failed to remove unfinished export output {}: {}", temporary_.string(),
                         error.message());
    }
}

std::expected<void, std::string> PendingOutput::commit() {
    std::error_code error;
    fs::rename(temporary_, final_, error);
    if (error) {
        return std::unexpected(file_failure(error.message(), final_));
    }
    pending_ = false;
    return {};
}

std::string file_failure(std::string_view system_text, const fs::path& path) {
    return std::string(system_text) + " (" + text_of(path) + ")";
}

std::optional<std::string> check_recording(const quorel_store::ProjectSource* source,
                                           const quorel_store::Media& media) {
    std::error_code error;
    if (media.location && fs::is_regular_file(fs::path(*media.location), error)) {
        return std::nullopt;
    }
    std::string_view kind = media.kind == quorel_store::MediaKind::Audio ? "audio" : "video";
    if (source != nullptr) {
        kind = source->kind.holds<quorel_store::SourceKind::Microphone>() ? "microphone"
               : source->kind.holds<quorel_store::SourceKind::Camera>()   ? "camera"
                                                                            : "screen";
    }
    const std::string where = media.location ? *media.location : media.id;
    return "The " + std::string(kind) + " recording " + where + " is missing";
}

std::optional<std::string> missing_timeline_recording(const quorel_store::Project& project) {
    const auto source_of = [&project](const std::string& id) -> const quorel_store::ProjectSource* {
        const auto found = project.sources.find(id);
        return found == project.sources.end() ? nullptr : &found->second;
    };
    for (const auto* scene : quorel_store_core::sorted_scenes(project)) {
        for (const auto& [id, segment] : scene->timeline.segments) {
            const auto* clip = segment.kind.visit([&project](const auto& kind) -> const quorel_store::Clip* {
                if constexpr (requires { kind.clip_id; }) {
                    return quorel_store_core::find_clip(project, kind.scene_id, kind.take_id, kind.clip_id);
                }
                return nullptr;
            });
            const auto* media = clip == nullptr ? nullptr : quorel_store_core::find_media(project, clip->media);
            if (media == nullptr) {
                continue;
            }
            const auto* source = source_of(clip->source);
            if (auto missing = check_recording(source != nullptr ? source : source_of(media->project_source), *media)) {
                return missing;
            }
        }
    }
    return std::nullopt;
}

}  // namespace quorel::tasks::export_output
