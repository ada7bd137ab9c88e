// quorel-tasks: runs task requests through the task actor, each in a real
// `task_worker` process of the quorel executable beside this tool.
//
// Standard input: one request per line, `<kind> <args> [<priority>]`, the
// arguments as a typed payload with "type" ({"type":"DebugEchoTaskArgs",...}),
// the priority one of Critical, High, Normal (the default), Low, Background.
// A line `cancel <request id>` cancels that running request through the task
// actor (its answer is then the request's error line). Every line is
// submitted as it is read; standard output gets
//   spawn <affinity JSON>            a worker process starts
//   update <request id> <JSON>       progress of a request
//   result <request id> <JSON>       its result, as a typed payload
//   error <request id> <JSON>        its TaskError ("Crashed", {"Other":"..."})
// Finished results of cacheable kinds go to the task-result cache of the
// user's cache folder, as in the application. At the end of input the tool
// waits for every request, then ends its workers and exits. The workers'
// terminal log goes to standard error with the tool's own.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorel/ipc/manager.hpp"
#include "quorel/process/main/runtime/actors/cache.hpp"
#include "quorel/process/main/runtime/actors/task/actor.hpp"
#include "quorel/process/main/runtime/actors/task/executor/spawner.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_json/read.hpp"
#include "quorel_json/write.hpp"
#include "quorel_sys/file.hpp"
#include "quorel_task/payload.hpp"
#include "quorel_task/request.hpp"
#include "stderr_logger.hpp"

#include "tools.hpp"

namespace quorel::tool::tasks {

namespace {

namespace task = quorel::process::main::runtime::actors::task;

std::mutex output_mutex;
// The answers' own copy of standard output.
int answers_fd = STDOUT_FILENO;

void print_line(const std::string& line) {
    std::lock_guard lock(output_mutex);
    (void)quorel_sys::write_all(answers_fd, line + "\n");
}

// Announces each worker process the executor starts.
class AnnouncingSpawner final : public quorel_task::WorkerSpawner {
public:
    explicit AnnouncingSpawner(task::executor::worker::process::ProcessWorkerContext context) : spawner_(std::move(context)) {}
    boost::asio::awaitable<std::expected<std::shared_ptr<quorel_task::Worker>, std::string>> spawn(
        quorel_task::SharedRequest request) override {
        auto affinity = request->args->affinity();
        auto worker = co_await spawner_.spawn(std::move(request));
        if (worker) {
            std::string line = "spawn ";
            quorel_json::TextWriter writer(line);
            writer.begin_object(affinity.size());
            for (const auto& [key, value] : affinity) {
                writer.key(key);
                writer.string(value);
            }
            writer.end_object();
            print_line(line);
        }
        co_return worker;
    }

private:
    task::executor::spawner::ProcessWorkerSpawner spawner_;
};

struct Submission {
    std::string kind;
    std::unique_ptr<quorel_task::TaskArgs> args;
    quorel_task::TaskPriority priority = quorel_task::TaskPriority::Normal;
};

std::expected<Submission, std::string> parse_line(std::string_view line) {
    constexpr std::array<std::string_view, 5> kPriorities = {"Critical", "High", "Normal", "Low", "Background"};
    Submission submission;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) {
        return std::unexpected("expected: <kind> <args JSON> [<priority>]");
    }
    submission.kind = std::string(line.substr(0, space));
    std::string_view rest = line.substr(space + 1);
    if (const auto last = rest.rfind(' '); last != std::string_view::npos) {
        const std::string_view word = rest.substr(last + 1);
        for (std::size_t i = 0; i < kPriorities.size(); ++i) {
            if (word == kPriorities[i]) {
                submission.priority = static_cast<quorel_task::TaskPriority>(i);
                rest = rest.substr(0, last);
                break;
            }
        }
    }
    auto status = quorel_json::read_text(rest, [&](quorel_json::Source& source) {
        return quorel_task::read_payload(source, submission.args);
    });
    if (!status) {
        return std::unexpected(status.error().to_string());
    }
    return submission;
}

boost::asio::awaitable<void> print_updates(quorel_task::TaskId id, task::TaskUpdatesReceiver updates) {
    for (;;) {
        auto update = co_await updates.recv();
        if (!update) {
            if (update.error().kind == quorel_async::broadcast::RecvError::Kind::Closed) {
                co_return;
            }
            std::cerr << "request " << id << ": " << update.error().message() << '\n';
            continue;
        }
        auto text = quorel_task::payload_text(**update);
        print_line("update " + std::to_string(id) + " " + (text ? *text : "null"));
    }
}

boost::asio::awaitable<void> run_request(task::TaskActor actor, quorel_task::SharedRequest request,
                                         task::TaskUpdatesReceiver updates) {
    const quorel_task::TaskId id = request->id;
    auto printer = quorel_async::spawn(co_await boost::asio::this_coro::executor, print_updates(id, std::move(updates)));
    auto outcome = co_await actor.run(std::move(request));
    // The updates that reached the subscription come before the answer.
    co_await printer.join();
    if (outcome) {
        auto text = quorel_task::payload_text(**outcome);
        print_line("result " + std::to_string(id) + " " + (text ? *text : "null"));
    } else {
        std::string line = "error " + std::to_string(id) + " ";
        quorel_json::TextWriter writer(line);
        write_json(writer, outcome.error());
        print_line(line);
    }
}

void cancel(quorel_async::Runtime& runtime, const task::TaskActor& actor, const std::string& id_text) {
    quorel_task::TaskId id = 0;
    const auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    if (error != std::errc() || end != id_text.data() + id_text.size()) {
        std::cerr << "invalid line: expected: cancel <request id>\n";
        return;
    }
    auto cancelled = runtime.block_on(actor.cancel(id));
    if (!cancelled) {
        std::cerr << "cancel " << id << ": " << cancelled.error() << '\n';
    }
}

// Whether a process this one started still runs (or is not yet reaped).
bool has_children() {
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error)) {
        std::ifstream children(it->path() / "children");
        pid_t child = 0;
        if (children >> child) {
            return true;
        }
    }
    return false;
}

}  // namespace

int run(int, char**) {
    // The workers inherit standard output, and the terminal log they write
    // there would split the answers' lines (a thumbnail's result is far
    // longer than a pipe writes at once): they get standard error instead.
    if (const int answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0); answers >= 0) {
        answers_fd = answers;
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    (void)quorel_log::set_logger(std::make_unique<quorel::tool::StderrLogger>());
    quorel_log::set_max_level(quorel_log::LevelFilter::Info);
    auto runtime = quorel_async::Runtime::multi_thread("quorel-tasks", 2);
    auto manager = runtime.block_on(quorel::ipc::IpcManager::create());
    if (!manager) {
        std::cerr << manager.error() << '\n';
        return 2;
    }
    const std::string executable =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quorel").string();
    std::vector<quorel_async::JoinHandle<void>> submissions;
    {
        auto cache = quorel::process::main::runtime::actors::cache::spawn(runtime.executor());
        // Requests read before the cache has its folder would miss it.
        for (int i = 0; i < 500 && !cache->folder(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto actor = task::spawn(runtime.executor(), cache, [&](task::TaskUpdatesSender updates) {
            task::executor::worker::process::ProcessWorkerContext context{*manager, std::move(updates), executable};
            return std::make_shared<AnnouncingSpawner>(std::move(context));
        });
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) {
                continue;
            }
            if (line.starts_with("cancel ")) {
                cancel(runtime, actor, line.substr(7));
                continue;
            }
            auto submission = parse_line(line);
            if (!submission) {
                std::cerr << "invalid line: " << submission.error() << '\n';
                continue;
            }
            // Ids follow the order of the lines.
            auto request = runtime.block_on(
                actor.create_request(std::move(submission->kind), std::move(submission->args), submission->priority));
            if (!request) {
                std::cerr << "invalid request: " << request.error() << '\n';
                continue;
            }
            auto updates = runtime.block_on(actor.subscribe_updates((*request)->id));
            submissions.push_back(runtime.spawn(run_request(actor, std::move(*request), std::move(updates))));
        }
        for (auto& submitted : submissions) {
            (void)submitted.blocking_join();
        }
        // The last handle of the actor goes here: its workers are asked to end.
    }
    // A worker that is still on its way out when the runtime stops is killed,
    // and the log lines its writer thread still held are lost.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (has_children() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

}  // namespace quorel::tool::tasks
