/*
 * Builds the application's menu from the store's root state. build_app_menu looks at the active
 * screen, takes the id of the open project if there is one, and passes it as a pointer to the menu
 * builders that depend on it; a null pointer means no project is open. Those builders assemble
 * plain values through the small helpers, pairing each clickable entry with the command it stands
 * for. Nothing is executed or shown here: the result is a description that convert.cpp turns into
 * window menu items.
 */
#include "quorel/process/main/runtime/actors/menu/app_menu.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "quorel_store/model.hpp"

namespace quorel::process::main::runtime::actors::menu {
namespace {

using quorel_store::CommandKind;
using quorel_store::GenericCommand;
using quorel_store::MenuItem;

// The optional return type matches the scope parameter of command(), so a call can pass the result
// straight on.
std::optional<quorel_store::Scope> project_scope(const std::string& project_id) {
    return quorel_store::Scope{quorel_store::ProjectScope{project_id}};
}

// Wraps one of the CommandKind alternatives in a generic command. Without a scope argument the
// command stays unscoped, as it does for screens, dialogs and the commands that carry a project id
// themselves.
template <typename Kind>
GenericCommand command(Kind kind, std::optional<quorel_store::Scope> scope = std::nullopt) {
    GenericCommand result;
    result.kind = CommandKind{std::move(kind)};
    result.scope = std::move(scope);
    return result;
}

// The id must be unique across the whole menu, submenus included, because convert_items uses it as
// the key under which the command is found again. The three flags (enabled, primary and secondary)
// are on for every entry built here.
MenuItem entry(std::string id, std::string label, GenericCommand command,
               std::optional<quorel_store::MenuItemAccellerator> accelerator = std::nullopt) {
    return MenuItem{MenuItem::Item{std::move(id), std::move(label), true, true, true, std::move(command),
                                   std::move(accelerator)}};
}

MenuItem separator() { return MenuItem{MenuItem::Separator{true, true}}; }

MenuItem submenu(std::string label, std::vector<MenuItem> items) {
    return MenuItem{MenuItem::Submenu{std::move(label), true, true, true, std::move(items)}};
}

// A builtin carries neither an id nor a command, so it leaves no trace in the command map that
// convert_items fills.
MenuItem builtin(std::string label, quorel_store::BuiltinMenuItem item) {
    return MenuItem{MenuItem::Builtin{std::move(label), true, true, true, item}};
}

// Describes a shortcut on the platform's main modifier. Shift is set only when asked for and
// otherwise keeps the model's default: ("KeyZ", false) gives undo and ("KeyZ", true) gives redo.
quorel_store::MenuItemAccellerator command_key(std::string key, bool shift) {
    quorel_store::MenuItemAccellerator accelerator;
    if (shift) {
        accelerator.shift = true;
    }
    accelerator.cmd_or_control = true;
    accelerator.key = std::move(key);
    return accelerator;
}

GenericCommand show_screen(quorel_store::ActiveScreen screen) {
    return command(CommandKind::AppActiveScreenUpdate{std::move(screen)});
}

// With a null project the menu holds "New Project" alone; the separators sit inside the condition
// so that none is left dangling.
MenuItem file_menu(const std::string* project) {
    std::vector<MenuItem> items;
    items.push_back(entry("new_project", "New Project", show_screen(quorel_store::ActiveScreen::NewProject{})));
    if (project != nullptr) {
        items.push_back(separator());
        // Duplicate and delete name the project inside the command and have no scope, whereas
        // export and close leave the command empty and name the project by scope. The two commands
        // also take their fields in opposite order: the id comes second here and first in the
        // delete command.
        items.push_back(entry("duplicate_project", "Duplicate Project",
                              command(CommandKind::RequestProjectDuplicate{std::nullopt, *project})));
        items.push_back(separator());
        items.push_back(submenu(
            "Export",
            {entry("export_video", "Video", command(CommandKind::RequestProjectExportVideo{}, project_scope(*project))),
             entry("export_recordings", "Recordings",
                   command(CommandKind::RequestProjectExportRecordingsDialogOpen{}, project_scope(*project))),
             entry("export_timeline", "Timeline",
                   command(CommandKind::RequestProjectExportTimelineDialogOpen{}, project_scope(*project)))}));
        items.push_back(separator());
        items.push_back(entry("delete_project", "Delete Project",
                              command(CommandKind::RequestProjectDelete{*project, std::nullopt})));
        items.push_back(
            entry("close_project", "Close Project", command(CommandKind::RequestProjectClose{}, project_scope(*project))));
    }
    return submenu("File", std::move(items));
}

// Cut, Copy and Paste are present with or without a project. Undo and redo come before them and
// the takes entry after them, each group with its own separator, so leaving a group out never puts
// two separators side by side.
MenuItem edit_menu(const std::string* project) {
    std::vector<MenuItem> items;
    if (project != nullptr) {
        items.push_back(
            entry("undo", "Undo", command(CommandKind::RequestUndo{}, project_scope(*project)), command_key("KeyZ", false)));
        items.push_back(
            entry("redo", "Redo", command(CommandKind::RequestRedo{}, project_scope(*project)), command_key("KeyZ", true)));
        items.push_back(separator());
    }
    items.push_back(builtin("Cut", quorel_store::BuiltinMenuItem::Cut));
    items.push_back(builtin("Copy", quorel_store::BuiltinMenuItem::Copy));
    items.push_back(builtin("Paste", quorel_store::BuiltinMenuItem::Paste));
    if (project != nullptr) {
        items.push_back(separator());
        items.push_back(entry("delete_project_takes", "Delete all takes",
                              command(CommandKind::RequestProjectContentsDelete{true, true}, project_scope(*project))));
    }
    items.push_back(separator());
    items.push_back(entry("preferences", "Preferences...", show_screen(quorel_store::ActiveScreen::Settings{})));
    return submenu("Edit", std::move(items));
}

MenuItem view_menu() {
    return submenu("View", {entry("open_teleprompter_view", "Open Teleprompter",
                                  command(CommandKind::RequestTeleprompterWindowOpen{}))});
}

MenuItem help_menu() {
    return submenu(
        "Help",
        {entry("send_feedback", "Send Feedback",
               command(CommandKind::FeedbackReportingDialogOpen{quorel_store::FeedbackReportKind::Idea})),
         entry("report_issue", "Report Issue",
               command(CommandKind::FeedbackReportingDialogOpen{quorel_store::FeedbackReportKind::Bug})),
         separator(), entry("open_logs_dialog", "View logs", command(CommandKind::LogsDialogOpen{std::nullopt})),
         separator(), entry("check_for_updates", "Check for updates...", command(CommandKind::RequestCheckForUpdates{}))});
}

}  // namespace

// No path through this function produces a BuildMenuError; the expected type only wraps the
// finished menu. The order of the push_back calls is the order of the top-level menus.
std::expected<quorel_store::Menu, BuildMenuError> build_app_menu(const quorel_store::Root& root) {
    // The pointer refers to the id inside root, so it is valid only while root is. The builders
    // copy the id into their commands, and the returned menu therefore does not depend on root.
    const auto* open = root.app.active_screen.get_if<quorel_store::ActiveScreen::Project>();
    const std::string* project = open != nullptr ? &open->id : nullptr;
    quorel_store::Menu menu;
    menu.items.push_back(file_menu(project));
    menu.items.push_back(edit_menu(project));
    menu.items.push_back(view_menu());
    menu.items.push_back(help_menu());
    return menu;
}

}  // namespace quorel::process::main::runtime::actors::menu
