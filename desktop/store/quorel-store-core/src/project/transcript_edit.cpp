// Changing the text of the transcriptions under a range.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorel_interval_utils/fixed_time.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/patch_builders.hpp"
#include "quorel_store_core/transcription.hpp"
#include "timeline_edits.hpp"

namespace quorel_store_core::project_edits {
namespace {

// One stretch of a media under the edited range.
struct TranscriptPiece {
    // Two pieces with the same media pointer are edits to one transcription, and
    // change_text_transcript merges them by comparing this pointer. It points into the project, as
    // does the transcription below, so the project must outlive the piece.
    const quorel_store::Media* media = nullptr;
    const quorel_store::Transcription* transcription = nullptr;
    // The covered stretch in project ticks, already cut to the edited range.
    std::int64_t start = 0;
    std::int64_t end = 0;
    // The same stretch on the media's own clock, also in ticks. It is as long as the timeline
    // stretch, because one tick of timeline is one tick of media here.
    std::int64_t media_start = 0;
    std::int64_t media_end = 0;
};

template <typename Clip>
const Clip* clip_kind(const SceneTimelineSegment& segment) {
    return segment.kind.get_if<Clip>();
}

// The piece of the range that a selected clip segment of the scene covers,
// with where it lies in the clip's media, when that media has a transcription.
ReduceResult add_piece(const Project& project, const SceneSpan& span, std::string_view segment_id,
                       const SceneTimelineSegment& segment, std::int64_t range_start, std::int64_t range_end,
                       std::vector<TranscriptPiece>& pieces) {
    // Both clip kinds carry the same three ids and a start, so these are filled from whichever
    // kind matches and the lookup below is written once.
    const quorel_store::Id* clip_scene = nullptr;
    const quorel_store::Id* clip_take = nullptr;
    const quorel_store::Id* clip_id = nullptr;
    double clip_start = 0.0;
    if (const auto* video = clip_kind<SceneTimelineSegmentKind::VideoClip>(segment)) {
        clip_scene = &video->scene_id, clip_take = &video->take_id, clip_id = &video->clip_id;
        clip_start = video->clip_start;
    } else if (const auto* audio = clip_kind<SceneTimelineSegmentKind::AudioClip>(segment)) {
        clip_scene = &audio->scene_id, clip_take = &audio->take_id, clip_id = &audio->clip_id;
        clip_start = audio->clip_start;
    } else {
        // Other segment kinds add no piece and are no error, so a selection may mix them with
        // clips.
        return {};
    }
    const quorel_store::Clip* clip = nullptr;
    if (auto found_scene = project.scenes.find(*clip_scene); found_scene != project.scenes.end()) {
        if (auto take = found_scene->second.takes.find(*clip_take); take != found_scene->second.takes.end()) {
            if (auto found = take->second.clips.find(*clip_id); found != take->second.clips.end()) {
                clip = &found->second;
            }
        }
    }
    // A dangling clip or media reference is logged and skipped instead of refused, so the
    // remaining pieces still share out the text.
    if (clip == nullptr) {
        quorel_log::warn(kProjectTarget, "Clip not found for in transcript change text operation: {}", segment_id);
        return {};
    }
    auto media = project.medias.find(clip->media);
    if (media == project.medias.end()) {
        quorel_log::warn(kProjectTarget, "Media not found for in transcript change text operation: {}", clip->media);
        return {};
    }
    const auto& status = media->second.transcription_status;
    const auto* success = status.has_value() ? status->get_if<quorel_store::TranscriptionStatus::Success>() : nullptr;
    // A media whose transcription is absent or has not succeeded is passed over without a log line
    // and takes no share of the text.
    if (success == nullptr) {
        return {};
    }
    auto local_start = quorel_interval_utils::fixed_from_secs(segment.start);
    auto local_end = quorel_interval_utils::fixed_from_secs(segment.start + segment.duration);
    auto offset = quorel_interval_utils::fixed_from_secs(clip->start_offset + clip_start);
    // Unlike a missing clip, a time that cannot be converted refuses the whole edit.
    if (!local_start.has_value() || !local_end.has_value() || !offset.has_value()) {
        return refusal(fmt::format("Segment {}: Time is not a finite number", segment_id));
    }
    // Segment times count from the start of their scene. Adding the scene's start puts them on the
    // same axis as the range.
    const std::int64_t absolute_start = *local_start + span.start;
    const std::int64_t absolute_end = *local_end + span.start;
    TranscriptPiece piece{&media->second, &success->transcription, std::max(range_start, absolute_start),
                          std::min(absolute_end, range_end)};
    // The media position moves on by as much as the range cuts off the front. With a scene at
    // 1000, a segment at 200 to 800, an offset of 50 and a range of 1500 to 3000, the segment lies
    // at 1200 to 1800, the piece at 1500 to 1800, and the media stretch is 350 to 650.
    piece.media_start = *offset + (piece.start - absolute_start);
    piece.media_end = piece.media_start + (piece.end - piece.start);
    pieces.push_back(piece);
    return {};
}

}  // namespace

// Works in three passes: collect the pieces under the range, split the text over them, then change
// one transcription after another. Patches are written only after every step that can refuse has
// passed, so a refusal adds none.
ReduceResult change_transcript_text(const Frame& frame, const TimelineRange& range,
                                    const std::vector<TimelineSelection>& selection, const std::string& new_text) {
    const Project& project = frame.project;
    auto edit = range_edit(project, range, selection);
    if (!edit.has_value()) {
        return refusal(std::move(edit.error()));
    }
    const std::int64_t range_start = edit->start;
    const std::int64_t range_end = edit->end;
    std::vector<TranscriptPiece> pieces;
    for (const SceneSpan* span : edit->scenes) {
        const quorel_store::Scene& scene = *span->scene;
        for (const auto& [segment_id, segment] : scene.timeline.segments) {
            // The scene id must match as well as the segment id. A scene reached by the range
            // alone therefore adds nothing unless one of its segments is selected.
            const bool selected = std::any_of(selection.begin(), selection.end(), [&](const TimelineSelection& entry) {
                return entry.scene_id == scene.id && entry.segment_id == segment_id;
            });
            if (!selected) {
                continue;
            }
            if (auto added = add_piece(project, *span, segment_id, segment, range_start, range_end, pieces);
                !added.has_value()) {
                return added;
            }
        }
    }
    // Segments arrive in the order of their container, which need not be time order. The sort must
    // come before the split, since the parts are handed out by index and the text has to read
    // along the timeline. Pieces with equal starts keep the order they were found in.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const TranscriptPiece& a, const TranscriptPiece& b) { return a.start < b.start; });
    std::vector<double> durations;
    durations.reserve(pieces.size());
    for (const TranscriptPiece& piece : pieces) {
        durations.push_back(quorel_interval_utils::fixed_to_secs(piece.end) -
                            quorel_interval_utils::fixed_to_secs(piece.start));
    }
    auto parts = weighted_split(new_text, durations);
    if (!parts.has_value()) {
        return refusal(std::move(parts.error().message));
    }
    // Holds at most one entry for each media, with all changes made to it so far.
    std::vector<std::pair<const quorel_store::Media*, quorel_store::Transcription>> changed;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const TranscriptPiece& piece = pieces[i];
        auto earlier = std::find_if(changed.begin(), changed.end(),
                                    [&](const auto& entry) { return entry.first == piece.media; });
        // A second piece of the same media builds on the result of the first. Starting again from
        // the project's transcription would lose the earlier change, as the whole transcription is
        // written back.
        const quorel_store::Transcription* base = earlier != changed.end() ? &earlier->second : piece.transcription;
        auto transcription = change_text(TextChange{(*parts)[i], base, piece.media_start, piece.media_end});
        if (!transcription.has_value()) {
            return refusal(std::move(transcription.error().message));
        }
        // The old entry may go only now, because base pointed into it while change_text ran.
        if (earlier != changed.end()) {
            changed.erase(earlier);
        }
        changed.emplace_back(piece.media, std::move(*transcription));
    }
    for (auto& [media, transcription] : changed) {
        quorel_store::MediaPatchBuilder builder(quorel_store::MediaScope{frame.project_id, std::string(media->id)});
        builder.transcription_status(
            quorel_store::TranscriptionStatus{quorel_store::TranscriptionStatus::Success{std::move(transcription)}});
        std::move(builder).finish(frame.patches);
    }
    return {};
}
}  // namespace quorel_store_core::project_edits
