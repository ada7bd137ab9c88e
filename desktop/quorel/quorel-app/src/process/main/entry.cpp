/*
 * Starts the process and leads it to its window role. `main` installs the media roles, then calls
 * the three-argument `main` with `run_window_role` as the callback, which runs either the screen
 * picker or the main process. For the latter, the parsed arguments are turned into `MainOptions`
 * before `run` takes over.
 */
#include "quorel/entry.hpp"

#include <filesystem>
#include <string>

#include "quorel/media_roles.hpp"
#include "quorel/process/main/main.hpp"
#include "process/main/registration.hpp"
#include "quorel/process/main/ui_target.hpp"
#include "process/screen_picker/screen_picker.hpp"
#include "quorel_execution_scope/execution_scope.hpp"
#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"

namespace quorel {
namespace {

void run_main_process(const Main& args) {
    quorel_log::info("quorel", "Using execution scope: {}", quorel_execution_scope::ExecutionScope::current().as_str());
    process::main::MainOptions options;
    if (args.target) {
        const std::string target = process::main::local_target(*args.target);
        // A target with one of the two schemes is a deep link; anything else is taken as a project
        // path.
        if (target.starts_with("quorel://") || target.starts_with("quorel-dev://")) {
            options.deep_link = target;
        } else {
            // A running instance that gets it resolves it against its own
            // folder, not the one this start was made in.
            std::error_code error;
            const auto absolute = std::filesystem::absolute(target, error);
            // Started in "/work", "clips/../a" becomes "/work/a". When the folder can't be read,
            // the text goes on as given.
            options.project_path = error ? target : absolute.lexically_normal().string();
        }
    }
    if (args.ui) {
        auto target = process::main::parse_ui_target(*args.ui);
        // A value that isn't a known target ends the start; falling back silently would show other
        // pages than those asked for.
        if (!target) {
            quorel_panic::panic("Invalid ui target");
        }
        options.ui_target = *target;
    }
    options.template_ = args.template_;
    options.tool = args.tool;
    options.create_if_not_exist = args.create_if_not_exist;
    options.recorder = args.recorder;
    options.preview_first_take = args.preview_first_take;
    process::main::run(options);
}

void run_window_role(const Subcommand& command) {
    if (const auto* picker = std::get_if<ScreenPicker>(&command)) {
        process::screen_picker::run(picker->mode);
    } else {
        // `std::get` throws for any other alternative, so this callback must be given just these
        // two roles.
        run_main_process(std::get<Main>(command));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The tools that stand for the executable run its media roles in their
    // own process.
    install_media_roles();
    return main(argc, argv, &run_window_role);
}

}  // namespace quorel
