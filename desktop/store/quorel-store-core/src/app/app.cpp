// The reducers of the `App` record: the app reducer itself (screen, sources,
// permissions, wizard, framebuffers, advices, notifications), then, below it,
// the activity reducer and the reducer of one notification.

#include <algorithm>
#include <utility>

#include "quorel_log/log.hpp"
#include "quorel_store/patch_builders.hpp"
#include "quorel_store/recent_projects.hpp"
#include "quorel_store_core/reduce.hpp"
#include "quorel_store_core/sequence.hpp"

namespace quorel_store_core {
namespace {

using quorel_store::ActiveScreen;
using quorel_store::AppPatchBuilder;
using quorel_store::CommandKind;
using quorel_store::GenericCommand;

constexpr std::string_view kActivityTarget = "quorel_store::store::app::activity";

// True when the scope carries a project id. A command without any scope counts as
// application-wide, as does one whose scope has no project id; `fill_app_patch` uses this to keep
// project advices out of the app's own map.
bool project_level(const std::optional<quorel_store::Scope>& scope) {
    return scope.has_value() && scope->project_id() != nullptr;
}

// Null both for a missing scope and for a scope of another kind, so callers refuse the two cases
// with one message. The pointer leads into `command` and lives no longer than it does.
const quorel_store::ProjectScope* project_scope_of(const GenericCommand& command) {
    return command.scope.has_value() ? command.scope->get_if<quorel_store::ProjectScope>() : nullptr;
}

// The initialisation is positional, so the order here must follow the field order of `Source`.
// Every field comes from the update; nothing of a source stored earlier under the same id is
// merged in.
quorel_store::Source source_from_update(const quorel_store::SourceUpdate& update) {
    return quorel_store::Source{update.id,     update.kind,       update.name,
                                update.status, update.authorized, update.supported_configurations};
}

// With a, b stored and b, c in the command, a hard refresh removes a and inserts b and c; without
// the flag, a stays. An absent flag counts as false.
void update_sources(const quorel_store::App& app, const CommandKind::SourcesUpdate& command, AppPatchBuilder& builder) {
    if (command.hard_refresh.value_or(false)) {
        for (const auto& [id, source] : app.sources) {
            const bool listed = std::any_of(command.sources.begin(), command.sources.end(),
                                            [&](const quorel_store::SourceUpdate& update) { return update.id == id; });
            // Listed ids need no removal, because the insertion below writes their whole record
            // anew.
            if (!listed) {
                builder.sources_mremove(id);
            }
        }
    }
    for (const auto& update : command.sources) {
        builder.sources_minsert(update.id, source_from_update(update));
    }
    // Explicit removals are handed to the builder after the insertions, and they apply with or
    // without a hard refresh.
    for (const auto& id : command.removals) {
        builder.sources_mremove(id);
    }
}

// The screen after the project `closed` goes: another open project, else the
// new-project screen.
ActiveScreen screen_after_close(const quorel_store::Root& root, const std::string& closed) {
    // `root` is the state before the command, so the closing project is still in the map and has
    // to be skipped. The first other project in map order wins: with A and B open, closing A shows
    // B; with only A open, the loop finds nothing.
    for (const auto& [id, project] : root.projects) {
        if (id != closed) {
            return ActiveScreen{ActiveScreen::Project{std::string(id)}};
        }
    }
    return ActiveScreen{ActiveScreen::NewProject{}};
}

// The arms that need more than one field of the command: `std::nullopt` when
// the kind is none of them, else the screen to show, if it changes.
std::optional<ReduceResult> move_screen(const quorel_store::App& app, const quorel_store::Root& root,
                                        const GenericCommand& command, std::optional<ActiveScreen>& screen) {
    // The result has two levels: an empty optional means the kind belongs to someone else, while a
    // filled one holds success or a refusal. On success `screen` may still be empty, which means
    // the command is accepted and the screen stays.
    const auto& kind = command.kind;
    if (kind.holds<CommandKind::ProjectLoadingSessionClose>()) {
        const auto* scope = command.scope.has_value()
                                ? command.scope->get_if<quorel_store::ProjectLoadingSessionScope>()
                                : nullptr;
        if (scope == nullptr) {
            return refusal("Expected a project loading session scope");
        }
        // Only the session on display gives up the screen. If the screen shows session 2 and
        // session 1 closes, the command succeeds and nothing changes.
        const auto* loading = app.active_screen.get_if<ActiveScreen::ProjectLoading>();
        if (loading != nullptr && loading->session_id == scope->project_loading_session_id) {
            screen = ActiveScreen{ActiveScreen::NewProject{}};
        }
        return ReduceResult{};
    }
    if (kind.holds<CommandKind::ProjectFocus>()) {
        const auto* scope = project_scope_of(command);
        if (scope == nullptr) {
            return refusal("Expected a project scope");
        }
        // Without this check the active screen could name a project that the state does not hold.
        if (!root.projects.contains(scope->project_id)) {
            return refusal("Project not found");
        }
        screen = ActiveScreen{ActiveScreen::Project{scope->project_id}};
        return ReduceResult{};
    }
    if (kind.holds<CommandKind::ProjectClose>()) {
        const auto* scope = project_scope_of(command);
        if (scope == nullptr) {
            return refusal("Expected a project scope");
        }
        // Closing a project in the background leaves the screen alone. Unlike focusing, closing
        // does not check here that the project is open.
        const auto* shown = app.active_screen.get_if<ActiveScreen::Project>();
        if (shown != nullptr && shown->id == scope->project_id) {
            screen = screen_after_close(root, scope->project_id);
        }
        return ReduceResult{};
    }
    return std::nullopt;
}

// The app's own patch for the kinds that always write one; false for the
// others.
bool fill_app_patch(const quorel_store::App& app, const GenericCommand& command, AppPatchBuilder& builder) {
    // The arms are tried in order and the first match wins. An advice command with a project in
    // its scope fails the extra condition of its arm, matches no later one and ends in the final
    // `false`, so `reduce_app` writes nothing for it and passes it on to the walk.
    const auto& kind = command.kind;
    if (const auto* screen = kind.get_if<CommandKind::AppActiveScreenUpdate>()) {
        builder.active_screen(screen->screen);
    } else if (const auto* permissions = kind.get_if<CommandKind::AppPermissionsUpdate>()) {
        builder.permissions(permissions->update);
    } else if (const auto* activity = kind.get_if<CommandKind::AppActivityUpdate>()) {
        builder.activity(activity->update);
    } else if (const auto* wizard = kind.get_if<CommandKind::AppWizardDialogOpen>()) {
        builder.wizard_dialog(wizard->dialog);
    } else if (kind.holds<CommandKind::AppWizardDialogClose>()) {
        builder.wizard_dialog(std::nullopt);
    } else if (const auto* framebuffers = kind.get_if<CommandKind::AppFramebufferMetadataUpdate>()) {
        // An empty list stages no insertion, yet the command still counts as handled.
        for (const auto& metadata : framebuffers->metadatas) {
            builder.framebuffers_minsert(metadata.id, metadata);
        }
    } else if (const auto* advice = kind.get_if<CommandKind::AdviceCreate>(); advice && !project_level(command.scope)) {
        builder.advices_minsert(advice->advice.id, advice->advice);
    } else if (const auto* closed = kind.get_if<CommandKind::AdviceClose>(); closed && !project_level(command.scope)) {
        builder.advices_mremove(closed->id);
    } else if (const auto* notification = kind.get_if<CommandKind::NotificationCreate>()) {
        builder.notifications_minsert(notification->notification.id, notification->notification);
    } else if (const auto* sources = kind.get_if<CommandKind::SourcesUpdate>()) {
        update_sources(app, *sources, builder);
    } else if (const auto* session = kind.get_if<CommandKind::ProjectLoadingSessionCreate>()) {
        builder.active_screen(ActiveScreen{ActiveScreen::ProjectLoading{session->session.id}});
    } else if (const auto* project = kind.get_if<CommandKind::ProjectCreate>()) {
        // The id is taken from the command without a lookup in the state, which `reduce_app` sees
        // as it was before the creation.
        builder.active_screen(ActiveScreen{ActiveScreen::Project{project->project.id}});
    } else {
        return false;
    }
    return true;
}

// The eviction and the insertion share one builder, and at most one entry is evicted per call.
ReduceResult insert_recent_project(const quorel_store::Activity& activity, const quorel_store::RecentProject& project,
                                   Patches& patches) {
    quorel_store::ActivityPatchBuilder builder(activity);
    // A project already listed only replaces its own entry: re-opening it
    // never pushes another project out of a full list.
    if (auto evicted = quorel_store::recent_project_to_evict(activity.recent_projects, project.id)) {
        builder.recent_projects_mremove(*evicted);
    }
    builder.recent_projects_minsert(project.id, project);
    std::move(builder).finish(patches);
    return {};
}

// Rebuilds the whole remembered list from the project's current sources, keeping just the kind and
// the preferred affinities of each one.
ReduceResult update_latest_sources(const quorel_store::Activity& activity, const quorel_store::Root& root,
                                   const std::string& project_id, Patches& patches) {
    auto project = root.projects.find(project_id);
    if (project == root.projects.end()) {
        // A missing project is logged and reported as success, since an error would drop every
        // patch of the command, including those of other reducers.
        quorel_log::error(kActivityTarget, "Project not found in root for latest project sources configs update");
        return {};
    }
    std::vector<quorel_store::LatestProjectSourceConfig> configs;
    // Going by `seq` instead of map order makes the remembered list follow the order of the
    // sources in the project.
    for (const quorel_store::ProjectSource* source : sorted_by_sequence(project->second.sources)) {
        configs.push_back(quorel_store::LatestProjectSourceConfig{source->kind, source->preferred_source_affinities});
    }
    quorel_store::ActivityPatchBuilder builder(activity);
    builder.latest_project_sources_configs(std::move(configs));
    std::move(builder).finish(patches);
    return {};
}

}  // namespace

// Three stages are tried in turn: the kinds that always write, the notification removal, then the
// kinds that may move the screen. Patches of the app itself are appended before those of the walk
// below, and a refusal returns before that walk starts.
ReduceResult reduce_app(const quorel_store::App& app, const quorel_store::Root& root, const GenericCommand& command,
                        Patches& patches) {
    AppPatchBuilder builder(app);
    if (fill_app_patch(app, command, builder)) {
        std::move(builder).finish(patches);
    } else if (command.kind.holds<CommandKind::NotificationDelete>()) {
        // The id to remove comes from the scope, so a command without a notification scope has no
        // target and is refused.
        const auto* scope =
            command.scope.has_value() ? command.scope->get_if<quorel_store::NotificationScope>() : nullptr;
        if (scope == nullptr) {
            return refusal("NotificationDelete command must have a scope");
        }
        builder.notifications_mremove(scope->notification_id);
        std::move(builder).finish(patches);
    } else {
        std::optional<ActiveScreen> screen;
        // The outer `has_value` asks whether `move_screen` knew the kind, the inner one whether it
        // succeeded.
        if (auto moved = move_screen(app, root, command, screen); moved.has_value()) {
            if (!moved->has_value()) {
                return *moved;
            }
            // The builder is finished only when there is a new screen, so closing a background
            // project appends no app patch here.
            if (screen.has_value()) {
                builder.active_screen(std::move(*screen));
                std::move(builder).finish(patches);
            }
        }
    }
    // Reached whether or not the app wrote a patch, so the reducers below see each command that
    // was not refused.
    return reduce_app_domains(app, root, command, patches);
}

// Arms that set fields fall through to the shared `finish` at the end. The two arms that call a
// helper return its result directly, because the helper fills and finishes a builder of its own.
ReduceResult reduce_activity(const quorel_store::Activity& activity, const quorel_store::Root& root,
                             const GenericCommand& command, Patches& patches) {
    const auto& kind = command.kind;
    quorel_store::ActivityPatchBuilder builder(activity);
    if (kind.holds<CommandKind::AppWizardDialogGetStartedClicked>()) {
        builder.has_clicked_get_started(true);
    } else if (kind.holds<CommandKind::AppWizardDialogScreenSkip>()) {
        builder.has_skipped_screen_recording_permissions(true);
    } else if (kind.holds<CommandKind::AppWizardDialogCameraSkip>()) {
        builder.has_skipped_camera_permissions(true);
    } else if (kind.holds<CommandKind::AppWizardDialogMicrophoneSkip>()) {
        builder.has_skipped_microphone_permissions(true);
    } else if (kind.holds<CommandKind::AppWizardDialogAccessibilitySkip>()) {
        builder.has_skipped_accessibility_permissions(true);
    } else if (kind.holds<CommandKind::AppWizardDialogSkipsReset>()) {
        // Resets the four skip flags only; `has_clicked_get_started` keeps its value.
        builder.has_skipped_screen_recording_permissions(false);
        builder.has_skipped_camera_permissions(false);
        builder.has_skipped_microphone_permissions(false);
        builder.has_skipped_accessibility_permissions(false);
    } else if (const auto* insert = kind.get_if<CommandKind::AppActivityRecentProjectsInsert>()) {
        return insert_recent_project(activity, insert->project, patches);
    } else if (const auto* latest = kind.get_if<CommandKind::AppActivityLatestProjectSourcesConfigsUpdate>()) {
        // The project is named by the command's payload here, not by its scope.
        return update_latest_sources(activity, root, latest->latest_project_id, patches);
    } else if (kind.holds<CommandKind::ProjectNameUpdate>() || kind.holds<CommandKind::ProjectDelete>()) {
        const auto* scope = project_scope_of(command);
        if (scope == nullptr) {
            return refusal("Expected a project scope");
        }
        // A project missing from the recent list is no error: there is no entry to rename or
        // remove, and the rest of the command must still go through.
        auto recent = activity.recent_projects.find(scope->project_id);
        if (recent == activity.recent_projects.end()) {
            return {};
        }
        if (const auto* rename = kind.get_if<CommandKind::ProjectNameUpdate>()) {
            // The insertion takes a complete record, so the stored entry is copied and only its
            // name changed; the other fields survive the rename.
            quorel_store::RecentProject renamed = recent->second;
            renamed.name = rename->name;
            builder.recent_projects_minsert(scope->project_id, std::move(renamed));
        } else {
            builder.recent_projects_mremove(scope->project_id);
        }
    } else {
        // Returning before `finish` keeps unrelated commands from appending an activity patch.
        return {};
    }
    std::move(builder).finish(patches);
    return {};
}

// The patch is built from the id and the command alone. An absent field leaves the stored value as
// it is: with `progress` absent, progress is emptied if `clear_progress` is true and untouched if
// the flag is false or absent.
ReduceResult reduce_notification(const quorel_store::Notification& /*notification*/,
                                 const std::string& notification_id, const GenericCommand& command,
                                 Patches& patches) {
    quorel_store::NotificationPatchBuilder builder(quorel_store::NotificationScope{notification_id});
    if (const auto* update = command.kind.get_if<CommandKind::NotificationUpdate>()) {
        const quorel_store::NotificationUpdate& fields = update->update;
        if (fields.title.has_value()) {
            builder.title(*fields.title);
        }
        // A value wins over its clearing flag.
        if (fields.description.has_value()) {
            builder.description(fields.description);
        } else if (fields.clear_description.value_or(false)) {
            builder.description(std::nullopt);
        }
        if (fields.kind.has_value()) {
            builder.kind(*fields.kind);
        }
        if (fields.progress.has_value()) {
            builder.progress(fields.progress);
        } else if (fields.clear_progress.value_or(false)) {
            builder.progress(std::nullopt);
        }
        // This field and `closeable` have no clearing flag, so an update can set them but not
        // empty them.
        if (fields.foreground.has_value()) {
            builder.foreground(fields.foreground);
        }
        if (fields.closeable.has_value()) {
            builder.closeable(fields.closeable);
        }
        if (fields.closed.has_value()) {
            builder.closed(*fields.closed);
        }
        // Presence decides, not content: an empty but present set of actions is written too.
        if (fields.actions.has_value()) {
            builder.actions(*fields.actions);
        }
    } else if (command.kind.holds<CommandKind::NotificationClose>()) {
        // Closing only marks the notification; its record stays in the map until
        // `NotificationDelete` removes it in `reduce_app`.
        builder.closed(true);
    } else {
        return {};
    }
    std::move(builder).finish(patches);
    return {};
}

}  // namespace quorel_store_core
