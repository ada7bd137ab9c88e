/*
 * Sends a project path and a deep link to the IPC server, blocking the calling thread until the
 * exchange is over.
 */
#include "quorel/process/main/secondary.hpp"

#include <utility>

#include "quorel/ipc/client.hpp"
#include "quorel/ipc/port.hpp"
#include "quorel_async/runtime.hpp"
#include "quorel/util/directory.hpp"

namespace quorel::process::main::secondary {

std::expected<void, std::string> send_control_requests(std::optional<std::string> project_path,
                                                       std::optional<std::string> deep_link) {
    // Folder and address are checked only for their errors, so each failure gets its own message
    // before a runtime is built. The address check must precede the move of the name into the
    // port.
    if (auto folder = util::directory::ipc_dir(); !folder) {
        return std::unexpected("unable to get ipc dir: " + folder.error().to_string());
    }
    ipc::IpcName name = ipc_server_name();
    if (auto address = name.to_name(); !address) {
        return std::unexpected("unable to get ipc address: " + address.error());
    }
    auto runtime = quorel_async::Runtime::current_thread("main");
    ipc::IpcPort port{std::move(name), 0};
    return runtime.block_on(ipc::send_control_requests(std::move(port), std::move(project_path), std::move(deep_link)));
}

}  // namespace quorel::process::main::secondary
