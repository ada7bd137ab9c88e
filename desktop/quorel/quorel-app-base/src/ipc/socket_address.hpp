#pragma once

// The address of a Unix-domain socket by its path. A socket address holds at
// most 107 bytes of path, and a data folder may be longer: such a path is
// reached through its folder, opened while the address lives and named by its
// descriptor under /proc, so that both sides reach the same file whatever
// the length of the folder's path.

#include <expected>
#include <string>

#include "quorel_sys/file.hpp"

namespace quorel::ipc {

class SocketAddress {
public:
    // Fails when even the file's own name does not fit, or its folder cannot
    // be opened.
    static std::expected<SocketAddress, std::string> of(const std::string& path);

    // What to bind, connect to, probe or remove; valid while this lives.
    const std::string& path() const { return path_; }

private:
    SocketAddress(quorel_sys::Fd folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}

    quorel_sys::Fd folder_;
    std::string path_;
};

}  // namespace quorel::ipc
