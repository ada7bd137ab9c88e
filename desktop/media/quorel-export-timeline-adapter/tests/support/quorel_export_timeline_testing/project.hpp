/*
 * Assembles a store project in memory, starting from the store's default one, through calls that
 * each return the builder so that they chain. Entries are keyed by id, and adding an id again
 * replaces the earlier entry. A scene has to be added before clips or segments are put in it,
 * because those calls look it up and do not create it, while a take appears with its first clip.
 * The segment calls each build their kind and pass it to one private method that fills in the
 * rest.
 */
#pragma once

// Projects for the timeline export's tests: sources, medias, scenes, takes
// with their clips, and clip segments, added by id.

#include <optional>
#include <string>
#include <utility>

#include "quorel_store/model.hpp"
#include "quorel_store_core/lookups.hpp"

namespace quorel_export_timeline::testing {

// The default take id is the same as that of `ProjectBuilder::clip`, so a test with one take per
// scene need not name it.
struct ClipSegment {
    std::string id;
    double start = 0.0;
    double duration = 1.0;
    std::string scene_id;
    std::string take_id = "t";
    std::string clip_id;
    double clip_start = 0.0;
    std::optional<std::string> group;
};

class ProjectBuilder {
public:
    explicit ProjectBuilder(std::string name) {
        project_.id = "p";
        project_.name = std::move(name);
    }

    ProjectBuilder& source(std::string id, std::string name) {
        quorel_store::ProjectSource source;
        source.id = id;
        source.name = std::move(name);
        // The record took its copy of the id above, so the key can take the original, and the two
        // agree.
        project_.sources.insert_or_assign(std::move(id), std::move(source));
        return *this;
    }

    // The source id is stored without a lookup: neither the default "src" nor any other name adds
    // a source.
    ProjectBuilder& media(std::string id, std::optional<std::string> location, std::optional<double> duration,
                          std::string project_source = "src") {
        quorel_store::Media media;
        media.id = id;
        media.location = std::move(location);
        media.duration = duration;
        media.project_source = std::move(project_source);
        media.status = quorel_store::MediaStatus{quorel_store::MediaStatus::Ready{}};
        project_.medias.insert_or_assign(std::move(id), std::move(media));
        return *this;
    }

    // Scenes are ordered by `seq`, whatever their ids.
    ProjectBuilder& scene(std::string id, std::string seq) {
        quorel_store::Scene scene;
        scene.id = id;
        scene.seq = quorel_store::LSeq{std::move(seq)};
        project_.scenes.insert_or_assign(std::move(id), std::move(scene));
        return *this;
    }

    ProjectBuilder& clip(const std::string& scene_id, std::string clip_id, std::string media_id,
                         double start_offset = 0.0, const std::string& take_id = "t") {
        // `at` needs the scene to be there, while `[]` makes the take on its first clip; that new
        // take has no id until the next line sets it.
        auto& take = project_.scenes.at(scene_id).takes[take_id];
        take.id = take_id;
        quorel_store::Clip clip;
        clip.id = clip_id;
        clip.media = std::move(media_id);
        clip.start_offset = start_offset;
        take.clips.insert_or_assign(std::move(clip_id), std::move(clip));
        return *this;
    }

    // In the timeline of `in_scene` (by default the scene the segment's clip lies in).
    ProjectBuilder& video(ClipSegment segment, std::optional<quorel_store::VideoContentKind> content_kind,
                          std::optional<std::string> in_scene = std::nullopt) {
        // With `scene_id` "a" and `in_scene` "b", the segment stands in b's timeline and still
        // refers to a clip of a.
        const std::string scene = in_scene.value_or(segment.scene_id);
        auto kind = quorel_store::SceneTimelineSegmentKind{quorel_store::SceneTimelineSegmentKind::VideoClip{
            segment.scene_id, segment.take_id, segment.clip_id, segment.clip_start, std::nullopt, content_kind}};
        return add(scene, segment, std::move(kind));
    }

    ProjectBuilder& audio(ClipSegment segment, std::optional<std::string> in_scene = std::nullopt) {
        const std::string scene = in_scene.value_or(segment.scene_id);
        auto kind = quorel_store::SceneTimelineSegmentKind{quorel_store::SceneTimelineSegmentKind::AudioClip{
            segment.scene_id, segment.take_id, segment.clip_id, segment.clip_start, std::nullopt, std::nullopt,
            std::nullopt, std::nullopt, quorel_store::AudioContentKind::Microphone}};
        return add(scene, segment, std::move(kind));
    }

    // A layout segment, which gives an otherwise empty scene its length.
    ProjectBuilder& layout(const std::string& scene_id, std::string id, double start, double duration) {
        // Take and clip ids keep their defaults here, since `add` reads only the id, times and
        // group.
        ClipSegment segment{std::move(id), start, duration, scene_id};
        return add(scene_id, segment,
                   quorel_store::SceneTimelineSegmentKind{quorel_store::SceneTimelineSegmentKind::Layout{}});
    }

    const quorel_store::Project& project() const { return project_; }

private:
    ProjectBuilder& add(const std::string& scene_id, const ClipSegment& clip, quorel_store::SceneTimelineSegmentKind kind) {
        quorel_store::SceneTimelineSegment segment;
        segment.id = clip.id;
        segment.start = clip.start;
        segment.duration = clip.duration;
        segment.group = clip.group;
        segment.kind = std::move(kind);
        // Video, audio and layout segments of a scene share this one container, so an id used for
        // two kinds keeps just the later one.
        project_.scenes.at(scene_id).timeline.segments.insert_or_assign(clip.id, std::move(segment));
        return *this;
    }

    quorel_store::Project project_ = quorel_store_core::default_project();
};

}  // namespace quorel_export_timeline::testing
