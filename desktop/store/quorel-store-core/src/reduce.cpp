/*
 * Turns one command into patches by walking the store from the root down, without changing the
 * state it reads. Each level first handles the commands that edit its own record, then passes the
 * command on to the records below it, where the ids in the command's scope pick the project,
 * loading session, notification, source, media, scene or take. Reducers that recognise a command
 * fill a patch builder and finish it into the one shared patch list, while the others leave the
 * list alone. An error at one level ends the walk and is handed back up unchanged.
 */
#include "quorel_store_core/reduce.hpp"

#include <cmath>
#include <utility>

#include "quorel_store/patch_builders.hpp"
#include "quorel_store_core/segment_changes.hpp"
#include "quorel_sys/try.hpp"

namespace quorel_store_core {
namespace {

using quorel_store::CommandKind;
using quorel_store::GenericCommand;

// Looks up an entry by an id that may be absent. A null id and an unknown id both give null, so
// callers can pass a scope's id straight in and test once. The result points into the map.
template <typename Map>
const typename Map::mapped_type* find(const Map& map, const std::string* id) {
    if (id == nullptr) {
        return nullptr;
    }
    auto found = map.find(*id);
    return found == map.end() ? nullptr : &found->second;
}

}  // namespace

// Owns the patch list for one command. On an error only the message is returned, so patches
// collected before the failure are dropped and a command takes effect whole or not at all.
std::expected<Patches, std::string> handle_command(const quorel_store::Root& root, const GenericCommand& command) {
    Patches patches;
    TRY(reduce_root(root, command, patches));
    return patches;
}

// Handles the commands that add, remove or replace records held directly by the root, then goes on
// to the domains. The root stays as it was before the command during the whole walk, since patches
// are only collected here.
ReduceResult reduce_root(const quorel_store::Root& root, const GenericCommand& command, Patches& patches) {
    const auto& kind = command.kind;
    if (const auto* open = kind.get_if<CommandKind::LogsDialogOpen>()) {
        quorel_store::RootPatchBuilder builder(root);
        builder.logs_dialog(quorel_store::LogsDialog{open->session_id});
        std::move(builder).finish(patches);
    } else if (kind.holds<CommandKind::LogsDialogClose>()) {
        quorel_store::RootPatchBuilder builder(root);
        builder.logs_dialog(std::nullopt);
        std::move(builder).finish(patches);
    } else if (const auto* create = kind.get_if<CommandKind::ProjectLoadingSessionCreate>()) {
        quorel_store::RootPatchBuilder builder(root);
        builder.project_loading_sessions_minsert(create->session.id, create->session);
        std::move(builder).finish(patches);
    } else if (kind.holds<CommandKind::ProjectLoadingSessionClose>()) {
        // The command carries no id of its own, so the session to remove comes from the scope. A
        // missing scope and a scope of another type are refused alike.
        const auto* scope =
            command.scope.has_value() ? command.scope->get_if<quorel_store::ProjectLoadingSessionScope>() : nullptr;
        if (scope == nullptr) {
            return std::unexpected(std::string("Expected a project loading session scope"));
        }
        quorel_store::RootPatchBuilder builder(root);
        builder.project_loading_sessions_mremove(scope->project_loading_session_id);
        std::move(builder).finish(patches);
    } else if (kind.holds<CommandKind::ProjectClose>()) {
        // The scope must be exactly a project scope. A scope for something inside the project does
        // not close it.
        const auto* scope = command.scope.has_value() ? command.scope->get_if<quorel_store::ProjectScope>() : nullptr;
        if (scope == nullptr) {
            return std::unexpected(std::string("Expected a project scope"));
        }
        quorel_store::RootPatchBuilder builder(root);
        builder.projects_mremove(scope->project_id);
        std::move(builder).finish(patches);
    } else if (const auto* project = kind.get_if<CommandKind::ProjectCreate>()) {
        // Checked before a builder exists, so a project with a number that is not finite never
        // reaches the patch list.
        if (auto finite = check_finite_project(project->project); !finite.has_value()) {
            return finite;
        }
        quorel_store::RootPatchBuilder builder(root);
        builder.projects_minsert(project->project.id, project->project);
        std::move(builder).finish(patches);
    } else if (const auto* account = kind.get_if<CommandKind::AccountUpdate>()) {
        quorel_store::RootPatchBuilder builder(root);
        builder.account(account->account);
        std::move(builder).finish(patches);
    } else if (const auto* settings = kind.get_if<CommandKind::SettingsUpdate>()) {
        quorel_store::RootPatchBuilder builder(root);
        builder.settings(settings->settings);
        std::move(builder).finish(patches);
    }
    // Runs after root-level commands too, so reducers further down can answer the same command.
    // They see the old root: a project closed above is still found there, and one newly created
    // under a fresh id is not.
    return reduce_root_domains(root, command, patches);
}

// The current recorder state is not read, because each command here brings the complete new value
// of one field.
ReduceResult reduce_recorder(const quorel_store::Recorder& /*recorder*/, const GenericCommand& command,
                             Patches& patches) {
    const auto& kind = command.kind;
    quorel_store::RecorderPatchBuilder builder;
    if (const auto* countdown = kind.get_if<CommandKind::RecorderCountdownUpdate>()) {
        builder.countdown(countdown->countdown);
    } else if (const auto* source = kind.get_if<CommandKind::RecorderMainPreviewSourceUpdate>()) {
        builder.main_preview_source(source->source);
    } else if (const auto* target = kind.get_if<CommandKind::RecorderActiveTargetUpdate>()) {
        builder.active_target(target->target);
    } else if (const auto* take = kind.get_if<CommandKind::RecorderActiveTakeUpdate>()) {
        builder.active_take(take->take);
    } else if (const auto* status = kind.get_if<CommandKind::RecorderStatusUpdate>()) {
        builder.status(status->status);
    } else {
        // Returning before finish leaves the patch list untouched for commands that are not the
        // recorder's. Without this branch an empty builder would be finished for every other
        // command.
        return {};
    }
    std::move(builder).finish(patches);
    return {};
}

// Sets one settings field for each command it knows. Replacing the settings as a whole is done in
// reduce_root.
ReduceResult reduce_settings(const quorel_store::Settings& settings, const GenericCommand& command,
                             Patches& patches) {
    const auto& kind = command.kind;
    quorel_store::SettingsPatchBuilder builder;
    if (kind.holds<CommandKind::SettingsShowTimelineDiagnosticsToggle>()) {
        // The one command here that depends on the current state: it carries no value, so the new
        // one is the opposite of what the settings hold.
        builder.show_timeline_diagnostics(!settings.show_timeline_diagnostics);
    } else if (const auto* sync = kind.get_if<CommandKind::SettingsUseSourceTimestampsSynchronizationUpdate>()) {
        builder.use_source_timestamps_synchronization(sync->use_source_timestamps_synchronization);
    } else if (const auto* quality = kind.get_if<CommandKind::SettingsPlaybackQualityUpdate>()) {
        builder.playback_quality(quality->playback_quality);
    } else if (const auto* labels = kind.get_if<CommandKind::SettingsShowFloatingRecorderLabelsUpdate>()) {
        builder.show_floating_recorder_labels(labels->show_floating_recorder_labels);
    } else if (const auto* grid = kind.get_if<CommandKind::SettingsShowRecorderPreviewGridUpdate>()) {
        builder.show_recorder_preview_grid(grid->show_recorder_preview_grid);
    } else if (const auto* transparency = kind.get_if<CommandKind::SettingsTeleprompterTransparencyUpdate>()) {
        // An absent value passes the check and is written as absent. Only a value that is present
        // must be finite, so NaN and infinity are refused.
        if (transparency->teleprompter_transparency.has_value() &&
            !std::isfinite(*transparency->teleprompter_transparency)) {
            return std::unexpected(std::string("teleprompter_transparency is not a finite number"));
        }
        builder.teleprompter_transparency(transparency->teleprompter_transparency);
    } else if (const auto* encoder = kind.get_if<CommandKind::SettingsPreferredVideoEncoderUpdate>()) {
        builder.preferred_video_encoder(encoder->preferred_video_encoder);
    } else {
        return {};
    }
    std::move(builder).finish(patches);
    return {};
}

// Reached only when the scope's session id was found in the root, so the patch is addressed with
// the id of the stored session.
ReduceResult reduce_project_loading_session(const quorel_store::ProjectLoadingSession& session,
                                            const GenericCommand& command, Patches& patches) {
    if (const auto* update = command.kind.get_if<CommandKind::ProjectLoadingSessionStatusUpdate>()) {
        quorel_store::ProjectLoadingSessionPatchBuilder builder(quorel_store::ProjectLoadingSessionScope{session.id});
        builder.status(update->status);
        std::move(builder).finish(patches);
    }
    return {};
}

// Offers the command to each domain in a fixed order, which is also the order of the patches. The
// domains up to feedback reporting need no scope, while projects and loading sessions are found
// through it.
ReduceResult reduce_root_domains(const quorel_store::Root& root, const GenericCommand& command, Patches& patches) {
    if (auto reduced = reduce_app(root.app, root, command, patches); !reduced.has_value()) {
        return reduced;
    }
    if (auto reduced = reduce_recorder(root.recorder, command, patches); !reduced.has_value()) {
        return reduced;
    }
    if (auto reduced = reduce_capture(root.capture, command, patches); !reduced.has_value()) {
        return reduced;
    }
    // The teleprompter, player and windows records have no reducer of their
    // own; the walk makes their patches itself.
    if (const auto* font = command.kind.get_if<CommandKind::TeleprompterFontSizeUpdate>()) {
        quorel_store::TeleprompterPatchBuilder builder;
        builder.font_size(font->font_size);
        std::move(builder).finish(patches);
    } else if (const auto* player = command.kind.get_if<CommandKind::PlayerUpdate>()) {
        quorel_store::PlayerPatchBuilder builder;
        // The three values go into one patch builder, so time, duration and status change
        // together.
        builder.time(player->time);
        builder.duration(player->duration);
        builder.status(player->status);
        std::move(builder).finish(patches);
    }
    if (auto reduced = reduce_settings(root.settings, command, patches); !reduced.has_value()) {
        return reduced;
    }
    if (const auto* window = command.kind.get_if<CommandKind::WindowsTeleprompterWindowUpdate>()) {
        quorel_store::WindowsPatchBuilder builder;
        builder.teleprompter_window(window->window);
        std::move(builder).finish(patches);
    }
    if (auto reduced = reduce_feedback_reporting(root.feedback_reporting, command, patches); !reduced.has_value()) {
        return reduced;
    }
    // Everything below is addressed by id, so a command without a scope is finished here. This is
    // a normal end and no error.
    if (!command.scope.has_value()) {
        return {};
    }
    const quorel_store::Scope& scope = *command.scope;
    if (const std::string* project_id = scope.project_id(); project_id != nullptr) {
        // An id that is not in the store is passed over without an error, and the walk goes on to
        // the loading sessions.
        if (const auto* project = find(root.projects, project_id)) {
            if (auto reduced = reduce_project(*project, root, *project_id, command, patches);
                !reduced.has_value()) {
                return reduced;
            }
        }
    }
    if (const auto* session = find(root.project_loading_sessions, scope.project_loading_session_id())) {
        return reduce_project_loading_session(*session, command, patches);
    }
    return {};
}

// Passes a command on below the app: first to the activity, which needs no scope, then to the one
// notification the scope names.
ReduceResult reduce_app_domains(const quorel_store::App& app, const quorel_store::Root& root,
                                const GenericCommand& command, Patches& patches) {
    if (auto reduced = reduce_activity(app.activity, root, command, patches); !reduced.has_value()) {
        return reduced;
    }
    // A source has no reducer: the walk ends there without a patch.
    if (!command.scope.has_value()) {
        return {};
    }
    const std::string* notification_id = command.scope->notification_id();
    // A match proves that notification_id is not null, because find returns null for a null id.
    // The dereference below depends on that.
    if (const auto* notification = find(app.notifications, notification_id)) {
        return reduce_notification(*notification, *notification_id, command, patches);
    }
    return {};
}

// Passes a command on below one project. Playback always gets it, and then at most one source,
// media or scene does, depending on the scope.
ReduceResult reduce_project_domains(const quorel_store::Project& project, const quorel_store::Root& root,
                                    const std::string& project_id, const GenericCommand& command, Patches& patches) {
    if (auto reduced = reduce_playback(project.playback, project_id, command, patches); !reduced.has_value()) {
        return reduced;
    }
    if (!command.scope.has_value()) {
        return {};
    }
    const quorel_store::Scope& scope = *command.scope;
    if (const auto* source_scope = scope.get_if<quorel_store::ProjectSourceScope>()) {
        // The scope handed on is rebuilt from the project id of this walk and the source id of the
        // command.
        if (const auto* source = find(project.sources, &source_scope->project_source_id)) {
            return reduce_project_source(*source, root, quorel_store::ProjectSourceScope{project_id,
                                                                                         source_scope->project_source_id},
                                         command, patches);
        }
        // The scope names a source, so the search ends here even when that source is unknown.
        return {};
    }
    if (const auto* media_scope = scope.get_if<quorel_store::MediaScope>()) {
        if (const auto* media = find(project.medias, &media_scope->media_id)) {
            return reduce_media(*media, quorel_store::MediaScope{project_id, media_scope->media_id}, command, patches);
        }
        // As with sources, an unknown media ends the walk without an error.
        return {};
    }
    // This test goes by the scene id and not by the scope's type. A scope that names a take inside
    // the scene also gets through, and reduce_scene_domains then looks for the take.
    if (const auto* scene = find(project.scenes, scope.scene_id())) {
        const quorel_store::SceneScope scene_scope{project_id, *scope.scene_id()};
        return reduce_scene(*scene, scene_scope, command, patches);
    }
    return {};
}

// The scope parameter says where the walk stands, while the command's own scope says where it is
// headed. The take id comes from the second and the ids above it from the first.
ReduceResult reduce_scene_domains(const quorel_store::Scene& scene, const quorel_store::SceneScope& scope,
                                  const GenericCommand& command, Patches& patches) {
    // The timeline and its segments have no reducer: nothing to do there.
    if (!command.scope.has_value()) {
        return {};
    }
    const quorel_store::Scope& command_scope = *command.scope;
    const std::string* take_id = command_scope.take_id();
    // A match means take_id is not null, so it can be dereferenced for the new scope.
    if (const auto* take = find(scene.takes, take_id)) {
        return reduce_take(*take, quorel_store::TakeScope{scope.project_id, scope.scene_id, *take_id}, command, patches);
    }
    return {};
}

// The bottom of the walk: it accepts every command and adds no patch.
ReduceResult reduce_take_domains(const quorel_store::Take& /*take*/, const quorel_store::TakeScope& /*scope*/,
                                 const GenericCommand& /*command*/, Patches& /*patches*/) {
    // Clips have no reducer.
    return {};
}

// Edits the scene's name, script and set of takes, then passes the command on to the take in
// scope. The scene given to the lower level is still the old one, so a deleted take is found there
// once more, while one created under a new id is not.
ReduceResult reduce_scene(const quorel_store::Scene& scene, const quorel_store::SceneScope& scope,
                          const GenericCommand& command, Patches& patches) {
    const auto& kind = command.kind;
    if (const auto* rename = kind.get_if<CommandKind::ProjectSceneNameUpdate>()) {
        quorel_store::ScenePatchBuilder builder(scene, scope);
        builder.name(rename->name);
        std::move(builder).finish(patches);
    } else if (const auto* script = kind.get_if<CommandKind::ProjectSceneScriptUpdate>()) {
        quorel_store::ScenePatchBuilder builder(scene, scope);
        builder.script(script->script);
        // The clock can fail. The error then leaves before finish, so the script is not changed
        // without its time stamp.
        auto now = TRY(wall_clock_seconds());
        builder.last_script_update(now);
        std::move(builder).finish(patches);
    } else if (const auto* create = kind.get_if<CommandKind::TakeCreate>()) {
        quorel_store::ScenePatchBuilder builder(scene, scope);
        builder.takes_minsert(create->take.id, create->take);
        std::move(builder).finish(patches);
    } else if (kind.holds<CommandKind::TakeDelete>()) {
        // The id of the take to delete comes only from the scope, and both a missing scope and a
        // scope without a take are refused.
        const std::string* take_id = command.scope.has_value() ? command.scope->take_id() : nullptr;
        if (take_id == nullptr) {
            return std::unexpected(std::string("No take id in scope"));
        }
        quorel_store::ScenePatchBuilder builder(scene, scope);
        builder.takes_mremove(*take_id);
        std::move(builder).finish(patches);
    }
    return reduce_scene_domains(scene, scope, command, patches);
}

}  // namespace quorel_store_core
