#include "quorel_store_core/reduce.hpp"

#include <utility>

namespace quorel_store_core {
namespace {

using quorel_store::GenericCommand;

template <typename Map>
const typename Map::mapped_type* find(const Map& map, const std::string* id) {
    if (id == nullptr) {
        return nullptr;
    }
    auto found = map.find(*id);
    return found == map.end() ? nullptr : &found->second;
}

}  // namespace

// The domain reducers of the store logic (root, app, activity, notification,
// recorder, capture, settings, feedback reporting, project, playback,
// project source, media, take, project loading session) run at their places
// in this walk; each ends by running the walk below its record. Until one
// exists, its step goes straight on to the walk below.

std::expected<Patches, std::string> handle_command(const quorel_store::Root& root, const GenericCommand& command) {
    Patches patches;
    if (auto reduced = reduce_root_domains(root, command, patches); !reduced.has_value()) {
        return std::unexpected(std::move(reduced.error()));
    }
    return patches;
}

ReduceResult reduce_root_domains(const quorel_store::Root& root, const GenericCommand& command, Patches& patches) {
    if (auto reduced = reduce_app_domains(root.app, root, command, patches); !reduced.has_value()) {
        return reduced;
    }
    if (!command.scope.has_value()) {
        return {};
    }
    const quorel_store::Scope& scope = *command.scope;
    if (const std::string* project_id = scope.project_id(); project_id != nullptr) {
        if (const auto* project = find(root.projects, project_id)) {
            if (auto reduced = reduce_project_domains(*project, root, *project_id, command, patches);
                !reduced.has_value()) {
                return reduced;
            }
        }
    }
    return {};
}

ReduceResult reduce_app_domains(const quorel_store::App& app, const quorel_store::Root& root,
                                const GenericCommand& command, Patches& patches) {
    (void)app;
    (void)root;
    (void)command;
    (void)patches;
    // A source has no reducer: the walk ends there without a patch.
    return {};
}

ReduceResult reduce_project_domains(const quorel_store::Project& project, const quorel_store::Root& root,
                                    const std::string& project_id, const GenericCommand& command, Patches& patches) {
    (void)root;
    if (!command.scope.has_value()) {
        return {};
    }
    const quorel_store::Scope& scope = *command.scope;
    if (const auto* scene = find(project.scenes, scope.scene_id())) {
        const quorel_store::SceneScope scene_scope{project_id, *scope.scene_id()};
        if (auto reduced = reduce_scene(*scene, scene_scope, command, patches); !reduced.has_value()) {
            return reduced;
        }
    }
    return {};
}

ReduceResult reduce_scene_domains(const quorel_store::Scene& scene, const quorel_store::SceneScope& scope,
                                  const GenericCommand& command, Patches& patches) {
    // The timeline and its segments have no reducer: nothing to do there.
    if (!command.scope.has_value()) {
        return {};
    }
    const quorel_store::Scope& command_scope = *command.scope;
    const std::string* take_id = command_scope.take_id();
    if (const auto* take = find(scene.takes, take_id)) {
        return reduce_take_domains(*take, quorel_store::TakeScope{scope.project_id, scope.scene_id, *take_id}, command,
                                   patches);
    }
    return {};
}

ReduceResult reduce_take_domains(const quorel_store::Take& take, const quorel_store::TakeScope& scope,
                                 const GenericCommand& command, Patches& patches) {
    // Clips have no reducer.
    (void)take;
    (void)scope;
    (void)command;
    (void)patches;
    return {};
}

ReduceResult reduce_scene(const quorel_store::Scene& scene, const quorel_store::SceneScope& scope,
                          const GenericCommand& command, Patches& patches) {
    return reduce_scene_domains(scene, scope, command, patches);
}

}  // namespace quorel_store_core
