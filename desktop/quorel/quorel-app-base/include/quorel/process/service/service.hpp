#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorel/ipc/client.hpp"
#include "quorel/ipc/port.hpp"
#include "quorel_async/cancellation.hpp"
#include "quorel/service/types.hpp"

namespace quorel::process::service {

// Runs the named service until it ends; the process's exit code: 0 when it
// finished successfully, `kArgumentsRefusedExitCode` when its arguments did
// not read, else 1. Called on the process's first thread, outside any runtime.
int run(const std::string& service, const std::string& ipc, bool enable_gpu);

// Returns once `completion` is cancelled or `thread_done` is set, testing
// every 500 ms.
void wait_for_completion(const quorel_async::CancellationToken& completion, const std::atomic<bool>& thread_done);

// The handler of a service by its name; empty for a name no handler has.
quorel::service::types::HandlerStart find_handler(std::string_view name);

// The starts of the media services, which only the media module
// (quorel-media.so) and the application link: they install them before the
// entry runs. Until then those names have no handler.
struct MediaServiceStarts {
    quorel::service::types::HandlerStart local_capture = nullptr;
    quorel::service::types::HandlerStart player = nullptr;
    quorel::service::types::HandlerStart playback = nullptr;
    quorel::service::types::HandlerStart source_detect = nullptr;
};
void install_media_services(const MediaServiceStarts& starts);
// Whether `name` is one of those services.
bool is_media_service(std::string_view name);

// Connects, registers, takes `Args` and runs the service's handler. The
// client is left in `client` so that the caller decides when it closes.
boost::asio::awaitable<std::expected<void, std::string>> run_handler(std::string name, ipc::IpcPort port,
                                                                     std::optional<ipc::IpcClient>& client);

}  // namespace quorel::process::service
