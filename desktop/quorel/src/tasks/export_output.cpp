/*
 * Stages export output in a temporary entry beside its final path and renames it into place, so
 * the final path receives the result in one step. A PendingOutput comes from `file` or `folder`
 * and stays pending until `commit` succeeds; destroyed before that, it removes what it created.
 * Separately, `missing_timeline_recording` follows timeline segments to their clips and media, and
 * uses `check_recording` to word a message for the first recording that is not on disk.
 */
#include "tasks/export_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include "quorel_log/log.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_sys/utf8.hpp"
#include "util/directory.hpp"

namespace quorel::tasks::export_output {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorel::tasks::export_output";

std::string text_of(const fs::path& path) { return quorel_sys::to_utf8_lossy(path.native()); }

// A new entry "<prefix><six random characters>.part" in the folder of
// `beside`, which `make` creates exclusively (false with errno set when it
// cannot); a name that is taken is drawn again.
template <typename Make>
std::expected<fs::path, std::error_code> made_beside(const fs::path& beside, const std::string& prefix, Make make) {
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, so concurrent exports draw names without sharing state or a lock.
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> draw(0, kLetters.size() - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 6; ++i) {
            name += kLetters[draw(generator)];
        }
        const fs::path path = beside.parent_path() / (name + ".part");
        if (make(path)) {
            return path;
        }
        // Only a taken name is worth another draw; any other error ends the loop at once. After
        // 100 taken names the caller gets `file_exists`.
        if (errno != EEXIST) {
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

PendingOutput::PendingOutput(fs::path temporary, fs::path final_path, bool claimed_final)
    : temporary_(std::move(temporary)), final_(std::move(final_path)), claimed_final_(claimed_final) {}

std::expected<PendingOutput, OutputFailure> PendingOutput::file(fs::path final_path) {
    // For "clip.mp4" the temporary is named like "clip.mp4.k3x9qa.part". It shares the final
    // path's folder, which keeps the later rename within one directory. O_EXCL turns an existing
    // name into EEXIST, so another file is never opened by mistake.
    auto temporary = made_beside(final_path, final_path.filename().native() + ".", [](const fs::path& path) {
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return descriptor >= 0 && ::close(descriptor) == 0;
    });
    if (!temporary) {
        return std::unexpected(OutputFailure{temporary.error(), std::move(final_path)});
    }
    return PendingOutput(std::move(*temporary), std::move(final_path), false);
}

std::expected<PendingOutput, OutputFailure> PendingOutput::folder(const fs::path& parent, std::string_view name) {
    auto final_path = util::directory::find_unique_dir(parent, name);
    if (!final_path) {
        return std::unexpected(OutputFailure{final_path.error(), parent / util::directory::sanitize_file_name(name)});
    }
    // The leading dot hides the unfinished folder from ordinary listings: "Take" gives
    // ".Take.k3x9qa.part".
    auto temporary = made_beside(*final_path, "." + final_path->filename().native() + ".",
                                 [](const fs::path& path) { return ::mkdir(path.c_str(), 0777) == 0; });
    if (!temporary) {
        // The claimed folder is given back, and a failure to do so is dropped so that the caller
        // sees the error that stopped the creation.
        std::error_code ignored;
        fs::remove(*final_path, ignored);
        return std::unexpected(OutputFailure{temporary.error(), std::move(*final_path)});
    }
    return PendingOutput(std::move(*temporary), std::move(*final_path), true);
}

// Hands over the duty to clean up: the source stops being pending, otherwise its destructor would
// act on paths it no longer owns.
PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : temporary_(std::move(other.temporary_)),
      final_(std::move(other.final_)),
      claimed_final_(other.claimed_final_),
      pending_(other.pending_) {
    other.pending_ = false;
}

PendingOutput::~PendingOutput() {
    if (!pending_) {
        return;
    }
    std::error_code error;
    if (claimed_final_) {
        // Empty unless someone else put something there, which stays.
        fs::remove(final_, error);
    }
    // Looks at the entry itself without following a symbolic link, and stays silent when nothing
    // is left to remove.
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

// On POSIX the rename replaces an existing file, or the empty folder claimed earlier; a claimed
// folder that has since gained contents makes it fail. After a failure the output is still
// pending, so the destructor cleans up.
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

// No value means the recording is there. A missing location, a path that is not a regular file and
// a failed lookup all count as missing.
std::optional<std::string> check_recording(const quorel_store::ProjectSource* source,
                                           const quorel_store::Media& media) {
    std::error_code error;
    if (media.location && fs::is_regular_file(fs::path(*media.location), error)) {
        return std::nullopt;
    }
    // Without a source the wording falls back to the media's own kind; with one, whatever is
    // neither microphone nor camera is called "screen".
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
            // Chosen at compile time for each segment kind: those without a `clip_id` member give
            // null and are skipped.
            const auto* clip = segment.kind.visit([&project](const auto& kind) -> const quorel_store::Clip* {
                if constexpr (requires { kind.clip_id; }) {
                    return quorel_store_core::find_clip(project, kind.scene_id, kind.take_id, kind.clip_id);
                }
                return nullptr;
            });
            const auto* media = clip == nullptr ? nullptr : quorel_store_core::find_media(project, clip->media);
            // A clip or media entry absent from the project is passed over, not reported as a
            // missing recording.
            if (media == nullptr) {
                continue;
            }
            const auto* source = source_of(clip->source);
            // The clip's source names the recording; the media's own source is used only when that
            // lookup finds nothing.
            if (auto missing = check_recording(source != nullptr ? source : source_of(media->project_source), *media)) {
                return missing;
            }
        }
    }
    return std::nullopt;
}

}  // namespace quorel::tasks::export_output
