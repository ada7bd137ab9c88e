/*
 * Finds projects, scenes, takes, clips, medias and sources by id, starting from the root or from a
 * project. A path is followed one map at a time, and the first id that is missing ends it with
 * null, so a caller cannot tell which step failed. The results are pointers into the data passed
 * in, not copies; they must not be used after that data is gone. The sorted lists and the resolved
 * timeline are handed on from shared helpers.
 */
#include "quorel_store_core/lookups.hpp"

#include "quorel_store_core/sequence.hpp"

namespace quorel_store_core {
namespace {

// Works for any map here that can be searched by a string_view, so no string is built for a
// lookup. An empty map answers null without a search.
template <typename Map>
const typename Map::mapped_type* lookup(const Map& map, std::string_view id) {
    if (map.empty()) {
        return nullptr;
    }
    auto found = map.find(id);
    return found == map.end() ? nullptr : &found->second;
}

}  // namespace

quorel_store::Project default_project() {
    // The model's initial project holds exactly the defaults a new project
    // starts from: paused playback, a 1920x1080 "youtube" target, nothing open.
    return quorel_store::Project::initial();
}

const quorel_store::Project* find_project(const quorel_store::Root& root, std::string_view project_id) {
    return lookup(root.projects, project_id);
}

const quorel_store::Scene* find_scene(const quorel_store::Root& root, std::string_view project_id,
                                      std::string_view scene_id) {
    const auto* project = find_project(root, project_id);
    return project == nullptr ? nullptr : lookup(project->scenes, scene_id);
}

// Finds the project, then leaves the scene and take steps to the overload that takes a project.
const quorel_store::Take* find_take(const quorel_store::Root& root, std::string_view project_id,
                                    std::string_view scene_id, std::string_view take_id) {
    const auto* project = find_project(root, project_id);
    return project == nullptr ? nullptr : find_take(*project, scene_id, take_id);
}

const quorel_store::Media* find_media(const quorel_store::Root& root, std::string_view project_id,
                                      std::string_view media_id) {
    const auto* project = find_project(root, project_id);
    return project == nullptr ? nullptr : lookup(project->medias, media_id);
}

const quorel_store::ProjectSource* find_project_source(const quorel_store::Root& root, std::string_view project_id,
                                                       std::string_view project_source_id) {
    const auto* project = find_project(root, project_id);
    return project == nullptr ? nullptr : lookup(project->sources, project_source_id);
}

const quorel_store::Take* find_take(const quorel_store::Project& project, std::string_view scene_id,
                                    std::string_view take_id) {
    const auto* scene = lookup(project.scenes, scene_id);
    return scene == nullptr ? nullptr : lookup(scene->takes, take_id);
}

// Clip ids are looked up inside their take, so all three ids are needed to reach one.
const quorel_store::Clip* find_clip(const quorel_store::Project& project, std::string_view scene_id,
                                    std::string_view take_id, std::string_view clip_id) {
    const auto* take = find_take(project, scene_id, take_id);
    return take == nullptr ? nullptr : lookup(take->clips, clip_id);
}

const quorel_store::Media* find_media(const quorel_store::Project& project, std::string_view media_id) {
    return lookup(project.medias, media_id);
}

// The vector belongs to the caller, but the scenes it points to still belong to the project.
std::vector<const quorel_store::Scene*> sorted_scenes(const quorel_store::Project& project) {
    return sorted_by_sequence(project.scenes);
}

std::vector<const quorel_store::ProjectSource*> sorted_sources(const quorel_store::Project& project) {
    return sorted_by_sequence(project.sources);
}

// A failure is returned as the error text, unchanged. Regions and scene spans in the result point
// at segments and scenes, so keep the project alive while using it.
std::expected<ResolvedTimeline, std::string> resolved_timeline(const quorel_store::Project& project) {
    return resolve_timeline(project);
}

}  // namespace quorel_store_core
