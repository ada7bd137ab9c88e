#pragma once

// The media actor: when a project has been created, opened or duplicated, it
// finds each media's file in the bundle's "medias" folder and writes its path
// into the store, gives a media whose file is missing an `Error` status, as
// it does a `Ready` media whose file cannot be opened or ends well before
// its recorded duration, and
// sends the medias whose recording or repair was interrupted (file present,
// status still `Recording` or `Recovering`) to the recovery actor. One
// project at a time; the disk checks run on the blocking pool.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/media/handle.hpp"
#include "quorel/process/main/runtime/actors/project/storage.hpp"
#include "quorel/process/main/runtime/actors/recovery/handle.hpp"
#include "quorel/process/main/runtime/actors/task/actor.hpp"
#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::media {

inline constexpr std::chrono::seconds kLocationWaitTimeout{2};

struct MediaResources {
    project::Store store;
    task::TaskActor tasks;
};

// Starts the actor on `executor`; its loop ends once every handle is gone.
MediaActorHandle spawn(const quorel_async::Executor& executor, project::Store store, task::TaskActor tasks,
                       recovery::RecoveryActorHandle recovery, CommandSender commands);

// The first of "<id>.mp4", ".mov", ".wav", ".m4a" in `medias_folder` that is a
// regular file (links followed), or "No media file found for media: <id>".
std::expected<std::filesystem::path, std::string> find_media_file(std::string_view media_id,
                                                                  const std::filesystem::path& medias_folder);

struct LocatedMedias {
    // "media.location.update" for a found file, "media.status.update" to
    // `Error` for a missing one, in the order of the medias; a `Ready` media
    // whose file is damaged gets both, its location first.
    std::vector<quorel_store::GenericCommand> commands;
    // The found medias still `Recording` or `Recovering`.
    std::vector<std::string> corrupted;
};

// Blocks on the file system.
LocatedMedias locate_media_files(const std::string& project_id, const std::filesystem::path& medias_folder,
                                 const std::vector<quorel_store::Media>& medias);

}  // namespace quorel::process::main::runtime::actors::media
