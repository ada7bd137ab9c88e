/*
 * Tests the application menu from the store's state to the dispatched command, then the helpers
 * that create and update notifications. The content tests build menus from a root and compare
 * entries, labels and commands, and one test runs the quorel-menu-sim program and matches what it
 * prints. The actor tests use MenuFixture: a test changes the store, asks for a menu or sends a
 * click, then reads what the menu actor put into the window request or command channel. Those
 * reads have a time limit, and a channel reported as "closed" is how a test sees that the actor
 * has ended.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <expected>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorel/process/main/runtime/actors/menu/actor.hpp"
#include "quorel/process/main/runtime/actors/menu/app_menu.hpp"
#include "quorel/process/main/runtime/actors/menu/convert.hpp"
#include "quorel/process/main/runtime/actors/notification/notification.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_log_testing/capture.hpp"
#include "quorel_store/model_patches.hpp"
#include "run_process.hpp"
#include "gtk_test_support.hpp"

namespace quorel::process::main::runtime::actors::menu {
namespace {

using quorel_store::ActiveScreen;
using quorel_store::CommandKind;
using quorel_store::GenericCommand;
using quorel_store::MenuItem;

// Only the active screen differs from the initial root, so a difference between two menus comes
// from the screen. A failed build is recorded and an empty menu returned, which lets the caller's
// comparison still run.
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
    std::string out;
    for (const MenuItem& item : items) {
        // Each submenu is built by a call with its own empty string, so its first entry gets no
        // comma either.
        out += out.empty() ? "" : ",";
        if (const auto* entry = item.get_if<MenuItem::Item>()) {
            out += entry->id;
            if (entry->accelerator) {
                // An unset flag and a false one print alike, and the control flag is not printed.
                // Tests that care about either must look at the accelerator itself.
                out += std::string("(") + (entry->accelerator->shift.value_or(false) ? "shift+" : "") +
                       (entry->accelerator->cmd_or_control.value_or(false) ? "cmd+" : "") + entry->accelerator->key + ")";
            }
        } else if (const auto* sub = item.get_if<MenuItem::Submenu>()) {
            out += sub->label + "[" + shape(sub->items) + "]";
        } else if (const auto* builtin = item.get_if<MenuItem::Builtin>()) {
            out += builtin->label + "!";
        } else {
            // This branch takes whatever is not matched above, so a checkbox would print as "-"
            // too.
            out += "-";
        }
    }
    return out;
}

// Visits in menu order, with a submenu handed to f before its own entries.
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
        // Names the failing screen by its variant index, since the loop runs the same expectation
        // for each.
        SCOPED_TRACE(screen.index());
        EXPECT_EQ(shape(menu_on(screen).items),
                  "File[new_project],Edit[Cut!,Copy!,Paste!,-,preferences],View[open_teleprompter_view],"
                  "Help[send_feedback,report_issue,-,open_logs_dialog,-,check_for_updates]");
    }
}

TEST(AppMenuContent, WithAProject) {
    const quorel_store::Menu menu = menu_on(ActiveScreen::Project{"p1"});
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
            // Not every kind of entry has these members, so the compile-time checks let one lambda
            // serve them all. The primary and secondary flags are read without a check, which
            // requires every kind to have both.
            if constexpr (requires { entry.enabled; }) {
                all_on = all_on && entry.enabled;
            }
            all_on = all_on && entry.primary && entry.secondary;
            if constexpr (requires { entry.command; }) {
                labels[entry.id] = entry.label;
                commands[entry.id] = *entry.command;
            }
        });
    });
    EXPECT_TRUE(all_on);
    EXPECT_EQ(labels["preferences"], "Preferences...");
    EXPECT_EQ(labels["check_for_updates"], "Check for updates...");
    EXPECT_EQ(labels["delete_project_takes"], "Delete all takes");
    EXPECT_EQ(labels["open_logs_dialog"], "View logs");
    EXPECT_EQ(labels["export_video"], "Video");
    // Index 1 is the Edit submenu and its entry 0 is "undo", as the shape above has it. Moving
    // either entry means changing this path.
    const auto accelerator = menu.items[1].get_if<MenuItem::Submenu>()->items[0].get_if<MenuItem::Item>()->accelerator;
    ASSERT_TRUE(accelerator);
    // Shift has to be unset here, not merely false, a difference that the "cmd+KeyZ" in the shape
    // cannot show.
    EXPECT_FALSE(accelerator->shift);
    EXPECT_FALSE(accelerator->control);

    // Commands for the open project carry it as their scope. The plain builder below leaves the
    // scope unset, so the comparison also catches a command that gained or lost its scope.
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
    // The whole map is compared, so an entry that is missing, added or bound to another command
    // fails. Duplicating and deleting name "p1" inside the command and have no scope, unlike the
    // export, close, undo and redo commands.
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
    // Equality has to hold between separately built menus, because the actor sends a rebuilt menu
    // only if it differs from the last one.
    EXPECT_EQ(menu_on(ActiveScreen::Project{"p1"}), menu_on(ActiveScreen::Project{"p1"}));
    EXPECT_FALSE(menu_on(ActiveScreen::Project{"p1"}) == menu_on(ActiveScreen::Project{"p2"}));
    // The shapes agree although the menus differ: ids and layout are the same for both projects,
    // and the difference lies in the commands, which name the project.
    EXPECT_EQ(shape(menu_on(ActiveScreen::Project{"p1"}).items), shape(menu_on(ActiveScreen::Project{"p2"}).items));
}

TEST(AppMenuContent, ConvertedWithoutCommandsWhichStayByIdLaterWins) {
    quorel_store::Menu menu = menu_on(ActiveScreen::Project{"p1"});
    GenericCommand other;
    other.kind = CommandKind{CommandKind::RequestCheckForUpdates{}};
    // Reuses the id "undo" at the end of the menu, after the Edit submenu's own entry, to see
    // which command the id keeps.
    menu.items.push_back(MenuItem{MenuItem::Checkbox{"undo", "Again", false, true, false, true, other, std::nullopt}});
    const ConvertedMenu converted = convert_menu_items(menu);
    // Five entries are File, Edit, View, Help and the added checkbox. The map still has 16
    // commands, one for each distinct id, because the second "undo" replaces the first one's
    // command instead of adding to the map.
    ASSERT_EQ(converted.menu.items.size(), 5U);
    EXPECT_EQ(converted.commands.size(), 16U);
    EXPECT_EQ(converted.commands.at("undo"), other);
    const auto& edit = std::get<quorel_window::menu::WindowMenuItem::Submenu>(converted.menu.items[1].value);
    const auto& undo = std::get<quorel_window::menu::WindowMenuItem::Item>(edit.items[0].value);
    // Only the command is taken over by the later entry. The earlier one stays in the converted
    // menu with its own label and shortcut, and its unset shift stays unset.
    EXPECT_EQ(undo.label, "Undo");
    ASSERT_TRUE(undo.accelerator);
    EXPECT_EQ(undo.accelerator->cmd_or_control, std::optional<bool>(true));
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
    // One JSON request goes on each line. The entries differ in their flags: "undo" is for the
    // primary menu only, Copy for the secondary only, File and the separator for both, so the two
    // printed menus must differ.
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
    // Input is closed before the wait, since a program that reads to the end of its input cannot
    // finish while the pipe is open.
    process.close_input();
    // Status 0 is expected although two of the requests fail: their errors are printed among the
    // other output and do not end the run.
    ASSERT_EQ(process.wait(std::chrono::seconds(60)), 0) << process.err();
    const std::string& out = process.out();
    EXPECT_NE(out.find("menu {\"items\":[{"), std::string::npos) << out;
    EXPECT_NE(out.find("\"id\":\"delete_project_takes\""), std::string::npos) << out;
    // Numbers run on through nested entries and from one menu into the next: undo 1002, File 1003,
    // grid 1004, separator 1005, then File again as 1006 in the secondary menu. Entries without an
    // id of their own use the number as their item id. Copy is absent from the primary list and
    // undo from the secondary one, as their flags demand.
    EXPECT_NE(out.find(
                  "\nprimary [{\"item_id\":\"undo\",\"numeric_id\":1002,\"kind\":\"Command\",\"text\":\"Undo\\tCtrl+Z\","
                  "\"enabled\":true,\"checked\":false},{\"item_id\":\"1003\",\"numeric_id\":1003,\"kind\":\"Submenu\","
                  "\"text\":\"File\",\"enabled\":true,\"checked\":false,\"items\":[{\"item_id\":\"grid\",\"numeric_id\":"
                  "1004,\"kind\":\"Check\",\"text\":\"Grid\",\"enabled\":true,\"checked\":false}]},{\"item_id\":\"1005\","
                  "\"numeric_id\":1005,\"kind\":\"Predefined\",\"text\":\"\",\"enabled\":true,\"checked\":false}]\n"
                  "secondary [{\"item_id\":\"1006\",\"numeric_id\":1006,\"kind\":\"Submenu\""),
              std::string::npos)
        << out;
    // The request gave Copy no accelerator, so this shortcut comes with the built-in kind.
    EXPECT_NE(out.find("\"text\":\"Copy\\tCtrl+C\""), std::string::npos) << out;
    // Matched as one piece to fix the order as well: the Ctrl+Z shortcut clicks undo, the
    // activation clicks grid, then come the unknown id and the key that could not be recognized.
    EXPECT_NE(out.find("\nclicked undo\nclicked grid\nerror no entry with the id `nothing` in the primary menu\n"
                       "error Couldn't recognize \"NumpadAdd\""),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace quorel::process::main::runtime::actors::menu

// The menu actor between a store, a window actor played by the test (its
// request channel is read here, its event broadcast written) and a command
// channel; and the notification helpers' commands.

namespace quorel::process::main::runtime::actors {
namespace {

using namespace std::chrono_literals;
using quorel_store::ActiveScreen;
using quorel_store::CommandKind;
using quorel_store::GenericCommand;
using quorel_store_core::StoreUpdate;
using window::WindowActorEvent;
using window::WindowActorRequest;

GenericCommand command_of(CommandKind kind, std::optional<quorel_store::Scope> scope = std::nullopt) {
    GenericCommand command;
    command.kind = std::move(kind);
    command.scope = std::move(scope);
    return command;
}

GenericCommand screen(ActiveScreen screen) {
    return command_of(CommandKind{CommandKind::AppActiveScreenUpdate{std::move(screen)}});
}

// A change that leaves the active screen alone.
GenericCommand new_notification(int n) {
    // The id is made from the number, so a test must pass different numbers to create separate
    // notifications. The scope has to repeat the same id.
    quorel_store::Notification notification;
    notification.id = "n" + std::to_string(n);
    notification.title = "Notice";
    return command_of(CommandKind{CommandKind::NotificationCreate{notification}},
                      quorel_store::Scope{quorel_store::NotificationScope{notification.id}});
}

// Searches depth first through submenus. Only ordinary entries are compared, so the id of a
// checkbox is not found.
bool has_id(const std::vector<quorel_window::menu::WindowMenuItem>& items, const std::string& id) {
    using quorel_window::menu::WindowMenuItem;
    for (const WindowMenuItem& item : items) {
        if (const auto* entry = std::get_if<WindowMenuItem::Item>(&item.value); entry && entry->id == id) {
            return true;
        }
        if (const auto* sub = std::get_if<WindowMenuItem::Submenu>(&item.value); sub && has_id(sub->items, id)) {
            return true;
        }
    }
    return false;
}

// A store menu entry with its command.
quorel_store::MenuItem item(std::string id, GenericCommand command) {
    return quorel_store::MenuItem{
        quorel_store::MenuItem::Item{std::move(id), "Entry", true, true, true, std::move(command), std::nullopt}};
}

GenericCommand plain(CommandKind kind) { return command_of(std::move(kind)); }

template <class T>
using MpscPair = std::pair<quorel_async::mpsc::Sender<T>, quorel_async::mpsc::Receiver<T>>;

// The test plays the window actor and the command actor.
struct MenuFixture {
    // A small event capacity lets a test overflow the broadcast with a few clicks, while the
    // default leaves room for normal use.
    explicit MenuFixture(std::size_t event_capacity = window::kEventCapacity)
        : window_channel(quorel_async::mpsc::channel<WindowActorRequest>(window::kRequestCapacity)),
          event_channel(quorel_async::broadcast::channel<WindowActorEvent>(event_capacity)),
          command_channel(quorel_async::mpsc::channel<GenericCommand>(64)) {}

    // Declared first and therefore destroyed last, after the store and the channels that tasks on
    // it may use.
    quorel_async::Runtime runtime = quorel_async::Runtime::multi_thread("menu-test", 2);
    std::shared_ptr<quorel_store_core::StoreManager> store = quorel_store_core::StoreManager::create();
    MpscPair<WindowActorRequest> window_channel;
    std::pair<quorel_async::broadcast::Sender<WindowActorEvent>, quorel_async::broadcast::Receiver<WindowActorEvent>>
        event_channel;
    MpscPair<GenericCommand> command_channel;
    // These refer into the pairs above, which must be declared before them. Moving from
    // command_sender thus empties the pair's own sender, and the fixture keeps no second one that
    // would hold the channel open.
    quorel_async::broadcast::Sender<WindowActorEvent>& events = event_channel.first;
    quorel_async::mpsc::Receiver<WindowActorRequest>& window_requests = window_channel.second;
    CommandSender& command_sender = command_channel.first;
    CommandReceiver& commands = command_channel.second;

    // Polls for at most 20 s: "closed" or "timeout" when nothing came.
    template <class T>
    static std::expected<T, std::string> next_of(quorel_async::mpsc::Receiver<T>& receiver) {
        // Polling with a limit of 4000 times 5 ms makes a message that never comes a failed
        // comparison instead of a hanging test. An empty channel is retried, a closed one reported
        // at once.
        for (int i = 0; i < 4000; ++i) {
            auto received = receiver.try_recv();
            if (received) {
                return std::move(*received);
            }
            if (received.error() == quorel_async::TryRecvError::Closed) {
                return std::unexpected(std::string("closed"));
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::unexpected(std::string("timeout"));
    }

    // Hands the actor the only window-request and command senders, so that
    // the test sees both channels close when the actor ends.
    window::WindowActorHandle take_window() {
        // The request sender is moved out, so this works once per fixture. The event sender is
        // passed without a move because click still sends through it.
        return window::WindowActorHandle(std::move(window_channel.first), events, {}, {});
    }

    // The window actor's next request: "update none" or "update project" (the
    // application menu without or with the project's entries),
    // "show_app_menu <w>", "show_context_menu <w> <entries>"; "closed" or
    // "timeout".
    std::string next_request() {
        auto received = next_of(window_requests);
        if (!received) {
            return received.error();
        }
        WindowActorRequest& request = *received;
        if (auto* update = std::get_if<window::request::UpdateAppMenu>(&request)) {
            // The "close_project" entry exists only while a project is open, as the content tests
            // show, so its presence tells the two menus apart.
            return has_id(update->menu.items, "close_project") ? "update project" : "update none";
        }
        if (auto* show = std::get_if<window::request::ShowAppMenu>(&request)) {
            return "show_app_menu " + std::to_string(show->window);
        }
        if (auto* context = std::get_if<window::request::ShowContextMenu>(&request)) {
            return "show_context_menu " + std::to_string(context->window) + " " +
                   std::to_string(context->menu.items.size());
        }
        return "other";
    }

    static std::string scope_text(const quorel_store::Scope& scope) {
        const auto* project = scope.get_if<quorel_store::ProjectScope>();
        return project != nullptr ? "project " + project->project_id : "other scope";
    }

    // The next dispatched command as its kind and scope, or
    // "closed" / "timeout".
    std::string next_command() {
        auto received = next_of(commands);
        if (!received) {
            return received.error();
        }
        const GenericCommand& command = *received;
        // The scope follows the kind after a space, as in "request.undo project p1". A command
        // without a scope gives the kind alone.
        return std::string(quorel_store::as_str(command.kind)) +
               (command.scope ? " " + scope_text(*command.scope) : "");
    }

    // A failed ASSERT returns from this helper only, and the calling test carries on after
    // recording the failure.
    void apply(GenericCommand command) {
        auto applied = runtime.block_on(store->apply_command(std::move(command)));
        ASSERT_TRUE(applied.has_value()) << applied.error().message;
    }

    void click(std::string id) { ASSERT_TRUE(events.send(window::event::MenuItemClicked{std::move(id)}).has_value()); }
};

// Starts with the space that next_command puts between kind and scope.
const std::string kProjectScope = " project p1";

TEST(MenuActor, SendsTheApplicationMenuOnlyWhenItChangesAndDispatchesClicks) {
    MenuFixture f;
    std::optional<menu::MenuActorHandle> menu;
    {
        // The local handle dies with this block, leaving the actor's as the last one. Otherwise
        // the request channel would stay open and the "closed" expected at the end would not come.
        auto window = f.take_window();
        menu.emplace(menu::spawn(f.runtime.executor(), f.store, window, std::move(f.command_sender)));
    }
    // A request is forwarded before any menu was built.
    ASSERT_TRUE(f.runtime.block_on(menu->show_menu(4)).has_value());
    EXPECT_EQ(f.next_request(), "show_app_menu 4");
    // A burst of patches away from the active screen: the first sends the
    // menu, the others rebuild an equal one; opening a project sends its
    // menu next, with nothing in between. (The project opens once the first
    // menu came: a menu is built from the store as it is when the actor gets
    // to it, which on a busy machine may already be the project's.)
    for (int n = 0; n < 20; ++n) {
        f.apply(new_notification(n));
    }
    EXPECT_EQ(f.next_request(), "update none");
    f.apply(screen(ActiveScreen{ActiveScreen::Project{"p1"}}));
    EXPECT_EQ(f.next_request(), "update project");

    // A context menu reusing the application's "undo", with its own entry
    // in a submenu.
    quorel_store::Menu context;
    context.items.push_back(item("undo", plain(CommandKind{CommandKind::RequestCheckForUpdates{}})));
    context.items.push_back(quorel_store::MenuItem{quorel_store::MenuItem::Submenu{
        "More", true, true, true, {item("context_only", plain(CommandKind{CommandKind::RequestExit{}}))}}});
    ASSERT_TRUE(f.runtime.block_on(menu->show_context_menu(3, context)).has_value());
    EXPECT_EQ(f.next_request(), "show_context_menu 3 2");
    // The id is known to both menus, so a single click yields two commands, the application's
    // first and the context menu's second.
    f.click("undo");
    EXPECT_EQ(f.next_command(), "request.undo" + kProjectScope);
    EXPECT_EQ(f.next_command(), "request.check_for_updates");
    // Unknown ids are dropped: the next command is the later click's.
    f.click("no_such_entry");
    f.click("context_only");
    EXPECT_EQ(f.next_command(), "request.exit");

    // Closing the project drops its entries: "undo" now dispatches only the
    // context menu's command; a new context menu replaces the old map.
    f.apply(screen(ActiveScreen{ActiveScreen::NewProject{}}));
    EXPECT_EQ(f.next_request(), "update none");
    f.click("undo");
    EXPECT_EQ(f.next_command(), "request.check_for_updates");
    ASSERT_TRUE(f.runtime.block_on(menu->show_context_menu(3, quorel_store::Menu{})).has_value());
    EXPECT_EQ(f.next_request(), "show_context_menu 3 0");
    f.click("context_only");
    // The empty context menu has replaced the old entries, so the click on "context_only" yields
    // nothing and the first command to arrive belongs to "new_project".
    f.click("new_project");
    EXPECT_EQ(f.next_command(), "app.active_screen.update");

    // Without handles the actor ends, though store updates keep coming.
    menu.reset();
    f.apply(new_notification(100));
    EXPECT_EQ(f.next_request(), "closed");
    EXPECT_EQ(f.next_command(), "closed");
}

// The test feeds the store updates itself: a broadcast of two that falls
// behind before the actor starts.
TEST(MenuActor, ALagRebuildsAndAHistoryUpdateBuildsNothing) {
    (void)quorel_log::testing::captured_log().take();
    // An empty patch list is enough to make the actor rebuild. The history update is the kind that
    // must not.
    const StoreUpdate patch{std::vector<quorel_store::GenericPatchRecord>{}};
    const StoreUpdate history{quorel_store::HistoryUpdate{}};
    {
        MenuFixture f;
        // Applied before the actor starts, so the menu built after the lag already shows the
        // project.
        f.apply(screen(ActiveScreen{ActiveScreen::Project{"p1"}}));
        auto [updates, update_receiver] = quorel_async::broadcast::channel<StoreUpdate>(2);
        ASSERT_TRUE(updates.send(patch).has_value());
        // With the patch, five updates go into a broadcast that keeps two. The oldest three are
        // lost, the patch among them, and two history updates remain, which is where the 3 in the
        // expected warning comes from.
        for (int n = 0; n < 4; ++n) {
            ASSERT_TRUE(updates.send(history).has_value());
        }
        // The actor gets the test's own update receiver instead of the store's, so the change
        // applied above does not reach it as an update.
        menu::MenuActorInputs inputs{f.store, std::move(update_receiver), f.take_window(), f.events.subscribe(),
                                     std::move(f.command_sender)};
        auto menu = menu::start(f.runtime.executor(), std::move(inputs));
        // Only history updates are left after the lag: the menu sent is the lag's.
        EXPECT_EQ(f.next_request(), "update project");
        std::vector<std::string> warnings;
        // Read after the menu has arrived, as the warning belongs to the step that led to it.
        for (const auto& line : quorel_log::testing::captured_log().take()) {
            if (line.level == quorel_log::Level::Warn) {
                warnings.push_back(line.message);
            }
        }
        EXPECT_EQ(warnings, std::vector<std::string>{"Menu actor lagged store updates: 3, refreshing menu..."});
    }

    // With the store locked, a rebuild could not read the state: history
    // updates, each sent before a request, must let the requests through. The
    // broadcast has room for all of them: a lag would rebuild.
    MenuFixture f;
    auto [updates, update_receiver] = quorel_async::broadcast::channel<StoreUpdate>(64);
    menu::MenuActorInputs inputs{f.store, std::move(update_receiver), f.take_window(), f.events.subscribe(),
                                 std::move(f.command_sender)};
    auto menu = menu::start(f.runtime.executor(), std::move(inputs));
    ASSERT_TRUE(updates.send(patch).has_value());
    // Waiting for this menu puts the actor's read of the state before the write lock below, which
    // try_write could not get while a reader held it.
    EXPECT_EQ(f.next_request(), "update none");
    {
        auto locked = f.store->view()->try_write();
        ASSERT_TRUE(locked.has_value());
        (*locked)->root.app.active_screen = ActiveScreen{ActiveScreen::Project{"p1"}};
        // Each round queues a history update ahead of its request. A rebuild started by one would
        // need the locked state, and the expected answer would then fail to arrive in time.
        for (std::uint32_t window = 1; window <= 5; ++window) {
            ASSERT_TRUE(updates.send(history).has_value());
            ASSERT_TRUE(f.runtime.block_on(menu.show_menu(window)).has_value());
            ASSERT_EQ(f.next_request(), "show_app_menu " + std::to_string(window));
        }
    }
    // The screen was changed directly under the lock, which sent no update to the actor. The patch
    // makes it read the state again now that the lock is released, and it finds the project.
    ASSERT_TRUE(updates.send(patch).has_value());
    EXPECT_EQ(f.next_request(), "update project");
}

// Each way the actor ends; it then lets go of the command channel.
TEST(MenuActor, EndsWhenAnInputFails) {
    enum class Cause { StoreClosed, EventsLagged, WindowActorGone };
    for (Cause cause : {Cause::StoreClosed, Cause::EventsLagged, Cause::WindowActorGone}) {
        SCOPED_TRACE(static_cast<int>(cause));
        // The capacity of two belongs to the window events, which the lag case overflows.
        MenuFixture f(2);
        auto [updates, update_receiver] = quorel_async::broadcast::channel<StoreUpdate>(4);
        // Subscribed before the clicks are sent, so that they count as missed by this receiver.
        auto events = f.events.subscribe();
        if (cause == Cause::EventsLagged) {
            // Three clicks exceed the capacity of two, so the receiver has already lost one when
            // the actor first reads it.
            for (int n = 0; n < 3; ++n) {
                f.click("new_project");
            }
        }
        menu::MenuActorInputs inputs{f.store, std::move(update_receiver), f.take_window(), std::move(events),
                                     std::move(f.command_sender)};
        auto menu = menu::start(f.runtime.executor(), std::move(inputs));
        if (cause == Cause::StoreClosed) {
            // The sender moves into a local that ends with this branch, which closes the store
            // updates while the actor runs.
            auto closing = std::move(updates);
        } else if (cause == Cause::WindowActorGone) {
            { auto gone = std::move(f.window_channel.second); }
            // Gives the actor something to forward into the closed request channel. Success here
            // means only that the actor accepted the request, not that it was passed on.
            ASSERT_TRUE(f.runtime.block_on(menu.show_menu(1)).has_value());
        }
        // The menu handle is still held here, so the end comes from the failed input and not from
        // a dropped handle. In the lag case it also shows that none of the queued clicks was
        // dispatched.
        EXPECT_EQ(f.next_command(), "closed");
    }
}

// --- Notifications ---

using notification::CreateNotificationOptions;
using notification::UpdateNotificationOptions;

TEST(Notifications, CreationSendsANewNotificationUnderAFreshId) {
    auto runtime = quorel_async::Runtime::multi_thread("notification-test", 1);
    auto [sender, commands] = quorel_async::mpsc::channel<GenericCommand>(4);
    quorel_store::NotificationAction action{"Open", quorel_store::Box<GenericCommand>(plain(CommandKind{CommandKind::RequestExit{}})),
                                            std::nullopt, std::nullopt};
    CreateNotificationOptions options{"Exported", "Done", quorel_store::NotificationKind::Success, std::nullopt,
                                      true, false, {action}};
    // The creation time is taken from the clock inside the call, so it can only be checked against
    // readings made before and after both calls.
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto first = runtime.block_on(notification::create_notification(sender, options));
    auto second = runtime.block_on(notification::create_notification(sender, options));
    const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(first.has_value() && second.has_value());
    // Equal options must still give different ids, or the second notification would collide with
    // the first.
    EXPECT_NE(*first, *second);
    for (const std::string& id : {*first, *second}) {
        // No waiting is needed: both calls have returned, so their commands are already queued, in
        // the order of the ids.
        auto command = commands.try_recv();
        ASSERT_TRUE(command.has_value());
        // A version 4 UUID in text form has 36 characters in groups of 8, 4, 4, 4 and 12. The
        // version digit opens the third group, at index 8 + 1 + 4 + 1 = 14. Letters must be lower
        // case.
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        EXPECT_EQ(command->scope, (quorel_store::Scope{quorel_store::NotificationScope{id}}));
        EXPECT_FALSE(command->transaction || command->interaction || command->source_window);
        const auto* created = command->kind.get_if<CommandKind::NotificationCreate>();
        ASSERT_NE(created, nullptr);
        // Starts as a copy so that the creation time, checked by range, agrees in the final
        // comparison. The fields assigned below are what that comparison tests.
        quorel_store::Notification expected = created->notification;
        EXPECT_GE(expected.created_at, before);
        EXPECT_LE(expected.created_at, after);
        expected.id = id;
        expected.title = "Exported";
        expected.description = "Done";
        expected.kind = quorel_store::NotificationKind::Success;
        expected.progress = std::nullopt;
        expected.foreground = true;
        expected.closeable = false;
        expected.closed = false;
        expected.actions = {action};
        EXPECT_EQ(created->notification, expected);
    }
    { auto dropped = std::move(commands); }
    // With the receiver gone the command cannot be delivered, and the helper must report that
    // instead of returning an id.
    auto failed = runtime.block_on(notification::create_notification(sender, options));
    EXPECT_FALSE(failed.has_value());
}

TEST(Notifications, UpdateKeepsSetsOrClearsEachField) {
    using quorel_store::NotificationUpdate;
    struct Case {
        const char* name;
        UpdateNotificationOptions options;
        NotificationUpdate expected;
    };
    const std::vector<quorel_store::NotificationAction> actions{{"Retry", std::nullopt, true, std::nullopt}};
    // Description and progress are nested optionals with three meanings: left out keeps the field,
    // an empty inner optional clears it, and a value sets it. The update expresses clearing by a
    // separate flag, so progress 0.5 gives a value with clear_progress false, and an empty
    // progress gives no value with the flag true.
    const Case cases[] = {
        {"keep all", {}, NotificationUpdate{.clear_description = false, .clear_progress = false}},
        {"clear description, set progress",
         {.description = std::optional<std::string>(), .progress = std::optional<double>(0.5)},
         NotificationUpdate{.clear_description = true, .progress = 0.5, .clear_progress = false}},
        {"set description, clear progress",
         {.description = std::optional<std::string>("Half"), .progress = std::optional<double>()},
         NotificationUpdate{.description = "Half", .clear_description = false, .clear_progress = true}},
        {"set the rest",
         {.title = "T", .kind = quorel_store::NotificationKind::Warning, .foreground = false, .closeable = true,
          .closed = true, .actions = actions},
         NotificationUpdate{.title = "T", .clear_description = false, .kind = quorel_store::NotificationKind::Warning,
                            .clear_progress = false, .foreground = false, .closeable = true, .closed = true,
                            .actions = actions}},
    };
    auto runtime = quorel_async::Runtime::multi_thread("notification-test", 1);
    auto [sender, commands] = quorel_async::mpsc::channel<GenericCommand>(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The id is not checked against the store.
        auto sent = runtime.block_on(notification::update_notification(sender, "never-created", c.options));
        ASSERT_TRUE(sent.has_value());
        // Each command is taken out before the next case sends its own, so a case cannot read the
        // result of another.
        auto command = commands.try_recv();
        ASSERT_TRUE(command.has_value());
        EXPECT_EQ(command->scope, (quorel_store::Scope{quorel_store::NotificationScope{"never-created"}}));
        const auto* update = command->kind.get_if<CommandKind::NotificationUpdate>();
        ASSERT_NE(update, nullptr);
        EXPECT_EQ(update->update, c.expected);
    }
    { auto dropped = std::move(commands); }
    // Even an update that changes nothing is sent, so it fails once the receiver is gone.
    EXPECT_FALSE(runtime.block_on(notification::update_notification(sender, "n", {})).has_value());
}

}  // namespace
}  // namespace quorel::process::main::runtime::actors
