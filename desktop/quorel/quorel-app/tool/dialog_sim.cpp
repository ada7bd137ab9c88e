// quorel-dialog-sim: shows one dialog through the actors' dialog operations
// and prints its answer: Yes, No, Ok or Cancel for a message box, one path
// per line or "none" for a file dialog.
//
//   quorel-dialog-sim message --title T --description D [--level Info|Warning|Error]
//                             [--buttons Ok|OkCancel|YesNo|YesNoCancel] [--system-modal]
//   quorel-dialog-sim pick-folder [--title T] [--directory D]
//   quorel-dialog-sim save-file [--title T] [--directory D] [--file-name F] [--filter NAME:EXT,EXT]...
//   quorel-dialog-sim pick-files [--title T] [--directory D] [--filter NAME:EXT,EXT]...
//
// It runs a GTK loop of its own when it can open a display; without one no
// dialog can be shown. QUOREL_DIALOG_ANSWERS answers from a file instead.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/process/main/runtime/actors/dialog.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_dialog/dialog_host.hpp"
#include "stderr_logger.hpp"

#include "tools.hpp"

namespace quorel::tool::dialog_sim {

namespace {

namespace dialog = quorel::process::main::runtime::actors::dialog;
using boost::asio::awaitable;

constexpr std::string_view kSimUsage =
    "usage: quorel-dialog-sim message --title T --description D [--level Info|Warning|Error]\n"
    "                         [--buttons Ok|OkCancel|YesNo|YesNoCancel] [--system-modal]\n"
    "       quorel-dialog-sim pick-folder [--title T] [--directory D]\n"
    "       quorel-dialog-sim save-file [--title T] [--directory D] [--file-name F] [--filter NAME:EXT,EXT]...\n"
    "       quorel-dialog-sim pick-files [--title T] [--directory D] [--filter NAME:EXT,EXT]...\n";

// Holds the options of all four dialog kinds. parse_args refuses an option that does not belong to
// the chosen kind, so the fields of other kinds keep their defaults. For `message` it also makes
// sure that title and description are set, which show relies on when it dereferences them.
struct SimArgs {
    std::string kind;
    std::optional<std::string> title;
    std::optional<std::string> description;
    dialog::MessageLevel level = dialog::MessageLevel::Info;
    dialog::MessageButtons buttons = dialog::MessageButtons::Ok;
    bool system_modal = false;
    std::optional<std::filesystem::path> directory;
    std::optional<std::string> file_name;
    std::vector<dialog::FileDialogFilter> filters;
};

// Ends the process with status 2, so callers need no failure path: whatever follows a call may
// assume that the check held.
[[noreturn]] void usage_error(const std::string& message) {
    // A string_view carries its length and promises no terminating null, hence the explicit
    // precision for the usage text.
    std::fprintf(stderr, "quorel-dialog-sim: %s\n%.*s", message.c_str(), static_cast<int>(kSimUsage.size()),
                 kSimUsage.data());
    std::exit(2);
}

// NAME:EXT,EXT; the name ends at the last colon, so it may hold colons.
dialog::FileDialogFilter parse_filter(std::string_view text) {
    dialog::FileDialogFilter filter;
    const std::size_t colon = text.rfind(':');
    // Without a colon the whole text is the name and the extension list stays empty.
    if (colon == std::string_view::npos) {
        filter.name = text;
        return filter;
    }
    // "A:B:png" splits into the name "A:B" and the extension "png".
    filter.name = text.substr(0, colon);
    std::string_view extensions = text.substr(colon + 1);
    // Empty pieces are dropped: "png,,jpg," yields png and jpg. After "png," is removed, the rest
    // ",jpg," starts with a comma, so that piece is empty and only the comma is consumed.
    while (!extensions.empty()) {
        const std::size_t comma = extensions.find(',');
        std::string_view extension = extensions.substr(0, comma);
        if (!extension.empty()) {
            filter.extensions.emplace_back(extension);
        }
        // The last piece has no comma after it. Without this break npos + 1 would wrap to 0,
        // nothing would be removed and the loop would never end.
        if (comma == std::string_view::npos) {
            break;
        }
        extensions.remove_prefix(comma + 1);
    }
    return filter;
}

// Turns the command line into a SimArgs that fits its dialog kind, or ends the process through
// usage_error.
SimArgs parse_args(int argc, char** argv) {
    if (argc < 2) {
        usage_error("a dialog kind is required");
    }
    SimArgs args;
    args.kind = argv[1];
    const bool message = args.kind == "message";
    if (!message && args.kind != "pick-folder" && args.kind != "save-file" && args.kind != "pick-files") {
        usage_error("unknown dialog kind: " + args.kind);
    }
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        // The one option without a value, so it is handled before the next argument is consumed.
        // For a file dialog it falls through to the options below and ends in a usage error.
        if (option == "--system-modal" && message) {
            args.system_modal = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage_error(option + " needs a value");
        }
        // The next argument is taken as the value whatever it looks like: `--title --level` sets
        // the title to "--level".
        const std::string value = argv[++i];
        // Ends the process when the option does not fit the kind, so the assignments after each
        // call need no condition.
        const auto applies = [&](bool applies_here) {
            if (!applies_here) {
                usage_error(option + " does not apply to " + args.kind);
            }
        };
        // Every kind takes a title, so there is no applies check. A repeated option overwrites the
        // earlier value, except --filter, which appends.
        if (option == "--title") {
            args.title = value;
        } else if (option == "--description") {
            applies(message);
            args.description = value;
        } else if (option == "--level") {
            applies(message);
            if (value == "Info") {
                args.level = dialog::MessageLevel::Info;
            } else if (value == "Warning") {
                args.level = dialog::MessageLevel::Warning;
            } else if (value == "Error") {
                args.level = dialog::MessageLevel::Error;
            } else {
                usage_error("unknown level: " + value);
            }
        } else if (option == "--buttons") {
            applies(message);
            if (value == "Ok") {
                args.buttons = dialog::MessageButtons::Ok;
            } else if (value == "OkCancel") {
                args.buttons = dialog::MessageButtons::OkCancel;
            } else if (value == "YesNo") {
                args.buttons = dialog::MessageButtons::YesNo;
            } else if (value == "YesNoCancel") {
                args.buttons = dialog::MessageButtons::YesNoCancel;
            } else {
                usage_error("unknown buttons: " + value);
            }
        } else if (option == "--directory") {
            applies(!message);
            args.directory = value;
        } else if (option == "--file-name") {
            applies(args.kind == "save-file");
            args.file_name = value;
        } else if (option == "--filter") {
            applies(args.kind == "save-file" || args.kind == "pick-files");
            args.filters.push_back(parse_filter(value));
        } else {
            usage_error("unknown option: " + option);
        }
    }
    // Checked after the loop, so the options may come in any order. An empty string counts as
    // given.
    if (message && (!args.title || !args.description)) {
        usage_error("message needs --title and --description");
    }
    return args;
}

// Each path ends with a newline, the last one too. An empty list gives an empty text, which
// differs from the "none" that show prints when nothing was chosen.
std::string path_lines(const std::vector<std::filesystem::path>& paths) {
    std::string text;
    for (const auto& path : paths) {
        text += path.native();
        text += '\n';
    }
    return text;
}

// The answer as the tool prints it.
awaitable<std::string> show(SimArgs args) {
    if (args.kind == "message") {
        // Dereferencing both optionals relies on the check at the end of parse_args. The coroutine
        // owns args by value, so its fields can be moved out even after a suspension.
        auto answer = co_await dialog::show_message_dialog(std::move(*args.title), std::move(*args.description),
                                                           args.system_modal, args.level, args.buttons);
        co_return std::string(quorel_dialog::message_dialog::name(*answer)) + "\n";
    }
    // Stays empty when the dialog yields no choice, which becomes "none" at the end.
    std::optional<std::vector<std::filesystem::path>> chosen;
    if (args.kind == "pick-files") {
        chosen = *co_await dialog::pick_files(std::move(args.filters), std::move(args.directory), std::move(args.title));
    } else {
        // These two dialogs yield at most one path; wrapping it in a list lets all file dialogs
        // share the printing below.
        std::optional<std::filesystem::path> path;
        if (args.kind == "pick-folder") {
            path = *co_await dialog::pick_folder(std::move(args.title), std::move(args.directory));
        } else {
            path = *co_await dialog::save_file(std::move(args.filters), std::move(args.directory),
                                               std::move(args.title), std::move(args.file_name));
        }
        if (path) {
            chosen = std::vector<std::filesystem::path>{std::move(*path)};
        }
    }
    co_return chosen ? path_lines(*chosen) : "none\n";
}

}  // namespace

int run(int argc, char** argv) {
    (void)quorel_log::set_logger(std::make_unique<quorel::tool::StderrLogger>());
    quorel_log::set_max_level(quorel_log::LevelFilter::Info);
    // Parsed before the runtime exists, so a usage error exits while no runtime thread is running.
    SimArgs args = parse_args(argc, argv);
    auto runtime = quorel_async::Runtime::multi_thread("dialog-sim", 1);
    const char* answers = std::getenv("QUOREL_DIALOG_ANSWERS");
    // An empty variable counts as unset.
    const bool test_mode = answers != nullptr && *answers != '\0';
    std::string printed;
    // With an answers file the condition stops before GTK is initialised, so no display is needed.
    // gtk_init_check returns FALSE on failure, where gtk_init would end the process.
    if (!test_mode && gtk_init_check(nullptr, nullptr)) {
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        {
            // The host exists before the dialog coroutine is spawned, and this inner scope
            // destroys it before the loop is released.
            quorel_dialog::dialog_host::DialogHost host;
            // The lambda captures nothing and takes its data as parameters: those are kept in the
            // coroutine frame, while captures would die with the temporary lambda.
            auto shown = runtime.spawn([](SimArgs args, GMainLoop* loop) -> awaitable<std::string> {
                std::string answer = co_await show(std::move(args));
                // Quitting the loop lets the main thread leave g_main_loop_run and collect the
                // answer.
                g_main_loop_quit(loop);
                co_return answer;
            }(std::move(args), loop));
            g_main_loop_run(loop);
            printed = shown.blocking_join().value();
        }
        g_main_loop_unref(loop);
    } else {
        if (!test_mode) {
            std::fprintf(stderr, "quorel-dialog-sim: cannot open a display; no dialog can be shown\n");
        }
        // With no GTK loop to run, the main thread just waits for the result. This also serves the
        // case without a display, after the message above.
        printed = runtime.spawn(show(std::move(args))).blocking_join().value();
    }
    // Written by length, as the text already ends its own lines.
    std::fwrite(printed.data(), 1, printed.size(), stdout);
    return 0;
}

}  // namespace quorel::tool::dialog_sim
