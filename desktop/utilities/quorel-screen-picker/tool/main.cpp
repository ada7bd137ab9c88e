// quorel-picker: the picker page, its bridge script, and the host's handling
// of page messages without windows (see docs/tools.md).

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quorel_screen_picker/pick.hpp"
#include "quorel_screen_picker/protocol.hpp"
#include "quorel_store/model_support_impl.hpp"

namespace {

namespace picker = quorel_screen_picker;
namespace store = quorel_store;

// Dispatches on the first argument: page and bridge write generated text to stdout, while sim
// plays a host against messages read line by line from stdin. In sim the arguments are parsed in
// full before anything is printed, then the windows are registered, and then each line passes
// through read_event, host.apply and, for a confirmation, picker::confirm. Bad arguments end the
// program with 2, whereas a bad message only prints an error and the run goes on.
constexpr std::string_view kUsage =
    "usage: quorel-picker page\n"
    "       quorel-picker bridge <window id> <unit mode>\n"
    "       quorel-picker sim --window <id>,<display_id>,<x>,<y>,<width>,<height> ... "
    "[--mode region|screen|window] [--scale s]\n";

int usage() {
    // fputs needs a terminating NUL; data() has one here because the view covers a whole string
    // literal.
    std::fputs(kUsage.data(), stderr);
    return 2;
}

// Accepts only text that is a number from end to end: from_chars stops at the first character that
// doesn't fit, so "12px" parses as 12 but fails the end check. Empty text fails too. On false, out
// may already have been overwritten.
template <typename T>
bool parse_number(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

// "<id>,<display_id>,<x>,<y>,<width>,<height>"; the display id may hold commas.
bool parse_window(std::string_view text, store::ScreenPickerStateWindow& window) {
    std::vector<std::string_view> tail;
    // Takes the four numbers off the right end, since commas on the left may belong to the display
    // id. "7,a,b,0,0,800,600" leaves "7,a,b" in text, and inserting at the front keeps tail as 0,
    // 0, 800, 600.
    for (int i = 0; i < 4; ++i) {
        const auto comma = text.rfind(',');
        if (comma == std::string_view::npos) {
            return false;
        }
        tail.insert(tail.begin(), text.substr(comma + 1));
        text = text.substr(0, comma);
    }
    // The first remaining comma ends the window id, so "7,a,b" gives id 7 and display id "a,b".
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) {
        return false;
    }
    window.display_id = std::string(text.substr(comma + 1));
    return parse_number(text.substr(0, comma), window.id) && parse_number(tail[0], window.x) &&
           parse_number(tail[1], window.y) && parse_number(tail[2], window.width) &&
           parse_number(tail[3], window.height);
}

void log_error(std::string_view message) { fmt::print(stderr, "ERROR quorel_screen_picker::picker {}\n", message); }

int sim(std::vector<std::string_view> args) {
    auto mode = store::ScreenPickerMode::Region;
    double scale = 1.0;
    std::vector<store::ScreenPickerStateWindow> windows;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Every option takes a value, so a last argument without a partner is refused whatever its
        // name.
        if (i + 1 == args.size()) {
            return usage();
        }
        // Steps onto the value, which is why the option's name is args[i - 1] from here on.
        const auto value = args[++i];
        if (args[i - 1] == "--window") {
            store::ScreenPickerStateWindow window;
            if (!parse_window(value, window)) {
                fmt::print(stderr, "quorel-picker: bad window `{}`\n", value);
                return 2;
            }
            windows.push_back(std::move(window));
        } else if (args[i - 1] == "--mode") {
            const auto named = picker::mode_named(value);
            if (!named) {
                return usage();
            }
            mode = *named;
        } else if (args[i - 1] == "--scale") {
            if (!parse_number(value, scale)) {
                return usage();
            }
        } else {
            return usage();
        }
    }

    // Line buffering lets a program driving this through a pipe read each answer before it sends
    // the next message. It must be set before the first output to stdout.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    picker::PickerState host(mode);
    // Each registration pushes the state, as the host's set-up does.
    for (auto& window : windows) {
        host.register_window(std::move(window));
        fmt::print("state {}\n", store::to_json_text(host.state()));
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        auto event = picker::read_event(line);
        if (!event) {
            log_error("Error parsing IPC message: " + event.error());
            fmt::print("error {}\n", event.error());
            continue;
        }
        const auto posted = host.apply(*event);
        // Printed before posted is looked at, so each message that parses yields a state line even
        // when it posts nothing to the loop.
        fmt::print("state {}\n", store::to_json_text(host.state()));
        if (!posted) {
            continue;
        }
        // No outcome ends the run: reading continues after a cancel or a confirmation until stdin
        // closes.
        if (std::holds_alternative<picker::LoopCancel>(*posted)) {
            fmt::print("loop Cancel\n");
        } else if (const auto* error = std::get_if<picker::LoopError>(&*posted)) {
            fmt::print("loop Error {}\n", error->text);
        } else {
            fmt::print("loop ConfirmRegion\n");
            // The callback ignores its argument, so the single --scale value applies to whatever
            // it is asked about.
            const auto outcome = picker::confirm(host.state(), [scale](std::int32_t) { return scale; });
            if (const auto* selection = std::get_if<store::ScreenPickerSelection>(&outcome)) {
                fmt::print("selection {}\n", store::to_json_text(*selection));
            } else if (const auto* unknown = std::get_if<picker::UnknownWindow>(&outcome)) {
                log_error(unknown->message);
                fmt::print("{}\n", unknown->message);
            } else {
                fmt::print("selection none\n");
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) {
        return usage();
    }
    if (args[0] == "page" && args.size() == 1) {
        const auto page = picker::page_html();
        std::fwrite(page.data(), 1, page.size(), stdout);
        return 0;
    }
    if (args[0] == "bridge" && args.size() == 3) {
        std::int32_t id = 0;
        // Only the id is checked here; the unit mode is handed to bridge_script as typed.
        if (!parse_number(args[1], id)) {
            return usage();
        }
        const auto script = picker::bridge_script(id, args[2]);
        std::fwrite(script.data(), 1, script.size(), stdout);
        return 0;
    }
    if (args[0] == "sim") {
        return sim({args.begin() + 1, args.end()});
    }
    return usage();
}
