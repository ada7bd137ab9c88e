#pragma once

// Defaults of a new project and read-only lookups of entities by their ids.
// A lookup stops at the first level that lacks its id and returns null.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quorel_store/model.hpp"
#include "quorel_store_core/resolve.hpp"

namespace quorel_store_core {

// The value a new or loading project starts from.
quorel_store::Project default_project();

const quorel_store::Project* find_project(const quorel_store::Root& root, std::string_view project_id);
const quorel_store::Scene* find_scene(const quorel_store::Root& root, std::string_view project_id,
                                      std::string_view scene_id);
const quorel_store::Take* find_take(const quorel_store::Root& root, std::string_view project_id,
                                    std::string_view scene_id, std::string_view take_id);
const quorel_store::Media* find_media(const quorel_store::Root& root, std::string_view project_id,
                                      std::string_view media_id);
const quorel_store::ProjectSource* find_project_source(const quorel_store::Root& root, std::string_view project_id,
                                                       std::string_view project_source_id);

const quorel_store::Take* find_take(const quorel_store::Project& project, std::string_view scene_id,
                                    std::string_view take_id);
const quorel_store::Clip* find_clip(const quorel_store::Project& project, std::string_view scene_id,
                                    std::string_view take_id, std::string_view clip_id);
const quorel_store::Media* find_media(const quorel_store::Project& project, std::string_view media_id);

// In `seq` order, ties by id.
std::vector<const quorel_store::Scene*> sorted_scenes(const quorel_store::Project& project);
std::vector<const quorel_store::ProjectSource*> sorted_sources(const quorel_store::Project& project);

// The project's resolution, for the renderers and exports.
std::expected<ResolvedTimeline, std::string> resolved_timeline(const quorel_store::Project& project);

}  // namespace quorel_store_core
