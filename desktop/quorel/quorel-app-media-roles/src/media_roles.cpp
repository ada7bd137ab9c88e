/*
 * Hands the media services' start functions and the media task kinds' run functions to the process
 * and task layers as plain tables of function pointers. The module's entry calls it before
 * `quorel::main`, so the tables are in place by the time a service or task is looked up.
 */
#include "quorel/media_roles.hpp"

#include "quorel/process/service/service.hpp"
#include "service/services/local_capture/handler.hpp"
#include "service/services/playback/playback.hpp"
#include "service/services/player/player.hpp"
#include "quorel/service/services/source_detect.hpp"
#include "tasks/check_permissions/check_permissions.hpp"
#include "tasks/compute_thumbnail/compute_thumbnail.hpp"
#include "tasks/compute_waveform/compute_waveform.hpp"
#include "quorel/tasks/export_recordings/export_recordings.hpp"
#include "quorel/tasks/export_video/run.hpp"
#include "quorel/tasks/recover_media/recover_media.hpp"
#include "tasks/request_permissions/request_permissions.hpp"
#include "quorel/tasks/source_thumbnail.hpp"
#include "quorel/tasks/tasks.hpp"
#include "quorel/tasks/transcribe_media.hpp"

namespace quorel {

void install_media_roles() {
    namespace services = service::services;
    // C++ wants these names in the struct's declaration order. A field left out still compiles and
    // takes its default.
    process::service::install_media_services(process::service::MediaServiceStarts{
        .local_capture = &services::local_capture::start,
        .player = &services::player::start,
        .playback = &services::playback::start,
        .source_detect = &services::source_detect::start,
    });
    // The bodies share one function type, so a kind paired with the wrong `run` would compile too:
    // keep both halves of a row in the same namespace. Static storage keeps the table valid after
    // this function returns.
    static constexpr tasks::RegisteredTask kBodies[] = {
        {tasks::export_video::ExportVideoTask::kKind, &tasks::export_video::run},
        {tasks::check_permissions::CheckPermissionsTask::kKind, &tasks::check_permissions::run},
        {tasks::request_permissions::RequestPermissionsTask::kKind, &tasks::request_permissions::run},
        {tasks::compute_waveform::ComputeWaveformTask::kKind, &tasks::compute_waveform::run},
        {tasks::compute_thumbnail::ComputeThumbnailTask::kKind, &tasks::compute_thumbnail::run},
        {tasks::recover_media::RecoverMediaTask::kKind, &tasks::recover_media::run},
        {tasks::export_recordings::ExportRecordingsTask::kKind, &tasks::export_recordings::run},
        {tasks::source_thumbnail::SourceThumbnailTask::kKind, &tasks::source_thumbnail::run},
        {tasks::transcribe_media::TranscribeMediaTask::kKind, &tasks::transcribe_media::run},
    };
    tasks::install_task_bodies(kBodies);
}

}  // namespace quorel
