/*
 * Turns a project into a folder that holds a "medias" subfolder with copies of the recordings its
 * scenes use and a "project.xml" that points at them. Control runs from `run` through
 * `export_project`: copy the medias, convert the timeline with their ids mapped to the copies,
 * write the XML, then commit the folder under its name. That order matters, since the conversion
 * needs the copies' names and the commit needs a complete folder. Files are written under the
 * hidden folder's path, while error texts and the timeline use the path the user will see. The
 * helpers report failures as strings, which become a `TaskError` on the way up; cancellation has
 * its own kind.
 */
#include "quorel/tasks/export_timeline/export_timeline.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "quorel_async/runtime.hpp"
#include "quorel_export_timeline/export_timeline.hpp"
#include "quorel_export_timeline_adapter/convert.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store/task_payloads.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel/tasks/export_output.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::tasks::export_timeline {
namespace {

namespace fs = std::filesystem;
namespace directory = quorel::util::directory;
using quorel_store::SceneTimelineSegmentKind;
using quorel_task::TaskError;

constexpr std::string_view kExportTarget = "quorel::tasks::export_timeline";

TaskError export_error(std::string message) { return TaskError{TaskError::Kind::Other, std::move(message)}; }
// No message: callers tell a cancelled export from a failed one by the kind.
TaskError export_cancelled() { return TaskError{TaskError::Kind::Cancelled, {}}; }

// Error 2 on Linux, for example, reads "No such file or directory (os error 2)".
std::string system_error_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

// `shown` is the folder's name as the user will know it: the export is made
// under a hidden name first.
std::optional<std::string> make_folder(const fs::path& folder, const fs::path& shown) {
    std::error_code error;
    // An error here counts as "not a folder": the creation below then fails with the error worth
    // reporting, or succeeds. The result is inverted compared with the `std::expected` functions:
    // nothing means success, a string is the failure.
    if (fs::is_directory(folder, error)) {
        return std::nullopt;
    }
    fs::create_directories(folder, error);
    if (error) {
        return "Failed to create folder " + directory::debug_path(shown) + ": " + system_error_text(error);
    }
    return std::nullopt;
}

// A used media and the positions (in `seq` order) of the scenes whose
// timelines use it.
struct MediaUse {
    // Borrowed from the project, which has to outlive the list.
    const quorel_store::Media* media = nullptr;
    // Zero-based and without duplicates.
    std::vector<std::size_t> scenes;
};

// In the order the scene timelines first use them.
std::vector<MediaUse> used_medias(const quorel_store::Project& project) {
    std::vector<MediaUse> uses;
    // From a media's id to its place in `uses`. The keys are views, so the ids they refer to must
    // stay put while this runs.
    std::unordered_map<std::string_view, std::size_t> index;
    const auto scenes = quorel_store_core::sorted_scenes(project);
    for (std::size_t position = 0; position < scenes.size(); ++position) {
        for (const auto& [id, segment] : scenes[position]->timeline.segments) {
            const auto* clip = segment.kind.visit([&project](const auto& kind) -> const quorel_store::Clip* {
                // Segment kinds without a `clip_id` have no recording and are passed over
                // silently; a kind that names a clip which cannot be found is logged and then
                // skipped as well.
                if constexpr (requires { kind.clip_id; }) {
                    const auto* found = quorel_store_core::find_clip(project, kind.scene_id, kind.take_id, kind.clip_id);
                    if (found == nullptr) {
                        quorel_log::warn(kExportTarget, "clip not found: {}", kind.clip_id);
                    }
                    return found;
                }
                return nullptr;
            });
            if (clip == nullptr) {
                continue;
            }
            const auto* media = quorel_store_core::find_media(project, clip->media);
            if (media == nullptr) {
                quorel_log::warn(kExportTarget, "media not found: {}", clip->media);
                continue;
            }
            // `uses.size()` is the place the `push_back` below is about to fill: the third
            // distinct media gets 2. For an id already present `try_emplace` changes nothing, and
            // `entry` leads to the earlier place.
            auto [entry, added] = index.try_emplace(media->id, uses.size());
            if (added) {
                uses.push_back(MediaUse{media, {}});
            }
            auto& positions = uses[entry->second].scenes;
            // A scene may use the same media in several segments but is recorded once, or its
            // number would appear twice in the copy's name.
            if (std::find(positions.begin(), positions.end(), position) == positions.end()) {
                positions.push_back(position);
            }
        }
    }
    return uses;
}

// "1-3" for the first and third scenes.
std::string scene_numbers(std::vector<std::size_t> positions) {
    // The dash separates numbers and is not a range: positions 0, 1 and 2 give "1-2-3".
    // `positions` is a copy, so sorting leaves the caller's list alone.
    std::sort(positions.begin(), positions.end());
    std::string out;
    for (const auto position : positions) {
        if (!out.empty()) {
            out += '-';
        }
        out += std::to_string(position + 1);
    }
    return out;
}

// After the file name's last dot; none without a dot or with a leading one only.
std::optional<std::string> extension_of(const std::string& location) {
    // Only the last path component is searched, so a dot in a folder's name does not count.
    // "a.tar.gz" gives "gz", ".hidden" gives none, and "clip." gives an empty string, which is not
    // the same as none.
    const std::string name = fs::path(location).filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return std::nullopt;
    }
    return quorel_sys::to_utf8_lossy(std::string_view(name).substr(dot + 1));
}

std::string source_name(const quorel_store::Project& project, const quorel_store::Media& media) {
    const auto source = project.sources.find(media.project_source);
    if (source == project.sources.end()) {
        quorel_log::warn(kExportTarget, "project source not found: {}", media.project_source);
        // A missing source costs only the descriptive part of the file name; the media is still
        // copied.
        return "Source";
    }
    return source->second.name;
}

// `shown` is the copy's path as the user will know it.
boost::asio::awaitable<std::expected<void, std::string>> copy_media(fs::path from, fs::path to, fs::path shown) {
    auto executor = co_await boost::asio::this_coro::executor;
    // The paths are captured by value, so the blocking work holds its own copies and does not
    // depend on this coroutine's frame.
    auto copying = quorel_async::spawn_blocking(executor, [from, to, shown]() -> std::expected<void, std::string> {
        std::error_code error;
        // Without copy options an existing target is an error and is not overwritten, so the
        // caller has to pass a name not yet used.
        fs::copy_file(from, to, error);
        if (error) {
            return std::unexpected("Failed to copy " + directory::debug_path(from) + " to " +
                                   directory::debug_path(shown) + ": " + system_error_text(error));
        }
        return {};
    });
    // Two layers of result: the outer one tells whether the background task itself ran to its end,
    // the inner one is what the copy returned.
    auto joined = co_await copying.join();
    if (!joined) {
        co_return std::unexpected(std::string("background task failed"));
    }
    co_return std::move(*joined);
}

// `percentage` is a fraction, so 0.5 stands for half. The callers treat a failed send as a failed
// export.
boost::asio::awaitable<std::expected<void, std::string>> send_progress(quorel_task::TaskContext& context,
                                                                       double percentage) {
    quorel_store::ExportTimelineTaskUpdate progress{quorel_store::ExportTimelineTaskUpdate::Progress{percentage}};
    quorel_task::SharedUpdate update = quorel_store::make_update(std::move(progress));
    auto sent = co_await context.send_update(std::move(update));
    co_return sent;
}

// Each copied media's id and its name in the `medias` folder.
using MediaCopies = std::vector<std::pair<std::string, std::string>>;

// Copies the medias the scene timelines use into `medias_dir`, which will be
// `export_dir / "medias"` once the export has its name; the first half of
// the export's progress.
boost::asio::awaitable<std::expected<MediaCopies, TaskError>> copy_used_medias(const quorel_store::Project& project,
                                                                               const fs::path& medias_dir,
                                                                               const fs::path& export_dir,
                                                                               quorel_task::TaskContext& context) {
    const auto token = context.cancellation_token();
    const auto uses = used_medias(project);
    MediaCopies copies;
    // Lives across the whole loop: two medias from the same source and scenes have the same stem,
    // and with the same extension they would otherwise meet in one file name.
    std::set<std::string> taken;
    for (std::size_t i = 0; i < uses.size(); ++i) {
        const auto& media = *uses[i].media;
        const std::string numbers = scene_numbers(uses[i].scenes);
        // A media skipped here or for its missing extension does not fail the export. It gets no
        // entry in `copies`, so the conversion is given no new path for it.
        if (!media.location) {
            quorel_log::warn(kExportTarget, "media has no location: {}", media.id);
            continue;
        }
        const auto extension = extension_of(*media.location);
        if (!extension) {
            quorel_log::warn(kExportTarget, "media has no extension: {}", media.id);
            continue;
        }
        const std::string stem = "S" + numbers + "_" + directory::sanitize_file_name(source_name(project, media));
        const std::string copy_name = directory::distinct_file_name(taken, stem, *extension);
        const fs::path copy = medias_dir / copy_name;
        // Looked at before each copy; a cancellation that arrives during the last one is noticed
        // by the check before "project.xml" is written.
        if (token.is_cancelled()) {
            co_return std::unexpected(export_cancelled());
        }
        quorel_log::info(kExportTarget, "copying media {} to {}", *media.location, copy.string());
        auto copied = co_await copy_media(fs::path(*media.location), copy, export_dir / "medias" / copy_name);
        if (!copied) {
            co_return std::unexpected(export_error(std::move(copied.error())));
        }
        // Only the name is kept, because the folder above it may still change at the commit.
        copies.emplace_back(media.id, copy_name);
        // With four medias the second one reports 2 / 4 * 0.5 = 0.25. Skipped medias count in both
        // numbers but send nothing, so the last value sent here can be below 0.5.
        const double percentage = static_cast<double>(i + 1) / static_cast<double>(uses.size()) * 0.5;
        auto sent = co_await send_progress(context, percentage);
        if (!sent) {
            co_return std::unexpected(export_error(std::move(sent.error())));
        }
    }
    co_return copies;
}

boost::asio::awaitable<quorel_task::RunResult> export_project(const quorel_store::ExportTimelineTaskArgs& args,
                                                              quorel_task::TaskContext& context) {
    const auto& project = args.project;
    const auto token = context.cancellation_token();
    // Everything is written into a hidden folder beside the export's own,
    // which takes its place once "project.xml" is complete and is removed
    // when the export fails or is cancelled.
    auto made = quorel::tasks::export_output::PendingOutput::folder(fs::path(args.output_dir.text), project.name);
    if (!made) {
        co_return std::unexpected(export_error("Failed to create folder " + directory::debug_path(made.error().path) +
                                               ": " + system_error_text(made.error().error)));
    }
    // From here on, an early return destroys `output`, whose destructor removes the hidden folder
    // and the claimed one if that is still empty. The moved-from object in `made` no longer cleans
    // up anything.
    auto output = std::move(*made);
    // The name claimed at the start; the commit may end with another one, which it returns.
    const fs::path& export_dir = output.final_path();
    const fs::path medias_dir = output.temporary() / "medias";
    if (auto failed = make_folder(medias_dir, export_dir / "medias")) {
        co_return std::unexpected(export_error(std::move(*failed)));
    }

    auto copied = co_await copy_used_medias(project, medias_dir, export_dir, context);
    if (!copied) {
        co_return std::unexpected(std::move(copied.error()));
    }
    const MediaCopies& copies = *copied;

    // The timeline points at the copies where they will be once the folder
    // has its name.
    const auto convert_for = [&](const fs::path& folder) {
        quorel_export_timeline_adapter::ConversionOptions options;
        for (const auto& [id, name] : copies) {
            // For the folder "/out/Demo" and the copy "S1_Cam.mp4" the path is
            // "/out/Demo/medias/S1_Cam.mp4", although the file still lies in the hidden folder at
            // this moment.
            options.remapped_medias.insert_or_assign(id, folder / "medias" / name);
        }
        quorel_log::info(kExportTarget, "Converting timeline to export timeline with options: {}",
                         quorel_export_timeline_adapter::debug_text(options));
        return quorel_export_timeline_adapter::convert_timeline(project, std::move(options));
    };
    const auto write = [&](quorel_export_timeline::ExportTimeline converted) -> std::expected<void, std::string> {
        // The target is the hidden folder's file on a repeated call too: during the commit the
        // rewrite happens before the rename, while that folder still has its hidden name.
        quorel_export_timeline::ExportOptions export_options{output.temporary() / "project.xml",
                                                             quorel_export_timeline::ExportFormat::Fcp7};
        quorel_log::info(kExportTarget, "Exporting timeline with options: {}",
                         quorel_export_timeline::debug_text(export_options));
        auto written = quorel_export_timeline::export_timeline(std::move(converted), std::move(export_options));
        if (!written) {
            return std::unexpected(std::move(written.error().message));
        }
        return {};
    };
    auto timeline = convert_for(export_dir);
    if (!timeline) {
        co_return std::unexpected(export_error(std::move(timeline.error())));
    }
    auto converted = co_await send_progress(context, 0.8);
    if (!converted) {
        co_return std::unexpected(export_error(std::move(converted.error())));
    }

    // The last look at the token: nothing below suspends, so a later cancellation no longer stops
    // the export.
    if (token.is_cancelled()) {
        co_return std::unexpected(export_cancelled());
    }
    if (auto written = write(std::move(*timeline)); !written) {
        co_return std::unexpected(export_error(std::move(written.error())));
    }
    // A folder that takes another name has its timeline written again for it.
    auto committed = output.commit([&](const fs::path& folder) -> std::expected<void, std::string> {
        // Called for each further name the commit tries, before the rename to it, so the folder
        // does not appear under a name its timeline does not match. An error returned here ends
        // the commit with the output still pending, and it is removed.
        auto converted = convert_for(folder);
        if (!converted) {
            return std::unexpected(std::move(converted.error()));
        }
        return write(std::move(*converted));
    });
    // When the renaming itself fails, the finished export is kept under its hidden name and the
    // message says where.
    if (!committed) {
        co_return std::unexpected(export_error(std::move(committed.error())));
    }
    // Built from the committed path, since `export_dir` may not be the name the export got.
    quorel_store::ExportTimelineTaskResult result{quorel_store::FilePath{committed->string()}};
    co_return quorel_store::make_result(std::move(result));
}

}  // namespace

boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request) {
    // The `static_cast` below is not checked at run time, so the type has to be compared first.
    if (request->args->type() != typeid(quorel_store::ExportTimelineTaskArgs)) {
        co_return std::unexpected(export_error("Invalid task arguments for task 'export_timeline'"));
    }
    // `args` points into the request. `request` and `context` are held by this coroutine's frame,
    // which keeps both alive until `export_project`, which takes them by reference, has finished.
    const auto& args = *static_cast<const quorel_store::ExportTimelineTaskArgs*>(request->args->value());
    auto outcome = co_await export_project(args, *context);
    co_return outcome;
}

}  // namespace quorel::tasks::export_timeline
