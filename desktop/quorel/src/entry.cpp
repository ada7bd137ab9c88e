/*
 * Turns the command line into one process role and runs that role to its end. Parsing gives either
 * a `Cli` or an exit status, so help, version and usage errors end the process before logging
 * exists. The chosen subcommand supplies the process name, which both the log and the crash
 * reporter are set up with, so parsing has to come before either of them. A visit of the same
 * subcommand then starts the role, and when it returns the crash client is closed and the log
 * flushed.
 */
#include "entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli.hpp"
#include "crash_report.hpp"
#include "logging.hpp"
#include "process/dump_build_info/dump_build_info.hpp"
#include "process/exit.hpp"
#include "process/log/log.hpp"
#include "process/main/main.hpp"
#include "process/main/registration.hpp"
#include "process/screen_overlay/screen_overlay.hpp"
#include "process/screen_picker/screen_picker.hpp"
#include "process/service/service.hpp"
#include "quorel_execution_scope/execution_scope.hpp"
#include "quorel_log/log.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sys/utf8.hpp"
#include "util/directory.hpp"

namespace quorel {
namespace {

using quorel_execution_scope::ExecutionScope;

// Writes by length, not up to a NUL, and flushes at once, so the text is out even if the process
// ends abruptly afterwards.
void print(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

bool all_utf8(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (!quorel_sys::is_valid_utf8(arg)) {
            return false;
        }
    }
    return true;
}

// The first parse may fail for any reason (a project path or deep link in
// place of a subcommand, help, version); then `main` is assumed. Returns the
// exit status when the process must end here.
std::variant<Cli, int> parse_command_line(std::vector<std::string> args) {
    // Invalid UTF-8 skips this parse and reaches the panic below, which names the argument. An
    // error from this first parse is dropped, because the second one decides what the user sees.
    if (all_utf8(args)) {
        if (auto cli = Cli::parse(args)) {
            return std::move(*cli);
        }
    }
    print(stdout, "Injecting 'main' subcommand\n");
    for (const std::string& arg : args) {
        if (!quorel_sys::is_valid_utf8(arg)) {
            quorel_panic::panic("Argument is not valid Unicode: {:?}", arg);
        }
    }
    // Index 0 is the program name, so the subcommand goes after it: {"quorel", "a.q"} becomes
    // {"quorel", "main", "a.q"}. An empty list has no position 1, hence the insertion at 0.
    args.insert(args.begin() + (args.empty() ? 0 : 1), "main");
    auto cli = Cli::parse(args);
    if (cli) {
        return std::move(*cli);
    }
    // Only an invalid command line is a failure, with stderr and status 2. The other kinds carry
    // text the user asked for, which goes to stdout with status 0.
    if (cli.error().kind == CliError::Kind::Invalid) {
        print(stderr, cli.error().text);
        return 2;
    }
    print(stdout, cli.error().text);
    return 0;
}

// Services use their own service name, so that two services don't share one name in logs and crash
// reports. A new `Subcommand` alternative needs an overload here, or the visit doesn't compile.
std::string process_name(const Subcommand& command) {
    struct Namer {
        std::string operator()(const Main&) const { return "main"; }
        std::string operator()(const Service& s) const { return s.service; }
        std::string operator()(const Log&) const { return "log"; }
        std::string operator()(const DumpBuildInfo&) const { return "dump-build-info"; }
        std::string operator()(const ScreenOverlay&) const { return "screen-overlay"; }
        std::string operator()(const ScreenPicker&) const { return "screen-picker"; }
    };
    return std::visit(Namer{}, command);
}

void run_main(const Main& args) {
    quorel_log::info("quorel", "Using execution scope: {}", ExecutionScope::current().as_str());
    process::main::MainOptions options;
    if (args.target) {
        const std::string target = process::main::local_target(*args.target);
        if (target.starts_with("quorel://") || target.starts_with("quorel-dev://")) {
            options.deep_link = target;
        } else {
            // A running instance that gets it resolves it against its own
            // folder, not the one this start was made in.
            std::error_code error;
            const auto absolute = std::filesystem::absolute(target, error);
            // Started in /work, "../a" becomes "/work/../a" and then "/a". This is plain text
            // work, so the project needn't exist yet. If the current folder can't be read, the
            // target stays as typed.
            options.project_path = error ? target : absolute.lexically_normal().string();
        }
    }
    // Without this argument `ui_target` keeps its default, `Bundled`.
    if (args.ui) {
        auto target = process::main::parse_ui_target(*args.ui);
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

}  // namespace

int main(int argc, char** argv) {
    quorel_panic::install_terminate_handler();

    auto parsed = parse_command_line(std::vector<std::string>(argv, argv + argc));
    if (const int* status = std::get_if<int>(&parsed)) {
        return *status;
    }
    // The status case has returned above, so the variant holds a `Cli` here.
    const Cli cli = std::get<Cli>(std::move(parsed));
    const std::string name = process_name(cli.command);

    auto log_folder = util::directory::log_dir();
    if (!log_folder) {
        quorel_panic::panic("Failed to obtain log directory: {}", log_folder.error().to_string());
    }
    logging::init(logging::LoggingOptions{
        .name = name,
        .log_folder = *log_folder,
        .master = std::holds_alternative<Main>(cli.command),
        .breadcrumbs = true,
    });

    std::optional<crash_report::ClientHandle> crash_client = crash_report::init(crash_report::CrashReportConfig{
        .release = kVersion,
        .name = name,
        .enabled = ExecutionScope::current() != ExecutionScope::Dev,
    });

    // Each branch is compiled only for its own type, since the subcommands have different members.
    // The last `else` takes `ScreenPicker`; a new subcommand without a branch of its own would
    // land there too.
    std::visit(
        [&](const auto& command) {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, Main>) {
                run_main(command);
            } else if constexpr (std::is_same_v<T, Service>) {
                // A service reports failure by returning false, which becomes status 1. The other
                // roles reach the status 0 at the end whenever they return.
                if (!process::service::run(command.service, command.ipc, command.enable_gpu)) {
                    process::exit_now(1);
                }
            } else if constexpr (std::is_same_v<T, Log>) {
                process::log::run(process::log::LogArgs{
                    .session = command.session,
                    .list = command.list,
                    .watch = command.watch,
                    .override_log_path = command.override_log_path
                                             ? std::optional<std::filesystem::path>(*command.override_log_path)
                                             : std::nullopt,
                });
            } else if constexpr (std::is_same_v<T, DumpBuildInfo>) {
                process::dump_build_info::run();
            } else if constexpr (std::is_same_v<T, ScreenOverlay>) {
                process::screen_overlay::check_target(command);
            } else {
                process::screen_picker::run(command.mode);
            }
        },
        cli.command);

    if (crash_client) {
        crash_client->close();
    }
    // Flushing comes last so that lines logged while the role ran or the crash client closed are
    // included.
    quorel_log::flush();
    return 0;
}

}  // namespace quorel
