// quorel-menu-sim: drives the application menu from JSON lines on standard
// input, one object per line naming its operation:
//   {"app_menu": {"active_screen": <ActiveScreen>}}
//       "menu " and the tree text of the application menu built on the
//       initial state with that screen
//   {"set_items": {"items": [<MenuItem>, ...]}}   (commands, if any, dropped)
//       "primary " and "secondary " with what each native menu shows, or
//       "error " and the text
//   {"shortcut": {"ctrl": b, "shift": b, "meta": b, "alt": b, "code": "KeyS"}}
//   {"activate": {"item_id": "undo"}}     a click on that primary-menu entry
// Every click reported prints "clicked <id>"; log records go to standard
// error. GTK needs a display: run it under `xvfb-run -a`.

#include <gtk/gtk.h>

#include <iostream>
#include <string>

#include "quorel/process/main/runtime/actors/menu/app_menu.hpp"
#include "quorel/process/main/runtime/actors/menu/convert.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_window/menu.hpp"
#include "stderr_logger.hpp"

#include "tools.hpp"

namespace quorel::tool::menu_sim {

namespace {

using quorel_json::JsonObject;
using quorel_json::JsonValue;
using quorel_window::menu::WindowMenuAccelerator;
using quorel_window::menu::WindowMenuItem;

// Thrown by the readers below and caught in MenuSim::run_line, so a malformed line costs one
// "error" answer and the next line is still read.
struct InputError {
    std::string message;
};

// Looks up a required field and throws when it is absent. A field that is present but null is
// returned like any other value, and the caller's type check deals with it. The result is a
// reference, not a copy, so it must not outlive the object.
const JsonValue& member(const JsonObject& object, std::string_view name) {
    static const JsonValue kNull;
    const JsonValue* value = object.find(name);
    if (value == nullptr) {
        throw InputError{"missing field `" + std::string(name) + "`"};
    }
    return *value;
}

// Reads a required boolean. A value of another type is an error and never counts as false.
bool boolean(const JsonObject& object, std::string_view name) {
    const bool* value = member(object, name).as_bool();
    if (value == nullptr) {
        throw InputError{"`" + std::string(name) + "` is not a boolean"};
    }
    return *value;
}

// An absent field and a null both mean "not given". Any other value goes through boolean, so a
// wrong type still throws.
std::optional<bool> optional_boolean(const JsonObject& object, std::string_view name) {
    const JsonValue* value = object.find(name);
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    return boolean(object, name);
}

// Reads a required string and returns its own copy.
std::string text(const JsonObject& object, std::string_view name) {
    const quorel_json::JsonString* value = member(object, name).as_string();
    if (value == nullptr) {
        throw InputError{"`" + std::string(name) + "` is not a string"};
    }
    return value->str();
}

// `what` begins the error text: "a line" gives "a line is not an object".
const JsonObject& object_of(const JsonValue& value, std::string_view what) {
    const JsonObject* object = value.as_object();
    if (object == nullptr) {
        throw InputError{std::string(what) + " is not an object"};
    }
    return *object;
}

// The accelerator may be absent or null, but once given it must be an object with a "key". Its
// modifiers stay optional, which keeps "not given" apart from false.
std::optional<WindowMenuAccelerator> read_accelerator(const JsonObject& item) {
    const JsonValue* value = item.find("accelerator");
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    const JsonObject& a = object_of(*value, "accelerator");
    // The values are matched by position, and five of them share one type: a swapped pair would
    // still compile and set the wrong modifier.
    return WindowMenuAccelerator{optional_boolean(a, "shift"),   optional_boolean(a, "meta"),
                                 optional_boolean(a, "alt"),     optional_boolean(a, "control"),
                                 optional_boolean(a, "cmd_or_control"), text(a, "key")};
}

// Accepts both {"kind": "Cut"} and the bare string "Cut". Another type leaves the name empty,
// which matches no entry and ends in the error below.
quorel_window::menu::WindowBuiltinMenuItem read_builtin(const JsonValue& value) {
    using quorel_window::menu::WindowBuiltinMenuItem;
    const std::string name = value.as_object() != nullptr ? text(*value.as_object(), "kind")
                             : value.as_string() != nullptr ? value.as_string()->str()
                                                            : std::string();
    static const std::pair<std::string_view, WindowBuiltinMenuItem> kNames[] = {
        {"About", WindowBuiltinMenuItem::About},   {"Services", WindowBuiltinMenuItem::Services},
        {"Hide", WindowBuiltinMenuItem::Hide},     {"HideOthers", WindowBuiltinMenuItem::HideOthers},
        {"ShowAll", WindowBuiltinMenuItem::ShowAll}, {"Cut", WindowBuiltinMenuItem::Cut},
        {"Copy", WindowBuiltinMenuItem::Copy},     {"Paste", WindowBuiltinMenuItem::Paste}};
    // The comparison is exact and case-sensitive, so "cut" is unknown.
    for (const auto& [known, item] : kNames) {
        if (known == name) {
            return item;
        }
    }
    throw InputError{"unknown builtin item `" + name + "`"};
}

// Declared ahead because read_item and read_items call each other for nested submenus.
std::vector<WindowMenuItem> read_items(const JsonValue& value);

// Picks the fields to read by "kind" and ignores extra ones. Braced initialisers are evaluated
// from left to right, so the first missing field as written here is the one reported: an Item with
// nothing but its kind gives "missing field `enabled`".
WindowMenuItem read_item(const JsonValue& value) {
    const JsonObject& item = object_of(value, "a menu item");
    const std::string kind = text(item, "kind");
    if (kind == "Item") {
        return {WindowMenuItem::Item{boolean(item, "enabled"), boolean(item, "primary"), boolean(item, "secondary"),
                                     read_accelerator(item), text(item, "id"), text(item, "label")}};
    }
    if (kind == "Checkbox") {
        return {WindowMenuItem::Checkbox{boolean(item, "enabled"), boolean(item, "checked"), boolean(item, "primary"),
                                         boolean(item, "secondary"), read_accelerator(item), text(item, "id"),
                                         text(item, "label")}};
    }
    // Recurses through read_items, so submenus nest as deeply as the input does. An error at any
    // depth abandons the whole outer list.
    if (kind == "Submenu") {
        return {WindowMenuItem::Submenu{boolean(item, "enabled"), boolean(item, "primary"),
                                        boolean(item, "secondary"), text(item, "label"),
                                        read_items(member(item, "items"))}};
    }
    // "item" selects the builtin action; the label is a separate required field.
    if (kind == "Builtin") {
        return {WindowMenuItem::Builtin{read_builtin(member(item, "item")), boolean(item, "enabled"),
                                        boolean(item, "primary"), boolean(item, "secondary"), text(item, "label")}};
    }
    if (kind == "Separator") {
        return {WindowMenuItem::Separator{boolean(item, "primary"), boolean(item, "secondary")}};
    }
    throw InputError{"unknown menu item kind `" + kind + "`"};
}

// Gives the complete list or throws. A bad element discards those already read, so the caller
// never sees part of a menu.
std::vector<WindowMenuItem> read_items(const JsonValue& value) {
    const quorel_json::JsonArray* array = value.as_array();
    if (array == nullptr) {
        throw InputError{"`items` is not a list"};
    }
    std::vector<WindowMenuItem> items;
    for (const JsonValue& element : *array) {
        items.push_back(read_item(element));
    }
    return items;
}

// Appends the entries to `out` as a JSON array and calls itself for submenus. The fixed keys are
// written by hand, while ids, kinds and texts go through write_string for quoting and escaping.
void write_entries(std::string& out, const std::vector<quorel_menu::NativeEntry>& entries) {
    out += '[';
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const quorel_menu::NativeEntry& e = entries[i];
        out += i == 0 ? "{" : ",{";
        out += "\"item_id\":";
        quorel_json::write_string(out, e.item_id);
        out += ",\"numeric_id\":";
        quorel_json::write_u64(out, e.numeric_id);
        out += ",\"kind\":";
        quorel_json::write_string(out, quorel_menu::item_kind_name(e.kind));
        out += ",\"text\":";
        quorel_json::write_string(out, e.text);
        out += e.enabled ? ",\"enabled\":true" : ",\"enabled\":false";
        out += e.checked ? ",\"checked\":true" : ",\"checked\":false";
        // Only a submenu gets an "items" key, even if it has no entries ("items":[]); other kinds
        // leave the key out.
        if (e.kind == quorel_menu::ItemKind::Submenu) {
            out += ",\"items\":";
            write_entries(out, e.items);
        }
        out += '}';
    }
    out += ']';
}

std::string entries_text(const std::vector<quorel_menu::NativeEntry>& entries) {
    std::string out;
    write_entries(out, entries);
    return out;
}

// Runs one operation per input line against a menu that lives as long as the simulator, so a later
// `activate` or `shortcut` acts on what an earlier `set_items` installed. Operations do not print
// clicks themselves: clicks arrive through the event receiver, and run_line prints them once the
// operation is done.
class MenuSim {
public:
    void run_line(const std::string& line) {
        auto parsed = quorel_json::parse_text(line);
        if (!parsed) {
            std::cout << "error " << parsed.error().to_string() << '\n';
            return;
        }
        try {
            const JsonObject& object = object_of(*parsed, "a line");
            // Exactly one member is required, which also makes front() below valid for an empty
            // object's sake: {} is refused here.
            if (object.size() != 1) {
                throw InputError{"a line holds one operation"};
            }
            const auto& [operation, value] = object.members().front();
            const JsonObject& fields = object_of(value, "`" + operation.str() + "`");
            if (operation == "app_menu") {
                app_menu(fields);
            } else if (operation == "set_items") {
                set_items(fields);
            } else if (operation == "shortcut") {
                shortcut(fields);
            } else if (operation == "activate") {
                activate(fields);
            } else {
                throw InputError{"unknown operation `" + operation.str() + "`"};
            }
        } catch (const InputError& error) {
            std::cout << "error " << error.message << '\n';
        }
        // Runs the GTK work that the operation left pending, without blocking when there is none.
        // It comes before the clicks are drained, so a click raised by that work is printed with
        // this line and not a later one. It also runs after an operation that failed.
        while (gtk_events_pending()) {
            gtk_main_iteration_do(FALSE);
        }
        // Takes queued clicks until none is left, since a line may cause none, one or several.
        while (auto event = events_.try_recv()) {
            std::cout << "clicked " << event->id << '\n';
        }
        // Standard output may be buffered when it is a pipe; flushing lets a driving process read
        // the answer before it sends the next line.
        std::cout.flush();
    }

private:
    // Builds a menu from a fresh initial state on each call and only prints it. app_menu_ is not
    // touched, so this does not change what `activate` or `shortcut` act on.
    void app_menu(const JsonObject& fields) {
        quorel_store::Root root = quorel_store::Root::initial();
        // The screen is read straight into the state. If reading fails, the state may be partly
        // filled, but it is local and goes away with the throw.
        const auto read = quorel_json::read_tree(member(fields, "active_screen"), [&](quorel_json::Source& source) {
            return read_json(source, root.app.active_screen);
        });
        if (!read) {
            throw InputError{read.error().to_string()};
        }
        const auto menu = quorel::process::main::runtime::actors::menu::build_app_menu(root);
        if (!menu) {
            throw InputError{menu.error().message};
        }
        quorel_json::TreeWriter writer;
        write_json(writer, *menu);
        std::cout << "menu " << quorel_json::write_text(writer.take()) << '\n';
    }

    void set_items(const JsonObject& fields) {
        // The items are read in full before set_items is called, so malformed input throws while
        // the menu is still as it was.
        auto updated = app_menu_.set_items(read_items(member(fields, "items")));
        if (!updated) {
            std::cout << "error " << updated.error().message << '\n';
            return;
        }
        // Both texts come from the menus' native entries, not from the input, so they show what
        // the update produced.
        std::cout << "primary " << entries_text(app_menu_.primary_menu().native_entries()) << '\n';
        std::cout << "secondary " << entries_text(app_menu_.secondary_menu().native_entries()) << '\n';
    }

    // All four modifiers and the code are required here, unlike the optional modifiers of an
    // accelerator.
    void shortcut(const JsonObject& fields) {
        const quorel_window::menu::ShortcutKeys keys{boolean(fields, "ctrl"), boolean(fields, "shift"),
                                                     boolean(fields, "meta"), boolean(fields, "alt"),
                                                     text(fields, "code")};
        // Success prints nothing here. If the shortcut triggers an entry, its callback queues a
        // click, which run_line prints afterwards.
        if (auto handled = app_menu_.handle_shortcut(keys); !handled) {
            std::cout << "error " << handled.error().message << '\n';
        }
    }

    void activate(const JsonObject& fields) {
        const std::string id = text(fields, "item_id");
        // Looks only in the primary menu. An id that is not found there becomes an "error" answer.
        if (!app_menu_.primary_menu().activate(id)) {
            throw InputError{"no entry with the id `" + id + "` in the primary menu"};
        }
    }

    // Declared before app_menu_, so it is constructed first and destroyed last: the receiver
    // exists for as long as the menu's callback can send.
    quorel_menu::MenuEventReceiver events_ = quorel_menu::MenuEvent::receiver();
    // Clicks from shortcuts take the road native clicks take.
    quorel_window::menu::AppMenu app_menu_{[](const std::string& id) -> std::expected<void, quorel_window::menu::Error> {
        // Queues the click for events_ instead of printing it, so "clicked undo" appears when
        // run_line drains the queue, after any output of the operation itself.
        quorel_menu::MenuEvent::send(quorel_menu::MenuEvent{id});
        return {};
    }};
};

}  // namespace

int run(int argc, char** argv) {
    // Must succeed before MenuSim creates its menus. GTK may remove its own options from argc and
    // argv, hence the addresses.
    if (!gtk_init_check(&argc, &argv)) {
        std::cerr << "quorel-menu-sim: cannot open a display; run it under xvfb-run -a\n";
        return 1;
    }
    (void)quorel_log::set_logger(std::make_unique<quorel::tool::StderrLogger>());
    // Debug lets the detailed records through; the logger's output stays apart from the answers on
    // standard output.
    quorel_log::set_max_level(quorel_log::LevelFilter::Debug);
    MenuSim sim;
    std::string line;
    while (std::getline(std::cin, line)) {
        // A blank line is skipped and gets no answer. Failed operations do not affect the exit
        // status, which is 0 at the end of input.
        if (!line.empty()) {
            sim.run_line(line);
        }
    }
    return 0;
}

}  // namespace quorel::tool::menu_sim
