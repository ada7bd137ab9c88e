// quorel-command-sim: runs the command actor with its dispatch and effect
// handlers over a fresh store; every other actor is a printing stand-in,
// except the project actor.
//
// Input, one per line: a `GenericCommand` as JSON, sent into the command
// channel as a window sends it; `wait` (until every command sent, by the
// input or by an actor, is treated, every handler started has ended and
// every request and event is printed; after 30 s `error wait timed out`);
// `sleep <ms>`. Blank lines and lines starting with `#` are skipped. The
// end of input acts as `wait`, then the actor is shut down.
//
// Output, one line each: `command <tree text>` per command the actor takes;
// `patch <record>` and `history <update>` as quorel-store-sim prints them;
// `event <name> <properties>`; `request <actor> <request> [<fields>]` per
// request a stand-in receives, after the patches applied before it arrived;
// `error <text>`. Logs go to standard error.
//
// `--exe <path>`: what handlers start as the running executable.
// `--real <actor>[,<actor>]`: the real account and/or update actor in place
// of its stand-in.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "event_line.hpp"
#include "quorel/ipc/manager.hpp"
#include "quorel/process/main/runtime/actors/account/actor.hpp"
#include "quorel/process/main/runtime/actors/command/actor.hpp"
#include "quorel/process/main/runtime/actors/command/dispatch.hpp"
#include "quorel/process/main/runtime/actors/update/actor.hpp"
#include "quorel_analytics/analytics.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_stand_in/actors.hpp"
#include "quorel_stand_in/stand_in.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/manager.hpp"
#include "stderr_logger.hpp"
#include "tools.hpp"

namespace quorel::tool::command_sim {

namespace {

namespace actors = quorel::process::main::runtime::actors;
namespace command = quorel::process::main::runtime::actors::command;

constexpr auto kWaitLimit = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(10);

class Output {
public:
    void line(const std::string& text) {
        std::lock_guard lock(mutex_);
        std::cout << text << '\n';
        std::cout.flush();
        ++lines_;
    }
    std::size_t lines() const { return lines_.load(); }

private:
    std::mutex mutex_;
    std::atomic<std::size_t> lines_ = 0;
};

// Store updates, printed as the store simulator prints them; drained by the
// actor after each command and by `wait`.
class StorePrinter {
public:
    StorePrinter(Output& out, quorel_async::broadcast::Receiver<quorel_store_core::StoreUpdate> updates)
        : out_(out), updates_(std::move(updates)) {}

    void drain() {
        std::lock_guard lock(mutex_);
        for (;;) {
            auto update = updates_.try_recv();
            if (!update) {
                if (update.error().kind == quorel_async::broadcast::TryRecvError::Kind::Lagged) {
                    out_.line("error lagged by " + std::to_string(update.error().skipped));
                    continue;
                }
                return;
            }
            if (const auto* records = update->patch()) {
                for (const auto& record : *records) {
                    out_.line("patch " + quorel_store::to_tree_text(record));
                }
            } else {
                out_.line("history " + quorel_store::to_tree_text(*update->history()));
            }
        }
    }

private:
    Output& out_;
    std::mutex mutex_;
    quorel_async::broadcast::Receiver<quorel_store_core::StoreUpdate> updates_;
};

struct Counts {
    std::atomic<std::size_t> sent = 0;
    std::atomic<std::size_t> taken = 0;
    std::atomic<std::size_t> treated = 0;
};

// Actors send commands of their own (the project actor queues a close's
// "project.close" before it answers): every command that entered the
// channel, even one already on its way to the actor, must be taken.
bool quiet(const Counts& counts, const quorel_async::mpsc::Sender<quorel_store::GenericCommand>& commands) {
    const std::size_t treated = counts.treated.load();
    return counts.taken.load() == treated && treated == commands.sent_count() && treated >= counts.sent.load() &&
           command::running_effect_handlers() == 0 && actors::stand_in::idle();
}

// Quiet three polls in a row with nothing printed or taken in between: a
// request or command just taken from its channel is then surely counted.
void wait(Output& out, StorePrinter& store, const Counts& counts,
          const quorel_async::mpsc::Sender<quorel_store::GenericCommand>& commands) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    int stable = 0;
    std::pair<std::size_t, std::size_t> last{static_cast<std::size_t>(-1), 0};
    for (;;) {
        quorel_analytics::flush();
        store.drain();
        const std::pair<std::size_t, std::size_t> now{out.lines(), counts.taken.load()};
        stable = quiet(counts, commands) && now == last ? stable + 1 : 0;
        last = now;
        if (stable >= 3) {
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            out.line("error wait timed out");
            return;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

struct Actors {
    std::optional<quorel::ipc::IpcManager> ipc;
    std::string error;
};

boost::asio::awaitable<Actors> start_ipc(std::string socket) {
    quorel::ipc::IpcName name{quorel::ipc::IpcName::Kind::Path, std::move(socket)};
    auto manager = co_await quorel::ipc::IpcManager::create(name);
    Actors result;
    if (manager) {
        result.ipc.emplace(std::move(*manager));
    } else {
        result.error = manager.error();
    }
    co_return result;
}

struct Options {
    std::filesystem::path executable;
    bool real_account = false;
    bool real_update = false;
};

// None when the arguments are not the tool's.
std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    bool usage = false;
    for (int i = 1; i < argc && !usage; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--exe" && i + 1 < argc) {
            options.executable = argv[++i];
        } else if (arg == "--real" && i + 1 < argc) {
            std::string_view names(argv[++i]);
            while (!names.empty() && !usage) {
                const std::string_view name = names.substr(0, names.find(','));
                names.remove_prefix(std::min(names.size(), name.size() + 1));
                options.real_account = options.real_account || name == "account";
                options.real_update = options.real_update || name == "update";
                usage = name != "account" && name != "update";
            }
        } else {
            usage = true;
        }
    }
    if (usage) {
        return std::nullopt;
    }
    return options;
}

// The commands of standard input, one JSON command a line, with the lines
// "wait" and "sleep <ms>" between them.
void send_input_commands(Output& out, StorePrinter& printer, Counts& counts,
                         quorel_async::mpsc::Sender<quorel_store::GenericCommand>& command_sender) {
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string_view text(line);
        if (text.find_first_not_of(" \t\r") == std::string_view::npos || text.starts_with('#')) {
            continue;
        }
        if (text == "wait") {
            wait(out, printer, counts, command_sender);
            continue;
        }
        if (text.starts_with("sleep ")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(line.c_str() + 6)));
            continue;
        }
        auto parsed = quorel_store::from_json_text<quorel_store::GenericCommand>(text);
        if (!parsed) {
            out.line("error " + parsed.error().to_string());
            continue;
        }
        ++counts.sent;
        if (!command_sender.blocking_send(std::move(*parsed))) {
            out.line("error command channel closed");
        }
    }
}

}  // namespace

int run(int argc, char** argv) {
    const std::optional<Options> options = parse_options(argc, argv);
    if (!options) {
        std::cerr << "usage: quorel-command-sim [--exe <path>] [--real account|update|account,update]\n";
        return 2;
    }
    const auto& [executable, real_account, real_update] = *options;
    (void)quorel_log::set_logger(std::make_unique<quorel::tool::StderrLogger>());
    quorel_log::set_max_level(quorel_log::LevelFilter::Info);

    Output out;
    Counts counts;
    (void)quorel_analytics::init({}, [&out](quorel_analytics::Event event) {
        out.line(event_line(event));
    });

    char folder_template[] = "/tmp/quorel-command-sim-XXXXXX";
    const char* folder = ::mkdtemp(folder_template);
    if (folder == nullptr) {
        std::cerr << "error: cannot create a temporary folder\n";
        return 1;
    }
    auto runtime = quorel_async::Runtime::multi_thread("command-sim", 2);
    const auto executor = runtime.executor();
    auto ipc = runtime.block_on(start_ipc(std::string(folder) + "/main.sock"));
    if (!ipc.ipc) {
        std::cerr << "error: " << ipc.error << '\n';
        return 1;
    }

    auto store = quorel_store_core::StoreManager::create();
    StorePrinter printer(out, store->subscribe());
    // Patches applied before a request reached its stand-in print before it.
    actors::stand_in::set_observer(
        [&out, &printer](std::string_view actor, std::string_view request, const std::string& fields) {
            printer.drain();
            std::string line = "request " + std::string(actor) + ' ' + std::string(request);
            if (!fields.empty()) {
                line += ' ' + fields;
            }
            out.line(line);
        });
    auto [command_sender, command_receiver] =
        quorel_async::mpsc::channel<quorel_store::GenericCommand>(actors::kCommandChannelCapacity);

    auto window = actors::window::spawn_stand_in(
        executor, {quorel_window::handle::make_channels().handle, command_sender, store});
    auto local_capture = actors::local_capture::spawn_stand_in(executor);
    auto source_preview = actors::source_preview::spawn_stand_in(executor, {command_sender, local_capture, window});
    auto playback = actors::playback::spawn_stand_in(
        executor, {*ipc.ipc, quorel_shared_pool::ConsumerPool(), store, command_sender, window});
    auto player = actors::player::spawn_stand_in(
        executor, {*ipc.ipc, quorel_shared_pool::ConsumerPool(), store, command_sender, window});
    command::EffectHandlerDeps deps{
        executor,
        command_sender,
        store,
        actors::project::spawn(executor, command_sender, store),
        actors::media::ProjectHandlerDeps{actors::media::spawn_stand_in(executor)},
        actors::exporting::make_stand_in(),
        actors::permission::spawn_stand_in(executor),
        player,
        playback,
        actors::recording::spawn_stand_in(executor),
        local_capture,
        source_preview,
        window,
        actors::menu::spawn_stand_in(executor),
        actors::transcription::spawn_stand_in(executor),
        actors::deep_link::spawn_stand_in(executor),
        real_account ? actors::account::spawn(executor, command_sender) : actors::account::spawn_stand_in(executor),
        real_update ? actors::update::spawn(executor, command_sender) : actors::update::spawn_stand_in(executor),
        executable,
    };
    command::CommandObserver observer{
        [&](const quorel_store::GenericCommand& taken) {
            ++counts.taken;
            out.line("command " + quorel_store::to_tree_text(taken));
        },
        [&] {
            printer.drain();
            ++counts.treated;
        },
    };
    auto actor = command::spawn(executor, {store, std::move(command_receiver), deps, observer, {}});

    send_input_commands(out, printer, counts, command_sender);
    wait(out, printer, counts, command_sender);
    runtime.block_on(actor.shutdown());
    actors::stand_in::set_observer({});
    std::filesystem::remove_all(folder);
    return 0;
}

}  // namespace quorel::tool::command_sim
