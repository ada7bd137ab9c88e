#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorel::ipc {

// The name a listener is reached by: a plain name inside the user's IPC folder
// (`Namespaced`, letter "N") or a socket path used as given (`Path`, "F").
struct IpcName {
    enum class Kind { Namespaced, Path };
    Kind kind = Kind::Namespaced;
    std::string name;

    // The socket path to listen on or connect to. A `Namespaced` name lives in
    // the IPC folder, which is created for the user alone; a `Path` must be
    // absolute, else "not a named pipe path".
    std::expected<std::string, std::string> to_name() const;
    // The text shown in logs.
    std::string fmt() const { return name; }
    friend bool operator==(const IpcName&, const IpcName&) = default;
};

// What a service needs to reach its channel; its text form is the kind
// letter, ":::", the name, ":::" and the channel id.
struct IpcPort {
    IpcName name;
    std::uint32_t channel_id = 0;

    static std::expected<IpcPort, std::string> from_str(std::string_view text);
    std::string fmt() const;
    friend bool operator==(const IpcPort&, const IpcPort&) = default;
};

}  // namespace quorel::ipc

namespace quorel::process::main {

// The main listener of the current execution scope: the scope, "-" and
// "quorel_main.sock".
quorel::ipc::IpcName ipc_server_name();

}  // namespace quorel::process::main
