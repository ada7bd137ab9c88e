// The medias waiting for a transcript: microphone segments of the scene
// timelines whose media has not succeeded nor been cancelled.

#include <gtest/gtest.h>

#include "quorel/process/main/runtime/actors/transcription/selection.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store_core/lookups.hpp"

namespace {

namespace transcription = quorel::process::main::runtime::actors::transcription;
using quorel_store::TranscriptionStatus;

// Shorthand for a timeline segment. The defaults describe a microphone recording, so {"c_none"} is
// enough for the usual case; the microphone flag has no effect when audio is false.
struct Segment {
    std::string clip_id;
    bool microphone = true;
    bool audio = true;
};

// Builds project "p1" with one scene and one take. A media "x" gets the clip "c_x", and segments
// name clips by that id. The ids are not checked, so a test can point a segment at a clip that
// does not exist.
quorel_store::Project project_with(const std::vector<std::pair<std::string, std::optional<TranscriptionStatus>>>& medias,
                                   const std::vector<Segment>& segments) {
    auto project = quorel_store_core::default_project();
    project.id = "p1";
    // Leaves "s1" as the only scene, so no segment from the default project can reach the
    // selection.
    project.scenes.clear();
    quorel_store::Scene scene;
    scene.id = "s1";
    quorel_store::Take take;
    take.id = "t1";
    for (const auto& [id, status] : medias) {
        quorel_store::Media media;
        media.id = id;
        media.transcription_status = status;
        project.medias.emplace(id, media);
        quorel_store::Clip clip;
        clip.id = "c_" + id;
        clip.media = id;
        take.clips.emplace(clip.id, clip);
    }
    // A clip whose media is not in the project. It is part of each project built here but matters
    // only when a segment names "c_orphan".
    quorel_store::Clip orphan;
    orphan.id = "c_orphan";
    orphan.media = "deleted_media";
    take.clips.emplace(orphan.id, orphan);
    scene.takes.emplace(take.id, take);
    int n = 0;
    for (const auto& segment : segments) {
        quorel_store::SceneTimelineSegment record;
        // Numbered ids keep two segments of the same clip apart; emplace would drop the second if
        // they shared a key.
        record.id = "seg" + std::to_string(n++);
        if (segment.audio) {
            record.kind = quorel_store::SceneTimelineSegmentKind::AudioClip{
                "s1", "t1", segment.clip_id, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                segment.microphone ? std::optional(quorel_store::AudioContentKind::Microphone) : std::nullopt};
        } else {
            // The same clip shown as video, so that only the segment's kind differs from the audio
            // case.
            record.kind = quorel_store::SceneTimelineSegmentKind::VideoClip{"s1", "t1", segment.clip_id, 0, std::nullopt,
                                                                             std::nullopt};
        }
        scene.timeline.segments.emplace(record.id, record);
    }
    project.scenes.emplace(scene.id, scene);
    return project;
}

// Copies the ids out of the returned media pointers, so the result stays valid when the project
// passed in is a temporary.
std::vector<std::string> selected_ids(const quorel_store::Project& project) {
    std::vector<std::string> ids;
    for (const auto* media : transcription::pending_transcription_medias(project)) {
        ids.emplace_back(media->id);
    }
    return ids;
}

TEST(TranscriptionSelection, MicrophoneSegmentsWhoseMediaStillNeedsATranscript) {
    // One media for each state a transcription can be in here, including none at all; the ids name
    // the states.
    const std::vector<std::pair<std::string, std::optional<TranscriptionStatus>>> medias = {
        {"none", std::nullopt},
        {"pending", TranscriptionStatus{TranscriptionStatus::Pending{0.5}}},
        {"failed", TranscriptionStatus{TranscriptionStatus::Failed{"no speech"}}},
        {"success", TranscriptionStatus{TranscriptionStatus::Success{}}},
        {"cancelled", TranscriptionStatus{TranscriptionStatus::Cancelled{}}},
    };
    struct Case {
        std::string name;
        std::vector<Segment> segments;
        std::vector<std::string> expected;
    };
    // The first two cases use a media that would otherwise qualify, so the segment alone rules it
    // out. A pending or failed transcript is selected again. The last case pins that duplicates
    // are kept: two segments of one media yield it twice.
    const Case cases[] = {
        {"no audio segments", {{"c_none", true, false}}, {}},
        {"without content kind", {{"c_none", false}}, {}},
        {"by status",
         {{"c_none"}, {"c_pending"}, {"c_failed"}, {"c_success"}, {"c_cancelled"}},
         {"none", "pending", "failed"}},
        {"one media twice", {{"c_failed"}, {"c_failed"}}, {"failed", "failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(selected_ids(project_with(medias, c.segments)), c.expected);
    }
}

TEST(TranscriptionSelection, MissingClipsAndMediasAreLoggedAndSkipped) {
    auto& capture = quorel_log::testing::captured_log();
    // Drops earlier lines so that only the warnings of the selection below are counted.
    capture.take();
    // "c_deleted" has no clip and "c_orphan" has a clip without a media. The valid segment comes
    // last, which shows that the search goes on after both misses.
    auto project = project_with({{"none", std::nullopt}}, {{"c_deleted"}, {"c_orphan"}, {"c_none"}});
    EXPECT_EQ(selected_ids(project), std::vector<std::string>{"none"});
    std::vector<std::string> warnings;
    // Must come after the selection has run, since that is what writes the warnings.
    for (const auto& line : capture.take()) {
        if (line.target == "quorel::process::main::runtime::actors::transcription" &&
            line.level == quorel_log::Level::Warn) {
            warnings.push_back(line.message);
        }
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{"Clip c_deleted not found in project for transcription",
                                                  "Media deleted_media not found in project for transcription"}));
}

}  // namespace
