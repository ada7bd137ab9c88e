#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "gtk_test_support.hpp"
#include "quorel_window/menu.hpp"

namespace quorel_window::menu {
namespace {

using Entry = quorel_menu::NativeEntry;

WindowMenuItem item(std::string id, std::string label, bool primary = true, bool secondary = true,
                    std::optional<WindowMenuAccelerator> accelerator = std::nullopt, bool enabled = true) {
    return {WindowMenuItem::Item{enabled, primary, secondary, std::move(accelerator), std::move(id), std::move(label)}};
}

WindowMenuItem submenu(std::string label, std::vector<WindowMenuItem> items, bool enabled = true) {
    return {WindowMenuItem::Submenu{enabled, true, true, std::move(label), std::move(items)}};
}

WindowMenuAccelerator keys_of(std::string key, std::optional<bool> cmd_or_control = true,
                              std::optional<bool> shift = std::nullopt) {
    WindowMenuAccelerator a;
    a.key = std::move(key);
    a.cmd_or_control = cmd_or_control;
    a.shift = shift;
    return a;
}

// "text" per entry, submenus as "text[...]".
std::string shape(const std::vector<Entry>& entries) {
    std::string out;
    for (const Entry& e : entries) {
        out += (out.empty() ? "" : ",") + e.text;
        if (e.kind == quorel_menu::ItemKind::Submenu) {
            out += "[" + shape(e.items) + "]";
        }
    }
    return out;
}

std::vector<std::uint32_t> numbers(const std::vector<Entry>& entries) {
    std::vector<std::uint32_t> out;
    for (const Entry& e : entries) {
        out.push_back(e.numeric_id);
    }
    return out;
}

class AppMenuTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(quorel_gtk_test::ensure_display(), ""); }
    void SetUp() override { quorel_gtk_test::take_logs(); }

    std::vector<Entry> primary() { return menu_.primary_menu().native_entries(); }
    std::vector<Entry> secondary() { return menu_.secondary_menu().native_entries(); }

    std::vector<std::string> clicks_;
    bool receiver_ = true;
    AppMenu menu_{[this](const std::string& id) -> std::expected<void, Error> {
        if (!receiver_) {
            return std::unexpected(Error{"channel closed"});
        }
        clicks_.push_back(id);
        return {};
    }};
};

TEST_F(AppMenuTest, FirstSetInsertsEveryVisibleItem) {
    ASSERT_TRUE(menu_.set_items({item("a", "A"), item("b", "B", true, false), item("c", "C"), item("d", "D", false)}));
    EXPECT_EQ(shape(primary()), "A,B,C");
    EXPECT_EQ(shape(secondary()), "A,C,D");
    EXPECT_EQ(primary()[1].item_id, "b");
    EXPECT_EQ(menu_.items().size(), 4U);
}

TEST_F(AppMenuTest, OnlyChangedItemsAreReplaced) {
    ASSERT_TRUE(menu_.set_items({item("a", "A"), item("b", "B"), item("c", "C")}));
    const auto before = numbers(primary());
    const auto before_secondary = numbers(secondary());

    ASSERT_TRUE(menu_.set_items({item("a", "A"), item("b", "B2"), item("c", "C")}));
    const auto after = numbers(primary());
    EXPECT_EQ(shape(primary()), "A,B2,C");
    EXPECT_EQ(after[0], before[0]);
    EXPECT_NE(after[1], before[1]);
    EXPECT_EQ(after[2], before[2]);

    // Clearing `primary` changes the item, so the secondary menu replaces it
    // too; the primary menu just drops it.
    const auto kept = numbers(secondary());
    ASSERT_TRUE(menu_.set_items({item("a", "A"), item("b", "B2", false), item("c", "C")}));
    EXPECT_EQ(shape(primary()), "A,C");
    EXPECT_EQ(numbers(primary()), (std::vector<std::uint32_t>{after[0], after[2]}));
    EXPECT_EQ(numbers(secondary())[0], kept[0]);
    EXPECT_EQ(numbers(secondary())[2], kept[2]);
    EXPECT_NE(before_secondary, kept);

    // An item only in the primary menu leaves the secondary one untouched.
    const auto secondary_now = numbers(secondary());
    ASSERT_TRUE(menu_.set_items({item("a", "A"), item("b", "B2", false), item("c", "C"), item("z", "Z", true, false)}));
    EXPECT_EQ(shape(primary()), "A,C,Z");
    EXPECT_EQ(numbers(secondary()), secondary_now);
}

TEST_F(AppMenuTest, SubmenusUpdateInPlaceOrAreRebuilt) {
    ASSERT_TRUE(menu_.set_items({submenu("File", {item("new", "New"), item("open", "Open")}), item("x", "X")}));
    const std::vector<Entry> first = primary();

    // Same label: the native submenu stays, its children follow.
    ASSERT_TRUE(menu_.set_items({submenu("File", {item("new", "New"), item("save", "Save"), item("open", "Open")}),
                                 item("x", "X")}));
    std::vector<Entry> now = primary();
    EXPECT_EQ(shape(now), "File[New,Save,Open],X");
    EXPECT_EQ(now[0].numeric_id, first[0].numeric_id);
    EXPECT_EQ(now[0].items[0].numeric_id, first[0].items[0].numeric_id);
    EXPECT_EQ(now[0].items[2].numeric_id, first[0].items[1].numeric_id);

    // Its own enabled state is not updated.
    ASSERT_TRUE(menu_.set_items(
        {submenu("File", {item("new", "New"), item("save", "Save"), item("open", "Open")}, false), item("x", "X")}));
    now = primary();
    EXPECT_EQ(now[0].numeric_id, first[0].numeric_id);
    EXPECT_TRUE(now[0].enabled);

    // A new label rebuilds it with its visible children.
    ASSERT_TRUE(menu_.set_items({submenu("Document", {item("new", "New"), item("hidden", "Hidden", false)}),
                                 item("x", "X")}));
    now = primary();
    EXPECT_EQ(shape(now), "Document[New],X");
    EXPECT_NE(now[0].numeric_id, first[0].numeric_id);
    EXPECT_EQ(now[1].numeric_id, first[1].numeric_id);
    EXPECT_EQ(shape(secondary()), "Document[New,Hidden],X");
}

TEST_F(AppMenuTest, AcceleratorsShowAndAbsentDiffersFromFalse) {
    ASSERT_TRUE(menu_.set_items({item("save", "Save", true, true, keys_of("KeyS", true, false))}));
    EXPECT_EQ(shape(primary()), "Save\tCtrl+S");
    const std::uint32_t before = primary()[0].numeric_id;
    ASSERT_TRUE(menu_.set_items({item("save", "Save", true, true, keys_of("KeyS", true))}));
    EXPECT_NE(primary()[0].numeric_id, before);
    ASSERT_TRUE(menu_.handle_shortcut({true, false, false, false, "KeyS"}));
    EXPECT_EQ(clicks_, (std::vector<std::string>{"save"}));

    // Not a code name: a warning, and the item shows no accelerator.
    ASSERT_TRUE(menu_.set_items({item("save", "Save", true, true, keys_of("Ctrl+S")), item("k", "K", true, true, keys_of("s"))}));
    EXPECT_EQ(shape(primary()), "Save,K");
    EXPECT_EQ(quorel_gtk_test::take_logs(),
              (std::vector<std::string>(4, "WARN quorel_window::menu: Failed to parse accelerator key: Unrecognized code")));
}

TEST_F(AppMenuTest, ShortcutTable) {
    ASSERT_TRUE(menu_.set_items({
        item("off", "Off", true, true, keys_of("KeyD"), false),
        submenu("Edit", {item("undo", "Undo", true, true, keys_of("KeyZ")),
                         item("redo", "Redo", true, true, keys_of("KeyZ", true, true))}, false),
        item("hidden", "Hidden", false, false, keys_of("KeyH")),
        item("save", "Save", true, true, keys_of("KeyS")),
    }));
    struct Case {
        ShortcutKeys keys;
        std::vector<std::string> clicks;
    };
    const std::vector<Case> cases{
        {{true, false, false, false, "KeyD"}, {}},
        {{true, false, false, false, "KeyZ"}, {"undo"}},
        {{true, true, false, false, "KeyZ"}, {"redo"}},
        {{true, false, false, false, "KeyH"}, {"hidden"}},
        {{true, false, false, false, "KeyS"}, {"save"}},
        {{true, false, false, false, "keys"}, {}},
        {{true, false, false, false, "KEYS"}, {}},
        {{true, true, false, false, "KeyS"}, {}},
        {{false, false, false, false, "KeyS"}, {}},
        {{true, false, true, false, "KeyS"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys.code);
        clicks_.clear();
        ASSERT_TRUE(menu_.handle_shortcut(c.keys));
        EXPECT_EQ(clicks_, c.clicks);
    }
    receiver_ = false;
    const auto failed = menu_.handle_shortcut({true, false, false, false, "KeyS"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "channel closed");
    EXPECT_TRUE(menu_.handle_shortcut({true, false, false, false, "KeyQ"}));
}

TEST_F(AppMenuTest, UnsupportedKeyOnTopLevelFailsAndKeepsTheDescription) {
    ASSERT_TRUE(menu_.set_items({item("a", "A")}));
    const auto failed = menu_.set_items({item("a", "A"), item("zoom", "Zoom", true, true, keys_of("NumpadAdd"))});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("Couldn't recognize \"NumpadAdd\""));
    EXPECT_EQ(menu_.items().size(), 1U);
    EXPECT_EQ(shape(primary()), "A");
    // Inside a submenu built whole, the same key is accepted.
    ASSERT_TRUE(menu_.set_items({submenu("View", {item("zoom", "Zoom", true, true, keys_of("NumpadAdd"))})}));
    EXPECT_EQ(shape(primary()), "View[Zoom\tCtrl+NumpadAdd]");
}

TEST_F(AppMenuTest, EachMenuDiffsAgainstWhatItShowsAfterAFailedSecondaryUpdate) {
    ASSERT_TRUE(menu_.set_items({item("a", "A"), item("b", "B")}));
    // The primary menu takes C; the secondary menu refuses X.
    const auto failed = menu_.set_items({item("c", "C", true, false), item("a", "A"), item("b", "B"),
                                         item("x", "X", false, true, keys_of("NumpadAdd"))});
    ASSERT_FALSE(failed);
    EXPECT_EQ(shape(primary()), "C,A,B");
    EXPECT_EQ(shape(secondary()), "A,B");
    EXPECT_EQ(menu_.items().size(), 2U);

    ASSERT_TRUE(menu_.set_items({item("a", "A")}));
    EXPECT_EQ(shape(primary()), "A");
    EXPECT_EQ(shape(secondary()), "A");
    EXPECT_TRUE(quorel_gtk_test::take_logs().empty());
}

// The GtkMenu of the pop-up shown, found among the toplevel windows.
GtkWidget* open_popup() {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* node = toplevels; node != nullptr; node = node->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(node->data));
        if (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_visible(child)) {
            found = child;
        }
    }
    g_list_free(toplevels);
    return found;
}

std::vector<std::string> popup_labels(GtkWidget* menu) {
    std::vector<std::string> labels;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* node = children; node != nullptr; node = node->next) {
        GtkWidget* widget = GTK_WIDGET(node->data);
        std::string text = "?";
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
            text = std::to_string(popup_labels(sub).size()) + " nested";
        } else if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
            text = "-";
        } else {
            text = "item";
        }
        labels.push_back(text);
    }
    g_list_free(children);
    return labels;
}

TEST_F(AppMenuTest, ContextMenuShowsTopLevelItemsWhateverTheirFlags) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
    gtk_widget_show_all(window);
    quorel_gtk_test::drain_events();
    WindowMenu context{{item("a", "A", false, false), {WindowMenuItem::Separator{false, true}},
                        submenu("More", {item("b", "B"), item("c", "C", false, true)})}};
    ASSERT_TRUE(build_menu(context, GTK_WINDOW(window)));
    quorel_gtk_test::drain_events();
    GtkWidget* popup = open_popup();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup_labels(popup), (std::vector<std::string>{"item", "-", "1 nested"}));
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(popup));
    g_object_add_weak_pointer(G_OBJECT(popup), reinterpret_cast<gpointer*>(&popup));
    quorel_gtk_test::drain_events();
    EXPECT_EQ(popup, nullptr);

    init_app_menu(menu_, GTK_WINDOW(window));
    init_app_menu(menu_, GTK_WINDOW(window));
    EXPECT_EQ(quorel_gtk_test::take_logs(),
              (std::vector<std::string>{"WARN quorel_window::menu: Failed to initialize app menu for window: This menu "
                                        "has already been initialized for this hwnd`"}));
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace quorel_window::menu
