/*
 * Turns a command line into either a `Cli` holding one subcommand's values or a `CliError` with
 * text ready to print. `Cli::parse` builds a fresh command tree for every call, lets CLI11 write
 * the option values into a `Definition`, and then either renders help or copies out the chosen
 * struct through `from_arg_matches`. CLI11's parse exceptions are caught here and become the kinds
 * Help, Version or Invalid. Nothing is printed and no process is ended: that is left to the
 * caller. The order of `subcommands` is a contract between `augment_subcommands` and
 * `from_arg_matches`.
 */
#include "quorel/cli.hpp"

#include <filesystem>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>

namespace quorel {
namespace {

// The parsed values land here; CLI11 binds options to storage.
struct Definition {
    // The options added to this app keep references to the structs below, so a `Definition` must
    // stay at one address from `augment_subcommands` until its values are copied out.
    CLI::App app{"", "quorel"};
    // Owned by `app`, like the pointers in `subcommands`. It stays out of that array because it
    // selects no role and is answered inside `parse`.
    CLI::App* help = nullptr;
    Main main;
    Service service;
    Log log;
    ScreenOverlay screen_overlay;
    ScreenPicker screen_picker;
    CLI::App* subcommands[6] = {};
};

// The six subcommands with their options, in declaration order.
void augment_subcommands(Definition& d) {
    CLI::App* main = d.app.add_subcommand(
        "main", "Start the application, or hand a project or link to the one running (the default subcommand)");
    main->add_option("-u,--ui", d.main.ui, "Target ui to run, could be 'bundled' or 'dev'")->option_text("UI");
    main->add_option("--template", d.main.template_,
                     "If `project_path` is provided but it doesn't point to an existing project, create a new "
                     "project starting from the given template")
        ->option_text("TEMPLATE");
    main->add_option("--tool", d.main.tool, "Which tool to focus on when starting Quorel on a new project page")
        ->option_text("TOOL");
    main->add_flag("--recorder", d.main.recorder, "Open the recorder when starting Quorel");
    main->add_flag("--preview-first-take", d.main.preview_first_take,
                   "When specified, Quorel will try to open the preview dialog for the first available take");
    main->add_flag("--create-if-not-exist", d.main.create_if_not_exist,
                   "When specified, Quorel will try to create the project if it doesn't exist (in the folder "
                   "TARGET, which must already exist)");
    // A name without dashes makes this a positional argument: `main /tmp/p` stores `/tmp/p` in
    // `target`.
    main->add_option("target", d.main.target,
                     "If provided, the path to the project (directory) to open (or to save to) or a deep link to "
                     "open")
        ->option_text("TARGET");

    CLI::App* service = d.app.add_subcommand("service", "Run a service process (the application starts these itself)");
    // Required options are checked only when their own subcommand was selected, so `log` is not
    // refused for lacking `--service`.
    service->add_option("--service", d.service.service, "Service to run")->required()->option_text("SERVICE");
    service->add_option("--ipc", d.service.ipc, "IPC address to connect to")->required()->option_text("IPC");
    service->add_flag("--enable-gpu", d.service.enable_gpu, "Enable GPU-based acceleration");

    CLI::App* log = d.app.add_subcommand("log", "Show the newest log session, another one, or the list of sessions");
    log->add_option("-s,--session", d.log.session, "If provided, open the log for the given session (eg. 123456789)")
        ->option_text("SESSION");
    log->add_flag("-l,--list", d.log.list, "List all available sessions");
    log->add_flag("-w,--watch", d.log.watch, "Watch for new sessions, switching to the new one when available");
    log->add_option("--override-log-path", d.log.override_log_path,
                    "If provided, the path to the log directory to open")
        ->option_text("OVERRIDE_LOG_PATH");

    CLI::App* dump = d.app.add_subcommand("dump-build-info", "Print the build information as JSON");

    CLI::App* overlay = d.app.add_subcommand("screen-overlay", "Launches the screen overlay for the given target");
    ScreenOverlay& o = d.screen_overlay;
    overlay->add_option("--target", o.target, "Target to overlay: 'screen' or 'window'")
        ->required()
        ->option_text("TARGET");
    overlay
        ->add_option("--target-id", o.target_id,
                     "ID of the target to overlay: - 'screen': the display ID (eg. 1) - 'window': the window ID "
                     "(eg. 158010)")
        ->required()
        ->option_text("TARGET_ID");
    // Each of the four region values is optional by itself, so a command line with only some of
    // them still parses.
    overlay->add_option("--region-x", o.region_x, "Region to overlay: x, y, width, height")->option_text("REGION_X");
    overlay->add_option("--region-y", o.region_y)->option_text("REGION_Y");
    overlay->add_option("--region-width", o.region_width)->option_text("REGION_WIDTH");
    overlay->add_option("--region-height", o.region_height)->option_text("REGION_HEIGHT");

    CLI::App* picker = d.app.add_subcommand(
        "screen-picker", "Let the user pick a screen, a window or a region and print the choice as JSON");
    picker->add_option("--mode", d.screen_picker.mode, "Mode for the picker to use: 'region', 'window', 'screen'")
        ->required()
        ->option_text("MODE");

    // `from_arg_matches` reads these by index. A new subcommand needs a larger array, a slot here
    // and a branch there.
    d.subcommands[0] = main;
    d.subcommands[1] = service;
    d.subcommands[2] = log;
    d.subcommands[3] = dump;
    d.subcommands[4] = overlay;
    d.subcommands[5] = picker;
}

// The top-level command: version, a required subcommand, help everywhere.
std::unique_ptr<Definition> build_command(const std::string& program) {
    auto d = std::make_unique<Definition>();
    // Only the file name is shown in help and errors: `/usr/bin/quorel` becomes `quorel`.
    d->app.name(std::filesystem::path(program).filename().string());
    d->app.set_version_flag("-V,--version", kVersion);
    // Exactly one subcommand must be given, so `quorel /tmp/p` fails here as Invalid. The caller
    // in entry.cpp relies on that failure to try again with `main` put in front.
    d->app.require_subcommand(1);
    augment_subcommands(*d);
    d->help = d->app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    // Extra words are allowed so that `help log` parses; `log` stays behind as a leftover, which
    // `parse` reads back through `remaining()`.
    d->help->allow_extras();
    // Set last: subcommands made before it do not inherit it.
    d->app.footer(
        "Without a subcommand the arguments are those of `main`: quorel [OPTIONS] [TARGET], where TARGET is a "
        "project folder or a quorel:// link.\nRun `quorel <SUBCOMMAND> --help` for a subcommand's options.");
    return d;
}

// Expects a successful parse that did not select `help`. One of the six subcommands was then
// parsed, so the last return needs no test of its own. The chosen struct is copied, and the
// `Definition` can be destroyed afterwards.
Cli from_arg_matches(Definition& d) {
    if (d.subcommands[0]->parsed()) {
        return Cli{d.main};
    }
    if (d.subcommands[1]->parsed()) {
        return Cli{d.service};
    }
    if (d.subcommands[2]->parsed()) {
        return Cli{d.log};
    }
    if (d.subcommands[3]->parsed()) {
        return Cli{DumpBuildInfo{}};
    }
    if (d.subcommands[4]->parsed()) {
        return Cli{d.screen_overlay};
    }
    return Cli{d.screen_picker};
}

}  // namespace

// `args` starts with the program name, as `argv` does. With nothing after it the result is the
// Help kind, the same as for `--help`; a caller that must tell the two apart looks at the number
// of arguments.
std::expected<Cli, CliError> Cli::parse(const std::vector<std::string>& args) {
    auto d = build_command(args.empty() ? std::string("quorel") : args.front());
    if (args.size() < 2) {
        return std::unexpected(CliError{CliError::Kind::Help, d->app.help()});
    }
    // These pointers borrow from the strings in `args`, which outlive the parse.
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    // The help and version exceptions derive from `CLI::ParseError`, so their handlers must come
    // before the general one, or a request for help would be reported as an error.
    try {
        d->app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        // Once a subcommand was selected, `App::help` gives that subcommand's text, so `log
        // --help` lists the options of `log`.
        return std::unexpected(CliError{CliError::Kind::Help, d->app.help()});
    } catch (const CLI::CallForAllHelp&) {
        return std::unexpected(CliError{CliError::Kind::Help, d->app.help("", CLI::AppFormatMode::All)});
    } catch (const CLI::CallForVersion& version) {
        return std::unexpected(CliError{CliError::Kind::Version, std::string(version.what()) + "\n"});
    } catch (const CLI::ParseError& error) {
        std::ostringstream text;
        text << "error: ";
        // Leftover words are listed from the whole tree, subcommands included: `quorel log foo`
        // gives `error: unexpected arguments: foo`.
        if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
            text << "unexpected arguments:";
            for (const std::string& extra : d->app.remaining(true)) {
                text << ' ' << extra;
            }
        } else {
            text << error.what();
        }
        text << "\n\n" << d->app.get_display_name() << ": run with --help for more information\n";
        return std::unexpected(CliError{CliError::Kind::Invalid, text.str()});
    }
    if (d->help->parsed()) {
        // `help` alone lists the subcommands: the top-level command's own help
        // would show the selected `help` subcommand's instead.
        const auto& names = d->help->remaining();
        const std::string program = d->app.get_name();
        if (!names.empty()) {
            // `help log` prints the help of `log`, with the program name in front of it in the
            // usage line. `get_subcommand` throws for an unknown name, and the empty handler then
            // lets the general help below answer. Only the first name counts.
            try {
                return std::unexpected(
                    CliError{CliError::Kind::Help, d->app.get_subcommand(names.front())->help(program)});
            } catch (const CLI::OptionNotFound&) {
            }
        }
        return std::unexpected(CliError{
            CliError::Kind::Help, d->app.get_formatter()->make_help(&d->app, program, CLI::AppFormatMode::Normal)});
    }
    return from_arg_matches(*d);
}

}  // namespace quorel
