/*
 * Checks the parts of the library that can be judged from values: accelerator and key texts, ids,
 * error and about texts, and the event channel. Most cases are tables whose loop names the current
 * row in a failure. The numbering check is the exception, as it needs a fresh process: it runs
 * this same executable again with a filter for one driver test and reads the ids that the driver
 * prints.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "gtk_test_support.hpp"
#include "quorel_menu/menu.hpp"

namespace quorel_menu {
namespace {

Accelerator accel(Modifiers modifiers, std::string_view key) { return Accelerator(modifiers, *KeyCode::parse(key)); }

// The text lists modifiers as Ctrl, Shift, Alt, Windows, whatever order they were given in: Shift
// with Control and "KeyZ" gives "Ctrl+Shift+Z". Letters and digits lose their "Key" or "Digit"
// prefix, some keys have a short text such as "PgDn", and others like "IntlBackslash" show their
// plain name.
TEST(AcceleratorText, ModifiersInFixedOrderAndKeyTexts) {
    struct Case {
        Modifiers modifiers;
        std::string_view key;
        std::string_view text;
    };
    const std::array cases{
        Case{{Modifier::Shift, Modifier::Control}, "KeyZ", "Ctrl+Shift+Z"},
        Case{{Modifier::Meta}, "KeyK", "Windows+K"},
        Case{{Modifier::Control, Modifier::Alt}, "KeyH", "Ctrl+Alt+H"},
        Case{{Modifier::Alt}, "F4", "Alt+F4"},
        Case{{Modifier::Super, Modifier::Alt, Modifier::Shift, Modifier::Control}, "Digit7", "Ctrl+Shift+Alt+Windows+7"},
        Case{{}, "F13", "F13"},
        Case{{}, "IntlBackslash", "IntlBackslash"},
        Case{{}, "NumpadAdd", "NumpadAdd"},
        Case{{}, "Backquote", "`"},
        Case{{}, "Backslash", "\\"},
        Case{{}, "Quote", "'"},
        Case{{}, "PageDown", "PgDn"},
        Case{{}, "ArrowUp", "Up"},
        Case{{}, "Escape", "Esc"},
        Case{{}, "Space", "Space"},
        Case{{}, "Enter", "Enter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key));
        EXPECT_EQ(accelerator_text(accel(c.modifiers, c.key)), c.text);
    }
}

// Meta is stored as Super, which is why the table above expects "Windows+K" for a Meta shortcut.
TEST(AcceleratorText, MetaFoldsIntoSuper) {
    const Accelerator a(Modifiers{Modifier::Meta}, *KeyCode::parse("KeyK"));
    EXPECT_TRUE(a.modifiers().contains(Modifier::Super));
    EXPECT_FALSE(a.modifiers().contains(Modifier::Meta));
    // Absent modifiers and an empty set are the same thing to an accelerator.
    EXPECT_EQ(Accelerator(std::nullopt, *KeyCode::parse("KeyA")).modifiers(), Modifiers{});
}

// Parsing takes one exact, case-sensitive key name: "keys" is not "KeyS", and a whole shortcut is
// not a key.
TEST(KeyCodes, ExactNamesAndVirtualKeys) {
    EXPECT_FALSE(KeyCode::parse("keys"));
    EXPECT_FALSE(KeyCode::parse("Ctrl+S"));
    EXPECT_FALSE(KeyCode::parse("a"));
    EXPECT_EQ(KeyCode::parse("ZoomToggle")->name(), "ZoomToggle");
    struct Case {
        std::string_view key;
        std::optional<std::uint16_t> code;
    };
    // Letters and digits use their ASCII codes, 0x53 for S and 0x30 for 0. Function keys count up
    // from 0x70, so F24 is 0x70 + 23 = 0x87. Names from "F25" on in this table do parse but have
    // no code, and these are the keys a root menu refuses.
    for (const Case& c : {Case{"KeyS", 0x53}, Case{"KeyK", 0x4B}, Case{"Digit0", 0x30}, Case{"F1", 0x70},
                          Case{"F24", 0x87}, Case{"Backquote", 0xC0}, Case{"Quote", 0xDE}, Case{"Delete", 0x2E},
                          Case{"F25", std::nullopt}, Case{"NumpadAdd", std::nullopt}, Case{"Fn", std::nullopt},
                          Case{"IntlBackslash", std::nullopt}, Case{"ShiftLeft", std::nullopt}}) {
        SCOPED_TRACE(std::string(c.key));
        EXPECT_EQ(virtual_key(*KeyCode::parse(c.key)), c.code);
    }
}

// An ampersand marks the mnemonic letter, and a tab separates the label from the accelerator.
// Kinds without a default accelerator, such as Quit, have no tab.
TEST(PredefinedItems, LabelsAccelerators) {
    struct Case {
        PredefinedKind kind;
        std::string_view native_text;
    };
    for (const Case& c : {Case{PredefinedKind::Copy, "&Copy\tCtrl+C"}, Case{PredefinedKind::Cut, "Cu&t\tCtrl+X"},
                          Case{PredefinedKind::Paste, "&Paste\tCtrl+V"},
                          Case{PredefinedKind::SelectAll, "Select &All\tCtrl+A"},
                          Case{PredefinedKind::Hide, "&Hide\tCtrl+H"},
                          Case{PredefinedKind::HideOthers, "Hide Others\tCtrl+Alt+H"},
                          Case{PredefinedKind::CloseWindow, "Close\tAlt+F4"}, Case{PredefinedKind::Quit, "&Exit"},
                          Case{PredefinedKind::About, "&About"}, Case{PredefinedKind::Services, "Services"},
                          Case{PredefinedKind::ShowAll, "Show All"}, Case{PredefinedKind::Separator, ""}}) {
        const PredefinedItem item(c.kind);
        SCOPED_TRACE(std::string(c.native_text));
        EXPECT_EQ(item.native_text(), c.native_text);
        EXPECT_EQ(item.kind(), ItemKind::Predefined);
        EXPECT_TRUE(item.enabled());
        // Without an id of its own, an item uses its number in decimal.
        EXPECT_EQ(item.id(), std::to_string(item.numeric_id()));
    }
    EXPECT_FALSE(PredefinedItem(PredefinedKind::Separator).accelerator());
    // A custom text replaces the label, mnemonic included, but keeps the default accelerator.
    EXPECT_EQ(PredefinedItem(PredefinedKind::Copy, "Copy it").native_text(), "Copy it\tCtrl+C");
}

TEST(Items, IdsGivenOrNumbered) {
    const CommandItem given("Save", true, std::nullopt, "save");
    EXPECT_EQ(given.id(), "save");
    const CommandItem numbered("Open", true);
    EXPECT_EQ(numbered.id(), std::to_string(numbered.numeric_id()));
    // An item with a given id still uses up a number, so the next one is exactly one higher. This
    // holds as long as nothing else that takes a number is created between the two.
    EXPECT_EQ(numbered.numeric_id(), given.numeric_id() + 1);
    // The two flags are enabled, then checked; giving them different values catches a swap.
    const CheckItem check("Grid", false, true, std::nullopt, "grid");
    EXPECT_TRUE(check.checked());
    EXPECT_FALSE(check.enabled());
    EXPECT_EQ(CommandItem("Plain", true).native_text(), "Plain");
}

TEST(Errors, Texts) {
    EXPECT_EQ(MenuError{MenuError::Kind::NotAChildOfThisMenu}.text(),
              "This menu item is not a child of this `Menu` or `Submenu`");
    EXPECT_EQ(MenuError{MenuError::Kind::AlreadyInitialized}.text(),
              "This menu has already been initialized for this hwnd`");
    EXPECT_EQ(MenuError{MenuError::Kind::NotInitialized}.text(), "This menu has not been initialized for this hwnd`");
    // The extra parentheses are needed because the preprocessor would split the macro's arguments
    // at the comma inside the braces.
    EXPECT_EQ((AcceleratorParseError{AcceleratorParseError::Kind::UnsupportedKey, "NumpadAdd"}.text()),
              "Couldn't recognize \"NumpadAdd\" as a valid key for accelerator, if you feel like it should be, "
              "please report this to ");
    EXPECT_EQ((AcceleratorParseError{AcceleratorParseError::Kind::EmptyToken, "Ctrl++"}.text()),
              "Found empty token while parsing accelerator: Ctrl++");
    EXPECT_EQ((AcceleratorParseError{AcceleratorParseError::Kind::InvalidFormat, "K+Shift"}.text()),
              "Invalid accelerator format: \"K+Shift\", an accelerator should have the modifiers first and only one "
              "main key, for example: \"Shift + Alt + K\"");
}

// Fields that are not set add no line, and authors are joined with a comma and a space.
TEST(AboutBox, TextFromPresentFields) {
    AboutInfo info;
    info.name = "X";
    info.authors = std::vector<std::string>{"A", "B"};
    AboutText about = about_text(info);
    EXPECT_EQ(about.text, "Name: X\nAuthors: A, B\n");
    EXPECT_EQ(about.title, "About X");

    AboutInfo full;
    full.version = "1.0";
    full.short_version = "1";
    // Present but empty is not the same as absent: the "Authors: " line is still written, with
    // nothing after it.
    full.authors = std::vector<std::string>{};
    full.license = "MIT";
    full.website = "w";
    full.comments = "c";
    full.copyright = "n";
    about = about_text(full);
    EXPECT_EQ(about.text, "Version: 1.0 (1)\nAuthors: \nLicense: MIT\nWebsite: w\n\nc\n\nn\n");
    // The title keeps its prefix when there is no name.
    EXPECT_EQ(about.title, "About ");
    // The label goes in front of the address and does not replace it.
    full.website_label = "site";
    EXPECT_EQ(about_text(full).text, "Version: 1.0 (1)\nAuthors: \nLicense: MIT\nWebsite: site w\n\nc\n\nn\n");
}

// Receivers compete for events: what one takes, the others no longer see.
TEST(MenuEvents, ReceiversShareOneChannel) {
    MenuEventReceiver first = MenuEvent::receiver();
    MenuEventReceiver second = MenuEvent::receiver();
    // Events left by other tests in this process would otherwise be read as "one".
    while (first.try_recv()) {
    }
    MenuEvent::send(MenuEvent{"one"});
    const auto got = first.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, "one");
    EXPECT_FALSE(second.try_recv());
    MenuEvent::send(MenuEvent{"two"});
    // recv waits for an event, so the send has to come first or this single thread would hang.
    EXPECT_EQ(second.recv().id, "two");
    EXPECT_FALSE(first.recv_timeout(std::chrono::milliseconds(1)));
}

// Started as a child process so that its objects are the first of a process.
TEST(NumberingDriver, FirstObjects) {
    // Creating a Menu makes a GtkMenu, so the driver needs a display of its own in the child
    // process.
    ASSERT_EQ(quorel_gtk_test::ensure_display(), "");
    const Menu menu;
    const Submenu submenu("File", true);
    const CommandItem item("New", true);
    // The parent searches for this exact line, so the format and the expected string there must
    // change together.
    std::printf("ids %u %s %u %u %s\n", menu.numeric_id(), menu.id().c_str(), submenu.numeric_id(),
                item.numeric_id(), item.id().c_str());
}

TEST(Numbering, FirstObjectsOfAProcessStartAt1000) {
    // Uses this process's pid because popen starts a shell, for which /proc/self would name the
    // shell's own executable. The filter selects just the driver, so the child does not start
    // further children.
    const std::string command = std::string("/proc/") + std::to_string(getpid()) +
                                "/exe --gtest_filter=NumberingDriver.FirstObjects 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    // A line longer than 255 characters arrives in pieces, which appending joins again. Reading to
    // the end before pclose lets the child write all its output.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    // Zero means that the child's own test passed; its output, stderr included, is shown on
    // failure.
    EXPECT_EQ(pclose(pipe), 0) << output;
    // The menu takes 1000, printed as number and as id, the submenu 1001 and the item 1002, again
    // printed twice.
    EXPECT_NE(output.find("ids 1000 1000 1001 1002 1002\n"), std::string::npos) << output;
}

}  // namespace
}  // namespace quorel_menu
