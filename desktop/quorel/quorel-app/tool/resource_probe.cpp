// quorel-resource-probe: the resource server with the application's resource
// handlers, asked from standard input.
//
//   quorel-resource-probe [--ui-folder DIR] [--dev]
//
// Each input line is a request URI, served as if from a window whose UI folder
// is DIR (none without the option), or a command envelope (a line beginning
// with "{") applied to the store the handlers read. Each URI prints one line:
//   {"status":N,"headers":[[name,value],...],"body":TEXT}
// with "body_bytes":LENGTH in place of "body" when the body is not UTF-8.
// `--dev` serves as for pages of the development server. Logs go to standard
// error. The handlers' tasks run in `task_worker` processes of this very
// executable: `quorel-resource-probe service ...` runs the service process
// kind as `quorel` does. Finished results of cacheable kinds go to the
// task-result cache of the user's cache folder, as in the application.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorel/entry.hpp"
#include "quorel/ipc/manager.hpp"
#include "quorel/process/main/runtime/actors/cache.hpp"
#include "quorel/process/main/runtime/actors/command/channel.hpp"
#include "quorel/process/main/runtime/actors/log.hpp"
#include "quorel/process/main/runtime/actors/media/actor.hpp"
#include "quorel/process/main/runtime/actors/media/resource.hpp"
#include "quorel/process/main/runtime/actors/recovery/actor.hpp"
#include "quorel/process/main/runtime/actors/source_thumbnail.hpp"
#include "quorel/process/main/runtime/actors/task/actor.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel_json/write.hpp"
#include "quorel_log/log.hpp"
#include "quorel_store/model.hpp"
#include "quorel_store_core/manager.hpp"
#include "quorel_sys/utf8.hpp"
#include "quorel_window/resource.hpp"
#include "quorel_window/resource_handler.hpp"
#include "stderr_logger.hpp"

#include "tools.hpp"

namespace quorel::tool::resource_probe {

namespace {

namespace resource = quorel_window::resource;
namespace actors = quorel::process::main::runtime::actors;

struct Options {
    std::shared_ptr<const std::filesystem::path> ui_folder;
    bool dev = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--dev") {
            options.dev = true;
        } else if (arg == "--ui-folder" && i + 1 < argc) {
            options.ui_folder = std::make_shared<const std::filesystem::path>(argv[++i]);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

std::string response_line(const resource::HttpResponse& response) {
    std::string out = "{\"status\":";
    quorel_json::write_u64(out, response.status);
    out += ",\"headers\":[";
    for (std::size_t i = 0; i < response.headers.size(); ++i) {
        out += i == 0 ? "[" : ",[";
        quorel_json::write_string(out, response.headers[i].first);
        out += ',';
        quorel_json::write_string(out, response.headers[i].second);
        out += ']';
    }
    out += "],";
    const auto bytes = response.body_bytes();
    const std::string_view body(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (quorel_sys::is_valid_utf8(body)) {
        out += "\"body\":";
        quorel_json::write_string(out, body);
    } else {
        out += "\"body_bytes\":";
        quorel_json::write_u64(out, bytes.size());
    }
    return out + "}";
}

resource::HttpResponse ask(const resource::ResourceManager& manager, const Options& options, std::string uri) {
    std::promise<resource::HttpResponse> answer;
    auto answered = answer.get_future();
    resource::HttpRequest request;
    request.uri = std::move(uri);
    manager.submit(options.ui_folder, std::move(request),
                   [answer = std::move(answer)](resource::HttpResponse response) mutable {
                       answer.set_value(std::move(response));
                   });
    return answered.get();
}

}  // namespace

int run(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "service") {
        // A worker's terminal log would land among the probe's answers, which
        // own standard output.
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        return quorel::main(argc, argv);
    }
    auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << "usage: quorel-resource-probe [--ui-folder DIR] [--dev]\n";
        return 2;
    }
    (void)quorel_log::set_logger(std::make_unique<quorel::tool::StderrLogger>());
    quorel_log::set_max_level(quorel_log::LevelFilter::Info);

    auto runtime = quorel_async::Runtime::multi_thread("resource-probe", 2);
    auto store = quorel_store_core::StoreManager::create();
    auto ipc = runtime.block_on(quorel::ipc::IpcManager::create());
    if (!ipc) {
        std::cerr << "failed to create IPC manager: " << ipc.error() << '\n';
        return 1;
    }
    auto cache = actors::cache::spawn(runtime.executor());
    // Requests made before the cache has its folder would miss it.
    for (int i = 0; i < 500 && !cache->folder(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto tasks = actors::task::spawn(runtime.executor(), *ipc, cache);
    auto started = resource::ResourceManager::start({options->dev, [](std::string message) {
                                                         std::cerr << "critical error: " << message << '\n';
                                                     }});
    if (!started) {
        std::cerr << "failed to create resource manager: " << started.error() << '\n';
        return 1;
    }
    resource::ResourceManager manager = std::move(*started);

    // The media actor reads the store the input lines change; nothing here
    // asks it to resolve medias, so its commands channel stays unread.
    auto [command_sender, unread_commands] =
        quorel_async::mpsc::channel<quorel_store::GenericCommand>(actors::kCommandChannelCapacity);
    auto recoveries = actors::recovery::spawn(runtime.executor(), store, tasks, command_sender);
    auto medias = actors::media::spawn(runtime.executor(), store, tasks, recoveries, command_sender);

    // The runtime's order: media, source thumbnail, log.
    std::vector<std::shared_ptr<const resource::ResourceHandler>> handlers;
    handlers.push_back(std::make_shared<actors::media::MediaResourceHandler>(medias));
    handlers.push_back(std::make_shared<actors::source_thumbnail::SourceThumbnailResourceHandler>(tasks));
    handlers.push_back(std::make_shared<actors::log::LogResourceHandler>());
    for (auto& handler : handlers) {
        auto registered = runtime.block_on(resource::register_handler(manager.handle(), std::move(handler)));
        if (!registered) {
            std::cerr << registered.error() << '\n';
            return 1;
        }
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) {
            continue;
        }
        if (line.starts_with('{')) {
            auto command = quorel_store::from_json_text<quorel_store::GenericCommand>(line);
            if (!command) {
                std::cerr << "error " << command.error().to_string() << '\n';
                continue;
            }
            auto applied = runtime.block_on(store->apply_command(std::move(*command)));
            if (!applied) {
                std::cerr << "error " << applied.error().message << '\n';
            }
            continue;
        }
        std::cout << response_line(ask(manager, *options, line)) << std::endl;
    }
    manager.shut_down_and_join();
    return 0;
}

}  // namespace quorel::tool::resource_probe
