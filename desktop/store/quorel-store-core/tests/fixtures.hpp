/*
 * Builders that pair each patch with the scope it applies to and assemble states from the model's
 * initial values, so that a test spells out only what it checks. They share no state: each call
 * returns a fresh value.
 */
#pragma once

// Small states and patches shared by the store core's tests.

#include <string>
#include <vector>

#include "quorel_store/model_patches.hpp"

namespace quorel_store_core::testing {

inline quorel_store::GenericPatch font_size_patch(double size) {
    quorel_store::TeleprompterPatch patch;
    patch.font_size = size;
    return {quorel_store::PatchKind{std::move(patch)}, quorel_store::Scope{quorel_store::TeleprompterScope{}}};
}

inline quorel_store::GenericPatch project_name_patch(std::string project_id, std::string name) {
    quorel_store::ProjectPatch patch;
    patch.name = std::move(name);
    return {quorel_store::PatchKind{std::move(patch)},
            quorel_store::Scope{quorel_store::ProjectScope{std::move(project_id)}}};
}

// A patch the state refuses as a whole: a list position out of range.
inline quorel_store::GenericPatch refused_patch(std::string project_id) {
    // The patch is well formed and its scope may name an existing project; only the position makes
    // it fail. That lets a test reach the refusal itself rather than a missing project.
    quorel_store::ProjectPatch patch;
    patch.timeline_selection_lremove.push_back(99);
    return {quorel_store::PatchKind{std::move(patch)},
            quorel_store::Scope{quorel_store::ProjectScope{std::move(project_id)}}};
}

inline quorel_store::Project project(std::string id) {
    quorel_store::Project value = quorel_store::Project::initial();
    value.id = std::move(id);
    value.name = "Project";
    return value;
}

// A project holding one scene with one take.
inline quorel_store::Root root_with_scene(const std::string& project_id, const std::string& scene_id,
                                          const std::string& take_id) {
    quorel_store::Root root = quorel_store::Root::initial();
    quorel_store::Project value = project(project_id);
    quorel_store::Scene scene;
    scene.id = scene_id;
    // "O" is the middle digit that key generation picks for an empty list, here without a random
    // suffix, so the key is predictable and leaves room on both sides.
    scene.seq = quorel_store::LSeq{"O"};
    scene.name = "Intro";
    quorel_store::Take take;
    take.id = take_id;
    take.started_at = 1.0;
    // The map key and the `id` field are given the same text at each level, so looking up by key
    // and reading the field agree.
    scene.takes.emplace(take_id, take);
    value.scenes.emplace(scene_id, scene);
    root.projects.emplace(project_id, value);
    return root;
}

}  // namespace quorel_store_core::testing
