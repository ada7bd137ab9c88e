/*
 * Tests the application menu at three stages: as built from a store state, as converted to window
 * items with the commands split off by id, and in a separate simulator process that prints menus
 * and answers shortcuts and activations. `menu_on` builds the menu of one active screen, `shape`
 * flattens it to a string so that a whole layout is compared at once, and `visit_items` walks it
 * for the fields that the string leaves out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "process/main/runtime/actors/menu/app_menu.hpp"
#include "process/main/runtime/actors/menu/convert.hpp"
#include "quorel_store/model.hpp"
#include "run_process.hpp"
#include "gtk_test_support.hpp"

namespace quorel::process::main::runtime::actors::menu {
namespace {

using quorel_store::ActiveScreen;
using quorel_store::CommandKind;
using quorel_store::GenericCommand;
using quorel_store::MenuItem;

// Starts from the initial root, so the active screen is the only input that differs between two
// calls. A failed build is recorded and gives an empty menu, so the caller's comparisons go on
// instead of reading a missing value.
quorel_store::Menu menu_on(ActiveScreen screen) {
    quorel_store::Root root = quorel_store::Root::initial();
    root.app.active_screen = std::move(screen);
    auto menu = build_app_menu(root);
    EXPECT_TRUE(menu);
    return menu.value_or(quorel_store::Menu{});
}

// Entries as "id", separators as "-", built-in entries as "Label!", submenus
// as "Label[...]"; an accelerator follows as "(flags+Key)".
std::string shape(const std::vector<MenuItem>& items) {
    // Each level builds a string of its own, so the first entry of a submenu gets no leading
    // comma: a File submenu with one item gives "File[new_project]".
    std::string out;
    for (const MenuItem& item : items) {
        out += out.empty() ? "" : ",";
        if (const auto* entry = item.get_if<MenuItem::Item>()) {
            out += entry->id;
            // An absent flag and a false one print alike, and other modifiers aren't printed, so a
            // test that cares about them must look at the accelerator itself.
            if (entry->accelerator) {
                out += std::string("(") + (entry->accelerator->shift.value_or(false) ? "shift+" : "") +
                       (entry->accelerator->cmd_or_control.value_or(false) ? "cmd+" : "") + entry->accelerator->key + ")";
            }
        } else if (const auto* sub = item.get_if<MenuItem::Submenu>()) {
            out += sub->label + "[" + shape(sub->items) + "]";
        } else if (const auto* builtin = item.get_if<MenuItem::Builtin>()) {
            out += builtin->label + "!";
        } else {
            // Whatever is none of the three kinds above lands here, a checkbox as well as a
            // separator.
            out += "-";
        }
    }
    return out;
}

// Parents come before their children, in menu order, and a submenu is itself passed to `f`.
void visit_items(const std::vector<MenuItem>& items, const std::function<void(const MenuItem&)>& f) {
    for (const MenuItem& item : items) {
        f(item);
        if (const auto* sub = item.get_if<MenuItem::Submenu>()) {
            visit_items(sub->items, f);
        }
    }
}

TEST(AppMenuContent, WithoutAProject) {
    for (const ActiveScreen& screen : {ActiveScreen{ActiveScreen::NewProject{}},
                                       ActiveScreen{ActiveScreen::ProjectLoading{"s1"}},
                                       ActiveScreen{ActiveScreen::Settings{}}}) {
        // The index of the screen's alternative tells which pass of the loop failed.
        SCOPED_TRACE(screen.index());
        EXPECT_EQ(shape(menu_on(screen).items),
                  "File[new_project],Edit[Cut!,Copy!,Paste!,-,preferences],View[open_teleprompter_view],"
                  "Help[send_feedback,report_issue,-,open_logs_dialog,-,check_for_updates]");
    }
}

TEST(AppMenuContent, WithAProject) {
    const quorel_store::Menu menu = menu_on(ActiveScreen::Project{"p1"});
    // An open project adds the duplicate, export, delete and close entries, undo and redo, and the
    // deletion of takes; View and Help are the same as without one.
    EXPECT_EQ(shape(menu.items),
              "File[new_project,-,duplicate_project,-,Export[export_video,export_recordings,export_timeline],-,"
              "delete_project,close_project],"
              "Edit[undo(cmd+KeyZ),redo(shift+cmd+KeyZ),-,Cut!,Copy!,Paste!,-,delete_project_takes,-,preferences],"
              "View[open_teleprompter_view],Help[send_feedback,report_issue,-,open_logs_dialog,-,check_for_updates]");

    std::map<std::string, std::string> labels;
    std::map<std::string, GenericCommand> commands;
    bool all_on = true;
    visit_items(menu.items, [&](const MenuItem& item) {
        item.visit([&](const auto& entry) {
            // The lambda is instantiated for each kind of entry, and `requires` skips the fields
            // that a kind lacks.
            if constexpr (requires { entry.enabled; }) {
                all_on = all_on && entry.enabled;
            }
            // There is no such guard here: both flags must exist in every kind of entry, or the
            // test doesn't compile.
            all_on = all_on && entry.primary && entry.secondary;
            // Entries with the same id would overwrite each other in both maps; it is the exact
            // shape above that shows the ids to be distinct.
            if constexpr (requires { entry.command; }) {
                labels[entry.id] = entry.label;
                commands[entry.id] = *entry.command;
            }
        });
    });
    EXPECT_TRUE(all_on);
    // Reading with `[]` adds an empty label for an unknown id, so a missing entry shows up as a
    // mismatch and not as an exception.
    EXPECT_EQ(labels["preferences"], "Preferences...");
    EXPECT_EQ(labels["check_for_updates"], "Check for updates...");
    EXPECT_EQ(labels["delete_project_takes"], "Delete all takes");
    EXPECT_EQ(labels["open_logs_dialog"], "View logs");
    EXPECT_EQ(labels["export_video"], "Video");
    // Edit is the second top-level entry and undo its first item, as the shape above has it.
    const auto accelerator = menu.items[1].get_if<MenuItem::Submenu>()->items[0].get_if<MenuItem::Item>()->accelerator;
    ASSERT_TRUE(accelerator);
    // The flags are optionals, so this demands that they are absent, not merely false, a
    // difference that `shape` can't show.
    EXPECT_FALSE(accelerator->shift);
    EXPECT_FALSE(accelerator->control);

    // For commands that find their project through the scope. Duplicate and delete are built with
    // `plain` instead, since they carry "p1" in the command itself.
    const auto scoped = [](CommandKind kind) {
        GenericCommand command;
        command.kind = std::move(kind);
        command.scope = quorel_store::Scope{quorel_store::ProjectScope{"p1"}};
        return command;
    };
    const auto plain = [](CommandKind kind) {
        GenericCommand command;
        command.kind = std::move(kind);
        return command;
    };
    // Sixteen ids, one for each entry that carries a command; built-ins, separators and submenus
    // add none. The maps are compared whole, so an extra id fails the test just as a missing one
    // does.
    const std::map<std::string, GenericCommand> expected{
        {"new_project", plain(CommandKind::AppActiveScreenUpdate{ActiveScreen::NewProject{}})},
        {"duplicate_project", plain(CommandKind::RequestProjectDuplicate{std::nullopt, "p1"})},
        {"export_video", scoped(CommandKind::RequestProjectExportVideo{})},
        {"export_recordings", scoped(CommandKind::RequestProjectExportRecordingsDialogOpen{})},
        {"export_timeline", scoped(CommandKind::RequestProjectExportTimelineDialogOpen{})},
        {"delete_project", plain(CommandKind::RequestProjectDelete{"p1", std::nullopt})},
        {"close_project", scoped(CommandKind::RequestProjectClose{})},
        {"undo", scoped(CommandKind::RequestUndo{})},
        {"redo", scoped(CommandKind::RequestRedo{})},
        {"delete_project_takes", scoped(CommandKind::RequestProjectContentsDelete{true, true})},
        {"preferences", plain(CommandKind::AppActiveScreenUpdate{ActiveScreen::Settings{}})},
        {"open_teleprompter_view", plain(CommandKind::RequestTeleprompterWindowOpen{})},
        {"send_feedback", plain(CommandKind::FeedbackReportingDialogOpen{quorel_store::FeedbackReportKind::Idea})},
        {"report_issue", plain(CommandKind::FeedbackReportingDialogOpen{quorel_store::FeedbackReportKind::Bug})},
        {"open_logs_dialog", plain(CommandKind::LogsDialogOpen{std::nullopt})},
        {"check_for_updates", plain(CommandKind::RequestCheckForUpdates{})},
    };
    EXPECT_EQ(commands, expected);
}

TEST(AppMenuContent, EqualStatesGiveEqualMenusAndProjectsDiffer) {
    EXPECT_EQ(menu_on(ActiveScreen::Project{"p1"}), menu_on(ActiveScreen::Project{"p1"}));
    // The project id shows only in the commands, so the two menus differ while their shapes,
    // compared next, are equal.
    EXPECT_FALSE(menu_on(ActiveScreen::Project{"p1"}) == menu_on(ActiveScreen::Project{"p2"}));
    EXPECT_EQ(shape(menu_on(ActiveScreen::Project{"p1"}).items), shape(menu_on(ActiveScreen::Project{"p2"}).items));
}

TEST(AppMenuContent, ConvertedWithoutCommandsWhichStayByIdLaterWins) {
    quorel_store::Menu menu = menu_on(ActiveScreen::Project{"p1"});
    GenericCommand other;
    other.kind = CommandKind{CommandKind::RequestCheckForUpdates{}};
    // A second "undo", placed at the top level after File, Edit, View and Help. It brings the
    // top-level items to five but adds no new id, so the commands stay at the sixteen of the
    // project menu and the id now leads to `other`.
    menu.items.push_back(MenuItem{MenuItem::Checkbox{"undo", "Again", false, true, false, true, other, std::nullopt}});
    const ConvertedMenu converted = convert_menu_items(menu);
    ASSERT_EQ(converted.menu.items.size(), 5U);
    EXPECT_EQ(converted.commands.size(), 16U);
    EXPECT_EQ(converted.commands.at("undo"), other);
    // Only the command gives way: the first "undo" is still in Edit with its own label and
    // accelerator.
    const auto& edit = std::get<quorel_window::menu::WindowMenuItem::Submenu>(converted.menu.items[1].value);
    const auto& undo = std::get<quorel_window::menu::WindowMenuItem::Item>(edit.items[0].value);
    EXPECT_EQ(undo.label, "Undo");
    ASSERT_TRUE(undo.accelerator);
    EXPECT_EQ(undo.accelerator->cmd_or_control, std::optional<bool>(true));
    // A flag that was absent stays absent through the conversion and doesn't turn into false.
    EXPECT_EQ(undo.accelerator->shift, std::nullopt);
    const auto& last = std::get<quorel_window::menu::WindowMenuItem::Checkbox>(converted.menu.items[4].value);
    EXPECT_TRUE(last.checked);
    EXPECT_FALSE(last.primary);
}

// The developer tool, under an X server of its own.
TEST(MenuSim, ScriptOfMenusShortcutsAndClicks) {
    const std::string sim = std::string(QUOREL_BIN_DIR) + "/quorel-menu-sim";
    // xvfb-run -a picks its display number before the server holds it, so
    // parallel tests could race for one; the shared server avoids that.
    ASSERT_EQ(quorel_gtk_test::ensure_server(), "");
    quorel::testing::LiveProcess process(sim, {}, {});
    // One JSON request per line. The first `set_items` is split by the flags of its items: undo is
    // primary only, Copy is secondary only, File and the separator go into both menus.
    process.write_input(
        R"({"app_menu":{"active_screen":{"kind":"Project","id":"p1"}}})"
        "\n"
        R"({"set_items":{"items":[{"kind":"Item","id":"undo","label":"Undo","enabled":true,"primary":true,"secondary":false,"accelerator":{"cmd_or_control":true,"key":"KeyZ"}},)"
        R"({"kind":"Submenu","label":"File","enabled":true,"primary":true,"secondary":true,"items":[{"kind":"Checkbox","id":"grid","label":"Grid","enabled":true,"checked":false,"primary":true,"secondary":true}]},)"
        R"({"kind":"Separator","primary":true,"secondary":true},{"kind":"Builtin","label":"Copy","enabled":true,"primary":false,"secondary":true,"item":{"kind":"Copy"}}]}})"
        "\n"
        R"({"shortcut":{"ctrl":true,"shift":false,"meta":false,"alt":false,"code":"KeyZ"}})"
        "\n"
        R"({"activate":{"item_id":"grid"}})"
        "\n"
        R"({"activate":{"item_id":"nothing"}})"
        "\n"
        R"({"set_items":{"items":[{"kind":"Item","id":"z","label":"Zoom","enabled":true,"primary":true,"secondary":true,"accelerator":{"key":"NumpadAdd"}}]}})"
        "\n");
    // The end of the input lets the tool finish. It exits with 0 although two of the requests
    // fail; those failures are lines of its output, checked below.
    process.close_input();
    ASSERT_EQ(process.wait(std::chrono::seconds(60)), 0) << process.err();
    const std::string& out = process.out();
    EXPECT_NE(out.find("menu {\"items\":[{"), std::string::npos) << out;
    EXPECT_NE(out.find("\"id\":\"delete_project_takes\""), std::string::npos) << out;
    // The numbers run on through both menus: undo is 1002, File 1003, grid 1004 and the separator
    // 1005 in the primary one, and the secondary one begins with its own File at 1006. An entry
    // without an id in the request has its number as item id.
    EXPECT_NE(out.find(
                  "\nprimary [{\"item_id\":\"undo\",\"numeric_id\":1002,\"kind\":\"Command\",\"text\":\"Undo\\tCtrl+Z\","
                  "\"enabled\":true,\"checked\":false},{\"item_id\":\"1003\",\"numeric_id\":1003,\"kind\":\"Submenu\","
                  "\"text\":\"File\",\"enabled\":true,\"checked\":false,\"items\":[{\"item_id\":\"grid\",\"numeric_id\":"
                  "1004,\"kind\":\"Check\",\"text\":\"Grid\",\"enabled\":true,\"checked\":false}]},{\"item_id\":\"1005\","
                  "\"numeric_id\":1005,\"kind\":\"Predefined\",\"text\":\"\",\"enabled\":true,\"checked\":false}]\n"
                  "secondary [{\"item_id\":\"1006\",\"numeric_id\":1006,\"kind\":\"Submenu\""),
              std::string::npos)
        << out;
    // The request gives Copy no accelerator; the shortcut in its text comes with the built-in.
    EXPECT_NE(out.find("\"text\":\"Copy\\tCtrl+C\""), std::string::npos) << out;
    // A single search string across consecutive lines checks the order too: the Ctrl+Z shortcut,
    // the activation of grid, the unknown id, then the key name that the last menu is refused for.
    EXPECT_NE(out.find("\nclicked undo\nclicked grid\nerror no entry with the id `nothing` in the primary menu\n"
                       "error Couldn't recognize \"NumpadAdd\""),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace quorel::process::main::runtime::actors::menu
