/*
 * Matches the medias of a project with their files on disk and puts the outcome in the store
 * through commands. The actor loop takes one request at a time: resolve_medias copies the medias
 * out of the store, has locate_media_files look for files on the blocking pool, and sends the
 * resulting commands in order. Medias left corrupted are handed to the recovery actor, after a
 * wait for their locations to show in the store. The store is only read here; changes go out
 * through the command sender. spawn wires the channel, the loop and the handle together.
 */
#include "quorel/process/main/runtime/actors/media/actor.hpp"

#include <array>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "process/main/runtime/actors/blocking.hpp"
#include "process/main/runtime/actors/project/templates.hpp"
#include "quorel_decode/decoder.hpp"
#include "quorel_json/debug.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store_core/lookups.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/try.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel_time/ticks.hpp"
#include "quorel/util/wait.hpp"

namespace quorel::process::main::runtime::actors::media {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorel::process::main::runtime::actors::media";
// Order matters: the first extension with a regular file wins, so a media with both an .mp4 and a
// .wav file resolves to the .mp4.
constexpr std::array<std::string_view, 4> kExtensions = {".mp4", ".mov", ".wav", ".m4a"};
// A file's container may end a frame or an audio block before the duration
// the recording reported; a file cut short misses far more.
constexpr double kDurationTolerance = 0.5;

// What the loop owns. It is moved into the frame of run() and lives as long as the loop;
// resolve_medias borrows it by reference, which holds because run() awaits it at once.
struct MediaActor {
    project::Store store;
    CommandSender commands;
    recovery::RecoveryActorHandle recovery;
    quorel_async::mpsc::Receiver<MediaActorRequest> receiver;
};

quorel_store::GenericCommand media_command(quorel_store::CommandKind kind, const std::string& project_id,
                                           const std::string& media_id) {
    quorel_store::GenericCommand command;
    command.kind = std::move(kind);
    command.scope = quorel_store::Scope{quorel_store::MediaScope{project_id, media_id}};
    return command;
}

// Every corrupted media of the project shows a location.
boost::asio::awaitable<std::expected<bool, std::string>> locations_shown(project::Store store, std::string project_id,
                                                                         std::vector<std::string> media_ids) {
    // Reads the store afresh on each call, since the location commands are applied elsewhere and
    // show up later. A missing project or media counts as not shown yet, so the caller keeps
    // waiting until its timeout; an empty list of ids is true as soon as the project exists.
    auto view = co_await store->view()->read();
    const quorel_store::Project* project = quorel_store_core::find_project(view->root, project_id);
    if (project == nullptr) {
        co_return false;
    }
    for (const auto& id : media_ids) {
        const quorel_store::Media* media = quorel_store_core::find_media(*project, id);
        if (media == nullptr || !media->location) {
            co_return false;
        }
    }
    co_return true;
}

boost::asio::awaitable<std::expected<void, std::string>> resolve_medias(const MediaActor& actor,
                                                                        const project::ProjectMetadata& metadata) {
    quorel_log::info(kTarget, "Resolving medias for project: {}", metadata.id);
    std::optional<std::vector<quorel_store::Media>> medias;
    {
        // The medias are copied so that the view can end with this block. The file search and the
        // sends below then run without holding it, and no pointer into the store outlives it. An
        // absent optional means no project, which differs from a project with no medias.
        auto view = co_await actor.store->view()->read();
        if (const quorel_store::Project* project = quorel_store_core::find_project(view->root, metadata.id)) {
            medias.emplace();
            for (const auto& [id, media] : project->medias) {
                medias->push_back(media);
            }
        }
    }
    if (!medias) {
        co_return std::unexpected(std::string("unable to find project for media recovery"));
    }
    const fs::path medias_folder = metadata.path / "medias";
    std::error_code error;
    // The error_code overload does not throw: a missing or unreadable folder simply gives false
    // and ends in the message below. Without this check, each media would be marked as having no
    // file.
    if (!fs::is_directory(medias_folder, error)) {
        co_return std::unexpected("Medias folder not found in path: " + medias_folder.string());
    }
    quorel_log::info(kTarget, "Found {} medias, mapping locations", medias->size());

    // The result comes back through shared state because the job itself returns only success or an
    // error text. The closure owns the id, folder and medias it works on, so it depends on nothing
    // in this frame.
    auto located = std::make_shared<LocatedMedias>();
    auto job = [located, project_id = metadata.id, medias_folder,
                medias = std::move(*medias)]() -> std::expected<void, std::string> {
        *located = locate_media_files(project_id, medias_folder, medias);
        return {};
    };
    CO_TRY(co_await run_blocking(std::move(job)));
    // Sent in the order they were made: for a damaged media the location goes first and the error
    // status second.
    for (auto& command : located->commands) {
        auto sent = co_await actor.commands.send(std::move(command));
        if (!sent) {
            co_return std::unexpected(std::string(sent.error().message()));
        }
    }
    if (located->corrupted.empty()) {
        co_return std::expected<void, std::string>();
    }
    quorel_log::warn(kTarget, "Found {} corrupted medias, attempting recovery...", located->corrupted.size());
    // The ids are copied, as the recovery loop below still needs the list. The lambda is a plain
    // function returning a coroutine that takes its arguments by value, so each check owns what it
    // reads.
    auto check = [store = actor.store, project_id = metadata.id, ids = located->corrupted]() {
        return locations_shown(store, project_id, ids);
    };
    auto waited = co_await util::wait::wait_until(kLocationWaitTimeout, std::move(check));
    // A failed wait is logged and does not stop the work: recovery is requested for the corrupted
    // medias all the same.
    if (!waited) {
        quorel_log::error(kTarget, "Error while waiting for medias to be resolved: {}", waited.error());
    }
    for (const auto& media_id : located->corrupted) {
        // Named copies are moved into the call instead of temporaries inside the co_await
        // expression, which g++ 12 relocates bitwise.
        std::string project_id = metadata.id;
        std::string id = media_id;
        CO_TRY(co_await actor.recovery.request_recovery(std::move(project_id), std::move(id)));
    }
    co_return std::expected<void, std::string>();
}

boost::asio::awaitable<void> run(MediaActor actor) {
    for (;;) {
        auto request = co_await actor.receiver.recv();
        if (!request) {
            co_return;
        }
        // A reference into request, which stays alive in this frame until the next turn of the
        // loop, so it holds across the co_await. A failed project is logged and the loop goes on
        // to the next request.
        const auto& metadata = std::get<request::ResolveMedias>(*request).project;
        auto resolved = co_await resolve_medias(actor, metadata);
        if (!resolved) {
            quorel_log::error(kTarget, "Error resolving medias: {}", resolved.error());
        }
    }
}

// Why a file that should be complete cannot be used: it cannot be opened,
// or it ends well before the duration its recording reported (a file cut
// short). Such a media would otherwise play and export its missing part as
// a blank picture or silence.
std::optional<std::string> damage_of(const fs::path& file, const quorel_store::Media& media) {
    // The text ends up in the log and in the media's error status, so bytes that are not valid
    // UTF-8 are replaced for display; the decoder is given the path itself.
    const std::string shown = quorel_sys::to_utf8_lossy(file.native());
    auto decoder = quorel_decode::create_decoder(quorel_decode::DecoderOptions{.path = file.string()});
    if (!decoder) {
        return "The recording " + shown + " cannot be read: " + decoder.error().message;
    }
    auto duration = (*decoder)->duration();
    if (!duration) {
        return "The recording " + shown + " cannot be read: " + duration.error().message;
    }
    // 0 is a container that gives no duration: nothing to compare.
    const double lasts = quorel_time::seconds(*duration);
    // With a reported 10.0 s, a file of 9.6 s passes (9.6 + 0.5 = 10.1), while one of 9.4 s is cut
    // short (9.9 < 10.0). A media with no reported duration is not compared.
    if (media.duration && lasts > 0.0 && lasts + kDurationTolerance < *media.duration) {
        return fmt::format("The recording {} is cut short: it lasts {:.2f} s of {:.2f} s", shown, lasts,
                           *media.duration);
    }
    return std::nullopt;
}

}  // namespace

std::expected<fs::path, std::string> find_media_file(std::string_view media_id, const fs::path& medias_folder) {
    // Checked before any path is built: the id may come from a command.
    if (!project::is_made_id(media_id)) {
        std::string shown;
        quorel_json::debug_string(shown, media_id);
        return std::unexpected("The media id " + shown + " is not one the program makes: no file is looked for");
    }
    // Builds medias_folder / id + extension for each candidate. A file system error counts as no
    // file, so the search moves on to the next extension.
    for (std::string_view extension : kExtensions) {
        fs::path candidate = medias_folder / (std::string(media_id) + std::string(extension));
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) {
            return candidate;
        }
    }
    return std::unexpected("No media file found for media: " + std::string(media_id));
}

// Runs on the blocking pool, as it opens files. A media yields one command, or two when it is
// damaged, and at most one entry in corrupted; one media's failure does not stop the others.
LocatedMedias locate_media_files(const std::string& project_id, const fs::path& medias_folder,
                                 const std::vector<quorel_store::Media>& medias) {
    LocatedMedias located;
    for (const auto& media : medias) {
        auto file = find_media_file(media.id, medias_folder);
        // Without a file there is nothing to recover from, so the media gets an error status and
        // is kept out of corrupted.
        if (!file) {
            quorel_log::error(kTarget, "Error finding media file for media: {}, error: {}", media.id, file.error());
            quorel_store::CommandKind kind{
                quorel_store::CommandKind::MediaStatusUpdate{quorel_store::MediaStatus::Error{file.error()}}};
            located.commands.push_back(media_command(std::move(kind), project_id, std::string(media.id)));
            continue;
        }
        quorel_log::info(kTarget, "Found media file for media: {}, path: {}", media.id, file->string());
        // Sent whatever the media's status: for corrupted medias, this location is what
        // locations_shown waits for.
        quorel_store::CommandKind kind{
            quorel_store::CommandKind::MediaLocationUpdate{quorel_sys::to_utf8_lossy(file->native())}};
        located.commands.push_back(media_command(std::move(kind), project_id, std::string(media.id)));
        // Only a Ready media is opened and measured, since its file should be complete. Damage
        // marks it as Error without adding it to corrupted in this pass.
        if (media.status.holds<quorel_store::MediaStatus::Ready>()) {
            if (auto damage = damage_of(*file, media)) {
                quorel_log::error(kTarget, "Damaged media file for media: {}, error: {}", media.id, *damage);
                quorel_store::CommandKind marked{
                    quorel_store::CommandKind::MediaStatusUpdate{quorel_store::MediaStatus::Error{std::move(*damage)}}};
                located.commands.push_back(media_command(std::move(marked), project_id, std::string(media.id)));
            }
            continue;
        }
        // A media that ended in error with its file there (its writing
        // stopped, a full disk) is recovered from what the file holds, as
        // one whose recording or repair was interrupted.
        if (media.status.holds<quorel_store::MediaStatus::Recording>() ||
            media.status.holds<quorel_store::MediaStatus::Recovering>() ||
            media.status.holds<quorel_store::MediaStatus::Error>()) {
            located.corrupted.emplace_back(media.id);
        }
    }
    return located;
}

MediaActorHandle spawn(const quorel_async::Executor& executor, project::Store store, task::TaskActor tasks,
                       recovery::RecoveryActorHandle recovery, CommandSender commands) {
    auto [sender, receiver] = quorel_async::mpsc::channel<MediaActorRequest>(kRequestCapacity);
    // The store pointer is copied here and moved into the actor on the next line, so this order
    // must stay. The resources are shared and const: resource requests read them directly and do
    // not pass through the actor's channel.
    auto resources = std::make_shared<const MediaResources>(MediaResources{store, std::move(tasks)});
    MediaActor actor{std::move(store), std::move(commands), std::move(recovery), std::move(receiver)};
    quorel_async::spawn(executor, run(std::move(actor)));
    return MediaActorHandle(std::move(sender), std::move(resources));
}

}  // namespace quorel::process::main::runtime::actors::media

QUOREL_MPSC_INSTANTIATE(quorel::process::main::runtime::actors::media::MediaActorRequest);
