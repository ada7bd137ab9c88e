#pragma once

// The body of the "export_recordings" task kind: a new folder inside the
// chosen one with the recordings of the takes on the scene timelines, one
// file per take and source, named after the scene, the take and the sources
// ("S2_T1_Front_Cam_USB_Mic.mp4"); on request a take's camera (else its
// first video) and microphone (else its first audio) are joined into one
// file. Each file is muxed on the blocking pool, one after the other; the
// body never touches the store.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorel_muxer/muxer.hpp"
#include "quorel_store/model.hpp"
#include "quorel_task/context.hpp"

namespace quorel::tasks::export_recordings {

// One output file.
struct RecordingExportGroup {
    // Whose names form the file name: for a joined take the video's source,
    // then the audio's.
    std::vector<const quorel_store::ProjectSource*> sources;
    std::optional<quorel_muxer::MuxInput> audio;
    std::optional<quorel_muxer::MuxInput> video;
    const quorel_store::Scene* scene = nullptr;
    const quorel_store::Take* take = nullptr;
    // 1-based, among all scenes in `seq` order and all takes of the scene by
    // `started_at`, placed on the timeline or not.
    std::size_t scene_number = 0;
    std::size_t take_number = 0;
};

// The groups of the takes placed on their scene timelines, in scene and take
// order; a clip whose source or media is missing, or whose media has no
// location, is left out.
std::vector<RecordingExportGroup> build_groups(const quorel_store::Project& project, bool merge_audio_and_video);

// The groups' file names, in their order. Groups that would share a name get
// "_2", "_3", … before the extension, so no file overwrites another.
std::vector<std::string> file_names(const std::vector<RecordingExportGroup>& groups);

// What `mux` gets for a group: a hardware encoder is asked for only for a
// group with a video part, when `Hardware` is preferred.
quorel_muxer::MuxOptions mux_options(const RecordingExportGroup& group, std::string output_path,
                                     quorel_store::VideoEncoderKind preferred_video_encoder);

// Updates: `Progress` from 0 to 1, group i of n covering [i/n, (i+1)/n].
// The files are written into a hidden folder beside the export's, renamed to
// it once all are complete. Cancellation is honoured while a group is
// muxed: that mux stops before its next sample, and the hidden folder is
// removed, as after a failure. A recording whose file is missing fails the
// export before anything is muxed, naming it.
boost::asio::awaitable<quorel_task::RunResult> run(std::shared_ptr<quorel_task::TaskContext> context,
                                                   quorel_task::SharedRequest request);

}  // namespace quorel::tasks::export_recordings
