#include "quorel/entry.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "quorel/cli.hpp"
#include "quorel/crash_report.hpp"
#include "quorel/logging.hpp"
#include "process/dump_build_info/dump_build_info.hpp"
#include "quorel/process/exit.hpp"
#include "process/log/log.hpp"
#include "process/screen_overlay/screen_overlay.hpp"
#include "quorel/process/service/service.hpp"
#include "quorel_execution_scope/execution_scope.hpp"
#include "quorel_log/log.hpp"
#include "quorel_sys/thread.hpp"
#include "quorel_panic/panic.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel/tasks/worker_kind.hpp"
#include "quorel/util/directory.hpp"

namespace quorel {
namespace {

using quorel_execution_scope::ExecutionScope;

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

// A command line parsed, with whether `main` had to be put in front.
struct ParsedCommandLine {
    Cli cli;
    bool injected = false;
};

// The first parse may fail (a project path or deep link in place of a
// subcommand, version); then `main` is assumed. A request for help is
// answered as it stands, so `quorel log --help` shows `log`'s options and a
// lone `help` is never a project path; only an empty command line, which the
// parser also takes for help, starts the main process. Returns the exit
// status when the process must end here.
std::variant<ParsedCommandLine, int> parse_command_line(std::vector<std::string> args) {
    if (all_utf8(args)) {
        auto cli = Cli::parse(args);
        if (cli) {
            return ParsedCommandLine{std::move(*cli), false};
        }
        if (cli.error().kind == CliError::Kind::Help && args.size() > 1) {
            print(stdout, cli.error().text);
            return 0;
        }
    }
    for (const std::string& arg : args) {
        if (!quorel_sys::is_valid_utf8(arg)) {
            quorel_panic::panic("Argument is not valid Unicode: {:?}", arg);
        }
    }
    args.insert(args.begin() + (args.empty() ? 0 : 1), "main");
    auto cli = Cli::parse(args);
    if (cli) {
        return ParsedCommandLine{std::move(*cli), true};
    }
    if (cli.error().kind == CliError::Kind::Invalid) {
        print(stderr, cli.error().text);
        return 2;
    }
    print(stdout, cli.error().text);
    return 0;
}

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

}  // namespace

int main(int argc, char** argv, WindowRole run_window_role) {
    quorel_panic::install_terminate_handler();

    auto parsed = parse_command_line(std::vector<std::string>(argv, argv + argc));
    if (const int* status = std::get_if<int>(&parsed)) {
        return *status;
    }
    const auto [cli, injected] = std::get<ParsedCommandLine>(std::move(parsed));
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
        // The screen picker's standard output is its one answer line.
        .terminal_on_stderr = std::holds_alternative<ScreenPicker>(cli.command),
    });

    if (injected) {
        quorel_log::debug("quorel", "Injecting 'main' subcommand");
    }

    std::optional<crash_report::ClientHandle> crash_client = crash_report::init(crash_report::CrashReportConfig{
        .release = kVersion,
        .name = name,
        .enabled = ExecutionScope::current() != ExecutionScope::Dev,
    });

    std::visit(
        [&](const auto& command) {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, Main> || std::is_same_v<T, ScreenPicker>) {
                if (run_window_role == nullptr) {
                    quorel_panic::panic("The {} role runs in the window module", name);
                }
                run_window_role(cli.command);
            } else if constexpr (std::is_same_v<T, Service>) {
                if (const int code = process::service::run(command.service, command.ipc, command.enable_gpu);
                    code != 0) {
                    process::exit_now(code);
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
            } else {
                process::screen_overlay::check_target(command);
            }
        },
        cli.command);

    if (crash_client) {
        crash_client->close();
    }
    quorel_log::flush();
    return 0;
}

namespace {

// The role these arguments start, as `parse_command_line` reads them: help is
// answered as asked, anything else is taken for the main process's command
// line, and arguments that are not Unicode for the main process's too (its
// start reports them). None when the entry only answers.
std::optional<Subcommand> started_role(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (!all_utf8(args)) {
        return Subcommand(Main{});
    }
    auto cli = Cli::parse(args);
    if (cli) {
        return std::move(cli->command);
    }
    if (cli.error().kind == CliError::Kind::Help && args.size() > 1) {
        return std::nullopt;
    }
    std::vector<std::string> with_main = args;
    with_main.insert(with_main.begin() + (with_main.empty() ? 0 : 1), "main");
    auto injected = Cli::parse(with_main);
    if (!injected) {
        return std::nullopt;
    }
    return std::move(injected->command);
}

}  // namespace

bool starts_window_role(int argc, char** argv) {
    const auto role = started_role(argc, argv);
    return role && (std::holds_alternative<Main>(*role) || std::holds_alternative<ScreenPicker>(*role));
}

void block_exit_signals_of_main_process(int argc, char** argv) {
    const auto role = started_role(argc, argv);
    if (role && std::holds_alternative<Main>(*role)) {
        quorel_sys::leave_exit_signals();
    }
}

namespace {

using ModuleEntry = int (*)(int, char**);

// Loads `file` from beside the executable and finds its `entry_name`, or
// says on standard error why it cannot; the module stays loaded until the
// process ends. Binding is lazy: the libraries built to bind at once (Debian's
// FFmpeg) still do, and the others' functions are looked up as they are first
// called, not every one of them before the module's entry runs.
ModuleEntry load_module(const char* file, const char* entry_name, const char* what) {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::string path = (executable.parent_path() / file).string();
    void* module = error ? nullptr : ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    auto* entry = module == nullptr ? nullptr : reinterpret_cast<ModuleEntry>(::dlsym(module, entry_name));
    if (entry == nullptr) {
        const char* reason = error ? nullptr : ::dlerror();
        print(stderr, std::string("Cannot load the ") + what + " " + path + ": " +
                          (error ? error.message() : std::string(reason != nullptr ? reason : "no entry")) + "\n");
    }
    return entry;
}

int run_module(int argc, char** argv, const char* file, const char* entry_name, const char* what) {
    const ModuleEntry entry = load_module(file, entry_name, what);
    return entry == nullptr ? 1 : entry(argc, argv);
}

// OpenBLAS, which the media module brings (the speech recogniser's, and
// FFmpeg's filters'), starts a thread per processor as it loads, and each
// spins for a while before it sleeps: near a CPU-second on 15 processors at
// every start of a process that never multiplies a matrix. Only the workers
// that may (`tasks::uses_blas_threads`, a worker of no named kind too) keep
// the library's own count.
constexpr const char* kBlasThreadsVariable = "OPENBLAS_NUM_THREADS";

bool may_use_blas_threads(int argc, char** argv) {
    auto cli = Cli::parse(std::vector<std::string>(argv, argv + argc));
    const auto* service = cli ? std::get_if<Service>(&cli->command) : nullptr;
    if (service == nullptr || service->service != "task_worker") {
        return false;
    }
    const char* kind = std::getenv(tasks::kWorkerKindVariable);
    return kind == nullptr || tasks::uses_blas_threads(kind);
}

}  // namespace

int run_window_module(int argc, char** argv) {
    return run_module(argc, argv, "quorel-gui.so", "quorel_gui_main", "window module");
}

bool starts_media_role(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (!all_utf8(args)) {
        return false;
    }
    auto cli = Cli::parse(args);
    const auto* service = cli ? std::get_if<Service>(&cli->command) : nullptr;
    if (service == nullptr) {
        return false;
    }
    if (service->service == "task_worker") {
        // Without the variable (a worker another program started) the kind is
        // unknown, and the module makes every kind run.
        const char* kind = std::getenv(tasks::kWorkerKindVariable);
        return kind == nullptr || tasks::needs_media_module(kind);
    }
    return process::service::is_media_service(service->service);
}

int run_media_module(int argc, char** argv) {
    // OpenBLAS reads the count once, as it loads; a count set in the
    // environment stays as it is, and the one set here goes again before the
    // entry runs, so that no process started from here inherits it. No thread
    // runs yet that could read the environment meanwhile.
    const bool one_blas_thread = std::getenv(kBlasThreadsVariable) == nullptr && !may_use_blas_threads(argc, argv);
    if (one_blas_thread) {
        ::setenv(kBlasThreadsVariable, "1", 0);
    }
    const ModuleEntry entry = load_module("quorel-media.so", "quorel_media_main", "media module");
    if (one_blas_thread) {
        ::unsetenv(kBlasThreadsVariable);
    }
    return entry == nullptr ? 1 : entry(argc, argv);
}

}  // namespace quorel
